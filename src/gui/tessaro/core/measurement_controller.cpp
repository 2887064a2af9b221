/*
 * Runs one measurement setup for the window: loads it on a separate thread, starts it, passes
 * commands to its instrument and routes its reports to the stores and to signals. The path is
 * loadLater, installLoad, start, and later unload, which ends in onSetupStopped. Commands are
 * queued to the instrument's own event loop, while reports come back through a relay that lives
 * only as long as the setup is in use. The loaded setup is held in m_setup and moves to
 * m_stoppingSetup while it shuts down, so commands given after that find no instrument. Side jobs
 * are listed in m_aside, so that the destructor can wait for them.
 */
#include "gui/tessaro/core/measurement_controller.h"

#include "gui/tessaro/core/setup_load.h"

#include "data/store/datastore.h"
#include "measurement/dataproc/dataproc.h"
#include "measurement/runtime/scriptable_instrument.h"
#include "setup/component_stopper.h"
#include "setup/measurement_relay.h"
#include "setup/measurement_setup.h"
#include "toval/termination_signals.h"

#include <QDir>
#include <QMetaObject>
#include <QStringList>

#include <set>
#include <utility>

using Spectrometer::AbstractInstrument;
using Spectrometer::InstrumentState;

namespace {

const QString kCycleIsForced = QStringLiteral("cycle_is_forced");

} // namespace

// An absolute path does not depend on the directory in which the arguments are later used. Without
// a data folder only the option itself is passed.
QStringList lumivueArguments(const QString &dataFolder)
{
    QStringList arguments{QStringLiteral("--lumivue")};
    if (!dataFolder.isEmpty()) {
        arguments << QDir(dataFolder).absolutePath();
    }
    return arguments;
}

MeasurementController::MeasurementController(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("gui"))
{
}

MeasurementController::~MeasurementController()
{
    // The relay goes first: nothing the components still send may reach the stores.
    m_relay.reset();
    // At program exit without a close: a stop still running ends here, waited for.
    m_setup.reset();
    m_stoppingSetup.reset();
    for (const QPointer<QThread> &job : std::as_const(m_aside)) {
        // A job that has already deleted itself leaves an empty pointer here.
        if (!job) {
            continue;
        }
        // A QThread must not be destroyed while it runs, so only a job that ended within the wait
        // is deleted. The waits come one after another, each with its own limit.
        if (job->wait(kAsideWaitMs)) {
            delete job.data();
        } else if (job == m_loadThread) {
            // A load whose files do not answer: dropped, having written nothing.
            Spectrometer::ComponentStopper::leaveReading(job.data());
        } else {
            // Held by a disk that does not answer: the program ends without waiting for it.
            Spectrometer::ComponentStopper::leaveRunning(
                job.data(), QStringLiteral("the write of a window setup had not ended (its disk "
                                           "did not answer), so it may be lost"));
        }
    }
}

bool MeasurementController::isSimulatedSetup() const
{
    return m_setup && m_setup->isSimulated();
}

void MeasurementController::loadLater(const QString &filename)
{
    if (m_simulate) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Program was started in simulation mode. All data will "
                                    "be randomly generated, not measured!"));
    }
    // The number identifies this load when it ends, so that installLoad can tell whether it is
    // still wanted.
    const quint64 load = m_loadRequest.begin();
    // Filled on the load's thread, read here once it has ended; the last of its owners may be
    // the thread object, which goes in this thread too.
    auto opened = std::make_shared<SetupLoad::Opened>();
    // The job gets copies of all it needs and no pointer to the controller, so it cannot touch the
    // controller's members from the other thread.
    QThread *owner = thread();
    QThread *job = prepareAside([opened, filename, simulate = m_simulate,
                                 owner] { *opened = SetupLoad::open(filename, simulate, owner); },
                                QStringLiteral("setup-load"));
    // Connected before the start, so that a very short load cannot end unnoticed. With the
    // controller as receiver, installLoad runs in the controller's thread, and not at all once the
    // controller is gone.
    connect(job, &QThread::finished, this,
            [this, load, filename, opened] { installLoad(load, filename, std::move(*opened)); });
    // Remembered so that the destructor can tell an unfinished load from an unfinished write.
    m_loadThread = job;
    job->start();
}

void MeasurementController::abandonLoad()
{
    // The thread is not interrupted. It runs to its end, and installLoad then discards the result
    // without emitting loadEnded.
    m_loadRequest.drop();
}

void MeasurementController::installLoad(quint64 load, const QString &filename,
                                        SetupLoad::Opened opened)
{
    if (!m_loadRequest.end(load)) {
        // Dropped: what it built goes here, never having run.
        return;
    }
    // Held after a failure too, so that it is released after the failure is logged.
    m_setup = std::move(opened.setup);
    // After a failure only m_setup has changed: no relay is made and the stores and metadata are
    // left alone. The setup stays held until release() is called.
    if (!opened.failure.isEmpty()) {
        emit loadEnded(filename, opened.failure, opened.fileExists);
        return;
    }
    m_load = std::move(opened.load);
    m_loadedFile = filename;
    // Kept as members because the routing of records needs them for each record.
    m_stores = m_load->stores();
    m_metadata = m_load->description().metadata;
    m_userScriptPath = m_load->userScriptPath();
    m_customScript = false;
    m_measuring = false;
    m_stateValues.clear();
    // The relay is connected before loadEnded goes out, so a listener that calls start() at once
    // loses no reports.
    connectRelay();
    emit loadEnded(filename, QString(), true);
}

void MeasurementController::connectRelay()
{
    using Spectrometer::MeasurementRelay;
    // Needs a setup in m_setup. Destroying the relay later also ends all the connections made
    // below.
    m_relay = std::make_unique<MeasurementRelay>(*m_setup);
    const MeasurementRelay *relay = m_relay.get();
    connect(relay, &MeasurementRelay::instrumentStateChanged, this,
            &MeasurementController::setInstrumentState);
    connect(relay, &MeasurementRelay::sequenceStatusChanged, this,
            [this](const Spectrometer::OpmodeStatus &status) {
                emit sequenceStatusChanged(status);
                // An instrument that sends no "cycle_is_forced" (Orvo) tells it by its sequence.
                if (m_stateValues.find(kCycleIsForced) == m_stateValues.end()) {
                    // Once the instrument has sent the value itself, setStateValues reports single
                    // mode and this branch stays silent, so the two sources do not compete.
                    emit singleModeChanged(status.forced);
                }
            });
    connect(relay, &MeasurementRelay::inversionQueueStatus, this,
            &MeasurementController::inversionQueueStatus);
    connect(relay, &MeasurementRelay::fullRecordUpdated, this,
            &MeasurementController::updateFullRecord);
    connect(relay, &MeasurementRelay::fullRecordAdded, this, &MeasurementController::addFullRecord);
    connect(relay, &MeasurementRelay::spectraReady, this, &MeasurementController::addSpectra);
    connect(relay, &MeasurementRelay::stateValuesReceived, this,
            &MeasurementController::setStateValues);
    connect(relay, &MeasurementRelay::deviceLogEntry, this,
            &MeasurementController::forwardDeviceLogEntry);
    connect(relay, &MeasurementRelay::writeFailureChanged, this,
            &MeasurementController::writeFailureChanged);
    connect(relay, &MeasurementRelay::instrumentConnectionFailed, this,
            &MeasurementController::instrumentConnectionFailed);
    connect(relay, &MeasurementRelay::remoteListeningChanged, this,
            &MeasurementController::remoteListeningChanged);
}

void MeasurementController::start()
{
    // Queued ahead of the start, so that the script path comes before any command queued to the
    // instrument later.
    queueToInstrument([path = m_userScriptPath](AbstractInstrument &instrument) {
        if (Spectrometer::ScriptableInstrument *scripts = instrument.scriptable()) {
            scripts->setUserScript(path);
        }
    });
    // Said once it holds: the start takes the data folder's lock, and a refusal throws.
    m_setup->start();
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Measurement setup loaded from %1").arg(m_loadedFile));
}

// Lets go of all that belongs to the loaded setup and does nothing when none is loaded. After
// unload m_setup is already empty, so the setup that is stopping is not touched here.
void MeasurementController::release()
{
    // Deliveries still queued by the old components die with the relay.
    m_relay.reset();
    // A setup that failed to load never ran; its destruction deletes what it had built.
    m_setup.reset();
    m_load.reset();
    m_metadata.reset();
    m_stores.clear();
    m_measuring = false;
    m_stateValues.clear();
}

void MeasurementController::unload()
{
    if (!m_setup) {
        return;
    }
    // Queued: the window goes on from the event loop, never from inside a step of the stop.
    m_stoppingSetup = std::move(m_setup);
    connect(m_stoppingSetup.get(), &Spectrometer::MeasurementSetup::stopped, this,
            &MeasurementController::onSetupStopped, Qt::QueuedConnection);
    // The signal is connected before this call, so a stop that ends at once is still reported.
    m_stoppingSetup->stop();
    release();
}

void MeasurementController::onSetupStopped()
{
    // Read before the setup is destroyed, and added up over all setups stopped by this controller.
    m_linesLostAtStop += m_stoppingSetup->linesLostAtStop();
    // The setup is the sender of the signal handled here. Deleting it is possible because the
    // delivery is queued, so none of its code is still running below this call. It goes before
    // setupStopped, so listeners find the old setup gone.
    m_stoppingSetup.reset();
    m_logger.log(Log::Level::Notice, QStringLiteral("Measurement setup unloaded"));
    emit setupStopped();
}

MeasurementController::ViewerStart MeasurementController::viewerStart() const
{
    // The working folder is the data folder if there is one, else the setup's folder, else, with
    // no setup loaded, the current directory.
    const QString dataFolder = m_setup ? m_setup->dataFolder() : QString();
    const QString workingFolder = dataFolder.isEmpty()
                                      ? (m_setup ? m_setup->setupFolder() : QDir::currentPath())
                                      : QDir(dataFolder).absolutePath();
    return {lumivueArguments(dataFolder), workingFolder};
}

void MeasurementController::applySetup(const QVariantMap &setup)
{
    if (m_setup) {
        m_setup->applySetup(setup);
    }
}

void MeasurementController::runAside(std::function<void()> job, const QString &name)
{
    // Nobody is told when the job ends, but the destructor still waits for it for a limited time.
    prepareAside(std::move(job), name)->start();
}

// Returns the thread not yet started, so that the caller can connect to it first.
QThread *MeasurementController::prepareAside(std::function<void()> job, const QString &name)
{
    // Threads that have deleted themselves leave empty pointers, which are cleared here so that
    // the list does not grow with each job.
    m_aside.removeAll(QPointer<QThread>());
    // The thread gets no parent, since a parent would delete it even while it runs.
    QThread *thread = QThread::create(std::move(job));
    // Named (in at most 15 characters, as the system keeps them), so that the tools that list
    // threads say which work it is.
    thread->setObjectName(name);
    // The thread object belongs to the thread that created it, so this deletion needs that
    // thread's event loop. At exit the destructor deletes ended jobs itself.
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    m_aside.append(thread);
    return thread;
}

// ---- The instrument's commands ----

void MeasurementController::queueToInstrument(std::function<void(AbstractInstrument &)> call)
{
    // Without a setup or an instrument the command is dropped without a message.
    AbstractInstrument *instrument = m_setup ? m_setup->instrument() : nullptr;
    if (instrument) {
        // The call runs in the instrument's thread. As the instrument is also the context object,
        // a call still waiting when it is deleted is discarded, so the captured pointer is not
        // used after that.
        QMetaObject::invokeMethod(
            instrument, [instrument, call = std::move(call)] { call(*instrument); },
            Qt::QueuedConnection);
    }
}

void MeasurementController::startInstrument()
{
    queueToInstrument([](AbstractInstrument &instrument) { instrument.start(); });
}

void MeasurementController::stopInstrument()
{
    queueToInstrument([](AbstractInstrument &instrument) { instrument.stop(); });
}

void MeasurementController::forceOffset()
{
    queueToInstrument([](AbstractInstrument &instrument) { instrument.forceOffset(); });
}

void MeasurementController::setOffsetDisabled(bool disabled)
{
    queueToInstrument(
        [disabled](AbstractInstrument &instrument) { instrument.setOffsetDisabled(disabled); });
}

void MeasurementController::measureSingleMode(const QString &opmode, int seconds)
{
    // Values are captured by copy, because the call runs after this method has returned.
    queueToInstrument([opmode, seconds](AbstractInstrument &instrument) {
        instrument.measureSingleMode(opmode, seconds);
    });
}

void MeasurementController::measureSequence()
{
    queueToInstrument([](AbstractInstrument &instrument) { instrument.measureSequence(); });
}

void MeasurementController::requestVariable(const QString &name, const QVariant &value)
{
    queueToInstrument(
        [name, value](AbstractInstrument &instrument) { instrument.requestVariable(name, value); });
}

void MeasurementController::reloadMeasurementScript()
{
    // An instrument without scripts returns no script interface, and the request then ends here.
    queueToInstrument([](AbstractInstrument &instrument) {
        if (Spectrometer::ScriptableInstrument *scripts = instrument.scriptable()) {
            scripts->reloadScript();
        }
    });
}

void MeasurementController::reloadDataprocScript()
{
    if (Spectrometer::Dataproc *dataproc = m_setup ? m_setup->dataproc() : nullptr) {
        // Goes to the data processing object through its own event loop and does not pass through
        // the instrument.
        QMetaObject::invokeMethod(dataproc, &Spectrometer::Dataproc::reloadScript,
                                  Qt::QueuedConnection);
    }
}

void MeasurementController::runUserScript()
{
    AbstractInstrument *instrument = m_setup ? m_setup->instrument() : nullptr;
    Spectrometer::ScriptableInstrument *scripts = instrument ? instrument->scriptable() : nullptr;
    if (!scripts) {
        // Kelmar instruments run no user scripts: nothing ran, so nothing is marked.
        return;
    }
    // Marked once the instrument answers that the script ran to its end; the controller
    // outlives the instrument, which is deleted when the setup stops.
    QMetaObject::invokeMethod(
        instrument,
        [scripts, controller = this] {
            // The script's answer takes two steps back: the callback receives the result, and a
            // queued call then brings it to the controller's thread, where the members may be
            // changed. A script that did not run to its end leaves no mark.
            scripts->runUserScript(QByteArrayLiteral("manual"), [controller](bool ran) {
                if (ran) {
                    QMetaObject::invokeMethod(
                        controller, [controller] { controller->markCustomScript(); },
                        Qt::QueuedConnection);
                }
            });
        },
        Qt::QueuedConnection);
}

void MeasurementController::markCustomScript()
{
    // The setup may have been unloaded while this call was waiting in the queue; the mark is then
    // dropped. A newly installed setup starts unmarked.
    if (!m_setup) {
        return;
    }
    m_customScript = true;
    emit customScriptRan();
}

// ---- The instrument's reports ----

void MeasurementController::setInstrumentState(InstrumentState state)
{
    // Connecting and paused count as measuring too. There is no default branch, so a state added
    // later would leave m_measuring as it was until it is handled here.
    switch (state) {
    case InstrumentState::Stopped:
        m_measuring = false;
        // Values from the last run no longer hold. This also forgets "cycle_is_forced", so the
        // sequence status reports single mode again until the instrument sends the value.
        m_stateValues.clear();
        break;
    case InstrumentState::Connecting:
    case InstrumentState::Paused:
    case InstrumentState::Measuring:
        m_measuring = true;
        break;
    }
    emit instrumentStateChanged(state);
}

void MeasurementController::setStateValues(const Spectrometer::StateValueList &list)
{
    // Goes out before the merge, so a listener that reads the controller's values at this point
    // still sees the earlier ones.
    emit stateValuesReceived(list);
    const std::set<QString> names = Spectrometer::mergeStateValues(m_stateValues, list);
    if (names.count(kCycleIsForced)) {
        const auto it = m_stateValues.find(kCycleIsForced);
        // If the merge names the value but the map no longer holds it, single mode is reported as
        // off.
        emit singleModeChanged(it != m_stateValues.end() && it->second.value.toBool());
    }
}

void MeasurementController::forwardDeviceLogEntry(const Log::Entry &entry)
{
    // Notice itself still passes; entries with a higher level number stay out of the program's
    // log.
    if (entry.level > Log::levelNumber(Log::Level::Notice)) {
        return;
    }
    Log::Entry forwarded;
    forwarded.level = entry.level;
    // The device's own time is kept, not the time of arrival.
    forwarded.time = entry.time;
    forwarded.source = entry.source + QStringLiteral("@device");
    // A source "valve" becomes "valve@device", and its message starts with "[valve@dev]". Both
    // texts are filled in by one arg() call, so a "%1" inside the device's message is not
    // replaced.
    forwarded.message = QStringLiteral("[%1@dev] %2").arg(entry.source, entry.message);
    m_logger.forward(forwarded);
}

// ---- Routing ----

std::shared_ptr<Datastore> MeasurementController::store(int variant) const
{
    // The variant comes from a record, so it is checked before the cast; a negative one would
    // become a very large index.
    if (variant < 0 || variant >= static_cast<int>(m_stores.size())) {
        return {};
    }
    return m_stores[static_cast<std::size_t>(variant)];
}

bool MeasurementController::isDiagnosticVariant(int variant) const
{
    // Without metadata no variant counts as diagnostic.
    return m_metadata && m_metadata->variant(variant).block;
}

std::shared_ptr<Datastore> MeasurementController::storeOfVariant(int variant)
{
    std::shared_ptr<Datastore> found = store(variant);
    if (!found) {
        // The empty result makes the callers drop the record, so this message is the only trace of
        // it.
        m_logger.log(
            Log::Level::Debug,
            QStringLiteral("Possible software bug: Record with invalid averaging type received"));
    }
    return found;
}

void MeasurementController::addFullRecord(const Spectrometer::FullRecordPointer &record)
{
    // A record without a head names no variant and cannot be routed, so it is ignored.
    if (!record || !record->head) {
        return;
    }
    const std::shared_ptr<Datastore> target = storeOfVariant(record->head->variant);
    if (!target) {
        return;
    }
    target->addFullRecord(record);
    // Emitted after the store has taken the record, so listeners find it there already.
    if (isDiagnosticVariant(record->head->variant)) {
        emit diagnosticRecord(record->head, record->data);
    }
}

void MeasurementController::updateFullRecord(const Spectrometer::FullRecordPointer &record)
{
    if (!record || !record->head) {
        return;
    }
    const std::shared_ptr<Datastore> target = storeOfVariant(record->head->variant);
    if (!target) {
        return;
    }
    // Follows the same path as a new record, but the store is told to update. A diagnostic record
    // is therefore announced again with each update.
    target->updateFullRecord(record);
    if (isDiagnosticVariant(record->head->variant)) {
        emit diagnosticRecord(record->head, record->data);
    }
}

void MeasurementController::addSpectra(const SpectMath::SpectrumRecordPointer &record)
{
    if (!record || !record->head) {
        return;
    }
    if (const std::shared_ptr<Datastore> target = storeOfVariant(record->head->variant)) {
        // Spectra go to the store alone and cause no diagnostic signal.
        target->replaceSpectra(record);
    }
}

// ---- Termination signals ----

void MeasurementController::installUnixSignalHandler()
{
    if (Toval::TerminationSignals *termination = Toval::TerminationSignals::instance()) {
        // The unique connection keeps a second call of this method from having each signal handled
        // twice.
        connect(termination, &Toval::TerminationSignals::received, this,
                &MeasurementController::handleTerminationSignal, Qt::UniqueConnection);
    } else {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Termination signals cannot be caught; a stopped program "
                                    "may lose its last records."));
    }
}

void MeasurementController::handleTerminationSignal(int signalNumber)
{
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Shutdown requested (signal %1).").arg(signalNumber));
    // Nothing is stopped here; closing is left to the receiver of this signal. For a plain
    // terminate request, signal 15, the log line above reads "Shutdown requested (signal 15)."
    emit terminationRequested();
}
