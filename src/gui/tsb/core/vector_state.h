#pragma once

// Qt's raster painter may leave the upper halves of the AVX registers dirty. On many x86 CPUs
// every later SSE instruction (our own code and libm's log10) then pays a transition penalty or a
// false dependency: a million-point loop after a fill ran three times slower. Loops that follow
// painting call this first.

namespace Tsb {

// Clears the upper AVX state where the CPU has AVX; does nothing elsewhere.
void settleVectorState();

} // namespace Tsb
