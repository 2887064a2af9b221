#include "remoteserver/peer_book.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>
#include <vector>

namespace {

using namespace Spectrometer;

class PeerBookTest : public ::testing::Test
{
protected:
    // A login of a session that stays open until the test closes it.
    PeerBook::Login login(const QString &user = QStringLiteral("guest"))
    {
        m_sessions.push_back(std::make_unique<QObject>());
        return {m_sessions.back().get(), QVariant(1), user, QByteArrayLiteral("pw")};
    }

    // One login of the address checked at once with this outcome; the line logged at once.
    QString check(const QString &address, PeerBook::Outcome outcome)
    {
        EXPECT_TRUE(m_book.queueLogin(address, login()));
        EXPECT_TRUE(m_book.startTurn(address).has_value());
        EXPECT_TRUE(m_book.takeLogin(address).has_value());
        return m_book.checkDone(address, outcome);
    }

    qint64 m_nowMs = 0;
    PeerBook m_book{[this] { return m_nowMs; }};
    std::vector<std::unique_ptr<QObject>> m_sessions;
};

struct DelayCase
{
    const char *name;
    int failures;
    qint64 delayMs; // 1 s after the second failure, doubled for each further one, at most 20 s
};

const DelayCase kDelays[] = {
    {"none", 0, 0},    {"one", 1, 0},     {"two", 2, 1000},           {"three", 3, 2000},
    {"four", 4, 4000}, {"six", 6, 16000}, {"seven_capped", 7, 20000}, {"forty_capped", 40, 20000},
};

void PrintTo(const DelayCase &c, std::ostream *os)
{
    *os << c.name;
}

class FailureDelay : public ::testing::TestWithParam<DelayCase>
{
};

TEST_P(FailureDelay, DoublesFromTheSecondFailureUpToTwentySeconds)
{
    EXPECT_EQ(PeerBook::failureDelayMs(GetParam().failures), GetParam().delayMs);
}

INSTANTIATE_TEST_SUITE_P(Failures, FailureDelay, ::testing::ValuesIn(kDelays),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(PeerBookTest, AnAddressWaitsFromItsLastFailureWhateverItsNextPasswordAndNoOtherWaits)
{
    const QString a = QStringLiteral("10.0.0.1");
    EXPECT_EQ(check(a, PeerBook::Outcome::Refused), QStringLiteral("10.0.0.1 sent invalid "
                                                                   "username/password"));
    m_nowMs = 100;
    EXPECT_EQ(check(a, PeerBook::Outcome::Refused), QString()); // summarised at the period's end
    // Two failures: 1 s from the second, at 100 ms.
    m_nowMs = 400;
    ASSERT_TRUE(m_book.queueLogin(a, login()));
    EXPECT_EQ(m_book.startTurn(a), std::optional<qint64>(700));
    EXPECT_EQ(check(QStringLiteral("10.0.0.2"), PeerBook::Outcome::Admitted), QString());

    // The turn's login is taken once the delay is over; a third failure doubles it.
    m_nowMs = 1100;
    ASSERT_TRUE(m_book.takeLogin(a).has_value());
    m_book.checkDone(a, PeerBook::Outcome::Refused);
    m_nowMs = 1600;
    ASSERT_TRUE(m_book.queueLogin(a, login()));
    EXPECT_EQ(m_book.startTurn(a), std::optional<qint64>(1500));
    m_nowMs = 3100;
    ASSERT_TRUE(m_book.takeLogin(a).has_value());
    // A success starts the count afresh; a check that broke counts neither way.
    m_book.checkDone(a, PeerBook::Outcome::Admitted);
    check(a, PeerBook::Outcome::Refused);
    check(a, PeerBook::Outcome::Broken);
    ASSERT_TRUE(m_book.queueLogin(a, login()));
    EXPECT_EQ(m_book.startTurn(a), std::optional<qint64>(0));
}

TEST_F(PeerBookTest, ChecksTheLoginsOfOneAddressOneAfterAnotherSkippingClosedSessions)
{
    const QString a = QStringLiteral("10.0.0.1");
    ASSERT_TRUE(m_book.queueLogin(a, login(QStringLiteral("first"))));
    ASSERT_TRUE(m_book.queueLogin(a, login(QStringLiteral("closed"))));
    ASSERT_TRUE(m_book.queueLogin(a, login(QStringLiteral("third"))));
    EXPECT_EQ(m_book.startTurn(a), std::optional<qint64>(0));
    EXPECT_EQ(m_book.startTurn(a), std::nullopt); // its turn has started
    EXPECT_EQ(m_book.takeLogin(a)->user, QStringLiteral("first"));
    EXPECT_EQ(m_book.startTurn(a), std::nullopt);                          // being checked
    EXPECT_EQ(m_book.startTurn(QStringLiteral("10.0.0.2")), std::nullopt); // nothing waits
    m_sessions[1].reset();
    EXPECT_EQ(m_book.loginChecks(), 3);
    m_book.checkDone(a, PeerBook::Outcome::Admitted);
    EXPECT_EQ(m_book.startTurn(a), std::optional<qint64>(0));
    EXPECT_EQ(m_book.takeLogin(a)->user, QStringLiteral("third"));
    EXPECT_EQ(m_book.loginChecks(), 1);
    m_book.checkDone(a, PeerBook::Outcome::Admitted);

    // A turn whose logins have all closed ends, and the next one can start.
    ASSERT_TRUE(m_book.queueLogin(a, login()));
    ASSERT_TRUE(m_book.startTurn(a).has_value());
    m_sessions.back().reset();
    EXPECT_EQ(m_book.takeLogin(a), std::nullopt);
    EXPECT_EQ(m_book.loginChecks(), 0);
    ASSERT_TRUE(m_book.queueLogin(a, login()));
    EXPECT_EQ(m_book.startTurn(a), std::optional<qint64>(0));
}

TEST_F(PeerBookTest, BoundsTheLoginsCheckedOrWaitingOfAllAddresses)
{
    for (int i = 0; i < PeerBook::kMaxLoginChecks; ++i) {
        ASSERT_TRUE(m_book.queueLogin(QStringLiteral("10.0.1.%1").arg(i), login())) << i;
    }
    // One taken for its check still holds its place until the check is done.
    ASSERT_TRUE(m_book.startTurn(QStringLiteral("10.0.1.0")).has_value());
    ASSERT_TRUE(m_book.takeLogin(QStringLiteral("10.0.1.0")).has_value());
    EXPECT_FALSE(m_book.queueLogin(QStringLiteral("10.0.2.1"), login()));
    EXPECT_EQ(m_book.loginChecks(), PeerBook::kMaxLoginChecks);
    m_book.checkDone(QStringLiteral("10.0.1.0"), PeerBook::Outcome::Refused);
    EXPECT_TRUE(m_book.queueLogin(QStringLiteral("10.0.2.1"), login()));
    EXPECT_FALSE(m_book.queueLogin(QStringLiteral("10.0.2.2"), login()));
    // A waiting login whose client has gone frees its place for the next one.
    m_sessions[3].reset();
    EXPECT_TRUE(m_book.queueLogin(QStringLiteral("10.0.2.2"), login()));
    EXPECT_EQ(m_book.loginChecks(), PeerBook::kMaxLoginChecks);
    // So does one whose connection has closed while its session object still lives.
    m_book.dropLoginsOf(m_sessions[5].get());
    EXPECT_EQ(m_book.loginChecks(), PeerBook::kMaxLoginChecks - 1);
    EXPECT_TRUE(m_book.queueLogin(QStringLiteral("10.0.2.3"), login()));
}

TEST_F(PeerBookTest, AddressesWithFailuresLeavePlacesForAddressesWithout)
{
    const int heldBackRoom = PeerBook::kMaxLoginChecks - PeerBook::kChecksKeptForCleanAddresses;
    for (int i = 0; i < heldBackRoom + 1; ++i) {
        const QString address = QStringLiteral("10.0.3.%1").arg(i);
        check(address, PeerBook::Outcome::Refused);
        EXPECT_EQ(m_book.failures(address), 1);
        EXPECT_EQ(m_book.queueLogin(address, login()), i < heldBackRoom) << i;
    }
    EXPECT_EQ(m_book.failures(QStringLiteral("10.0.4.1")), 0);
    for (int i = 0; i < PeerBook::kChecksKeptForCleanAddresses; ++i) {
        EXPECT_TRUE(m_book.queueLogin(QStringLiteral("10.0.4.%1").arg(i), login())) << i;
    }
    EXPECT_FALSE(m_book.queueLogin(QStringLiteral("10.0.4.9"), login()));
}

struct SummaryCase
{
    const char *name;
    int connections; // at 0 ms
    int failures;    // at 0 ms
    qint64 atMs;
    bool final;
    QStringList lines;
    bool open;
};

const SummaryCase kSummaries[] = {
    {"connections_within_the_limit", 20, 0, 60000, false, {}, false},
    {"connections_beyond_the_limit",
     25,
     0,
     60000,
     false,
     {QStringLiteral("10.0.0.1 connected 5 more times in the last 60 s")},
     false},
    {"before_the_period_ends", 25, 3, 59999, false, {}, true},
    {"final_rounds_up_to_whole_seconds",
     21,
     0,
     1001,
     true,
     {QStringLiteral("10.0.0.1 connected 1 more times in the last 2 s")},
     false},
    {"final_at_once_is_one_second",
     0,
     2,
     0,
     true,
     {QStringLiteral("10.0.0.1 sent invalid username/password 1 more times in the last 1 s")},
     true},
    // The failures' period starts again after a line, so a steady stream gives one a period.
    {"failures_beyond_the_first",
     0,
     3,
     60000,
     false,
     {QStringLiteral("10.0.0.1 sent invalid username/password 2 more times in the last 60 s")},
     true},
    {"a_single_failure", 0, 1, 60000, false, {}, false},
    {"both",
     22,
     2,
     61500,
     false,
     {QStringLiteral("10.0.0.1 connected 2 more times in the last 62 s"),
      QStringLiteral("10.0.0.1 sent invalid username/password 1 more times in the last 62 s")},
     true},
};

void PrintTo(const SummaryCase &c, std::ostream *os)
{
    *os << c.name;
}

class Summaries : public PeerBookTest, public ::testing::WithParamInterface<SummaryCase>
{
};

TEST_P(Summaries, CountWhatWasNotLoggedAtTheEndOfItsPeriod)
{
    const SummaryCase &c = GetParam();
    const QString a = QStringLiteral("10.0.0.1");
    int loggedAtOnce = 0;
    for (int i = 0; i < c.connections; ++i) {
        loggedAtOnce += m_book.logConnection(a) ? 1 : 0;
    }
    EXPECT_EQ(loggedAtOnce, std::min(c.connections, PeerBook::kMaxLoggedConnectionsPerPeer));
    for (int i = 0; i < c.failures; ++i) {
        EXPECT_EQ(check(a, PeerBook::Outcome::Refused).isEmpty(), i > 0) << i;
    }
    m_nowMs = c.atMs;
    const PeerBook::Summary summary = m_book.summarise(c.final);
    EXPECT_EQ(summary.lines, c.lines);
    EXPECT_EQ(summary.open, c.open);
}

INSTANTIATE_TEST_SUITE_P(Periods, Summaries, ::testing::ValuesIn(kSummaries),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(PeerBookTest, ASummaryPeriodWithoutFailuresClosesAndAShorterPeriodEndsSooner)
{
    const QString a = QStringLiteral("10.0.0.1");
    m_book.setSummaryPeriodMs(1000);
    for (int i = 0; i < 3; ++i) {
        check(a, PeerBook::Outcome::Refused);
    }
    m_nowMs = 999;
    EXPECT_TRUE(m_book.summarise().lines.isEmpty());
    m_nowMs = 1000;
    EXPECT_EQ(m_book.summarise().lines,
              QStringList{QStringLiteral("10.0.0.1 sent invalid username/password 2 more times in "
                                         "the last 1 s")});
    m_nowMs = 2000;
    const PeerBook::Summary quiet = m_book.summarise();
    EXPECT_TRUE(quiet.lines.isEmpty());
    EXPECT_FALSE(quiet.open);
    // The next failure opens a new period and is logged at once.
    EXPECT_FALSE(check(a, PeerBook::Outcome::Refused).isEmpty());
}

TEST_F(PeerBookTest, ForgetsTheAddressSeenLongestAgoButNeverOneWithLoginsInHand)
{
    // The oldest address has a login waiting for its delay.
    const QString busy = QStringLiteral("10.1.0.0");
    check(busy, PeerBook::Outcome::Refused);
    check(busy, PeerBook::Outcome::Refused);
    ASSERT_TRUE(m_book.queueLogin(busy, login()));
    EXPECT_EQ(m_book.startTurn(busy), std::optional<qint64>(1000));
    for (int i = 1; i < PeerBook::kMaxPeerRecords; ++i) {
        m_nowMs = i;
        m_book.logConnection(QStringLiteral("10.2.%1.%2").arg(i / 256).arg(i % 256));
    }
    ASSERT_EQ(m_book.size(), PeerBook::kMaxPeerRecords);
    m_nowMs = 5000;
    m_book.logConnection(QStringLiteral("10.3.0.0"));
    EXPECT_EQ(m_book.size(), PeerBook::kMaxPeerRecords);
    EXPECT_TRUE(m_book.contains(busy));
    EXPECT_FALSE(m_book.contains(QStringLiteral("10.2.0.1")));
    EXPECT_TRUE(m_book.contains(QStringLiteral("10.2.0.2")));
    // Its delay still holds when its turn comes.
    ASSERT_TRUE(m_book.takeLogin(busy).has_value());
    m_book.checkDone(busy, PeerBook::Outcome::Refused);
    ASSERT_TRUE(m_book.queueLogin(busy, login()));
    EXPECT_EQ(m_book.startTurn(busy), std::optional<qint64>(2000));
}

TEST_F(PeerBookTest, AnAddressQuietForFifteenMinutesStartsAfresh)
{
    const QString a = QStringLiteral("10.0.0.1");
    check(a, PeerBook::Outcome::Refused);
    check(a, PeerBook::Outcome::Refused);
    m_nowMs = 60000;
    m_book.summarise(); // the failures' line; the period starts again
    m_nowMs = PeerBook::kForgetAfterMs;
    EXPECT_FALSE(m_book.summarise().open);
    EXPECT_TRUE(m_book.contains(a));
    m_nowMs = PeerBook::kForgetAfterMs + 1;
    m_book.summarise();
    EXPECT_FALSE(m_book.contains(a));
    ASSERT_TRUE(m_book.queueLogin(a, login()));
    EXPECT_EQ(m_book.startTurn(a), std::optional<qint64>(0));
    ASSERT_TRUE(m_book.takeLogin(a).has_value());
    EXPECT_EQ(m_book.checkDone(a, PeerBook::Outcome::Refused),
              QStringLiteral("10.0.0.1 sent invalid username/password"));
}

} // namespace
