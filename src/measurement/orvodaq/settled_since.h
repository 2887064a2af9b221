#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Spectrometer {

// The moment from which the measurements count as settled: the end of the script's wait that set
// them valid, however late the tick that ran it came. It is kept with the computer's clock offset
// (Toval::ClockReading::calendarMinusSteady) of that moment, so that a step of the computer's
// clock moves it along with the sample times taken after the step. An empty moment precedes
// every sample.
class SettledSince final
{
public:
    SettledSince() = default;
    SettledSince(boost::posix_time::ptime moment, boost::posix_time::time_duration clockOffset);

    // Whether a sample of this time, read when the computer's clock offset was clockOffset, was
    // measured before the moment. A moment or offset that is not known moves nothing.
    bool measuredBefore(boost::posix_time::ptime sampleTime,
                        boost::posix_time::time_duration clockOffset) const;

private:
    boost::posix_time::ptime m_moment;
    boost::posix_time::time_duration m_clockOffset{boost::posix_time::not_a_date_time};
};

} // namespace Spectrometer
