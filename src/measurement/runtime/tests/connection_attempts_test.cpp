#include "measurement/runtime/connection_attempts.h"

#include <gtest/gtest.h>

namespace {

using Spectrometer::ConnectionAttempts;

// Ten hours of attempts a second at one address: the 1st, 10th, 100th and 1000th, then four an
// hour.
TEST(ConnectionAttempts, SaysTheFirstAtAPlaceThenAtGrowingIntervals)
{
    ConnectionAttempts attempts;
    const QString place = QStringLiteral("127.0.0.1:55400");
    int said = 0;
    for (int i = 0; i < 36'000; ++i) {
        const int n = attempts.next(place);
        ASSERT_EQ(n, i + 1);
        said += ConnectionAttempts::isSaid(n) ? 1 : 0;
        if (n == 1000) {
            EXPECT_EQ(said, 4) << "1, 10, 100 and 1000";
        }
    }
    EXPECT_EQ(said, 3 + 36);
    for (const int n : {0, -1, 2, 9, 11, 99, 101, 999, 1001, 1500, 10'001}) {
        EXPECT_FALSE(ConnectionAttempts::isSaid(n)) << n;
    }
}

TEST(ConnectionAttempts, AnotherPlaceOrAResetBeginsANewRun)
{
    ConnectionAttempts attempts;
    const QString a = QStringLiteral("127.0.0.2:55400");
    const QString b = QStringLiteral("127.0.0.3:55400");
    EXPECT_EQ(attempts.next(a), 1);
    EXPECT_EQ(attempts.next(a), 2);
    // Discovery's candidates in turn: each attempt is the first at its place.
    EXPECT_EQ(attempts.next(b), 1);
    EXPECT_EQ(attempts.next(a), 1);
    EXPECT_EQ(attempts.next(a), 2);
    attempts.reset();
    EXPECT_EQ(attempts.count(), 0);
    EXPECT_EQ(attempts.next(a), 1);
}

} // namespace
