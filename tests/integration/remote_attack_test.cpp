// The Orvo demo measuring in simulation while remote clients do their worst: endless and
// memory-hungry scripts with and without ids, more of them than may wait, a script that logs
// without end, and idle TCP connections that never log in. The raw records must keep coming with
// no gap longer than one script budget, a local client must still be served, and the setup must
// stop cleanly afterwards.

#include "measurement/orvodaq/orvodaq_instrument.h"
#include "measurement/orvodaq/script_log_allowance.h"
#include "records/raw_record.h"
#include "remoteserver/remote_server.h"
#include "remoteserver/tests/remote_client.h"
#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <QTest>

#include <iostream>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <time.h>

namespace {

using namespace Spectrometer;

using TestSupport::kAddressSanitizer;
using TestSupport::kTimeScale;

// The script budget the attacks must keep to, and the time each bound below allows. The attacks
// never end by themselves: only the budget ends them.
constexpr int kBudgetMs = 1000 * kTimeScale;
const QString kBudgetText = QStringLiteral("%1 s").arg(kBudgetMs / 1000);
// The budget of a client's scripts that end by themselves, which no loaded machine spends on
// them: a run that must not overrun is never judged against the attacks' short one.
constexpr std::chrono::milliseconds kFittingBudget{60'000};

constexpr int kAttackMs = 6000;
const QString kPassword = QStringLiteral("attack-test-pw");

// The setup's name, which names its local socket: one per process, since ctest runs the tests
// of this program side by side and a second server cannot take a name that a live one holds.
QString attackName()
{
    return QStringLiteral("attack-%1").arg(QCoreApplication::applicationPid());
}

// The demo setup with TCP on 127.0.0.1 (any port) and a password, raw records saved.
QString attackSetup(const QTemporaryDir &dir)
{
    QVariantMap setup = Spectrometer::readYamlFile(
        QDir(SetupFixture::kExamples).filePath(QStringLiteral("demo.measurementsetup")));
    for (const QString &key : {QStringLiteral("spectrometer"), QStringLiteral("inverters")}) {
        setup.insert(key, QDir(SetupFixture::kExamples).filePath(setup.value(key).toString()));
    }
    QVariantMap output = setup.value(QStringLiteral("output")).toMap();
    output.insert(QStringLiteral("save_raw"), true);
    setup.insert(QStringLiteral("output"), output);
    setup.insert(QStringLiteral("remote"), QVariantMap{{QStringLiteral("enable"), true},
                                                       {QStringLiteral("address"), "127.0.0.1"},
                                                       {QStringLiteral("port"), 0},
                                                       {QStringLiteral("password"), kPassword}});
    return SetupFixture::writeSetup(
        dir.filePath(attackName() + QStringLiteral(".measurementsetup")), setup);
}

quint16 listeningPort(SetupFixture::LogRecorder &log)
{
    quint16 port = 0;
    // 0 when the server never said where it listens.
    const bool listening = QTest::qWaitFor(
        [&] {
            for (const auto &line : log.lines()) {
                const auto match =
                    QRegularExpression(
                        QStringLiteral("^Listening for remote connections on 127.0.0.1:(\\d+)$"))
                        .match(line.message);
                if (match.hasMatch()) {
                    port = quint16(match.captured(1).toUInt());
                    return true;
                }
            }
            return false;
        },
        10'000);
    return listening ? port : quint16(0);
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return 0;
}

// Sends a script request on every call while the client has fewer than `inFlight` unanswered;
// counts the replies.
struct ScriptSender
{
    std::unique_ptr<RemoteClient> client;
    QByteArray script;
    bool withId = true;
    int inFlight = 2;
    int sent = 0;
    int answered = 0;
    int refused = 0;

    void pump()
    {
        while (client->hasBufferedFrame()) {
            const QVariantMap reply = client->next(0).toMap();
            if (reply.contains(QStringLiteral("method"))) {
                continue;
            }
            ++answered;
            refused += reply.value(QStringLiteral("error"))
                           .toMap()
                           .value(QStringLiteral("message"))
                           .toString()
                           .startsWith(QStringLiteral("Too many scripts"));
        }
        // Without ids nothing comes back: a steady stream instead.
        const int open = withId ? sent - answered : 0;
        for (int i = open; i < inFlight; ++i) {
            QVariantMap params{{QStringLiteral("script"), script}};
            client->request(QStringLiteral("execute_script"), params,
                            withId ? QVariant(++sent) : QVariant());
        }
    }
};

// The attacked measurement, started: the attack setup simulated, with the remote script budget,
// and the time of every raw record it measures.
class RemoteAttack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetupFixture::registerMetaTypes();
        ASSERT_TRUE(dir.isValid());
        setup.emplace(attackSetup(dir), true);
        driver = qobject_cast<OrvoDaqInstrument *>(setup->instrument());
        ASSERT_TRUE(driver);
        driver->setRemoteScriptBudget(std::chrono::milliseconds(kBudgetMs));
        QObject::connect(
            driver, &AbstractInstrument::measuredRecord, &context,
            [this](const RawRecordPointer &record) { recordTimes.push_back(record->time); },
            Qt::QueuedConnection);
        // In the instrument's thread, as it emits the record.
        QObject::connect(
            driver, &AbstractInstrument::measuredRecord, &context,
            [this](const RawRecordPointer &) {
                const std::lock_guard<std::mutex> lock(instrumentWorkMutex);
                instrumentWork.push_back(threadCpuTime());
            },
            Qt::DirectConnection);
        setup->start();
    }

    // The instrument goes before the records it fills in.
    void TearDown() override { setup.reset(); }

    // The processor time the calling thread has used.
    static std::chrono::milliseconds threadCpuTime()
    {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::milliseconds(qint64(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000);
    }

    // The instrument thread's processor time at each raw record from the `from`th on.
    std::vector<std::chrono::milliseconds> instrumentWorkFrom(std::size_t from)
    {
        const std::lock_guard<std::mutex> lock(instrumentWorkMutex);
        return {instrumentWork.begin() + std::ptrdiff_t(std::min(from, instrumentWork.size())),
                instrumentWork.end()};
    }

    // The widest span of the instrument thread's own processor time between two raw records from
    // the `from`th on. A machine loaded or stalled by other work stretches the time between records
    // (once all of it stalled for 3.8 s), not this work, which a script or hook past its budget
    // would make.
    qint64 widestInstrumentWorkMs(std::size_t from)
    {
        const std::vector<std::chrono::milliseconds> work = instrumentWorkFrom(from);
        qint64 widest = 0;
        for (std::size_t i = 1; i < work.size(); ++i) {
            widest = std::max<qint64>(widest, (work[i] - work[i - 1]).count());
        }
        return widest;
    }

    QTemporaryDir dir;
    SetupFixture::LogRecorder log;
    std::optional<MeasurementSetup> setup;
    OrvoDaqInstrument *driver = nullptr;
    QObject context;
    std::vector<boost::posix_time::ptime> recordTimes;
    std::mutex instrumentWorkMutex;
    std::vector<std::chrono::milliseconds> instrumentWork;
};

TEST_F(RemoteAttack, MeasurementKeepsRecordingWhileClientsFloodScriptsAndHoldIdleConnections)
{
    const quint16 port = listeningPort(log);
    ASSERT_NE(port, 0);
    const QString localName = QStringLiteral("tessaro-") + attackName();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return RemoteClient::local(localName)->isConnected(); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= 5; }, 10'000));

    // Forty connections that never log in.
    std::vector<std::unique_ptr<RemoteClient>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(RemoteClient::tcp(port));
    }
    const auto loggedIn = [&] {
        auto client = RemoteClient::tcp(port);
        client->readGreeting();
        client->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}}, 0);
        client->nextReply();
        return client;
    };
    const auto local = [&] {
        auto client = RemoteClient::local(localName);
        client->readGreeting();
        return client;
    };
    std::vector<ScriptSender> senders;
    senders.push_back({local(), "while true do end", true, 3});
    senders.push_back({local(), "local t = {} while true do t[#t + 1] = {} end", true, 2});
    senders.push_back(
        {local(), "local i = 0 while true do i = i + 1 tessaro.log('flood ' .. i) end", true, 2});
    // Without ids: nothing answers, and nothing may pile up either.
    senders.push_back({local(), "while true do end", false, 3});
    auto tcpSender = ScriptSender{nullptr, "local s = 'x' while true do s = s .. s end", false, 2};
    tcpSender.client = loggedIn();
    senders.push_back(std::move(tcpSender));

    // The flooding script goes first, so that the log limit is met whatever order the busy
    // queue later takes the others in.
    QElapsedTimer flooding;
    flooding.start();
    senders[2].pump();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto lines = log.lines();
            return std::any_of(lines.begin(), lines.end(), [](const auto &line) {
                return line.message.startsWith(QStringLiteral("flood "));
            });
        },
        10'000));

    const std::size_t recordsBefore = recordTimes.size();
    const std::size_t workBefore = instrumentWorkFrom(0).size();
    const qint64 memoryBefore = residentKiB();
    auto observer = local();
    qint64 slowestAnswerMs = 0;
    int served = 0;
    QElapsedTimer attack;
    attack.start();
    // Long enough for every script sender to meet the budget more than once.
    while (attack.elapsed() < kAttackMs * kTimeScale) {
        for (ScriptSender &sender : senders) {
            sender.pump();
        }
        // An ordinary request of a local client is answered meanwhile.
        QElapsedTimer answer;
        answer.start();
        observer->request(QStringLiteral("get_data_info"), {}, ++served);
        EXPECT_TRUE(observer->nextReply(5000 * kTimeScale).contains(QStringLiteral("result")));
        slowestAnswerMs = std::max(slowestAnswerMs, answer.elapsed());
        // Until a script client has an answer to read (at most a tenth of a second).
        waitUntil(
            [&] {
                return std::any_of(senders.begin(), senders.end(), [](ScriptSender &sender) {
                    return sender.client->hasBufferedFrame();
                });
            },
            100);
    }
    const qint64 memoryAfter = residentKiB();

    // No gap in the raw records longer than one script budget (plus the ticks around it), of the
    // instrument thread's own work.
    ASSERT_GT(recordTimes.size(), recordsBefore + 3);
    qint64 widestGapMs = 0;
    for (std::size_t i = recordsBefore + 1; i < recordTimes.size(); ++i) {
        widestGapMs = std::max<qint64>(widestGapMs,
                                       (recordTimes[i] - recordTimes[i - 1]).total_milliseconds());
    }
    EXPECT_LT(widestInstrumentWorkMs(workBefore), kBudgetMs + 800)
        << "records: " << recordTimes.size() - recordsBefore << ", widest gap " << widestGapMs
        << " ms";
    EXPECT_LT(slowestAnswerMs, 1000 * kTimeScale);
    EXPECT_GE(senders[0].answered, 2);
    EXPECT_GT(senders[0].refused + senders[1].refused + senders[2].refused, 0);
    // The memory of a script is bounded by its budget and freed after it.
    EXPECT_LT(memoryAfter - memoryBefore, 512 * 1024);
    const int answered = senders[0].answered + senders[1].answered + senders[2].answered;
    const int refused = senders[0].refused + senders[1].refused + senders[2].refused;
    idle.clear();
    senders.clear();
    QElapsedTimer stopping;
    stopping.start();
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_LT(stopping.elapsed(), 2 * kBudgetMs + 5000);

    // The local clients log from their allowance, the burst and a line a second, whatever the
    // number of runs; what is left out is summed up in lines of their own.
    int floodLines = 0;
    int summaries = 0;
    for (const auto &line : log.lines()) {
        floodLines += line.message.startsWith(QStringLiteral("flood "));
        summaries += line.message.startsWith(
            QStringLiteral("Script log output of a local client limited: "));
    }
    EXPECT_GT(summaries, 0);
    EXPECT_LE(floodLines, ScriptLogAllowance::kBurstLines + flooding.elapsed() / 1000 + 1);
    std::cout << "records " << recordTimes.size() - recordsBefore << ", widest gap " << widestGapMs
              << " ms, slowest local answer " << slowestAnswerMs << " ms, memory growth "
              << (memoryAfter - memoryBefore) / 1024 << " MiB, script replies " << answered
              << " (refused " << refused << "), flood lines " << floodLines << "\n";
}

// A client that replaces the measurement script's raw-record hook with an endless loop costs the
// measurement one hook budget, once: the hook is switched off with one line, and the records
// come at their own period again.
TEST_F(RemoteAttack, HookReplacedWithAnEndlessLoopIsSwitchedOffAndTheRecordsComeAtTheirPeriod)
{
    ASSERT_NE(listeningPort(log), 0);
    const QString localName = QStringLiteral("tessaro-") + attackName();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return RemoteClient::local(localName)->isConnected(); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= 5; }, 10'000));
    // The period the records come at before the attack.
    const qint64 periodMs =
        (recordTimes.back() - recordTimes[recordTimes.size() - 2]).total_milliseconds();

    auto client = RemoteClient::local(localName);
    client->readGreeting();
    // The chunks end by themselves; the hook keeps the budget it was given at the start.
    driver->setRemoteScriptBudget(kFittingBudget);
    client->request(
        QStringLiteral("execute_script"),
        {{QStringLiteral("script"), "tessaro.on_raw_record = function() while true do end end"}},
        1);
    EXPECT_TRUE(client->nextReply(10'000).contains(QStringLiteral("result")));
    const QString switchedOff =
        QStringLiteral("Script hook tessaro.on_raw_record (set by a local client) exceeded its "
                       "time budget of %1 and was switched off")
            .arg(kBudgetText);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains(3, switchedOff); }, 10'000));
    const std::size_t after = recordTimes.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= after + 25; }, 20'000));

    // The overrun is where the instrument thread worked longest between two records: about a
    // budget. Its records reach their times a few records later along the thread's pipeline, so
    // the first gap of a budget from there on is its gap; the widest gap could be another, as a
    // machine stalled by other work stretches the time between records too, though not that work.
    // After the overrun the hook is off, so the thread works little between records, and the
    // records come at their period again (the median gap: one stall must not count).
    const std::vector<std::chrono::milliseconds> work = instrumentWorkFrom(0);
    std::size_t overrun = 0;
    qint64 overrunWorkMs = 0;
    for (std::size_t i = 1; i < work.size(); ++i) {
        if ((work[i] - work[i - 1]).count() > overrunWorkMs) {
            overrunWorkMs = (work[i] - work[i - 1]).count();
            overrun = i;
        }
    }
    ASSERT_GT(overrun, 0u);
    const qint64 widestWorkMs = widestInstrumentWorkMs(overrun);
    EXPECT_LT(widestWorkMs, kBudgetMs / 2);
    std::size_t overrunGap = overrun;
    while (overrunGap < recordTimes.size() &&
           (recordTimes[overrunGap] - recordTimes[overrunGap - 1]).total_milliseconds() <
               kBudgetMs) {
        ++overrunGap;
    }
    ASSERT_LT(overrunGap, recordTimes.size()) << "no gap of a budget after the overrun";
    ASSERT_GE(recordTimes.size(), overrunGap + 21);
    std::vector<qint64> gapsMs;
    for (std::size_t i = overrunGap + 1; i < recordTimes.size(); ++i) {
        gapsMs.push_back((recordTimes[i] - recordTimes[i - 1]).total_milliseconds());
    }
    std::nth_element(gapsMs.begin(), gapsMs.begin() + std::ptrdiff_t(gapsMs.size() / 2),
                     gapsMs.end());
    EXPECT_LE(gapsMs[gapsMs.size() / 2], periodMs + 20);
    int lines = 0;
    for (const auto &line : log.lines()) {
        lines += line.message == switchedOff;
    }
    EXPECT_EQ(lines, 1);
    // Its own hook went with its interpreter (tessaro.on_raw_record now reads the setup's).
    client->request(QStringLiteral("execute_script"),
                    {{QStringLiteral("script"), "return type(rawget(tessaro, 'on_raw_record'))"}},
                    2);
    EXPECT_EQ(client->nextReply(10'000).value(QStringLiteral("result")).toList(),
              QVariantList({QStringLiteral("nil")}));

    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    std::cout << "period " << periodMs << " ms, overrun work " << overrunWorkMs
              << " ms; after it: median gap " << gapsMs[gapsMs.size() / 2] << " ms, widest work "
              << widestWorkMs << " ms over " << gapsMs.size() << " records\n";
}

// While two addresses keep four young connections each open and recycle them, two more send
// logins with a wrong password and hang up at once, and a sixth pushes bytes behind a login that
// is being held back (each kind from a network of its own, apart from the honest client's, as
// failures count for a whole network): every honest login is answered with success within a few
// seconds, and the bytes behind the held login stay in the kernel.
TEST_F(RemoteAttack, HonestLoginsAreAnsweredWhileFloodsHoldTheRoomTheChecksAndTheInput)
{
    const quint16 port = listeningPort(log);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= 2; }, 10'000));
    const auto tcpFrom = [&](const char *address) {
        return RemoteClient::tcpFrom(port, QString::fromLatin1(address));
    };
    const auto hangUp = [](std::unique_ptr<RemoteClient> client) {
        auto *tcp = qobject_cast<QTcpSocket *>(&client->socket());
        tcp->flush();
        tcp->disconnectFromHost();
    };

    // The held login: two failures earn the address a delay of a second before its next check.
    for (int i = 0; i < 2; ++i) {
        auto client = tcpFrom("127.0.3.6");
        client->readGreeting();
        client->request(QStringLiteral("login"), {{QStringLiteral("password"), "wrong"}}, 1);
        EXPECT_TRUE(client->nextReply().contains(QStringLiteral("error")));
    }
    auto pusher = tcpFrom("127.0.3.6");
    ASSERT_FALSE(pusher->readGreeting().isEmpty());
    pusher->request(QStringLiteral("login"), {{QStringLiteral("password"), "wrong"}}, 1);
    qint64 pushed = 0; // bytes the kernel took from the pusher
    const QByteArray chunk(1024 * 1024, 'x');

    std::deque<std::unique_ptr<RemoteClient>> idle[2];
    const char *idleAddresses[2] = {"127.0.2.2", "127.0.2.3"};
    const char *failAddresses[2] = {"127.0.1.4", "127.0.1.5"};
    std::unique_ptr<RemoteClient> honest;
    QElapsedTimer honestSince;
    QElapsedTimer lastHonest;
    lastHonest.start();
    int honestAnswered = 0;
    int honestSucceeded = 0;
    qint64 slowestHonestMs = 0;
    int floodLogins = 0;
    QElapsedTimer attack;
    attack.start();
    QElapsedTimer lastRecycle;
    lastRecycle.start();
    while (attack.elapsed() < kAttackMs) {
        // Young connections: each address holds four, one replaced every 100 ms.
        if (lastRecycle.elapsed() >= 100) {
            lastRecycle.start();
            for (int a = 0; a < 2; ++a) {
                if (idle[a].size() >= 4) {
                    idle[a].pop_front();
                }
                idle[a].push_back(tcpFrom(idleAddresses[a]));
            }
        }
        // Logins that hang up at once.
        for (const char *address : failAddresses) {
            auto client = tcpFrom(address);
            client->request(QStringLiteral("login"), {{QStringLiteral("password"), "wrong"}}, 1);
            hangUp(std::move(client));
            ++floodLogins;
        }
        // Bytes behind the held login, while the kernel takes them.
        auto *pushing = qobject_cast<QTcpSocket *>(&pusher->socket());
        for (int i = 0; i < 16 && pusher->isConnected() && pushing->bytesToWrite() < chunk.size();
             ++i) {
            pusher->sendRaw(chunk);
            pushed += chunk.size();
            pushing->flush();
        }
        // One honest login at a time, a new one every half second.
        if (!honest && lastHonest.elapsed() >= 500) {
            lastHonest.start();
            honest = RemoteClient::tcp(port);
            honestSince.start();
            if (honest->readGreeting().isEmpty()) {
                ADD_FAILURE() << "honest connection refused at " << attack.elapsed() << " ms";
                honest.reset();
            } else {
                honest->request(QStringLiteral("login"), {{QStringLiteral("password"), kPassword}},
                                1);
            }
        }
        // Every session takes the measurement status, logged in or not, so a status push may
        // come before the login's reply: only a reply answers the login.
        const QVariantMap reply =
            honest && honest->hasBufferedFrame() ? honest->nextReply(0) : QVariantMap();
        if (!reply.isEmpty()) {
            ++honestAnswered;
            const bool succeeded =
                reply.value(QStringLiteral("result")) == QStringLiteral("success");
            honestSucceeded += succeeded;
            EXPECT_TRUE(succeeded)
                << "at " << attack.elapsed() << " ms: " << ::testing::PrintToString(reply);
            slowestHonestMs = std::max(slowestHonestMs, honestSince.elapsed());
            honest.reset();
        } else if (honest && honestSince.elapsed() > 5000 * kTimeScale) {
            ADD_FAILURE() << "honest login unanswered after 5 s at " << attack.elapsed() << " ms";
            honest.reset();
        }
        waitUntil([] { return false; }, 10);
    }
    const qint64 pusherLeft = pusher->isConnected() ? pusher->socket().bytesToWrite() : 0;

    EXPECT_GE(honestAnswered, kAttackMs / 1000 / kTimeScale);
    EXPECT_EQ(honestSucceeded, honestAnswered);
    EXPECT_LT(slowestHonestMs, 3000 * kTimeScale);
    // The kernel's buffers on both sides (about 10 MiB on loopback) and the session's own
    // bounded buffer, no more.
    EXPECT_LT(pushed - pusherLeft, 24 * 1024 * 1024);
    // Every check that ran counts for its address: the flooding addresses were held back.
    EXPECT_TRUE(log.contains(4, QStringLiteral("127.0.1.4 sent invalid username/password")) ||
                log.contains(4, QStringLiteral("127.0.1.5 sent invalid username/password")));

    pusher.reset();
    idle[0].clear();
    idle[1].clear();
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    std::cout << "honest logins " << honestSucceeded << " of " << honestAnswered << ", slowest "
              << slowestHonestMs << " ms; flood logins " << floodLogins
              << "; bytes taken behind the held login " << (pushed - pusherLeft) / 1024 << " KiB\n";
}

// A flood of reload requests reloads the script once a second at most, so the raw records keep
// their period; outside texts in the day log stay escaped on their own lines.
TEST_F(RemoteAttack, ReloadFloodLeavesNoGapAndOutsideTextsStayEscapedInTheDayLog)
{
    ASSERT_NE(listeningPort(log), 0);
    const QString localName = QStringLiteral("tessaro-") + attackName();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return RemoteClient::local(localName)->isConnected(); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= 3; }, 10'000));
    const std::size_t recordsBefore = recordTimes.size();
    const std::size_t workBefore = instrumentWorkFrom(0).size();

    auto client = RemoteClient::local(localName);
    client->readGreeting();
    int sent = 0;
    int ok = 0;
    int refused = 0;
    QElapsedTimer attack;
    attack.start();
    while (attack.elapsed() < 4000) {
        for (int i = 0; i < 2000; ++i) {
            client->request(QStringLiteral("reload_measurement_script"), {}, ++sent);
        }
        while (ok + refused < sent) {
            const QVariantMap reply = client->nextReply();
            if (reply.isEmpty()) {
                break;
            }
            ok += reply.contains(QStringLiteral("result"));
            refused += reply.contains(QStringLiteral("error"));
        }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= recordsBefore + 8; }, 10'000));
    qint64 widestGapMs = 0;
    for (std::size_t i = recordsBefore + 1; i < recordTimes.size(); ++i) {
        widestGapMs = std::max<qint64>(widestGapMs,
                                       (recordTimes[i] - recordTimes[i - 1]).total_milliseconds());
    }
    EXPECT_EQ(ok + refused, sent);
    EXPECT_LE(ok, 6); // one a second over four, with the edges
    EXPECT_LT(widestInstrumentWorkMs(workBefore), 2000 * kTimeScale)
        << "widest gap " << widestGapMs << " ms";

    // A stranger's method name and a script with a line break, which ends by itself.
    driver->setRemoteScriptBudget(kFittingBudget);
    auto stranger = RemoteClient::tcp(listeningPort(log));
    stranger->readGreeting();
    stranger->sendText("{\"method\":\"m\\u0000\\u001b[2J\\u2028\\u202ex\",\"id\":1}");
    EXPECT_TRUE(stranger->nextReply().contains(QStringLiteral("error")));
    client->request(QStringLiteral("execute_script"),
                    {{QStringLiteral("script"),
                      QStringLiteral("return 1 --[[\n2026-01-01 00:00:00.000\terror\tforged]]")}},
                    ++sent);
    EXPECT_TRUE(client->nextReply(10'000).contains(QStringLiteral("result")));
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);

    QByteArray dayLog;
    QDirIterator files(dir.path(), {QStringLiteral("*.log")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        dayLog += file.readAll();
    }
    const QString text = QString::fromUtf8(dayLog);
    EXPECT_TRUE(
        text.contains(QStringLiteral("Invalid method called: m\\u0000\\u001b[2J\\u2028\\u202ex")));
    EXPECT_TRUE(text.contains(QStringLiteral("\\n2026-01-01 00:00:00.000\\terror\\tforged")));
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("2026-01-01"))) << line.toStdString();
        for (const QChar ch : line) {
            const char16_t u = ch.unicode();
            EXPECT_FALSE((u < 0x20 && u != '\t') || (u >= 0x7f && u <= 0x9f) || u == 0x2028 ||
                         u == 0x202e)
                << line.toStdString();
        }
    }
    std::cout << "reload requests " << sent << ", taken " << ok << ", widest gap " << widestGapMs
              << " ms\n";
}

} // namespace

// The scripts that once left their budget, against the running host: a message handler that
// loops (as a script and as a hook), one table.sort of 20,000 references to a 1 MiB string and
// a print flood each end within one budget with a clear error, and data a client keeps in its
// globals run after run is refused once it passes the client's 16 MB; the records keep coming,
// and a reload gives the state back.
TEST_F(RemoteAttack, ScriptsCannotLeaveTheBudgetThroughHandlersLibraryCallsPrintOrKeptData)
{
    ASSERT_NE(listeningPort(log), 0);
    const QString localName = QStringLiteral("tessaro-") + attackName();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return RemoteClient::local(localName)->isConnected(); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= 5; }, 10'000));
    auto client = RemoteClient::local(localName);
    client->readGreeting();
    int id = 0;
    // When each request began and ended, to name the one a wide gap fell in.
    std::vector<std::pair<boost::posix_time::ptime, QByteArray>> steps;
    const auto mark = [&steps](const QByteArray &what) {
        steps.emplace_back(boost::posix_time::microsec_clock::universal_time(), what.left(40));
    };
    // Scripts that end by themselves run under a budget no loaded machine spends on them; the
    // attacks, which never end by themselves, under the short one (endless).
    const auto execute = [&](const QByteArray &script, bool endless = false) {
        driver->setRemoteScriptBudget(endless ? std::chrono::milliseconds(kBudgetMs)
                                              : kFittingBudget);
        mark(script);
        client->request(QStringLiteral("execute_script"), {{QStringLiteral("script"), script}},
                        ++id);
        const QVariantMap reply = client->nextReply(10'000);
        mark("(answered)");
        return reply;
    };
    const auto errorOf = [](const QVariantMap &reply) {
        return reply.value(QStringLiteral("error"))
            .toMap()
            .value(QStringLiteral("message"))
            .toString();
    };
    const std::size_t recordsBefore = recordTimes.size();
    const std::size_t workBefore = instrumentWorkFrom(0).size();
    const qint64 memoryBefore = residentKiB();

    // The stage for the sort, not under test: 20,000 references to 1 MiB make a sort of about
    // 9 s without the budget. 1 MiB made from 4 KiB runs: one-character runs cost a million C
    // calls.
    const QVariantMap staged = execute("big = ('x'):rep(2^12):rep(2^8) refs = {} "
                                       "for i = 1, 20000 do refs[i] = big end");
    ASSERT_TRUE(staged.contains(QStringLiteral("result"))) << errorOf(staged).toStdString();
    const char *const attacks[] = {
        "xpcall(function() error('x') end, function() while true do end end)",
        "while true do table.sort(refs) end",
        "print('first') local s = ('x'):rep(2^20) while true do print(s) end",
    };
    for (const char *attack : attacks) {
        SCOPED_TRACE(attack);
        const QString message = errorOf(execute(attack, true));
        EXPECT_TRUE(
            message.startsWith(QStringLiteral("script exceeded its time budget of ") + kBudgetText))
            << message.toStdString();
        EXPECT_EQ(execute("return 1 + 1").value(QStringLiteral("result")).toList(),
                  QVariantList({2.0}));
    }
    EXPECT_TRUE(log.contains(6, QStringLiteral("first")));

    ASSERT_TRUE(execute("tessaro.on_raw_record = function() "
                        "  xpcall(function() error('x') end, function() while true do end end) "
                        "end")
                    .contains(QStringLiteral("result")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return log.contains(3, QStringLiteral("Script hook tessaro.on_raw_record (set by a "
                                                  "local client) exceeded its time budget of %1 "
                                                  "and was switched off")
                                       .arg(kBudgetText));
        },
        10'000));

    // Globals kept run after run: two runs of a little under 8 MiB fit in the client's 16 MB, the
    // third is refused and clears them, and the runs after it start afresh.
    ASSERT_TRUE(execute("big, refs = nil, nil").contains(QStringLiteral("result")));
    // Each run is judged by what the client holds before and after it.
    const auto keptStrings = [&] {
        return execute("return held and #held or 0")
            .value(QStringLiteral("result"))
            .toList()
            .value(0)
            .toInt();
    };
    int kept = 0;
    int refused = 0;
    for (int i = 0; i < 9; ++i) {
        const QString error =
            errorOf(execute("held = held or {} held[#held + 1] = ('x'):rep(2^23 - 2^16 - #held)"));
        const int keptAfter = keptStrings();
        SCOPED_TRACE(std::to_string(i) + ": " + error.toStdString());
        if (error.startsWith(QStringLiteral("script state full for this client: "))) {
            ++refused;
            EXPECT_GE(kept, 2) << "refused before it took the client over its 16 MB";
            EXPECT_EQ(keptAfter, 0) << "what it kept was not cleared";
        } else if (error.isEmpty()) {
            EXPECT_EQ(keptAfter, kept + 1);
            EXPECT_LE(keptAfter, 2) << "a third string of 8 MiB was let through";
        } else {
            EXPECT_TRUE(error.startsWith(QStringLiteral("script exceeded its time budget")));
        }
        kept = keptAfter;
    }
    EXPECT_GE(refused, 2);
    const qint64 memoryFull = residentKiB();

    mark("reload");
    client->request(QStringLiteral("reload_measurement_script"), {}, ++id);
    EXPECT_TRUE(client->nextReply(10'000).contains(QStringLiteral("result")));
    EXPECT_EQ(execute("return held").value(QStringLiteral("result")).toList(),
              QVariantList({QVariant()}));

    ASSERT_GT(recordTimes.size(), recordsBefore + 3);
    qint64 widestGapMs = 0;
    boost::posix_time::ptime widestGapFrom;
    for (std::size_t i = recordsBefore + 1; i < recordTimes.size(); ++i) {
        const qint64 gapMs = (recordTimes[i] - recordTimes[i - 1]).total_milliseconds();
        if (gapMs > widestGapMs) {
            widestGapMs = gapMs;
            widestGapFrom = recordTimes[i - 1];
        }
    }
    std::string during;
    for (const auto &[time, what] : steps) {
        during += boost::posix_time::to_simple_string(time) + " " + what.toStdString() + "\n";
    }
    // A run or a switched-off hook costs the measurement one budget at most: of the instrument
    // thread's own work between two records, which a machine loaded with other work does not
    // stretch as it stretches the time between them (a gap of 3.3 s was seen on two busy cores).
    // A script that escaped its budget would work on in that thread.
    ASSERT_GT(instrumentWorkFrom(workBefore).size(), 3u);
    const qint64 widestWorkMs = widestInstrumentWorkMs(workBefore);
    EXPECT_LT(widestWorkMs, 2 * kBudgetMs + 800)
        << "widest gap from " << boost::posix_time::to_simple_string(widestGapFrom)
        << "; requests:\n"
        << during;
    // The kept data (16 MiB) and one run's growth, not the state's 1 GiB ceiling. AddressSanitizer
    // holds freed memory back in its quarantine, so there the figure says nothing.
    if (!kAddressSanitizer) {
        EXPECT_LT(memoryFull - memoryBefore, 200 * 1024);
    }
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    std::cout << "widest gap " << widestGapMs << " ms, widest instrument work between two records "
              << widestWorkMs << " ms, memory growth when full "
              << (memoryFull - memoryBefore) / 1024 << " MiB\n";
}

// What one client does to the names its scripts see changes nothing for the setup's script or
// another client: a client that wraps tessaro.set_measurements_valid in slow code of its own and
// empties the globals of its thread's level 0, then leaves, leaves the setup's on_opmode_change
// running its own code at the next opmode change; another client's scripts see every global.
// Two scripts that keep 40 MB each are refused and their data cleared, and the next client's
// script is answered.
TEST_F(RemoteAttack, ClientsChangeNothingForTheSetupAndKeepOnlyTheirShare)
{
    ASSERT_NE(listeningPort(log), 0);
    const QString localName = QStringLiteral("tessaro-") + attackName();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return RemoteClient::local(localName)->isConnected(); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= 3; }, 10'000));
    int id = 0;
    // Every script here ends by itself (or is refused for its memory).
    driver->setRemoteScriptBudget(kFittingBudget);
    const auto execute = [&](RemoteClient &client, const QByteArray &script) {
        client.request(QStringLiteral("execute_script"), {{QStringLiteral("script"), script}},
                       ++id);
        return client.nextReply(10'000 * kTimeScale);
    };
    const auto errorOf = [](const QVariantMap &reply) {
        return reply.value(QStringLiteral("error"))
            .toMap()
            .value(QStringLiteral("message"))
            .toString();
    };

    auto attacker = RemoteClient::local(localName);
    attacker->readGreeting();
    EXPECT_TRUE(execute(*attacker, "local real = tessaro.set_measurements_valid "
                                   "tessaro.set_measurements_valid = function(v) "
                                   "  tessaro.log('client code ran') "
                                   "  for i = 1, 3e6 do end "
                                   "  return real(v) end")
                    .contains(QStringLiteral("result")));
    EXPECT_TRUE(execute(*attacker, "setfenv(0, {})").contains(QStringLiteral("result")));
    attacker.reset();

    auto other = RemoteClient::local(localName);
    other->readGreeting();
    EXPECT_EQ(execute(*other, "return type(type), type(tessaro.set_measurements_valid)")
                  .value(QStringLiteral("result"))
                  .toList(),
              QVariantList({QStringLiteral("function"), QStringLiteral("function")}));
    // An opmode change runs the setup's hook: it makes the records invalid, waits a second and
    // makes them valid again, calling tessaro.set_measurements_valid both times.
    QMetaObject::invokeMethod(
        driver, [this] { driver->measureSingleMode(QStringLiteral("particles"), 3600); },
        Qt::QueuedConnection);
    const std::size_t changedAt = recordTimes.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= changedAt + 25; }, 20'000));
    int clientCode = 0;
    for (const auto &line : log.lines()) {
        clientCode += line.message == QStringLiteral("client code ran");
        EXPECT_FALSE(line.message.contains(QStringLiteral("switched off")))
            << line.message.toStdString();
    }
    EXPECT_EQ(clientCode, 0);

    // 40 MB kept, twice: each the script that takes its client over its share.
    const QByteArray keep40 = "held = {} for i = 1, 40 do held[i] = ('x'):rep(2^20 - 2^12 + i) end";
    for (int i = 0; i < 2; ++i) {
        const QString error = errorOf(execute(*other, keep40));
        static const QRegularExpression refused(
            QStringLiteral("^script state full for this client: its variables and hooks held "
                           "(\\d+) MB after the script"));
        const QRegularExpressionMatch match = refused.match(error);
        ASSERT_TRUE(match.hasMatch()) << error.toStdString();
        EXPECT_GT(match.captured(1).toInt(), 16) << error.toStdString();
        EXPECT_LE(match.captured(1).toInt(), 40) << error.toStdString();
    }
    auto third = RemoteClient::local(localName);
    third->readGreeting();
    EXPECT_EQ(execute(*third, "return 1 + 1").value(QStringLiteral("result")).toList(),
              QVariantList({2.0}));
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
}

// Many small scripts of one client, each printing all one run may: the day log takes the
// client's allowance (a burst of 200 lines and a line a second) and one summary line, not every
// script's hundred lines.
TEST_F(RemoteAttack, ManyPrintingScriptsGrowTheDayLogByTheClientsAllowance)
{
    ASSERT_NE(listeningPort(log), 0);
    const QString localName = QStringLiteral("tessaro-") + attackName();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return RemoteClient::local(localName)->isConnected(); }, 10'000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= 3; }, 10'000));
    auto client = RemoteClient::local(localName);
    client->readGreeting();
    // Each script ends by itself.
    driver->setRemoteScriptBudget(kFittingBudget);
    constexpr int kScripts = 60;
    QElapsedTimer printing;
    printing.start();
    for (int id = 1; id <= kScripts; ++id) {
        client->request(QStringLiteral("execute_script"),
                        {{QStringLiteral("script"),
                          QStringLiteral("for i = 1, 100 do print(('printed %03d by script %02d')"
                                         ":format(i, %1)) end")
                              .arg(id)}},
                        id);
        ASSERT_TRUE(client->nextReply(10'000 * kTimeScale).contains(QStringLiteral("result")));
    }
    const qint64 printingSeconds = printing.elapsed() / 1000;
    client.reset();
    setup->stopAndWait();
    ASSERT_EQ(setup->state(), MeasurementSetup::Stopped);

    QByteArray dayLog;
    QDirIterator files(dir.path(), {QStringLiteral("*.log")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        dayLog += file.readAll();
    }
    int printed = 0;
    qint64 printedBytes = 0;
    int summaries = 0;
    for (const QByteArray &line : dayLog.split('\n')) {
        if (line.contains("\tprinted ")) {
            ++printed;
            printedBytes += line.size() + 1;
        }
        summaries += line.contains("Script log output of a local client limited: ");
    }
    EXPECT_GE(printed, ScriptLogAllowance::kBurstLines);
    EXPECT_LE(printed, ScriptLogAllowance::kBurstLines + printingSeconds + 1);
    EXPECT_GE(summaries, 1);
    EXPECT_LE(summaries, 2 + printingSeconds / 60);
    std::cout << kScripts << " scripts in " << printingSeconds << " s: " << printed
              << " printed lines (" << printedBytes << " bytes) in the day log of " << dayLog.size()
              << " bytes\n";
}
