#include "app/program_entry.h"

#include "gui/common/mainwindowbase.h"
#include "gui/icons/icons.h"
#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "spectra/spectrum.h"
#include "toval/logger.h"

#include <clocale>

void prepareProcess(bool measurementProgram)
{
    // Numbers in files and protocols are read and written with a decimal point in every locale.
    std::setlocale(LC_NUMERIC, "C");
    initResources();
    Log::registerMetaType();
    registerRecordMetaTypes();
    if (measurementProgram) {
        Spectrometer::registerMeasurementMetaTypes();
    }
    SpectMath::registerSpectrumMetaTypes();
    registerViewerMetaTypes();
}

QIcon programIcon(const QString &name)
{
    QIcon icon;
    for (const int size : {16, 22, 32, 48, 100}) {
        icon.addFile(QStringLiteral(":%1-%2.png").arg(name).arg(size), QSize(), QIcon::Normal,
                     QIcon::Off);
    }
    return icon;
}
