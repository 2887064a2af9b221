#include "remoteserver/peer_book.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QSet>

#include <functional>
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
        return {m_sessions.back().get(), QVariant(1), user, QByteArrayLiteral("pw"), QString()};
    }

    // One login of the address as the user checked at once with this outcome; the line logged
    // at once.
    QString check(const QString &address, PeerBook::Outcome outcome,
                  const QString &user = QStringLiteral("guest"))
    {
        EXPECT_TRUE(m_book.queueLogin(address, login(user)));
        EXPECT_TRUE(m_book.startTurn(address).has_value());
        const std::optional<PeerBook::Login> taken = m_book.takeLogin(address);
        EXPECT_TRUE(taken.has_value());
        return m_book.checkDone(address, outcome, taken ? taken->user : QString());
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

struct NetworkCase
{
    const char *name;
    const char *address;
    const char *network;
};

const NetworkCase kNetworks[] = {
    {"ipv4", "127.1.2.3", "127.1.2.0/24"},
    {"ipv4_network_address", "10.0.0.0", "10.0.0.0/24"},
    {"ipv4_mapped", "::ffff:10.1.2.3", "10.1.2.0/24"},
    {"ipv6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
    {"ipv6_scoped", "fe80::1:2%eth0", "fe80::/64"},
    {"ipv6_loopback", "::1", "::/64"},
    {"not_an_address", "local", "local"},
};

void PrintTo(const NetworkCase &c, std::ostream *os)
{
    *os << c.name;
}

class Networks : public ::testing::TestWithParam<NetworkCase>
{
};

TEST_P(Networks, AreTheSlash24OfIpv4AndTheSlash64OfIpv6)
{
    EXPECT_EQ(PeerBook::networkOf(QString::fromLatin1(GetParam().address)),
              QString::fromLatin1(GetParam().network));
}

INSTANTIATE_TEST_SUITE_P(Addresses, Networks, ::testing::ValuesIn(kNetworks),
                         [](const auto &p) { return std::string(p.param.name); });

TEST_F(PeerBookTest, NewAddressesOfANetworkWithFailuresAreHeldBackDelayedAndCheckedOneByOne)
{
    // Every attempt from an address not seen before, all in one /64.
    int next = 0;
    const auto fresh = [&] { return QStringLiteral("2001:db8::%1").arg(++next, 0, 16); };
    check(fresh(), PeerBook::Outcome::Refused);
    check(fresh(), PeerBook::Outcome::Refused);
    m_nowMs = 100;
    check(fresh(), PeerBook::Outcome::Refused);
    // No address has failed twice, but the network has failed three times: 2 s from 100 ms.
    const QString newcomer = fresh();
    EXPECT_EQ(m_book.failures(newcomer), 0);
    EXPECT_EQ(m_book.networkFailures(newcomer), 3);
    EXPECT_TRUE(m_book.isHeldBack(newcomer));
    ASSERT_TRUE(m_book.queueLogin(newcomer, login()));
    EXPECT_EQ(m_book.startTurn(newcomer), std::optional<qint64>(2000));
    // A second address of the network waits for the first's check; another network does not.
    const QString second = fresh();
    ASSERT_TRUE(m_book.queueLogin(second, login(QStringLiteral("second"))));
    EXPECT_EQ(m_book.startTurn(second), std::nullopt);
    const QString elsewhere = QStringLiteral("2001:db8:0:1::1");
    EXPECT_FALSE(m_book.isHeldBack(elsewhere));
    EXPECT_EQ(check(elsewhere, PeerBook::Outcome::Admitted), QString());
    // Its network has logged in: its next logins go before those of networks never seen.
    EXPECT_TRUE(m_book.isKnownNetwork(QStringLiteral("2001:db8:0:1::2")));
    EXPECT_FALSE(m_book.isKnownNetwork(QStringLiteral("2001:db8:0:2::1")));

    // Held back, the network's logins keep only the places not kept for others.
    const int heldBackRoom = PeerBook::kMaxLoginChecks - PeerBook::kChecksKeptForCleanAddresses;
    while (m_book.loginChecks() < heldBackRoom) {
        ASSERT_TRUE(m_book.queueLogin(fresh(), login()));
    }
    EXPECT_FALSE(m_book.queueLogin(fresh(), login()));
    EXPECT_TRUE(m_book.queueLogin(elsewhere, login()));

    // The first login's turn: the second waits for the next one.
    m_nowMs = 2100;
    const std::optional<PeerBook::Login> first = m_book.takeLogin(newcomer);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->address, newcomer);
    EXPECT_EQ(m_book.startTurn(second), std::nullopt);
    // A right password from the network starts its count afresh.
    m_book.checkDone(first->address, PeerBook::Outcome::Admitted);
    EXPECT_FALSE(m_book.isHeldBack(second));
    EXPECT_EQ(m_book.startTurn(second), std::optional<qint64>(0));
    EXPECT_EQ(m_book.takeLogin(second)->user, QStringLiteral("second"));
}

TEST_F(PeerBookTest, TakesTheLoginOfTheAddressWithFewestFailuresFirstWithinItsNetwork)
{
    const QString failing = QStringLiteral("10.0.5.1");
    check(failing, PeerBook::Outcome::Refused);
    ASSERT_TRUE(m_book.queueLogin(failing, login(QStringLiteral("failing"))));
    ASSERT_TRUE(m_book.queueLogin(QStringLiteral("10.0.5.2"), login(QStringLiteral("clean"))));
    EXPECT_EQ(m_book.startTurn(failing), std::optional<qint64>(0));
    EXPECT_EQ(m_book.takeLogin(failing)->user, QStringLiteral("clean"));
}

TEST_F(PeerBookTest, AnAddressWaitsFromItsLastFailureWhateverItsNextPasswordAndNoOtherNetwork)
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
    EXPECT_EQ(check(QStringLiteral("10.0.1.2"), PeerBook::Outcome::Admitted), QString());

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
    // Each address in a network of its own, so that only its own failures hold it back.
    for (int i = 0; i < heldBackRoom + 1; ++i) {
        const QString address = QStringLiteral("10.3.%1.1").arg(i);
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

// When every place is taken, the login to make way is the newest waiting one of the worst rank:
// held back, then of networks never seen; a network that has logged in before ranks first.
TEST_F(PeerBookTest, TheLoginToMakeWayIsTheNewestWaitingOneOfTheWorstRank)
{
    const QString known = QStringLiteral("192.168.7.20");
    const QString heldBack[] = {QStringLiteral("10.3.0.1"), QStringLiteral("10.3.1.1")};
    const QString fresh[] = {QStringLiteral("10.5.0.1"), QStringLiteral("10.5.1.1")};
    check(known, PeerBook::Outcome::Admitted);
    for (const QString &address : heldBack) {
        check(address, PeerBook::Outcome::Refused);
    }
    EXPECT_EQ(m_book.rank(QStringLiteral("192.168.7.21")), 0);
    EXPECT_EQ(m_book.rank(fresh[0]), 1);
    EXPECT_EQ(m_book.rank(heldBack[1]), 2);
    EXPECT_FALSE(m_book.worstWaiting().has_value());

    ASSERT_TRUE(m_book.queueLogin(heldBack[0], login()));
    ASSERT_TRUE(m_book.queueLogin(fresh[0], login()));
    ASSERT_TRUE(m_book.queueLogin(heldBack[1], login()));
    ASSERT_TRUE(m_book.queueLogin(QStringLiteral("192.168.7.21"), login()));
    ASSERT_TRUE(m_book.queueLogin(fresh[1], login()));
    // A login whose client has gone is no candidate: it holds no place anyway.
    m_sessions.back().reset();
    const int queued = m_book.loginChecks();

    const QString expected[] = {heldBack[1], heldBack[0], fresh[0], QStringLiteral("192.168.7.21")};
    const int ranks[] = {2, 2, 1, 0};
    for (int i = 0; i < 4; ++i) {
        const std::optional<PeerBook::Waiting> worst = m_book.worstWaiting();
        ASSERT_TRUE(worst.has_value()) << i;
        EXPECT_EQ(worst->rank, ranks[i]) << i;
        const std::optional<PeerBook::Login> taken = m_book.takeWaiting(worst->number);
        ASSERT_TRUE(taken.has_value()) << i;
        EXPECT_EQ(taken->address, expected[i]);
        EXPECT_EQ(m_book.loginChecks(), queued - 1 - i);
    }
    EXPECT_FALSE(m_book.takeWaiting(0).has_value());
    // Nothing of the taken ones is checked later.
    for (const QString &address : {heldBack[0], fresh[0]}) {
        if (m_book.startTurn(address)) {
            EXPECT_FALSE(m_book.takeLogin(address).has_value());
        }
    }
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

TEST_F(PeerBookTest, ANetworkOfEverNewAddressesLogsAsFewLinesAsOneAddress)
{
    const int extra = 7;
    const int connections = PeerBook::kMaxLoggedConnectionsPerPeer + extra;
    int loggedAtOnce = 0;
    int linesAtOnce = 0;
    for (int i = 0; i < connections; ++i) {
        const QString address = QStringLiteral("10.9.8.%1").arg(i + 1);
        loggedAtOnce += m_book.logConnection(address) ? 1 : 0;
        linesAtOnce += check(address, PeerBook::Outcome::Refused).isEmpty() ? 0 : 1;
    }
    EXPECT_EQ(loggedAtOnce, PeerBook::kMaxLoggedConnectionsPerPeer);
    EXPECT_EQ(linesAtOnce, 1);
    // Another network is counted apart.
    EXPECT_TRUE(m_book.logConnection(QStringLiteral("10.9.9.1")));
    m_nowMs = 60000;
    EXPECT_EQ(m_book.summarise().lines,
              (QStringList{QStringLiteral("Other addresses in 10.9.8.0/24 connected %1 more times "
                                          "in the last 60 s")
                               .arg(extra),
                           QStringLiteral("Other addresses in 10.9.8.0/24 sent invalid "
                                          "username/password %1 more times in the last 60 s")
                               .arg(connections - 1)}));
}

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

namespace {

// A host that takes a new network for every attempt: together, networks that have never logged
// in write as many lines as one network does; a network that has logged in is counted apart.
TEST_F(PeerBookTest, EverNewNetworksLogAsFewLinesAsOneNetwork)
{
    const QString known = QStringLiteral("10.200.0.1");
    check(known, PeerBook::Outcome::Admitted);
    const int extra = 7;
    const int attempts = PeerBook::kMaxLoggedForNewNetworks + extra;
    int loggedAtOnce = 0;
    int linesAtOnce = 0;
    for (int i = 0; i < attempts; ++i) {
        const QString address = QStringLiteral("10.%1.%2.1").arg(1 + i / 200).arg(i % 200);
        loggedAtOnce += m_book.logConnection(address) ? 1 : 0;
        linesAtOnce += check(address, PeerBook::Outcome::Refused).isEmpty() ? 0 : 1;
    }
    EXPECT_EQ(loggedAtOnce, PeerBook::kMaxLoggedForNewNetworks);
    EXPECT_EQ(linesAtOnce, PeerBook::kMaxLoggedForNewNetworks);
    EXPECT_TRUE(m_book.logConnection(known));
    m_nowMs = 60000;
    EXPECT_EQ(m_book.summarise().lines,
              (QStringList{QStringLiteral("Networks that have never logged in connected %1 more "
                                          "times in the last 60 s")
                               .arg(extra),
                           QStringLiteral("Networks that have never logged in sent invalid "
                                          "username/password %1 more times in the last 60 s")
                               .arg(extra)}));
    // A new period logs again.
    EXPECT_TRUE(m_book.logConnection(QStringLiteral("10.50.0.1")));
}

// However many networks a flood makes up, a network that has logged in stays known: the book
// forgets networks that never have first, and a known one only after a quiet day.
TEST_F(PeerBookTest, ANetworkThatLoggedInStaysKnownThroughAFloodOfNewNetworks)
{
    const QString known = QStringLiteral("192.168.7.20");
    check(known, PeerBook::Outcome::Admitted);
    ASSERT_TRUE(m_book.isKnownNetwork(known));
    for (int i = 0; i < 2 * PeerBook::kMaxPeerRecords; ++i) {
        m_nowMs = 1 + i;
        m_book.logConnection(QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256));
    }
    EXPECT_EQ(m_book.networkCount(), PeerBook::kMaxPeerRecords);
    EXPECT_TRUE(m_book.isKnownNetwork(known));
    m_nowMs = 60 * 60 * 1000;
    m_book.summarise();
    EXPECT_TRUE(m_book.isKnownNetwork(known));
    m_nowMs = PeerBook::kForgetKnownNetworkAfterMs + 1;
    m_book.summarise();
    EXPECT_FALSE(m_book.isKnownNetwork(known));
}

} // namespace

namespace {

struct KnownCase
{
    const char *name;
    QString known;
    QString neighbour; // same network, its addresses numbered from here on
};

const KnownCase kKnownCases[] = {
    {"ipv4", QStringLiteral("192.168.7.20"), QStringLiteral("192.168.7.%1")},
    {"ipv6", QStringLiteral("2001:db8:0:7::20"), QStringLiteral("2001:db8:0:7::1:%1")},
};

void PrintTo(const KnownCase &c, std::ostream *os)
{
    *os << c.name;
}

class KnownAddresses : public PeerBookTest, public ::testing::WithParamInterface<KnownCase>
{
};

// Other addresses of a known client's network send wrong logins: their network's logins wait
// their delay one after another, but the known address has a queue of its own that only its own
// failures delay, and its logins neither clear the network's failures nor wait for them.
TEST_P(KnownAddresses, WaitOnlyForTheirOwnFailuresWhileTheirNetworkFails)
{
    const KnownCase &c = GetParam();
    const QString known = c.known;
    check(known, PeerBook::Outcome::Admitted);
    EXPECT_TRUE(m_book.isKnownAddress(known));
    EXPECT_EQ(m_book.laneOf(known), known);
    int next = 100;
    const auto neighbour = [&] { return c.neighbour.arg(++next); };
    for (int i = 0; i < 7; ++i) {
        check(neighbour(), PeerBook::Outcome::Refused);
    }
    ASSERT_EQ(m_book.networkFailures(known), 7);
    // A new address of the network waits the network's 20 s; its turn holds the network's queue.
    const QString fresh = neighbour();
    EXPECT_FALSE(m_book.isKnownAddress(fresh));
    EXPECT_EQ(m_book.laneOf(fresh), PeerBook::networkOf(known));
    EXPECT_EQ(m_book.laneOf(m_book.laneOf(fresh)), m_book.laneOf(fresh));
    EXPECT_TRUE(m_book.isHeldBack(fresh));
    ASSERT_TRUE(m_book.queueLogin(fresh, login()));
    EXPECT_EQ(m_book.startTurn(fresh), std::optional<qint64>(20000));

    EXPECT_FALSE(m_book.isHeldBack(known));
    EXPECT_EQ(m_book.rank(known), 0);
    EXPECT_EQ(m_book.rank(fresh), 2);
    ASSERT_TRUE(m_book.queueLogin(known, login(QStringLiteral("known"))));
    EXPECT_EQ(m_book.startTurn(known), std::optional<qint64>(0));
    EXPECT_EQ(m_book.takeLogin(known)->user, QStringLiteral("known"));
    m_book.checkDone(known, PeerBook::Outcome::Admitted);
    EXPECT_EQ(m_book.networkFailures(fresh), 7) << "the strangers' failures stay";
    EXPECT_TRUE(m_book.isHeldBack(fresh));

    // Its own failures delay it, from 1 s after the second; its success takes back only them.
    check(known, PeerBook::Outcome::Refused);
    check(known, PeerBook::Outcome::Refused);
    EXPECT_TRUE(m_book.isHeldBack(known));
    EXPECT_EQ(m_book.networkFailures(fresh), 9);
    ASSERT_TRUE(m_book.queueLogin(known, login()));
    EXPECT_EQ(m_book.startTurn(known), std::optional<qint64>(1000));
    m_nowMs = 1000;
    ASSERT_TRUE(m_book.takeLogin(known).has_value());
    m_book.checkDone(known, PeerBook::Outcome::Admitted);
    EXPECT_EQ(m_book.failures(known), 0);
    EXPECT_EQ(m_book.networkFailures(fresh), 7);

    // The network's own queue went on meanwhile.
    m_nowMs = 20000;
    EXPECT_EQ(m_book.takeLogin(fresh)->address, fresh);
    EXPECT_EQ(m_book.loginChecks(), 1);
}

INSTANTIATE_TEST_SUITE_P(Networks, KnownAddresses, ::testing::ValuesIn(kKnownCases),
                         [](const auto &p) { return std::string(p.param.name); });

// An address whose first login succeeds while more of its logins wait behind it in its network's
// queue: those go on in its own queue, and the network's queue takes its next login.
TEST_F(PeerBookTest, AnAddressThatBecomesKnownTakesItsWaitingLoginsAlong)
{
    const QString first = QStringLiteral("10.4.0.1");
    const QString other = QStringLiteral("10.4.0.2");
    check(other, PeerBook::Outcome::Refused);
    ASSERT_TRUE(m_book.queueLogin(first, login(QStringLiteral("first"))));
    ASSERT_TRUE(m_book.queueLogin(other, login(QStringLiteral("other"))));
    ASSERT_TRUE(m_book.queueLogin(first, login(QStringLiteral("again"))));
    EXPECT_EQ(m_book.startTurn(first), std::optional<qint64>(0));
    EXPECT_EQ(m_book.takeLogin(first)->user, QStringLiteral("first"));
    m_book.checkDone(first, PeerBook::Outcome::Admitted);
    EXPECT_EQ(m_book.startTurn(first), std::optional<qint64>(0));
    EXPECT_EQ(m_book.takeLogin(first)->user, QStringLiteral("again"));
    EXPECT_EQ(m_book.startTurn(PeerBook::networkOf(first)), std::optional<qint64>(0));
    EXPECT_EQ(m_book.takeLogin(PeerBook::networkOf(first))->user, QStringLiteral("other"));
    EXPECT_EQ(m_book.loginChecks(), 2);
}

// A known address stays known through a flood of new addresses and for 30 quiet days; its
// failures go after a quiet quarter of an hour, as an unknown address's do.
TEST_F(PeerBookTest, AKnownAddressIsRememberedForThirtyQuietDays)
{
    const QString known = QStringLiteral("192.168.7.20");
    check(known, PeerBook::Outcome::Admitted);
    check(known, PeerBook::Outcome::Refused);
    check(known, PeerBook::Outcome::Refused);
    for (int i = 0; i < 2 * PeerBook::kMaxPeerRecords; ++i) {
        m_nowMs = 1 + i;
        m_book.logConnection(QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256));
    }
    EXPECT_EQ(m_book.size(), PeerBook::kMaxPeerRecords);
    EXPECT_TRUE(m_book.isKnownAddress(known));
    EXPECT_EQ(m_book.failures(known), 2);
    m_nowMs = 60000;
    m_book.summarise(); // the failures' line; the period starts again
    m_nowMs = PeerBook::kForgetAfterMs + 1;
    m_book.summarise();
    EXPECT_TRUE(m_book.isKnownAddress(known));
    EXPECT_EQ(m_book.failures(known), 0);
    m_nowMs = PeerBook::kForgetKnownAddressAfterMs;
    m_book.summarise();
    EXPECT_TRUE(m_book.isKnownAddress(known));
    m_nowMs = PeerBook::kForgetKnownAddressAfterMs + 1;
    m_book.summarise();
    EXPECT_FALSE(m_book.isKnownAddress(known));
}

} // namespace

namespace {

// One account (or many) logs in from 4,200 addresses after the station's client has logged in
// from its own: the client's address and network stay known, so a flood of wrong logins from its
// network still leaves its logins a queue of their own.
struct ShareCase
{
    const char *name;
    QString known;
    // The account holder's nth address (from 0) and the account it logs in as.
    std::function<QString(int)> address;
    std::function<QString(int)> account;
    // The client logs in after this many of those logins.
    int clientAfter = 0;
};

const auto kGuest = [](int) { return QStringLiteral("guest"); };
const auto kMallory = [](int) { return QStringLiteral("mallory"); };
const QString kKnownIpv4 = QStringLiteral("192.168.7.20");
const QString kKnownIpv6 = QStringLiteral("2001:db8:0:7::20");

const ShareCase kShareCases[] = {
    // One host's /64, as another account and as the client's own account.
    {"ipv6_one_slash64_other_account", kKnownIpv6,
     [](int i) { return QStringLiteral("2001:db8:0:88::%1").arg(i + 1, 0, 16); }, kMallory},
    {"ipv6_one_slash64_same_account", kKnownIpv6,
     [](int i) { return QStringLiteral("2001:db8:0:88::%1").arg(i + 1, 0, 16); }, kGuest},
    // The client's own /64 and /24: the network holding most of the account's addresses.
    {"ipv6_the_clients_slash64_same_account", kKnownIpv6,
     [](int i) { return QStringLiteral("2001:db8:0:7::1:%1").arg(i + 1, 0, 16); }, kGuest},
    {"ipv4_the_clients_slash24_then_others_same_account", kKnownIpv4,
     [](int i) {
         // The other networks hold 250 each.
         return i < 253
                    ? QStringLiteral("192.168.7.%1").arg(i < 19 ? i + 1 : i + 2)
                    : QStringLiteral("10.0.%1.%2").arg((i - 253) / 250).arg((i - 253) % 250 + 1);
     },
     kGuest},
    // Every address in a network of its own: networks holding as many as the client's.
    {"ipv4_a_slash24_each_same_account", kKnownIpv4,
     [](int i) { return QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256); }, kGuest},
    // Another account, some of whose addresses were known before the client's.
    {"ipv4_a_slash24_each_other_account_known_first", kKnownIpv4,
     [](int i) { return QStringLiteral("10.%1.%2.1").arg(i / 256).arg(i % 256); }, kMallory, 300},
    // 21 accounts of 200 addresses each, more than all accounts may keep together.
    {"ipv6_many_accounts", kKnownIpv6,
     [](int i) { return QStringLiteral("2001:db8:1:%1::%2").arg(i / 200).arg(i % 200 + 1); },
     [](int i) { return QStringLiteral("user%1").arg(i / 200); }},
};

void PrintTo(const ShareCase &c, std::ostream *os)
{
    *os << c.name;
}

class KnownShare : public PeerBookTest, public ::testing::WithParamInterface<ShareCase>
{
};

TEST_P(KnownShare, KeepsTheClientKnownWhileOneAccountLogsInFromManyAddresses)
{
    const ShareCase &c = GetParam();
    // More than the book holds.
    constexpr int kAddresses = 4200;
    static_assert(kAddresses > PeerBook::kMaxPeerRecords);
    QSet<QString> accounts;
    for (int i = 0; i < kAddresses; ++i) {
        if (i == c.clientAfter) {
            check(c.known, PeerBook::Outcome::Admitted);
        }
        m_nowMs = 1 + i;
        ASSERT_EQ(check(c.address(i), PeerBook::Outcome::Admitted, c.account(i)), QString());
        accounts.insert(c.account(i));
    }
    EXPECT_TRUE(m_book.isKnownAddress(c.known));
    EXPECT_TRUE(m_book.isKnownNetwork(c.known));
    // The account's latest address is known too: it made way for itself, not for the client.
    EXPECT_TRUE(m_book.isKnownAddress(c.address(kAddresses - 1)));
    EXPECT_LE(m_book.knownAddresses(), PeerBook::kMaxKnownRecords);
    EXPECT_LE(m_book.knownNetworks(), PeerBook::kMaxKnownRecords);
    for (const QString &account : accounts) {
        EXPECT_LE(m_book.knownAddresses(account), PeerBook::kMaxKnownRecordsPerAccount)
            << account.toStdString();
        EXPECT_LE(m_book.knownNetworks(account), PeerBook::kMaxKnownRecordsPerAccount)
            << account.toStdString();
    }

    // Wrong logins from other addresses of the client's network delay that network's queue 20 s;
    // the client's own goes at once.
    for (int i = 0; i < 7; ++i) {
        const QString stranger = c.known.contains(QLatin1Char(':'))
                                     ? QStringLiteral("2001:db8:0:7::2:%1").arg(i + 1)
                                     : QStringLiteral("192.168.7.%1").arg(240 + i);
        check(stranger, PeerBook::Outcome::Refused, QStringLiteral("root"));
    }
    ASSERT_EQ(m_book.networkFailures(c.known), 7);
    EXPECT_EQ(m_book.rank(c.known), 0);
    EXPECT_EQ(m_book.laneOf(c.known), c.known);
    ASSERT_TRUE(m_book.queueLogin(c.known, login()));
    EXPECT_EQ(m_book.startTurn(c.known), std::optional<qint64>(0));
}

INSTANTIATE_TEST_SUITE_P(Attack, KnownShare, ::testing::ValuesIn(kShareCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
