#pragma once

// Record heads for the data-file tests: one second long, both ends with the same UTC offset.

#include "records/full_record.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace MeasurementTest {

inline Spectrometer::RecordHead headAt(const char *beginUtc, int offsetHours, int opmode = 0)
{
    Spectrometer::RecordHead head;
    head.beginTime = boost::posix_time::time_from_string(beginUtc);
    head.endTime = head.beginTime + boost::posix_time::seconds(1);
    head.beginUtcOffset = boost::posix_time::hours(offsetHours);
    head.endUtcOffset = boost::posix_time::hours(offsetHours);
    head.variant = 0;
    head.opmode = opmode;
    return head;
}

} // namespace MeasurementTest
