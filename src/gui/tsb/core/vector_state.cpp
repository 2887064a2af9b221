#include "gui/tsb/core/vector_state.h"

#include "toval/cpu_level.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace Tsb {

#if defined(__x86_64__) || defined(__i386__)

namespace {

__attribute__((target("avx"))) void zeroUpper()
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
