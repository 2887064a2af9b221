#include "toval/cpu_level.h"

#include "toval/vector_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

using Toval::CpuLevel;

// The kernel's own list of the processor's flags, an independent account of what it runs.
std::set<std::string> cpuFlags()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            std::set<std::string> flags;
            std::string flag;
            while (words >> flag) {
                flags.insert(flag);
            }
            return flags;
        }
    }
    return {};
}

#ifdef TOVAL_TARGET_X86_64_V3
// a * b + c in code built for a level with FMA, as the wider vector paths are.
TOVAL_TARGET_X86_64_V3 __attribute__((noinline)) double multiplyAddWithFma(double a, double b,
                                                                           double c)
{
    return a * b + c;
}
#endif

TEST(CpuLevel, DetectsWhatTheProcessorReports)
{
#if defined(__x86_64__) && defined(__linux__)
    const std::set<std::string> flags = cpuFlags();
    ASSERT_FALSE(flags.empty());
    const auto all = [&](std::initializer_list<const char *> names) {
        return std::all_of(names.begin(), names.end(),
                           [&](const char *name) { return flags.count(name) > 0; });
    };
    // The levels as the x86-64 psABI defines them, less LZCNT, whose flag ("abm") some virtual
    // machines leave out of the list while the processor has it.
    const bool avx = all({"avx", "xsave"});
    const bool v3 =
        avx && all({"avx2", "bmi1", "bmi2", "f16c", "fma", "movbe", "sse4_2", "popcnt"});
    const bool v4 = v3 && all({"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"});
    const CpuLevel expected = v4    ? CpuLevel::X86_64_V4
                              : v3  ? CpuLevel::X86_64_V3
                              : avx ? CpuLevel::Avx
                                    : CpuLevel::Baseline;
    EXPECT_EQ(int(Toval::detectedCpuLevel()), int(expected));
#else
    EXPECT_EQ(int(Toval::detectedCpuLevel()), int(CpuLevel::Baseline));
#endif
}

TEST(CpuLevel, SupportedLevelsRunFromTheBaselineToTheDetectedOne)
{
    const std::vector<CpuLevel> levels = Toval::supportedCpuLevels();
    ASSERT_FALSE(levels.empty());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        EXPECT_EQ(int(levels[i]), int(i));
    }
    EXPECT_EQ(int(levels.back()), int(Toval::detectedCpuLevel()));
    EXPECT_EQ(int(Toval::cpuLevel()), int(Toval::detectedCpuLevel())) << "no cap in force";
}

// Every level, including those above what the processor runs: a cap lowers the level in force
// and never raises it past the detected one, and nested caps put back what they found.
TEST(CpuLevel, CapLowersTheLevelUntilItEnds)
{
    const CpuLevel detected = Toval::detectedCpuLevel();
    for (const CpuLevel cap :
         {CpuLevel::Baseline, CpuLevel::Avx, CpuLevel::X86_64_V3, CpuLevel::X86_64_V4}) {
        SCOPED_TRACE(int(cap));
        {
            const Toval::ScopedCpuLevelCap outer(cap);
            EXPECT_EQ(int(Toval::cpuLevel()), std::min(int(cap), int(detected)));
            {
                const Toval::ScopedCpuLevelCap inner(CpuLevel::Baseline);
                EXPECT_EQ(Toval::cpuLevel(), CpuLevel::Baseline);
                EXPECT_EQ(Toval::detectedCpuLevel(), detected);
            }
            EXPECT_EQ(int(Toval::cpuLevel()), std::min(int(cap), int(detected)));
        }
        EXPECT_EQ(Toval::cpuLevel(), detected);
    }
}

TEST(CpuLevel, MultiplyAddsAreNotFusedWhereTheLevelHasFma)
{
#ifdef TOVAL_TARGET_X86_64_V3
    if (Toval::detectedCpuLevel() < CpuLevel::X86_64_V3) {
        GTEST_SKIP() << "this processor has no FMA";
    }
    // (1 + 2^-30)(1 - 2^-30) = 1 - 2^-60 rounds to 1, so the sum rounded twice is 0; a fused one
    // keeps the -2^-60.
    const double e = std::ldexp(1.0, -30);
    EXPECT_EQ(multiplyAddWithFma(1.0 + e, 1.0 - e, -1.0), 0.0);
#else
    GTEST_SKIP() << "no processor levels on this architecture";
#endif
}

} // namespace
