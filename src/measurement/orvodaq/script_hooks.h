#pragma once

// What the Orvo driver asks of its measurement script. The script host implements it; without
// one the driver measures without a script. Every call runs in the driver's thread and may throw
// Spectrometer::MeasurementScriptError, which the driver logs and survives.

#include "records/full_record.h"
#include "toval/computer_clock.h"

#include <boost/numeric/ublas/vector.hpp>

#include <QString>

namespace Spectrometer {

class ScriptHooks
{
public:
    virtual ~ScriptHooks() = default;

    // Once, when the host has just been made: the package's init script and the user script.
    virtual void initialize() = 0;
    // At every later start.
    virtual void stopCoroutines() = 0;
    // On every measuring tick: wakes the coroutines whose time has come. `now` is one reading of
    // the computer's clocks, so that the waits can follow a step of its calendar clock.
    virtual void resumeCoroutines(const Toval::ClockReading &now) = 0;
    virtual void onMeasurementStart(const Toval::ClockReading &now, bool warmingUp) = 0;
    virtual void onOpmodeChange(const Toval::ClockReading &now, const QString &previous,
                                const QString &next) = 0;
    // May change the values; they then drive the control targets and DAC outputs.
    virtual void onRawRecord(boost::numeric::ublas::vector<double> &diagnostics) = 0;
    virtual void onBlockRecord(const Spectrometer::FullRecordPointer &record) = 0;
};

} // namespace Spectrometer
