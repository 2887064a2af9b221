/*
 * Each call opens its own connection to the named X display, does one job and closes it again, so
 * no connection outlives a call. The caller gets plain values back, a success flag or a list of
 * boxes, and an unopened display yields false or an empty list. What does persist is the
 * XAUTHORITY variable, which stays set for the whole process.
 */
#include "x_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>

namespace XDisplay {

namespace {

Display *open(const std::string &display, const std::string &authority)
{
    // Xlib takes the authority file from the environment, so it must be set before XOpenDisplay;
    // an empty name leaves the present value alone.
    if (!authority.empty()) {
        ::setenv("XAUTHORITY", authority.c_str(), 1);
    }
    return XOpenDisplay(display.c_str());
}

} // namespace

bool pressReturn(const std::string &display, const std::string &authority)
{
    Display *x = open(display, authority);
    if (x == nullptr) {
        return false;
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    bool sent = false;
    if (focus != None && focus != PointerRoot) {
        XKeyEvent key{};
        key.display = x;
        key.window = focus;
        key.root = DefaultRootWindow(x);
        key.subwindow = None;
        key.time = CurrentTime;
        key.same_screen = True;
        key.keycode = XKeysymToKeycode(x, XK_Return);
        key.type = KeyPress;
        XEvent event{};
        event.xkey = key;
        // A nonzero result means the event went out, not that the window acted on it.
        sent = XSendEvent(x, focus, True, KeyPressMask, &event) != 0;
        event.xkey.type = KeyRelease;
        // `sent` stands last so that the release goes out even when the press failed.
        sent = XSendEvent(x, focus, True, KeyReleaseMask, &event) != 0 && sent;
        XFlush(x);
    }
    XCloseDisplay(x);
    return sent;
}

std::vector<WindowBox> mappedWindows(const std::string &display, const std::string &authority)
{
    std::vector<WindowBox> boxes;
    Display *x = open(display, authority);
    if (x == nullptr) {
        return boxes;
    }
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(x, children[i], &attributes) != 0 &&
                attributes.map_state == IsViewable && attributes.c_class == InputOutput) {
                boxes.push_back({attributes.x, attributes.y, attributes.width, attributes.height});
            }
        }
        XFree(children);
    }
    XCloseDisplay(x);
    // By area: 800x600 (480000) comes before 1000x400 (400000).
    std::sort(boxes.begin(), boxes.end(), [](const WindowBox &a, const WindowBox &b) {
        return a.width * a.height > b.width * b.height;
    });
    return boxes;
}

} // namespace XDisplay
