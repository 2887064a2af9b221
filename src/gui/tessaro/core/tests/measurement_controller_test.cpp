// The measurement controller without a window: the demo setup measured in simulation from load to
// the end of its stop, a termination signal, what the program's end hears of it and the device's
// entries in the program log.

#include "gui/tessaro/core/measurement_controller.h"

#include "gui/tessaro/core/setup_load.h"

#include "data/store/datastore.h"
#include "setup/component_stopper.h"
#include "setup/measurement_setup.h"
#include "setup/tests/setup_fixture.h"
#include "support/fault_disk.h"
#include "support/hang_guard.h"
#include "support/thread_names.h"
#include "toval/program_end.h"
#include "toval/termination_signals.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdlib>
#include <future>

namespace {

using SetupFixture::LogRecorder;

// An upper bound, not a delay: the waits given it return as soon as their condition holds, so only
// a failing test spends the whole minute.
constexpr int kLiveWaitMs = 60'000;

// Builds the list of [name, seconds] pairs that a setup's "sequence" entry takes, in the order
// given, since the order is the order of the cycle.
QVariantList cycle(std::initializer_list<std::pair<const char *, int>> steps)
{
    QVariantList list;
    for (const auto &step : steps) {
        // The QVariant around the inner list keeps the nesting. Streaming a QVariantList straight
        // into another appends its elements, so {"ions", 3} would end up as two loose entries
        // instead of one pair.
        list << QVariant(QVariantList{QString::fromLatin1(step.first), step.second});
    }
    return list;
}

// GoogleTest makes a new fixture for each test, so each one starts with an empty folder and its
// own log recorder. A controller local to a test body is gone before these members are.
class MeasurementControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetupFixture::registerMetaTypes();
        // A fatal failure here keeps the test body from running, so no test writes its setup to a
        // folder that was not created.
        ASSERT_TRUE(m_dir.isValid());
    }

    // The demo with a short cycle, so that records come within seconds.
    QString shortDemo() const
    {
        // One pass of this cycle takes 3 + 3 + 2 = 8 seconds. The default offset duration is
        // shortened to the same 2 seconds as the offset step.
        return SetupFixture::copyDemo(
            m_dir, QStringLiteral("demo.measurementsetup"),
            {{QStringLiteral("sequence"), cycle({{"ions", 3}, {"particles", 3}, {"offset", 2}})},
             {QStringLiteral("default_offset_duration"), 2}});
    }

    QTemporaryDir m_dir;
    // Levels count downwards in gravity: 3 is graver than 5, and atOrAbove(3) gives the entries of
    // level 3 and graver.
    LogRecorder m_log;
};

TEST_F(MeasurementControllerTest, MeasuresTheDemoAndEndsItsStopWithNothingLost)
{
    const QString setupFile = shortDemo();
    MeasurementController controller;
    controller.setSimulate(true);
    // The spies are connected before the load begins, because a QSignalSpy knows nothing of
    // signals sent before it existed.
    QSignalSpy states(&controller, &MeasurementController::instrumentStateChanged);
    QSignalSpy stopped(&controller, &MeasurementController::setupStopped);

    QSignalSpy ended(&controller, &MeasurementController::loadEnded);
    // Returns before the load has ended. The end is reported from the event loop that the wait
    // below runs, and QSignalSpy::wait counts only signals that arrive while it waits.
    controller.loadLater(setupFile);
    EXPECT_TRUE(controller.isLoading());
    ASSERT_TRUE(ended.wait(kLiveWaitMs));
    EXPECT_FALSE(controller.isLoading());
    // The second argument is the failure text: empty after a good load, filled in the test of the
    // missing file.
    EXPECT_EQ(ended.at(0).at(1).toString(), QString());
    const SetupLoad &load = controller.loaded();
    // raw, block, 10s, 20s, each with its own store; nothing runs before start.
    ASSERT_EQ(controller.stores().size(), 4u);
    // Comparing vectors of shared pointers compares addresses, so this shows that both sides hold
    // the same stores, not equal copies.
    EXPECT_EQ(load.stores(), controller.stores());
    EXPECT_EQ(controller.store(1), controller.stores()[1]);
    // With four stores the last index is 3, so 4 is the first one past the end. -1 is what
    // SetupLoad::selectedStore gives when no variant is a block, so it has to give null as well.
    EXPECT_EQ(controller.store(4), nullptr);
    EXPECT_EQ(controller.store(-1), nullptr);
    EXPECT_TRUE(controller.hasSetup());
    EXPECT_TRUE(controller.isSimulatedSetup());
    EXPECT_FALSE(controller.isMeasuring());
    EXPECT_TRUE(m_log.contains(4, QStringLiteral("Program was started in simulation mode. All "
                                                 "data will be randomly generated, not "
                                                 "measured!")));

    controller.start();
    EXPECT_TRUE(
        m_log.contains(6, QStringLiteral("Measurement setup loaded from %1").arg(setupFile)));
    // Store 1 holds the block averages. Waiting with qWaitFor keeps the event loop turning, and on
    // a timeout the grave log entries are printed to show why no records came.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return controller.stores()[1]->records.size() >= 2; }, kLiveWaitMs))
        << m_log.atOrAbove(3).toStdString();
    EXPECT_TRUE(controller.isMeasuring());
    // Only a lower bound, since the number of state changes on the way to measuring is not part of
    // what is tested.
    EXPECT_GE(states.count(), 1);
    EXPECT_FALSE(controller.stores()[0]->records.empty()) << "no per-sample records";

    // The instrument's stop reaches the controller as its state.
    controller.stopInstrument();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller.isMeasuring(); }, kLiveWaitMs));
    EXPECT_EQ(states.last().at(0).value<Spectrometer::InstrumentState>(),
              Spectrometer::InstrumentState::Stopped);
    // Starting again shows that stopping the instrument leaves the setup loaded, and it makes the
    // unload below meet a running measurement.
    controller.startInstrument();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller.isMeasuring(); }, kLiveWaitMs));

    // The unload lets go of the stores at once; the stop ends later, and nothing was lost.
    const std::weak_ptr<Datastore> block = controller.stores()[1];
    controller.unload();
    EXPECT_FALSE(controller.hasSetup());
    EXPECT_TRUE(controller.isStopping());
    EXPECT_TRUE(controller.stores().empty());
    EXPECT_FALSE(controller.isMeasuring());
    // A weak pointer is used because a shared one would itself keep the store alive. SetupLoad
    // holds shared pointers to the stores too, so expiry means that those were let go as well.
    EXPECT_TRUE(block.expired()) << "a store outlived its setup";
    EXPECT_EQ(stopped.count(), 0) << "the stop ends from the event loop, never inside unload";
    ASSERT_TRUE(stopped.wait(kLiveWaitMs));
    EXPECT_FALSE(controller.isStopping());
    EXPECT_TRUE(m_log.contains(5, QStringLiteral("Measurement setup unloaded")));
    EXPECT_EQ(controller.linesLostAtStop(), 0);
    // Commands without a setup go nowhere.
    controller.startInstrument();
    controller.measureSequence();
    // The recorder has listened since the test began, so this covers the whole run and not just
    // the two commands above.
    EXPECT_EQ(m_log.atOrAbove(3), QString());

    Log::Logger main(Log::rootLogger(), QStringLiteral("main"));
    const Toval::ProgramEnd::Decision exit =
        Toval::ProgramEnd::decide(controller.linesLostAtStop(), main, 0);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.tearDown);
    EXPECT_TRUE(m_log.contains(5, QStringLiteral("Program finished")));
}

TEST_F(MeasurementControllerTest, ASetupThatFailsToLoadIsReleasedWithoutAStop)
{
    MeasurementController controller;
    QSignalSpy stopped(&controller, &MeasurementController::setupStopped);
    QSignalSpy ended(&controller, &MeasurementController::loadEnded);
    controller.loadLater(m_dir.filePath(QStringLiteral("missing.measurementsetup")));
    ASSERT_TRUE(ended.wait(kLiveWaitMs));
    EXPECT_NE(ended.at(0).at(1).toString(), QString());
    // The third argument tells whether the setup file was there. The folder is new and nothing was
    // copied into it, so it is false.
    EXPECT_FALSE(ended.at(0).at(2).toBool());
    controller.release();
    EXPECT_FALSE(controller.hasSetup());
    EXPECT_FALSE(controller.isStopping());
    EXPECT_TRUE(controller.stores().empty());
    // Nothing to unload: no stop, no "unloaded".
    controller.unload();
    EXPECT_FALSE(controller.isStopping());
    // That a signal does not come cannot be waited for, so the event loop runs for a short fixed
    // time in which a late stop would show.
    QTest::qWait(50);
    EXPECT_EQ(stopped.count(), 0);
    EXPECT_FALSE(m_log.contains(5, QStringLiteral("Measurement setup unloaded")));
}

// Run in a process of its own: the signal's mark lasts the process's life, and every later load
// in this one would stop as the program ending.
TEST_F(MeasurementControllerTest, ATerminationSignalIsLoggedAndAsksTheProgramToEnd)
{
    // In this style the child process starts the test program afresh and runs this test up to the
    // statement, so the fixture and m_log used inside belong to the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MeasurementController controller;
            QSignalSpy asked(&controller, &MeasurementController::terminationRequested);
            // Without the handler the signal would end the test program.
            if (Toval::TerminationSignals::instance() == nullptr) {
                // Each exit code names the step that failed, 1 to 4, and 0 is success. _Exit skips
                // destructors and exit handlers, so tearing down the controller cannot change the
                // code.
                std::_Exit(1);
            }
            controller.installUnixSignalHandler();
            controller.installUnixSignalHandler();
            ::raise(SIGTERM);
            if (!asked.wait(kLiveWaitMs)) {
                std::_Exit(2);
            }
            QTest::qWait(50);
            if (asked.count() != 1) {
                std::_Exit(3); // a second install connects once
            }
            std::_Exit(
                m_log.contains(6, QStringLiteral("Shutdown requested (signal %1).").arg(SIGTERM))
                    ? 0
                    : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// What the stops and the loads leave running reaches the program's end: a thread a stop gave up
// on fails the program, a load its files hold only holds the teardown.
TEST_F(MeasurementControllerTest, TheProgramsEndHearsWhatTheStopsAndLoadsLeft)
{
    Log::Logger main(Log::rootLogger(), QStringLiteral("main"));
    std::promise<void> letGo;
    // Both threads wait on copies of one shared future, so a single set_value lets them go
    // together.
    std::shared_future<void> lettingGo = letGo.get_future().share();
    QThread *held = QThread::create([lettingGo] { lettingGo.wait(); });
    held->start();
    Spectrometer::ComponentStopper::leaveRunning(held);
    QThread *reading = QThread::create([lettingGo] { lettingGo.wait(); });
    reading->start();
    Spectrometer::ComponentStopper::leaveReading(reading);
    const Toval::ProgramEnd::Decision exit = Toval::ProgramEnd::decide(0, main, 0);
    // No lost lines are passed in, so the failing status comes from the thread given to
    // leaveRunning.
    EXPECT_EQ(exit.status, Toval::ProgramEnd::kLost);
    EXPECT_FALSE(exit.tearDown);
    EXPECT_TRUE(m_log.contains(
        3, QStringLiteral("Program finished; the stop gave up on components that did not end, so "
                          "what they wrote last may not be on the disk; the load of a measurement "
                          "setup had not ended (its files did not answer)")))
        << m_log.atOrAbove(3).toStdString();

    // The threads are deleted once they have ended, so the raw pointers must not be used after
    // letGo. A QPointer turns null at the deletion and has to be made before it.
    const QPointer<QThread> watched(held);
    const QPointer<QThread> read(reading);
    letGo.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return watched.isNull() && read.isNull(); }, kLiveWaitMs));
    EXPECT_TRUE(Toval::ProgramEnd::decide(0, main, 0).tearDown);
}

// The threads the controller runs aside are known by their work, not as "QThread": a load its
// setup file holds, and a write of the window setup.
TEST_F(MeasurementControllerTest, NamesTheThreadsOfTheLoadAndTheWindowSetupsWrite)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString name = QStringLiteral("held.measurementsetup");
    // Copied through the backing folder and before any rule is set, so that only the controller's
    // access through disk.path() hangs.
    QFile::copy(shortDemo(), disk.backingPath() + QLatin1Char('/') + name);
    for (const TestSupport::FaultDisk::Call call : TestSupport::FaultDisk::allCalls()) {
        disk.inject(TestSupport::FaultDisk::Rule{call, TestSupport::FaultDisk::Fault::Hang, 1, 0,
                                                 QLatin1Char('/') + name, -1});
    }
    TestSupport::HangGuard guard(disk);
    std::promise<void> letGo;
    {
        // The inner block destroys the controller before the guard is asked, so a hang in its
        // destructor would count too.
        MeasurementController controller;
        QSignalSpy ended(&controller, &MeasurementController::loadEnded);
        controller.loadLater(disk.path() + QLatin1Char('/') + name);
        controller.runAside([lettingGo = letGo.get_future().share()] { lettingGo.wait(); });
        // EXPECT and not ASSERT: an early return would skip the lines below that let both threads
        // go.
        EXPECT_TRUE(QTest::qWaitFor(
            [] {
                // Both names must be in the same snapshot, which is possible because both threads
                // are still held.
                const QStringList names = TestSupport::threadNames();
                return names.contains(QStringLiteral("setup-load")) &&
                       names.contains(QStringLiteral("winsetup-write"));
            },
            kLiveWaitMs))
            << TestSupport::threadNames().join(QLatin1Char(' ')).toStdString();
        // Qt names a thread after its class when it has no object name, so a forgotten name would
        // show up here.
        EXPECT_FALSE(TestSupport::threadNames().contains(QStringLiteral("QThread")));
        letGo.set_value();
        // The rules go first, so that a call freed by the release does not run into the next hang.
        disk.clearRules();
        disk.release();
        ASSERT_TRUE(ended.wait(kLiveWaitMs));
        controller.release();
    }
    EXPECT_FALSE(guard.hadToRelease());
}

TEST_F(MeasurementControllerTest, ForwardsTheDevicesEntriesOfNoticeLevelAndAbove)
{
    MeasurementController controller;
    // Level 5 is the last to pass and 6 the first to be dropped. The -1 row shows that there is no
    // lower limit, and the row with an empty source that such an entry is still forwarded.
    const struct
    {
        int level;
        const char *source;
        bool passes;
    } entries[] = {{6, "board", false},
                   {7, "board", false},
                   {5, "board", true},
                   {3, "", true},
                   {-1, "board", true}};
    for (const auto &e : entries) {
        Log::Entry entry;
        entry.level = e.level;
        entry.source = QString::fromLatin1(e.source);
        entry.message = QStringLiteral("level %1").arg(e.level);
        controller.forwardDeviceLogEntry(entry);
        // For "board" and 5 this gives "[board@dev] level 5". The five messages all differ, so a
        // match cannot come from another row.
        const QString message = QStringLiteral("[%1@dev] level %2").arg(entry.source).arg(e.level);
        bool found = false;
        // Read without running the event loop, so the entry must be in the log when
        // forwardDeviceLogEntry returns.
        for (const auto &line : m_log.lines()) {
            if (line.message == message) {
                found = true;
                EXPECT_EQ(line.level, e.level);
                EXPECT_EQ(line.source, QStringLiteral("gui/%1@device").arg(entry.source));
            }
        }
        EXPECT_EQ(found, e.passes) << e.level;
    }
}

} // namespace
