#include "measurement/orvodaq/board_clock.h"

#include "measurement/orvodaq/tests/orvo_step_on_board.h"
#include "toval/computer_clock.h"
#include "toval/utc_now.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include <gtest/gtest.h>

#include <QObject>
#include <QSignalSpy>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

using namespace Spectrometer;
using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using OrvoDaqTest::emitted;
using OrvoDaqTest::kStepTicksIndex;
using OrvoDaqTest::OrvoStepOnBoard;
using OrvoDaqTest::waitForRecords;

TEST(OrvoStep, ClockSyncPullsOneHundredthTowardsTheComputer)
{
    const ptime previous = time_from_string("2024-03-05 10:00:00.000");
    // Board 1.000 s, computer 1.2 s: 0.99 × 1.0 + 0.01 × 1.2 = 1.002 s.
    const ClockSync sync = synchroniseClock(previous, previous + microseconds(1'200'000), 1.0);
    EXPECT_FALSE(sync.jumped);
    EXPECT_EQ(sync.sampleTime, previous + microseconds(1'002'000));
}

TEST(OrvoStep, ClockJumpKeepsTheComputerTime)
{
    const ptime previous = time_from_string("2024-03-05 10:00:00.000");
    const ptime computer = previous + microseconds(1'600'000);
    const ClockSync sync = synchroniseClock(previous, computer, 1.0);
    EXPECT_TRUE(sync.jumped);
    EXPECT_EQ(sync.sampleTime, computer);
    // 1.6 − 1.0 from microsecond differences; 1e-9 covers the binary fraction.
    EXPECT_NEAR(sync.differenceSeconds, 0.6, 1e-9);
}

namespace {

// A reading of the computer's clocks at calendar time t, with calendar minus steady time offset.
Toval::ClockReading readAt(ptime t, boost::posix_time::time_duration offset)
{
    Toval::ClockReading reading;
    reading.calendar = t;
    reading.calendarMinusSteady = offset;
    return reading;
}

constexpr std::int64_t kNoPair = std::numeric_limits<std::int64_t>::min();

struct BoardRead
{
    std::int64_t computerMs; // computer time of the read after the first result
    std::int64_t intervalMs; // the board's interval
    std::int64_t offsetMs;   // calendar minus monotonic time; kNoPair: the pair was not read
    std::int64_t sampleUs;   // expected sample time after the first result
    char sync;               // 'p' pulled, 'l' late (board spacing), 'j' jumped (computer time)
};

struct BoardClockCase
{
    const char *name;
    std::vector<BoardRead> reads;
};

// The first result has sample time 0; each row is the next result. Pulled: previous + 0.99 ×
// interval + 0.01 × (computer − previous).
const BoardClockCase kBoardClockCases[] = {
    {"steady_reads_are_pulled_one_hundredth",
     {{1000, 1000, 0, 1'000'000, 'p'}, {2010, 1000, 0, 2'000'100, 'p'}}},
    {"a_read_late_by_a_busy_moment_keeps_the_board_time",
     {{1000, 1000, 0, 1'000'000, 'p'},
      {2700, 1000, 0, 2'000'000, 'l'},
      {3000, 1000, 0, 3'000'000, 'p'}}},
    // Frozen 1.5 s: the two results taken meanwhile come in one burst.
    {"results_buffered_during_a_freeze_keep_the_board_spacing",
     {{1000, 1000, 0, 1'000'000, 'p'},
      {3500, 1000, 0, 2'000'000, 'l'},
      {3501, 1000, 0, 3'000'000, 'l'},
      {4000, 1000, 0, 4'000'000, 'p'}}},
    // Read 0.4 s late, within the bound: that read is pulled, the burst behind it is not.
    {"a_burst_within_the_bound_is_not_pulled",
     {{200, 200, 0, 200'000, 'p'},
      {800, 200, 0, 404'000, 'p'},
      {801, 200, 0, 604'000, 'p'},
      {802, 200, 0, 804'000, 'p'},
      {1000, 200, 0, 1'003'960, 'p'}}},
    {"calendar_clock_set_back_an_hour_is_taken",
     {{1000, 1000, 0, 1'000'000, 'p'}, {2000 - 3'600'000, 1000, -3'600'000, -3'598'000'000, 'j'}}},
    {"calendar_clock_set_ahead_two_seconds_is_taken_at_once",
     {{1000, 1000, 0, 1'000'000, 'p'}, {4000, 1000, 2000, 4'000'000, 'j'}}},
    // The read between knew no offset: the step is told from the last one known.
    {"a_step_after_a_pair_not_read_is_taken_at_once",
     {{1000, 1000, 0, 1'000'000, 'p'},
      {2000, 1000, kNoPair, 2'000'000, 'p'},
      {5000, 1000, 2000, 5'000'000, 'j'}}},
    {"a_result_before_its_board_time_is_taken",
     {{1000, 1000, 0, 1'000'000, 'p'}, {1400, 1000, 0, 1'400'000, 'j'}}},
    // Two seconds behind for a whole minute: the board's counter lost time; the computer's is
    // taken once the late reads have lasted kLateReadLimit.
    {"reads_late_for_a_minute_take_the_computer_time",
     {{3000, 1000, 0, 1'000'000, 'l'},
      {33'000, 30'000, 0, 31'000'000, 'l'},
      {62'999, 29'999, 0, 60'999'000, 'l'},
      {63'000, 1, 0, 63'000'000, 'j'}}},
};

class BoardClockReads : public ::testing::TestWithParam<BoardClockCase>
{
};

TEST_P(BoardClockReads, KeepTheBoardSpacingUnlessTheClockStepped)
{
    const ptime t0 = time_from_string("2024-03-05 10:00:00.000");
    BoardClock clock;
    ptime previous = t0;
    // The first result of a connection has no interval: its computer time stands.
    EXPECT_EQ(
        clock.next(ptime(), readAt(t0, boost::posix_time::seconds(0)), std::nan("")).sampleTime,
        t0);
    for (const BoardRead &read : GetParam().reads) {
        SCOPED_TRACE(read.computerMs);
        const ClockSync sync = clock.next(
            previous,
            readAt(t0 + boost::posix_time::milliseconds(read.computerMs),
                   read.offsetMs == kNoPair
                       ? boost::posix_time::time_duration(boost::posix_time::not_a_date_time)
                       : boost::posix_time::milliseconds(read.offsetMs)),
            read.intervalMs / 1000.0);
        // 2 µs cover the truncation of the pulled interval's binary fraction.
        EXPECT_LE((sync.sampleTime - (t0 + microseconds(read.sampleUs))).abs(), microseconds(2))
            << boost::posix_time::to_simple_string(sync.sampleTime);
        EXPECT_EQ(sync.jumped, read.sync == 'j');
        EXPECT_EQ(sync.late, read.sync == 'l');
        previous = sync.sampleTime;
    }
}

INSTANTIATE_TEST_SUITE_P(Reads, BoardClockReads, ::testing::ValuesIn(kBoardClockCases),
                         [](const auto &p) { return std::string(p.param.name); });

// A driver falls behind the board and catches up in a burst of buffered results (or reads the
// first result of a connection late); meanwhile the sample times run ahead of the read times.
// A result then arrives that no board interval links to the one before: the first of a quick
// reconnection, a counter that did not move, the first of a new measurement begun at once; or the
// reads on time after a chain anchored on a late read come early. None of these is a step of the
// computer's clock: the times keep running forwards and come back to the computer's. Only a real
// step of the computer's clock sets them back.
enum class Unlinked
{
    None,
    CounterStood,   // the board's counter did not move: no interval
    Reconnect,      // the buffered results are lost; the new connection's come on time
    NewMeasurement, // as Reconnect, and the driver has no previous sample time
};

struct ForwardCase
{
    const char *name;
    double firstLag;        // the first result is read this late (seconds)
    double behindPerResult; // the driver then falls behind by this much per result
    int behindResults;      // for so many results, then catches up
    Unlinked event;         // while catching up, once a read is no later than eventLag
    double eventLag;
    double clockStep; // the computer's clock steps by this at the event (seconds)
};

const ForwardCase kForwardCases[] = {
    {"reconnect_while_the_times_run_ahead", 0.0, 0.004, 300, Unlinked::Reconnect, 0.3, 0.0},
    {"counter_stood_while_the_times_run_ahead", 0.0, 0.004, 300, Unlinked::CounterStood, 0.0, 0.0},
    {"new_measurement_while_the_times_run_ahead", 0.0, 0.004, 300, Unlinked::NewMeasurement, 0.3,
     0.0},
    {"first_result_read_late_anchors_the_times_late", 0.8, 0.0, 0, Unlinked::None, 0.0, 0.0},
    {"first_result_read_late_then_a_reconnect", 0.8, 0.0, 0, Unlinked::Reconnect, 0.4, 0.0},
    {"clock_set_back_an_hour_at_a_reconnect", 0.0, 0.004, 300, Unlinked::Reconnect, 0.3, -3600.0},
};

class BoardClockTimes : public ::testing::TestWithParam<ForwardCase>
{
};

TEST_P(BoardClockTimes, RunForwardsUnlessTheComputersClockStepped)
{
    const ForwardCase &c = GetParam();
    constexpr double kBoardInterval = 0.02;
    constexpr double kBurstRead = 0.001;  // seconds between two reads of buffered results
    constexpr double kReconnectGap = 0.2; // seconds from the last read to the new connection's
    const ptime t0 = time_from_string("2024-03-05 10:00:00.000");
    const auto at = [&t0](double seconds) {
        return t0 + microseconds(std::llround(seconds * 1e6));
    };
    BoardClock clock;
    ptime previous;
    double lag = c.firstLag;
    // Computer time minus board time once a new connection has begun, clock step included.
    double shift = 0.0;
    double lastRead = 0.0;
    double offset = 0.0;
    bool evented = false;
    const int reads = c.behindResults + 2000;
    for (int k = 0; k < reads; ++k) {
        SCOPED_TRACE(k);
        if (k > 0 && k <= c.behindResults) {
            lag += c.behindPerResult;
        } else if (k > c.behindResults) {
            lag = std::max(0.0, lag - (kBoardInterval - kBurstRead));
        }
        double interval = k == 0 ? std::nan("") : kBoardInterval;
        ptime previousArgument = previous;
        const bool event =
            !evented && c.event != Unlinked::None && k > c.behindResults && lag <= c.eventLag;
        if (event) {
            evented = true;
            interval = std::nan("");
            if (c.event != Unlinked::CounterStood) {
                lag = 0.0;
                shift = lastRead + kReconnectGap - k * kBoardInterval + c.clockStep;
                offset = c.clockStep;
            }
            if (c.event == Unlinked::NewMeasurement) {
                previousArgument = ptime();
            }
        }
        const double read = k * kBoardInterval + lag + shift;
        lastRead = read;
        const ClockSync sync = clock.next(
            previousArgument, readAt(at(read), microseconds(std::llround(offset * 1e6))), interval);
        if (event && c.clockStep != 0.0) {
            // The computer's clock stepped: its time is taken, back or ahead.
            EXPECT_EQ(sync.sampleTime, at(read));
        } else if (k > 0) {
            ASSERT_GT(sync.sampleTime, previous)
                << boost::posix_time::to_simple_string(sync.sampleTime) << " after "
                << boost::posix_time::to_simple_string(previous);
            ASSERT_FALSE(sync.jumped) << sync.differenceSeconds;
        }
        previous = sync.sampleTime;
    }
    EXPECT_EQ(evented, c.event != Unlinked::None);
    // Two thousand reads later the times are the computer's again, within a tenth of a second.
    EXPECT_LT(std::fabs((previous - at(lastRead)).total_microseconds() / 1e6), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Unlinked, BoardClockTimes, ::testing::ValuesIn(kForwardCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace

TEST_F(OrvoStepOnBoard, ClockJumpTakesTheComputerTimeAndSaysSo)
{
    auto driver = makeDriver();
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    driver->start();
    ASSERT_TRUE(waitForRecords(records, 3));
    // The counter stands near 10 × the results so far; jumping it to 30000 makes the board
    // report about a minute where the computer saw 20 ms.
    m_board->setNextCounter(30'000);
    ASSERT_TRUE(waitForRecords(records, 8));
    driver->stop();

    int jump = -1;
    for (int i = 1; i < records.size(); ++i) {
        if (emitted(records, i)->diagnostics(kStepTicksIndex) > 1000.0) {
            jump = i;
            break;
        }
    }
    ASSERT_GT(jump, 0);
    ASSERT_LT(jump + 1, records.size());
    const RawRecordPointer atJump = emitted(records, jump);
    EXPECT_EQ(atJump->time, atJump->receivedTime);

    const QStringList messages = m_log.startingWith(QStringLiteral("Syncing clocks ("));
    ASSERT_EQ(messages.size(), 1);
    const QString suffix = QStringLiteral(" seconds). Don't worry!");
    ASSERT_TRUE(messages[0].endsWith(suffix)) << messages[0].toStdString();
    const QString number = messages[0].mid(16, messages[0].size() - 16 - suffix.size());
    bool ok = false;
    const double difference = number.toDouble(&ok);
    ASSERT_TRUE(ok) << number.toStdString();
    // The computer's interval minus the board's ticks / 500 Hz; the computer's interval is far
    // below the 1 s allowed here, and the six significant digits of the text are well inside.
    EXPECT_NEAR(difference, -atJump->diagnostics(kStepTicksIndex) / 500.0, 1.0);

    // The record after the jump is again paced by the board: 0.99 × 20 ms plus 1 % of the
    // computer's interval; 1 ms allows the computer's interval to be off by up to 100 ms.
    const RawRecordPointer next = emitted(records, jump + 1);
    const double step = double((next->time - atJump->time).total_microseconds()) / 1e6;
    EXPECT_NEAR(step, 0.02, 0.001);
}

// The computer's clock is set back an hour between the moment a result is unpacked and the
// driver's next look at the clocks. The result's calendar time and the offset that qualifies it
// come from one reading, so the step falls between two results and is taken at once; read apart,
// the step lands between the time and its offset and is taken for a lead of the sample times
// over the computer's: they then run an hour ahead for hours.
TEST_F(OrvoStepOnBoard, ClockSetBackBetweenTwoReadsIsTakenAtOnce)
{
    auto driver = makeDriver();
    driver->setScriptFactory({}); // no script: only the results read the clocks while measuring
    const boost::posix_time::time_duration back = boost::posix_time::hours(-1);
    int reads = 0;
    int armedAt = -1; // the step comes with the second read after this one
    driver->setComputerClock(Toval::ComputerClock([&] {
        Toval::ClockReading reading = Toval::ComputerClock::readSystem();
        ++reads;
        if (armedAt >= 0 && reads > armedAt + 1) {
            reading.calendar += back;
            if (!reading.calendarMinusSteady.is_special()) {
                reading.calendarMinusSteady += back;
            }
        }
        return reading;
    }));
    QSignalSpy records(driver.get(), &AbstractInstrument::measuredRecord);
    ptime armedTime;
    QObject::connect(driver.get(), &AbstractInstrument::measuredRecord, driver.get(), [&] {
        if (records.size() == 3) {
            armedAt = reads;
            armedTime = Toval::utcNow();
        }
    });
    driver->start();
    ASSERT_TRUE(waitForRecords(records, 15));
    driver->stop();

    int afterStep = 0;
    for (int i = 3; i < records.size(); ++i) {
        const RawRecordPointer r = emitted(records, i);
        if (r->receivedTime > armedTime - boost::posix_time::minutes(30)) {
            continue; // read before the step
        }
        ++afterStep;
        // Within a board interval (20 ms) of the computer's time, as before the step; 1 s allows
        // for a loaded machine.
        EXPECT_LT((r->time - r->receivedTime).abs(), boost::posix_time::seconds(1))
            << "record " << i << " at " << boost::posix_time::to_simple_string(r->time)
            << ", read at " << boost::posix_time::to_simple_string(r->receivedTime);
    }
    EXPECT_GE(afterStep, 10);
}
