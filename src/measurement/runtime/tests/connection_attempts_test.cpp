#include "measurement/runtime/connection_attempts.h"

#include <gtest/gtest.h>

namespace {

using Spectrometer::ConnectionAttempts;

TEST(ConnectionAttempts, SaysTheFirstThenAtGrowingIntervals)
{
    ConnectionAttempts attempts;
    int said = 0;
    int lastSaid = 0;
    // Ten hours at one attempt a second.
    for (int i = 0; i < 36'000; ++i) {
        const int n = attempts.next();
        EXPECT_EQ(n, i + 1);
        if (ConnectionAttempts::isSaid(n)) {
            ++said;
            lastSaid = n;
        }
        if (n == 1000) {
            EXPECT_EQ(said, 4) << "1, 10, 100 and 1000";
        }
    }
    // Then every 1000th: 36 in ten hours, four an hour.
    EXPECT_EQ(said, 3 + 36);
    EXPECT_EQ(lastSaid, 36'000);
    for (const int n : {0, -1, 2, 9, 11, 99, 101, 999, 1001, 1500, 10'001}) {
        EXPECT_FALSE(ConnectionAttempts::isSaid(n)) << n;
    }

    attempts.reset();
    EXPECT_EQ(attempts.count(), 0);
    EXPECT_EQ(attempts.next(), 1) << "the next spell begins with a first attempt";
}

} // namespace
