/*
 * Detects the processor's level once and keeps the level in force in one atomic that vector code
 * reads through cpuLevel(). capCpuLevel swaps that value for the whole process, and
 * ScopedCpuLevelCap pairs two such swaps, so overlapping caps must end in reverse order.
 */
#include "toval/cpu_level.h"

#include <algorithm>

namespace Toval {

namespace {

CpuLevel detect()
{
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
    // detect() can run during static initialisation, so the data the checks below read is filled
    // in here first.
    __builtin_cpu_init();
#if !defined(__clang__) && __GNUC__ >= 11
    if (__builtin_cpu_supports("x86-64-v4")) {
        return CpuLevel::X86_64_V4;
    }
    if (__builtin_cpu_supports("x86-64-v3")) {
        return CpuLevel::X86_64_V3;
    }
#else
    // clang's check knows no level names: what AVX2 brought, then x86-64-v4's AVX-512 parts.
    const bool v3 = __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                    __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                    __builtin_cpu_supports("fma");
    if (v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512cd")) {
        return CpuLevel::X86_64_V4;
    }
    if (v3) {
        return CpuLevel::X86_64_V3;
    }
#endif
    if (__builtin_cpu_supports("avx")) {
        return CpuLevel::Avx;
    }
#endif
    return CpuLevel::Baseline;
}

} // namespace

namespace Detail {
std::atomic<int> g_cpuLevel{int(detectedCpuLevel())};
} // namespace Detail

CpuLevel detectedCpuLevel()
{
    // A function-local static, so the first caller triggers detection whatever the order of static
    // initialisers.
    static const CpuLevel detected = detect();
    return detected;
}

std::vector<CpuLevel> supportedCpuLevels()
{
    std::vector<CpuLevel> levels;
    for (int level = 0; level <= int(detectedCpuLevel()); ++level) {
        levels.push_back(CpuLevel(level));
    }
    return levels;
}

CpuLevel capCpuLevel(CpuLevel cap)
{
    // Measured against the detected level, not the one in force: a cap at Avx followed by one at
    // X86_64_V3 raises the level again where the processor has it.
    const int level = std::min(int(cap), int(detectedCpuLevel()));
    return CpuLevel(Detail::g_cpuLevel.exchange(level, std::memory_order_relaxed));
}

ScopedCpuLevelCap::ScopedCpuLevelCap(CpuLevel cap) : m_before(capCpuLevel(cap)) {}

ScopedCpuLevelCap::~ScopedCpuLevelCap()
{
    capCpuLevel(m_before);
}

} // namespace Toval
