/*
 * Pins down the arithmetic of PixelInterval: ordering of its ends, union, intersection and
 * shifting. The rule running through the tests is that an empty interval is a state of its own,
 * distinct from one of zero width. It adds nothing to a union, and intersecting or shifting it
 * leaves it empty.
 */
#include "gui/tsb/core/pixel_interval.h"

#include <gtest/gtest.h>

#include <ostream>

namespace Tsb {
// gtest finds this printer through the namespace of its argument, so it has to stay in Tsb for
// failures to show the ends.
void PrintTo(const PixelInterval &i, std::ostream *os)
{
    if (i.isEmpty()) {
        *os << "[empty]";
    } else {
        *os << "[" << i.first() << ", " << i.last() << ")";
    }
}
} // namespace Tsb

namespace {

using Tsb::PixelInterval;

TEST(PixelInterval, OrdersItsEnds)
{
    const PixelInterval i(9, 4);
    EXPECT_FALSE(i.isEmpty());
    EXPECT_EQ(i.first(), 4);
    EXPECT_EQ(i.last(), 9);
    EXPECT_TRUE(PixelInterval().isEmpty());
}

TEST(PixelInterval, UniteTakesTheHullAndIgnoresEmpty)
{
    PixelInterval i;
    i.unite(PixelInterval());
    EXPECT_TRUE(i.isEmpty());
    i.unite(10, 12);
    EXPECT_EQ(i, PixelInterval(10, 12));
    i.unite(20, 25);
    EXPECT_EQ(i, PixelInterval(10, 25)) << "the gap is included";
    i.unite(PixelInterval());
    EXPECT_EQ(i, PixelInterval(10, 25));
    EXPECT_EQ(PixelInterval() | PixelInterval(), PixelInterval());
    EXPECT_EQ(PixelInterval(3, 4) | PixelInterval(), PixelInterval(3, 4));
    i.clear();
    EXPECT_TRUE(i.isEmpty());
}

TEST(PixelInterval, IntersectionClipsAndKeepsTouchingRangesAsZeroWidth)
{
    const PixelInterval i(10, 20);
    EXPECT_EQ(i.intersected(0, 15), PixelInterval(10, 15));
    EXPECT_EQ(i.intersected(12, 14), PixelInterval(12, 14));
    EXPECT_TRUE(i.intersected(21, 30).isEmpty());
    EXPECT_TRUE(i.intersected(0, 9).isEmpty());
    // The ranges share only the end 20, which gives 20 to 20: zero width, yet not empty. A range
    // starting at 21 misses and gives an empty result.
    const PixelInterval touching = i.intersected(20, 30);
    EXPECT_FALSE(touching.isEmpty());
    EXPECT_EQ(touching.first(), touching.last());
    EXPECT_TRUE((i & PixelInterval()).isEmpty());
    EXPECT_EQ(i & PixelInterval(15, 40), PixelInterval(15, 20));
}

TEST(PixelInterval, ShiftsBeyondThirtyTwoBits)
{
    EXPECT_EQ(PixelInterval(1, 2).shifted(5'000'000'000LL),
              PixelInterval(5'000'000'001LL, 5'000'000'002LL));
    EXPECT_TRUE(PixelInterval().shifted(3).isEmpty());
}

} // namespace
