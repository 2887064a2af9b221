/*
 * Turns a setup file and the instrument package it names into a connected chain of instrument,
 * processor, inversion queue, file writer and remote server, runs it on threads and stops it
 * again. The constructor does the whole load: the package picks the instrument family, and the
 * create steps then build on each other's results (metadata, tick frequency, inverters, averaging
 * variants), so their order counts. Raw records go from the instrument to the processor, averaged
 * ones from there to the queue, and all three feed the file writer. The start takes the data
 * folder first and then moves the components to their threads. The stop hands them to the stopper,
 * whose signal ends in onStopped, where the folder is given up.
 */
#include "setup/measurement_setup.h"

#include "measurement/kelmar/kelmar_instrument.h"
#include "measurement/kelmar/kelmar_settings.h"
#include "measurement/runtime/kelmar_definition.h"
#include "measurement/next_dataproc/next_dataproc.h"
#include "measurement/dataproc/old_dataproc.h"
#include "measurement/dataproc/old_dataproc_factory.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "measurement/orvodaq/orvodaq_instrument.h"
#include "setup/measurement_setup_watch.h"
#include "setup/package_check.h"
#include "setup/setup_file.h"
#include "remoteserver/file_user_info_source.h"
#include "remoteserver/user_info_source.h"
#include "spectra/inverter_loader.h"
#include "toval/errors.h"
#include "toval/event_loop_thread.h"
#include "toval/pack_copy.h"
#include "toval/termination_signals.h"
#include "version/software_version.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace Spectrometer {

namespace {

// Names the inverters setting may give that are files, not folders.
const char *const kInverterFileEnds[] = {".inverter", ".kvix", ".kvip", ".zip", ".invmap"};

// Block averages and period averages are saved with the same choices, records and spectra but
// neither diagnostics nor currents; they differ in the name alone, such as "block" or "60s".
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

} // namespace

// Loads completely or throws. No component is started here and the data folder is not taken yet:
// the load tells the guard the folder's name, and start has it locked.
MeasurementSetup::MeasurementSetup(const QString &setupFile, bool simulate)
    : m_logger(Log::rootLogger(), QStringLiteral("configuration")), m_setupFile(setupFile),
      m_setupFolder(QFileInfo(setupFile).absolutePath()), m_units(SpectMath::standardUnits()),
      m_simulate(simulate), m_setup(QVariantMap(), false, nullptr),
      m_metadata(std::make_shared<RecordMetadata>()),
      m_folderGuard(
          setupFile, [this](bool heldBack, const QDateTime &at) { holdFiles(heldBack, at); }, this)
{
    // A member may be a child too: members are destroyed before the QObject base deletes its
    // children, and a destroyed child takes itself off its parent's list.
    m_stopper.setParent(this);
    connect(&m_stopper, &ComponentStopper::stopped, this, &MeasurementSetup::onStopped);
    m_loadWatch = std::make_unique<MeasurementSetupWatch>(m_logger);
    {
        // The block ends this step once the document is read, before load opens steps of its own
        // on the same watch.
        const MeasurementSetupWatch::Step step(m_loadWatch.get(),
                                               QStringLiteral("The setup file %1").arg(setupFile));
        m_setup = readSetupDocument(setupFile);
    }
    try {
        load();
    } catch (...) {
        // A constructor that throws gets no destructor call. Without this cleanup the QObject base
        // would delete the components as its children, but after the members of this object, which
        // they may use, had gone.
        m_loadWatch.reset();
        deleteCreatedComponents();
        throw;
    }
    m_loadWatch.reset();
}

// Stops first, while the members that the components and the stopper's callbacks refer to still
// exist.
MeasurementSetup::~MeasurementSetup()
{
    stopAndWait();
    letGoOfVarStore();
}

// To be called from the thread this object lives in and before the start: start takes the
// components out of the children, so a later move would leave them where they are.
void MeasurementSetup::handOverTo(QThread *thread)
{
    // Everything the load made is this object's child (the components until the start, the
    // variable store, the stopper, the folder guard's context), and each child's own objects are
    // its children: one move takes them all.
    moveToThread(thread);
}

void MeasurementSetup::letGoOfVarStore()
{
    // The components share the store and may outlive this object (a stop that gave up on one):
    // its last owner deletes it.
    if (m_varStore) {
        // The store is a child and shared at once. If a component still holds it when this object
        // goes, the QObject base would otherwise delete it under that component.
        m_varStore->setParent(nullptr);
    }
}

QString MeasurementSetup::instrumentPackagePath() const
{
    return m_package ? m_package->name : QString();
}

// Depends on m_family, so it is right only after load has read the instrument type. A simulated
// Orvo run gets a file of its own and leaves the real run's values alone; Kelmar uses the same
// file simulated or not.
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
        // The family of a package that has no main.yaml, or whose main.yaml does not tell the
        // type.
        QString type = QStringLiteral("orvodaq");
        NodeMap mainYaml(QVariantMap(), false, nullptr);
        if (m_package->exists(QStringLiteral("main.yaml"))) {
            mainYaml = loadYamlNode(m_package, QStringLiteral("main.yaml")).toMap();
            type = mainYaml.valueOr<QString>(QStringLiteral("instrument_type"), type);
        }
        if (type == QLatin1String("orvodaq")) {
            // Set before anything is created: the name of the state file, which the driver's
            // settings take, depends on it.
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
        // Reached only when every step succeeded; start does nothing in a state other than Loaded.
        m_state = Loaded;
    } catch (const ConfigurationError &) {
        // Passed on as it is, so that the handler below wraps the other errors only.
        throw;
    } catch (const Toval::Exception &e) {
        // Node, pack and YAML errors name the file and the setting; the window shows them as
        // configuration errors.
        throw ConfigurationError(e.message());
    }
}

void MeasurementSetup::openInstrumentPackage()
{
    // A relative path counts from the setup file's folder, not from the program's working
    // directory.
    const QString path = m_setup[QStringLiteral("spectrometer")].as<QString>();
    const QString resolved = resolveRelativePath(path, m_setupFolder);
    // Named without asking the disk what it is: that may be what does not answer.
    const MeasurementSetupWatch::Step step(
        m_loadWatch.get(), (resolved.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive)
                                ? QStringLiteral("The package file %1")
                                : QStringLiteral("The package folder %1"))
                               .arg(resolved));
    const std::shared_ptr<Toval::PackLoader> source = Toval::openPack(resolved);
    // The package keeps the path as the setup file writes it, not the resolved one.
    source->name = path;
    // The scripts read the package while measuring, on threads that must not wait for its disk:
    // every file is read here, once, and they read the copy. The signature is checked on the
    // copy too, so that what the scripts run is what was checked. Reading and digesting a large
    // package takes long and is asked to end by no event: both ask the termination signal's flag
    // themselves, so that a program asked to end drops the load within a file or a block.
    m_package = Toval::PackCopy::take(source, &Toval::TerminationSignals::requested);
    // With no copy there is nothing to check. That case is marked as stopped, so the one throw
    // below serves both a copy and a check that were broken off.
    const PackageCheck check =
        m_package ? checkPackageSignatures(m_package, &Toval::TerminationSignals::requested)
                  : PackageCheck{{}, {}, false, true};
    if (check.stopped) {
        throw ConfigurationError(
            QStringLiteral("Stopped checking the instrument package: the program is ending"));
    }
    m_logger.log(Log::Level::Debug, QStringLiteral("Loading instrument setup: %1").arg(path));
    m_signatureReport = check.report;
    m_signatureOk = check.ok;
    m_signatureHeader = check.header;
    // Without a header the name is the path as written. With one it is the header and the resolved
    // path, "Lab (/p/x.zip)", and "(modified) Lab (/p/x.zip)" when the check failed. Both texts go
    // in by one arg call, so a "%1" inside either of them is not replaced in turn.
    if (check.header.isEmpty()) {
        m_instrumentSetupName = path;
    } else if (check.ok) {
        m_instrumentSetupName = QStringLiteral("%2 (%1)").arg(resolved, check.header);
    } else {
        m_instrumentSetupName = QStringLiteral("(modified) %2 (%1)").arg(resolved, check.header);
    }
}

// Needs the package open and m_family set. Sets the metadata, the variable store and the tick
// frequency that the queue, the processor and the file output are made with afterwards.
void MeasurementSetup::createOrvoInstrument()
{
    const GvtnLoader loader(m_package);
    OrvoDaqSettings settings = loader.settings;
    settings.simulate = m_simulate;
    settings.stateFile = stateFileName();
    *m_metadata = loader.metadata;
    // After the copy of the loader's metadata, which would overwrite the name. The copy goes into
    // the existing object, so whoever shares the pointer sees the new content.
    m_metadata->instrumentConfiguration = m_instrumentSetupName;

    auto *driver = new OrvoDaqInstrument(settings, m_metadata, m_package);
    driver->setParent(this);
    m_instrument = driver;
    // The package's persistent parameters are what a user may adjust; the driver keeps their
    // values in its own state file, so the store holds them in memory only.
    for (const PersistentParameter &parameter : settings.persistentParameters) {
        // A parameter need not have a system variable: a negative index leaves the variable null,
        // and the title is then the bare parameter name. With a description "Flow" and a unit
        // "l/min" it becomes "Flow (l/min)".
        const int index = m_metadata->parameterIndex(parameter.name);
        const SystemVariable *variable =
            index >= 0 ? m_metadata->parameters.at(index).get() : nullptr;
        QString title = variable && !variable->desc.isEmpty() ? variable->desc : parameter.name;
        if (variable && !variable->unit.isEmpty()) {
            title += QStringLiteral(" (%1)").arg(variable->unit);
        }
        m_adjustableVariables.append({parameter.name, title});
    }
    // Made after the loop, since it is handed the finished list of adjustable variables.
    m_varStore = std::make_shared<VarStore>(QString(), m_adjustableVariables, this);
    driver->setVarStore(m_varStore);
    m_tickFrequency = settings.tickFrequency;
    driver->setConfiguration(measurementConfiguration(), false, QVariantMap());
}

// Unlike the Orvo path, which fills the existing metadata object, this one replaces the pointer by
// the definition's. That must come before the instrument, the queue, the processor and the outputs
// are made, because each is given the pointer or what it holds at that moment.
void MeasurementSetup::createKelmarComponents(const NodeMap &mainYaml)
{
    const KelmarDefinition definition = loadKelmarDefinition(mainYaml, m_package);
    createVarStore();
    m_metadata = definition.metadata;
    m_metadata->instrumentConfiguration = m_instrumentSetupName;
    createKelmarInstrument(definition);
    createInversionQueue();
    createNextDataproc(definition);
    // The handle has the abstract type, while the store is set on the concrete class; the same
    // holds for the processor below. Both come before connectComponents, so the store is in place
    // before a record can flow.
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

// Takes the opmodes and the instrument's configuration from m_metadata, which must already be the
// definition's.
void MeasurementSetup::createKelmarInstrument(const KelmarDefinition &definition)
{
    KelmarInstrumentSettings settings;
    settings.instrumentId = definition.instrumentId;
    settings.variables = definition.variablesByName;
    settings.opmodes = m_metadata->opmodes;
    settings.noRawStream = false;
    settings.requestControl = true;
    m_instrument = new KelmarInstrument(settings);
    m_instrument->setParent(this);
    m_instrument->setConfiguration(measurementConfiguration(), false, QVariantMap());
    // Set here because createNextDataproc, which runs later, passes it on to the processor.
    m_tickFrequency = 0.0;
}

// The list of variables is optional. A package without it still gets a store, bound to the state
// file but with no adjustable variables. In the list, "id" is the variable's name and "name" the
// title shown for it.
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
    // Lasts to the end of the function, so that it covers the making of the store, which is given
    // the state file.
    const MeasurementSetupWatch::Step step(
        m_loadWatch.get(), QStringLiteral("The state file %1").arg(stateFileName()));
    m_varStore = std::make_shared<VarStore>(stateFileName(), m_adjustableVariables, this);
}

// Runs after the metadata is set, which the queue takes, and before createFileOutput, whose
// settings list the spectra of the inverters found here.
void MeasurementSetup::createInversionQueue()
{
    m_invertersPath = m_setup[QStringLiteral("inverters")].as<QString>();
    const QString resolved = resolveRelativePath(m_invertersPath, m_setupFolder);
    QStringList errors;
    {
        // Judged by the ending alone, without asking the disk, and used for the wording of the
        // step only. The comparison is case-sensitive, so a name ending in ".ZIP" is reported as a
        // folder.
        const bool isFile = std::any_of(
            std::begin(kInverterFileEnds), std::end(kInverterFileEnds),
            [&resolved](const char *end) { return resolved.endsWith(QLatin1String(end)); });
        const MeasurementSetupWatch::Step step(m_loadWatch.get(),
                                               (isFile ? QStringLiteral("The inverters file %1")
                                                       : QStringLiteral("The inverters folder %1"))
                                                   .arg(resolved));
        m_inverters = SpectMath::findInverters(resolved, m_units, &errors);
    }
    // Inverters that cannot be read do not fail the load: the errors are logged together and the
    // measurement goes on with those that were found.
    if (!errors.isEmpty()) {
        m_logger.log(Log::Level::Error, QStringLiteral("Errors reading inverters:\n") +
                                            errors.join(QLatin1Char('\n')));
    }
    if (m_inverters.isEmpty()) {
        // A measurement without spectra is a choice only when it is told.
        m_logger.log(
            Log::Level::Warning,
            QStringLiteral("No inverter found in %1: no spectra will be made").arg(resolved));
    }
    m_spectrumInfos = SpectMath::spectrumInfoList(m_inverters);
    m_inversionQueue = new SpectMath::InversionQueue(m_inverters, m_metadata, this);
}

// Checks the averaging periods and writes the list of variants into the metadata. A variant is
// known by its position in that list: raw is 0, block is 1, and the periods follow in the order of
// the setup file. With periods 60 and 600, "60s" gets 2 and "600s" gets 3, and m_periodVariants
// maps 60 to 2 and 600 to 3.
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
            // The value as written is looked at again, because the conversion to int may hide a
            // fraction: 1.5 truncates to 1, which differs, and is refused, while 60.0 equals its
            // truncation and passes.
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

    // Replaces whatever variants the package's metadata brought along, so that positions count
    // from zero.
    QVector<DataprocVariant> &variants = m_metadata->variants;
    variants.clear();
    variants.append({true, false, 0, QStringLiteral("raw"), QStringLiteral("Raw records")});
    variants.append(
        {false, true, 1, QStringLiteral("block"), QStringLiteral("Block average records")});
    m_blockVariant = 1;
    m_periodVariants.clear();
    for (int seconds : periods) {
        // The size before the append is the index that the new variant gets.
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
    // The call runs once, before the first pass, and fills m_periodVariants, which the loop's body
    // reads. A wrong period therefore throws before a processor exists.
    for (int seconds : declareVariants()) {
        factory.addAveragingVariant(m_periodVariants.value(seconds), seconds);
    }
    // The factory's result is owned by a smart pointer; release hands it to Qt's parent ownership,
    // which lasts until the start.
    m_dataproc = factory.create().release();
    m_dataproc->setParent(this);
}

// The Kelmar counterpart of createOldDataproc. Positions and periods go into two lists that must
// stay in step: entry i of one belongs to entry i of the other.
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
    // Read without asking whether it exists, unlike main.yaml and the variables list: this
    // processor takes its filter from it.
    const NodeMap conf = loadYamlNode(m_package, QStringLiteral("dataproc_conf.yaml")).toMap();
    settings.filter = toDoubleVector(conf[QStringLiteral("filter")].toList());
    settings.filterWeightLimit = conf[QStringLiteral("filter_weight_limit")].as<double>();
    // The threshold may stand under either of two names. If both are given, the "outsider" one
    // wins and the other is not read.
    const QString outsider = QStringLiteral("outsider_drop_threshold");
    settings.dropThreshold = conf.contains(outsider)
                                 ? conf[outsider].as<double>()
                                 : conf[QStringLiteral("outlier_drop_threshold")].as<double>();
    m_dataproc = new NextDataproc(settings, definition);
    m_dataproc->setParent(this);
}

// Comes after the inverters and the variants: the settings look up both, and a period not declared
// yet would be taken for an invalid one.
void MeasurementSetup::createFileOutput()
{
    const NodeMap output = m_setup.value(QStringLiteral("output")).toMap();
    m_fileOutput = new PlainFileOutput(fileOutputSettings(output.values()));
    m_fileOutput->setParent(this);
    // Nothing goes into the folder before the start has taken it: a measurement refused the
    // folder (or one that is never started) writes nothing there, and loses nothing.
    m_fileOutput->setWaiting(true);
    // Fetched while the writer is at hand; stop passes it to the stopper together with the
    // components.
    m_writerBacklog = m_fileOutput->backlog();
}

QString MeasurementSetup::dataFolderOf(const QVariantMap &output) const
{
    const QString path = output.value(QStringLiteral("path"), QStringLiteral("data")).toString();
    return dataFolderFor(path, m_setupFolder, m_simulate);
}

// The path is cleaned before the suffix is added: a resolved /srv/run/../data/ becomes /srv/data,
// and /srv/data-sim when simulated. With the trailing slash kept, the suffix would name a folder
// inside the real data folder instead of one beside it.
QString MeasurementSetup::dataFolderFor(const QString &path, const QString &setupFolder,
                                        bool simulate)
{
    const QString folder = QDir::cleanPath(resolveRelativePath(path, setupFolder));
    return simulate ? folder + QStringLiteral("-sim") : folder;
}

// Also sets m_dataFolder and tells the guard its name, so that the folder the writer gets and the
// one start locks are the same. Settings left out mean: no raw data, but the log and the block
// averages, and no period averages.
PlainFileOutput::Settings MeasurementSetup::fileOutputSettings(const QVariantMap &output)
{
    m_dataFolder = dataFolderOf(output);
    m_folderGuard.setFolder(m_dataFolder);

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
        // Text that is no number becomes 0, which is not a declared period because those are
        // positive. It ends, like an undeclared 300, in the warning below and is left out, while
        // the other periods are still saved.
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

// The server object is made even when remote access is disabled or has no users; it then gets
// neither an address nor a user source. The other components can thus be connected to it, and
// started with it, in the same way.
void MeasurementSetup::createRemoteServer()
{
    auto *server = new RemoteServer();
    server->setParent(this);
    m_remoteServer = server;
    server->setInstrument(m_instrument);
    server->setRecordMetadata(m_metadata);
    server->setLocalServerName(
        QStringLiteral("tessaro-%1").arg(QFileInfo(m_setupFile).completeBaseName()));

    const NodeMap remote = m_setup.value(QStringLiteral("remote")).toMap();
    if (!remote.valueOr<bool>(QStringLiteral("enable"), true)) {
        return;
    }
    // Stays in force only when no address is given; a text that cannot be parsed throws.
    QHostAddress address(QHostAddress::Any);
    QString addressText;
    if (remote.read(QStringLiteral("address"), addressText) && !address.setAddress(addressText)) {
        // A typo must not silently open the port on every interface.
        throw ConfigurationError(
            QStringLiteral("Invalid address '%1' at %2")
                .arg(addressText, remote.value(QStringLiteral("address")).path()));
    }
    const int port = remote.valueOr<int>(QStringLiteral("port"), 6666);
    // Checked before the narrowing to 16 bits below, where 65537 would turn into port 1.
    if (port < 0 || port > 65535) {
        throw ConfigurationError(QStringLiteral("Invalid port %1 at %2")
                                     .arg(port)
                                     .arg(remote.value(QStringLiteral("port")).path()));
    }

    std::shared_ptr<UserInfoSource> source;
    QString usersFile;
    QString password;
    // A users file takes precedence over a password. A password alone stands for a single user
    // called "guest".
    if (remote.read(QStringLiteral("usersfile"), usersFile)) {
        source =
            std::make_shared<FileUserInfoSource>(resolveRelativePath(usersFile, m_setupFolder));
    } else if (remote.read(QStringLiteral("password"), password)) {
        source = std::make_shared<SimpleUserInfoSource>(QStringLiteral("guest"), password);
    }
    // Missing users do not fail the load, but the address and the port were checked before this,
    // so a wrong one throws even then.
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
    // New and updated records both go to the queue, so an average that is updated later is
    // inverted again.
    QObject::connect(dataproc, &Dataproc::newFullRecord, queue, &InversionQueue::addJob);
    QObject::connect(dataproc, &Dataproc::updatedFullRecord, queue, &InversionQueue::addJob);
    QObject::connect(instrument, &AbstractInstrument::measuredRecord, dataproc,
                     &Dataproc::pushRecord);
    QObject::connect(instrument, &AbstractInstrument::gotPackedRecord, dataproc,
                     &Dataproc::pushPackedRecord);
    QObject::connect(instrument, &AbstractInstrument::streamBreak, dataproc, &Dataproc::pushEnd);
    // After the stream's end: the averages of a stopped measurement are final at the stop.
    QObject::connect(instrument, &AbstractInstrument::stateChanged, dataproc,
                     [dataproc](InstrumentState state) {
                         // The processor is the connection's context, so this runs in its thread.
                         // Queued events from one sender thread to one receiver keep their order,
                         // which puts it behind the records and the stream break sent earlier.
                         if (state == InstrumentState::Stopped) {
                             dataproc->measurementStopped();
                         }
                     });
    // Only the Orvo driver takes the final records back (its script sees the block averages).
    if (auto *orvo = qobject_cast<OrvoDaqInstrument *>(instrument)) {
        QObject::connect(dataproc, &Dataproc::updatedFullRecord, orvo,
                         &OrvoDaqInstrument::newDataRecord);
    }
    // Kept apart from the other connections because holdFiles cuts and restores these alone while
    // measuring.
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

// Called at the load, and again by holdFiles once the folder is ours again. A new source for the
// writer belongs here, and its sender in the list that holdFiles disconnects.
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

// The folder guard's callback. Giving way cuts the writer off from its sources and then tells it
// to hold back; taking back does the two steps in the reverse order.
void MeasurementSetup::holdFiles(bool heldBack, const QDateTime &at)
{
    PlainFileOutput *files = m_fileOutput.data();
    if (!files) {
        return;
    }
    if (!heldBack) {
        // Before the first record that the connection queues.
        files->setHeldBack(false, at);
        connectFileOutput();
        return;
    }
    // Cuts only what goes from these senders to the writer. The processor, the queue and the
    // remote server keep their connections, so the measurement itself goes on while the files are
    // held back.
    for (QObject *sender :
         {static_cast<QObject *>(m_instrument.data()), static_cast<QObject *>(m_dataproc.data()),
          static_cast<QObject *>(m_inversionQueue.data())}) {
        if (sender) {
            QObject::disconnect(sender, nullptr, files, nullptr);
        }
    }
    // After the records already queued: they were measured while the folder was still ours.
    files->setHeldBack(true, at);
}

// Works once, from Loaded. The folder is taken before any component moves: if the guard throws
// because another program holds it, everything is still this object's child, the state stays
// Loaded and start may be called again.
void MeasurementSetup::start()
{
    if (m_state != Loaded) {
        return;
    }
    if (m_fileOutput) {
        m_folderGuard.start(m_dataFolder);
    }
    // Until now the components were this object's children; each goes to a thread of its own.
    const auto moveTo = [](QObject *component, QThread *thread) {
        // Qt does not move an object that has a parent. From here on the component has none, and
        // its end is the stopper's business.
        component->setParent(nullptr);
        component->moveToThread(thread);
    };
    const auto newThread = [this](const QString &name,
                                  ComponentStopper::ThreadRole role =
                                      ComponentStopper::ThreadRole::Component) {
        auto *thread = new Toval::EventLoopThread();
        thread->setObjectName(name);
        // Handed to the stopper before it runs, so that a stop knows the thread from its
        // beginning.
        m_stopper.adoptThread(thread, role);
        return thread;
    };
    QThread *instrumentThread = newThread(QStringLiteral("instrument"));
    moveTo(m_instrument, instrumentThread);
    instrumentThread->start();
    QThread *processingThread = newThread(QStringLiteral("dataproc"));
    moveTo(m_dataproc, processingThread);
    // Shares the processor's thread, which makes the connections between the two direct calls.
    moveTo(m_inversionQueue, processingThread);
    processingThread->start();
    if (m_fileOutput) {
        QThread *fileThread =
            newThread(QStringLiteral("fileoutput"), ComponentStopper::ThreadRole::FileOutput);
        moveTo(m_fileOutput, fileThread);
        fileThread->start();
        // The folder is taken: what was logged since the load goes into its program log.
        m_fileOutput->setWaiting(false);
    }
    // Qt ignores a priority set on a thread that is not running, so this follows the starts.
    instrumentThread->setPriority(QThread::TimeCriticalPriority);
    processingThread->setPriority(QThread::HighPriority);
    // Queued, so that it runs in the instrument's own thread. By now the processor, the queue and
    // the writer are in their threads, ready for the first record.
    QMetaObject::invokeMethod(m_instrument.data(), &AbstractInstrument::start,
                              Qt::QueuedConnection);
    if (m_remoteServer) {
        QThread *remoteThread = newThread(QStringLiteral("remote"));
        moveTo(m_remoteServer, remoteThread);
        remoteThread->start();
        QMetaObject::invokeMethod(m_remoteServer.data(), &RemoteServer::start,
                                  Qt::QueuedConnection);
    }
    m_state = Running;
}

// Begins the stop and does not wait for it; onStopped finishes it. It may also be called before a
// start, when the components are still this object's children, and a second call while stopping
// does nothing.
void MeasurementSetup::stop()
{
    if (m_state == Stopped || isStopping()) {
        return;
    }
    // Checks during the stop would find the folder's files going.
    m_folderGuard.stopChecking();
    // Pairs the component with a callback that clears this object's handle, after which the null
    // checks here see it as gone. The callback holds a reference to the member, so this object
    // must outlive the stopper's use of it.
    const auto handOver = [](auto &handle) {
        return ComponentStopper::Component{handle.data(), [&handle] { handle.clear(); }};
    };
    m_stopper.stop({handOver(m_instrument), handOver(m_dataproc), handOver(m_inversionQueue),
                    handOver(m_fileOutput), handOver(m_remoteServer), m_writerBacklog});
}

// Also serves when a stop is already under way: stop then returns at once, and the stopper waits
// for the one begun before.
void MeasurementSetup::stopAndWait()
{
    stop();
    m_stopper.stopAndWait();
}

void MeasurementSetup::onStopped()
{
    // A writer that did not end may still write into the folder, so the lock is kept then rather
    // than letting another program in beside it.
    if (m_stopper.isFileOutputGone()) {
        m_folderGuard.release();
    }
    // Before the signal, so that its receivers already find the setup stopped.
    m_state = Stopped;
    emit stopped();
}

// Logs the result of the load. It comes last because the metadata, the spectra list and the tick
// frequency are filled in by the create steps.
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
    // qAsConst keeps the loop from detaching, and so copying, the shared list.
    for (const SpectMath::SpectrumInfoPointer &info : qAsConst(m_spectrumInfos)) {
        // The hash is cut to eight characters and the label padded on the right to fifteen (a
        // negative width aligns left), so that the comments line up unless a label is longer.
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

// For a load that failed at any point: deleting a null pointer does nothing, so components not
// made yet need no test. The components go before this object's share of the variable store, which
// then normally is the last one and frees it.
void MeasurementSetup::deleteCreatedComponents()
{
    delete m_instrument.data();
    delete m_dataproc.data();
    delete m_inversionQueue.data();
    delete m_remoteServer.data();
    delete m_fileOutput.data();
    letGoOfVarStore();
    m_varStore.reset();
}

} // namespace Spectrometer

#include "moc_measurement_setup.cpp"
