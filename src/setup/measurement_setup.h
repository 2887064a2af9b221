#pragma once

// One loaded measurement: reads a setup file, opens and checks the instrument package, builds the
// components of the instrument's family (driver, data processor, inversion queue, file output,
// remote server), wires them and runs each on its own event-loop thread; a DataFolderGuard keeps
// the data folder and a ComponentStopper stops them. Lives in the GUI thread, where it may also
// be handed once built elsewhere; a QObject only to say when its stop has ended.

#include "measurement/runtime/abstract_instrument.h"
#include "measurement/dataproc/dataproc.h"
#include "datafiles/plain_file_output.h"
#include "records/record_metadata.h"
#include "measurement/runtime/varstore.h"
#include "remoteserver/remote_server.h"
#include "setup/component_stopper.h"
#include "setup/data_folder_guard.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter.h"
#include "spectra/spectrum_info.h"
#include "spectra/unit.h"
#include "toval/instance_lock.h"
#include "toval/logger.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QHash>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QVector>

#include <memory>
#include <vector>

namespace Spectrometer {

struct KelmarDefinition;
class MeasurementSetupWatch;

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

    // Reads the setup file and builds every component. ConfigurationError for any fault of the
    // file, the package or a component's configuration; what was built is deleted again.
    MeasurementSetup(const QString &setupFile, bool simulate);
    // Stops, and waits for the stop to end (stopAndWait).
    ~MeasurementSetup() override;
    // The setup and every object it built go to `thread`, which uses and starts it from then on:
    // a setup is built where its files may be read without holding a window. Only on the
    // thread that built it, before the start. Every object the load makes is this object's
    // child (or a child's), so one move takes them all; the start then moves each component
    // from here to its own thread.
    void handOverTo(QThread *thread);
    MeasurementSetup(const MeasurementSetup &) = delete;
    MeasurementSetup &operator=(const MeasurementSetup &) = delete;

    // Once, on a loaded setup: takes the data folder, then each component onto its thread, and
    // the instrument and the remote server started. A data folder that another running
    // measurement writes into is refused with a ConfigurationError that names that program
    // (DataFolderGuard); nothing is started then.
    void start();
    // Begins the stop (ComponentStopper::stop) and returns; it ends with stopped(). A call while
    // stopping, or once stopped, does nothing.
    void stop();
    // The stop, waited for: blocks the calling thread without handling its events until the
    // stop has ended. For the destructor and for callers without an event loop; nothing the
    // components do while ending needs the calling thread.
    void stopAndWait();
    // Between stop and stopped().
    bool isStopping() const { return m_stopper.isStopping(); }
    // The stop's bounds (tests): ComponentStopper's setters.
    void setComponentStopMs(int ms) { m_stopper.setComponentStopMs(ms); }
    void setWriterStallMs(int ms) { m_stopper.setWriterStallMs(ms); }
    // Lines and records the stop gave up on (ComponentStopper::linesLostAtStop); the program then
    // ends with a failure status.
    [[nodiscard]] qint64 linesLostAtStop() const { return m_stopper.linesLostAtStop(); }

    // Sets the period of the data folder's check (tests); a running check takes it at once.
    void setLockCheckMs(int ms) { m_folderGuard.setCheckMs(ms); }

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
    // The stop has ended: the data folder goes with the file output.
    void onStopped();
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
    // The variable store is this object's child only while this object holds it.
    void letGoOfVarStore();
    QString stateFileSuffix() const;
    // The records, averages and spectra to the file output.
    void connectFileOutput();
    // Gives the data folder way (DataFolderGuard::HoldFiles).
    void holdFiles(bool heldBack, const QDateTime &at);

    Log::Logger m_logger;
    // Says what the load waits for (a file or folder that does not answer); null once loaded.
    std::unique_ptr<MeasurementSetupWatch> m_loadWatch;
    QString m_setupFile;
    QString m_setupFolder;
    SpectMath::UnitDictionary m_units;
    bool m_simulate = false;
    QString m_instrumentSetupName;
    State m_state = Created;
    std::shared_ptr<Toval::PackLoader> m_package;
    int m_blockVariant = 1;
    QHash<int, int> m_periodVariants;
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
    // Holds the data folder from start until the file output is gone.
    DataFolderGuard m_folderGuard;
    // The file output's backlog; outlives the file output, which the stop may leave behind.
    std::shared_ptr<WriterBacklog> m_writerBacklog;
    ComponentStopper m_stopper;
};

} // namespace Spectrometer
