// The Orvo demo measuring in simulation while remote clients do their worst: endless and
// memory-hungry scripts with and without ids, more of them than may wait, a script that logs
// without end, and idle TCP connections that never log in. The raw records must keep coming with
// no gap longer than one script budget, a local client must still be served, and the setup must
// stop cleanly afterwards.

#include "measurement/orvodaq/orvodaq_instrument.h"
#include "records/raw_record.h"
#include "remoteserver/remote_server.h"
#include "remoteserver/tests/remote_client.h"
#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "support/qt_print.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <iostream>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

using namespace Spectrometer;

constexpr int kBudgetMs = 1000;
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
        setup->start();
    }

    QTemporaryDir dir;
    SetupFixture::LogRecorder log;
    std::optional<MeasurementSetup> setup;
    OrvoDaqInstrument *driver = nullptr;
    QObject context;
    std::vector<boost::posix_time::ptime> recordTimes;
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
    senders.push_back({local(), "for i = 1, 1e9 do tessaro.log('flood ' .. i) end", true, 2});
    // Without ids: nothing answers, and nothing may pile up either.
    senders.push_back({local(), "while true do end", false, 3});
    auto tcpSender = ScriptSender{nullptr, "local s = 'x' while true do s = s .. s end", false, 2};
    tcpSender.client = loggedIn();
    senders.push_back(std::move(tcpSender));

    // The flooding script goes first, so that the log limit is met whatever order the busy
    // queue later takes the others in.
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
    const qint64 memoryBefore = residentKiB();
    auto observer = local();
    qint64 slowestAnswerMs = 0;
    int served = 0;
    QElapsedTimer attack;
    attack.start();
    while (attack.elapsed() < kAttackMs) {
        for (ScriptSender &sender : senders) {
            sender.pump();
        }
        // An ordinary request of a local client is answered meanwhile.
        QElapsedTimer answer;
        answer.start();
        observer->request(QStringLiteral("get_data_info"), {}, ++served);
        EXPECT_TRUE(observer->nextReply(5000).contains(QStringLiteral("result")));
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

    // No gap in the raw records longer than one script budget (plus the ticks around it).
    ASSERT_GT(recordTimes.size(), recordsBefore + 3);
    qint64 widestGapMs = 0;
    for (std::size_t i = recordsBefore + 1; i < recordTimes.size(); ++i) {
        widestGapMs = std::max<qint64>(widestGapMs,
                                       (recordTimes[i] - recordTimes[i - 1]).total_milliseconds());
    }
    EXPECT_LT(widestGapMs, kBudgetMs + 800) << "records: " << recordTimes.size() - recordsBefore;
    EXPECT_LT(slowestAnswerMs, 1000);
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
    setup->stop();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_LT(stopping.elapsed(), 2 * kBudgetMs + 5000);

    // Each flooding run logs its share and one line on the rest.
    int floodLines = 0;
    int summaries = 0;
    for (const auto &line : log.lines()) {
        floodLines += line.message.startsWith(QStringLiteral("flood "));
        summaries += line.message.startsWith(QStringLiteral("Script log output limited: "));
    }
    EXPECT_GT(summaries, 0);
    EXPECT_LE(floodLines, (summaries + 1) * 100);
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
    client->request(
        QStringLiteral("execute_script"),
        {{QStringLiteral("script"), "tessaro.on_raw_record = function() while true do end end"}},
        1);
    EXPECT_TRUE(client->nextReply(10'000).contains(QStringLiteral("result")));
    const QString switchedOff =
        QStringLiteral("Script hook tessaro.on_raw_record exceeded its time budget of %1 s and "
                       "was switched off")
            .arg(kBudgetMs / 1000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains(3, switchedOff); }, 10'000));
    const std::size_t after = recordTimes.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return recordTimes.size() >= after + 25; }, 20'000));

    // One gap of about a budget, the overrun; after it the records come at their period again.
    std::size_t overrun = 0;
    qint64 overrunGapMs = 0;
    for (std::size_t i = 1; i < recordTimes.size(); ++i) {
        const qint64 gap = (recordTimes[i] - recordTimes[i - 1]).total_milliseconds();
        if (gap > overrunGapMs) {
            overrunGapMs = gap;
            overrun = i;
        }
    }
    EXPECT_GE(overrunGapMs, kBudgetMs);
    ASSERT_GE(recordTimes.size(), overrun + 21);
    qint64 widestGapMs = 0;
    for (std::size_t i = overrun + 1; i < recordTimes.size(); ++i) {
        widestGapMs = std::max<qint64>(widestGapMs,
                                       (recordTimes[i] - recordTimes[i - 1]).total_milliseconds());
    }
    const qint64 meanGapMs = (recordTimes.back() - recordTimes[overrun]).total_milliseconds() /
                             qint64(recordTimes.size() - overrun - 1);
    EXPECT_LT(widestGapMs, kBudgetMs / 2);
    EXPECT_LE(meanGapMs, periodMs + 20);
    int lines = 0;
    for (const auto &line : log.lines()) {
        lines += line.message == switchedOff;
    }
    EXPECT_EQ(lines, 1);
    client->request(QStringLiteral("execute_script"),
                    {{QStringLiteral("script"), "return type(tessaro.on_raw_record)"}}, 2);
    EXPECT_EQ(client->nextReply(10'000).value(QStringLiteral("result")).toList(),
              QVariantList({QStringLiteral("nil")}));

    setup->stop();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    std::cout << "period " << periodMs << " ms, overrun gap " << overrunGapMs
              << " ms; after it: mean gap " << meanGapMs << " ms, widest gap " << widestGapMs
              << " ms over " << recordTimes.size() - overrun - 1 << " records\n";
}

} // namespace
