/*
 * Checks the arithmetic between times and pixel columns with expected values that can be worked by
 * hand. A scale pairs an origin time with an origin column and gives the microseconds per column.
 * The first tests map single times and columns through it, and the later ones derive a new scale,
 * a scale factor or a column shift from an existing scale, a time range or a mouse movement. Most
 * cases start from the shared kT at one second or one millisecond per column, so that offsets turn
 * into whole columns.
 */
#include "gui/tsb/core/time_scale.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

// Must stay above kShifts: both are initialised at start-up in order of definition, and the
// table's entries are computed from this time.
const ptime kT = time_from_string("2024-01-01 00:00:00");

TimeScale scale(ptime origin, std::int64_t ticksPerPixel, std::int64_t originPixel)
{
    return {origin, ticksPerPixel, originPixel};
}

TEST(TimeScale, MapsColumnsAndTimesBothWays)
{
    const TimeScale s = scale(kT, 1'000'000, 100);
    // Column 160 lies 60 columns right of the origin's column 100, at one second each, so it shows
    // one minute after kT. Column 40 lies as far to the left.
    EXPECT_EQ(s.timeAt(160), time_from_string("2024-01-01 00:01:00"));
    EXPECT_EQ(s.timeAt(40), time_from_string("2023-12-31 23:59:00"));
    // 30.5 columns right of the origin: the integer column truncates, the double keeps the half.
    EXPECT_EQ(s.pixelAt(kT + microseconds(30'500'000)), 130);
    EXPECT_DOUBLE_EQ(s.pixelAtF(kT + microseconds(30'500'000)), 130.5);
    // Half a column left of the origin truncates toward zero, to the origin's column.
    EXPECT_EQ(s.pixelAt(kT - microseconds(500'000)), 100);
    EXPECT_DOUBLE_EQ(s.pixelAtF(kT - microseconds(500'000)), 99.5);
}

TEST(TimeScale, RecordAnHourFromTheOriginAtOneMicrosecondPerColumnKeepsItsColumn)
{
    const TimeScale s = scale(kT, 1, 10);
    // 3.6e9 columns: beyond 32 bits.
    EXPECT_EQ(s.pixelAt(kT + hours(1)), 3'600'000'010LL);
    EXPECT_DOUBLE_EQ(s.pixelAtF(kT + hours(1)), 3'600'000'010.0);
    EXPECT_EQ(s.timeAt(3'600'000'010LL), kT + hours(1));
}

TEST(TimeScale, SpecialTimesNeitherThrowNorOverflow)
{
    const TimeScale s = scale(kT, 100'000'000'000, 0);
    // A default ptime is not_a_date_time and has no column; the answer is plain 0, which on this
    // scale is also the origin's column.
    EXPECT_EQ(s.pixelAt(ptime()), 0);
    EXPECT_FALSE(TimeScale().isValid());
    // A column far beyond the calendar stays a finite, ordered time.
    EXPECT_GT(s.timeAt(std::numeric_limits<std::int64_t>::max()), s.timeAt(1'000'000));
}

// Each inequality changes a single field, so a comparison that skipped one of the three would fail
// here.
TEST(TimeScale, EqualityComparesAllThreeFields)
{
    EXPECT_EQ(scale(kT, 5, 1), scale(kT, 5, 1));
    EXPECT_NE(scale(kT, 5, 1), scale(kT, 5, 2));
    EXPECT_NE(scale(kT, 5, 1), scale(kT, 6, 1));
    EXPECT_NE(scale(kT, 5, 1), scale(kT + seconds(1), 5, 1));
}

struct ShiftCase
{
    const char *name;
    TimeScale from, to;
    bool ok;
    // Columns by which the content moves, positive to the right; compared only when ok is true.
    std::int64_t shift;
};

// A later origin moves content left and a larger origin pixel moves it right. In both_moves_add
// the origin is 2000 us earlier, which is +2 columns at 1000 us each, and the pixel goes from 3 to
// 10, which is +7: together 9. Half a column, another zoom or an invalid scale cannot be met by
// moving finished pixels, so these report false.
const ShiftCase kShifts[] = {
    {"origin_five_columns_later_moves_content_left", scale(kT, 1000, 0),
     scale(kT + microseconds(5000), 1000, 0), true, -5},
    {"origin_pixel_seven_more_moves_right", scale(kT, 1000, 0), scale(kT, 1000, 7), true, 7},
    {"both_moves_add", scale(kT, 1000, 3), scale(kT - microseconds(2000), 1000, 10), true, 9},
    {"half_a_column", scale(kT, 1000, 0), scale(kT + microseconds(500), 1000, 0), false, 0},
    {"zoomed", scale(kT, 1000, 0), scale(kT, 2000, 0), false, 0},
    {"invalid_origin", TimeScale(), scale(kT, 1000, 0), false, 0},
};

class PixelShift : public ::testing::TestWithParam<ShiftCase>
{
};

TEST_P(PixelShift, MovesCachedContentOnlyByWholeColumns)
{
    const ShiftCase &c = GetParam();
    std::int64_t shift = 0;
    EXPECT_EQ(pixelShift(c.from, c.to, &shift), c.ok);
    if (c.ok) {
        EXPECT_EQ(shift, c.shift);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, PixelShift, ::testing::ValuesIn(kShifts),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// Converting an out-of-range double to an integer is undefined in C++, hence the clamp comes
// first. The 64-bit maximum, 2^63 - 1, has no exact double; the largest double below 2^63 is 2^63
// - 1024, which is the maximum less 1023. The minimum, -2^63, is exact.
TEST(ClampedInt, ClampsInFloatingPointBeforeConverting)
{
    EXPECT_EQ(Tsb::clampedInt<int>(std::nan("")), 0);
    EXPECT_EQ(Tsb::clampedInt<int>(1e30), std::numeric_limits<int>::max());
    EXPECT_EQ(Tsb::clampedInt<int>(-1e30), std::numeric_limits<int>::min());
    EXPECT_EQ(Tsb::clampedInt<int>(-2.7), -2);
    EXPECT_EQ(Tsb::clampedInt<std::int64_t>(INFINITY),
              std::numeric_limits<std::int64_t>::max() - 1023);
    EXPECT_EQ(Tsb::clampedInt<std::int64_t>(-INFINITY), std::numeric_limits<std::int64_t>::min());
}

// The interval is the time one column covers, in milliseconds, held within 100 to 1000: 250'000 us
// gives 250 ms, while 1 us is raised to 100.
TEST(FollowInterval, IsOneColumnWithinATenthAndOneSecond)
{
    EXPECT_EQ(Tsb::followIntervalMs(1), 100);
    EXPECT_EQ(Tsb::followIntervalMs(250'000), 250);
    EXPECT_EQ(Tsb::followIntervalMs(1'000'000), 1000);
    EXPECT_EQ(Tsb::followIntervalMs(100'000'000'000), 1000);
}

TEST(ZoomedTicksPerPixel, NeverGetsStuckAtFineScales)
{
    EXPECT_EQ(Tsb::zoomedTicksPerPixel(1'000'000, 0.9), 900'000);
    // 1 / 0.9 of 1 truncates back to 1; the zoom still moves out.
    EXPECT_EQ(Tsb::zoomedTicksPerPixel(1, 1 / 0.9), 2);
    // 8 / 0.9 = 8.89 would truncate back to 8, so the result is raised to 9. A factor of exactly 1
    // leaves the scale alone.
    EXPECT_EQ(Tsb::zoomedTicksPerPixel(8, 1 / 0.9), 9);
    EXPECT_EQ(Tsb::zoomedTicksPerPixel(9, 1 / 0.9), 10);
    EXPECT_EQ(Tsb::zoomedTicksPerPixel(5, 1.0), 5);
}

// The new origin is the last whole column step from the old origin at or before now: 01:00:00 for
// 01:00:00.7 at one second per column. Taking now itself would leave a fraction of a column, and
// pixelShift would refuse it. A scale argument of -1 keeps the current zoom.
TEST(FollowNowScale, KeepsTheOldGridAndPutsNowTenColumnsFromTheRightEdge)
{
    const TimeScale current = scale(kT, 1'000'000, 0);
    const ptime now = time_from_string("2024-01-01 01:00:00.700");
    const TimeScale followed = Tsb::followNowScale(current, now, -1, 500);
    EXPECT_EQ(followed, scale(time_from_string("2024-01-01 01:00:00"), 1'000'000, 490));
    EXPECT_EQ(followed.pixelAt(now), 490);
    std::int64_t shift = 0;
    EXPECT_TRUE(pixelShift(current, followed, &shift)) << "cached images scroll";

    const TimeScale zoomed = Tsb::followNowScale(current, now, 2'000'000, 12);
    EXPECT_EQ(zoomed, scale(time_from_string("2024-01-01 01:00:00"), 2'000'000, 6))
        << "half-way on a narrow widget";
}

// Ten columns stay free on each side: 220 columns leave 200 for 200 seconds, one second each. A
// width of 30 would leave only 10, so 20 are assumed, at 10 seconds each. At width 10 the origin
// moves to the middle, column 5. An empty range gives the finest scale, 1 us per column, and a
// begin that is no time gives no scale.
TEST(FittedScale, UsesAtLeastTwentyColumns)
{
    const ptime end = kT + seconds(200);
    EXPECT_EQ(Tsb::fittedScale(kT, end, 30), scale(kT, 10'000'000, 10));
    EXPECT_EQ(Tsb::fittedScale(kT, end, 10), scale(kT, 10'000'000, 5));
    EXPECT_EQ(Tsb::fittedScale(kT, end, 220), scale(kT, 1'000'000, 10));
    EXPECT_EQ(Tsb::fittedScale(kT, kT, 220)->ticksPerPixel, 1) << "clamped";
    EXPECT_FALSE(Tsb::fittedScale(ptime(), end, 220));
}

struct ScrollCase
{
    const char *name;
    int beginS, endS;   // columns, at one second per column from the origin
    std::int64_t shift; // the free band of a 200-column widget is [10, 190]
};

// The shift is how far the view moves, positive towards later times. An end at 250 must come to
// 190, so 60; a begin at -30 must come to 10, so -40. A range of 400 columns cannot fit the band
// of 180, so its middle, 200, goes to the widget's middle, 100.
const ScrollCase kScrolls[] = {
    {"inside", 50, 60, 0},
    {"past_the_right_edge", 180, 250, 60},
    {"before_the_left_edge", -30, 5, -40},
    {"too_wide_is_centred", 0, 400, 100},
    {"too_wide_and_centred_already", -100, 300, 0},
};

class ScrollIntoView : public ::testing::TestWithParam<ScrollCase>
{
};

TEST_P(ScrollIntoView, ShiftsTheRangeIntoTheFreeBand)
{
    const ScrollCase &c = GetParam();
    EXPECT_EQ(Tsb::scrollIntoViewShift(scale(kT, 1'000'000, 0), kT + seconds(c.beginS),
                                       kT + seconds(c.endS), 200),
              c.shift);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ScrollIntoView, ::testing::ValuesIn(kScrolls),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// The time at column 100 becomes the new origin and stays at that column, so changing the ticks
// per pixel cannot move it.
TEST(ZoomedScale, KeepsTheTimeUnderTheMiddleColumn)
{
    const TimeScale s = scale(kT, 1'000'000, 0);
    const TimeScale zoomed = Tsb::zoomedScale(s, 0.9, 100);
    EXPECT_EQ(zoomed, scale(kT + seconds(100), 900'000, 100));
}

// Horizontal movement adds to the origin pixel: 50 + 30 = 80. Vertical movement counts only from
// the edge of the 20-pixel dead zone, so the zoom starts without a jump. Upwards zooms out,
// downwards zooms in.
TEST(DraggedScale, ZoomsOnePercentPerPixelBeyondTheDeadZone)
{
    const TimeScale press = scale(kT, 1'000'000, 50);
    EXPECT_EQ(Tsb::draggedScale(press, 30, 15, 20), scale(kT, 1'000'000, 80)) << "inside";
    EXPECT_EQ(Tsb::draggedScale(press, 0, -20, 20), press) << "at the edge";
    // 10 pixels above: 1e6 / 0.99^10 = 1,105,727.36
    EXPECT_EQ(Tsb::draggedScale(press, 0, -30, 20).ticksPerPixel, 1'105'727);
    // 10 pixels below: 1e6 * 0.99^10 = 904,382.08
    EXPECT_EQ(Tsb::draggedScale(press, 0, 30, 20).ticksPerPixel, 904'382);
}

TEST(FollowDrag, RescalesAroundThePresentMomentOnlyLeftOfIt)
{
    // The present moment is 200 columns right of the press.
    const TimeScale press = scale(kT, 1000, 100);
    // The distance from the pointer to the present moment grows from 200 to 400 columns, so each
    // column covers half the time: 1000 * 200 / 400 = 500. Dragging 100 to the right leaves 100
    // columns and gives 2000. At 200 or beyond no distance is left to divide by, and there is no
    // result.
    EXPECT_EQ(Tsb::followDragTicksPerPixel(300, press, -200), 500) << "dragged twice as far";
    EXPECT_EQ(Tsb::followDragTicksPerPixel(300, press, 100), 2000);
    EXPECT_FALSE(Tsb::followDragTicksPerPixel(300, press, 200));
    EXPECT_FALSE(Tsb::followDragTicksPerPixel(300, press, 250));
}

} // namespace
