#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Toval {

// The present moment in UTC from the system's calendar clock, to the microsecond. It follows the
// clock's steps: where they matter, read it with its steady time (ComputerClock).
boost::posix_time::ptime utcNow();

} // namespace Toval
