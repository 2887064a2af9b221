// The demos measuring with their files on a disk that stops answering (delayfs, fault_disk.h):
// every call of each kind in turn is held for a while, on every path of the disk, as a share that
// stops answering holds them. No thread the measurement waits on (the instrument's, the
// processor's with the inversion queue's, the remote server's) waits with it: raw records and
// averages keep coming every tenth of a second. The Orvo demo measures in simulation, the Kelmar
// demo against the kelmar-sim program on loopback.

#include "measurement/runtime/scriptable_instrument.h"
#include "records/full_record.h"
#include "remoteserver/tests/remote_client.h"
#include "setup/component_stopper.h"
#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/qt_print.h"
#include "support/sanitized_build.h"
#include "support/settle_file_jobs.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <iostream>

namespace {

using namespace Spectrometer;
using SetupFixture::LogRecorder;
using TestSupport::FaultDisk;

// How long each kind of call is held, and the longest pause of the records allowed meanwhile:
// the records come every 100 ms; a loaded machine may delay one by seconds, a held call would
// stop them for the whole hold, twice the bound.
constexpr int kHoldMs = 6'000;
constexpr qint64 kLongestGapMs = 3'000;
// The Kelmar demo's holds, a little shorter: twelve kinds on each of its folders.
constexpr int kKelmarHoldMs = 5'000;

// Arrival times of what one signal sends, from any thread.
class Arrivals
{
public:
    void arrived(qint64 ms)
    {
        const QMutexLocker lock(&m_mutex);
        m_times.append(ms);
    }
    int count() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_times.size();
    }
    // The arrivals before `ms`.
    int countBefore(qint64 ms) const
    {
        const QMutexLocker lock(&m_mutex);
        return int(
            std::count_if(m_times.begin(), m_times.end(), [ms](qint64 time) { return time < ms; }));
    }
    // The first arrival; 0 without one.
    qint64 first() const
    {
        const QMutexLocker lock(&m_mutex);
        return m_times.isEmpty() ? 0 : m_times.first();
    }
    // The longest pause between `from` and `to` (the edges counting as arrivals).
    qint64 longestGap(qint64 from, qint64 to) const
    {
        const QMutexLocker lock(&m_mutex);
        qint64 last = from;
        qint64 longest = 0;
        for (const qint64 time : m_times) {
            if (time < from || time > to) {
                continue;
            }
            longest = std::max(longest, time - last);
            last = time;
        }
        return std::max(longest, to - last);
    }

private:
    mutable QMutex m_mutex;
    QList<qint64> m_times;
};

TEST(MeasurementOnAHeldDisk, NoCallTheDiskHoldsStopsTheRecordsOfTheDemo)
{
    SetupFixture::registerMetaTypes();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QVariantMap demo = Spectrometer::readYamlFile(
        SetupFixture::copyDemo(dir, QStringLiteral("demo.measurementsetup"),
                               {{QStringLiteral("sequence"),
                                 QVariantList{QVariantList{"ions", 2}, QVariantList{"particles", 2},
                                              QVariantList{"offset", 2}}}}));
    QVariantMap output = demo.value(QStringLiteral("output")).toMap();
    output.insert(QStringLiteral("save_raw"), true);
    demo.insert(QStringLiteral("output"), output);
    const QString setupFile =
        SetupFixture::writeSetup(disk.path() + QStringLiteral("/held.measurementsetup"), demo);

    LogRecorder log;
    auto setup = std::make_unique<MeasurementSetup>(setupFile, true);
    QElapsedTimer clock;
    clock.start();
    Arrivals raw;
    Arrivals averages;
    QObject context;
    QObject::connect(setup->instrument(), &AbstractInstrument::measuredRecord, &context,
                     [&] { raw.arrived(clock.elapsed()); });
    QObject::connect(setup->dataproc(), &Dataproc::newFullRecord, &context,
                     [&] { averages.arrived(clock.elapsed()); });
    setup->start();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return raw.count() >= 20 && averages.count() >= 20; }, 60'000));

    TestSupport::HangGuard guard(disk, std::chrono::minutes(5));
    double flowTarget = 1.5;
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        SCOPED_TRACE(FaultDisk::callName(call));
        const int rule = disk.injectFrom(call, FaultDisk::Fault::Hang, 1);
        // A new value to keep: the state file is written at the next opmode switch.
        flowTarget += 0.25;
        setup->varStore()->set(QStringLiteral("flow_target"), QVariantList{flowTarget});
        const qint64 from = clock.elapsed();
        QTest::qWait(kHoldMs);
        const qint64 to = clock.elapsed();
        disk.clearRules();
        EXPECT_LT(raw.longestGap(from, to), kLongestGapMs) << disk.seen(rule) << " calls held";
        EXPECT_LT(averages.longestGap(from, to), kLongestGapMs) << disk.seen(rule) << " calls held";
        // The disk answers again for a while.
        QTest::qWait(1000);
    }
    EXPECT_FALSE(guard.hadToRelease()) << "a thread waited for the disk";
    setup->stopAndWait();
    EXPECT_EQ(setup->linesLostAtStop(), 0);
}

// A local client streaming records and running a short script now and then, as a client of the
// program does; its answers and the records it is sent, with their arrival times.
class StreamingClient
{
public:
    StreamingClient(const QString &socketName, const QElapsedTimer &clock) : m_clock(clock)
    {
        (void)QTest::qWaitFor(
            [&] {
                m_client = RemoteClient::local(socketName);
                return m_client->isConnected();
            },
            30'000);
        if (!isConnected() || m_client->readGreeting().isEmpty()) {
            m_client.reset();
            return;
        }
        m_client->request(
            QStringLiteral("set_stream_settings"),
            {{QStringLiteral("stream_raw_data"), true}, {QStringLiteral("stream_avg_data"), true}},
            kStreamSettingsId);
    }
    bool isConnected() const { return m_client && m_client->isConnected(); }
    qint64 now() const { return m_clock.elapsed(); }

    // Reads what has come; sends the next script once the last one was answered and a second
    // has passed.
    void poll()
    {
        if (!m_client) {
            return;
        }
        while (m_client->hasBufferedFrame() || m_client->socket().bytesAvailable() > 0) {
            const QVariantMap frame = m_client->next(1000).toMap();
            if (frame.isEmpty()) {
                break;
            }
            const QString method = frame.value(QStringLiteral("method")).toString();
            if (method == QStringLiteral("raw_data")) {
                raw.arrived(now());
            } else if (method == QStringLiteral("avg_data")) {
                averages.arrived(now());
            } else if (frame.contains(QStringLiteral("id")) &&
                       frame.value(QStringLiteral("id")).toInt() == m_asked) {
                const bool right =
                    frame.value(QStringLiteral("result")).toList().value(0).toInt() == 1;
                m_wrongAnswers += right ? 0 : 1;
                m_longestAnswerMs = std::max(m_longestAnswerMs, now() - m_askedAt);
                answers.arrived(now());
                m_waitingForAnswer = false;
            }
        }
        if (m_waitingForAnswer) {
            m_longestAnswerMs = std::max(m_longestAnswerMs, now() - m_askedAt);
        } else if (now() - m_askedAt >= 1000) {
            ++m_asked;
            m_askedAt = now();
            m_waitingForAnswer = true;
            m_client->request(QStringLiteral("execute_script"),
                              {{QStringLiteral("script"), QStringLiteral("return 1")}}, m_asked);
        }
    }
    // Runs the event loop and reads the client for `ms`.
    void runFor(qint64 ms)
    {
        const qint64 end = now() + ms;
        (void)QTest::qWaitFor(
            [&] {
                poll();
                return now() >= end;
            },
            int(ms + 60'000));
    }
    qint64 longestAnswerMs() const { return m_longestAnswerMs; }
    int wrongAnswers() const { return m_wrongAnswers; }

    Arrivals raw;
    Arrivals averages;
    Arrivals answers;

private:
    // Apart from the scripts' ids (1, 2, ...).
    static constexpr int kStreamSettingsId = -1;

    const QElapsedTimer &m_clock;
    std::unique_ptr<RemoteClient> m_client;
    int m_asked = 0;
    qint64 m_askedAt = 0;
    bool m_waitingForAnswer = false;
    qint64 m_longestAnswerMs = 0;
    int m_wrongAnswers = 0;
};

// The whole demo on the disk: its setup, package, inverters, state file, user script and data
// folder (with the program log); a local client streams records and runs a script every second,
// the inversion runs on every block record. Each kind of call is held in turn on every path,
// then every call on each path (its share dead), while the user script is run and a persistent
// value changes (and, with `reloadScripts`, the scripts of the instrument and the processor are
// reloaded from the package): the records, the spectra and the client's answers keep coming.
void measureWhileEachPathIsHeld(bool reloadScripts)
{
    SetupFixture::registerMetaTypes();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    SetupFixture::copyFolder(QDir(SetupFixture::kExamples).filePath(QStringLiteral("orvo-demo")),
                             disk.path() + QStringLiteral("/orvo-demo"));
    SetupFixture::copyFolder(QDir(SetupFixture::kExamples).filePath(QStringLiteral("inverters")),
                             disk.path() + QStringLiteral("/inverters"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QVariantMap demo = Spectrometer::readYamlFile(
        SetupFixture::copyDemo(dir, QStringLiteral("demo.measurementsetup"),
                               {{QStringLiteral("sequence"),
                                 QVariantList{QVariantList{"ions", 2}, QVariantList{"particles", 2},
                                              QVariantList{"offset", 2}}}}));
    demo.insert(QStringLiteral("spectrometer"), QStringLiteral("orvo-demo"));
    demo.insert(QStringLiteral("inverters"), QStringLiteral("inverters"));
    QVariantMap output = demo.value(QStringLiteral("output")).toMap();
    output.insert(QStringLiteral("save_raw"), true);
    output.insert(QStringLiteral("save_log"), true);
    demo.insert(QStringLiteral("output"), output);
    const QString baseName =
        QStringLiteral("held-%1").arg(QFileInfo(dir.path()).fileName().right(6));
    const QString setupFile = SetupFixture::writeSetup(
        disk.path() + QStringLiteral("/%1.measurementsetup").arg(baseName), demo);
    const QString userScript = disk.path() + QStringLiteral("/%1.measurement.lua").arg(baseName);
    SetupFixture::writeFile(userScript, "user_runs = (user_runs or 0) + 1\n");

    LogRecorder log;
    auto setup = std::make_unique<MeasurementSetup>(setupFile, true);
    Arrivals raw;
    Arrivals averages;
    Arrivals spectra;
    // Made before the threads that tick into it start (ThreadSanitizer does not see Qt's own
    // hand-over of the timer).
    Arrivals processingTicks;
    QElapsedTimer started;
    started.start();
    const auto now = [&started] { return started.elapsed(); };
    // On the senders' threads: a test thread busy with the client delays nothing measured here.
    QObject::connect(
        setup->instrument(), &AbstractInstrument::measuredRecord, setup->instrument(),
        [&] { raw.arrived(now()); }, Qt::DirectConnection);
    QObject::connect(
        setup->dataproc(), &Dataproc::newFullRecord, setup->dataproc(),
        [&] { averages.arrived(now()); }, Qt::DirectConnection);
    QObject::connect(
        setup->inversionQueue(), &SpectMath::InversionQueue::resultReady, setup->inversionQueue(),
        [&] { spectra.arrived(now()); }, Qt::DirectConnection);
    AbstractInstrument *instrument = setup->instrument();
    Dataproc *dataproc = setup->dataproc();
    QMetaObject::invokeMethod(
        instrument,
        [instrument, userScript] { instrument->scriptable()->setUserScript(userScript); },
        Qt::QueuedConnection);
    setup->start();
    // A tick every tenth of a second on the inversion queue's thread, which comes while nothing
    // holds that thread. (The queue's own reports rest while it has no block to invert, as it may
    // not for a few seconds after a processor's reload has broken the stream.)
    QTimer ticker;
    ticker.setInterval(100);
    QObject::connect(
        &ticker, &QTimer::timeout, &ticker, [&] { processingTicks.arrived(now()); },
        Qt::DirectConnection);
    // The queue is on its thread once the setup has started.
    ASSERT_NE(setup->inversionQueue()->thread(), QThread::currentThread());
    ticker.moveToThread(setup->inversionQueue()->thread());
    QMetaObject::invokeMethod(&ticker, qOverload<>(&QTimer::start), Qt::QueuedConnection);
    // Back on this thread before the setup stops, also when the test ends early.
    const auto bringTickerHome = [&ticker, home = QThread::currentThread()] {
        if (ticker.thread() != home) {
            QMetaObject::invokeMethod(
                &ticker,
                [&ticker, home] {
                    ticker.stop();
                    ticker.moveToThread(home);
                },
                Qt::BlockingQueuedConnection);
        }
    };
    const auto tickerHome = qScopeGuard(bringTickerHome);
    StreamingClient streaming(QStringLiteral("tessaro-") + baseName, started);
    ASSERT_TRUE(streaming.isConnected());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            streaming.poll();
            return raw.count() >= 20 && averages.count() >= 10 && spectra.count() >= 4 &&
                   streaming.raw.count() >= 20 && streaming.answers.count() >= 2;
        },
        120'000))
        << raw.count() << " raw, " << averages.count() << " averages, " << spectra.count()
        << " spectra, " << streaming.raw.count() << " raw and " << streaming.answers.count()
        << " answers at the client";

    // Every path the program uses on the disk, and all of them.
    const QStringList paths{QStringLiteral("/%1.measurementsetup").arg(baseName),
                            QStringLiteral("/%1*.state*").arg(baseName),
                            QStringLiteral("/%1.measurement.lua").arg(baseName),
                            QStringLiteral("/data"),
                            QStringLiteral("/data/*"),
                            QStringLiteral("/orvo-demo/*"),
                            QStringLiteral("/inverters/*")};
    struct Hold
    {
        QString name;
        QList<FaultDisk::Rule> rules;
    };
    QList<Hold> holds;
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        holds.append({QString::fromLatin1(FaultDisk::callName(call)),
                      {FaultDisk::Rule{call, FaultDisk::Fault::Hang, 1, 0, QString(), -1}}});
    }
    for (const QString &path : paths) {
        Hold hold{path, {}};
        for (const FaultDisk::Call call : FaultDisk::allCalls()) {
            hold.rules.append(FaultDisk::Rule{call, FaultDisk::Fault::Hang, 1, 0, path, -1});
        }
        holds.append(hold);
    }

    TestSupport::HangGuard guard(disk, std::chrono::minutes(10));
    double flowTarget = 1.5;
    qint64 longestRawGap = 0;
    const int spectraAtFirstHold = spectra.count();
    for (const Hold &hold : holds) {
        SCOPED_TRACE(hold.name.toStdString());
        for (const FaultDisk::Rule &rule : hold.rules) {
            ASSERT_GE(disk.inject(rule), 0);
        }
        const qint64 from = now();
        const int spectraBefore = spectra.count();
        // What reads or writes a file of the disk while it holds: a new value to keep (the
        // state file is written at the next opmode switch), the user script run.
        flowTarget += 0.25;
        setup->varStore()->set(QStringLiteral("flow_target"), QVariantList{flowTarget});
        QMetaObject::invokeMethod(
            instrument, [instrument] { instrument->scriptable()->runUserScript("manual"); },
            Qt::QueuedConnection);
        if (reloadScripts) {
            QMetaObject::invokeMethod(
                instrument, [instrument] { instrument->scriptable()->reloadScript(); },
                Qt::QueuedConnection);
            QMetaObject::invokeMethod(dataproc, &Dataproc::reloadScript, Qt::QueuedConnection);
        }
        streaming.runFor(kHoldMs);
        const qint64 to = now();
        disk.clearRules();
        longestRawGap = std::max(longestRawGap, raw.longestGap(from, to));
        EXPECT_LT(raw.longestGap(from, to), kLongestGapMs);
        EXPECT_LT(averages.longestGap(from, to), kLongestGapMs);
        // A processor's reload runs the new script's start on its thread once the package has
        // been read, which on a loaded machine delays a tick by a second or so; a thread the
        // disk held would miss the ticks of the whole hold.
        EXPECT_LT(processingTicks.longestGap(from, to),
                  reloadScripts ? kLongestGapMs + 1000 : kLongestGapMs);
        EXPECT_LT(streaming.raw.longestGap(from, to), kLongestGapMs);
        // A reload ends every client's interpreter; the next answer waits for a new one, which
        // starts at a lower priority than the measurement.
        EXPECT_LT(streaming.answers.longestGap(from, to),
                  reloadScripts ? kLongestGapMs + 3000 : kLongestGapMs + 1000);
        // Spectra of the blocks measured meanwhile (one opmode in three has none). A reload
        // breaks the stream, and the blocks around a break wait for the offsets after it: their
        // spectra may come after the hold, and are counted over the whole run.
        if (!reloadScripts) {
            EXPECT_GT(spectra.count(), spectraBefore);
        }
        // The disk answers again for a while.
        streaming.runFor(1000);
    }
    EXPECT_FALSE(guard.hadToRelease()) << "a thread waited for the disk";
    EXPECT_EQ(streaming.wrongAnswers(), 0);
    // Spectra went on through the holds: one cycle of the sequence (6 s) gives two.
    EXPECT_GE(spectra.count() - spectraAtFirstHold, int(holds.size()))
        << spectra.count() - spectraAtFirstHold << " spectra over " << holds.size() << " holds";
    bringTickerHome();
    std::cout << "longest raw gap " << longestRawGap << " ms, " << streaming.answers.count()
              << " answers, the longest after " << streaming.longestAnswerMs() << " ms\n";
    setup->stopAndWait();
    EXPECT_EQ(setup->linesLostAtStop(), 0);
}

// The scripts' hooks of the demo package read the package at every record: a module that fails
// (so that each require reads it again), a module that is not there, a module kept once loaded
// and, with the older interface, a file run by load_packfile. Each hook logs what it read every
// fifth call.
struct PackageReads
{
    const char *name;
    bool olderInterface;
};

class ScriptsOnAHeldPackage : public ::testing::TestWithParam<PackageReads>
{
};

// The package's folder stops answering once the setup is loaded: the measurement starts, and
// every require and load_packfile of the hooks answers from the copy the load took, as the
// package answered; nothing measured waits, and no call reaches the package's disk.
TEST_P(ScriptsOnAHeldPackage, RequireAndLoadPackfileAnswerFromMemory)
{
    SetupFixture::registerMetaTypes();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString package = disk.path() + QStringLiteral("/orvo-demo");
    SetupFixture::copyFolder(QDir(SetupFixture::kExamples).filePath(QStringLiteral("orvo-demo")),
                             package);
    SetupFixture::writeFile(package + QStringLiteral("/lib/again.lua"), "error('read again')\n");
    SetupFixture::writeFile(package + QStringLiteral("/lib/kept.lua"),
                            "loads = (loads or 0) + 1\nreturn {name = 'kept'}\n");
    SetupFixture::writeFile(package + QStringLiteral("/lib/old_lib.lua"),
                            "old_runs = (old_runs or 0) + 1\n");
    const QByteArray reads = "local _, again = pcall(require, 'lib/again.lua')\n"
                             "local _, missing = pcall(require, 'lib/missing.lua')\n"
                             "local kept = require('lib/kept.lua').name .. loads\n";
    if (GetParam().olderInterface) {
        ASSERT_TRUE(QFile::remove(package + QStringLiteral("/measurement_init.lua")));
        SetupFixture::writeFile(
            package + QStringLiteral("/measurement.lua"),
            "function change_opmode(previous, current)\n"
            "  set_measurements_valid(false)\n"
            "  wait(1000)\n"
            "  set_measurements_valid(true)\n"
            "end\n"
            "local calls = 0\n"
            "function process_parameters(d)\n"
            "  calls = calls + 1\n" +
                reads +
                "  load_packfile('lib/old_lib.lua')\n"
                "  local _, gone = pcall(load_packfile, 'lib/missing.lua')\n"
                "  if calls % 5 == 0 and old_runs == calls then\n"
                "    log('instrument: ' .. again .. ' | ' .. missing .. ' | ' .. kept .. ' | ' .. "
                "gone)\n"
                "  end\n"
                "end\n");
    } else {
        QFile init(package + QStringLiteral("/measurement_init.lua"));
        ASSERT_TRUE(init.open(QIODevice::Append));
        init.write("local calls = 0\n"
                   "function tessaro.on_raw_record(d)\n"
                   "  calls = calls + 1\n" +
                   reads +
                   "  if calls % 5 == 0 then\n"
                   "    tessaro.log('instrument: ' .. again .. ' | ' .. missing .. ' | ' .. kept)\n"
                   "  end\n"
                   "end\n");
    }
    {
        QFile init(package + QStringLiteral("/dataproc_init.lua"));
        ASSERT_TRUE(init.open(QIODevice::Append));
        init.write("local marked = tessaro.on_final_record\n"
                   "function tessaro.on_final_record(rec, vars)\n"
                   "  marked(rec, vars)\n" +
                   reads +
                   "  tessaro.log('processor: ' .. again .. ' | ' .. missing .. ' | ' .. kept)\n"
                   "end\n");
    }
    const QString missing =
        QStringLiteral("File \"%1/lib/missing.lua\" does not exist").arg(package);
    const QString answers =
        QStringLiteral("instrument/lib/again.lua:1: read again | %1 | kept1").arg(missing);
    const QString instrumentLine =
        QStringLiteral("instrument: ") + answers +
        (GetParam().olderInterface ? QStringLiteral(" | ") + missing : QString());
    const QString processorLine = QStringLiteral("processor: ") + answers;

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QVariantMap demo = Spectrometer::readYamlFile(
        SetupFixture::copyDemo(dir, QStringLiteral("demo.measurementsetup"),
                               {{QStringLiteral("sequence"),
                                 QVariantList{QVariantList{"ions", 2}, QVariantList{"particles", 2},
                                              QVariantList{"offset", 2}}}}));
    demo.insert(QStringLiteral("spectrometer"), package);
    // The local socket is named after the setup file.
    const QString baseName =
        QStringLiteral("package-%1-%2")
            .arg(QLatin1String(GetParam().name), QFileInfo(dir.path()).fileName().right(6));
    const QString setupFile = SetupFixture::writeSetup(
        dir.filePath(QStringLiteral("%1.measurementsetup").arg(baseName)), demo);

    LogRecorder log;
    const auto count = [&log](const QString &message) {
        const std::vector<LogRecorder::Line> lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const LogRecorder::Line &line) {
            return line.message == message;
        });
    };
    auto setup = std::make_unique<MeasurementSetup>(setupFile, true);
    QList<int> rules;
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        rules.append(disk.inject(FaultDisk::Rule{call, FaultDisk::Fault::Hang, 1, 0,
                                                 QStringLiteral("/orvo-demo*"), -1}));
        ASSERT_GE(rules.last(), 0);
    }
    TestSupport::HangGuard guard(disk, std::chrono::minutes(2));
    QElapsedTimer clock;
    clock.start();
    Arrivals raw;
    QObject::connect(
        setup->instrument(), &AbstractInstrument::measuredRecord, setup->instrument(),
        [&] { raw.arrived(clock.elapsed()); }, Qt::DirectConnection);
    setup->start();
    // Records for seconds, the hooks' lines of several records and blocks meanwhile.
    const bool read = QTest::qWaitFor(
        [&] {
            return raw.count() >= 40 && count(instrumentLine) >= 5 && count(processorLine) >= 2;
        },
        60'000);
    // A client's code runs in a helper process, which the driver waits for as it starts: the
    // helper gets the package from the copy too.
    QString clientAnswer;
    if (auto client = RemoteClient::local(QStringLiteral("tessaro-") + baseName);
        client->isConnected() && !client->readGreeting().isEmpty()) {
        client->request(QStringLiteral("execute_script"),
                        {{QStringLiteral("script"),
                          QStringLiteral("local _, e = pcall(require, 'lib/missing.lua') "
                                         "return require('lib/kept.lua').name .. ' ' .. e")}},
                        1);
        for (QVariantMap frame = client->next(60'000).toMap(); !frame.isEmpty();
             frame = client->next(60'000).toMap()) {
            if (frame.value(QStringLiteral("id")).toInt() == 1) {
                clientAnswer = frame.value(QStringLiteral("result")).toList().value(0).toString();
                break;
            }
        }
    }
    const qint64 end = clock.elapsed();
    quint64 held = 0;
    for (const int rule : rules) {
        held += disk.seen(rule);
    }
    disk.clearRules();
    EXPECT_TRUE(read) << raw.count() << " raw records; the log:\n"
                      << log.atOrAbove(7).toStdString();
    EXPECT_EQ(clientAnswer, QStringLiteral("kept ") + missing);
    EXPECT_EQ(held, 0U) << "calls reached the package's disk";
    ASSERT_GT(raw.count(), 0);
    EXPECT_LT(raw.longestGap(raw.first(), end), kLongestGapMs);
    EXPECT_FALSE(guard.hadToRelease()) << "a thread waited for the disk";
    setup->stopAndWait();
}

INSTANTIATE_TEST_SUITE_P(Interfaces, ScriptsOnAHeldPackage,
                         ::testing::Values(PackageReads{"tessaro_table", false},
                                           PackageReads{"older_interface", true}),
                         [](const ::testing::TestParamInfo<PackageReads> &param) {
                             return std::string(param.param.name);
                         });

TEST(MeasurementOnAHeldDisk, NothingTheDiskHoldsStopsTheClientsOrTheInversion)
{
    measureWhileEachPathIsHeld(false);
}

// The scripts' reloads read the package as file jobs: the old scripts run on until it has been
// read.
TEST(MeasurementOnAHeldDisk, AReloadOfTheScriptsWaitsForNoDisk)
{
    measureWhileEachPathIsHeld(true);
}

// The kelmar-sim program serving the Kelmar demo's package on a free port of loopback; ended
// with the test.
class KelmarSimProcess
{
public:
    KelmarSimProcess()
    {
        m_process.start(QStringLiteral(KELMAR_SIM_PROGRAM),
                        {QStringLiteral("--package"),
                         QDir(SetupFixture::kExamples).filePath(QStringLiteral("kelmar-demo")),
                         QStringLiteral("--port"), QStringLiteral("0"),
                         QStringLiteral("--udp-port"), QStringLiteral("0")});
        if (!m_process.waitForStarted() ||
            !QTest::qWaitFor([&] { return m_process.canReadLine(); }, 30'000)) {
            return;
        }
        const QByteArray tcpLine = m_process.readLine().trimmed();
        if (tcpLine.startsWith("tcp ")) {
            m_address = QStringLiteral("127.0.0.1:") + QString::fromLatin1(tcpLine.mid(4));
        }
    }
    ~KelmarSimProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(30'000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // "127.0.0.1:<port>"; empty when the program did not start.
    QString address() const { return m_address; }

private:
    QProcess m_process;
    QString m_address;
};

// One folder of the Kelmar demo on the disk, and what the program says once a call on it has
// been held for a few seconds while it measures.
struct KelmarFolder
{
    const char *name;
    // Below the disk: the folder and everything in it.
    const char *pattern;
    // The beginning of the line that says the hold (%1 the disk); none for a folder read only at
    // the load, which the measurement then never touches.
    const char *said;
};

const KelmarFolder kKelmarFolders[] = {
    // The setup file and the state file beside it, with its temporaries.
    {"setup_folder", "/held.*", "The state file %1/held.state has not been written for "},
    {"package", "/kelmar-demo*", nullptr},
    {"inverters", "/inverters*", nullptr},
    {"data_folder", "/kelmar-data*", "The file output has written nothing for "},
};

void PrintTo(const KelmarFolder &folder, std::ostream *out)
{
    *out << folder.name;
}

class KelmarOnAHeldDisk : public ::testing::TestWithParam<KelmarFolder>
{
};

// The Kelmar demo against kelmar-sim with its setup, state file, package, inverters and data
// folder on the disk. Each kind of call is held in turn on one folder for a while, then every
// call on it for good: samples keep coming, block records begin during every hold, the hold is
// said within 15 s where the measurement meets it, and the stop ends within its bounds. One
// folder per case, so that the cases run side by side.
TEST_P(KelmarOnAHeldDisk, SamplesAndBlocksKeepComingAndTheStopEnds)
{
    const KelmarFolder &folder = GetParam();
    SetupFixture::registerMetaTypes();
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    KelmarSimProcess simulator;
    ASSERT_FALSE(simulator.address().isEmpty()) << "kelmar-sim did not start";
    SetupFixture::copyFolder(QDir(SetupFixture::kExamples).filePath(QStringLiteral("kelmar-demo")),
                             disk.backingPath() + QStringLiteral("/kelmar-demo"));
    SetupFixture::copyFolder(QDir(SetupFixture::kExamples).filePath(QStringLiteral("inverters")),
                             disk.backingPath() + QStringLiteral("/inverters"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QVariantMap demo = Spectrometer::readYamlFile(SetupFixture::copyDemo(
        dir, QStringLiteral("kelmar-demo.measurementsetup"),
        {{QStringLiteral("address"), simulator.address()},
         {QStringLiteral("sequence"),
          QVariantList{QVariantList{"ions", 3}, QVariantList{"offset", 2}}}}));
    demo.insert(QStringLiteral("spectrometer"), disk.path() + QStringLiteral("/kelmar-demo"));
    demo.insert(QStringLiteral("inverters"), disk.path() + QStringLiteral("/inverters"));
    SetupFixture::writeSetup(disk.backingPath() + QStringLiteral("/held.measurementsetup"), demo);

    LogRecorder log;
    auto setup = std::make_unique<MeasurementSetup>(
        disk.path() + QStringLiteral("/held.measurementsetup"), false);
    ASSERT_EQ(setup->family(), MeasurementSetup::Kelmar);
    ASSERT_EQ(setup->dataFolder(), disk.path() + QStringLiteral("/kelmar-data"));
    QElapsedTimer clock;
    clock.start();
    const auto now = [&clock] { return clock.elapsed(); };
    Arrivals samples;
    Arrivals blocks;
    // On the processor's thread: a test thread that waits delays nothing measured here.
    const int blockVariant = setup->blockVariant();
    QObject::connect(
        setup->dataproc(), &Dataproc::newFullRecord, setup->dataproc(),
        [&, blockVariant](const FullRecordPointer &record) {
            (record->head->variant == blockVariant ? blocks : samples).arrived(now());
        },
        Qt::DirectConnection);
    setup->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return samples.count() >= 20 && blocks.count() >= 2; },
                                60'000 * TestSupport::kTimeScale))
        << samples.count() << " samples, " << blocks.count() << " blocks; the log:\n"
        << log.atOrAbove(4).toStdString();
    const auto blocksBetween = [&blocks](qint64 from, qint64 to) {
        return blocks.countBefore(to) - blocks.countBefore(from);
    };

    const QString pattern = QLatin1String(folder.pattern);
    TestSupport::HangGuard guard(disk, std::chrono::minutes(10));
    qint64 longestGap = 0;
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        SCOPED_TRACE(FaultDisk::callName(call));
        const int rule = disk.injectFrom(call, FaultDisk::Fault::Hang, 1, pattern);
        const qint64 from = now();
        QTest::qWait(kKelmarHoldMs);
        const qint64 to = now();
        disk.clearRules();
        longestGap = std::max(longestGap, samples.longestGap(from, to));
        EXPECT_LT(samples.longestGap(from, to), kLongestGapMs) << disk.seen(rule) << " calls held";
        // The sequence begins a block every two or three seconds.
        EXPECT_GE(blocksBetween(from, to), 1) << disk.seen(rule) << " calls held";
        // The disk answers again for a while.
        QTest::qWait(1000);
    }

    // Every call on the folder held for good, through the stop.
    QList<int> rules;
    for (const FaultDisk::Call call : FaultDisk::allCalls()) {
        rules.append(disk.injectFrom(call, FaultDisk::Fault::Hang, 1, pattern));
        ASSERT_GE(rules.last(), 0);
    }
    const qint64 heldFrom = now();
    const QString said =
        folder.said ? QString::fromLatin1(folder.said).arg(disk.path()) : QString();
    const auto saidAt = [&]() -> qint64 {
        for (const LogRecorder::Line &line : log.lines()) {
            if (line.level <= 4 && line.message.startsWith(said)) {
                return now() - heldFrom;
            }
        }
        return -1;
    };
    qint64 saidAfterMs = -1;
    const bool kept = QTest::qWaitFor(
        [&] {
            if (!said.isEmpty() && saidAfterMs < 0) {
                saidAfterMs = saidAt();
            }
            return blocksBetween(heldFrom, now()) >= 4 && (said.isEmpty() || saidAfterMs >= 0);
        },
        40'000 * TestSupport::kTimeScale);
    EXPECT_TRUE(kept) << blocksBetween(heldFrom, now()) << " blocks begun since the hold";
    longestGap = std::max(longestGap, samples.longestGap(heldFrom, now()));
    EXPECT_LT(samples.longestGap(heldFrom, now()), kLongestGapMs);
    if (!said.isEmpty()) {
        EXPECT_GE(saidAfterMs, 0) << "not said: " << said.toStdString() << "\n"
                                  << log.atOrAbove(4).toStdString();
        EXPECT_LT(saidAfterMs, 15'000 * TestSupport::kTimeScale);
    } else {
        // Read only at the load: the measurement never waits for it.
        quint64 held = 0;
        for (const int rule : rules) {
            held += disk.seen(rule);
        }
        EXPECT_EQ(held, 0U) << "calls reached the folder while measuring";
    }

    QElapsedTimer stopping;
    stopping.start();
    setup->stopAndWait();
    setup.reset();
    const qint64 stopMs = stopping.elapsed();
    // The file output's stall bound (30 s) and the components' stop, with room for a loaded
    // machine; a stop that waited for the disk would wait for the guard's ten minutes.
    EXPECT_LT(stopMs, 45'000 * TestSupport::kTimeScale);
    EXPECT_FALSE(guard.hadToRelease()) << "a thread waited for the disk";
    std::cout << folder.name << ": longest gap of the samples " << longestGap << " ms, "
              << blocksBetween(heldFrom, now()) << " blocks begun while held for good, said after "
              << saidAfterMs << " ms, stop " << stopMs << " ms\n";

    // Let go, what the disk held ends by itself, before the disk goes.
    disk.clearRules();
    disk.release();
    EXPECT_TRUE(QTest::qWaitFor([] { return ComponentStopper::threadsLeftRunning() == 0; },
                                60'000 * TestSupport::kTimeScale));
    TestSupport::settleFileJobs();
}

INSTANTIATE_TEST_SUITE_P(Folders, KelmarOnAHeldDisk, ::testing::ValuesIn(kKelmarFolders),
                         [](const ::testing::TestParamInfo<KelmarFolder> &param) {
                             return std::string(param.param.name);
                         });

} // namespace
