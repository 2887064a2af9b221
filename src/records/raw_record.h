#pragma once

// One sample of an Orvo instrument, made by the Orvo driver on each measurement tick.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <QBitArray>
#include <QMetaType>

#include <cstdint>
#include <memory>

namespace Spectrometer {

// Filled completely by the driver before it is emitted and never changed afterwards. A consumer
// reads an electrometer value only when its validity bit is set.
struct RawRecord
{
    // n electrometers, m diagnostic parameters; a negative count is taken as 0. Voltages and
    // currents start as NaN with cleared validity bits, diagnostics as NaN.
    RawRecord(int n, int m);

    // When the computer received the sample (computer clock, UTC).
    boost::posix_time::ptime receivedTime;
    // The sample time, kept in step with the instrument's clock (UTC).
    boost::posix_time::ptime time;
    // The instrument's cumulative tick count at the end of the sample.
    std::int64_t tickCount = 0;
    // Length of the sample in seconds.
    double duration;
    int opmode = -1;
    // The driver states that the measurement in the current opmode has settled.
    bool hasSettled = false;
    boost::numeric::ublas::vector<double> electrometers;
    QBitArray electrometerValid;
    boost::numeric::ublas::vector<double> currents;
    QBitArray currentValid;
    // In the order of the record metadata's parameters.
    boost::numeric::ublas::vector<double> diagnostics;
    // Set on the last sample before an opmode change or before the end of the measurement.
    bool endOfBlock = false;
};

using RawRecordPointer = std::shared_ptr<RawRecord>;

} // namespace Spectrometer

Q_DECLARE_METATYPE(Spectrometer::RawRecordPointer)
