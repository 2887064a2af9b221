#include "setup/measurement_setup.h"

#include "measurement/kelmar/kelmar_instrument.h"
#include "measurement/kelmar/kelmar_settings.h"
#include "measurement/runtime/kelmar_definition.h"
#include "measurement/next_dataproc/next_dataproc.h"
#include "measurement/dataproc/old_dataproc.h"
#include "measurement/dataproc/old_dataproc_factory.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "setup/package_check.h"
#include "setup/setup_file.h"
#include "remoteserver/file_user_info_source.h"
#include "remoteserver/user_info_source.h"
#include "spectra/inverter_loader.h"
#include "toval/errors.h"
#include "toval/event_loop_thread.h"
#include "version/software_version.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace Spectrometer {

// Counts the ends of components and threads, told in their own threads.
struct StopWake
{
    std::mutex mutex;
    std::condition_variable condition;
    // Guarded by mutex.
    quint64 count = 0;

    void notify()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            ++count;
        }
        condition.notify_all();
    }
};

namespace {

QVariantMap mapOrEmpty(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

PlainFileOutput::VariantSettings savedVariant(const QString &name)
{
    PlainFileOutput::VariantSettings files;
    files.name = name;
    files.saveDiagnostics = false;
    files.saveCurrents = false;
    files.saveRecords = true;
    files.saveSpectra = true;
    return files;
}

// Empties a component's typed handle and returns the component as a plain QObject.
template <typename T> QPointer<QObject> letGo(QPointer<T> &handle)
{
    const QPointer<QObject> object = handle.data();
    handle.clear();
    return object;
}

} // namespace

MeasurementSetup::MeasurementSetup(const QString &setupFile, bool simulate)
    : m_logger(Log::rootLogger(), QStringLiteral("configuration")), m_setupFile(setupFile),
      m_setupFolder(QFileInfo(setupFile).absolutePath()), m_units(SpectMath::standardUnits()),
      m_simulate(simulate), m_setup(QVariantMap(), false, nullptr),
      m_metadata(std::make_shared<RecordMetadata>()), m_stopWake(std::make_shared<StopWake>())
{
    m_stopTimer.setSingleShot(true);
    m_stopTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_stopTimer, &QTimer::timeout, this, &MeasurementSetup::advanceStop);
    m_setup = readSetupDocument(setupFile);
    try {
        load();
    } catch (...) {
        deleteCreatedComponents();
        throw;
    }
}

MeasurementSetup::~MeasurementSetup()
{
    stopAndWait();
}

QString MeasurementSetup::instrumentPackagePath() const
{
    return m_package ? m_package->name : QString();
}

QString MeasurementSetup::stateFileSuffix() const
{
    return m_family == Orvo && m_simulate ? QStringLiteral("-sim.state") : QStringLiteral(".state");
}

QString MeasurementSetup::stateFileName() const
{
    const QFileInfo info(m_setupFile);
    return info.path() + QLatin1Char('/') + info.completeBaseName() + stateFileSuffix();
}

void MeasurementSetup::load()
{
    try {
        openInstrumentPackage();
        QString type = QStringLiteral("orvodaq");
        NodeMap mainYaml(QVariantMap(), false, nullptr);
        if (m_package->exists(QStringLiteral("main.yaml"))) {
            mainYaml = loadYamlNode(m_package, QStringLiteral("main.yaml")).toMap();
            type = mainYaml.valueOr<QString>(QStringLiteral("instrument_type"), type);
        }
        if (type == QLatin1String("orvodaq")) {
            m_family = Orvo;
            createOrvoInstrument();
            createInversionQueue();
            createOldDataproc();
            createFileOutput();
            createRemoteServer();
            connectComponents();
        } else if (type == QLatin1String("kelmar")) {
            m_family = Kelmar;
            createKelmarComponents(mainYaml);
        } else {
            throw ConfigurationError(QStringLiteral("Unsupported instrument type: %1").arg(type));
        }
        updateInfo();
        m_state = Loaded;
    } catch (const ConfigurationError &) {
        throw;
    } catch (const Toval::Exception &e) {
        // Node, pack and YAML errors name the file and the setting; the window shows them as
        // configuration errors.
        throw ConfigurationError(e.message());
    }
}

void MeasurementSetup::openInstrumentPackage()
{
    const QString path = m_setup[QStringLiteral("spectrometer")].as<QString>();
    const QString resolved = resolveRelativePath(path, m_setupFolder);
    m_package = Toval::openPack(resolved);
    m_package->name = path;
    const PackageCheck check = checkPackageSignatures(m_package);
    m_logger.log(Log::Level::Debug, QStringLiteral("Loading instrument setup: %1").arg(path));
    m_signatureReport = check.report;
    m_signatureOk = check.ok;
    m_signatureHeader = check.header;
    if (check.header.isEmpty()) {
        m_instrumentSetupName = path;
    } else if (check.ok) {
        m_instrumentSetupName = QStringLiteral("%2 (%1)").arg(resolved, check.header);
    } else {
        m_instrumentSetupName = QStringLiteral("(modified) %2 (%1)").arg(resolved, check.header);
    }
}

void MeasurementSetup::createOrvoInstrument()
{
    const GvtnLoader loader(m_package);
    OrvoDaqSettings settings = loader.settings;
    settings.simulate = m_simulate;
    settings.stateFile = stateFileName();
    *m_metadata = loader.metadata;
    m_metadata->instrumentConfiguration = m_instrumentSetupName;

    auto *driver = new OrvoDaqInstrument(settings, m_metadata, m_package);
    m_instrument = driver;
    m_tickFrequency = settings.tickFrequency;
    driver->setConfiguration(measurementConfiguration(), false, QVariantMap());
}

void MeasurementSetup::createKelmarComponents(const NodeMap &mainYaml)
{
    const KelmarDefinition definition = loadKelmarDefinition(mainYaml, m_package);
    createVarStore();
    m_metadata = definition.metadata;
    m_metadata->instrumentConfiguration = m_instrumentSetupName;
    createKelmarInstrument(definition);
    createInversionQueue();
    createNextDataproc(definition);
    if (auto *driver = qobject_cast<KelmarInstrument *>(m_instrument.data())) {
        driver->setVarStore(m_varStore);
    }
    if (auto *processor = qobject_cast<NextDataproc *>(m_dataproc.data())) {
        processor->setVarStore(m_varStore);
    }
    createFileOutput();
    createRemoteServer();
    connectComponents();
}

void MeasurementSetup::createKelmarInstrument(const KelmarDefinition &definition)
{
    KelmarInstrumentSettings settings;
    settings.instrumentId = definition.instrumentId;
    settings.variables = definition.variablesByName;
    settings.opmodes = m_metadata->opmodes;
    settings.noRawStream = false;
    settings.requestControl = true;
    m_instrument = new KelmarInstrument(settings);
    m_instrument->setConfiguration(measurementConfiguration(), false, QVariantMap());
    m_tickFrequency = 0.0;
}

void MeasurementSetup::createVarStore()
{
    const QString fileName = QStringLiteral("persistent_variables.yaml");
    if (m_package->exists(fileName)) {
        const NodeList list = loadYamlNode(m_package, fileName).toList();
        for (int i = 0; i < list.size(); ++i) {
            const NodeMap variable = list[i].toMap();
            m_adjustableVariables.append({variable[QStringLiteral("id")].as<QString>(),
                                          variable[QStringLiteral("name")].as<QString>()});
        }
    }
    m_varStore = std::make_shared<VarStore>(stateFileName(), m_adjustableVariables);
}

void MeasurementSetup::createInversionQueue()
{
    m_invertersPath = m_setup[QStringLiteral("inverters")].as<QString>();
    QStringList errors;
    m_inverters = SpectMath::findInverters(resolveRelativePath(m_invertersPath, m_setupFolder),
                                           m_units, &errors);
    if (!errors.isEmpty()) {
        m_logger.log(Log::Level::Error, QStringLiteral("Errors reading inverters:\n") +
                                            errors.join(QLatin1Char('\n')));
    }
    m_spectrumInfos = SpectMath::spectrumInfoList(m_inverters);
    m_inversionQueue = new SpectMath::InversionQueue(m_inverters, m_metadata);
}

std::vector<int> MeasurementSetup::declareVariants()
{
    // A period must be a positive whole number of seconds, listed once: two variants of one
    // period would write into the same files.
    std::vector<int> periods;
    const Node listNode = m_setup.value(QStringLiteral("averaging_periods"));
    if (listNode.isValid()) {
        const NodeList list = listNode.toList();
        for (int i = 0; i < list.size(); ++i) {
            const Node element = list[i];
            const int seconds = element.as<int>();
            const QVariant &written = element.value();
            const bool whole = written.userType() != QMetaType::Double ||
                               std::trunc(written.toDouble()) == written.toDouble();
            if (!whole || seconds <= 0 ||
                std::find(periods.begin(), periods.end(), seconds) != periods.end()) {
                throw ConfigurationError(
                    QStringLiteral("Invalid averaging period %1").arg(written.toString()));
            }
            periods.push_back(seconds);
        }
    }

    QVector<DataprocVariant> &variants = m_metadata->variants;
    variants.clear();
    variants.append({true, false, 0, QStringLiteral("raw"), QStringLiteral("Raw records")});
    variants.append(
        {false, true, 1, QStringLiteral("block"), QStringLiteral("Block average records")});
    m_blockVariant = 1;
    m_periodVariants.clear();
    for (int seconds : periods) {
        const int position = variants.size();
        variants.append({false, false, position, QStringLiteral("%1s").arg(seconds),
                         QStringLiteral("%1 s average records").arg(seconds)});
        m_periodVariants.insert(seconds, position);
    }
    return periods;
}

void MeasurementSetup::createOldDataproc()
{
    OldDataprocFactory factory;
    factory.setMetadata(m_metadata);
    factory.setTickFrequency(m_tickFrequency);
    factory.setPackLoader(m_package);
    factory.setRawVariant(0);
    factory.setBlockVariant(m_blockVariant);
    for (int seconds : declareVariants()) {
        factory.addAveragingVariant(m_periodVariants.value(seconds), seconds);
    }
    m_dataproc = factory.create().release();
}

void MeasurementSetup::createNextDataproc(const KelmarDefinition &definition)
{
    DataprocSettings settings;
    settings.setMetadata(m_metadata);
    settings.setTickFrequency(m_tickFrequency);
    settings.pack = m_package;
    settings.setRawVariant(0);
    settings.setBlockVariant(m_blockVariant);
    for (int seconds : declareVariants()) {
        settings.periodVariants.push_back(m_periodVariants.value(seconds));
        settings.averagingPeriods.push_back(boost::posix_time::seconds(seconds));
    }
    const NodeMap conf = loadYamlNode(m_package, QStringLiteral("dataproc_conf.yaml")).toMap();
    settings.filter = toDoubleVector(conf[QStringLiteral("filter")].toList());
    settings.filterWeightLimit = conf[QStringLiteral("filter_weight_limit")].as<double>();
    const QString outsider = QStringLiteral("outsider_drop_threshold");
    settings.dropThreshold = conf.contains(outsider)
                                 ? conf[outsider].as<double>()
                                 : conf[QStringLiteral("outlier_drop_threshold")].as<double>();
    m_dataproc = new NextDataproc(settings, definition);
}

void MeasurementSetup::createFileOutput()
{
    const NodeMap output = m_setup.value(QStringLiteral("output")).toMap();
    m_fileOutput = new PlainFileOutput(fileOutputSettings(output.values()));
    m_writerBacklog = m_fileOutput->backlog();
}

QString MeasurementSetup::dataFolderOf(const QVariantMap &output) const
{
    const QString path = output.value(QStringLiteral("path"), QStringLiteral("data")).toString();
    return dataFolderFor(path, m_setupFolder, m_simulate);
}

QString MeasurementSetup::dataFolderFor(const QString &path, const QString &setupFolder,
                                        bool simulate)
{
    const QString folder = QDir::cleanPath(resolveRelativePath(path, setupFolder));
    return simulate ? folder + QStringLiteral("-sim") : folder;
}

PlainFileOutput::Settings MeasurementSetup::fileOutputSettings(const QVariantMap &output)
{
    m_dataFolder = dataFolderOf(output);

    PlainFileOutput::Settings settings;
    settings.path = m_dataFolder;
    settings.saveRaw = output.value(QStringLiteral("save_raw"), false).toBool();
    settings.saveLog = output.value(QStringLiteral("save_log"), true).toBool();
    settings.metadata = m_metadata;
    settings.spectra = SpectMath::spectrumInfoMap(m_inverters);
    if (output.value(QStringLiteral("save_block_averages"), true).toBool()) {
        settings.variants.insert(m_blockVariant, savedVariant(QStringLiteral("block")));
    }
    const QVariantList averages = output.value(QStringLiteral("save_averages")).toList();
    for (const QVariant &element : averages) {
        const int seconds = element.toInt();
        const auto position = m_periodVariants.constFind(seconds);
        if (position == m_periodVariants.cend()) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Invalid averaging period '%1' in file output settings")
                             .arg(seconds));
            continue;
        }
        settings.variants.insert(*position, savedVariant(QStringLiteral("%1s").arg(seconds)));
    }
    return settings;
}

void MeasurementSetup::createRemoteServer()
{
    auto *server = new RemoteServer();
    m_remoteServer = server;
    server->setInstrument(m_instrument);
    server->setRecordMetadata(m_metadata);
    server->setLocalServerName(
        QStringLiteral("tessaro-%1").arg(QFileInfo(m_setupFile).completeBaseName()));

    const NodeMap remote = m_setup.value(QStringLiteral("remote")).toMap();
    if (!remote.valueOr<bool>(QStringLiteral("enable"), true)) {
        return;
    }
    QHostAddress address(QHostAddress::Any);
    QString addressText;
    if (remote.read(QStringLiteral("address"), addressText) && !address.setAddress(addressText)) {
        // A typo must not silently open the port on every interface.
        throw ConfigurationError(
            QStringLiteral("Invalid address '%1' at %2")
                .arg(addressText, remote.value(QStringLiteral("address")).path()));
    }
    const int port = remote.valueOr<int>(QStringLiteral("port"), 6666);
    if (port < 0 || port > 65535) {
        throw ConfigurationError(QStringLiteral("Invalid port %1 at %2")
                                     .arg(port)
                                     .arg(remote.value(QStringLiteral("port")).path()));
    }

    std::shared_ptr<UserInfoSource> source;
    QString usersFile;
    QString password;
    if (remote.read(QStringLiteral("usersfile"), usersFile)) {
        source =
            std::make_shared<FileUserInfoSource>(resolveRelativePath(usersFile, m_setupFolder));
    } else if (remote.read(QStringLiteral("password"), password)) {
        source = std::make_shared<SimpleUserInfoSource>(QStringLiteral("guest"), password);
    }
    if (!source) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("No user authentication source given. So remote access is "
                                    "disabled."));
        return;
    }
    server->setUserInfoSource(source);
    server->setTcpAddress(address, quint16(port));
}

void MeasurementSetup::connectComponents()
{
    // Automatic connections: direct between the processor and the queue, which share a thread,
    // queued everywhere else once the components have moved to their threads.
    AbstractInstrument *instrument = m_instrument.data();
    Dataproc *dataproc = m_dataproc.data();
    SpectMath::InversionQueue *queue = m_inversionQueue.data();
    using SpectMath::InversionQueue;
    QObject::connect(dataproc, &Dataproc::newFullRecord, queue, &InversionQueue::addJob);
    QObject::connect(dataproc, &Dataproc::updatedFullRecord, queue, &InversionQueue::addJob);
    QObject::connect(instrument, &AbstractInstrument::measuredRecord, dataproc,
                     &Dataproc::pushRecord);
    QObject::connect(instrument, &AbstractInstrument::gotPackedRecord, dataproc,
                     &Dataproc::pushPackedRecord);
    QObject::connect(instrument, &AbstractInstrument::streamBreak, dataproc, &Dataproc::pushEnd);
    // Only the Orvo driver takes the final records back (its script sees the block averages).
    if (auto *orvo = qobject_cast<OrvoDaqInstrument *>(instrument)) {
        QObject::connect(dataproc, &Dataproc::updatedFullRecord, orvo,
                         &OrvoDaqInstrument::newDataRecord);
    }
    connectFileOutput();
    if (RemoteServer *server = m_remoteServer.data()) {
        QObject::connect(instrument, &AbstractInstrument::measuredRecord, server,
                         &RemoteServer::newRawRecord);
        QObject::connect(dataproc, &Dataproc::newFullRecord, server, &RemoteServer::newFullRecord);
        QObject::connect(dataproc, &Dataproc::updatedFullRecord, server,
                         &RemoteServer::newFullRecord);
        QObject::connect(instrument, &AbstractInstrument::sequenceStatusChanged, server,
                         &RemoteServer::newMeasurementStatus);
    }
}

void MeasurementSetup::setLockCheckMs(int ms)
{
    m_lockCheckMs = ms;
    if (m_lockCheck.isActive()) {
        m_lockCheck.start(ms);
    }
}

Toval::InstanceLock::Owner MeasurementSetup::lockOwner() const
{
    return {
        {QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid())},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("setup"), QFileInfo(m_setupFile).absoluteFilePath()},
        {QStringLiteral("since"),
         QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
    };
}

void MeasurementSetup::connectFileOutput()
{
    PlainFileOutput *files = m_fileOutput.data();
    if (!files) {
        return;
    }
    using SpectMath::InversionQueue;
    AbstractInstrument *instrument = m_instrument.data();
    Dataproc *dataproc = m_dataproc.data();
    // Counted as they are sent, so that the stop knows what the writer has left.
    files->connectSource(instrument, &AbstractInstrument::measuredRecord,
                         &PlainFileOutput::rawRecord);
    files->connectSource(dataproc, &Dataproc::newFullRecord, &PlainFileOutput::fullRecord);
    files->connectSource(dataproc, &Dataproc::updatedFullRecord, &PlainFileOutput::fullRecord);
    files->connectSource(m_inversionQueue.data(), &InversionQueue::resultReady,
                         &PlainFileOutput::spectra);
}

void MeasurementSetup::disconnectFileOutput()
{
    PlainFileOutput *files = m_fileOutput.data();
    if (!files) {
        return;
    }
    for (QObject *sender :
         {static_cast<QObject *>(m_instrument.data()), static_cast<QObject *>(m_dataproc.data()),
          static_cast<QObject *>(m_inversionQueue.data())}) {
        if (sender) {
            QObject::disconnect(sender, nullptr, files, nullptr);
        }
    }
    // After the records already queued: they were measured while the folder was still ours.
    files->setHeldBack(true);
}

void MeasurementSetup::lockDataFolder(Toval::InstanceLock &lock, const QString &folder)
{
    // The day files carry no setup name, so two measurements on one folder would interleave
    // their records in the same files, or one would lose every record to the other's file locks.
    QDir().mkpath(folder);
    switch (lock.acquire(QDir(folder).filePath(QLatin1String(kDataFolderLock)), lockOwner())) {
    case Toval::InstanceLock::Result::Acquired:
        if (!lock.note().isEmpty()) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Data folder lock: %1").arg(lock.note()));
        }
        return;
    case Toval::InstanceLock::Result::Failed:
        if (!QFileInfo(folder).isDir()) {
            // No folder, so no other program writes there either; the file output reports
            // what it cannot write, and the lock is taken once the folder is there (a disk
            // mounted late).
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Cannot lock the data folder (%1); it is locked as soon "
                                        "as the folder exists")
                             .arg(lock.errorString()));
            return;
        }
        // Measuring without the lock would let a second program write the same day files.
        throw ConfigurationError(
            QStringLiteral("Cannot lock the data folder (%1). Make the folder and that file "
                           "writable for this account, or remove the file when no measurement "
                           "program uses the folder, then start again")
                .arg(lock.errorString()));
    case Toval::InstanceLock::Result::Held:
        break;
    }
    throw ConfigurationError(folderInUseMessage(folder, lock.holder()));
}

QString MeasurementSetup::folderInUseMessage(const QString &folder,
                                             const QMap<QString, QString> &holder)
{
    QStringList about;
    if (!holder.value(QStringLiteral("pid")).isEmpty()) {
        QString process = QStringLiteral("process %1").arg(holder.value(QStringLiteral("pid")));
        const QString host = holder.value(QStringLiteral("host"));
        if (!host.isEmpty() && host != QSysInfo::machineHostName()) {
            process += QStringLiteral(" on %1").arg(host);
        }
        const QString user = holder.value(QStringLiteral("user"));
        if (!user.isEmpty()) {
            process += QStringLiteral(" of user %1").arg(user);
        }
        about << process;
    }
    for (const char *key : {"setup", "since"}) {
        const QString value = holder.value(QLatin1String(key));
        if (!value.isEmpty()) {
            about << QStringLiteral("%1 %2").arg(QLatin1String(key), value);
        }
    }
    QString message =
        QStringLiteral("The data folder %1 is in use by another measurement program").arg(folder);
    if (!about.isEmpty()) {
        message += QStringLiteral(" (%1)").arg(about.join(QStringLiteral(", ")));
    }
    return message;
}

void MeasurementSetup::checkDataLock()
{
    if (m_state != Running || isStopping() || !m_fileOutput || m_dataFolder.isEmpty()) {
        return;
    }
    const QString path = QDir(m_dataFolder).filePath(QLatin1String(kDataFolderLock));
    const bool held = m_dataLock.isHeld() && m_dataLock.path() == path;
    if (held && m_dataLock.isStillAtPath()) {
        return;
    }
    if (held && !m_lockAway) {
        m_lockAway = true;
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("The data folder lock %1 is no longer in the data folder "
                                    "(removed, or the folder removed or replaced); taking it "
                                    "again")
                         .arg(path));
    }
    // The folder is not made here: the file output makes it again as it writes.
    if (!QFileInfo(m_dataFolder).isDir()) {
        return;
    }
    Toval::InstanceLock lock;
    switch (lock.acquire(path, lockOwner())) {
    case Toval::InstanceLock::Result::Acquired:
        // The old lock (on a file no longer there) goes with `lock`.
        m_dataLock.swap(lock);
        m_logger.log(Log::Level::Warning,
                     (m_lockAway ? QStringLiteral("Took the data folder lock %1 again")
                                 : QStringLiteral("Took the data folder lock %1"))
                         .arg(path));
        m_lockAway = false;
        m_lockError.clear();
        if (m_filesHeldBack) {
            m_filesHeldBack = false;
            // Before the first record that the connection queues.
            m_fileOutput->setHeldBack(false);
            connectFileOutput();
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Writing data files into %1 again").arg(m_dataFolder));
        }
        return;
    case Toval::InstanceLock::Result::Failed:
        if (lock.errorString() != m_lockError) {
            m_lockError = lock.errorString();
            m_logger.log(Log::Level::Error,
                         QStringLiteral("Cannot lock the data folder again (%1)").arg(m_lockError));
        }
        return;
    case Toval::InstanceLock::Result::Held:
        break;
    }
    if (m_filesHeldBack) {
        return;
    }
    // Two programs writing one folder would fight over its day files: this one, which lost the
    // folder, gives way. It goes on measuring (screen, remote clients) and takes the folder back
    // when the other program has stopped.
    m_filesHeldBack = true;
    disconnectFileOutput();
    m_logger.log(Log::Level::Error,
                 QStringLiteral("%1. This measurement lost the folder's lock (the folder or "
                                "the lock file was removed) and writes no data files until "
                                "that program stops")
                     .arg(folderInUseMessage(m_dataFolder, lock.holder())));
}

void MeasurementSetup::start()
{
    if (m_state != Loaded) {
        return;
    }
    if (m_fileOutput) {
        lockDataFolder(m_dataLock, m_dataFolder);
        QObject::connect(&m_lockCheck, &QTimer::timeout, &m_lockCheck, [this] { checkDataLock(); });
        m_lockCheck.start(m_lockCheckMs);
    }
    const auto newThread = [this](const QString &name) {
        auto *thread = new Toval::EventLoopThread();
        thread->setObjectName(name);
        m_threads.append(thread);
        const std::shared_ptr<StopWake> wake = m_stopWake;
        connect(
            thread, &QThread::finished, thread, [wake] { wake->notify(); }, Qt::DirectConnection);
        connect(thread, &QThread::finished, this, &MeasurementSetup::advanceStop,
                Qt::QueuedConnection);
        return thread;
    };
    QThread *instrumentThread = newThread(QStringLiteral("instrument"));
    m_instrument->moveToThread(instrumentThread);
    instrumentThread->start();
    QThread *processingThread = newThread(QStringLiteral("dataproc"));
    m_dataproc->moveToThread(processingThread);
    m_inversionQueue->moveToThread(processingThread);
    processingThread->start();
    if (m_fileOutput) {
        QThread *fileThread = newThread(QStringLiteral("fileoutput"));
        m_fileOutput->moveToThread(fileThread);
        fileThread->start();
    }
    instrumentThread->setPriority(QThread::TimeCriticalPriority);
    processingThread->setPriority(QThread::HighPriority);
    QMetaObject::invokeMethod(m_instrument.data(), "start", Qt::QueuedConnection);
    if (m_remoteServer) {
        QThread *remoteThread = newThread(QStringLiteral("remote"));
        m_remoteServer->moveToThread(remoteThread);
        remoteThread->start();
        QMetaObject::invokeMethod(m_remoteServer.data(), "start", Qt::QueuedConnection);
    }
    m_state = Running;
}

void MeasurementSetup::stop()
{
    if (m_state == Stopped || isStopping()) {
        return;
    }
    m_stopPhase = StopPhase::Instrument;
    m_stopClock.start();
    m_stopLimitMs = m_componentStopMs;
    m_receiversDeleted = false;
    m_writerTakenSeen = m_writerBacklog ? m_writerBacklog->takenCount() : 0;
    m_writerProgressMs = 0;
    m_writerWaitSaid = false;
    m_writerGivenUp = false;
    m_linesLostAtStop = 0;
    // Each component leaves its typed handle before it is deleted, and the stop follows it as a
    // plain QObject from then on: one deleted on its own thread is no longer of its type while
    // its destructors run there, so neither the stop's steps nor an accessor called from an
    // event handled meanwhile may reach it through its type.
    m_stoppingInstrument = m_instrument.data();
    m_stoppingDataproc = m_dataproc.data();
    m_stoppingQueue = m_inversionQueue.data();
    m_stoppingFileOutput = m_fileOutput.data();
    m_stoppingRemoteServer = m_remoteServer.data();
    const std::shared_ptr<StopWake> wake = m_stopWake;
    for (QObject *component :
         {m_stoppingInstrument.data(), m_stoppingDataproc.data(), m_stoppingQueue.data(),
          m_stoppingFileOutput.data(), m_stoppingRemoteServer.data()}) {
        if (!component) {
            continue;
        }
        // Told in the component's own thread, as it goes (stopAndWait), and queued to this
        // thread for the next step: a step never runs inside another one.
        QObject::connect(
            component, &QObject::destroyed, component, [wake] { wake->notify(); },
            Qt::DirectConnection);
        QObject::connect(component, &QObject::destroyed, this, &MeasurementSetup::advanceStop,
                         Qt::QueuedConnection);
    }
    deleteComponent(letGo(m_instrument));
    advanceStop();
}

void MeasurementSetup::stopAndWait()
{
    stop();
    const std::shared_ptr<StopWake> wake = m_stopWake;
    while (isStopping()) {
        quint64 seen = 0;
        {
            const std::lock_guard<std::mutex> lock(wake->mutex);
            seen = wake->count;
        }
        // A component that ends after this step looked at it counts past `seen`.
        advanceStop();
        if (!isStopping()) {
            break;
        }
        const qint64 leftMs = std::max<qint64>(0, m_stopLimitMs - m_stopClock.elapsed());
        if (m_stopPhase == StopPhase::Threads) {
            for (const QPointer<QThread> &thread : qAsConst(m_threads)) {
                if (thread) {
                    thread->wait(static_cast<unsigned long>(
                        std::max<qint64>(0, m_stopLimitMs - m_stopClock.elapsed())));
                }
            }
            continue;
        }
        std::unique_lock<std::mutex> lock(wake->mutex);
        wake->condition.wait_for(lock, std::chrono::milliseconds(leftMs),
                                 [&] { return wake->count != seen; });
    }
}

bool MeasurementSetup::recordSendersAlive() const
{
    return !m_stoppingInstrument.isNull() || !m_stoppingDataproc.isNull();
}

bool MeasurementSetup::receiversAlive() const
{
    return !m_stoppingFileOutput.isNull() || !m_stoppingRemoteServer.isNull();
}

void MeasurementSetup::deleteReceivers()
{
    if (m_receiversDeleted) {
        return;
    }
    m_receiversDeleted = true;
    deleteComponent(letGo(m_remoteServer));
    deleteComponent(letGo(m_fileOutput));
}

void MeasurementSetup::quitThreads()
{
    m_stopPhase = StopPhase::Threads;
    m_stopLimitMs = m_stopClock.elapsed() + kThreadStopMs;
    for (const QPointer<QThread> &thread : qAsConst(m_threads)) {
        if (thread) {
            thread->quit();
        }
    }
}

void MeasurementSetup::advanceStop()
{
    const bool late = m_stopClock.isValid() && m_stopClock.elapsed() >= m_stopLimitMs;
    switch (m_stopPhase) {
    case StopPhase::None:
        return;
    case StopPhase::Instrument:
        if (!m_stoppingInstrument.isNull() && !late) {
            break;
        }
        m_stopPhase = StopPhase::Dataproc;
        deleteComponent(letGo(m_dataproc));
        return advanceStop();
    case StopPhase::Dataproc:
        if (!m_stoppingDataproc.isNull() && !late) {
            break;
        }
        m_stopPhase = StopPhase::Queue;
        if (const QPointer<QObject> queue = letGo(m_inversionQueue)) {
            if (queue->thread() == QThread::currentThread()) {
                delete queue.data();
            } else {
                // The queue goes once its workers are idle, so the last records are still
                // inverted.
                QMetaObject::invokeMethod(queue.data(), "deleteWhenFinished", Qt::QueuedConnection);
            }
        }
        return advanceStop();
    case StopPhase::Queue:
        if (!m_stoppingQueue.isNull() && !late) {
            break;
        }
        m_stopPhase = StopPhase::Components;
        // The file output and the remote server go only once the instrument and the data
        // processor are gone: a record those finalise as they end is queued to the receivers,
        // and a receiver deleted first (or whose thread ends first) drops it.
        if (!recordSendersAlive()) {
            deleteReceivers();
        }
        if (recordSendersAlive() || !m_stoppingQueue.isNull() || receiversAlive()) {
            m_logger.log(Log::Level::Info, QStringLiteral("Waiting for components to stop"));
        }
        return advanceStop();
    case StopPhase::Components: {
        if ((recordSendersAlive() || !m_stoppingQueue.isNull() || receiversAlive()) && !late) {
            break;
        }
        if (!recordSendersAlive() && !receiversAlive()) {
            quitThreads();
            return advanceStop();
        }
        if (waitForWriter()) {
            break;
        }
        if (m_writerGivenUp) {
            // Reported with what it kept: no software fault, and nothing left to wait for.
            quitThreads();
            return advanceStop();
        }
        QStringList names;
        const std::pair<bool, QString> alive[] = {
            {!m_stoppingInstrument.isNull(), QStringLiteral("instrument")},
            {!m_stoppingDataproc.isNull(), QStringLiteral("dataproc")},
            {!m_stoppingQueue.isNull(), QStringLiteral("inversionqueue")},
            {!m_stoppingFileOutput.isNull(), QStringLiteral("fileoutput")},
            {!m_stoppingRemoteServer.isNull(), QStringLiteral("remote")},
        };
        for (const auto &[isAlive, name] : alive) {
            if (isAlive) {
                names << name;
            }
        }
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Possible software bug: Unable to stop components (%1)")
                         .arg(names.join(QStringLiteral(", "))));
        m_stopPhase = StopPhase::Grace;
        m_stopLimitMs = m_stopClock.elapsed() + kComponentGraceMs;
        return advanceStop();
    }
    case StopPhase::Grace:
        // A late sender (the inversion queue too, with the spectra of the last records) still
        // reaches the receivers, and they still take what is queued to them before their threads
        // end; a sender that never ends loses its last records.
        if ((recordSendersAlive() || !m_stoppingQueue.isNull()) && !late) {
            break;
        }
        deleteReceivers();
        if (receiversAlive() && (!late || waitForWriter())) {
            break;
        }
        quitThreads();
        return advanceStop();
    case StopPhase::Threads: {
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (m_writerGivenUp && !it->isNull() &&
                (*it)->objectName() == QLatin1String("fileoutput")) {
                // Still inside a write the disk does not finish, and destroying a running thread
                // would abort the program: it deletes itself should the disk let it end.
                QThread *left = it->data();
                connect(left, &QThread::finished, left, &QObject::deleteLater);
                if (left->isFinished()) {
                    delete left;
                }
                it = m_threads.erase(it);
            } else if (it->isNull()) {
                it = m_threads.erase(it);
            } else if ((*it)->isFinished()) {
                delete it->data();
                it = m_threads.erase(it);
            } else {
                ++it;
            }
        }
        if (!m_threads.isEmpty() && !late) {
            break;
        }
        for (const QPointer<QThread> &thread : qAsConst(m_threads)) {
            if (thread) {
                // Destroying a running thread would abort the program: it is left alone.
                m_logger.log(Log::Level::Error,
                             QStringLiteral("Possible software bug: Failed to kill a thread"));
            }
        }
        m_threads.clear();
        finishStop();
        return;
    }
    }
    // Waiting: the next step comes with a component's end or with the phase's limit; a thread
    // says it finished a moment before it has.
    qint64 waitMs = std::max<qint64>(0, m_stopLimitMs - m_stopClock.elapsed());
    if (m_stopPhase == StopPhase::Threads) {
        waitMs = std::min<qint64>(waitMs, kPollMs);
    }
    m_stopTimer.start(int(waitMs));
}

bool MeasurementSetup::waitForWriter()
{
    if (m_writerGivenUp || !m_writerBacklog || m_stoppingFileOutput.isNull() ||
        recordSendersAlive() || !m_stoppingQueue.isNull() || !m_stoppingRemoteServer.isNull()) {
        return false;
    }
    const qint64 now = m_stopClock.elapsed();
    const quint64 taken = m_writerBacklog->takenCount();
    if (taken != m_writerTakenSeen) {
        m_writerTakenSeen = taken;
        m_writerProgressMs = now;
    }
    if (now - m_writerProgressMs < m_writerStallMs) {
        if (!m_writerWaitSaid) {
            m_writerWaitSaid = true;
            m_logger.log(Log::Level::Notice,
                         QStringLiteral("Waiting for the file output: %1 lines and records are "
                                        "left to write")
                             .arg(m_writerBacklog->left()));
        }
        m_stopLimitMs = std::min<qint64>(now + kWriterPollMs, m_writerProgressMs + m_writerStallMs);
        return true;
    }
    // The disk took nothing for the whole bound: what is queued would hold the program for as
    // long as the disk hangs. It is counted here, since the writer cannot write it (nor this
    // report into the program log, which goes through it).
    m_writerGivenUp = true;
    const QList<WriterBacklog::Left> left = m_writerBacklog->leftByFile();
    for (const WriterBacklog::Left &file : left) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("The stop gave up on the file output: %1 lines not written "
                                    "into \"%2\". Data was lost!")
                         .arg(file.lines)
                         .arg(file.file));
    }
    m_linesLostAtStop = m_writerBacklog->left();
    m_logger.log(Log::Level::Error,
                 QStringLiteral("The file output wrote nothing for %1 s; the stop gave up on %2 "
                                "lines and records it still held.")
                     .arg(m_writerStallMs / 1000.0)
                     .arg(m_writerBacklog->left()));
    return false;
}

void MeasurementSetup::finishStop()
{
    m_stopTimer.stop();
    if (m_stoppingFileOutput.isNull()) {
        m_dataLock.release();
    }
    m_state = Stopped;
    m_stopPhase = StopPhase::None;
    emit stopped();
}

QVariantMap MeasurementSetup::setup() const
{
    QVariantMap document = m_setup.values();
    if (m_instrument) {
        document.insert(QStringLiteral("measurement"), m_instrument->configuration());
    }
    return document;
}

void MeasurementSetup::applySetup(const QVariantMap &setup)
{
    const QVariantMap current = this->setup();
    const QVariant output = setup.value(QStringLiteral("output"));
    const bool outputChanged = output != current.value(QStringLiteral("output")) && m_fileOutput;
    // A running measurement moves to a new data folder only when it can have it.
    Toval::InstanceLock folderLock;
    if (outputChanged && m_state == Running) {
        const QString folder = dataFolderOf(mapOrEmpty(output));
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        if (canonical.isEmpty() || canonical != QFileInfo(m_dataFolder).canonicalFilePath()) {
            lockDataFolder(folderLock, folder);
        }
    }
    if (m_state == Running && m_instrument) {
        m_instrument->setConfiguration(mapOrEmpty(setup.value(QStringLiteral("measurement"))),
                                       false, QVariantMap());
    }
    m_setup = NodeMap(setup, true, m_setup.identity());
    if (outputChanged) {
        m_fileOutput->setSettings(fileOutputSettings(mapOrEmpty(output)));
        if (folderLock.isHeld()) {
            // The old folder's lock goes with folderLock.
            m_dataLock.swap(folderLock);
            m_lockAway = false;
            if (m_filesHeldBack) {
                m_filesHeldBack = false;
                m_fileOutput->setHeldBack(false);
                connectFileOutput();
            }
        }
    }
}

QVariantMap MeasurementSetup::measurementConfiguration()
{
    const QString measurementKey = QStringLiteral("measurement");
    QVariantMap document = m_setup.values();
    if (!document.contains(measurementKey)) {
        // The older form keeps the instrument's settings at the top level.
        QVariantMap measurement;
        const QString ports[] = {QStringLiteral("serial_port"), QStringLiteral("serial_port_win"),
                                 QStringLiteral("serial_port_linux")};
        for (const QString &key : ports) {
            QString port;
            if (m_setup.read(key, port)) {
                measurement.insert(key, port);
            }
            document.remove(key);
        }
        QVariantList program;
        if (m_setup.read(QStringLiteral("program"), program)) {
            measurement.insert(QStringLiteral("sequence"), program);
        } else {
            m_logger.log(Log::Level::Error, QStringLiteral("No measurement sequence specified"));
        }
        document.remove(QStringLiteral("program"));
        document.insert(measurementKey, measurement);
        m_setup = NodeMap(document, true, m_setup.identity());
    }
    return mapOrEmpty(document.value(measurementKey));
}

void MeasurementSetup::updateInfo()
{
    // The same words as the about box, the information window and the data-file headers.
    m_logger.log(Log::Level::Debug,
                 QStringLiteral("Tessaro %1 revision: %2 built: %3")
                     .arg(softwareVersion(), softwareRevision(), softwareBuildTime()));
    m_logger.log(Log::Level::Debug,
                 QStringLiteral("Instrument setup: %1").arg(m_metadata->instrumentConfiguration));
    m_logger.log(Log::Level::Debug, QStringLiteral("File signatures:\n%1").arg(m_signatureReport));
    QStringList spectra;
    for (const SpectMath::SpectrumInfoPointer &info : qAsConst(m_spectrumInfos)) {
        spectra << QStringLiteral("%1 %2 (%3)")
                       .arg(info->hash.left(8))
                       .arg(info->label(), -15)
                       .arg(info->comment);
    }
    m_logger.log(Log::Level::Debug,
                 QStringLiteral("Spectra:\n%1").arg(spectra.join(QLatin1Char('\n'))));
    m_logger.log(Log::Level::Debug,
                 QStringLiteral("Tick freq: %1").arg(QString::number(m_tickFrequency, 'g', 6)));
}

void MeasurementSetup::deleteCreatedComponents()
{
    delete m_instrument.data();
    delete m_dataproc.data();
    delete m_inversionQueue.data();
    delete m_remoteServer.data();
    delete m_fileOutput.data();
    m_varStore.reset();
}

void deleteComponent(QPointer<QObject> object)
{
    if (!object) {
        return;
    }
    if (object->thread() == QThread::currentThread()) {
        delete object.data();
    } else {
        object->deleteLater();
    }
}

} // namespace Spectrometer

#include "moc_measurement_setup.cpp"
