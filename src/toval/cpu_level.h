#pragma once

// The processor level the project's vector code runs at, chosen in this one place: detected once
// from the processor, and lowered on request so that tests and benchmarks can run the code of
// every level this processor has. Every level gives the same results to the bit.

#include <atomic>
#include <vector>

namespace Toval {

// The levels the vector code is built for, lowest first; each implies every level before it.
enum class CpuLevel : int
{
    Baseline,  // any x86-64 processor, and any other
    Avx,       // 256-bit AVX registers (their upper halves may be left dirty)
    X86_64_V3, // AVX2, FMA, BMI2
    X86_64_V4, // x86-64-v3 and AVX-512 F, BW, DQ, VL, CD
};

namespace Detail {
// The level in force; zero (Baseline) until the program's start-up has detected it.
extern std::atomic<int> g_cpuLevel;
} // namespace Detail

// The level vector code runs at now: the detected one, or the cap when that is lower.
inline CpuLevel cpuLevel()
{
    return CpuLevel(Detail::g_cpuLevel.load(std::memory_order_relaxed));
}

// The highest level this processor runs, whatever the cap.
CpuLevel detectedCpuLevel();

// The levels this processor runs, lowest first; the last is detectedCpuLevel().
std::vector<CpuLevel> supportedCpuLevels();

// Runs vector code at `cap` or the detected level, whichever is lower, from now on in every
// thread. Returns the level in force before.
CpuLevel capCpuLevel(CpuLevel cap);

// Caps the level for its lifetime (see capCpuLevel), then puts back the level in force before.
class ScopedCpuLevelCap final
{
public:
    explicit ScopedCpuLevelCap(CpuLevel cap);
    ~ScopedCpuLevelCap();
    ScopedCpuLevelCap(const ScopedCpuLevelCap &) = delete;
    ScopedCpuLevelCap &operator=(const ScopedCpuLevelCap &) = delete;

private:
    CpuLevel m_before;
};

} // namespace Toval
