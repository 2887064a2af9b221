#include "measurement/dataproc/clock_step_detector.h"

namespace Spectrometer {

using boost::posix_time::not_a_date_time;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

ClockStepDetector::ClockStepDetector(time_duration slack) : m_slack(slack) {}

time_duration ClockStepDetector::next(const ptime &time, const time_duration &interval)
{
    if (time.is_special()) {
        return time_duration(not_a_date_time);
    }
    const ptime previous = m_previous;
    m_previous = time;
    if (previous.is_special()) {
        return time_duration(not_a_date_time);
    }
    const time_duration moved = time - previous;
    const bool measured = !interval.is_special() && !interval.is_negative();
    const time_duration expected = measured ? interval : m_lastInterval;
    // Going back is a step whatever the interval: no sample is taken before the one before it.
    if (moved.is_negative()) {
        return expected.is_special() ? moved : moved - expected;
    }
    if (!expected.is_special() && moved - expected > m_slack) {
        return moved - expected;
    }
    m_lastInterval = measured ? interval : moved;
    return time_duration(not_a_date_time);
}

void ClockStepDetector::reset()
{
    m_previous = ptime();
}

} // namespace Spectrometer
