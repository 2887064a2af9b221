#pragma once

// The one place where the inversion's kernels meet the processor level. A kernel is a type
// with `template <std::size_t W> static R run(...)`, written once for vectors of W doubles;
// atLevel inlines it into an entry compiled for the level and runs the one the level asks for.
// Multiply-adds are never fused (see CMakeLists.txt) and no kernel reorders a sum, so every
// width gives the same bits.

#include "spectra/inversion.h"

#include <cstddef>
#include <utility>

// Entries for the wider levels where the compiler builds code for a level it was not told to
// target (GCC 11 on x86-64); elsewhere every level runs the baseline entry.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && __GNUC__ >= 11
#define INVERSION_LEVEL_ENTRIES
#endif

namespace Inversion::Kernels {

// The level a kernel runs at: `level`, or the one of Toval::cpuLevel() for Best.
KernelLevel resolvedLevel(KernelLevel level);

namespace Detail {

// Width of the baseline's registers: two doubles (SSE2, which every x86-64 has).
template <typename Kernel, typename... Args> decltype(auto) atBaseline(Args &&...args)
{
    return Kernel::template run<2>(std::forward<Args>(args)...);
}

#ifdef INVERSION_LEVEL_ENTRIES
// 64-byte vectors without AVX-512 or 32-byte ones without AVX would be split clumsily, so each
// level takes vectors as wide as its registers.
template <typename Kernel, typename... Args>
__attribute__((target("arch=x86-64-v3"))) decltype(auto) atX86_64_V3(Args &&...args)
{
    return Kernel::template run<4>(std::forward<Args>(args)...);
}

template <typename Kernel, typename... Args>
__attribute__((target("arch=x86-64-v4"))) decltype(auto) atX86_64_V4(Args &&...args)
{
    return Kernel::template run<8>(std::forward<Args>(args)...);
}
#endif

} // namespace Detail

// Kernel::run at `level` (Best: the level in force).
template <typename Kernel, typename... Args>
decltype(auto) atLevel(KernelLevel level, Args &&...args)
{
#ifdef INVERSION_LEVEL_ENTRIES
    switch (resolvedLevel(level)) {
    case KernelLevel::X86_64_V4:
        return Detail::atX86_64_V4<Kernel>(std::forward<Args>(args)...);
    case KernelLevel::X86_64_V3:
        return Detail::atX86_64_V3<Kernel>(std::forward<Args>(args)...);
    default:
        break;
    }
#else
    (void)level;
#endif
    return Detail::atBaseline<Kernel>(std::forward<Args>(args)...);
}

} // namespace Inversion::Kernels
