/*
 * Checks how OpmodeSwitchingInstrument drives a measurement through the hooks a driver overrides:
 * start() and stop() lead to initializeMeasurement() and finishMeasurement(), and a tick runs the
 * hook that fits the state. TestDriver records each hook in calls and each requested opmode in
 * opmodes, and its flags make a hook throw. The tests set the state by hand or let the hooks set
 * it, then compare the records, the emitted signals and the log. Ticks arrive by direct call,
 * through the event queue or from the real timer, and the queued ones carry the timer generation
 * they belong to.
 */
#include "measurement/runtime/opmode_switching_instrument.h"

#include "toval/errors.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSignalSpy>

#include <vector>

#include "support/qt_print.h"

using namespace Spectrometer;

namespace {

// A driver that records which steps ran; its steps move the state as a real driver would.
class TestDriver final : public OpmodeSwitchingInstrument
{
public:
    // The runner's requests end here. The state is left alone, so a switch of opmode cannot be
    // mistaken for a step of the measurement.
    void startOpmode(const QString &opmodeName) override { opmodes << opmodeName; }

    using OpmodeSwitchingInstrument::isTimerActive;
    using OpmodeSwitchingInstrument::setState;
    using OpmodeSwitchingInstrument::startTimer;
    using OpmodeSwitchingInstrument::stopTimer;

    QStringList calls;
    QStringList opmodes;
    bool failMeasure = false;
    bool failInitialize = false;

protected:
    void initializeMeasurement() override
    {
        calls << QStringLiteral("initialize");
        // The state is set before the throw, so a failing start has already left Stopped when the
        // error reaches the base class.
        setState(InstrumentState::Connecting);
        if (failInitialize) {
            throw 42; // not even a std::exception
        }
    }
    void finishMeasurement() override
    {
        calls << QStringLiteral("finish");
        setState(InstrumentState::Stopped);
    }
    void measure() override
    {
        calls << QStringLiteral("measure");
        if (failMeasure) {
            // Thrown before setState(), so a failed step does not report Measuring. The message
            // text turns up again in the expected log entry.
            throw Toval::Exception(QStringLiteral("board gone"));
        }
        setState(InstrumentState::Measuring);
    }
};

class SwitchingInstrumentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.source == QStringLiteral("instrument")) {
                m_log.push_back({entry.level, entry.message});
            }
        });
    }
    // The connection outlives its handle, so it has to be cut before m_log is destroyed;
    // TestDriver, declared first, is destroyed after m_log.
    void TearDown() override { m_connection.disconnect(); }

    TestDriver m_driver;
    std::vector<std::pair<int, QString>> m_log;
    boost::signals2::connection m_connection;
};

} // namespace

// Pins the names, the signatures and the order of the slots the class adds to its base. The
// default argument of measureSingleMode makes moc list a second, shorter signature directly after
// the full one, while tick() and tick(int) are two separate slots. Adding, removing or moving a
// slot makes this test fail.
TEST(OpmodeSwitchingInstrument, MetaObjectAddsSlotsInInterfaceOrder)
{
    const QMetaObject &meta = OpmodeSwitchingInstrument::staticMetaObject;
    const char *expected[] = {"start()",
                              "stop()",
                              "setOffsetDisabled(bool)",
                              "forceOffset()",
                              "measureSingleMode(QString,int)",
                              "measureSingleMode(QString)",
                              "measureSequence()",
                              "startOpmode(QString)",
                              "tick()",
                              "tick(int)"};
    // methodOffset() skips the inherited methods, so the difference counts just those of this
    // class. It must match before the loop indexes by position.
    ASSERT_EQ(meta.methodCount() - meta.methodOffset(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        EXPECT_EQ(meta.method(meta.methodOffset() + i).methodSignature(), QByteArray(expected[i]));
    }
}

TEST_F(SwitchingInstrumentTest, StartAndStopActOnlyInTheirStates)
{
    m_driver.start();
    EXPECT_EQ(m_driver.calls, QStringList{QStringLiteral("initialize")});
    EXPECT_EQ(m_log,
              (std::vector<std::pair<int, QString>>{{5, QStringLiteral("Starting measurement")}}));

    // Stands in for a driver that has connected. From Measuring, start() must neither call a hook
    // nor log, so both counts stay at 1.
    m_driver.setState(InstrumentState::Measuring);
    m_driver.start();
    EXPECT_EQ(m_driver.calls.size(), 1);
    EXPECT_EQ(m_log.size(), 1u);

    m_driver.stop();
    EXPECT_EQ(m_driver.calls.last(), QStringLiteral("finish"));
    EXPECT_EQ(m_log.back(), std::make_pair(5, QStringLiteral("Measurements stopped")));

    m_log.clear();
    // The hook moved the state to Stopped, so this second stop() finds nothing to end: calls keeps
    // its two entries and the log stays empty.
    m_driver.stop();
    EXPECT_EQ(m_driver.calls.size(), 2);
    EXPECT_TRUE(m_log.empty());
}

// Listeners get the signal for each call, not for each change. The timer test below relies on
// this, as it waits for a signal that repeats the state Connecting.
TEST_F(SwitchingInstrumentTest, SetStateEmitsAlsoWithoutAChange)
{
    QSignalSpy spy(&m_driver, &AbstractInstrument::stateChanged);
    m_driver.setState(InstrumentState::Paused);
    m_driver.setState(InstrumentState::Paused);
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1).at(0).value<InstrumentState>(), InstrumentState::Paused);
    EXPECT_EQ(m_driver.state(), InstrumentState::Paused);
}

TEST_F(SwitchingInstrumentTest, QueuedTickOfAnOlderTimerGenerationIsDropped)
{
    m_driver.setState(InstrumentState::Measuring);
    m_driver.startTimer(100);
    // The number is read while the timer is armed, because stopTimer() moves on to a new
    // generation. A tick already queued with the old number can then be told from a current one.
    const int armed = m_driver.timerGeneration();
    m_driver.stopTimer();
    QMetaObject::invokeMethod(&m_driver, "tick", Qt::QueuedConnection, Q_ARG(int, armed));
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_driver.calls.isEmpty());

    // The same queued call with the current number gets through, which proves that the first was
    // dropped for its generation and not for the state or the way it was sent.
    QMetaObject::invokeMethod(&m_driver, "tick", Qt::QueuedConnection,
                              Q_ARG(int, m_driver.timerGeneration()));
    QCoreApplication::processEvents();
    EXPECT_EQ(m_driver.calls, QStringList{QStringLiteral("measure")});
}

TEST_F(SwitchingInstrumentTest, TimerTimeoutRunsTheStepOfTheState)
{
    QSignalSpy spy(&m_driver, &AbstractInstrument::stateChanged);
    m_driver.setState(InstrumentState::Connecting);
    m_driver.startTimer(0);
    // The setState() above has already been recorded, but wait() counts new signals only. The one
    // it sees comes from the initialize hook, which sets Connecting once more when the timeout
    // runs it.
    ASSERT_TRUE(spy.wait(2000));
    EXPECT_EQ(m_driver.calls, QStringList{QStringLiteral("initialize")});

    // Paused has no step of its own, so the tick calls no hook and the count stays at 1.
    m_driver.setState(InstrumentState::Paused);
    m_driver.tick();
    EXPECT_EQ(m_driver.calls.size(), 1);
}

TEST_F(SwitchingInstrumentTest, SingleModeStartsTheMeasurementAndReachesStartOpmode)
{
    QSignalSpy status(&m_driver, &AbstractInstrument::sequenceStatusChanged);
    // The driver moves to Measuring once connected; the runner starts from there.
    m_driver.runner()->setCycle(
        OpmodeCycle({{QStringLiteral("a"), boost::posix_time::seconds(60), false},
                     {QStringLiteral("b"), boost::posix_time::seconds(60), false}}));
    m_driver.start();
    m_driver.runner()->start();
    // The runner uses the real clock here, so the first opmode may be a or b; the test therefore
    // checks the number of requests and not the name.
    ASSERT_EQ(m_driver.opmodes.size(), 1);
    m_driver.measureSingleMode(QStringLiteral("ions"));
    EXPECT_EQ(m_driver.opmodes.last(), QStringLiteral("ions"));
    ASSERT_FALSE(status.isEmpty());
    const OpmodeStatus last = status.last().at(0).value<OpmodeStatus>();
    EXPECT_EQ(last.opmode, QStringLiteral("ions"));
    EXPECT_TRUE(last.forced);
    EXPECT_TRUE(last.end.is_not_a_date_time()); // one argument: indefinitely
    // The measurement was already under way, so choosing a single mode switches the opmode without
    // initializing a second time.
    EXPECT_EQ(m_driver.calls, QStringList{QStringLiteral("initialize")});
}

TEST_F(SwitchingInstrumentTest, ErrorInADriverStepIsLoggedAndTheDriverStartsOver)
{
    // Measuring is set directly so that the tick goes to measure(), which throws. The base class
    // catches it, logs it with the name of the step and calls the finish hook. That hook sets
    // Stopped, so Connecting must be set after it for the next tick to initialize again.
    m_driver.setState(InstrumentState::Measuring);
    m_driver.failMeasure = true;
    EXPECT_NO_THROW(m_driver.tick());
    ASSERT_FALSE(m_log.empty());
    EXPECT_EQ(m_log.back(),
              std::make_pair(3, QStringLiteral("Unexpected error in measure: board gone")));
    // As after a lost connection: finished, connecting again at the next tick.
    EXPECT_EQ(m_driver.calls, (QStringList{QStringLiteral("measure"), QStringLiteral("finish")}));
    EXPECT_EQ(m_driver.state(), InstrumentState::Connecting);
    EXPECT_TRUE(m_driver.isTimerActive());

    m_log.clear();
    m_driver.calls.clear();
    // start() acts from Stopped, so the driver, still Connecting after the error, has to be
    // stopped first. The thrown int carries no message, hence the text "unknown exception" in the
    // log.
    m_driver.stop();
    m_driver.failInitialize = true;
    EXPECT_NO_THROW(m_driver.start());
    EXPECT_EQ(m_log.back(), std::make_pair(3, QStringLiteral("Unexpected error in "
                                                             "initializeMeasurement: unknown "
                                                             "exception")));
    EXPECT_EQ(m_driver.state(), InstrumentState::Connecting);
    EXPECT_TRUE(m_driver.isTimerActive());
}
