#include "setup/measurement_relay.h"

#include "measurement/dataproc/dataproc.h"
#include "datafiles/plain_file_output.h"
#include "remoteserver/remote_server.h"
#include "setup/measurement_setup.h"
#include "spectra/inversion_queue.h"

#include <QMetaMethod>

namespace Spectrometer {

namespace {

// Connects a component's signal to the relay's own by their meta-object methods, queued: Qt then
// holds no functor object for the connection. A delivery that a sender on another thread posts
// as the relay is deleted here can leave such an object behind in Qt (its reference count is
// not given back when the connection goes meanwhile), and the relay goes while the components
// still run. Says a signature that does not match.
template <typename Sender, typename SenderSignal, typename RelaySignal>
void forward(Sender *sender, SenderSignal signal, MeasurementRelay *relay, RelaySignal own)
{
    const QMetaMethod from = QMetaMethod::fromSignal(signal);
    const QMetaMethod to = QMetaMethod::fromSignal(own);
    if (!QObject::connect(sender, from, relay, to, Qt::QueuedConnection)) {
        Log::Logger(Log::rootLogger(), QStringLiteral("gui"))
            .log(Log::Level::Error,
                 QStringLiteral("Possible software bug: the relay cannot carry %1 as %2")
                     .arg(QString::fromLatin1(from.methodSignature()),
                          QString::fromLatin1(to.methodSignature())));
    }
}

} // namespace

MeasurementRelay::MeasurementRelay(const MeasurementSetup &setup, QObject *parent) : QObject(parent)
{
    // Queued even while a component still shares this thread (before start): a delivery always
    // comes from the event loop, and dies with the relay.
    if (AbstractInstrument *instrument = setup.instrument()) {
        forward(instrument, &AbstractInstrument::stateChanged, this,
                &MeasurementRelay::instrumentStateChanged);
        forward(instrument, &AbstractInstrument::sequenceStatusChanged, this,
                &MeasurementRelay::sequenceStatusChanged);
        forward(instrument, &AbstractInstrument::measuredRecord, this,
                &MeasurementRelay::rawRecordMeasured);
        forward(instrument, &AbstractInstrument::newStateValues, this,
                &MeasurementRelay::stateValuesReceived);
        forward(instrument, &AbstractInstrument::newDeviceLogEntry, this,
                &MeasurementRelay::deviceLogEntry);
        forward(instrument, &AbstractInstrument::connectionFailed, this,
                &MeasurementRelay::instrumentConnectionFailed);
    }
    if (SpectMath::InversionQueue *queue = setup.inversionQueue()) {
        forward(queue, &SpectMath::InversionQueue::queueStatus, this,
                &MeasurementRelay::inversionQueueStatus);
        forward(queue, &SpectMath::InversionQueue::resultReady, this,
                &MeasurementRelay::spectraReady);
    }
    if (Dataproc *dataproc = setup.dataproc()) {
        forward(dataproc, &Dataproc::updatedFullRecord, this, &MeasurementRelay::fullRecordUpdated);
        forward(dataproc, &Dataproc::newFullRecord, this, &MeasurementRelay::fullRecordAdded);
    }
    if (PlainFileOutput *files = setup.fileOutput()) {
        forward(files, &PlainFileOutput::writeFailureChanged, this,
                &MeasurementRelay::writeFailureChanged);
    }
    if (RemoteServer *server = setup.remoteServer()) {
        forward(server, &RemoteServer::listeningChanged, this,
                &MeasurementRelay::remoteListeningChanged);
    }
}

} // namespace Spectrometer

#include "moc_measurement_relay.cpp"
