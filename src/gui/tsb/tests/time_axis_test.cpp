/*
 * Checks the layout arithmetic of the time axis: which tick step suits a scale, which texts the
 * cursor shows, and at which columns ticks, labels and boundaries land. Nothing is painted; the
 * planning tests build a TimeScale from a reference time, the microseconds per column and the
 * column where that time sits, then inspect the returned plan. Text widths come from a function
 * passed in, so expected positions do not depend on a font. Row 0 holds the dates or months and
 * row 1 the times.
 */
#include "gui/tsb/time_axis.h"

#include "support/qt_print.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <Qt>

namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// 10 pixels per character: label widths are easy to work by hand.
int tenPerChar(const QString &text)
{
    return 10 * text.size();
}

struct RowCase
{
    const char *name;
    std::int64_t ticksPerPixel;
    std::int64_t stepUs;
    const char *minor;
};

// The cases lie on both sides of the 60-column limit. At 100'000 the 10-second step is 100 columns
// wide. At 1'439'999'999 a day is a fraction over 60 columns and still qualifies; at 1'440'000'000
// it is exactly 60, so the row without a minor format is used.
const RowCase kAxisRows[] = {
    {"tenth_second_per_column_uses_10_s", 100'000, 10'000'000, "%S"},
    // The 1-minute step is exactly 60 columns, not more.
    {"one_second_per_column_uses_5_min", 1'000'000, 300'000'000, "%H:%M"},
    {"just_under_a_day_per_60_columns", 1'439'999'999, 86'400'000'000, "%d"},
    {"a_day_per_60_columns_falls_back", 1'440'000'000, 86'400'000'000, ""},
};

class AxisRow : public ::testing::TestWithParam<RowCase>
{
};

TEST_P(AxisRow, KeepsTicksMoreThanSixtyColumnsApart)
{
    const RowCase &c = GetParam();
    const Tsb::TickRow &row = Tsb::axisRowFor(c.ticksPerPixel);
    EXPECT_EQ(row.stepUs, c.stepUs);
    EXPECT_EQ(row.first, QString::fromLatin1(c.minor));
}

INSTANTIATE_TEST_SUITE_P(Scales, AxisRow, ::testing::ValuesIn(kAxisRows),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(AxisTable, HasThirteenRowsFromOneSecondToOneDay)
{
    const auto &rows = Tsb::axisTickRows();
    // Stops here when the size is wrong, since front() and back() need a table that is not empty.
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows.front().stepUs, 1'000'000);
    EXPECT_EQ(rows.back().stepUs, 86'400'000'000);
    EXPECT_EQ(rows.back().second, QStringLiteral("%Y-%m"));
    EXPECT_EQ(Tsb::axisRowFor(1'440'000'000).second, QStringLiteral("%Y-%m"));
}

struct CursorCase
{
    const char *name;
    std::int64_t ticksPerPixel;
    const char *lower;
    const char *upper;
};

// At 2024-03-05 23:50:07 with a display offset of two hours.
const CursorCase kCursorRows[] = {
    {"under_a_second_per_column", 500'000, "01:50:07", "2024-03-06"},
    {"under_a_minute_per_column", 30'000'000, "01:50:07", "2024-03-06"},
    {"a_minute_per_column", 60'000'000, "01:50", "2024-03-06"},
    {"an_hour_per_column", 3'600'000'000, "01:00", "2024-03-06"},
    {"a_day_per_column_shows_the_date_alone", 86'400'000'000, "", "2024-03-06"},
};

class CursorLabel : public ::testing::TestWithParam<CursorCase>
{
};

TEST_P(CursorLabel, ShowsAsMuchAsOneColumnResolves)
{
    const CursorCase &c = GetParam();
    // The reference time sits at column 40 and so does the cursor, so the scale changes only the
    // precision. 23:50:07 plus two hours is 01:50:07 on the next day, cut to 01:50 at a minute per
    // column and to 01:00 at an hour.
    const TimeScale scale{time_from_string("2024-03-05 23:50:07"), c.ticksPerPixel, 40};
    const Tsb::CursorPlan plan =
        Tsb::planCursor(scale, 40, hours(2).total_microseconds(), tenPerChar);
    EXPECT_EQ(plan.lower.text, QString::fromLatin1(c.lower));
    EXPECT_EQ(plan.upper.text, QString::fromLatin1(c.upper));
}

INSTANTIATE_TEST_SUITE_P(Scales, CursorLabel, ::testing::ValuesIn(kCursorRows),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(CursorPlan, CentresBothLabelsWithATenPixelBackgroundMargin)
{
    // 200 columns of half a second are 100 s, which puts the cursor at 23:51:47.
    const TimeScale scale{time_from_string("2024-03-05 23:50:07"), 500'000, 0};
    const Tsb::CursorPlan plan = Tsb::planCursor(scale, 200, 0, tenPerChar);
    EXPECT_EQ(plan.lower.left, 200 - 40); // "23:51:47", 80 px
    EXPECT_EQ(plan.lower.row, 1);
    EXPECT_EQ(plan.upper.left, 200 - 50); // "2024-03-05", 100 px
    EXPECT_EQ(plan.upper.row, 0);
    // The background follows the wider label: it starts at 150 - 10 and is 100 + 2 * 10 wide.
    EXPECT_EQ(plan.bgLeft, 140);
    EXPECT_EQ(plan.bgWidth, 120);
}

std::vector<QString> labelsOfRow(const Tsb::AxisPlan &plan, int row)
{
    std::vector<QString> texts;
    for (const auto &label : plan.labels) {
        if (label.row == row) {
            texts.push_back(label.text);
        }
    }
    return texts;
}

TEST(PlanAxis, PutsTicksOnWholeStepsFromMidnightAcrossTheWidth)
{
    // 20 minutes over 1200 columns from 10:02:30: 5-minute ticks from 10:00.
    const TimeScale scale{time_from_string("2024-03-05 10:02:30"), 1'000'000, 0};
    const Tsb::AxisPlan plan = Tsb::planAxis(scale, 1200, 0, tenPerChar);
    // The first tick is the whole step before the left edge, 150 s earlier. The right edge is
    // 10:22:30; the ticks run on to 1350, the first one beyond it, and then one step more.
    EXPECT_EQ(plan.ticks, (std::vector<std::int64_t>{-150, 150, 450, 750, 1050, 1350, 1650}));
    EXPECT_EQ(labelsOfRow(plan, 1), (std::vector<QString>{"10:00", "10:05", "10:10", "10:15",
                                                          "10:20", "10:25", "10:30"}));
    ASSERT_EQ(labelsOfRow(plan, 0), std::vector<QString>{"2024-03-05"});
    // Upper labels follow the minor ones in plan.labels, so back() is the date and front() the
    // first time.
    const auto major = plan.labels.back();
    // The date is centred in the visible 0 to 1200, while its boundary stays at the last tick,
    // beyond the edge.
    EXPECT_EQ(major.left, 0);
    EXPECT_EQ(major.width, 1200);
    EXPECT_EQ(major.alignment, int(Qt::AlignHCenter));
    EXPECT_EQ(plan.boundaries, std::vector<std::int64_t>{1650});
    // Minor labels centred on their tick.
    EXPECT_EQ(plan.labels.front().left, -150 - 25);
}

TEST(PlanAxis, KeepsTheVisibleEndOfTooWideDateLabels)
{
    // Across midnight; 80 px per character makes each date label 800 px, wider than its stretch.
    const TimeScale scale{time_from_string("2024-03-05 23:50:00"), 1'000'000, 0};
    // Midnight is 600 s after the start and splits the width into two stretches of 600 columns.
    const Tsb::AxisPlan plan =
        Tsb::planAxis(scale, 1200, 0, [](const QString &text) { return 80 * text.size(); });
    std::vector<Tsb::AxisLabel> majors;
    for (const auto &label : plan.labels) {
        if (label.row == 0) {
            majors.push_back(label);
        }
    }
    ASSERT_EQ(majors.size(), 2u);
    EXPECT_EQ(majors[0].text, QStringLiteral("2024-03-05"));
    EXPECT_EQ(majors[0].left, 0);
    EXPECT_EQ(majors[0].width, 600);
    // Right alignment keeps the end of the old date beside midnight; left alignment keeps the
    // start of the new one there.
    EXPECT_EQ(majors[0].alignment, int(Qt::AlignRight)) << "at the left edge";
    EXPECT_EQ(majors[1].text, QStringLiteral("2024-03-06"));
    EXPECT_EQ(majors[1].left, 600);
    EXPECT_EQ(majors[1].width, 600);
    EXPECT_EQ(majors[1].alignment, int(Qt::AlignLeft)) << "at the right edge";
    EXPECT_EQ(plan.boundaries, (std::vector<std::int64_t>{600, 1500}));
}

TEST(PlanAxis, DailyFallbackHasNoMinorLabelsAndShowsMonths)
{
    // A day is 86'400 / 2'000 = 43.2 columns, too narrow for the daily row; 3000 columns end on
    // 2024-05-13.
    const TimeScale scale{time_from_string("2024-03-05 00:00:00"), 2'000'000'000, 0};
    const Tsb::AxisPlan plan = Tsb::planAxis(scale, 3000, 0, tenPerChar); // 69 days
    EXPECT_TRUE(labelsOfRow(plan, 1).empty());
    EXPECT_EQ(labelsOfRow(plan, 0), (std::vector<QString>{"2024-03", "2024-04", "2024-05"}));
}

TEST(PlanAxis, ShowsTimesWithTheOffsetAdded)
{
    const TimeScale scale{time_from_string("2024-03-05 10:02:30"), 1'000'000, 0};
    const Tsb::AxisPlan plan =
        Tsb::planAxis(scale, 1200, hours(2).total_microseconds(), tenPerChar);
    EXPECT_EQ(labelsOfRow(plan, 1).front(), QStringLiteral("12:00"));
}

TEST(PlanAxis, IsEmptyForAnInvalidScaleOrOneBeyondTheCalendar)
{
    EXPECT_TRUE(Tsb::planAxis(TimeScale(), 100, 0, tenPerChar).ticks.empty());
    // 1000 columns of 100'000 s reach about 1157 days past 9999-12-31, the last date Boost's
    // calendar holds.
    const TimeScale farOut{time_from_string("9999-12-31 00:00:00"), 100'000'000'000, 0};
    EXPECT_TRUE(Tsb::planAxis(farOut, 1000, 0, tenPerChar).ticks.empty());
}

} // namespace
