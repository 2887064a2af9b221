#pragma once

// A few X requests for the program tests, kept apart from Qt because Xlib's macros clash with its
// names. Each opens the display given by name (as in DISPLAY) with the authority file given.

#include <string>
#include <vector>

namespace XDisplay {

struct WindowBox
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Sends a press and a release of Return to the window that has the input focus: a modal dialog
// takes it as its default button. False when the display cannot be opened or nothing has focus.
bool pressReturn(const std::string &display, const std::string &authority);

// The mapped top-level windows, largest first.
std::vector<WindowBox> mappedWindows(const std::string &display, const std::string &authority);

} // namespace XDisplay
