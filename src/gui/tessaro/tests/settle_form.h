#pragma once

// Waits until the setup dialog's reads and writes, which run off the window's thread, have all
// answered, those an answer starts in turn included.

#include "gui/tessaro/measurement_setup_form.h"

#include "support/settle_file_jobs.h"

#include <gtest/gtest.h>

#include <QTest>

namespace TessaroTest {

inline void settleForm(const MeasurementSetupForm &form)
{
    // A piece an answer posts may end before the settling looks again: the dialog knows what
    // it still waits for. The bound only ends a test whose answer never comes.
    constexpr int kNeverAnsweredMs = 60'000;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            TestSupport::settleFileJobs();
            return !form.isWaitingForDisk();
        },
        kNeverAnsweredMs))
        << "the setup dialog's disk work never answered";
}

} // namespace TessaroTest
