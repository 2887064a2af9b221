/*
 * Checks the colours that the maps from colormapByIndex return at their ends, between them and for
 * arguments outside 0 to 1. A table holds expected bytes for a parameterised test, and the
 * clamping test then compares maps only with their own ends, so it relies on the table for
 * absolute colours. The threshold test wraps a constant map, so that a change of colour can only
 * come from the threshold.
 */
#include "gui/tsb/core/colormap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Colormap::colormapByIndex;

constexpr double kColourNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kColourInf = std::numeric_limits<double>::infinity();

struct ColourCase
{
    const char *name;
    int index;
    double x;
    int r, g, b; // from matplotlib's published data, truncated to bytes
};

const ColourCase kColours[] = {
    {"jet_low", 0, 0, 0, 0, 127},
    {"jet_high", 0, 1, 127, 0, 0},
    {"hot_low", 1, 0, 10, 0, 0},
    {"hot_high", 1, 1, 255, 255, 255},
    {"viridis_low", 2, 0, 68, 1, 84},
    {"viridis_high", 2, 1, 253, 231, 36},
    {"plasma_low", 3, 0, 12, 7, 134},
    {"plasma_high", 3, 1, 239, 248, 33},
    {"inferno_low", 4, 0, 0, 0, 3},
    {"inferno_high", 4, 1, 252, 254, 164},
    {"grayscale_half", 5, 0.5, 127, 127, 127},
    {"grayscale_below", 5, -1, 0, 0, 0},
    {"grayscale_nan", 5, kColourNaN, 0, 0, 0},
    {"grayscale_above", 5, 2, 255, 255, 255},
};

class Colours : public ::testing::TestWithParam<ColourCase>
{
};

TEST_P(Colours, MatchThePublishedData)
{
    const ColourCase &c = GetParam();
    const QRgb colour = colormapByIndex(c.index)(c.x);
    EXPECT_EQ(qAlpha(colour), 255);
    EXPECT_EQ(qRed(colour), c.r);
    EXPECT_EQ(qGreen(colour), c.g);
    EXPECT_EQ(qBlue(colour), c.b);
}

INSTANTIATE_TEST_SUITE_P(Maps, Colours, ::testing::ValuesIn(kColours),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(Colormap, CachedMapsClampEveryArgument)
{
    // Index 5 is left out because the table covers grayscale's clamping: -1 and NaN give 0, 2
    // gives 255.
    for (int index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        const Colormap::ColorFunction map = colormapByIndex(index);
        EXPECT_EQ(map(-0.2), map(0));
        EXPECT_EQ(map(-kColourInf), map(0));
        EXPECT_EQ(map(kColourNaN), map(0));
        EXPECT_EQ(map(1.5), map(1));
        EXPECT_EQ(map(1e12), map(1));
        EXPECT_EQ(map(kColourInf), map(1));
    }
}

TEST(Colormap, OnlySixIndicesHaveMaps)
{
    EXPECT_EQ(Colormap::colormapNames,
              (QStringList{"jet", "hot", "viridis", "plasma", "inferno", "grayscale"}));
    EXPECT_FALSE(colormapByIndex(6));
    EXPECT_FALSE(colormapByIndex(-1));
}

TEST(Colormap, JetIsLinearBetweenItsSegments)
{
    // Red rises from 0 at 0.35 to 1 at 0.66: half-way at 0.505, sampled at entry trunc(999 x).
    const QRgb mid = colormapByIndex(0)(0.505);
    // 504.495 is cut to entry 504, so x is about 0.5045 and red is 0.4984 * 255 = 127.09, cut to
    // 127.
    const double x = std::trunc(999 * 0.505) / 999;
    EXPECT_EQ(qRed(mid), static_cast<int>((x - 0.35) / 0.31 * 255));
}

TEST(ThresholdColormap, PullsTowardsWhiteAboveAndBlackAtOrBelow)
{
    const Colormap::ThresholdColormap map([](double) { return qRgb(16, 32, 48); }, 0.5);
    // Above the threshold, 30% of the base plus 70% of 255: 4.8 + 178.5 = 183.3, cut to 183.
    // Otherwise 30% of the base remains, 4.8 cut to 4; NaN compares as not above.
    EXPECT_EQ(map(0.7), qRgb(183, 188, 192));
    EXPECT_EQ(map(0.5), qRgb(4, 9, 14));
    EXPECT_EQ(map(kColourNaN), qRgb(4, 9, 14));
}

} // namespace
