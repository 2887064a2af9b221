#pragma once

// A high-resolution monotonic time base: the steady clock (Toval::SteadyClock) in nanoseconds.

#include <QtGlobal>

namespace Toval::PerformanceCounter {

// Ticks per second, read once at start-up; -1 when the system cannot report it.
qint64 frequency();

// Whether reading the counter succeeds now.
bool isAvailable();

// The current counter value in ticks. Throws boost::system::system_error when it cannot be read.
qint64 now();

// (later - earlier) in seconds; negative when later < earlier.
double seconds(qint64 later, qint64 earlier);

} // namespace Toval::PerformanceCounter
