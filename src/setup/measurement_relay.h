#pragma once

// Carries what a loaded setup's components send to the thread the relay lives in (the GUI
// thread), as its own signals. One relay per loaded setup: deleting it drops every delivery
// still queued, so records, states and spectra of an unloaded setup never reach the next one.

#include "measurement/runtime/abstract_instrument.h"
#include "remoteserver/server_listeners.h"
#include "records/full_record.h"
#include "records/raw_record.h"
#include "spectra/spectrum.h"
#include "toval/logger.h"

#include <QObject>
#include <QString>

namespace Spectrometer {

class MeasurementSetup;

class MeasurementRelay final : public QObject
{
    Q_OBJECT

public:
    // Connects to the setup's components as they are now (a loaded setup, before start).
    explicit MeasurementRelay(const MeasurementSetup &setup, QObject *parent = nullptr);

signals:
    void instrumentStateChanged(Spectrometer::InstrumentState state);
    void sequenceStatusChanged(const Spectrometer::OpmodeStatus &status);
    // Inversion jobs waiting, and finished per status period.
    void inversionQueueStatus(int waiting, int finished);
    void fullRecordUpdated(const Spectrometer::FullRecordPointer &record);
    void fullRecordAdded(const Spectrometer::FullRecordPointer &record);
    void spectraReady(const SpectMath::SpectrumRecordPointer &record);
    void rawRecordMeasured(const Spectrometer::RawRecordPointer &record);
    void stateValuesReceived(const Spectrometer::StateValueList &list);
    void deviceLogEntry(const Log::Entry &entry);
    // An attempt to reach the instrument failed; the state says when it is reached again.
    void instrumentConnectionFailed(const QString &reason);
    // Empty texts when writing works again.
    void writeFailureChanged(const QString &reason, const QString &message);
    // Where the remote server listens, or why it does not.
    void remoteListeningChanged(Spectrometer::RemoteListening listening);
};

} // namespace Spectrometer
