#include "gui/common/window_setup/window_geometry.h"

#include <algorithm>

namespace WindowGeometry {

QRect defaultGeometry(const QRect &available)
{
    const int width = available.width() * 9 / 10;
    const int height = available.height() * 9 / 10;
    return {available.x() + (available.width() - width) / 2,
            available.y() + (available.height() - height) / 2, width, height};
}

bool fits(const QRect &geometry, const QRect &available)
{
    // Its title bar on screen and most of its width with it.
    const QRect shown = available.intersected(geometry);
    return available.isValid() && geometry.width() <= available.width() &&
           geometry.height() <= available.height() && geometry.top() >= available.top() &&
           geometry.top() < available.bottom() && shown.width() * 2 >= geometry.width() &&
           geometry.width() * 2 >= available.width() && geometry.height() * 2 >= available.height();
}

QSize dialogSize(const QSize &wanted, const QSize &minimum, const QRect &available)
{
    if (!available.isValid()) {
        return wanted;
    }
    const QSize room(available.width() - kDialogFrameWidth,
                     available.height() - kDialogFrameHeight);
    return wanted.boundedTo(room).expandedTo(minimum);
}

bool oneSideColumn(int windowWidth)
{
    return windowWidth < kLaptopWidth;
}

SideColumnWidths sideColumnWidths(int windowWidth, int leftContentWidth, bool rightColumn)
{
    if (oneSideColumn(windowWidth) && !rightColumn) {
        // The side docks' part of two columns, more where their titles and tables need it.
        const int most = windowWidth * 44 / 100;
        return {std::min(std::max(leftContentWidth, windowWidth * 42 / 100), most), 0};
    }
    // On a wide screen the columns beside the browser stop growing: the time axis gets the rest.
    constexpr int kSideColumnMax = 300;
    SideColumnWidths widths;
    widths.right = std::min(windowWidth * 24 / 100, kSideColumnMax);
    widths.left = std::min(windowWidth * 18 / 100, kSideColumnMax);
    // From laptop width on the left column's content is whole while the browser keeps 40 %; on
    // a narrower window with two columns the browser keeps 58 % and long titles are elided.
    const int sidePercent = windowWidth >= kLaptopWidth ? 60 : 42;
    const int roomForContent = windowWidth * sidePercent / 100 - widths.right;
    widths.left = std::max(widths.left, std::min(leftContentWidth, roomForContent));
    if (!rightColumn) {
        widths.right = 0;
    }
    return widths;
}

bool browserKeepsShare(int browserWidth, int windowWidth)
{
    return browserWidth * 100 >= windowWidth * kBrowserSharePercent;
}

int tabGroupWidth(int tabBarWidth)
{
    constexpr int kFrameMargin = 8;
    return tabBarWidth + kFrameMargin;
}

int recordFormHeight(int minimumHeight, int lineSpacing, int columnHeight)
{
    // The largest form below a third of the column.
    const int room = (columnHeight - 1) / 3 - minimumHeight;
    const int lines = std::clamp(lineSpacing > 0 ? room / lineSpacing : 0, 2, 8);
    return minimumHeight + lines * lineSpacing;
}

int bottomDockHeight(int windowHeight)
{
    return windowHeight / 5;
}

} // namespace WindowGeometry
