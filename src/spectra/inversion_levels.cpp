/*
 * Settles which concrete level atLevel switches on, and lists the levels this build and processor
 * can run.
 */
#include "spectra/inversion_levels.h"

#include "toval/cpu_level.h"

namespace Inversion {

namespace Kernels {

KernelLevel resolvedLevel(KernelLevel level)
{
    // An explicit level is returned without asking the processor, so it has to be one that the
    // processor supports.
    if (level != KernelLevel::Best) {
        return level;
    }
    switch (Toval::cpuLevel()) {
    case Toval::CpuLevel::X86_64_V4:
        return KernelLevel::X86_64_V4;
    case Toval::CpuLevel::X86_64_V3:
        return KernelLevel::X86_64_V3;
    default:
        return KernelLevel::Baseline;
    }
}

} // namespace Kernels

std::vector<KernelLevel> supportedKernelLevels()
{
    std::vector<KernelLevel> levels{KernelLevel::Baseline};
#ifdef INVERSION_LEVEL_ENTRIES
    const Toval::CpuLevel detected = Toval::detectedCpuLevel();
    // Relies on CpuLevel's ascending order: a V4 processor passes both tests and gets Baseline,
    // V3, V4.
    if (detected >= Toval::CpuLevel::X86_64_V3) {
        levels.push_back(KernelLevel::X86_64_V3);
    }
    if (detected >= Toval::CpuLevel::X86_64_V4) {
        levels.push_back(KernelLevel::X86_64_V4);
    }
#endif
    return levels;
}

} // namespace Inversion
