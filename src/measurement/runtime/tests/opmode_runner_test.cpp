/*
 * Checks which step of a cycle OpmodeRunner picks for a given time, which opmode it requests, what
 * status it publishes and how long it arms its timer. The tests assign m_now, call the runner
 * directly and then read what the two signal spies and the log listener have collected. Time
 * stands still between assignments, so a call of tick() plays the part of a timeout; the last test
 * alone waits for the real timer. Most expected times come from one five-minute cycle that lies on
 * the clock from midnight: ions from 12:00 to 12:02, particles to 12:04, offset to 12:05, then
 * ions again.
 */
#include "measurement/runtime/opmode_runner.h"

#include "measurement/runtime/tests/opmode_cycles.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <climits>
#include <memory>
#include <vector>

#include "support/qt_print.h"

using namespace Spectrometer;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using RuntimeTest::ionsParticlesOffset;

namespace {

// Takes a time of day, with a fraction if needed: "12:02:00.010" is 10 ms past 12:02. The fixed
// date keeps the tests independent of the real day.
ptime onRunDay(const char *timeOfDay)
{
    return time_from_string(std::string("2024-03-05 ") + timeOfDay);
}

// A runner on a hand-moved clock with spies on both signals and on its log.
class RunnerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda reads m_now at each call, so assigning m_now is enough to move the runner's
        // clock. It has to be in place before start(), which places the schedule by the current
        // time.
        m_runner.setClock([this] { return m_now; });
        m_connection = Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            // The listener hangs on the root logger, so entries of other sources are dropped here;
            // the tests compare the last entries and would otherwise trip over them.
            if (entry.source == QStringLiteral("sequence runner")) {
                m_log.push_back({entry.level, entry.message});
            }
        });
    }
    // A boost connection does not disconnect when it is destroyed. Without this call the root
    // logger would keep a lambda that writes to the m_log of a fixture that is gone.
    void TearDown() override { m_connection.disconnect(); }

    // Needs at least one recorded status, since last() on an empty list is not allowed;
    // expectStatus() checks that first.
    OpmodeStatus lastStatus() const { return m_statuses.last().at(0).value<OpmodeStatus>(); }
    // The opmode names requested since the last m_requests.clear(), oldest first. Comparing the
    // whole list also shows requests that should not have been made.
    QStringList requested() const
    {
        QStringList names;
        for (const QList<QVariant> &args : m_requests) {
            names << args.at(0).toString();
        }
        return names;
    }
    void expectStatus(const char *opmode, ptime begin, ptime end, bool forced)
    {
        // A failed ASSERT leaves just this helper, not the test that called it, but it keeps
        // lastStatus() from reading an empty list.
        ASSERT_FALSE(m_statuses.isEmpty());
        const OpmodeStatus status = lastStatus();
        EXPECT_EQ(status.opmode, QString::fromLatin1(opmode));
        EXPECT_EQ(status.begin, begin);
        EXPECT_EQ(status.end, end);
        EXPECT_EQ(status.forced, forced);
    }

    ptime m_now = onRunDay("12:03:55");
    // Has to be declared before the two spies: their initialisers take its address, and they are
    // destroyed before it.
    OpmodeRunner m_runner;
    QSignalSpy m_statuses{&m_runner, &OpmodeRunner::statusChanged};
    QSignalSpy m_requests{&m_runner, &OpmodeRunner::requestOpmode};
    std::vector<std::pair<int, QString>> m_log;
    boost::signals2::connection m_connection;
};

} // namespace

// At 12:03:55 the particles step has 5 s left, which is too short to enter, so the runner goes
// straight to offset. The status begins at the start time and not at the planned 12:04:00, because
// the offset step is already being measured.
TEST_F(RunnerTest, StartEntersWorkedExampleAtTheOffsetStep)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_runner.start();
    EXPECT_EQ(requested(), QStringList{QStringLiteral("offset")});
    expectStatus("offset", onRunDay("12:03:55"), onRunDay("12:05:00"), false);
    EXPECT_FALSE(lastStatus().offsetDisabled);
    EXPECT_TRUE(m_runner.isTimerActive());
    EXPECT_EQ(m_runner.timerInterval(), 65010); // 65 s to 12:05:00 plus the 10 ms delay
}

// Without the offset step the cycle lasts four minutes, so from midnight ions falls on 12:04 to
// 12:06. At 12:03:55 the last 5 s of particles are skipped again, and the 125 s to 12:06:00 plus
// 10 ms give 125010.
TEST_F(RunnerTest, DisabledOffsetsEnterIonsAndSayOffsetsAreDisabled)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_runner.setOffsetDisabled(true);
    m_runner.start();
    EXPECT_EQ(requested(), QStringList{QStringLiteral("ions")});
    expectStatus("ions", onRunDay("12:03:55"), onRunDay("12:06:00"), false);
    EXPECT_TRUE(lastStatus().offsetDisabled);
    EXPECT_EQ(m_runner.timerInterval(), 125010);
    ASSERT_FALSE(m_log.empty());
    EXPECT_EQ(m_log.front(),
              std::make_pair(6, QStringLiteral("Disabled configured offset measurements")));
}

TEST_F(RunnerTest, DisablingOffsetsWhileInTheOffsetStepSwitchesAtOnce)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_runner.start();
    // The spy collects from the start of the test; clearing it leaves the requests made by the
    // change of the flag.
    m_requests.clear();
    m_now = onRunDay("12:04:30");
    m_runner.setOffsetDisabled(true);
    EXPECT_EQ(requested(), QStringList{QStringLiteral("ions")});
    // The skipped offset step's time is not given back: ions follows at its planned end.
    expectStatus("ions", onRunDay("12:04:30"), onRunDay("12:07:00"), false);

    // Enabled again while the offset step's time lasts: ions begins later than now, so the
    // schedule is placed anew and the offset step is current again.
    m_requests.clear();
    m_now = onRunDay("12:04:40");
    m_runner.setOffsetDisabled(false);
    EXPECT_EQ(requested(), QStringList{QStringLiteral("offset")});
    expectStatus("offset", onRunDay("12:04:40"), onRunDay("12:05:00"), false);

    // Enabled while a measuring step runs: nothing until the next switch.
    m_runner.setOffsetDisabled(true);
    m_now = onRunDay("12:06:00");
    m_runner.tick();
    m_requests.clear();
    m_runner.setOffsetDisabled(false);
    EXPECT_TRUE(m_requests.isEmpty());
}

TEST_F(RunnerTest, TickFollowsTheCycleAndPublishesEveryTime)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_now = onRunDay("12:00:30");
    m_runner.start();
    EXPECT_EQ(requested(), QStringList{QStringLiteral("ions")});

    // The tick comes 10 ms after the switch, as the timer's delay has it. The status still gives
    // the planned 12:02:00 as the beginning, so late ticks do not shift the published schedule.
    m_now = onRunDay("12:02:00.010");
    m_runner.tick();
    EXPECT_EQ(requested(), (QStringList{QStringLiteral("ions"), QStringLiteral("particles")}));
    expectStatus("particles", onRunDay("12:02:00"), onRunDay("12:04:00"), false);
    EXPECT_EQ(m_runner.timerInterval(), 120000); // 119.99 s left plus 10 ms

    // An early tick re-arms and publishes without a new request.
    const int statuses = m_statuses.count();
    m_now = onRunDay("12:03:00");
    m_runner.tick();
    EXPECT_EQ(m_requests.count(), 2);
    EXPECT_EQ(m_statuses.count(), statuses + 1);
    EXPECT_EQ(m_runner.timerInterval(), 60010);

    // Less than the margin left of particles: the tick moves on to the offset step.
    m_now = onRunDay("12:03:55");
    m_runner.tick();
    EXPECT_EQ(requested().last(), QStringLiteral("offset"));
    expectStatus("offset", onRunDay("12:04:00"), onRunDay("12:05:00"), false);
}

// A single mode chosen while the runner is stopped is published but neither requested nor timed.
// Its end is fixed at that moment: 30 s from 12:03:55 is 12:04:25, so start() ten seconds later
// has 20 s left and arms 20010 ms.
TEST_F(RunnerTest, SingleModeWhileStoppedIsResumedByStart)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_runner.measureSingleMode(QStringLiteral("particles"), 30);
    EXPECT_TRUE(m_requests.isEmpty());
    EXPECT_FALSE(m_runner.isTimerActive());
    expectStatus("particles", onRunDay("12:03:55"), onRunDay("12:04:25"), true);
    EXPECT_EQ(m_log.back(),
              std::make_pair(6, QStringLiteral("Measuring in particles mode for 30 seconds")));

    m_now = onRunDay("12:04:05");
    m_runner.start();
    EXPECT_EQ(requested(), QStringList{QStringLiteral("particles")});
    expectStatus("particles", onRunDay("12:04:05"), onRunDay("12:04:25"), true);
    EXPECT_EQ(m_runner.timerInterval(), 20010);
}

TEST_F(RunnerTest, ForcedOffsetReturnsToTheCycleAtItsEnd)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_runner.setOffsetOpmode(QStringLiteral("offset"), 60);
    m_now = onRunDay("12:00:10");
    m_runner.start();
    m_runner.forceOffset();
    EXPECT_EQ(requested(), (QStringList{QStringLiteral("ions"), QStringLiteral("offset")}));
    expectStatus("offset", onRunDay("12:00:10"), onRunDay("12:01:10"), true);
    EXPECT_EQ(m_runner.timerInterval(), 60010);
    EXPECT_TRUE(m_runner.isSingleMode());

    // The forced minute has run out, so this tick drops the single mode and looks up the cycle for
    // the current time. That is still the ions step of 12:00 to 12:02, entered late, hence a
    // beginning at the time of the tick and an end as planned.
    m_now = onRunDay("12:01:10.010");
    m_runner.tick();
    EXPECT_FALSE(m_runner.isSingleMode());
    EXPECT_EQ(requested().last(), QStringLiteral("ions"));
    expectStatus("ions", onRunDay("12:01:10.010"), onRunDay("12:02:00"), false);
    EXPECT_EQ(m_runner.timerInterval(), 50000); // 49.99 s left plus 10 ms
}

TEST_F(RunnerTest, ForcedOffsetWithoutConfigurationIsRefusedWithAWarning)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_runner.start();
    m_requests.clear();
    m_runner.forceOffset();
    EXPECT_TRUE(m_requests.isEmpty());
    EXPECT_FALSE(m_runner.isSingleMode());
    // Two entries are expected, the announcement and then the refusal. The size is asserted first
    // because the index below would wrap around on a shorter log.
    ASSERT_GE(m_log.size(), 2u);
    EXPECT_EQ(m_log[m_log.size() - 2],
              std::make_pair(6, QStringLiteral("Running forced offset measurement")));
    EXPECT_EQ(m_log.back(),
              std::make_pair(4, QStringLiteral("Offset opmode name or duration not configured.")));
}

TEST_F(RunnerTest, SingleModeOfZeroSecondsReturnsToTheCycle)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_now = onRunDay("12:00:30");
    m_runner.start();
    // Without a duration the mode has no end: the status carries not_a_date_time and no timer is
    // armed. A duration of 0 is different and ends the single mode, as the second call shows.
    m_runner.measureSingleMode(QStringLiteral("particles"));
    EXPECT_FALSE(m_runner.isTimerActive());
    expectStatus("particles", onRunDay("12:00:30"), ptime(), true);
    EXPECT_EQ(m_log.back(),
              std::make_pair(6, QStringLiteral("Measuring in particles mode indefinitely")));

    m_now = onRunDay("12:00:40");
    m_runner.measureSingleMode(QStringLiteral("particles"), 0);
    EXPECT_FALSE(m_runner.isSingleMode());
    EXPECT_EQ(requested(), (QStringList{QStringLiteral("ions"), QStringLiteral("particles"),
                                        QStringLiteral("ions")}));
    expectStatus("ions", onRunDay("12:00:40"), onRunDay("12:02:00"), false);
    EXPECT_EQ(m_log.back(), std::make_pair(6, QStringLiteral("Measuring configured cycle")));
}

// stop() forgets the step it was in, so start() requests ions again although the same opmode was
// the last one requested. A runner that compared with the old step would leave the instrument
// without a request.
TEST_F(RunnerTest, StopPublishesEmptyStatusAndStartRequestsTheSameStepAgain)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_now = onRunDay("12:00:30");
    m_runner.start();
    m_runner.stop();
    EXPECT_FALSE(m_runner.isTimerActive());
    expectStatus("", ptime(), ptime(), false);
    m_now = onRunDay("12:00:50");
    m_runner.start();
    EXPECT_EQ(requested(), (QStringList{QStringLiteral("ions"), QStringLiteral("ions")}));
}

// The single step lasts 500 ms, so the whole cycle is under a second. The runner then requests an
// empty opmode name once and arms no timer, which keeps it from switching in a tight loop.
TEST_F(RunnerTest, CycleShorterThanASecondRequestsNoOpmode)
{
    m_runner.setCycle(
        OpmodeCycle({{QStringLiteral("ions"), boost::posix_time::milliseconds(500), false}}));
    m_runner.start();
    EXPECT_EQ(requested(), QStringList{QString()});
    EXPECT_FALSE(m_runner.isTimerActive());
    expectStatus("", onRunDay("12:03:55"), ptime(), false);
}

TEST_F(RunnerTest, WithoutACycleStartStopsAgain)
{
    m_runner.start();
    EXPECT_FALSE(m_runner.isRunning());
    EXPECT_TRUE(m_requests.isEmpty());
    expectStatus("", ptime(), ptime(), false);
}

TEST_F(RunnerTest, TimerIntervalsStayInsideTheTimerRange)
{
    // A 30-day step is 2,592,000,000 ms away, beyond INT_MAX: the timer fires early and re-arms.
    m_runner.setCycle(
        OpmodeCycle({{QStringLiteral("ions"), boost::posix_time::hours(24 * 30), false},
                     {QStringLiteral("particles"), seconds(60), false}}));
    m_now = onRunDay("00:00:01");
    m_runner.start();
    EXPECT_EQ(m_runner.timerInterval(), INT_MAX);
    // This moves the clock on by about 24.9 days to the point where the capped timer fires. The
    // step is still ions, so there is no second request, and 444,515,363 ms are left to arm, the
    // 10 ms included.
    m_now += boost::posix_time::milliseconds(INT_MAX);
    m_runner.tick();
    EXPECT_EQ(requested(), QStringList{QStringLiteral("ions")});
    EXPECT_TRUE(m_runner.isTimerActive());
    // The LL suffix makes the sum 64 bits wide; 2,592,000,000 does not fit in an int.
    EXPECT_EQ(m_runner.timerInterval(), 2592000000LL - 1000 - INT_MAX + 10);

    // A single mode of INT_MAX seconds does not overflow the millisecond count.
    m_runner.measureSingleMode(QStringLiteral("particles"), INT_MAX);
    EXPECT_TRUE(m_runner.isTimerActive());
    EXPECT_EQ(m_runner.timerInterval(), INT_MAX);
}

TEST_F(RunnerTest, LateTickArmsForTheNextSwitchNotANegativeInterval)
{
    m_runner.setCycle(ionsParticlesOffset());
    m_now = onRunDay("12:00:30");
    m_runner.start();
    // The clock jumped back by two hours: the schedule is placed anew and the timer still runs.
    m_now = onRunDay("10:00:30");
    m_runner.tick();
    // The cycle also starts at 10:00:00, so 10:00:30 lies in ions with 90 s left. Keeping the old
    // end of 12:02:00 would have armed the timer for more than two hours. The opmode is unchanged
    // and is not requested again.
    expectStatus("ions", onRunDay("10:00:00"), onRunDay("10:02:00"), false);
    EXPECT_EQ(m_runner.timerInterval(), 90010);
    EXPECT_EQ(requested(), QStringList{QStringLiteral("ions")});
}

TEST_F(RunnerTest, TimerTimeoutDrivesTheSwitch)
{
    m_runner.setCycle(OpmodeCycle(
        {{QStringLiteral("a"), seconds(5), false}, {QStringLiteral("b"), seconds(5), false}}));
    m_now = onRunDay("00:00:04.990");
    m_runner.start();
    EXPECT_EQ(m_runner.timerInterval(), 20);
    // The real 20 ms timer cannot fire before wait() runs the event loop, so the clock may be
    // moved past the switch here. The timeout then reads 5.001 s and finds step b.
    m_now = onRunDay("00:00:05.001");
    ASSERT_TRUE(m_requests.wait(2000));
    EXPECT_EQ(requested(), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
}
