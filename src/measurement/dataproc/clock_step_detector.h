#pragma once

// Tells a step of the computer clock from the sample times themselves: a time that goes back, or
// one that moves on by far more than the interval between the samples. Averages must not span
// such a step, or their end lies before their begin or a day after it.

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Spectrometer {

class ClockStepDetector final
{
public:
    // `slack`: how far a sample's time may move beyond the interval before it counts as a step.
    explicit ClockStepDetector(boost::posix_time::time_duration slack);

    // Takes the next sample's time and the interval the instrument measured since the previous
    // sample (not-a-date-time when unknown: the last interval seen then stands in). Returns how
    // far the time moved beyond the interval when this sample lies across a step, else
    // not-a-date-time. Samples without a real time are left out.
    boost::posix_time::time_duration next(const boost::posix_time::ptime &time,
                                          const boost::posix_time::time_duration &interval);

    // Forgets the previous sample, as at the start of a new stream.
    void reset();

private:
    boost::posix_time::time_duration m_slack;
    boost::posix_time::ptime m_previous;
    boost::posix_time::time_duration m_lastInterval{boost::posix_time::not_a_date_time};
};

} // namespace Spectrometer
