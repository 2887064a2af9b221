#pragma once

// The arithmetic of one Orvo measurement step, kept apart from the board so that it can be
// checked on hand-made records: the board's tick counter, the clock synchronisation, and the
// currents with integrator-reset detection.

#include "measurement/orvodaq/orvodaq_settings.h"
#include "records/raw_record.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QVector>

namespace Spectrometer {

// Ticks between two readings of the board's 16-bit counter, which wraps at 65536.
int counterDifference(int counter, int lastCounter);

struct ClockSync
{
    boost::posix_time::ptime sampleTime;
    // The computer clock and the board disagreed by more than half a second; sampleTime is then
    // the computer time.
    bool jumped = false;
    // Computer interval minus board interval, seconds.
    double differenceSeconds = 0.0;
};

// The sample time of a record taken at computerTime, intervalSeconds of board time after a
// record with sample time previousSampleTime: the board's interval pulled one hundredth of the
// way towards the computer's.
ClockSync synchroniseClock(boost::posix_time::ptime previousSampleTime,
                           boost::posix_time::ptime computerTime, double intervalSeconds);

// Fills the currents of `current` from its voltages and those of `held`, the record before it,
// and invalidates electrometers whose integrator was reset together with their same-group
// neighbours, in both records. blankedUntil holds one board tick count per electrometer index.
// Returns the electrometer indices whose reset was not already being blanked (to be reported).
// Currents are invalid when the interval is not a positive number.
QVector<int> computeCurrents(RawRecord &current, RawRecord &held, const OrvoDaqSettings &settings,
                             QVector<qint64> &blankedUntil);

} // namespace Spectrometer
