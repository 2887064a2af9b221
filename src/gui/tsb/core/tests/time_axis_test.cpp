#include "gui/tsb/core/time_axis.h"

#include "toval/time_text.h"

#include "support/qt_print.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <QStringList>
#include <Qt>

#include <tuple>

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

const RowCase kAxisRows[] = {
    {"tenth_second_per_column_uses_10_s", 100'000, 10'000'000, "%H:%M:%S"},
    // The 1-minute step is exactly 60 columns, not more.
    {"one_second_per_column_uses_2_min", 1'000'000, 120'000'000, "%H:%M"},
    // 25 minutes over 500 columns: labels every 5 minutes, not one in the whole span.
    {"three_seconds_per_column_uses_5_min", 3'000'000, 300'000'000, "%H:%M"},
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

// The step also leaves room for the times as drawn: a wider font takes a longer step.
TEST(AxisRow, LeavesRoomForTheTimesAsDrawn)
{
    const auto perChar = [](int px) {
        return [px](const QString &text) { return px * static_cast<int>(text.size()); };
    };
    // 0.1 s per column: "20:58:58" is 80 columns at 10 per character, 160 at 20.
    EXPECT_EQ(Tsb::axisRowFor(100'000, perChar(10)).stepUs, 10'000'000);
    EXPECT_EQ(Tsb::axisRowFor(100'000, perChar(20)).stepUs, 30'000'000);
    // Narrow text keeps the plain spacing of more than 60 columns.
    EXPECT_EQ(Tsb::axisRowFor(100'000, perChar(1)).stepUs, 10'000'000);
}

TEST(AxisTable, HasSixteenRowsFromOneSecondToOneDay)
{
    const auto &rows = Tsb::axisTickRows();
    ASSERT_EQ(rows.size(), 16u);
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
    const TimeScale scale{time_from_string("2024-03-05 23:50:07"), c.ticksPerPixel, 40};
    const Tsb::CursorPlan plan =
        Tsb::planCursor(scale, 40, 400, hours(2).total_microseconds(), tenPerChar);
    EXPECT_EQ(plan.lower.text, QString::fromLatin1(c.lower));
    EXPECT_EQ(plan.upper.text, QString::fromLatin1(c.upper));
}

INSTANTIATE_TEST_SUITE_P(Scales, CursorLabel, ::testing::ValuesIn(kCursorRows),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(CursorPlan, CentresBothLabelsWithATenPixelBackgroundMargin)
{
    const TimeScale scale{time_from_string("2024-03-05 23:50:07"), 500'000, 0};
    const Tsb::CursorPlan plan = Tsb::planCursor(scale, 200, 400, 0, tenPerChar);
    EXPECT_EQ(plan.lower.left, 200 - 40); // "23:51:47", 80 px
    EXPECT_EQ(plan.lower.row, 1);
    EXPECT_EQ(plan.upper.left, 200 - 50); // "2024-03-05", 100 px
    EXPECT_EQ(plan.upper.row, 0);
    EXPECT_EQ(plan.bgLeft, 140);
    EXPECT_EQ(plan.bgWidth, 120);
}

TEST(CursorPlan, AxisLabelsUnderTheReadOutAreLeftOut)
{
    const TimeScale scale{time_from_string("2024-03-05 23:50:07"), 500'000, 0};
    // Background 140..260.
    const Tsb::CursorPlan cursor = Tsb::planCursor(scale, 200, 400, 0, tenPerChar);
    const std::vector<Tsb::AxisLabel> labels{
        {"left", 60, 80, 1, Qt::AlignHCenter},     // ends at 140: beside it
        {"touched", 100, 41, 1, Qt::AlignHCenter}, // ends at 141: half under it
        {"under", 180, 40, 1, Qt::AlignHCenter},
        {"date", 0, 400, 0, Qt::AlignHCenter},   // a whole-width date row
        {"right", 260, 50, 1, Qt::AlignHCenter}, // starts at its end
    };
    QStringList kept;
    for (const Tsb::AxisLabel &label : Tsb::labelsBesideCursor(labels, cursor)) {
        kept << label.text;
    }
    EXPECT_EQ(kept, (QStringList{"left", "right"}));
    EXPECT_EQ(Tsb::labelsBesideCursor(labels, Tsb::CursorPlan{}).size(), labels.size());
}

TEST(CursorPlan, MovesBothLabelsInsideNearAnEdge)
{
    struct Case
    {
        const char *name;
        std::int64_t column, width;
        std::int64_t upperLeft, lowerLeft; // the 100 px date row sets the shift
    };
    const Case cases[] = {
        {"left_edge", 5, 400, 0, 10},
        {"right_edge", 395, 400, 300, 310},
        {"axis_narrower_than_the_label_stays_centred", 30, 60, -20, -10},
    };
    const TimeScale scale{time_from_string("2024-03-05 23:50:07"), 500'000, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Tsb::CursorPlan plan = Tsb::planCursor(scale, c.column, c.width, 0, tenPerChar);
        EXPECT_EQ(plan.upper.left, c.upperLeft);
        EXPECT_EQ(plan.lower.left, c.lowerLeft);
        EXPECT_EQ(plan.bgLeft, c.upperLeft - 10);
        EXPECT_EQ(plan.bgWidth, 120);
    }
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

// Zoomed to seconds, every label names its whole time and the date is said once for the day.
TEST(PlanAxis, SecondsShowTheirTimeAndTheDateOnce)
{
    // Three minutes over 1800 columns from 10:00:00.
    const TimeScale scale{time_from_string("2024-03-05 10:00:00"), 100'000, 0};
    const Tsb::AxisPlan plan = Tsb::planAxis(scale, 1800, 0, tenPerChar);
    const std::vector<QString> times = labelsOfRow(plan, 1);
    ASSERT_GE(times.size(), 10u);
    EXPECT_EQ(times.front(), QStringLiteral("10:00:10"));
    EXPECT_EQ(times.at(5), QStringLiteral("10:01:00"));
    EXPECT_EQ(labelsOfRow(plan, 0), std::vector<QString>{"2024-03-05"});
}

TEST(PlanAxis, PutsTicksOnWholeStepsFromMidnightAcrossTheWidth)
{
    // 20 minutes over 1200 columns from 10:02:30: 2-minute ticks from 10:02.
    const TimeScale scale{time_from_string("2024-03-05 10:02:30"), 1'000'000, 0};
    const Tsb::AxisPlan plan = Tsb::planAxis(scale, 1200, 0, tenPerChar);
    std::vector<std::int64_t> ticks;
    for (std::int64_t x = -30; x <= 1410; x += 120) {
        ticks.push_back(x);
    }
    EXPECT_EQ(plan.ticks, ticks);
    // 10:02 and 10:24 would be cut by the edges, the others lie beyond them.
    EXPECT_EQ(labelsOfRow(plan, 1),
              (std::vector<QString>{"10:04", "10:06", "10:08", "10:10", "10:12", "10:14", "10:16",
                                    "10:18", "10:20", "10:22"}));
    ASSERT_EQ(labelsOfRow(plan, 0), std::vector<QString>{"2024-03-05"});
    const auto major = plan.labels.back();
    EXPECT_EQ(major.left, 0);
    EXPECT_EQ(major.width, 1200);
    EXPECT_EQ(major.alignment, int(Qt::AlignHCenter));
    EXPECT_EQ(plan.boundaries, std::vector<std::int64_t>{1410});
    // Minor labels centred on their tick.
    EXPECT_EQ(plan.labels.front().left, 90 - 25);
}

std::vector<Tsb::AxisLabel> datesOf(const Tsb::AxisPlan &plan)
{
    std::vector<Tsb::AxisLabel> dates;
    for (const auto &label : plan.labels) {
        if (label.row == 0) {
            dates.push_back(label);
        }
    }
    return dates;
}

struct DateCase
{
    const char *name;
    const char *origin; // at column 0, one second per column: midnight falls in the axis
    std::int64_t width;
    // Each expected date with the columns its 100 px text covers.
    std::vector<std::tuple<QString, std::int64_t, std::int64_t>> dates;
};

const DateCase kDateCases[] = {
    {"both_stretches_fit",
     "2024-03-05 23:50:00",
     1200,
     {{"2024-03-05", 250, 350}, {"2024-03-06", 850, 950}}},
    // A date wider than its stretch shows whole: its beginning stays on the right edge's
    // stretch, its end on the left edge's.
    {"narrow_stretch_at_the_right_edge",
     "2024-03-05 23:41:00",
     1200,
     {{"2024-03-05", 520, 620}, {"2024-03-06", 1100, 1200}}},
    {"narrow_stretch_at_the_left_edge",
     "2024-03-05 23:59:00",
     1200,
     {{"2024-03-05", 0, 100}, {"2024-03-06", 580, 680}}},
    // Moved inside, the date would stand mostly over the next day.
    {"stretch_under_half_a_date", "2024-03-05 23:59:30", 1200, {{"2024-03-06", 565, 665}}},
    // Moved inside, the two dates would overlap: the wider stretch keeps its date.
    {"no_room_for_both", "2024-03-05 23:59:00", 150, {{"2024-03-06", 50, 150}}},
    {"axis_narrower_than_a_date", "2024-03-05 10:00:00", 90, {}},
};

class DateLabels : public ::testing::TestWithParam<DateCase>
{
};

// Where the painter puts the text for the label's alignment.
std::int64_t textLeft(const Tsb::AxisLabel &label)
{
    const std::int64_t tw = tenPerChar(label.text);
    if (label.alignment & Qt::AlignLeft) {
        return label.left;
    }
    if (label.alignment & Qt::AlignRight) {
        return label.left + label.width - tw;
    }
    return label.left + (label.width - tw) / 2;
}

TEST_P(DateLabels, ShowWholeInsideTheAxis)
{
    const DateCase &c = GetParam();
    const TimeScale scale{time_from_string(c.origin), 1'000'000, 0};
    const auto dates = datesOf(Tsb::planAxis(scale, c.width, 0, tenPerChar));
    std::vector<std::tuple<QString, std::int64_t, std::int64_t>> shown;
    for (const auto &date : dates) {
        const std::int64_t left = textLeft(date);
        shown.emplace_back(date.text, left, left + tenPerChar(date.text));
    }
    EXPECT_EQ(shown, c.dates);
}

INSTANTIATE_TEST_SUITE_P(Edges, DateLabels, ::testing::ValuesIn(kDateCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(PlanAxis, NoLabelTextLeavesTheAxisAtAnyZoom)
{
    // Scales from tenths of a second to days per column, origins at odd times, a few widths.
    const std::int64_t scales[] = {100'000,     700'000,         3'000'000,       45'000'000,
                                   400'000'000, 3'000'000'000LL, 90'000'000'000LL};
    const char *origins[] = {"2024-02-28 23:59:57.3", "2024-03-05 10:02:30", "2024-12-31 18:07:11"};
    for (const std::int64_t ticksPerPixel : scales) {
        for (const char *origin : origins) {
            for (const std::int64_t width : {85, 333, 1201}) {
                SCOPED_TRACE(testing::Message()
                             << ticksPerPixel << " us/px from " << origin << " over " << width);
                const TimeScale scale{time_from_string(origin), ticksPerPixel, 7};
                std::int64_t lastRight[2] = {-1, -1};
                for (const auto &label : Tsb::planAxis(scale, width, 0, tenPerChar).labels) {
                    const std::int64_t left = textLeft(label);
                    EXPECT_GE(left, 0) << label.text.toStdString();
                    EXPECT_LE(left + tenPerChar(label.text), width) << label.text.toStdString();
                    // Times come left to right, then dates: neither runs into its neighbour.
                    EXPECT_GT(left, lastRight[label.row]) << label.text.toStdString();
                    lastRight[label.row] = left + tenPerChar(label.text);
                }
            }
        }
    }
}

std::vector<QString> texts(std::initializer_list<const char *> list)
{
    std::vector<QString> out;
    for (const char *text : list) {
        out.push_back(QString::fromLatin1(text));
    }
    return out;
}

QString monthName(int month)
{
    return formatTime(boost::posix_time::ptime(boost::gregorian::date(2001, month, 1)),
                      QStringLiteral("%b"));
}

// Beyond the table's daily row the calendar labels what fits: every day of a month, the Mondays
// of a quarter, the months of a year, the quarters or only the years of a decade.
TEST(PlanAxis, CalendarLabelsDaysWeeksMonthsOrYearsWhereverTheyFit)
{
    // March 2024 from its first day, 1000 columns: 32 columns a day.
    const TimeScale month{time_from_string("2024-03-01 00:00:00"), 31 * 86'400'000'000LL / 1000, 0};
    Tsb::AxisPlan plan = Tsb::planAxis(month, 1000, 0, tenPerChar);
    std::vector<QString> days;
    for (int d = 1; d <= 31; ++d) {
        days.push_back(QStringLiteral("%1").arg(d, 2, 10, QLatin1Char('0')));
    }
    // The first is centred on the left edge and would be cut.
    days.erase(days.begin());
    EXPECT_EQ(labelsOfRow(plan, 1), days);
    EXPECT_EQ(labelsOfRow(plan, 0), texts({"2024-03"}));
    EXPECT_GE(plan.ticks.size(), 31u);

    // The same month in UTC+02:00: its days begin two hours earlier.
    plan = Tsb::planAxis(month, 1000, hours(2).total_microseconds(), tenPerChar);
    EXPECT_EQ(labelsOfRow(plan, 1).front(), QStringLiteral("02"));

    // March to May: the Mondays.
    const TimeScale quarter{time_from_string("2024-03-01 00:00:00"), 92 * 86'400'000'000LL / 1000,
                            0};
    plan = Tsb::planAxis(quarter, 1000, 0, tenPerChar);
    EXPECT_EQ(labelsOfRow(plan, 1), texts({"04", "11", "18", "25", "01", "08", "15", "22", "29",
                                           "06", "13", "20", "27"}));
    EXPECT_EQ(labelsOfRow(plan, 0), texts({"2024-03", "2024-04", "2024-05"}));

    // A year from 15 January: month names, under the year.
    const TimeScale year{time_from_string("2024-01-15 00:00:00"), 366 * 86'400'000'000LL / 1000, 0};
    plan = Tsb::planAxis(year, 1000, 0, tenPerChar);
    std::vector<QString> months;
    for (int m = 2; m <= 12; ++m) {
        months.push_back(monthName(m));
    }
    months.push_back(monthName(1));
    EXPECT_EQ(labelsOfRow(plan, 1), months);
    EXPECT_EQ(labelsOfRow(plan, 0), texts({"2024", "2025"}));

    // Three years on 400 columns: quarters.
    const TimeScale years{time_from_string("2024-01-01 00:00:00"), 1096 * 86'400'000'000LL / 400,
                          0};
    plan = Tsb::planAxis(years, 400, 0, tenPerChar);
    for (const QString &text : labelsOfRow(plan, 1)) {
        EXPECT_TRUE(text == monthName(1) || text == monthName(4) || text == monthName(7) ||
                    text == monthName(10))
            << text.toStdString();
    }
    EXPECT_EQ(labelsOfRow(plan, 0), texts({"2024", "2025", "2026"}));

    // Twenty years on 300 columns: the years alone.
    const TimeScale decades{time_from_string("2010-01-01 00:00:00"), 7305 * 86'400'000'000LL / 300,
                            0};
    plan = Tsb::planAxis(decades, 300, 0, tenPerChar);
    EXPECT_TRUE(labelsOfRow(plan, 1).empty());
    EXPECT_FALSE(labelsOfRow(plan, 0).empty());
}

// However close the dates, no two lower labels touch.
TEST(PlanAxis, CalendarLabelsNeverOverlap)
{
    for (std::int64_t ticksPerPixel = 1'500'000'000; ticksPerPixel < 100'000'000'000;
         ticksPerPixel = ticksPerPixel * 13 / 10) {
        SCOPED_TRACE(ticksPerPixel);
        const TimeScale scale{time_from_string("2024-02-27 13:00:00"), ticksPerPixel, 0};
        std::int64_t right = -1000;
        for (const auto &label : Tsb::planAxis(scale, 1500, 0, tenPerChar).labels) {
            if (label.row == 1) {
                EXPECT_GT(label.left, right) << label.text.toStdString();
                right = label.left + label.width;
            }
        }
    }
}

TEST(PlanAxis, ShowsTimesWithTheOffsetAdded)
{
    const TimeScale scale{time_from_string("2024-03-05 10:02:30"), 1'000'000, 0};
    const Tsb::AxisPlan plan =
        Tsb::planAxis(scale, 1200, hours(2).total_microseconds(), tenPerChar);
    EXPECT_EQ(labelsOfRow(plan, 1).front(), QStringLiteral("12:04")) << "12:02 is at the edge";
}

TEST(PlanAxis, IsEmptyForAnInvalidScaleOrOneBeyondTheCalendar)
{
    EXPECT_TRUE(Tsb::planAxis(TimeScale(), 100, 0, tenPerChar).ticks.empty());
    const TimeScale farOut{time_from_string("9999-12-31 00:00:00"), 100'000'000'000, 0};
    EXPECT_TRUE(Tsb::planAxis(farOut, 1000, 0, tenPerChar).ticks.empty());
}

} // namespace
