#include "toval/utc_now.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>

namespace Toval {

boost::posix_time::ptime utcNow()
{
    return boost::posix_time::microsec_clock::universal_time();
}

namespace {

// Two readings of the steady clock around one of the calendar clock further apart than this
// were interrupted; the pair is read again.
constexpr std::int64_t kPairSpreadNs = 1'000'000;
constexpr int kPairTries = 3;

std::int64_t nanoseconds(const timespec &t)
{
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

} // namespace

CalendarReading readCalendarAgainst(clockid_t steadyClock)
{
    CalendarReading reading;
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    for (int i = 0; i < kPairTries; ++i) {
        timespec before{};
        timespec after{};
        const bool readBefore = clock_gettime(steadyClock, &before) == 0;
        reading.calendar = utcNow();
        if (!readBefore || clock_gettime(steadyClock, &after) != 0) {
            break;
        }
        const std::int64_t beforeNs = nanoseconds(before);
        const std::int64_t afterNs = nanoseconds(after);
        if (afterNs - beforeNs > kPairSpreadNs) {
            continue;
        }
        reading.calendarMinusSteady =
            (reading.calendar - epoch) -
            boost::posix_time::microseconds((beforeNs + (afterNs - beforeNs) / 2) / 1000);
        return reading;
    }
    reading.calendar = utcNow();
    return reading;
}

} // namespace Toval
