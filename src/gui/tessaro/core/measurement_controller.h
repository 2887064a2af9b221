#pragma once

// Runs one measurement setup at a time for the measurement window: loads and starts it, routes
// its records and spectra into one store per data-processing variant, sends the user's commands
// to the instrument, stops it, turns termination signals into a request to end. No widgets: the
// window draws what it says and asks the user. GUI thread only.

#include "gui/tessaro/core/setup_load.h"
#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "records/record_metadata.h"
#include "remoteserver/server_listeners.h"
#include "spectra/spectrum.h"
#include "toval/latest_request.h"
#include "toval/logger.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class Datastore;

namespace Spectrometer {
class MeasurementRelay;
class MeasurementSetup;
} // namespace Spectrometer

class MeasurementController final : public QObject
{
    Q_OBJECT

public:
    // How long the controller's end waits for a job still running aside (runAside).
    static constexpr int kAsideWaitMs = 2000;

    explicit MeasurementController(QObject *parent = nullptr);
    // Waits for a stop still running and, kAsideWaitMs each, for the jobs run aside.
    ~MeasurementController() override;
    MeasurementController(const MeasurementController &) = delete;
    MeasurementController &operator=(const MeasurementController &) = delete;

    // Takes effect at the next load.
    void setSimulate(bool simulate) { m_simulate = simulate; }
    [[nodiscard]] bool isSimulating() const { return m_simulate; }

    // Opens the setup of `filename` and describes it (SetupLoad), with one empty store per
    // variant, on a thread of its own: its files may lie on a disk that does not answer.
    // loadEnded() comes when it has; nothing runs yet. Only without a setup (hasSetup,
    // isStopping and isLoading false).
    void loadLater(const QString &filename);
    // Between loadLater and loadEnded().
    [[nodiscard]] bool isLoading() const { return m_loadRequest.isOpen(); }
    // The load under way is dropped: no loadEnded() comes for it, and what it built goes once its
    // files have answered.
    void abandonLoad();
    // The loaded setup's description; only while hasSetup() after a load that succeeded.
    [[nodiscard]] const SetupLoad &loaded() const { return *m_load; }
    // Hands the loaded setup's user script to its instrument and starts it. Throws as
    // MeasurementSetup::start does.
    void start();
    // A setup that failed to load or start: released without a stop (it never ran).
    void release();
    // Begins the loaded setup's stop and lets go of its stores; setupStopped() comes once the
    // stop has ended. Deliveries still queued by its components never reach a store.
    void unload();

    [[nodiscard]] bool hasSetup() const { return m_setup != nullptr; }
    // Between unload and setupStopped(): the next setup takes the same data folder and socket,
    // so a load waits for it.
    [[nodiscard]] bool isStopping() const { return m_stoppingSetup != nullptr; }
    [[nodiscard]] const std::shared_ptr<Spectrometer::MeasurementSetup> &setup() const
    {
        return m_setup;
    }
    [[nodiscard]] bool isSimulatedSetup() const;
    // The instrument's last reported state is connecting, paused or measuring.
    [[nodiscard]] bool isMeasuring() const { return m_measuring; }
    [[nodiscard]] const std::vector<std::shared_ptr<Datastore>> &stores() const { return m_stores; }
    // The store of that variant; null outside the loaded ones.
    [[nodiscard]] std::shared_ptr<Datastore> store(int variant) const;
    [[nodiscard]] const QString &userScriptPath() const { return m_userScriptPath; }
    // The instrument ran the user script since the load.
    [[nodiscard]] bool isCustomScriptRun() const { return m_customScript; }
    // Lines and records that ended stops gave up on (a disk that took nothing more).
    [[nodiscard]] qint64 linesLostAtStop() const { return m_linesLostAtStop; }

    // How "Open Lumivue" starts the viewer on the loaded setup's data.
    struct ViewerStart
    {
        QStringList arguments;
        // The data folder, else the setup's folder, else the present one.
        QString workingFolder;
    };
    [[nodiscard]] ViewerStart viewerStart() const;

    // Changes the running setup (MeasurementSetup::applySetup, which throws on refusal).
    void applySetup(const QVariantMap &setup);

    // Runs `job` on a thread of its own named `name` (a write to a disk that may not answer);
    // one still held at the controller's end is left running.
    void runAside(std::function<void()> job,
                  const QString &name = QStringLiteral("winsetup-write"));

public slots:
    // The instrument's commands, queued to its thread; nothing without a setup.
    void startInstrument();
    void stopInstrument();
    void forceOffset();
    void setOffsetDisabled(bool disabled);
    void measureSingleMode(const QString &opmode, int seconds);
    void measureSequence();
    void requestVariable(const QString &name, const QVariant &value);
    void reloadMeasurementScript();
    void reloadDataprocScript();
    // Runs the user script; customScriptRan() once the instrument says it ran to its end.
    // Kelmar instruments run none.
    void runUserScript();

    // Each record and spectrum into the store of its variant (a note for the developer when it
    // names none); block records also to diagnosticRecord().
    void addFullRecord(const Spectrometer::FullRecordPointer &record);
    void updateFullRecord(const Spectrometer::FullRecordPointer &record);
    void addSpectra(const SpectMath::SpectrumRecordPointer &record);
    // An instrument's own log entry of notice level or above, into the program's log.
    void forwardDeviceLogEntry(const Log::Entry &entry);

    // SIGTERM, SIGINT and SIGHUP from now on: logged, then terminationRequested().
    void installUnixSignalHandler();

signals:
    // The load of `filename` has ended: loaded (hasSetup) when `failure` is empty; else its
    // reason, the controller then holding what was built until release(), and `fileExists`
    // whether the setup file was there at all.
    void loadEnded(const QString &filename, const QString &failure, bool fileExists);
    // The instrument's state; isMeasuring() already follows it.
    void instrumentStateChanged(Spectrometer::InstrumentState state);
    void sequenceStatusChanged(const Spectrometer::OpmodeStatus &status);
    void inversionQueueStatus(int waiting, int finished);
    void stateValuesReceived(const Spectrometer::StateValueList &list);
    // Whether the instrument runs a single opmode: its "cycle_is_forced" state value, else
    // (Orvo) its sequence status.
    void singleModeChanged(bool forced);
    void diagnosticRecord(const Spectrometer::RecordHeadPointer &head,
                          const Spectrometer::RecordDataPointer &data);
    void writeFailureChanged(const QString &reason, const QString &message);
    void instrumentConnectionFailed(const QString &reason);
    // Where the remote server listens, or why it does not (another program on its socket's name).
    void remoteListeningChanged(const Spectrometer::RemoteListening &listening);
    void customScriptRan();
    // The unloaded setup's stop has ended (queued: never from inside a step of the stop).
    void setupStopped();
    // The process is asked to end (a termination signal); never cancelled.
    void terminationRequested();

private:
    // A thread named `name` for `job`, not yet started, that deletes itself as it ends
    // (runAside).
    QThread *prepareAside(std::function<void()> job, const QString &name);
    void installLoad(quint64 load, const QString &filename, SetupLoad::Opened opened);
    void connectRelay();
    void setInstrumentState(Spectrometer::InstrumentState state);
    void setStateValues(const Spectrometer::StateValueList &list);
    void onSetupStopped();
    // The instrument ran the user script to its end.
    void markCustomScript();
    // Queues call into the instrument's thread; nothing without a setup, and dropped when the
    // instrument is deleted first.
    void queueToInstrument(std::function<void(Spectrometer::AbstractInstrument &)> call);
    std::shared_ptr<Datastore> storeOfVariant(int variant);
    bool isDiagnosticVariant(int variant) const;
    void handleTerminationSignal(int signalNumber);

    Log::Logger m_logger;
    bool m_simulate = false;
    // The load under way: an answer for another than the last is dropped.
    Toval::LatestRequest m_loadRequest;
    std::shared_ptr<Spectrometer::MeasurementSetup> m_setup;
    std::unique_ptr<SetupLoad> m_load;
    QString m_loadedFile;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    std::vector<std::shared_ptr<Datastore>> m_stores;
    // The unloaded setup until its stop has ended.
    std::shared_ptr<Spectrometer::MeasurementSetup> m_stoppingSetup;
    // Receives everything the loaded setup's components send; deleted at unloading (and after a
    // failed load) before the setup and the stores, so deliveries still queued for an old setup
    // never reach the next one's stores.
    std::unique_ptr<Spectrometer::MeasurementRelay> m_relay;
    bool m_measuring = false;
    std::map<QString, Spectrometer::StateValue> m_stateValues;
    QString m_userScriptPath;
    bool m_customScript = false;
    qint64 m_linesLostAtStop = 0;
    // Jobs running aside; each thread deletes itself as it ends.
    QList<QPointer<QThread>> m_aside;
    // The last load's, among them.
    QPointer<QThread> m_loadThread;
};

// The arguments of the viewer copy started by "Open Lumivue": the data folder as an absolute
// path of its own, none without one.
QStringList lumivueArguments(const QString &dataFolder);
