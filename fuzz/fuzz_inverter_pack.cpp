// Inverter packs (zip archives of inverter files) as users and instrument makers hand them over:
// the archive's directory, every entry's headers, sizes, data and CRC, and the inverter files
// read from it. A damaged entry must cost that entry with an error line, never a crash, a hang or
// memory its headers merely claim.
#include "fuzz/fuzz_support.h"

#include "spectra/inverter_loader.h"
#include "toval/errors.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const SpectMath::UnitDictionary units = SpectMath::standardUnits();
    const QString path = Fuzz::scratchDir() + QStringLiteral("/fuzz.kvip");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 0;
    }
    file.write(Fuzz::bytes(data, size));
    file.close();
    // Errors are lines of the list, never exceptions; a path into the pack takes the members
    // below one folder.
    QStringList errors;
    (void)SpectMath::readInverterPack(path, QString(), units, &errors);
    (void)SpectMath::readInverterPack(path, QStringLiteral("sub"), units, &errors);
    return 0;
}
