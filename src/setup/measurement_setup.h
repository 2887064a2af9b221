#pragma once

// One loaded measurement: reads a setup file, opens and checks the instrument package, builds the
// components of the instrument's family (driver, data processor, inversion queue, file output,
// remote server), wires them, runs each on its own event-loop thread and stops them again in the
// order of the data flow. Lives in the GUI thread; a QObject only to say when its stop has ended.

#include "measurement/runtime/abstract_instrument.h"
#include "measurement/dataproc/dataproc.h"
#include "datafiles/plain_file_output.h"
#include "records/record_metadata.h"
#include "measurement/runtime/varstore.h"
#include "remoteserver/remote_server.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter.h"
#include "spectra/spectrum_info.h"
#include "spectra/unit.h"
#include "toval/instance_lock.h"
#include "toval/logger.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QHash>
#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <QVector>

#include <memory>
#include <vector>

namespace Spectrometer {

struct KelmarDefinition;
struct StopWake;

class MeasurementSetup final : public QObject
{
    Q_OBJECT

public:
    enum State
    {
        Created = 0,
        Loaded = 1,
        Running = 2,
        Stopped = 3,
    };

    enum InstrumentFamily
    {
        Orvo = 0,
        Kelmar = 1,
    };

    // How long stop waits for the components, then for the late ones, and then for the threads.
    static constexpr int kComponentStopMs = 5000;
    static constexpr int kComponentGraceMs = 2000;
    static constexpr int kThreadStopMs = 10'000;
    // How often the stop looks whether a thread that said it finished has ended.
    static constexpr int kPollMs = 100;
    // How long the stop waits for a file output that takes no line at all before it gives up on
    // the lines still queued (and counts them). Far longer than one slow write of a healthy
    // medium (a stick busy erasing, a network share that reconnects, a few seconds at most), and
    // short enough that the count is said before a service manager's stop timeout (90 s by
    // default) kills the program. While the file output takes lines, the stop waits on.
    static constexpr int kWriterStallMs = 30'000;
    // How often the stop looks at the file output's progress while waiting for it.
    static constexpr int kWriterPollMs = 1000;

    // Reads the setup file and builds every component. ConfigurationError for any fault of the
    // file, the package or a component's configuration; what was built is deleted again.
    MeasurementSetup(const QString &setupFile, bool simulate);
    // Stops, and waits for the stop to end (stopAndWait).
    ~MeasurementSetup() override;
    MeasurementSetup(const MeasurementSetup &) = delete;
    MeasurementSetup &operator=(const MeasurementSetup &) = delete;

    // Once, on a loaded setup: takes the data folder, then each component onto its thread, and
    // the instrument and the remote server started. A data folder that another running
    // measurement writes into is refused with a ConfigurationError that names that program
    // (kDataFolderLock in the folder); nothing is started then.
    void start();
    // Begins the stop and returns: deletes the components in data-flow order, each in its own
    // thread once the one before is gone: instrument, processor, queue, then remote server and
    // file output, so the last records still reach the files. Then ends the threads. Driven by
    // the components' ends and a timer of the calling thread (about 17 s for the components and
    // 10 s for the threads at most); it ends with stopped(), which comes at once when nothing ran
    // on another thread. A call while stopping, or once stopped, does nothing.
    void stop();
    // The stop, waited for: blocks the calling thread without handling its events until the
    // stop has ended. For the destructor and for callers without an event loop; nothing the
    // components do while ending needs the calling thread.
    void stopAndWait();
    // Between stop and stopped().
    bool isStopping() const { return m_stopPhase != StopPhase::None; }
    // How long stop waits for the components in all before it reports those left
    // (kComponentStopMs unless set).
    void setComponentStopMs(int ms) { m_componentStopMs = ms; }
    // Sets kWriterStallMs (tests).
    void setWriterStallMs(int ms) { m_writerStallMs = ms; }
    // Lines and records the stop gave up on because the disk took none for kWriterStallMs; 0
    // when every queued line was written. The program then ends with a failure status.
    [[nodiscard]] qint64 linesLostAtStop() const { return m_linesLostAtStop; }

    // The file in a data folder whose lock a running measurement holds, naming the program (its
    // pid, host, setup file and start time).
    static constexpr const char *kDataFolderLock = ".tessaro.lock";
    // How often a running measurement checks that its data folder lock is still in the folder.
    static constexpr int kLockCheckMs = 5000;
    // Sets that period (tests); a running check takes it at once.
    void setLockCheckMs(int ms);

    // The document with "measurement" as the instrument has it now.
    QVariantMap setup() const;
    // Running: a new data folder is taken first, then the instrument takes the new
    // "measurement" (a ConfigurationError of either leaves everything as it was). Then the document
    // is replaced and a changed "output" reaches the file output. Other changes wait for the next
    // load.
    void applySetup(const QVariantMap &setup);
    // "measurement" as a map (empty when it is not one); converts an older-form document first.
    QVariantMap measurementConfiguration();

    State state() const { return m_state; }
    InstrumentFamily family() const { return m_family; }
    QString setupFileName() const { return m_setupFile; }
    QString setupFolder() const { return m_setupFolder; }
    QString dataFolder() const { return m_dataFolder; }
    QString stateFileName() const;
    QString instrumentSetupName() const { return m_instrumentSetupName; }
    std::shared_ptr<RecordMetadata> recordMetadata() const { return m_metadata; }
    QVector<SpectMath::SpectrumInfoPointer> spectrumInfos() const { return m_spectrumInfos; }
    std::shared_ptr<Toval::PackLoader> instrumentPackage() const { return m_package; }
    QString instrumentPackagePath() const;
    std::shared_ptr<VarStore> varStore() const { return m_varStore; }
    QVector<QPair<QString, QString>> adjustableVariables() const { return m_adjustableVariables; }
    AbstractInstrument *instrument() const { return m_instrument.data(); }
    Dataproc *dataproc() const { return m_dataproc.data(); }
    SpectMath::InversionQueue *inversionQueue() const { return m_inversionQueue.data(); }
    PlainFileOutput *fileOutput() const { return m_fileOutput.data(); }
    RemoteServer *remoteServer() const { return m_remoteServer.data(); }
    QString signatureHeader() const { return m_signatureHeader; }
    QString signatureReport() const { return m_signatureReport; }
    bool signatureOk() const { return m_signatureOk; }
    QString invertersPath() const { return m_invertersPath; }
    const SpectMath::InverterMap &inverters() const { return m_inverters; }
    bool isSimulated() const { return m_simulate; }
    double tickFrequency() const { return m_tickFrequency; }
    int blockVariant() const { return m_blockVariant; }
    QHash<int, int> periodVariants() const { return m_periodVariants; }

    // The file output's settings for an "output" map; also sets the data folder.
    PlainFileOutput::Settings fileOutputSettings(const QVariantMap &output);
    // The data folder of an "output" map.
    QString dataFolderOf(const QVariantMap &output) const;
    // The data folder for an "output" → "path" text of a setup in setupFolder: a simulation
    // writes beside the real data, into "<folder>-sim".
    static QString dataFolderFor(const QString &path, const QString &setupFolder, bool simulate);

signals:
    // The stop has ended: the components are gone (or reported), the threads ended.
    void stopped();

private:
    enum class StopPhase
    {
        None,
        Instrument,
        Dataproc,
        Queue,
        // All components asked to go; waiting for them within kComponentStopMs.
        Components,
        // Some did not go in time: kComponentGraceMs more for the late ones.
        Grace,
        Threads,
    };

    // One step of the stop: moves on as far as the components and threads allow, then arms the
    // timer for the present phase's limit. Called by stop, on each component's or thread's end
    // and on the timer.
    void advanceStop();
    // Deletes the remote server and the file output, once.
    void deleteReceivers();
    // Asks every component thread to end and gives them kThreadStopMs from now.
    void quitThreads();
    bool recordSendersAlive() const;
    bool receiversAlive() const;
    // Late in the stop with only the file output left: true while it still takes lines (the
    // phase's limit is then moved to the next look); false once it took none for
    // m_writerStallMs, after the lines left were counted and reported.
    bool waitForWriter();
    // The stop's last step: state Stopped, stopped().
    void finishStop();
    // The family is main.yaml's "instrument_type" (Orvo without one); the components are built
    // in the order driver, queue, processor, file output, remote server.
    void load();
    // The package named by "spectrometer", compared with its ".signature" list.
    void openInstrumentPackage();
    void createOrvoInstrument();
    void createKelmarComponents(const NodeMap &mainYaml);
    void createKelmarInstrument(const KelmarDefinition &definition);
    // The package's persistent_variables.yaml declares the variables; their state file lies
    // beside the setup file (stateFileName).
    void createVarStore();
    void createInversionQueue();
    void createOldDataproc();
    void createNextDataproc(const KelmarDefinition &definition);
    // The variants raw, block and one per averaging period; the periods in list order.
    std::vector<int> declareVariants();
    void createFileOutput();
    // The local socket "tessaro-<setup name>" is served always; TCP as "remote" says.
    void createRemoteServer();
    // Automatic connections: direct between the processor and the queue, which share a thread,
    // queued everywhere else once the components have moved to their threads.
    void connectComponents();
    void updateInfo();
    // After a failed load: the components never ran, so they go at once in this thread.
    void deleteCreatedComponents();
    QString stateFileSuffix() const;
    // Takes the folder's lock into `lock`; ConfigurationError when another program holds it or
    // the lock cannot be taken in an existing folder (not writable, another account's file, a
    // pipe), naming the file. A folder that cannot be made is used without, with a warning,
    // until checkDataLock finds it.
    void lockDataFolder(Toval::InstanceLock &lock, const QString &folder);
    [[nodiscard]] Toval::InstanceLock::Owner lockOwner() const;
    static QString folderInUseMessage(const QString &folder, const QMap<QString, QString> &holder);
    // While running: a lock whose file left the folder (the folder removed and made again, say),
    // or one not taken for want of a folder, is taken; when another program has taken the folder
    // meanwhile, records stop going to the file output until the folder is free again.
    void checkDataLock();
    // The records, averages and spectra to the file output.
    void connectFileOutput();
    void disconnectFileOutput();

    Log::Logger m_logger;
    QString m_setupFile;
    QString m_setupFolder;
    SpectMath::UnitDictionary m_units;
    bool m_simulate = false;
    QString m_instrumentSetupName;
    State m_state = Created;
    std::shared_ptr<Toval::PackLoader> m_package;
    int m_blockVariant = 1;
    QHash<int, int> m_periodVariants;
    QList<QPointer<QThread>> m_threads;
    NodeMap m_setup;
    SpectMath::InverterMap m_inverters;
    QPointer<RemoteServer> m_remoteServer;
    QPointer<PlainFileOutput> m_fileOutput;
    QPointer<AbstractInstrument> m_instrument;
    QString m_dataFolder;
    QPointer<Dataproc> m_dataproc;
    QPointer<SpectMath::InversionQueue> m_inversionQueue;
    QVector<SpectMath::SpectrumInfoPointer> m_spectrumInfos;
    std::shared_ptr<RecordMetadata> m_metadata;
    QString m_signatureReport;
    QString m_signatureHeader;
    bool m_signatureOk = false;
    QString m_invertersPath;
    double m_tickFrequency = 0.0;
    InstrumentFamily m_family = Orvo;
    std::shared_ptr<VarStore> m_varStore;
    QVector<QPair<QString, QString>> m_adjustableVariables;
    // Held from start until the file output is gone.
    Toval::InstanceLock m_dataLock;
    // Runs checkDataLock while measuring.
    QTimer m_lockCheck;
    int m_lockCheckMs = kLockCheckMs;
    // The lock's file was found gone and not yet taken again.
    bool m_lockAway = false;
    // Another program took the folder: no records go to the file output.
    bool m_filesHeldBack = false;
    // The last failure to take the lock again, logged once.
    QString m_lockError;
    int m_componentStopMs = kComponentStopMs;
    int m_writerStallMs = kWriterStallMs;
    // The file output's backlog; outlives the file output, which the stop may leave behind.
    std::shared_ptr<WriterBacklog> m_writerBacklog;
    // The backlog's taken count at the stop's last look, and when it last grew (m_stopClock).
    quint64 m_writerTakenSeen = 0;
    qint64 m_writerProgressMs = 0;
    bool m_writerWaitSaid = false;
    // The stop gave up on the file output.
    bool m_writerGivenUp = false;
    qint64 m_linesLostAtStop = 0;

    StopPhase m_stopPhase = StopPhase::None;
    QElapsedTimer m_stopClock;
    // The present phase's limit, in ms on m_stopClock.
    qint64 m_stopLimitMs = 0;
    QTimer m_stopTimer;
    // The components as plain objects from the start of the stop: their typed handles go as each
    // is deleted.
    QPointer<QObject> m_stoppingInstrument;
    QPointer<QObject> m_stoppingDataproc;
    QPointer<QObject> m_stoppingQueue;
    QPointer<QObject> m_stoppingFileOutput;
    QPointer<QObject> m_stoppingRemoteServer;
    bool m_receiversDeleted = false;
    // Told by the components' threads as each component or thread ends; stopAndWait waits on it.
    std::shared_ptr<StopWake> m_stopWake;
};

// Deletes the object now when it lives in the calling thread, else in its own thread.
void deleteComponent(QPointer<QObject> object);

} // namespace Spectrometer
