// Whole data files of both families as the viewer reads them: header blocks, rows, flags and
// spectra. The file is read twice, as a folder holding two files of one day would be, so rows of
// one time are merged and later headers are checked against earlier ones.
#include "fuzz/fuzz_support.h"

#include "data/reader/file_reader.h"
#include "spectra/unit.h"

#include <QFile>

#include <boost/date_time/posix_time/posix_time.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::ensureApplication();
    static const SpectMath::UnitDictionary units = SpectMath::standardUnits();
    const QString path = Fuzz::scratchDir() + QStringLiteral("/20240301-block.records");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 0;
    }
    file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    file.close();

    FileReader reader(units, boost::posix_time::ptime(boost::posix_time::neg_infin),
                      boost::posix_time::ptime(boost::posix_time::pos_infin));
    reader.readFile(path);
    reader.readFile(path);
    reader.padRecords();
    (void)reader.spectrumInfos();
    return 0;
}
