#pragma once

// The computer's clocks as the measurement reads them: its calendar clock (UTC), which anyone may
// set and time synchronisation steps, and one steady clock, against which every step of the
// calendar clock is judged and every elapsed time, wait and rate is measured.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace Toval {

// CLOCK_BOOTTIME in nanoseconds: it never steps, and unlike CLOCK_MONOTONIC it also counts the
// time the computer slept. Only against it does the calendar clock move only where it is set: a
// suspend moves calendar minus CLOCK_MONOTONIC by its length, although the calendar still tells
// the time an instrument that went on measuring stamps its records with. A wait, a rate or a
// budget that spans a suspend has run for its length.
struct SteadyClock
{
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<SteadyClock>;
    static constexpr bool is_steady = true;

    // Whether the system has the clock (Linux since 2.6.39); where it has not, now() stands
    // still at 0.
    static bool isAvailable() noexcept;
    static time_point now() noexcept;
};

// One reading of the computer's clocks: the calendar time, the steady time, and the calendar
// minus the steady time, which moves only where the calendar clock is set. The calendar time was
// read between two readings of the steady clock close enough together to be one moment; the
// difference is not-a-date-time where no such pair could be read (the steady time is then the
// last one read), and then also no step of the calendar clock can be told across the reading.
struct ClockReading
{
    boost::posix_time::ptime calendar;
    SteadyClock::time_point steady;
    boost::posix_time::time_duration calendarMinusSteady{boost::posix_time::not_a_date_time};
};

// Where the drivers, the script waits and the processors read the computer's clocks; a test puts
// its own readings in place (a step of the calendar clock between two reads).
class ComputerClock final
{
public:
    using Source = std::function<ClockReading()>;

    // Less than this between two readings of calendar minus steady time is the jitter of reading
    // them (well under a millisecond) or a slew of time synchronisation (at most 500 ppm, half a
    // second in a quarter of an hour), not a step.
    static const boost::posix_time::time_duration kStepBound;

    // The system's clocks.
    ComputerClock() = default;
    // Readings from source, which must not throw.
    explicit ComputerClock(Source source) : m_source(std::move(source)) {}

    ClockReading read() const { return m_source ? m_source() : readSystem(); }
    // The steady time alone: cheaper where no calendar time is needed.
    SteadyClock::time_point steadyNow() const
    {
        return m_source ? m_source().steady : SteadyClock::now();
    }

    // How far the calendar clock was set between two readings, given their calendar minus
    // steady times: zero where they agree within kStepBound, and zero where either is unknown
    // (whether it stepped cannot be told then).
    static boost::posix_time::time_duration
    stepBetween(const boost::posix_time::time_duration &earlier,
                const boost::posix_time::time_duration &later);

    static ClockReading readSystem();

private:
    Source m_source;
};

// Time since start() on the steady clock, for rates and deadlines: QElapsedTimer's use over
// SteadyClock.
class Stopwatch final
{
public:
    void start() { m_started = SteadyClock::now(); }
    void invalidate() { m_started.reset(); }
    bool isValid() const { return m_started.has_value(); }
    // Milliseconds since start(); 0 when not started.
    std::int64_t elapsed() const
    {
        return m_started ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               SteadyClock::now() - *m_started)
                               .count()
                         : 0;
    }

private:
    std::optional<SteadyClock::time_point> m_started;
};

} // namespace Toval
