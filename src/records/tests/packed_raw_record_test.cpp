/*
 * Checks how a packed record lays out its variables in one flat vector of doubles. An addVariable
 * call returns the position where the variable's run starts, and new places hold NaN until a
 * caller writes them. The tests add variables in turn and read back positions, sizes and values,
 * so later expectations depend on earlier calls.
 */
#include "records/packed_raw_record.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Spectrometer {
namespace {

TEST(PackedRawRecord, StartsEmptyWithUnsetTimesAndOpmode)
{
    const PackedRawRecord record;

    EXPECT_TRUE(record.receivedTime.is_not_a_date_time());
    EXPECT_TRUE(record.time.is_not_a_date_time());
    EXPECT_EQ(record.opmode, -1);
    EXPECT_FALSE(record.settled);
    EXPECT_TRUE(record.values.empty());
    EXPECT_TRUE(record.variableIndexes().empty());
}

TEST(PackedRawRecord, AddVariableAppendsNaNRunsAndKeepsAnExistingRun)
{
    PackedRawRecord record;

    EXPECT_EQ(record.addVariable(7, 3), 0);
    ASSERT_EQ(record.values.size(), 3u);
    for (double v : record.values) {
        EXPECT_TRUE(std::isnan(v));
    }

    EXPECT_EQ(record.addVariable(9, 1), 3);
    EXPECT_EQ(record.values.size(), 4u);

    record.values[0] = 1.5;
    // Variable 7 is already there, so the larger size 5 is ignored: the start stays 0, the vector
    // stays at 3 + 1 = 4 values and the 1.5 written above survives.
    EXPECT_EQ(record.addVariable(7, 5), 0);
    EXPECT_EQ(record.values.size(), 4u);
    EXPECT_EQ(record.values[0], 1.5);

    EXPECT_EQ(record.variableIndex(7), 0);
    EXPECT_EQ(record.variableIndex(9), 3);
    EXPECT_EQ(record.variableIndex(8), -1);
    // The runs in the order added, the kept one once.
    const std::vector<PackedRawRecord::VariableRun> runs{{7, 0}, {9, 3}};
    EXPECT_EQ(record.variableRuns(), runs);
}

TEST(PackedRawRecord, NegativeSizeRegistersTheVariableWithoutValues)
{
    PackedRawRecord record;
    record.addVariable(1, 2);

    // A size of -4 counts as none: variable 2 gets start 2, and since it takes no place, variable
    // 3 starts at 2 as well.
    EXPECT_EQ(record.addVariable(2, -4), 2);
    EXPECT_EQ(record.values.size(), 2u);
    EXPECT_EQ(record.addVariable(3, 1), 2);
    EXPECT_EQ(record.values.size(), 3u);
}

TEST(PackedRawRecord, ReserveNeverShrinksAndChangesNoValue)
{
    PackedRawRecord record;
    record.reserve(100);
    EXPECT_GE(record.values.capacity(), 100u);
    EXPECT_TRUE(record.values.empty());

    record.addVariable(4, 2);
    record.values[1] = 42.0;
    record.reserve(1);
    record.reserve(-3);
    EXPECT_GE(record.values.capacity(), 100u);
    ASSERT_EQ(record.values.size(), 2u);
    EXPECT_TRUE(std::isnan(record.values[0]));
    EXPECT_EQ(record.values[1], 42.0);
}

} // namespace
} // namespace Spectrometer
