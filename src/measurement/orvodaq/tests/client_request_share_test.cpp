// The clients' requests' share of the driver's thread: a balance for all and one for each
// account, refilled at their rates, carrying the debt of a request longer than what was left.
#include "measurement/orvodaq/client_request_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using namespace Spectrometer;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class ClientRequestShareTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_share.setClock([this] { return m_now; });
    }

    nanoseconds m_now{1'000'000'000};
    ClientRequestShare m_share{100ms, 50ms};
};

// Requests take their turn until what they took passes the share; a long one leaves a debt that
// holds its account's later requests back until it is paid at the account's rate, and another
// account's a second at most.
TEST_F(ClientRequestShareTest, ALongRequestHoldsTheNextBackUntilItsDebtIsPaid)
{
    struct Step
    {
        const char *name;
        nanoseconds advance; // before the request
        const char *account;
        nanoseconds took;
        nanoseconds waitAfter; // of the account, after it
    };
    const std::vector<Step> steps = {
        {"within the account's part", 0ns, "a", 30ms, 0ns},
        {"past the account's part", 0ns, "a", 30ms, 200ms},      // -10 ms at 50 ms/s
        {"another account, whole spent", 0ns, "b", 50ms, 100ms}, // whole -10 ms at 100 ms/s
        {"debt paid back", 300ms, "a", 0ns, 0ns},                // +5 ms
        {"one request of a second and more", 0ns, "a", 1100ms, 21'900ms}, // -1095 ms
        {"another account waits a second at most", 0ns, "b", 0ns, 1000ms},
        {"half paid", 10'950ms, "a", 0ns, 10'950ms}, // no request
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        m_now += step.advance;
        if (step.took > 0ns) {
            EXPECT_TRUE(m_share.allows(QString::fromLatin1(step.account)));
        }
        m_share.spend(QString::fromLatin1(step.account), step.took);
        const nanoseconds wait = m_share.untilAllowed(QString::fromLatin1(step.account));
        EXPECT_NEAR(double(wait.count()), double(step.waitAfter.count()), 1e3); // rounding: 1 µs
        EXPECT_EQ(m_share.allows(QString::fromLatin1(step.account)), wait == 0ns);
    }
}

// Time unused refills the share to one second's worth, no more: an idle minute is no store for a
// burst. A hook wait, counted for no account, takes what is left for every account, and leaves no
// debt however long it was.
TEST_F(ClientRequestShareTest, RefillsToOneSecondsWorthAndHookWaitsLeaveNoDebt)
{
    m_now += 60s;
    m_share.spend(QStringLiteral("a"), 50ms);
    EXPECT_FALSE(m_share.allows(QStringLiteral("a")));
    EXPECT_TRUE(m_share.allows(QStringLiteral("b")));
    m_share.spend(QString(), 3s);
    EXPECT_FALSE(m_share.allows(QStringLiteral("b")));
    m_now += 1ms;
    EXPECT_TRUE(m_share.allows(QStringLiteral("b")));
}

} // namespace
