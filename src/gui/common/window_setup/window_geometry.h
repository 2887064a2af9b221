#pragma once

// Where the main window and its dock columns go, as functions of screen and window sizes in
// pixels; the frame applies them to its widgets.

#include <QRect>

namespace WindowGeometry {

// The geometry a window opens with on a screen whose free area is `available`: most of it,
// centred.
[[nodiscard]] QRect defaultGeometry(const QRect &available);

// Whether a window of `geometry` can be shown in the free area `available`: no larger than it,
// its top edge and most of its width inside, and at a usable size (at least half the width and
// height). False when `available` is not valid (no screen).
[[nodiscard]] bool fits(const QRect &geometry, const QRect &available);

// The room a dialog's window frame (title bar and borders) takes around its contents, assumed
// before the window manager tells.
constexpr int kDialogFrameWidth = 16;
constexpr int kDialogFrameHeight = 40;

// The width a small dialog (a progress box) needs for its whole title, `titleTextWidth` pixels
// of text: the window manager's title bar adds an icon and three buttons, assumed before it
// tells.
constexpr int kTitleBarExtraWidth = 160;
[[nodiscard]] constexpr int titleFitWidth(int titleTextWidth)
{
    return titleTextWidth + kTitleBarExtraWidth;
}

// The size a dialog opens with on a screen whose free area is `available`: the size it wants,
// made smaller where its frame would not fit on the screen, but never below `minimum`. A
// `minimum` larger than the free area is the dialog's fault: it then cannot be reached whole.
[[nodiscard]] QSize dialogSize(const QSize &wanted, const QSize &minimum, const QRect &available);

// The window width from which the built-in arrangement gives the docks two columns, one on each
// side of the browser; a narrower window gets one column on the left, so that the browser keeps
// most of the width while the docks' titles and tables still show whole.
constexpr int kLaptopWidth = 1200;
[[nodiscard]] bool oneSideColumn(int windowWidth);

// Widths in pixels of the left and right dock columns in a window `windowWidth` wide. Two
// columns (`rightColumn`) get a share of the window each (18 % and 24 %, at most 300 px), and the
// left one grows towards `leftContentWidth` (its titles and table whole) as far as the browser
// keeps 40 % of a window from 1200 px on and 58 % of a narrower one. The one column of a
// narrower window takes 42 %, or its content's width up to 44 % (the browser keeps 55 % with
// the dock separator). Without a right column its
// width is 0.
struct SideColumnWidths
{
    int left = 0;
    int right = 0;
};
[[nodiscard]] SideColumnWidths sideColumnWidths(int windowWidth, int leftContentWidth,
                                                bool rightColumn = true);

// Whether the browser, `browserWidth` wide, keeps 58 % of a window `windowWidth` wide; where it
// does not, the side columns are narrowed to their widths in the default arrangement.
constexpr int kBrowserSharePercent = 58;
[[nodiscard]] bool browserKeepsShare(int browserWidth, int windowWidth);

// The width a dock column needs for the whole titles of a tab group whose tab bar wants
// `tabBarWidth`: a few pixels more for the dock area's own frame.
[[nodiscard]] int tabGroupWidth(int tabBarWidth);

// The height of the selected-record form in the built-in arrangement, in a column
// `columnHeight` high that it shares with the distribution plot below it: what its fields and
// the least room for notes need (`minimumHeight`), and at least two lines more for the notes, so
// that a few show without scrolling; more lines, at most eight, where the form then still takes
// less than a third of the column, the plot keeping twice its height.
[[nodiscard]] int recordFormHeight(int minimumHeight, int lineSpacing, int columnHeight);

// The height of the bottom dock in the built-in arrangement.
[[nodiscard]] int bottomDockHeight(int windowHeight);

} // namespace WindowGeometry
