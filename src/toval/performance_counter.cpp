/*
 * Presents the steady clock as a tick counter: frequency() fixes its answer at the first call,
 * while isAvailable() asks the clock again each time, so now() throws as soon as the clock cannot
 * be read.
 */
#include "toval/performance_counter.h"

#include "toval/computer_clock.h"

#include <boost/system/system_error.hpp>

#include <cerrno>

namespace Toval::PerformanceCounter {

namespace {

constexpr qint64 kNanosecondsPerSecond = 1'000'000'000;

// Reads the frequency during static initialisation, before the program entry runs.
[[maybe_unused]] const qint64 kFrequencyAtStart = frequency();

} // namespace

qint64 frequency()
{
    static const qint64 value = SteadyClock::isAvailable() ? kNanosecondsPerSecond : -1;
    return value;
}

bool isAvailable()
{
    return frequency() > 0 && SteadyClock::isAvailable();
}

qint64 now()
{
    if (!isAvailable()) {
        throw boost::system::system_error(EINVAL, boost::system::system_category());
    }
    return SteadyClock::now().time_since_epoch().count();
}

double seconds(qint64 later, qint64 earlier)
{
    // The subtraction stays in integers, so large counter values keep their last digits:
    // 2'500'000'000 - 1'000'000'000 gives 1.5.
    return double(later - earlier) / double(frequency());
}

} // namespace Toval::PerformanceCounter
