/*
 * Checks the state of a freshly built raw record, whose two constructor counts size the
 * electrometer and the diagnostic vectors. Measurements start as NaN and validity masks as all
 * false, so nothing reads as measured before it is filled in. Negative counts are accepted and
 * give empty vectors.
 */
#include "records/raw_record.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Spectrometer {
namespace {

TEST(RawRecord, StartsWithClearedMasksNaNValuesAndUnsetTimes)
{
    const RawRecord record(30, 12);

    EXPECT_TRUE(record.receivedTime.is_not_a_date_time());
    EXPECT_TRUE(record.time.is_not_a_date_time());
    EXPECT_TRUE(std::isnan(record.duration));
    EXPECT_FALSE(record.hasSettled);
    EXPECT_FALSE(record.endOfBlock);

    // The sizes are asserted, not just expected, so that a wrong one ends the test before the
    // loops below index past the end.
    ASSERT_EQ(record.electrometerValid.size(), 30);
    ASSERT_EQ(record.currentValid.size(), 30);
    EXPECT_EQ(record.electrometerValid.count(true), 0);
    EXPECT_EQ(record.currentValid.count(true), 0);

    ASSERT_EQ(record.electrometers.size(), 30u);
    ASSERT_EQ(record.currents.size(), 30u);
    for (std::size_t i = 0; i < 30; ++i) {
        EXPECT_TRUE(std::isnan(record.electrometers(i))) << "electrometer " << i;
        EXPECT_TRUE(std::isnan(record.currents(i))) << "current " << i;
    }

    ASSERT_EQ(record.diagnostics.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_TRUE(std::isnan(record.diagnostics(i))) << "diagnostic " << i;
    }
}

TEST(RawRecord, NegativeCountsGiveEmptyVectors)
{
    const RawRecord record(-1, -5);

    EXPECT_EQ(record.electrometers.size(), 0u);
    EXPECT_EQ(record.currents.size(), 0u);
    EXPECT_EQ(record.diagnostics.size(), 0u);
    EXPECT_EQ(record.electrometerValid.size(), 0);
    EXPECT_EQ(record.currentValid.size(), 0);
}

} // namespace
} // namespace Spectrometer
