// Unit texts, as inverter files and data-file headers carry them.
#include "fuzz/fuzz_support.h"

#include "spectra/unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const SpectMath::UnitDictionary units = SpectMath::standardUnits();
    try {
        const SpectMath::Unit unit = SpectMath::parseUnit(Fuzz::text(data, size), units);
        (void)unit.pow(3);
        (void)(unit * unit / unit);
    } catch (const SpectMath::UnitParsingError &) {
    }
    return 0;
}
