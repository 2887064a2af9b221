#pragma once

// The sample times of an Orvo board's results: the board's own intervals followed against the
// computer's clock, checked on hand-made reads rather than on a board.

#include "toval/computer_clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Spectrometer {

// The sample time found for one result, and how it was found.
struct ClockSync
{
    boost::posix_time::ptime sampleTime;
    // The computer clock and the board disagreed by more than half a second; sampleTime is then
    // the computer time.
    bool jumped = false;
    // Computer interval minus board interval, seconds.
    double differenceSeconds = 0.0;
    // The result was read more than half a second after its board time (BoardClock only):
    // sampleTime keeps the board's interval.
    bool late = false;
};

// The sample time of a record taken at computerTime, intervalSeconds of board time after a
// record with sample time previousSampleTime: the board's interval pulled one hundredth of the
// way towards the computer's. Used where the sample is made when it is read (simulation).
ClockSync synchroniseClock(boost::posix_time::ptime previousSampleTime,
                           boost::posix_time::ptime computerTime, double intervalSeconds);

// Sample times of results that the board takes on its own clock and that wait in the serial
// line's buffer until the driver reads them. A result read late (a busy machine, a stalled driver
// thread, a hook that took its time) and the burst of results buffered meanwhile keep the
// board's spacing: their lateness says nothing about the clock. The computer's time is taken
// (a clock sync) only where
// - the computer's clock itself stepped since the previous result
//   (Toval::ComputerClock::stepBetween);
// - a result arrives more than half a second before its board time (a read is never early: the
//   clock went back, or the board's counter lost ticks), beyond how far the pulls below have
//   moved the times ahead of the board's own spacing: reads late by a machine that fell behind
//   for seconds pull the times ahead, and the reads on time after them come early by that much,
//   which is no step of the clock; they are pulled back as any read is, and the times never run
//   backwards for it. The same holds for reads early beyond that lead that would set the times
//   back while the computer's clock stood still (the first result of a connection was read late
//   and the times were begun on it): they are pulled back from that lead;
// - results have been read late without a break for kLateReadLimit: the board's time is then off
//   (its 16-bit counter wrapped unseen) or the computer no longer keeps up with the board.
// Otherwise the board's interval is pulled one hundredth of the way towards the computer's, as
// synchroniseClock does, except for a result read in a burst (less than half a board interval
// after the one before), whose read time says nothing about when it was taken.
// A result that no board interval links to the one before (the first of a connection, a counter
// that did not move, the first of a new measurement: no interval, or no previous sample time)
// takes the computer's time, except where that lies at or before the last sample time while the
// computer's clock stood still: it then keeps the lead the times had over the computer's. So the
// sample times run backwards only where the computer's clock stepped back, or where whether it
// stepped cannot be told (its offset could not be read).
class BoardClock final
{
public:
    static const boost::posix_time::time_duration kLateReadLimit;

    // read: the computer's clocks when the result was read; its calendar time is the computer
    // time of the result.
    ClockSync next(boost::posix_time::ptime previousSampleTime, const Toval::ClockReading &read,
                   double intervalSeconds);

private:
    ClockSync follow(boost::posix_time::ptime previousSampleTime,
                     boost::posix_time::ptime computerTime, double intervalSeconds,
                     boost::posix_time::time_duration clockOffset);

    boost::posix_time::time_duration m_clockOffset{boost::posix_time::not_a_date_time};
    // The computer time of the first late read of the present run of late reads.
    boost::posix_time::ptime m_lateSince;
    // The computer time of the previous read.
    boost::posix_time::ptime m_lastRead;
    // How far the sample times may lie ahead of the computer's without a step of its clock,
    // seconds (never below 0): how far the pulls towards late reads have moved them ahead of the
    // board's own spacing, or the lead kept by a result taken early or without a board interval,
    // since the computer's time was last taken.
    double m_leadSeconds = 0.0;
    // The last sample time given: a new measurement's first result is not put before it.
    boost::posix_time::ptime m_lastSampleTime;
};

} // namespace Spectrometer
