/*
 * Checks 16-bit counter subtraction first on plain numbers, then through a driver running against
 * the simulated board, where the difference must reach the tick diagnostics, the running tick
 * count and the duration.
 */
#include "measurement/orvodaq/counter_difference.h"

#include "measurement/orvodaq/tests/orvo_step_on_board.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>

using namespace Spectrometer;
using OrvoDaqTest::emitted;
using OrvoDaqTest::kStepIntervalIndex;
using OrvoDaqTest::kStepTicksIndex;
using OrvoDaqTest::OrvoStepOnBoard;
using OrvoDaqTest::waitForRecords;

TEST(OrvoStep, CounterDifferenceWrapsAt16Bits)
{
    // 9 − 65535 = −65526, and adding 65536 gives 10.
    EXPECT_EQ(counterDifference(9, 65535), 10);
    EXPECT_EQ(counterDifference(1200, 200), 1000);
    EXPECT_EQ(counterDifference(0, 65535), 1);
    EXPECT_EQ(counterDifference(77, 77), 0);
}

TEST_F(OrvoStepOnBoard, CounterWrapFrom65535To9GivesTenTicks)
{
    // The first result carries 65535, the next 65535 + 10 = 9 after the 16-bit wrap.
    m_board->setNextCounter(65535);
    auto driver = makeDriver();
    // The spy is attached before start() so that the first record, which the checks index as 0, is
    // not missed.
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    ASSERT_TRUE(waitForRecords(records, 3));
    driver->stop();

    const RawRecordPointer first = emitted(records, 0);
    // With no earlier counter to subtract, the first record carries −1 ticks and a NaN interval.
    EXPECT_EQ(first->diagnostics(kStepTicksIndex), -1.0);
    EXPECT_TRUE(std::isnan(first->diagnostics(kStepIntervalIndex)));

    const RawRecordPointer wrapped = emitted(records, 1);
    EXPECT_EQ(wrapped->diagnostics(kStepTicksIndex), 10.0);
    EXPECT_EQ(wrapped->tickCount - first->tickCount, 10);
    // 10 ticks / 500 Hz = 0.02 s; both sides are the same double division.
    EXPECT_DOUBLE_EQ(wrapped->duration, 0.02);
    EXPECT_DOUBLE_EQ(wrapped->diagnostics(kStepIntervalIndex), 0.02);
}
