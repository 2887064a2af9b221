/*
 * Clears the upper AVX state in a separate helper, entered only after the CPU level check because
 * the instruction is illegal on CPUs without AVX.
 */
#include "gui/tsb/core/vector_state.h"

#include "toval/cpu_level.h"
#include "toval/vector_dispatch.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Tsb {

#if defined(__x86_64__) || defined(__i386__)

namespace {

TOVAL_TARGET_AVX void zeroUpper()
{
    _mm256_zeroupper();
}

} // namespace

void settleVectorState()
{
    if (Toval::cpuLevel() >= Toval::CpuLevel::Avx) {
        zeroUpper();
    }
}

#else

void settleVectorState() {}

#endif

} // namespace Tsb
