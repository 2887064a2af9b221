/*
 * Reads Boost's microsecond clock directly in UTC, without a time zone conversion.
 */
#include "toval/utc_now.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace Toval {

boost::posix_time::ptime utcNow()
{
    return boost::posix_time::microsec_clock::universal_time();
}

} // namespace Toval
