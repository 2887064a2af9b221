#include "setup/measurement_relay.h"

#include "measurement/dataproc/dataproc.h"
#include "datafiles/plain_file_output.h"
#include "setup/measurement_setup.h"
#include "spectra/inversion_queue.h"

namespace Spectrometer {

MeasurementRelay::MeasurementRelay(const MeasurementSetup &setup, QObject *parent) : QObject(parent)
{
    // Queued even while a component still shares this thread (before start): a delivery always
    // comes from the event loop, and dies with the relay.
    const auto queued = Qt::QueuedConnection;
    if (AbstractInstrument *instrument = setup.instrument()) {
        connect(instrument, &AbstractInstrument::stateChanged, this,
                &MeasurementRelay::instrumentStateChanged, queued);
        connect(instrument, &AbstractInstrument::sequenceStatusChanged, this,
                &MeasurementRelay::sequenceStatusChanged, queued);
        connect(instrument, &AbstractInstrument::measuredRecord, this,
                &MeasurementRelay::rawRecordMeasured, queued);
        connect(instrument, &AbstractInstrument::newStateValues, this,
                &MeasurementRelay::stateValuesReceived, queued);
        connect(instrument, &AbstractInstrument::newDeviceLogEntry, this,
                &MeasurementRelay::deviceLogEntry, queued);
        connect(instrument, &AbstractInstrument::connectionFailed, this,
                &MeasurementRelay::instrumentConnectionFailed, queued);
    }
    if (SpectMath::InversionQueue *queue = setup.inversionQueue()) {
        connect(queue, &SpectMath::InversionQueue::queueStatus, this,
                &MeasurementRelay::inversionQueueStatus, queued);
        connect(queue, &SpectMath::InversionQueue::resultReady, this,
                &MeasurementRelay::spectraReady, queued);
    }
    if (Dataproc *dataproc = setup.dataproc()) {
        connect(dataproc, &Dataproc::updatedFullRecord, this, &MeasurementRelay::fullRecordUpdated,
                queued);
        connect(dataproc, &Dataproc::newFullRecord, this, &MeasurementRelay::fullRecordAdded,
                queued);
    }
    if (PlainFileOutput *files = setup.fileOutput()) {
        connect(files, &PlainFileOutput::writeFailureChanged, this,
                &MeasurementRelay::writeFailureChanged, queued);
    }
}

} // namespace Spectrometer

#include "moc_measurement_relay.cpp"
