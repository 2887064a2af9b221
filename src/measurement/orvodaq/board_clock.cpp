#include "measurement/orvodaq/board_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Spectrometer {

namespace {

constexpr double kClockJumpSeconds = 0.5;
constexpr double kComputerWeight = 0.01;

boost::posix_time::time_duration secondsDuration(double seconds)
{
    return boost::posix_time::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

} // namespace

ClockSync synchroniseClock(boost::posix_time::ptime previousSampleTime,
                           boost::posix_time::ptime computerTime, double intervalSeconds)
{
    ClockSync result;
    result.sampleTime = computerTime;
    if (std::isnan(intervalSeconds) || previousSampleTime.is_special() ||
        computerTime.is_special()) {
        return result;
    }
    const double pcInterval =
        double((computerTime - previousSampleTime).total_microseconds()) / 1e6;
    result.differenceSeconds = pcInterval - intervalSeconds;
    if (std::fabs(result.differenceSeconds) > kClockJumpSeconds) {
        result.jumped = true;
        return result;
    }
    const double step = kComputerWeight * pcInterval + (1.0 - kComputerWeight) * intervalSeconds;
    result.sampleTime =
        previousSampleTime + boost::posix_time::microseconds(static_cast<std::int64_t>(step * 1e6));
    return result;
}

const boost::posix_time::time_duration BoardClock::kLateReadLimit = boost::posix_time::seconds(60);

ClockSync BoardClock::next(boost::posix_time::ptime previousSampleTime,
                           const Toval::ClockReading &read, double intervalSeconds)
{
    const ClockSync result =
        follow(previousSampleTime, read.calendar, intervalSeconds, read.calendarMinusSteady);
    if (!result.sampleTime.is_special()) {
        m_lastSampleTime = result.sampleTime;
    }
    return result;
}

ClockSync BoardClock::follow(boost::posix_time::ptime previousSampleTime,
                             boost::posix_time::ptime computerTime, double intervalSeconds,
                             boost::posix_time::time_duration clockOffset)
{
    const boost::posix_time::time_duration lastOffset = m_clockOffset;
    const boost::posix_time::ptime lastRead = m_lastRead;
    // A read whose clock pair could not be taken keeps the last known offset: the next read that
    // has one still tells a step made in between.
    if (!clockOffset.is_special()) {
        m_clockOffset = clockOffset;
    }
    m_lastRead = computerTime;
    ClockSync result;
    result.sampleTime = computerTime;
    // Whether the computer's clock stepped since the previous read can be told only where both
    // reads know its calendar-minus-steady offset.
    const bool offsetsKnown = !lastOffset.is_special() && !clockOffset.is_special();
    const bool clockStepped =
        Toval::ComputerClock::stepBetween(lastOffset, clockOffset).total_microseconds() != 0;
    if (computerTime.is_special()) {
        m_lateSince = boost::posix_time::ptime();
        return result;
    }
    if (!std::isfinite(intervalSeconds) || previousSampleTime.is_special()) {
        // No board interval links the result to the one before (the first of a connection, a
        // counter that did not move, a new measurement): the computer's time, unless that lies
        // at or before the last sample time while the computer's clock stood still. The times
        // had then run ahead of the computer's (the pulls' lead, a chain anchored on a late
        // read); the result keeps their lead over its read time, and the results after it are
        // pulled back to the computer's time as from the pulls' lead.
        m_lateSince = boost::posix_time::ptime();
        const boost::posix_time::ptime last =
            previousSampleTime.is_special() ? m_lastSampleTime : previousSampleTime;
        if (last.is_special() || computerTime > last || !offsetsKnown || clockStepped) {
            m_leadSeconds = 0.0;
            return result;
        }
        const boost::posix_time::time_duration sinceRead =
            lastRead.is_special() ? boost::posix_time::time_duration() : computerTime - lastRead;
        result.sampleTime = last + std::max<boost::posix_time::time_duration>(
                                       sinceRead, boost::posix_time::microseconds(1));
        m_leadSeconds = std::max(
            m_leadSeconds, double((result.sampleTime - computerTime).total_microseconds()) / 1e6);
        return result;
    }
    const double pcInterval =
        double((computerTime - previousSampleTime).total_microseconds()) / 1e6;
    result.differenceSeconds = pcInterval - intervalSeconds;
    const bool early = result.differenceSeconds < -kClockJumpSeconds;
    const bool late = result.differenceSeconds > kClockJumpSeconds;
    const boost::posix_time::time_duration boardInterval = secondsDuration(intervalSeconds);
    if (late && !clockStepped) {
        if (m_lateSince.is_special() || computerTime < m_lateSince) {
            m_lateSince = computerTime;
        }
        if (computerTime - m_lateSince < kLateReadLimit) {
            result.late = true;
            result.sampleTime = previousSampleTime + boardInterval;
            return result;
        }
    }
    m_lateSince = boost::posix_time::ptime();
    // Early only by the times' own lead: the reads before were late, not the clock stepped.
    bool earlyByLead =
        early && !clockStepped && -result.differenceSeconds <= kClockJumpSeconds + m_leadSeconds;
    if (early && !earlyByLead && !clockStepped && offsetsKnown &&
        computerTime <= previousSampleTime) {
        // Early beyond that lead, at or before the previous sample time, while the computer's
        // clock stood still: the times ran ahead of the computer's (the first result of the
        // connection was read late and the chain begun on it). Taking the computer's time would
        // set them back; they come back to it as from the pulls' lead.
        m_leadSeconds = -result.differenceSeconds;
        earlyByLead = true;
    }
    if (clockStepped || (early && !earlyByLead) || late) {
        result.jumped = true;
        m_leadSeconds = 0.0;
        return result;
    }
    // A result read less than half a board interval after the one before waited in the buffer
    // (the burst after a late read): its read time says nothing about the clock, and pulling
    // towards it would push the times ahead of the board's.
    if (!lastRead.is_special() && computerTime - lastRead < boardInterval / 2) {
        result.sampleTime = previousSampleTime + boardInterval;
        return result;
    }
    double step = kComputerWeight * pcInterval + (1.0 - kComputerWeight) * intervalSeconds;
    if (earlyByLead) {
        // Back towards the computer's time by going on at no less than half the board's pace:
        // the times never run backwards for their lead.
        step = std::max(step, intervalSeconds / 2.0);
    }
    m_leadSeconds = std::max(0.0, m_leadSeconds + (step - intervalSeconds));
    result.sampleTime = previousSampleTime + secondsDuration(step);
    return result;
}

} // namespace Spectrometer
