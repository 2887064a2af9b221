#include "gui/tsb/core/value_scale.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Tsb::ScaleTick;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FiniteCase
{
    const char *name;
    ValueScale scale;
    bool finite;
};

const FiniteCase kFiniteCases[] = {
    {"default_is_invalid", ValueScale(), false},
    {"zeros", ValueScale(0, 0, 0), true},
    {"plain", ValueScale(-1, 0.04, 3), true},
    {"infinite_per_pixel", ValueScale(0, kInf, 0), false},
    {"nan_value", ValueScale(kNaN, 1, 0), false},
    {"infinite_pixel", ValueScale(0, 1, -kInf), false},
};

class Finiteness : public ::testing::TestWithParam<FiniteCase>
{
};

TEST_P(Finiteness, IsFiniteOnlyForValidScalesOfFiniteNumbers)
{
    EXPECT_EQ(GetParam().scale.isFinite(), GetParam().finite);
}

INSTANTIATE_TEST_SUITE_P(Scales, Finiteness, ::testing::ValuesIn(kFiniteCases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(ValueScale, ComparesInvalidScalesEqualAndValidOnesByTheirNumbers)
{
    EXPECT_EQ(ValueScale(), ValueScale());
    EXPECT_NE(ValueScale(), ValueScale(0, 0, 0));
    EXPECT_EQ(ValueScale(1, 2, 3), ValueScale(1, 2, 3));
    EXPECT_NE(ValueScale(1, 2, 3), ValueScale(1, 2, 4));
    // A constructed scale is valid whatever its numbers.
    EXPECT_TRUE(ValueScale(kNaN, kNaN, kNaN).valid);
}

TEST(ValueScale, MapsValuesAndPixelsBothWays)
{
    // value 10 at pixel 5, 0.5 per pixel: pixel 25 shows 20.
    const ValueScale s(10, 0.5, 5);
    EXPECT_DOUBLE_EQ(s.valueAt(25), 20.0);
    EXPECT_DOUBLE_EQ(s.pixelOf(20), 25.0);
    EXPECT_DOUBLE_EQ(s.pixelOf(s.valueAt(-13.5)), -13.5);
}

std::vector<QString> labels(const std::vector<ScaleTick> &ticks, bool minor)
{
    std::vector<QString> out;
    for (const ScaleTick &t : ticks) {
        if (t.minor == minor && !t.text.isEmpty()) {
            out.push_back(t.text);
        }
    }
    return out;
}

TEST(LogTicks, LabelsOneDecadeBeyondEachLimit)
{
    // Limits -1..3 over 400 px with 16 px lines: 100 px per decade, a step of one decade.
    const ValueScale s(-1, 4.0 / 400, 0);
    const auto ticks = Tsb::logTicks(s, -1, 3, 400, 16);
    const std::vector<QString> expected = {"0.01", "0.1", "1", "10", "100", "1000", "10000"};
    EXPECT_EQ(labels(ticks, false), expected);
    // Decades -1 (row 400) to 3 (row 0) lie inside the drawing area, -2 and 4 outside it.
    std::vector<int> rows;
    for (const ScaleTick &t : ticks) {
        if (!t.minor) {
            rows.push_back(t.y);
        }
    }
    EXPECT_EQ(rows, (std::vector<int>{500, 400, 300, 200, 100, 0, -100}));
}

TEST(LogTicks, SubdividesDecadesWithRoomAndLabelsWhereLabelsFit)
{
    const ValueScale s(-1, 4.0 / 400, 0);
    const auto ticks = Tsb::logTicks(s, -1, 3, 400, 16);
    // Decade 0..1 spans rows 300..200: minor marks at 2..9 (log10(2) = 0.301 → row 269).
    const auto two = std::find_if(ticks.begin(), ticks.end(),
                                  [](const ScaleTick &t) { return t.minor && t.y == 269; });
    ASSERT_NE(two, ticks.end());
    EXPECT_EQ(two->text, "2");
    // 9 lies 4.6 px below 10: too close for a label.
    const auto nine = std::find_if(ticks.begin(), ticks.end(),
                                   [](const ScaleTick &t) { return t.minor && t.y == 204; });
    ASSERT_NE(nine, ticks.end());
    EXPECT_TRUE(nine->text.isEmpty());
}

TEST(LogTicks, SubdividesAnAxisWhoseValuesFallUpwards)
{
    // Limits 3..-1 (a mobility axis): decade 0..1 spans rows 100..200.
    const ValueScale s(3, -4.0 / 400, 0);
    const auto ticks = Tsb::logTicks(s, 3, -1, 400, 16);
    const auto two = std::find_if(ticks.begin(), ticks.end(),
                                  [](const ScaleTick &t) { return t.minor && t.text == "2"; });
    ASSERT_NE(two, ticks.end());
    // Row 400 - (3 - log10(2)) * 100 = 130.1.
    EXPECT_EQ(two->y, 130);
}

TEST(LogTicks, LabelsSmallDecadesWithEnoughDigits)
{
    // Decade 0.01..0.1 over 2000 px: the subdivision reaches 0.011.
    const ValueScale s(-2, 1.0 / 2000, 0);
    const auto ticks = Tsb::logTicks(s, -2, -1, 2000, 16);
    const auto minors = labels(ticks, true);
    EXPECT_NE(std::find(minors.begin(), minors.end(), "0.02"), minors.end());
    EXPECT_NE(std::find(minors.begin(), minors.end(), "0.011"), minors.end());
}

TEST(LogTicks, StepsSeveralDecadesWhenDecadesAreClose)
{
    // 40 decades over 100 px at 16 px lines: a step of ceil(16 / 2.5) = 7 decades, no minors.
    const ValueScale s(-20, 0.4, 0);
    const auto ticks = Tsb::logTicks(s, -20, 20, 100, 16);
    ASSERT_GE(ticks.size(), 2u);
    for (const ScaleTick &t : ticks) {
        EXPECT_FALSE(t.minor);
    }
    // lo = -20 - (-20 mod 7) - 7 = -21.
    EXPECT_EQ(ticks[0].text, "1e-21");
}

struct LinearCase
{
    const char *name;
    double lo, hi;
    int height;
    std::vector<QString> expected; // worked by hand for 10 px lines
};

const LinearCase kLinear[] = {
    // n = 100 / 10 / 1.5 = 6; power = ceil(log10(100 / 6)) = 2; r = 1; t = 7.8 > 5: step 20.
    {"zero_to_hundred", 0, 100, 100, {"-20", "0", "20", "40", "60", "80", "100", "120"}},
    // n = 2; power = ceil(log10(0.05)) = -1; r = 1; t = 2.6 > 2: step 0.05, two decimals.
    {"tenth", 0, 0.1, 30, {"-0.05", "0.00", "0.05", "0.10", "0.15"}},
    // n = 4; step 1, r = 1.6, t = 5.2 > 3.2: step 0.5; first = -1.5 lies below -1.4: -1.0.
    {"negative", -1.4, 0.2, 60, {"-1.5", "-1.0", "-0.5", "0.0", "0.5"}},
};

class LinearTicks : public ::testing::TestWithParam<LinearCase>
{
};

TEST_P(LinearTicks, StepsByOneTwoOrFiveTimesAPowerOfTen)
{
    const LinearCase &c = GetParam();
    const ValueScale s(c.lo, (c.hi - c.lo) / c.height, 0);
    EXPECT_EQ(labels(Tsb::linearTicks(s, c.lo, c.hi, c.height, 10), false), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, LinearTicks, ::testing::ValuesIn(kLinear),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(LinearTicks, DrawsNothingForEqualOrUnboundedLimits)
{
    EXPECT_TRUE(Tsb::linearTicks(ValueScale(5, 0, 0), 5, 5, 100, 10).empty());
    EXPECT_TRUE(Tsb::linearTicks(ValueScale(0, 1, 0), 0, kInf, 100, 10).empty());
    EXPECT_TRUE(Tsb::logTicks(ValueScale(0, 1, 0), kNaN, 3, 100, 10).empty());
    // Limits a few ulps apart stay a bounded list.
    EXPECT_LE(Tsb::linearTicks(ValueScale(1e20, 1e-10, 0), 1e20, 1e20 + 1e5, 100, 10).size(),
              10'000u);
}

TEST(CursorText, ShowsAsManyDecimalsAsOnePixelResolves)
{
    EXPECT_EQ(Tsb::cursorText(ValueScale(0, 0.01, 0), 1.23456, false), "1.23");
    EXPECT_EQ(Tsb::cursorText(ValueScale(0, 40, 0), 1234.6, false), "1235");
    EXPECT_EQ(Tsb::cursorText(ValueScale(0, 0.01, 0), 2, true), "100");
    EXPECT_EQ(Tsb::cursorText(ValueScale(0, 0.01, 0), -1.5, true), "0.0316");
    // A degenerate scale never asks for unbounded decimals.
    EXPECT_EQ(Tsb::cursorText(ValueScale(0, 0, 0), 1, false), "1.000000000000");
}

TEST(PlaceScaleLabels, EndLabelsMoveInsideAndShortAxesShowTwo)
{
    using Tsb::PlacedLabel;
    using Tsb::ScaleTick;
    const auto texts = [](const std::vector<PlacedLabel> &labels) {
        QStringList list;
        for (const PlacedLabel &label : labels) {
            list << label.text;
        }
        return list;
    };
    // Ticks at both ends of a 100-row axis: their labels lie whole inside, not half cut.
    const std::vector<ScaleTick> ends{{0, "24", false}, {50, "12", false}, {100, "0", false}};
    const auto placed = Tsb::placeScaleLabels(ends, 100, 14, "x", "y");
    ASSERT_EQ(texts(placed), (QStringList{"24", "12", "0"}));
    EXPECT_EQ(placed[0].top, 0);
    EXPECT_EQ(placed[1].top, 43);
    EXPECT_EQ(placed[2].top, 86);

    // Overlapping labels: the later one is left out; ticks off the axis get no label.
    const std::vector<ScaleTick> crowded{
        {10, "a", false}, {16, "b", false}, {60, "", true}, {-20, "off", false}};
    EXPECT_EQ(texts(Tsb::placeScaleLabels(crowded, 100, 14, {}, {})), QStringList{"a"});

    // A 40-row spectrogram row with one decade mark shows the values at its ends as well.
    const std::vector<ScaleTick> single{{-30, "10", false}, {38, "1", false}, {90, "0.1", false}};
    EXPECT_EQ(texts(Tsb::placeScaleLabels(single, 40, 14, "4.2", "0.95")),
              (QStringList{"1", "4.2"}));
    // Too short for two lines: one label, no end values.
    const std::vector<ScaleTick> shortAxis{{12, "1", false}};
    EXPECT_EQ(texts(Tsb::placeScaleLabels(shortAxis, 20, 14, "4.2", "0.95")), QStringList{"1"});
    EXPECT_TRUE(Tsb::placeScaleLabels(shortAxis, 10, 14, "4.2", "0.95").empty());
}

// The cursor's read-out covers rows [40, 60): a label whose 16-row line meets it is left out,
// one that ends at 40 or starts at 60 stays.
TEST(LabelsBesideBand, LeavesOutTheLabelsTheReadOutWouldCover)
{
    const std::vector<Tsb::PlacedLabel> labels{{0, "1000"}, {24, "100"}, {30, "10"},
                                               {50, "1"},   {59, "0.1"}, {60, "0.01"}};
    std::vector<QString> kept;
    for (const Tsb::PlacedLabel &label : Tsb::labelsBesideBand(labels, 16, 40, 60)) {
        kept.push_back(label.text);
    }
    EXPECT_EQ(kept, (std::vector<QString>{"1000", "100", "0.01"}));
    EXPECT_EQ(Tsb::labelsBesideBand(labels, 16, 200, 220).size(), labels.size());
}

// The read-out of an axis 80 x 200, 40 x 20, stays on the cursor's row: beside a title it
// jumped as far as 38 px below it, where it was read as the value of another row.
struct ReadoutCase
{
    const char *name;
    int areaWidth;
    int areaHeight;
    int cursorRow;
    QRect band; // worked by hand
};

const ReadoutCase kReadoutCases[] = {
    {"centred_on_its_row", 80, 200, 100, QRect(40, 90, 40, 20)},
    {"top_row_keeps_inside", 80, 200, 3, QRect(40, 0, 40, 20)},
    {"bottom_row_keeps_inside", 80, 200, 197, QRect(40, 180, 40, 20)},
    {"area_lower_than_the_read_out", 80, 12, 6, QRect(40, 0, 40, 20)},
    {"area_narrower_than_the_read_out", 30, 200, 50, QRect(0, 40, 30, 20)},
};

class ReadoutPlace : public ::testing::TestWithParam<ReadoutCase>
{
};

TEST_P(ReadoutPlace, MeetsTheCursorRow)
{
    const ReadoutCase &c = GetParam();
    const QRect band = Tsb::readoutBand(c.areaWidth, c.areaHeight, c.cursorRow, QSize(40, 20));
    EXPECT_EQ(band, c.band);
    EXPECT_TRUE(band.top() <= c.cursorRow && c.cursorRow <= band.bottom());
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadoutPlace, ::testing::ValuesIn(kReadoutCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
