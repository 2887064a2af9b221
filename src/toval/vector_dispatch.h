#pragma once

// The one place where vector code meets the processor level. A kernel is a type with
// `template <std::size_t W> static R run(...)`, written once for vectors of W doubles (or for the
// vectoriser, which then ignores W); atLevel inlines it into an entry compiled for the level and
// runs the one the level asks for. Code that is written for one level only (intrinsics) takes
// that level's target attribute from here. Multiply-adds are never fused (the top CMakeLists.txt)
// and no kernel reorders a sum, so every level gives the same bits.

#include "toval/cpu_level.h"

#include <cstddef>
#include <utility>
#include <vector>

// Entries for the wider levels where the compiler builds code for a level it was not told to
// target (GCC 11 on x86-64); elsewhere every level runs the baseline entry.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && __GNUC__ >= 11
#define TOVAL_LEVEL_ENTRIES
#endif

// Target attributes of code written for one level, for callers that check the level in force.
#if defined(__x86_64__) || defined(__i386__)
#define TOVAL_TARGET_AVX __attribute__((target("avx")))
#endif
#if defined(__x86_64__)
#define TOVAL_TARGET_X86_64_V3 __attribute__((target("arch=x86-64-v3")))
#define TOVAL_TARGET_X86_64_V4 __attribute__((target("arch=x86-64-v4")))
#endif

// Before a loop whose arrays never overlap: no run-time overlap checks. Restrict alone is not
// enough where a kernel's loop is inlined into a loop of another. Only for g++, which builds the
// wider paths: clang fails the build (-Wpass-failed) when it cannot vectorise a loop so marked,
// as in the sanitizer tree, whose loops carry the sanitizers' checks.
#if defined(__GNUC__) && !defined(__clang__)
#define TOVAL_NO_OVERLAP _Pragma("GCC ivdep")
#else
#define TOVAL_NO_OVERLAP
#endif

namespace Toval {

namespace Detail {

// Width of the baseline's registers: two doubles (SSE2, which every x86-64 has).
template <typename Kernel, typename... Args> decltype(auto) atBaseline(Args &&...args)
{
    return Kernel::template run<2>(std::forward<Args>(args)...);
}

#ifdef TOVAL_LEVEL_ENTRIES
// 64-byte vectors without AVX-512 or 32-byte ones without AVX would be split clumsily, so each
// level takes vectors as wide as its registers.
template <typename Kernel, typename... Args>
TOVAL_TARGET_X86_64_V3 decltype(auto) atX86_64_V3(Args &&...args)
{
    return Kernel::template run<4>(std::forward<Args>(args)...);
}

template <typename Kernel, typename... Args>
TOVAL_TARGET_X86_64_V4 decltype(auto) atX86_64_V4(Args &&...args)
{
    return Kernel::template run<8>(std::forward<Args>(args)...);
}
#endif

} // namespace Detail

// Kernel::run at `level`; a level without an entry of its own runs the next lower one's.
template <typename Kernel, typename... Args> decltype(auto) atLevel(CpuLevel level, Args &&...args)
{
#ifdef TOVAL_LEVEL_ENTRIES
    switch (level) {
    case CpuLevel::X86_64_V4:
        return Detail::atX86_64_V4<Kernel>(std::forward<Args>(args)...);
    case CpuLevel::X86_64_V3:
        return Detail::atX86_64_V3<Kernel>(std::forward<Args>(args)...);
    default:
        break;
    }
#else
    (void)level;
#endif
    return Detail::atBaseline<Kernel>(std::forward<Args>(args)...);
}

// Kernel::run at the level in force.
template <typename Kernel, typename... Args> decltype(auto) atCpuLevel(Args &&...args)
{
    return atLevel<Kernel>(cpuLevel(), std::forward<Args>(args)...);
}

// The levels this processor runs that have an entry of their own, lowest first.
inline std::vector<CpuLevel> entryLevels()
{
    std::vector<CpuLevel> levels{CpuLevel::Baseline};
#ifdef TOVAL_LEVEL_ENTRIES
    const CpuLevel detected = detectedCpuLevel();
    if (detected >= CpuLevel::X86_64_V3) {
        levels.push_back(CpuLevel::X86_64_V3);
    }
    if (detected >= CpuLevel::X86_64_V4) {
        levels.push_back(CpuLevel::X86_64_V4);
    }
#endif
    return levels;
}

} // namespace Toval
