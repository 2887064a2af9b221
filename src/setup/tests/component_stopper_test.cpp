#include "setup/component_stopper.h"

#include "remoteserver/tests/remote_client.h"
#include "setup/tests/measurement_setup_fixture.h"
#include "support/error_message.h"
#include "support/foreign_account.h"
#include "support/qt_print.h"
#include "support/fault_disk.h"
#include "support/slow_disk.h"
#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace Spectrometer;
using namespace SetupFixture;

// The stops of whole measurements run through MeasurementSetup, which wires them.
class ComponentStopperTest : public MeasurementSetupTest
{
};

// Plain objects on threads of their own stand for the components: what the stopper does with
// components of any kind.
class ComponentStopperOrderTest : public ::testing::Test
{
protected:
    enum Name
    {
        Instrument,
        Dataproc,
        Queue,
        FileOutput,
        RemoteServer,
        kCount
    };
    static constexpr const char *kThreadNames[kCount] = {"instrument", "dataproc", "queue",
                                                         "fileoutput", "remote"};

    // One component per name, each on its own thread, adopted by the stopper. Each records
    // whether its owner's handle was let go before it was destroyed, and when it was destroyed.
    void SetUp() override
    {
        for (int i = 0; i < kCount; ++i) {
            auto *thread = new QThread();
            // As the measurement names them.
            thread->setObjectName(QLatin1String(kThreadNames[i]));
            threads[i] = thread;
            stopper.adoptThread(thread, i == FileOutput ? ComponentStopper::ThreadRole::FileOutput
                                                        : ComponentStopper::ThreadRole::Component);
            auto *object = new QObject();
            object->moveToThread(thread);
            objects[i] = object;
            QObject::connect(
                object, &QObject::destroyed, object,
                [this, i] {
                    const QMutexLocker lock(&mutex);
                    destroyed.push_back(i);
                    handleEmptyAtDestruction[i] = !handles[i];
                },
                Qt::DirectConnection);
            handles[i] = object;
            thread->start();
        }
    }

    ComponentStopper::Component component(int i)
    {
        return {objects[i], [this, i] { handles[i] = nullptr; }};
    }

    ComponentStopper::Components components(std::shared_ptr<WriterBacklog> backlog = {})
    {
        return {component(Instrument), component(Dataproc),     component(Queue),
                component(FileOutput), component(RemoteServer), std::move(backlog)};
    }

    ComponentStopper stopper;
    QPointer<QThread> threads[kCount];
    QPointer<QObject> objects[kCount];
    // The owner's typed handles; emptied by the components' letGo.
    std::atomic<QObject *> handles[kCount] = {};
    QMutex mutex;
    std::vector<int> destroyed;                 // guarded by mutex
    bool handleEmptyAtDestruction[kCount] = {}; // guarded by mutex
};

TEST_F(ComponentStopperOrderTest, DeletesInTheOrderOfTheDataFlowAndEndsTheThreads)
{
    QSignalSpy stopped(&stopper, &ComponentStopper::stopped);
    stopper.stop(components());
    EXPECT_TRUE(stopper.isStopping());
    EXPECT_EQ(handles[Instrument].load(), nullptr) << "the instrument leaves its handle at once";
    stopper.stopAndWait();
    EXPECT_FALSE(stopper.isStopping());
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_TRUE(stopper.isFileOutputGone());
    EXPECT_EQ(stopper.linesLostAtStop(), 0);
    for (int i = 0; i < kCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(objects[i].isNull());
        EXPECT_TRUE(threads[i].isNull()) << "an ended thread is deleted";
    }
    const QMutexLocker lock(&mutex);
    ASSERT_EQ(destroyed.size(), std::size_t(kCount));
    // The senders one after the other; the receivers, each on its own thread, after them.
    EXPECT_EQ(destroyed[0], Instrument);
    EXPECT_EQ(destroyed[1], Dataproc);
    EXPECT_EQ(destroyed[2], Queue);
    EXPECT_TRUE((destroyed[3] == FileOutput && destroyed[4] == RemoteServer) ||
                (destroyed[3] == RemoteServer && destroyed[4] == FileOutput));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_TRUE(handleEmptyAtDestruction[i]) << "component " << i;
    }
}

// A file output that takes its lines, but so slowly that what it holds would keep the stop for
// far longer than a service manager waits: the stop gives up at its bound, counts what is left
// per file and says so, although the writer still makes progress.
TEST_F(ComponentStopperOrderTest, AFileOutputThatWritesTooSlowlyIsGivenUpAtTheDrainsBound)
{
    LogRecorder log;
    const auto backlog = std::make_shared<WriterBacklog>();
    backlog->setFiles({{WriterBacklog::rawKey(), {{QStringLiteral("/data/raw.rawdata"), true}}},
                       {WriterBacklog::logKey(), {{QStringLiteral("/data/program.log"), false}}}});
    constexpr int kQueued = 1000;
    for (int i = 0; i < kQueued; ++i) {
        backlog->queued(WriterBacklog::rawKey());
    }
    backlog->queued(WriterBacklog::logKey());
    // The writer's thread takes one line each 20 ms; its deletion waits behind the lines, as a
    // file output's does behind the records queued to it.
    std::atomic<bool> hurry{false};
    QMetaObject::invokeMethod(
        objects[FileOutput].data(),
        [&backlog, &hurry] {
            while (backlog->left() > 0) {
                backlog->taken(backlog->left() > 1 ? WriterBacklog::rawKey()
                                                   : WriterBacklog::logKey());
                if (!hurry) {
                    QThread::msleep(20);
                }
            }
        },
        Qt::QueuedConnection);
    // The other components go at once: their bound, which the writer's wait follows, only keeps a
    // loaded machine (sanitizers, busy cores) from making one of them late.
    stopper.setComponentStopMs(2000);
    stopper.setWriterDrainMs(3000);
    stopper.stop(components(backlog));
    stopper.stopAndWait();
    hurry = true;

    const qint64 lost = stopper.linesLostAtStop();
    EXPECT_GT(lost, 0);
    EXPECT_LT(lost, kQueued + 1) << "the writer took lines while the stop waited";
    const QRegularExpression rawLost(
        QStringLiteral("^The stop gave up on the file output: (\\d+) lines not written into "
                       "\"/data/raw.rawdata\". Data was lost!$"));
    qint64 rawCount = 0;
    for (const auto &line : log.lines()) {
        const auto match = rawLost.match(line.message);
        if (line.level == 3 && match.hasMatch()) {
            rawCount = match.captured(1).toLongLong();
        }
    }
    EXPECT_GE(rawCount, lost - 1) << log.atOrAbove(3).toStdString();
    EXPECT_LE(rawCount, lost);
    EXPECT_TRUE(log.contains(3, QStringLiteral("The file output did not write what it held "
                                               "within 3 s of the stop; the stop gave up on %1 "
                                               "lines and records it still held.")
                                    .arg(lost)))
        << log.atOrAbove(3).toStdString();
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
    // The writer, let go, ends; its thread goes by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return threads[FileOutput].isNull(); }, 60'000));
}

TEST_F(ComponentStopperOrderTest, NothingOnAnotherThreadStopsAtOnce)
{
    ComponentStopper alone;
    QSignalSpy stopped(&alone, &ComponentStopper::stopped);
    auto *here = new QObject();
    const QPointer<QObject> watched = here;
    bool letGo = false;
    alone.stop({{here, [&letGo] { letGo = true; }}, {}, {}, {}, {}, {}});
    EXPECT_FALSE(alone.isStopping());
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_TRUE(watched.isNull());
    EXPECT_TRUE(letGo);
    stopper.stop(components());
    stopper.stopAndWait();
}

TEST_F(ComponentStopperTest, AComponentThatDoesNotStopInTimeIsReportedAndTheStopGoesOn)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    setup->start();
    // The instrument's thread is stuck a little longer than the components are given.
    QSemaphore entered;
    QSemaphore never;
    QMetaObject::invokeMethod(
        setup->instrument(),
        [&] {
            entered.release();
            never.tryAcquire(1, ComponentStopper::kComponentStopMs + 1000);
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(entered.tryAcquire(1, 5000));
    setup->stopAndWait();

    EXPECT_TRUE(log.contains(6, QStringLiteral("Waiting for components to stop")));
    bool reported = false;
    for (const auto &line : log.lines()) {
        reported |=
            line.level == 3 && line.message.startsWith(QStringLiteral(
                                   "Possible software bug: Unable to stop components (instrument"));
    }
    EXPECT_TRUE(reported) << log.atOrAbove(3).toStdString();
    // Once unstuck, the instrument went with its thread, within the wait for the threads.
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_EQ(setup->instrument(), nullptr);
    EXPECT_FALSE(log.contains(3, QStringLiteral("Possible software bug: Failed to kill a thread")));
}

TEST_F(ComponentStopperTest, AComponentOnItsWayOutIsNotReachedThroughTheSetup)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    setup->start();
    // Both receivers' threads are held, so each receiver stays whole with its deletion pending
    // while the event loop runs between the stop's steps. A handler run then must not reach a
    // component on its way out through the setup: once its thread deletes it, it is no longer of
    // its type.
    QSemaphore held;
    QSemaphore released;
    for (QObject *receiver : {static_cast<QObject *>(setup->fileOutput()),
                              static_cast<QObject *>(setup->remoteServer())}) {
        QMetaObject::invokeMethod(
            receiver,
            [&] {
                held.release();
                released.acquire();
            },
            Qt::QueuedConnection);
    }
    ASSERT_TRUE(held.tryAcquire(2, 10'000));
    // The stop says it waits once the senders are gone and the receivers' deletion is posted.
    bool probed = false;
    QObject *reachedFiles = nullptr;
    QObject *reachedRemote = nullptr;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        if (probed || !log.contains(6, QStringLiteral("Waiting for components to stop"))) {
            return;
        }
        probed = true;
        reachedFiles = setup->fileOutput();
        reachedRemote = setup->remoteServer();
        EXPECT_EQ(setup->instrument(), nullptr);
        EXPECT_EQ(setup->dataproc(), nullptr);
        EXPECT_EQ(setup->inversionQueue(), nullptr);
        released.release(2);
    });
    probe.start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    setup->stop();
    const bool ended = stopped.wait(60'000);
    if (!probed) {
        released.release(2);
    }
    ASSERT_TRUE(ended || stopped.wait(60'000));
    EXPECT_TRUE(probed);
    EXPECT_EQ(reachedFiles, nullptr);
    EXPECT_EQ(reachedRemote, nullptr);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
}

TEST_F(ComponentStopperTest, StopWithoutStartDeletesTheComponents)
{
    const auto setup = load(orvoSetup());
    const int threads = threadCount();
    setup->stopAndWait();
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(setup->instrument() || setup->inversionQueue() || setup->remoteServer());
    // The queue's workers are gone. A thread waited for has ended its work but leaves the
    // process's list of threads a moment later (slower under ThreadSanitizer), so that is waited
    // for; workers that never ended would hold the test to its time limit.
    while (threadCount() >= threads) {
        QThread::yieldCurrentThread();
    }
    EXPECT_LT(threadCount(), threads);
}

// The stop runs no event loop of its own: an event posted before it (a click, a timer) runs
// between its steps, never inside one, and a second stop then only waits for the same end.
TEST_F(ComponentStopperTest, EventsDuringAStopRunBetweenItsStepsAndASecondStopWaitsForTheSameEnd)
{
    const auto setup = load(orvoSetup());
    setup->start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    bool insideStop = false;
    bool ranInsideStop = false;
    bool ran = false;
    QObject context;
    QTimer::singleShot(0, &context, [&] {
        ran = true;
        ranInsideStop = insideStop;
        EXPECT_TRUE(setup->isStopping());
        setup->stop();
    });
    insideStop = true;
    setup->stop();
    insideStop = false;
    EXPECT_FALSE(ran) << "the posted event ran inside stop()";
    EXPECT_TRUE(setup->isStopping());
    EXPECT_EQ(setup->instrument(), nullptr) << "the instrument leaves its handle at once";
    setup->stop();
    ASSERT_TRUE(stopped.wait(60'000));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ranInsideStop);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(setup->isStopping());
    QCoreApplication::processEvents();
    EXPECT_EQ(stopped.count(), 1);
    setup->stop(); // once stopped, nothing
    EXPECT_EQ(stopped.count(), 1);
    // The next setup of the same name takes the socket and the data folder again.
    const auto next = load(orvoSetup(), true, QStringLiteral("next.measurementsetup"));
    EXPECT_NO_THROW(next->start());
    next->stopAndWait();
}

// The destructor (program exit) during a running stop finishes that stop, without an event
// loop: the components end on their own threads.
TEST_F(ComponentStopperTest, AStopWaitedForFinishesTheRunningStop)
{
    LogRecorder log;
    auto setup = load(orvoSetup());
    setup->start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    const QPointer<QObject> files = setup->fileOutput();
    setup->stop();
    ASSERT_TRUE(setup->isStopping());
    setup->stopAndWait();
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_TRUE(files.isNull());
    setup.reset();
    EXPECT_FALSE(log.atOrAbove(3).contains(QStringLiteral("Possible software bug")))
        << log.atOrAbove(3).toStdString();
}

// A component whose thread is held past the limit: the stop reports it and goes on without
// holding the event loop; the late component still goes within the grace time.
TEST_F(ComponentStopperTest, AComponentHeldPastTheLimitLeavesTheEventLoopRunning)
{
    LogRecorder log;
    const auto setup = load(orvoSetup());
    setup->setComponentStopMs(200);
    setup->start();
    QSemaphore entered;
    QSemaphore release;
    QMetaObject::invokeMethod(
        setup->instrument(),
        [&] {
            entered.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(entered.tryAcquire(1, 10'000));
    // The processor and the queue may go before the report; the instrument is held.
    const auto reported = [&] {
        for (const auto &line : log.lines()) {
            if (line.level == 3 &&
                line.message.startsWith(QStringLiteral(
                    "Possible software bug: Unable to stop components (instrument"))) {
                return true;
            }
        }
        return false;
    };
    // Runs between the stop's steps; lets the instrument go once the stop has reported it.
    int ticks = 0;
    bool released = false;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, &probe, [&] {
        ++ticks;
        if (!released && reported()) {
            released = true;
            release.release();
        }
    });
    probe.start();
    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    setup->stop();
    const bool ended = stopped.wait(60'000);
    if (!released) {
        release.release();
    }
    ASSERT_TRUE(ended || stopped.wait(60'000));
    EXPECT_TRUE(released) << log.atOrAbove(3).toStdString();
    EXPECT_GT(ticks, 1);
    EXPECT_EQ(setup->state(), MeasurementSetup::Stopped);
    EXPECT_FALSE(log.contains(3, QStringLiteral("Possible software bug: Failed to kill a thread")));
}

// A slow disk (every write 0.3 s: a network share, a failing stick) behind raw rows that come
// ten a second: the writer falls behind, and the stop waits while it takes lines, long past the
// components' limit, until every row sent before the stop is in the file.
TEST_F(ComponentStopperTest, TheStopWaitsWhileASlowDiskTakesLinesUntilEveryRowIsWritten)
{
    TestSupport::SlowDisk disk(300);
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    LogRecorder log;
    const QString folder = disk.path() + QStringLiteral("/data");
    const auto setup = load(orvoSetup(
        {{"output", QVariantMap{{"path", folder}, {"save_raw", true}, {"save_log", true}}}}));
    std::atomic<int> sent{0};
    QObject::connect(
        setup->instrument(), &AbstractInstrument::measuredRecord, setup->instrument(),
        [&sent](const RawRecordPointer &) { ++sent; }, Qt::DirectConnection);
    setup->start();
    const QString dataFolder = setup->dataFolder();
    const std::shared_ptr<WriterBacklog> backlog = setup->fileOutput()->backlog();
    // More than the components', the grace's and the threads' limits (17 s) take to write.
    ASSERT_TRUE(waitUntil([&] { return backlog->left() >= 80; }, 120'000)) << backlog->left();

    setup->stopAndWait();
    EXPECT_EQ(setup->linesLostAtStop(), 0);
    EXPECT_EQ(backlog->left(), 0) << [&] {
        QStringList left;
        for (const auto &file : backlog->leftByFile()) {
            left << QStringLiteral("%1: %2").arg(file.file).arg(file.lines);
        }
        return left.join(QLatin1String(", ")).toStdString();
    }();
    EXPECT_EQ(rawDataLines(dataFolder), sent.load())
        << QDir(dataFolder).entryList(QDir::Files).join(QLatin1Char(' ')).toStdString();
    bool saidWhatIsLeft = false;
    for (const auto &line : log.lines()) {
        saidWhatIsLeft = saidWhatIsLeft ||
                         (line.level == 5 &&
                          line.message.startsWith(QLatin1String("Waiting for the file output: ")));
        EXPECT_FALSE(line.message.startsWith(QLatin1String("Possible software bug: Unable")))
            << line.message.toStdString();
    }
    EXPECT_TRUE(saidWhatIsLeft) << log.atOrAbove(5).toStdString();
}

// A disk that takes nothing more (a hung share): the stop gives up after the bound, counts per
// file what it could not write, says so at error level and reports the count for the exit status.
TEST_F(ComponentStopperTest, TheStopGivesUpOnADiskThatTakesNothingAndCountsTheLinesPerFile)
{
    TestSupport::SlowDisk disk(0);
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    LogRecorder log;
    const QString folder = disk.path() + QStringLiteral("/data");
    const auto setup = load(orvoSetup(
        {{"output", QVariantMap{{"path", folder}, {"save_raw", true}, {"save_log", true}}}}));
    setup->setWriterStallMs(1000);
    const int threadsBefore = threadCount();
    setup->start();
    const QString dataFolder = setup->dataFolder();
    ASSERT_TRUE(waitUntil([&] { return rawDataLines(dataFolder) >= 3; }, 60'000));
    const std::shared_ptr<WriterBacklog> backlog = setup->fileOutput()->backlog();
    const QPointer<QObject> writer = setup->fileOutput();
    disk.freeze();
    ASSERT_TRUE(waitUntil([&] { return backlog->left() >= 10; }, 60'000));

    setup->stopAndWait();
    EXPECT_EQ(ComponentStopper::threadsLeftRunning(), 1);
    const qint64 lost = setup->linesLostAtStop();
    EXPECT_GE(lost, 10);
    const QString rawFile =
        QDir(dataFolder)
            .filePath(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd")) +
                      QStringLiteral(".rawdata"));
    const QRegularExpression rawLost(
        QStringLiteral("^The stop gave up on the file output: (\\d+) lines not written into "
                       "\"%1\". Data was lost!$")
            .arg(QRegularExpression::escape(rawFile)));
    qint64 rawLostCount = 0;
    for (const auto &line : log.lines()) {
        const auto match = rawLost.match(line.message);
        if (line.level == 3 && match.hasMatch()) {
            rawLostCount = match.captured(1).toLongLong();
        }
        EXPECT_FALSE(line.message.startsWith(QLatin1String("Possible software bug: Unable")))
            << line.message.toStdString();
    }
    EXPECT_GE(rawLostCount, 1) << log.atOrAbove(3).toStdString();
    EXPECT_LE(rawLostCount, lost);

    // Let go, the writer writes what it still held, and its thread ends and goes. It closes its
    // files (and may log) after it took its last line: the disk and the log recorder must outlive
    // it, and so must the program's loggers at its exit.
    disk.setDelayMs(0);
    EXPECT_TRUE(waitUntil([&] { return backlog->left() == 0; }, 60'000));
    ASSERT_TRUE(waitUntil([] { return ComponentStopper::threadsLeftRunning() == 0; }, 60'000));
    EXPECT_TRUE(writer.isNull());
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 60'000));
}

// A disk that stops answering, as a dead network share does (one call at a time, and the one
// under way never ends): neither the event loop of the thread that runs the measurement (the
// window's) nor its stop waits for it. The folder lock is looked at and given up on a thread of
// its own; the stop gives up on the file output, counts what it held and leaves the threads the
// disk holds to end by themselves.
TEST_F(ComponentStopperTest, AHungDiskHoldsNeitherTheEventLoopNorTheStop)
{
    using TestSupport::FaultDisk;
    FaultDisk disk(FaultDisk::Locks::Kept, FaultDisk::Serving::OneAtATime);
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    LogRecorder log;
    const auto setup = load(
        orvoSetup({{"output", QVariantMap{{"path", disk.path() + "/data"}, {"save_raw", true}}}}));
    setup->setLockCheckMs(50);
    setup->setWriterStallMs(1000);
    setup->start();
    // Read behind the disk: a look through it would wait as the program's would.
    const QString behind = disk.backingPath() + setup->dataFolder().mid(disk.path().size());
    ASSERT_TRUE(waitUntil([&] { return rawDataLines(behind) >= 3; }, 60'000));
    const int held = disk.injectFrom(FaultDisk::Call::Write, FaultDisk::Fault::Hang, 1);
    ASSERT_TRUE(waitUntil([&] { return disk.seen(held) >= 1; }, 60'000));

    // Should this thread wait for the disk after all, the disk is let go after a minute, so the
    // test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false; // guarded by mutex
    std::atomic<bool> rescued{false};
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!ended.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) {
            rescued = true;
            disk.clearRules();
        }
    });
    const auto finish = qScopeGuard([&] {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
    });

    // A hundred turns of the event loop, each 10 ms apart, while the lock is due for a look
    // every 50 ms.
    int turns = 0;
    QTimer turn;
    turn.setInterval(10);
    QObject::connect(&turn, &QTimer::timeout, &turn, [&turns] { ++turns; });
    turn.start();
    ASSERT_TRUE(waitUntil([&] { return turns >= 100 || rescued; }, 120'000));
    EXPECT_FALSE(rescued) << "the event loop waited for the disk";

    QSignalSpy stopped(setup.get(), &MeasurementSetup::stopped);
    setup->stop();
    ASSERT_TRUE(stopped.wait(120'000));
    EXPECT_FALSE(rescued) << "the stop waited for the disk";
    EXPECT_GT(setup->linesLostAtStop(), 0);
    EXPECT_GE(ComponentStopper::threadsLeftRunning(), 1) << "the file output, inside its write";
    EXPECT_TRUE(log.contains(3, QStringLiteral("The file output wrote nothing for 1 s; the stop "
                                               "gave up on %1 lines and records it still held.")
                                    .arg(setup->linesLostAtStop())))
        << log.atOrAbove(3).toStdString();

    // Let go, what the disk held ends by itself.
    disk.clearRules();
    EXPECT_TRUE(waitUntil([] { return ComponentStopper::threadsLeftRunning() == 0; }, 60'000));
}

TEST_F(ComponentStopperTest, DeleteComponentDeletesAtOnceOnlyInTheCallingThread)
{
    QPointer<QObject> here = new QObject;
    deleteComponent(here);
    EXPECT_TRUE(here.isNull());
    deleteComponent(QPointer<QObject>()); // nothing to do

    QThread thread;
    QPointer<QObject> there = new QObject;
    there->moveToThread(&thread);
    thread.start();
    deleteComponent(there);
    EXPECT_TRUE(QTest::qWaitFor([&] { return there.isNull(); }, 5000));
    thread.quit();
    thread.wait();
}

} // namespace
