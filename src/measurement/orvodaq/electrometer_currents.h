#pragma once

// The electrometers' currents from their integrator voltages, with the integrator resets found
// on the way, kept apart from the board so that they can be checked on hand-made records.

#include "measurement/orvodaq/orvodaq_settings.h"
#include "records/raw_record.h"

#include <QVector>

namespace Spectrometer {

// Fills the currents of `current` from its voltages and those of `held`, the record before it,
// and invalidates electrometers whose integrator was reset together with their same-group
// neighbours, in both records. blankedUntil holds one board tick count per electrometer index.
// Returns the electrometer indices whose reset was not already being blanked (to be reported).
// Currents are invalid when the interval is not a positive number.
QVector<int> computeCurrents(RawRecord &current, RawRecord &held, const OrvoDaqSettings &settings,
                             QVector<qint64> &blankedUntil);

} // namespace Spectrometer
