#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <ctime>

namespace Toval {

// The present moment in UTC from the system's wall clock, to the microsecond. It follows the
// clock's steps; intervals are measured with the performance counter instead.
boost::posix_time::ptime utcNow();

// The calendar time read between two readings of a steady clock (CLOCK_MONOTONIC, or
// CLOCK_BOOTTIME, which also runs while the computer sleeps) close enough together to be one
// moment, and the calendar time minus that clock's: the difference moves only where the calendar
// clock itself is set. It is not-a-date-time when no such pair could be read.
struct CalendarReading
{
    boost::posix_time::ptime calendar;
    boost::posix_time::time_duration calendarMinusSteady{boost::posix_time::not_a_date_time};
};
CalendarReading readCalendarAgainst(clockid_t steadyClock);

} // namespace Toval
