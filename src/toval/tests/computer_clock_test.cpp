/*
 * Checks how ComputerClock pairs calendar time with steady time and how it tells a step of the
 * calendar clock from a slow drift. A reading holds both times and their offset; stepBetween
 * compares two such offsets. One test takes readings from the system, another injects a function
 * that supplies them, which makes the result exact.
 */
#include "toval/computer_clock.h"

#include "toval/utc_now.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace Toval {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::time_duration;

TEST(ComputerClock, StepsAreTheOffsetMovingBeyondTheBound)
{
    const time_duration offset = boost::posix_time::hours(480'000);
    const time_duration unknown(not_a_date_time);
    struct Case
    {
        const char *name;
        time_duration earlier, later, step;
    };
    // The bound is inclusive: an offset moved by 500 ms gives a zero step, while 501 ms gives the
    // whole 501 ms, not just the 1 ms beyond the bound. The sign follows the calendar, so an hour
    // back is negative. An unknown offset on either side gives zero.
    const Case cases[] = {
        {"still", offset, offset, {}},
        {"slew_at_the_bound", offset, offset + milliseconds(500), {}},
        {"back_an_hour", offset, offset - boost::posix_time::hours(1),
         -boost::posix_time::hours(1)},
        {"ahead_past_the_bound", offset, offset + milliseconds(501), milliseconds(501)},
        {"earlier_unknown", unknown, offset + boost::posix_time::hours(1), {}},
        {"later_unknown", offset, unknown, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ComputerClock::stepBetween(c.earlier, c.later), c.step);
    }
}

// Without a step of the calendar clock, two readings of the system's clocks agree: the calendar
// time is that of the moment and the offset stays put (only a slew of at most half a
// millisecond per second moves it).
TEST(ComputerClock, SystemReadingsPairTheCalendarWithTheSteadyTime)
{
    const ComputerClock clock;
    const ClockReading first = clock.read();
    const boost::posix_time::ptime between = utcNow();
    const ClockReading second = clock.read();
    // Special values such as not_a_date_time have no ordinary difference, so they are ruled out
    // before the offsets are subtracted.
    ASSERT_FALSE(first.calendarMinusSteady.is_special());
    ASSERT_FALSE(second.calendarMinusSteady.is_special());
    EXPECT_LE(first.calendar, between);
    EXPECT_LE(between, second.calendar);
    EXPECT_LE(first.steady, second.steady);
    EXPECT_LE(first.steady, clock.steadyNow());
    EXPECT_LT((second.calendarMinusSteady - first.calendarMinusSteady).abs(), milliseconds(100));
    EXPECT_TRUE(SteadyClock::isAvailable());
}

TEST(ComputerClock, InjectedReadingsStandForTheSystems)
{
    ClockReading reading;
    reading.calendar = boost::posix_time::time_from_string("2024-03-05 10:00:00");
    reading.steady = SteadyClock::time_point(std::chrono::seconds(7));
    reading.calendarMinusSteady = milliseconds(3);
    // The lambda refers to the local reading, which therefore has to outlive the clock.
    const ComputerClock clock([&reading] { return reading; });
    EXPECT_EQ(clock.read().calendar, reading.calendar);
    EXPECT_EQ(clock.read().calendarMinusSteady, reading.calendarMinusSteady);
    EXPECT_EQ(clock.steadyNow(), reading.steady);
}

} // namespace
} // namespace Toval
