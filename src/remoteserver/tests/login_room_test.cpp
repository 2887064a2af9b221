// Honest logins against a running server while many addresses hold the room and the password
// checks with wrong logins: each attacker keeps one connection whose wrong login waits out the
// delay its failures earned, and reconnects whenever that connection is closed, from the same
// address or from a new one each time. The server runs on a thread of its own and the attackers
// on another, as a real attack would run beside the program.

#include "remoteserver/file_user_info_source.h"
#include "remoteserver/user_info_source.h"
#include "server_fixture.h"
#include "support/private_network.h"
#include "support/sanitized_build.h"
#include "toval/event_loop_thread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace {

using namespace Spectrometer;
using TestSupport::kTimeScale;

constexpr int kHonestLogins = 10;
constexpr int kMinHonestSuccesses = 9;
constexpr int kLoginWaitMs = 10'000 * kTimeScale;
// The 10 s an honest login has are about 40 checks of the costliest entry on an idle core (about
// 0.25 s each); on a loaded machine every check takes longer, and the wait is at least 12 checks,
// timed beside the attack.
constexpr int kLoginWaitChecks = 12;

// "PASSWORD" as the users-file warning suggests storing it (20,000 iterations), and at the
// costliest entry a users file may hold: 200,000 iterations of a 64-byte hash.
const QByteArray kOrdinaryEntry = "guest:$pbkdf2-sha256$20000$MDEyMzQ1Njc4OWFiY2RlZg==$"
                                  "S7OP32YUjdQDdOQMAaZJ8pfWNP86bHp6oNRgQWm6b2A=\n";
const QByteArray kCostliestEntry =
    "guest:$pbkdf2-sha256$200000$bG9naW4tcm9vbS1zYWx0IQ==$TJGtUj2XVtXunp8/BwSHob6UVzcNT8PDkqPnHu"
    "ZLoEA8UVgQkavPT4D7CPhDXEvE9hq6ui3VzcNsIEr5K4JDRg==\n";
const char *const kHonestPassword = "PASSWORD";

// How long an honest login may take with `entry` in the users file: 10 s, or the time of
// kLoginWaitChecks checks of that entry measured now, whichever is longer.
int loginWaitMs(const QByteArray &entry)
{
    const QByteArray stored = entry.mid(entry.indexOf(':') + 1).trimmed();
    QElapsedTimer timer;
    timer.start();
    Spectrometer::passwordMatches(stored, "not the password");
    return std::max<qint64>(kLoginWaitMs, kLoginWaitChecks * timer.elapsed());
}

// One attacker: one connection at a time, a wrong login sent as soon as the greeting arrives, a
// new connection as soon as the old one is closed, from the address `address` gives for it.
// Lives on the attackers' thread.
class Attacker : public QObject
{
public:
    Attacker(quint16 port, std::function<QString()> address)
        : m_port(port), m_address(std::move(address))
    {
    }
    Attacker(quint16 port, const QString &address) : Attacker(port, [address] { return address; })
    {
    }

    void start()
    {
        QMetaObject::invokeMethod(
            this, [this] { connectAgain(); }, Qt::QueuedConnection);
    }

    // Replies "Invalid username or password" received.
    int failures() const { return m_failures.load(); }
    // Connections the server greeted.
    int greeted() const { return m_greeted.load(); }

private:
    void connectAgain()
    {
        auto *socket = new QTcpSocket(this);
        m_input.clear();
        m_loginSent = false;
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { retry(socket); });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, socket] { retry(socket); });
        RemoteClient::connectFrom(*socket, m_port, m_address());
    }

    void retry(QTcpSocket *socket)
    {
        if (socket->property("retried").toBool()) {
            return;
        }
        socket->setProperty("retried", true);
        socket->deleteLater();
        // A short pause keeps the loop from using up the address's ports.
        QTimer::singleShot(10, this, [this] { connectAgain(); });
    }

    void read(QTcpSocket *socket)
    {
        m_input.append(socket->readAll());
        if (!m_loginSent && m_input.size() >= 11) {
            m_loginSent = true;
            ++m_greeted;
            socket->write(
                RemoteClient::frame(R"({"method":"login","id":1,"params":{"password":"wrong"}})"));
        }
        if (m_input.contains("Invalid username or password")) {
            ++m_failures;
            m_input.clear();
        }
    }

    quint16 m_port;
    std::function<QString()> m_address;
    QByteArray m_input;
    bool m_loginSent = false;
    std::atomic<int> m_failures{0};
    std::atomic<int> m_greeted{0};
};

// Logs in from each address in turn, a few connections at a time, as one account holder with
// many addresses would: each connection sends its login once greeted and hangs up once answered.
// Lives on the thread that runs it.
class Sweep : public QObject
{
public:
    static constexpr int kAtOnce = 8;

    Sweep(quint16 port, QStringList addresses, QByteArray password)
        : m_port(port), m_addresses(std::move(addresses)), m_password(std::move(password))
    {
    }

    void start()
    {
        for (int i = 0; i < kAtOnce; ++i) {
            next();
        }
    }

    bool done() const { return m_answered + m_lost == m_addresses.size(); }
    int succeeded() const { return m_succeeded; }
    // Connections closed without an answer to their login.
    int lost() const { return m_lost; }

private:
    void next()
    {
        if (m_next >= m_addresses.size()) {
            return;
        }
        const QString source = m_addresses.at(m_next++);
        auto *socket = new QTcpSocket(this);
        auto input = std::make_shared<QByteArray>();
        auto answered = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, this, [=] {
            const bool greeted = input->size() >= 11;
            input->append(socket->readAll());
            if (!greeted && input->size() >= 11) {
                socket->write(RemoteClient::frame(
                    R"({"method":"login","id":1,"params":{"password":")" + m_password + R"("}})"));
            }
            if (!*answered && input->contains(R"("id":1)")) {
                *answered = true;
                ++m_answered;
                m_succeeded += input->contains(R"("result":"success")") ? 1 : 0;
                socket->disconnectFromHost();
            }
        });
        const auto closed = [=] {
            if (socket->property("closed").toBool()) {
                return;
            }
            socket->setProperty("closed", true);
            m_lost += *answered ? 0 : 1;
            socket->deleteLater();
            next();
        };
        connect(socket, &QTcpSocket::disconnected, this, closed);
        connect(socket, &QTcpSocket::errorOccurred, this, closed);
        RemoteClient::connectFrom(*socket, m_port, source);
    }

    quint16 m_port;
    QStringList m_addresses;
    QByteArray m_password;
    int m_next = 0;
    int m_answered = 0;
    int m_succeeded = 0;
    int m_lost = 0;
};

// Holds the lookups of one user name until released, as a slow hash would; others pass.
class SlowUserSource : public UserInfoSource
{
public:
    UserInfo lookup(const QByteArray &user) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (user == "slow") {
            ++m_held;
            m_changed.wait(lock, [this] { return m_open; });
        }
        return m_inner.lookup(user);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_held;
    }

private:
    SimpleUserInfoSource m_inner{QStringLiteral("guest"), QString::fromLatin1(kHonestPassword)};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_held = 0;
};

// The users file, or while `cheap` one account whose password is checked without any hashing,
// so that thousands of its logins take seconds, not 30 ms of hashing each.
class CheapWhileSet : public UserInfoSource
{
public:
    explicit CheapWhileSet(const QString &usersFile) : m_file(usersFile) {}

    UserInfo lookup(const QByteArray &user) override
    {
        if (!cheap) {
            return m_file.lookup(user);
        }
        UserInfo info;
        info.found = user == "guest";
        info.user = user;
        info.password = kHonestPassword;
        info.checkCost = 0;
        return info;
    }

    std::atomic<bool> cheap{false};

private:
    FileUserInfoSource m_file;
};

class LoginChecks : public ServerFixture
{
};

TEST_F(LoginChecks, WrongLoginsOfFailingAddressesNeverTakeTheLastCheckThread)
{
    auto source = std::make_shared<SlowUserSource>();
    // Whatever fails below, the held checks end, so the server can go.
    const std::shared_ptr<void> release(nullptr, [source](void *) { source->open(); });
    m_server->setUserInfoSource(source);
    startServer();
    const quint16 port = m_server->tcpPort();
    const auto login = [&](const QString &address, const char *user, const char *password) {
        auto client = RemoteClient::tcpFrom(port, address);
        EXPECT_FALSE(client->readGreeting().isEmpty());
        client->request(
            QStringLiteral("login"),
            {{QStringLiteral("username"), user}, {QStringLiteral("password"), password}}, 1);
        return client;
    };
    const QString failing[] = {QStringLiteral("127.0.3.1"), QStringLiteral("127.0.3.2")};
    for (const QString &address : failing) {
        EXPECT_TRUE(
            login(address, "guest", "wrong")->nextReply().contains(QStringLiteral("error")));
    }
    // Both failing addresses now send a check that takes long; one thread takes them in turn.
    auto slow1 = login(failing[0], "slow", "wrong");
    auto slow2 = login(failing[1], "slow", "wrong");
    ASSERT_TRUE(waitUntil([&] { return source->held() == 1 && m_server->loginChecks() == 2; }));
    // The honest login takes the other thread at once.
    auto honest = login(QStringLiteral("127.0.0.1"), "guest", kHonestPassword);
    EXPECT_EQ(honest->nextText(), QByteArray(R"({"id":1,"result":"success"})"));
    EXPECT_EQ(source->held(), 1);
    source->open();
    EXPECT_TRUE(slow1->nextReply().contains(QStringLiteral("error")));
    EXPECT_TRUE(slow2->nextReply().contains(QStringLiteral("error")));
}

struct RoomCase
{
    const char *name;
    int attackers;
    bool costliest;
    // Whether the sanitized build runs it too.
    bool sanitized;
};

class LoginRoom : public ServerFixture, public ::testing::WithParamInterface<RoomCase>
{
};

TEST_P(LoginRoom, HonestLoginsSucceedWhileManyAddressesHoldFailedLogins)
{
    const RoomCase &c = GetParam();
    if (TestSupport::kSanitizedBuild && !c.sanitized) {
        GTEST_SKIP() << "a full room and checks held by the costliest entry each have a case of "
                        "their own; together they add load, not code";
    }
    const QString usersPath = m_dir.filePath(QStringLiteral("users"));
    const auto writeUsers = [&](const QByteArray &entry) {
        QFile file(usersPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(entry);
    };
    // The failures are earned at the ordinary cost; the file is read anew at every login.
    writeUsers(kOrdinaryEntry);
    m_server->setUserInfoSource(std::make_shared<FileUserInfoSource>(usersPath));
    startServer();
    const quint16 port = m_server->tcpPort();
    Toval::EventLoopThread serverThread;
    RemoteServer *server = m_server.release();
    server->moveToThread(&serverThread);
    serverThread.start();

    Toval::EventLoopThread attackThread;
    std::vector<std::unique_ptr<Attacker>> attackers;
    // Each address in a network of its own: the addresses of one network share its delay, so
    // that many networks hold failed logins here.
    for (int i = 0; i < c.attackers; ++i) {
        attackers.push_back(
            std::make_unique<Attacker>(port, QStringLiteral("127.0.%1.1").arg(10 + i)));
        attackers.back()->moveToThread(&attackThread);
    }
    attackThread.start();
    for (const auto &attacker : attackers) {
        attacker->start();
    }
    // Every address has failed twice, so its logins now wait out a delay.
    const bool earned = waitUntil(
        [&] {
            return std::all_of(attackers.cbegin(), attackers.cend(),
                               [](const auto &a) { return a->failures() >= 2; });
        },
        300'000 * kTimeScale);
    EXPECT_TRUE(earned);
    if (c.costliest) {
        writeUsers(kCostliestEntry);
    }

    const auto failuresNow = [&] {
        int failures = 0;
        for (const auto &attacker : attackers) {
            failures += attacker->failures();
        }
        return failures;
    };
    const int failuresBefore = failuresNow();
    // Timed beside the attack: a loaded machine slows every check, not the order of the logins.
    const int waitMs = loginWaitMs(c.costliest ? kCostliestEntry : kOrdinaryEntry);
    int succeeded = 0;
    qint64 slowestMs = 0;
    for (int i = 0; i < kHonestLogins; ++i) {
        QElapsedTimer timer;
        timer.start();
        auto honest = RemoteClient::tcp(port);
        if (honest->readGreeting().isEmpty()) {
            continue;
        }
        honest->request(QStringLiteral("login"), {{QStringLiteral("password"), kHonestPassword}},
                        1);
        const QVariantMap reply = honest->nextReply(waitMs);
        succeeded += reply.value(QStringLiteral("result")) == QStringLiteral("success");
        slowestMs = std::max(slowestMs, timer.elapsed());
    }
    EXPECT_GE(succeeded, kMinHonestSuccesses) << "of " << kHonestLogins;
    std::cout << c.attackers << " attacking addresses: " << succeeded << " of " << kHonestLogins
              << " honest logins, slowest answer " << slowestMs << " ms; "
              << failuresNow() - failuresBefore << " wrong logins meanwhile\n";

    // Attackers go before the server, in their own thread, so nothing reconnects to a server
    // that is going.
    QMetaObject::invokeMethod(
        attackers.front().get(), [&] { attackers.clear(); }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(attackThread.quitAndWait());
    QMetaObject::invokeMethod(server, "deleteLater", Qt::QueuedConnection);
    EXPECT_TRUE(serverThread.quitAndWait());
}

INSTANTIATE_TEST_SUITE_P(Attack, LoginRoom,
                         // Under the sanitizers the last case took minutes of processor time.
                         ::testing::Values(RoomCase{"16_addresses_ordinary", 16, false, true},
                                           RoomCase{"16_addresses_costliest", 16, true, true},
                                           RoomCase{"64_addresses_ordinary", 64, false, true},
                                           RoomCase{"64_addresses_costliest", 64, true, false}),
                         [](const auto &p) { return std::string(p.param.name); });

struct KnownClientCase
{
    const char *name;
    // The client's address, and the nth (from 1) other address of its network.
    QString known;
    std::function<QString(int)> neighbour;
    // Before the wrong logins, the client's account logs in from this many other addresses, the
    // nth (from 0) of them this one.
    int accountAddresses;
    std::function<QString(int)> accountAddress;
    // The addresses are IPv6, of a network of the test's own (TestSupport::PrivateNetwork).
    bool ipv6;
};

void PrintTo(const KnownClientCase &c, std::ostream *os)
{
    *os << c.name;
}

const KnownClientCase kKnownClientCases[] = {
    {"ipv4", QStringLiteral("127.0.0.1"),
     [](int n) { return QStringLiteral("127.0.0.%1").arg(1 + n); }, 0, nullptr, false},
    // Each address in a /24 of its own: every network holds as many of the account's addresses
    // as the client's does.
    {"ipv4_after_one_account_logged_in_from_4200_networks", QStringLiteral("127.0.0.1"),
     [](int n) { return QStringLiteral("127.0.0.%1").arg(1 + n); }, 4200,
     [](int i) { return QStringLiteral("127.%1.%2.1").arg(1 + i / 256).arg(i % 256); }, false},
    // One host's /64.
    {"ipv6_after_one_account_logged_in_from_4200_addresses_of_one_slash64",
     QStringLiteral("2001:db8:0:7::20"),
     [](int n) { return QStringLiteral("2001:db8:0:7::1:%1").arg(n); }, 4200,
     [](int i) { return QStringLiteral("2001:db8:0:88::%1").arg(i + 1, 0, 16); }, true},
};

// The station's usual client logs in again from the address it has logged in from before while
// sixteen other addresses of its own /24 or /64 send wrong logins, one connection each at a time:
// its logins wait neither out the delay those failures earn their network nor behind their
// logins, also after the account has logged in from thousands of other addresses.
class KnownClient : public ServerFixture, public ::testing::WithParamInterface<KnownClientCase>
{
};

TEST_P(KnownClient, LogsInFromItsAddressWhileOtherAddressesOfItsNetworkSendWrongLogins)
{
    const KnownClientCase &c = GetParam();
    std::optional<TestSupport::PrivateNetwork> network;
    if (c.ipv6) {
        network.emplace("2001:db8::", 32);
        if (!network->error().isEmpty()) {
            GTEST_SKIP() << "no network of many IPv6 addresses: " << network->error().toStdString();
        }
        m_server->setTcpAddress(QHostAddress::LocalHostIPv6, 0);
    }
    const QString usersPath = m_dir.filePath(QStringLiteral("users"));
    QFile file(usersPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kOrdinaryEntry);
    file.close();
    auto users = std::make_shared<CheapWhileSet>(usersPath);
    m_server->setUserInfoSource(users);
    startServer();
    const quint16 port = m_server->tcpPort();
    Toval::EventLoopThread serverThread;
    RemoteServer *server = m_server.release();
    server->moveToThread(&serverThread);
    serverThread.start();

    const auto logIn = [&](int waitMs) {
        auto client = RemoteClient::tcpFrom(port, c.known);
        if (client->readGreeting(waitMs).isEmpty()) {
            return false;
        }
        client->request(QStringLiteral("login"), {{QStringLiteral("password"), kHonestPassword}},
                        1);
        return client->nextReply(waitMs).value(QStringLiteral("result")) ==
               QStringLiteral("success");
    };
    ASSERT_TRUE(logIn(loginWaitMs(kOrdinaryEntry)));

    // The same account from thousands of other addresses.
    QElapsedTimer sweepTimer;
    sweepTimer.start();
    if (c.accountAddresses > 0) {
        users->cheap = true;
        QStringList addresses;
        for (int i = 0; i < c.accountAddresses; ++i) {
            addresses.append(c.accountAddress(i));
        }
        Sweep sweep(port, addresses, kHonestPassword);
        sweep.start();
        EXPECT_TRUE(waitUntil([&] { return sweep.done(); }, 300'000 * kTimeScale));
        EXPECT_EQ(sweep.succeeded(), c.accountAddresses) << sweep.lost() << " lost";
        users->cheap = false;
    }
    const qint64 sweepMs = sweepTimer.elapsed();

    Toval::EventLoopThread attackThread;
    std::vector<std::unique_ptr<Attacker>> attackers;
    for (int i = 0; i < 16; ++i) {
        attackers.push_back(std::make_unique<Attacker>(port, c.neighbour(1 + i)));
        attackers.back()->moveToThread(&attackThread);
    }
    attackThread.start();
    for (const auto &attacker : attackers) {
        attacker->start();
    }
    const auto failuresNow = [&] {
        int failures = 0;
        for (const auto &attacker : attackers) {
            failures += attacker->failures();
        }
        return failures;
    };
    // Six failures of the network: its next login waits 16 s, longer than the client may.
    EXPECT_TRUE(waitUntil([&] { return failuresNow() >= 6; }, 300'000 * kTimeScale));

    const int waitMs = loginWaitMs(kOrdinaryEntry);
    constexpr int kLogins = 3;
    int succeeded = 0;
    qint64 slowestMs = 0;
    for (int i = 0; i < kLogins; ++i) {
        QElapsedTimer timer;
        timer.start();
        succeeded += logIn(waitMs) && timer.elapsed() <= waitMs ? 1 : 0;
        slowestMs = std::max(slowestMs, timer.elapsed());
    }
    EXPECT_EQ(succeeded, kLogins);
    std::cout << succeeded << " of " << kLogins << " logins of the known address, slowest "
              << slowestMs << " ms of " << waitMs << "; " << failuresNow()
              << " wrong logins of its network answered; " << c.accountAddresses
              << " logins of the account from other addresses in " << sweepMs << " ms\n";

    QMetaObject::invokeMethod(
        attackers.front().get(), [&] { attackers.clear(); }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(attackThread.quitAndWait());
    QMetaObject::invokeMethod(server, "deleteLater", Qt::QueuedConnection);
    EXPECT_TRUE(serverThread.quitAndWait());
}

INSTANTIATE_TEST_SUITE_P(Flood, KnownClient, ::testing::ValuesIn(kKnownClientCases),
                         [](const auto &p) { return std::string(p.param.name); });

struct NewAddressCase
{
    const char *name;
    bool costliest;
    // Every attacker address in a network never seen before, not only a new address.
    bool newNetworks;
    // Every honest client too, so that none of them is of a network that has logged in before.
    bool newClients = false;
};

class NewAddresses : public ServerFixture, public ::testing::WithParamInterface<NewAddressCase>
{
};

// Eight attackers each send one wrong login from an address never seen before, in 127.1.0.0/16
// or each in a /24 of its own, while ten honest clients from 127.0.0.1, or each from a /24 never
// seen, log in one after another.
TEST_P(NewAddresses, HonestLoginsFromAnotherNetworkSucceedAndTheLogStaysBounded)
{
    const NewAddressCase &c = GetParam();
    const QString usersPath = m_dir.filePath(QStringLiteral("users"));
    QFile file(usersPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(c.costliest ? kCostliestEntry : kOrdinaryEntry);
    file.close();
    m_server->setUserInfoSource(std::make_shared<FileUserInfoSource>(usersPath));
    // One period for the whole test, so every line of it counts against one bound.
    m_server->setFailureLogPeriodMs(3'600'000);
    startServer();
    const quint16 port = m_server->tcpPort();
    Toval::EventLoopThread serverThread;
    RemoteServer *server = m_server.release();
    server->moveToThread(&serverThread);
    serverThread.start();

    constexpr int kAttackers = 8;
    std::atomic<int> nextAddress{0};
    const auto freshAddress = [&nextAddress, &c] {
        const int n = nextAddress++;
        if (c.newNetworks) {
            return QStringLiteral("127.%1.%2.%3")
                .arg(1 + n / 256 % 250)
                .arg(n % 256)
                .arg(1 + n / (256 * 250) % 250);
        }
        return QStringLiteral("127.1.%1.%2").arg(n / 250 % 250).arg(1 + n % 250);
    };
    Toval::EventLoopThread attackThread;
    std::vector<std::unique_ptr<Attacker>> attackers;
    for (int i = 0; i < kAttackers; ++i) {
        attackers.push_back(std::make_unique<Attacker>(port, freshAddress));
        attackers.back()->moveToThread(&attackThread);
    }
    attackThread.start();
    for (const auto &attacker : attackers) {
        attacker->start();
    }
    const auto total = [&](int (Attacker::*count)() const) {
        int sum = 0;
        for (const auto &attacker : attackers) {
            sum += (attacker.get()->*count)();
        }
        return sum;
    };
    // The attack is under way: its network has failed logins.
    EXPECT_TRUE(waitUntil([&] { return total(&Attacker::failures) >= 2; }, 60'000 * kTimeScale));

    int succeeded = 0;
    qint64 slowestMs = 0;
    const int waitMs = loginWaitMs(c.costliest ? kCostliestEntry : kOrdinaryEntry);
    for (int i = 0; i < kHonestLogins; ++i) {
        QElapsedTimer timer;
        timer.start();
        auto honest = c.newClients
                          ? RemoteClient::tcpFrom(port, QStringLiteral("127.0.%1.1").arg(1 + i))
                          : RemoteClient::tcp(port);
        if (honest->readGreeting(waitMs).isEmpty()) {
            continue;
        }
        honest->request(QStringLiteral("login"), {{QStringLiteral("password"), kHonestPassword}},
                        1);
        const QVariantMap reply = honest->nextReply(waitMs);
        succeeded += reply.value(QStringLiteral("result")) == QStringLiteral("success") &&
                     timer.elapsed() <= waitMs;
        slowestMs = std::max(slowestMs, timer.elapsed());
    }
    EXPECT_GE(succeeded, kMinHonestSuccesses) << "of " << kHonestLogins;
    const int greeted = total(&Attacker::greeted);
    const int failures = total(&Attacker::failures);

    QMetaObject::invokeMethod(
        attackers.front().get(), [&] { attackers.clear(); }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(attackThread.quitAndWait());
    QMetaObject::invokeMethod(server, "deleteLater", Qt::QueuedConnection);
    EXPECT_TRUE(serverThread.quitAndWait());

    // Per network of the attackers: at most the connections logged one by one (each with its
    // incoming, start, close and reason-for-closing lines), its failures' first line, and the
    // summary lines the server's end writes. Refusals at the door are one line a second for all
    // addresses together and are counted apart.
    QHash<QString, int> lines;
    int refusals = 0;
    for (const QString &line : log()) {
        // The attackers' addresses; the honest client's are in 127.0.0.0/24.
        static const QRegularExpression attacker(QStringLiteral("127\\.[1-9][0-9]*\\.[0-9]+\\."));
        const QRegularExpressionMatch match = attacker.match(line);
        if (!match.hasMatch()) {
            continue;
        }
        if (line.startsWith(QStringLiteral("Refused a connection from"))) {
            ++refusals;
            continue;
        }
        // The /24: the first three numbers.
        ++lines[match.captured()];
    }
    const int bound = 4 * RemoteServer::kMaxLoggedConnectionsPerPeer + 3;
    for (auto it = lines.cbegin(); it != lines.cend(); ++it) {
        EXPECT_LE(it.value(), bound) << it.key().toStdString();
    }
    // Networks that never logged in, all together: the connections logged one by one with their
    // lines, as many failures, and the two summary lines.
    int allLines = 0;
    for (const int n : lines) {
        allLines += n;
    }
    if (c.newNetworks) {
        EXPECT_LE(allLines, 5 * PeerBook::kMaxLoggedForNewNetworks + 2);
    }
    std::cout << (c.costliest ? "costliest" : "ordinary") << " entry: " << succeeded << " of "
              << kHonestLogins << " honest logins, slowest answer " << slowestMs << " ms of "
              << waitMs << "; " << nextAddress.load() << " attacker addresses, " << greeted
              << " greeted, " << failures << " wrong logins answered; " << lines.size()
              << " attacker networks in the log, at most "
              << (lines.isEmpty() ? 0 : *std::max_element(lines.cbegin(), lines.cend()))
              << " lines each (bound " << bound << "), " << allLines << " in all, " << refusals
              << " refusal lines\n";
}

INSTANTIATE_TEST_SUITE_P(Attack, NewAddresses,
                         ::testing::Values(NewAddressCase{"ordinary", false, false},
                                           NewAddressCase{"costliest", true, false},
                                           NewAddressCase{"ordinary_new_networks", false, true},
                                           NewAddressCase{"costliest_new_networks", true, true},
                                           NewAddressCase{"costliest_new_networks_and_clients",
                                                          true, true, true}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
