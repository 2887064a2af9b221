#include "toval/performance_counter.h"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <ctime>

namespace Toval::PerformanceCounter {

namespace {

constexpr qint64 kNanosecondsPerSecond = 1'000'000'000;

qint64 readFrequency()
{
    timespec resolution{};
    return clock_getres(CLOCK_MONOTONIC, &resolution) == 0 ? kNanosecondsPerSecond : -1;
}

// Reads the frequency during static initialisation, before the program entry runs.
[[maybe_unused]] const qint64 kFrequencyAtStart = frequency();

} // namespace

qint64 frequency()
{
    static const qint64 value = readFrequency();
    return value;
}

bool isAvailable()
{
    timespec ts{};
    return frequency() > 0 && clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
}

qint64 now()
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        throw boost::system::system_error(errno, boost::system::system_category());
    }
    return qint64(ts.tv_sec) * kNanosecondsPerSecond + qint64(ts.tv_nsec);
}

double seconds(qint64 later, qint64 earlier)
{
    return double(later - earlier) / double(frequency());
}

} // namespace Toval::PerformanceCounter
