// Inverter files (YAML with matrices and a size grid) and inverter map files, as users and
// instrument makers hand them over.
#include "fuzz/fuzz_support.h"

#include "spectra/inverter_loader.h"
#include "toval/errors.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const SpectMath::UnitDictionary units = SpectMath::standardUnits();
    const QByteArray input = Fuzz::bytes(data, size);
    try {
        (void)SpectMath::parseInverterFile(input, QStringLiteral("fuzz.inverter"), units);
    } catch (const InverterFileError &) {
    } catch (const NodeError &) {
    }

    // The same bytes as a map file. Only its reading is fuzzed: searching the paths it lists
    // would walk whatever folders of this machine the input happens to name.
    const QString mapPath = Fuzz::scratchDir() + QStringLiteral("/fuzz.invmap");
    QFile file(mapPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(input);
        file.close();
        try {
            (void)SpectMath::readInverterMapFile(mapPath);
        } catch (const InverterFileError &) {
        }
    }
    return 0;
}
