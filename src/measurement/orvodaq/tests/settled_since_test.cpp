#include "measurement/orvodaq/settled_since.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>

#include <gtest/gtest.h>

using namespace Spectrometer;

// The moment a script's wait set the measurements valid is told in the calendar of each later
// read: a sample measured after it stays settled when the computer's clock was set back between
// the two, and one measured before it stays unsettled when the clock was set forwards.
TEST(OrvoStep, SettledSinceFollowsStepsOfTheComputersClock)
{
    using boost::posix_time::milliseconds;
    using boost::posix_time::not_a_date_time;
    using boost::posix_time::time_duration;
    const boost::posix_time::ptime moment =
        boost::posix_time::time_from_string("2024-03-05 10:00:01.000");
    const time_duration offset = boost::posix_time::hours(480000);
    const time_duration unknown(not_a_date_time);
    struct Case
    {
        const char *name;
        time_duration measuredAfter; // by the board, from the moment
        time_duration clockStep;     // of the computer's clock between the moment and the read
        time_duration setOffset;
        time_duration readOffset;
        bool before;
    };
    const Case cases[] = {
        {"before", milliseconds(-100), {}, offset, offset, true},
        {"after", milliseconds(100), {}, offset, offset, false},
        {"after_the_clock_was_set_back_an_hour", milliseconds(100), boost::posix_time::hours(-1),
         offset, offset + boost::posix_time::hours(-1), false},
        {"after_the_clock_was_set_back_thirty_seconds", milliseconds(100),
         boost::posix_time::seconds(-30), offset, offset + boost::posix_time::seconds(-30), false},
        {"before_the_clock_was_set_forwards_an_hour", milliseconds(-100),
         boost::posix_time::hours(1), offset, offset + boost::posix_time::hours(1), true},
        {"offset_unknown_when_set", milliseconds(-100), {}, unknown, offset, true},
        {"offset_unknown_when_read", milliseconds(100), {}, offset, unknown, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SettledSince since(moment, c.setOffset);
        EXPECT_EQ(since.measuredBefore(moment + c.measuredAfter + c.clockStep, c.readOffset),
                  c.before);
    }
    EXPECT_FALSE(SettledSince().measuredBefore(moment, offset));
}
