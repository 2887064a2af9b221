/*
 * Tells whether a sample was measured before a stored moment, after moving that moment by the
 * clock's step since it was stored.
 */
#include "measurement/orvodaq/settled_since.h"

#include "toval/computer_clock.h"

namespace Spectrometer {

SettledSince::SettledSince(boost::posix_time::ptime moment,
                           boost::posix_time::time_duration clockOffset)
    : m_moment(moment), m_clockOffset(clockOffset)
{
}

bool SettledSince::measuredBefore(boost::posix_time::ptime sampleTime,
                                  boost::posix_time::time_duration clockOffset) const
{
    if (m_moment.is_special() || sampleTime.is_special()) {
        return false;
    }
    // With the clock set back an hour, a moment of 10:00 is compared as 09:00.
    const boost::posix_time::ptime moment =
        m_moment + Toval::ComputerClock::stepBetween(m_clockOffset, clockOffset);
    return sampleTime < moment;
}

} // namespace Spectrometer
