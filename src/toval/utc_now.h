#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Toval {

// The present moment in UTC from the system's wall clock, to the microsecond. It follows the
// clock's steps; intervals are measured with the performance counter instead.
boost::posix_time::ptime utcNow();

} // namespace Toval
