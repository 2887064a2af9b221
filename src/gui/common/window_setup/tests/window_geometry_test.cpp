#include "gui/common/window_setup/window_geometry.h"

#include <gtest/gtest.h>

#include "support/qt_print.h"

namespace {

TEST(WindowGeometry, DefaultIsMostOfTheFreeAreaCentredAndFitsOnlyWhole)
{
    const QRect available(0, 27, 1366, 741);
    const QRect geometry = WindowGeometry::defaultGeometry(available);
    EXPECT_EQ(geometry.size(), QSize(1229, 666));
    EXPECT_EQ(geometry.center().x(), available.center().x());
    EXPECT_TRUE(WindowGeometry::fits(geometry, available));
    EXPECT_TRUE(WindowGeometry::fits(available, available));
    EXPECT_FALSE(WindowGeometry::fits(QRect(0, 0, 1337, 967), available)) << "too big";
    EXPECT_FALSE(WindowGeometry::fits(QRect(1200, 100, 600, 500), available))
        << "mostly off screen";
    EXPECT_FALSE(WindowGeometry::fits(QRect(0, 27, 786, 300), available)) << "too small";
    EXPECT_FALSE(WindowGeometry::fits(geometry, QRect())) << "no screen";
}

// Worked by hand for a 1920 x 1050 free area below a 30-px panel: which saved geometries the
// screen can show.
TEST(WindowGeometry, FitsKeepsTheTitleBarAndMostOfTheWidthOnScreen)
{
    const QRect available(0, 30, 1920, 1050);
    const struct
    {
        const char *name;
        QRect geometry;
        bool fits;
    } cases[] = {
        {"default", WindowGeometry::defaultGeometry(available), true},
        {"title_bar_under_the_panel", QRect(100, 29, 1000, 600), false},
        {"top_on_the_last_row", QRect(100, 1079, 1000, 600), false},
        {"half_off_to_the_right", QRect(1420, 100, 1000, 600), true},
        {"more_than_half_off_to_the_right", QRect(1421, 100, 1000, 600), false},
        {"half_off_to_the_left", QRect(-500, 100, 1000, 600), true},
        {"exactly_half_the_screen", QRect(0, 30, 960, 525), true},
        {"a_pixel_narrower_than_half", QRect(0, 30, 959, 525), false},
        {"a_pixel_lower_than_half", QRect(0, 30, 960, 524), false},
        {"a_pixel_wider_than_the_screen", QRect(0, 30, 1921, 600), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowGeometry::fits(c.geometry, available), c.fits);
    }
}

// Worked by hand: two columns, the right one 24 % and the left 18 % of the window, at most 300 px
// each, the left one grown to its content while the browser keeps 58 % (40 % from 1200 px on);
// the one column of a narrow window 42 %, grown to its content up to 44 %.
TEST(SideColumns, ShareTheWindowAndLeaveTheBrowserMostOfIt)
{
    const struct
    {
        const char *name;
        int windowWidth;
        int leftContentWidth;
        bool rightColumn;
        int left;
        int right;
    } cases[] = {
        {"narrow_screen", 1024, 0, true, 184, 245},
        {"narrow_screen_long_tabs", 1024, 400, true, 185, 245},
        {"below_laptop_width", 1199, 437, true, 216, 287},
        {"one_column_narrow_screen", 1024, 0, false, 430, 0},
        {"one_column_content_whole", 921, 400, false, 400, 0},
        {"one_column_content_narrower_than_its_share", 921, 300, false, 386, 0},
        {"one_column_content_capped", 921, 600, false, 405, 0},
        {"one_column_below_laptop_width", 1199, 437, false, 503, 0},
        {"laptop_tabs_whole", 1229, 437, true, 437, 294},
        {"laptop_tabs_capped", 1229, 600, true, 443, 294},
        {"laptop_no_right_column", 1229, 600, false, 443, 0},
        {"wide_screen_capped", 1920, 0, true, 300, 300},
        {"wide_screen_tabs_whole", 1920, 350, true, 350, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const WindowGeometry::SideColumnWidths widths =
            WindowGeometry::sideColumnWidths(c.windowWidth, c.leftContentWidth, c.rightColumn);
        EXPECT_EQ(widths.left, c.left);
        EXPECT_EQ(widths.right, c.right);
    }
    for (int width = 400; width <= 4000; width += 37) {
        for (const int content : {0, 200, 500, 5000}) {
            for (const bool rightColumn : {true, false}) {
                const WindowGeometry::SideColumnWidths widths =
                    WindowGeometry::sideColumnWidths(width, content, rightColumn);
                const int sidePercent = width >= 1200 ? 60 : (rightColumn ? 42 : 44);
                EXPECT_LE((widths.left + widths.right) * 100, width * sidePercent)
                    << width << " " << content << " " << rightColumn;
            }
            // The columns the browser is narrowed to give it its part again.
            const WindowGeometry::SideColumnWidths share =
                WindowGeometry::sideColumnWidths(width, 0);
            EXPECT_TRUE(WindowGeometry::browserKeepsShare(width - share.left - share.right, width))
                << width;
        }
    }
    EXPECT_TRUE(WindowGeometry::oneSideColumn(1199));
    EXPECT_FALSE(WindowGeometry::oneSideColumn(1200));
}

TEST(SideColumns, BrowserKeepsItsShareFromFiftyEightPercent)
{
    EXPECT_TRUE(WindowGeometry::browserKeepsShare(580, 1000));
    EXPECT_FALSE(WindowGeometry::browserKeepsShare(579, 1000));
    EXPECT_TRUE(WindowGeometry::browserKeepsShare(0, 0));
}

} // namespace

// The record notes held two lines at 1920 x 1080 too: a taller column gives them more, up to
// eight, as long as the form stays below a third of it; a low one keeps two.
TEST(RecordForm, NotesGetMoreLinesWhileTheFormTakesLessThanAThird)
{
    const struct
    {
        int column;
        int lines;
    } cases[] = {{300, 2}, {600, 2}, {753, 2}, {754, 3}, {889, 5}, {2000, 8}};
    for (const auto &c : cases) {
        const int form = WindowGeometry::recordFormHeight(200, 17, c.column);
        EXPECT_EQ(form, 200 + c.lines * 17) << c.column;
        if (c.lines > 2) {
            EXPECT_LT(3 * form, c.column) << c.column;
        }
    }
    EXPECT_EQ(WindowGeometry::recordFormHeight(200, 0, 900), 200) << "no line height";
}

TEST(DialogSize, ShrinksToTheFreeAreaButNotBelowItsMinimum)
{
    struct Case
    {
        const char *name;
        QSize wanted, minimum;
        QRect available;
        QSize expected; // the free area less 16 x 40 px of frame where it is the smaller
    };
    const Case cases[] = {
        {"fits", {661, 500}, {400, 300}, {0, 0, 1366, 728}, {661, 500}},
        {"taller_than_a_small_screen", {661, 621}, {400, 300}, {0, 32, 1024, 568}, {661, 528}},
        {"wider_and_taller", {1100, 700}, {400, 300}, {0, 0, 1024, 600}, {1008, 560}},
        {"minimum_wins", {661, 621}, {500, 580}, {0, 0, 1024, 600}, {661, 580}},
        {"no_screen", {661, 621}, {400, 300}, {}, {661, 621}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WindowGeometry::dialogSize(c.wanted, c.minimum, c.available), c.expected);
    }
}
