/*
 * Pairs the calendar clock with the steady clock and tells from two such pairs whether the
 * calendar was set. readSystem stores calendar minus steady time, and stepBetween subtracts two of
 * these differences, so the time that passed between the readings cancels out. A pair that could
 * not be read closely enough keeps its difference not-a-date-time, which stepBetween answers with
 * zero.
 */
#include "toval/computer_clock.h"

#include "toval/utc_now.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <ctime>

namespace Toval {

namespace {

// Two readings of the steady clock around one of the calendar clock further apart than this
// were interrupted; the pair is read again.
constexpr std::int64_t kPairSpreadNs = 1'000'000;
constexpr int kPairTries = 3;

} // namespace

bool SteadyClock::isAvailable() noexcept
{
    timespec resolution{};
    return clock_getres(CLOCK_BOOTTIME, &resolution) == 0;
}

SteadyClock::time_point SteadyClock::now() noexcept
{
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
        return time_point();
    }
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

const boost::posix_time::time_duration ComputerClock::kStepBound =
    boost::posix_time::milliseconds(500);

boost::posix_time::time_duration
ComputerClock::stepBetween(const boost::posix_time::time_duration &earlier,
                           const boost::posix_time::time_duration &later)
{
    if (earlier.is_special() || later.is_special()) {
        return {};
    }
    const boost::posix_time::time_duration step = later - earlier;
    // The sign tells the direction: a difference that shrank by 700 ms returns -700 ms, the
    // calendar set back. Exactly 500 ms still counts as no step.
    return step.abs() > kStepBound ? step : boost::posix_time::time_duration();
}

ClockReading ComputerClock::readSystem()
{
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    ClockReading reading;
    for (int i = 0; i < kPairTries; ++i) {
        const SteadyClock::time_point before = SteadyClock::now();
        reading.calendar = utcNow();
        const SteadyClock::time_point after = SteadyClock::now();
        // The midpoint is at most half the spread from the calendar reading, so 0.5 ms for an
        // accepted pair.
        reading.steady = before + (after - before) / 2;
        if ((after - before).count() > kPairSpreadNs) {
            continue;
        }
        const auto steadyUs = std::chrono::duration_cast<std::chrono::microseconds>(
            reading.steady.time_since_epoch());
        reading.calendarMinusSteady =
            (reading.calendar - epoch) - boost::posix_time::microseconds(steadyUs.count());
        return reading;
    }
    return reading;
}

} // namespace Toval
