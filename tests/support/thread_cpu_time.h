#pragma once

// The processor time the calling thread has used: the measure for a test that bounds how much
// work a call did, which a loaded machine does not stretch as it stretches the clock.

#include <chrono>

#include <time.h>

namespace TestSupport {

inline std::chrono::nanoseconds threadCpuTime()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace TestSupport
