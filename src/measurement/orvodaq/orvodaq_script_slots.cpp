/*
 * Joins the instrument driver to its measurement script and to the scripts of remote clients. The
 * binding hands the driver's events to the hook that stands, a client's or the setup's own, and
 * passes the scripts' calls back to the driver. The driver's slots below run, reload and answer
 * scripts; package and user script files are read by file jobs, and their code runs in the
 * callbacks. A reload keeps a fixed order: the clients' interpreters end, the new script is
 * initialized, the user script runs, and the start hook comes last.
 */
#include "measurement/orvodaq/orvodaq_script_slots.h"

#include "measurement/orvodaq/errors.h"
#include "scripthost/hook_call.h"
#include "toval/file_jobs.h"
#include "toval/logger.h"
#include "toval/nan.h"
#include "toval/pack_file_job.h"
#include "toval/regular_file.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QFile>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

namespace Spectrometer {

namespace {

// Keeps the order of the metadata; null metadata gives an empty list, so a binding can be made
// before any is there.
QVector<QString> opmodeNamesOf(const RecordMetadata *metadata)
{
    QVector<QString> names;
    if (metadata) {
        for (const OpmodeInfo &opmode : metadata->opmodes) {
            names.append(opmode.name);
        }
    }
    return names;
}

// True for a channel in [0, count); otherwise logs failure, a fault of the calling code.
bool isValidChannel(Log::Logger &logger, int channel, int count, const QString &failure)
{
    if (channel >= 0 && channel < count) {
        return true;
    }
    logger.log(Log::Level::Error, failure);
    return false;
}

// A null parameter keeps its place as an empty name. The position in this list is the parameter's
// index, by which the constructor looks up control names, so leaving an entry out would shift the
// names after it.
QVector<QString> parameterNamesOf(const RecordMetadata *metadata)
{
    QVector<QString> names;
    if (metadata) {
        for (const auto &parameter : metadata->parameters) {
            names.append(parameter ? parameter->name : QString());
        }
    }
    return names;
}

// The hooks of the setup's script that a client's hook may stand in for, by tessaro field.
const char *const kSetupHooks[] = {"on_opmode_change", "on_measurement_start", "on_raw_record",
                                   "on_block_record"};

// The older interface's global of a hook field (on_measurement_start has none).
const char *hookGlobalOf(const char *field)
{
    // Wrapped in a QByteArray so that == compares the text; on two plain char pointers it would
    // compare addresses. A field without an older name comes back unchanged, which is the case for
    // on_measurement_start.
    const QByteArray name(field);
    if (name == "on_opmode_change") {
        return "change_opmode";
    }
    if (name == "on_raw_record") {
        return "process_parameters";
    }
    if (name == "on_block_record") {
        return "new_block_currents";
    }
    return field;
}

} // namespace

// ---- binding

OrvoDaqScriptBinding::OrvoDaqScriptBinding(OrvoDaqInstrument &driver)
    : m_driver(&driver), m_script(driver.packLoader()),
      m_logger(Log::rootLogger(), QStringLiteral("script"))
{
    m_script.setInstrument(this);
    const RecordMetadata *metadata = driver.metadata().get();
    const QVector<QString> opmodes = opmodeNamesOf(metadata);
    m_script.setOpmodeNames(opmodes);
    const QVector<QString> parameters = parameterNamesOf(metadata);
    m_script.setParameterNames(parameters);
    QVector<QString> controls;
    // One name for each control channel, in channel order. With 3 parameters, a channel whose
    // index is 2 gets the last name, while index 3 or -1 gets an empty one, so that the list stays
    // as long as the channel list.
    for (const ControlChannel &channel : driver.activeSettings().controlChannels) {
        controls.append(channel.index >= 0 && channel.index < parameters.size()
                            ? parameters[channel.index]
                            : QString());
    }
    m_script.setControlNames(controls);
    // Kept beside the script's own lists because clients() passes them on with each setup it hands
    // to the clients.
    m_opmodeNames = QStringList(opmodes.begin(), opmodes.end());
    m_parameterNames = QStringList(parameters.begin(), parameters.end());
    m_controlNames = QStringList(controls.begin(), controls.end());
}

OrvoDaqScriptBinding::~OrvoDaqScriptBinding()
{
    // The clients answer their waiting scripts as they end: nothing is said of hooks then.
    m_standIns.clear();
    const std::unique_ptr<ClientScripts> clients = std::move(m_clients);
}

// Turns a null driver into a script error, so that a script calling the instrument fails with a
// message instead of following a null pointer.
OrvoDaqInstrument &OrvoDaqScriptBinding::driver() const
{
    if (!m_driver) {
        throw MeasurementScriptError(QStringLiteral("Instrument not available"));
    }
    return *m_driver;
}

// Makes the client host on first use; until then m_clients is null and the hook methods test it
// before they use it. The setup is filled in and handed over anew on every call, so that a client
// run after a reload gets the present package and API version.
ClientScripts &OrvoDaqScriptBinding::clients()
{
    if (!m_clients) {
        // Made on the driver's thread, where its helpers' answers are read.
        m_clients = std::make_unique<ClientScripts>();
        // Only the starting value: a budget set later through setHookBudget() replaces it.
        m_clients->setHookBudget(MeasurementScript::kHookBudget);
    }
    ClientScripts::Setup setup;
    setup.script = &m_script;
    setup.instrument = this;
    // The package the setup's script reads now (a reload reads it anew).
    setup.package = m_script.pack();
    // With no setup script loaded there is no version to follow, so clients get version 2.
    setup.apiVersion2 = m_script.isLoaded() ? m_script.isApiVersion2() : true;
    setup.opmodeNames = m_opmodeNames;
    setup.parameterNames = m_parameterNames;
    setup.controlNames = m_controlNames;
    setup.requests = m_driver ? m_driver->clientRequests() : nullptr;
    m_clients->setSetup(setup);
    return *m_clients;
}

void OrvoDaqScriptBinding::setHookBudget(std::chrono::milliseconds budget)
{
    m_script.setHookBudget(budget);
    // The user script and the driver's own chunks run on its thread as the hooks do.
    m_script.setChunkBudget(budget);
    // Goes through clients(), which makes the host if need be. Were the budget set only on a host
    // already there, one made later would start with kHookBudget and this value would be lost.
    clients().setHookBudget(budget);
}

void OrvoDaqScriptBinding::initialize()
{
    m_script.init();
}

// Gives the hook the name that the setup's script knows it by: on_raw_record reads
// tessaro.on_raw_record under version 2 and process_parameters under the older interface.
QString OrvoDaqScriptBinding::hookText(const char *field) const
{
    if (m_script.isApiVersion2()) {
        return QStringLiteral("tessaro.") + QLatin1String(field);
    }
    return QLatin1String(hookGlobalOf(field));
}

// Logs changes only, by comparing each hook's owner now with the one last noted in m_standIns. If
// client A sets a hook that the setup also has, the first call logs and stores A, the next finds
// them equal and stays silent, and the first after A drops it logs that it is gone and removes the
// entry. If B takes over from A, only B's standing in is logged.
void OrvoDaqScriptBinding::noteStandIns()
{
    if (!m_clients && m_standIns.isEmpty()) {
        return;
    }
    for (const char *field : kSetupHooks) {
        const QString owner = m_clients ? m_clients->hookOwner(field) : QString();
        const QString said = m_standIns.value(QByteArray(field));
        if (owner.isEmpty() && said.isEmpty()) {
            continue;
        }
        // A client's hook where the setup has none takes nothing over.
        const bool setupHas = m_script.hasHook(field);
        const QString standing = setupHas ? owner : QString();
        if (standing == said) {
            continue;
        }
        if (!standing.isEmpty()) {
            m_logger.log(Log::Level::Info,
                         QStringLiteral("The hook %1 set by %2 stands in for the setup's own, "
                                        "which is not called while it is set")
                             .arg(hookText(field), standing));
            m_unsettledSaid = false;
            m_standIns.insert(QByteArray(field), standing);
            continue;
        }
        if (setupHas) {
            m_logger.log(Log::Level::Info,
                         QStringLiteral("The hook %1 set by %2 is gone: the setup's own is called "
                                        "again")
                             .arg(hookText(field), said));
        }
        m_standIns.remove(QByteArray(field));
    }
}

void OrvoDaqScriptBinding::noteUnsettledOpmode(const QString &ending)
{
    if (m_settledInOpmode) {
        m_unsettledSaid = false;
    } else if (!m_opmodeStandIn.isEmpty() && !ending.isEmpty() && !m_unsettledSaid) {
        m_unsettledSaid = true;
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("No record was settled in opmode '%1': at its start the hook "
                                    "%2 set by %3 ran in place of the setup's own")
                         .arg(ending, hookText("on_opmode_change"), m_opmodeStandIn));
    }
}

void OrvoDaqScriptBinding::stopCoroutines()
{
    // The opmode that ran when the measurement stopped did not end as opmodes do.
    m_opmodeStandIn.clear();
    if (m_script.isLoaded()) {
        m_script.stopThreads();
    }
    if (m_clients) {
        m_clients->stopThreads();
    }
}

void OrvoDaqScriptBinding::resumeCoroutines(const Toval::ClockReading &now)
{
    // Hooks set or dropped since the last call are logged before waiting script code goes on.
    noteStandIns();
    m_script.resumeThreads(now.calendar, now.calendarMinusSteady);
    if (m_clients) {
        m_clients->resumeThreads(now.calendar, now.calendarMinusSteady);
    }
}

// A client's hook stands in place of the setup's while it is set; only one of the two runs.
void OrvoDaqScriptBinding::onMeasurementStart(const Toval::ClockReading &now, bool warmingUp)
{
    if (m_clients && m_clients->hasHook("on_measurement_start")) {
        m_clients->onMeasurementStart(now.calendar, now.calendarMinusSteady, warmingUp);
    } else if (m_script.isLoaded()) {
        m_script.onMeasurementStart(now.calendar, warmingUp, now.calendarMinusSteady);
    }
}

void OrvoDaqScriptBinding::onOpmodeChange(const Toval::ClockReading &now, const QString &previous,
                                          const QString &next)
{
    noteStandIns();
    noteUnsettledOpmode(previous);
    // Remembers who stood in at the start of this opmode, as that client may have dropped its hook
    // by the time the opmode ends. Empty if the setup's own hook was not replaced.
    m_opmodeStandIn = m_standIns.value(QByteArrayLiteral("on_opmode_change"));
    m_settledInOpmode = false;
    // What any host's hook still waits to do belongs to the opmode that ended: the setup's and
    // every client's, whichever hook stands now.
    if (m_script.isLoaded()) {
        m_script.abandonThread(QByteArrayLiteral("opmode"));
    }
    if (m_clients) {
        m_clients->abandonThreads(QStringLiteral("opmode"));
    }
    if (m_clients && m_clients->hasHook("on_opmode_change")) {
        m_clients->onOpmodeChange(now.calendar, now.calendarMinusSteady, previous, next);
    } else if (m_script.isLoaded()) {
        m_script.onOpmodeChange(now.calendar, previous, next, now.calendarMinusSteady);
    }
}

// The vector is passed on as a non-const reference, so the hook that runs can change the values in
// place for the caller.
void OrvoDaqScriptBinding::onRawRecord(boost::numeric::ublas::vector<double> &diagnostics)
{
    if (m_clients && m_clients->hasHook("on_raw_record")) {
        m_clients->onRawRecord(diagnostics);
    } else if (m_script.isLoaded()) {
        m_script.onRawRecord(diagnostics);
    }
}

void OrvoDaqScriptBinding::onBlockRecord(const FullRecordPointer &record)
{
    if (m_clients && m_clients->hasHook("on_block_record")) {
        // A client's hook gets just the opmode, cur and curvar. A record without head or data is
        // passed over; it does not fall back to the setup's hook, since the client's still stands.
        if (record && record->head && record->data) {
            m_clients->onBlockValues(record->head->opmode, record->data->cur, record->data->curvar);
        }
    } else if (m_script.isLoaded()) {
        m_script.onBlockRecord(record);
    }
}

// The calls from here on come from scripts and go on to the driver. Each fetches it through
// driver(), so each throws a script error once the driver is null.
void OrvoDaqScriptBinding::finishWarmUp()
{
    driver().finishWarmUp();
}

void OrvoDaqScriptBinding::setAdcCoefs(int channel, Dravik::AdcCoefficients coefficients)
{
    driver().setAdcCoefs(channel, coefficients);
}

void OrvoDaqScriptBinding::setPidOutputLimits(int channel, double lower, double upper)
{
    driver().setPidOutputLimits(channel, lower, upper);
}

void OrvoDaqScriptBinding::setPidWarmUpRamp(int channel, bool enable, double rate)
{
    driver().setPidWarmUpRamp(channel, enable, rate);
}

void OrvoDaqScriptBinding::setFeedbackParameters(int channel, double kp, double ki, double kd,
                                                 double initialOutput)
{
    driver().setFeedbackParameters(channel, kp, ki, kd, initialOutput);
}

void OrvoDaqScriptBinding::setCookie(int value)
{
    driver().setCookie(value);
}

int OrvoDaqScriptBinding::cookie()
{
    return driver().cookie();
}

std::uint16_t OrvoDaqScriptBinding::setDigitalOutputs(std::uint16_t value, std::uint16_t mask)
{
    return driver().setDigitalOutputs(value, mask);
}

void OrvoDaqScriptBinding::setLcdMessage(const QByteArray &text)
{
    driver().setLcdMessage(text);
}

void OrvoDaqScriptBinding::setMeasurementsValid(bool valid)
{
    // Only true is noted. An opmode counts as settled once it was valid at any time, so a later
    // false in the same opmode does not undo it; onOpmodeChange() clears the flag for the next.
    if (valid) {
        m_settledInOpmode = true;
    }
    driver().setMeasurementsValid(valid);
}

const boost::numeric::ublas::vector<double> &OrvoDaqScriptBinding::parameterValues() const
{
    return driver().previousDiagValues();
}

void OrvoDaqScriptBinding::setParameterValue(int index, double value)
{
    driver().setPreviousDiagValue(index, value);
}

double OrvoDaqScriptBinding::secondsSincePowerOn() const
{
    // On the steady clock: a step of the calendar is no time the instrument warmed up.
    const Toval::ClockReading &start = driver().warmUpStart();
    // A special calendar value, such as not_a_date_time, means that there is no start to count
    // from. NaN tells the script so, where 0 would read as just switched on.
    if (start.calendar.is_special()) {
        return Toval::kNaN;
    }
    // Fractions are kept: 12.5 s on the steady clock gives 12.5, even if the calendar was set an
    // hour ahead meanwhile.
    return std::chrono::duration<double>(driver().computerClock().steadyNow() - start.steady)
        .count();
}

QVariantMap OrvoDaqScriptBinding::configuration() const
{
    return driver().configuration();
}

void OrvoDaqScriptBinding::setConfiguration(const QVariantMap &configuration)
{
    // The driver takes the new settings over by a queued call, after the script has returned.
    driver().setConfiguration(configuration, false, QVariantMap());
}

OrvoDaqInstrument::ScriptFactory measurementScriptFactory()
{
    // The driver holds the binding as plain ScriptHooks; scriptBinding() casts it back where the
    // script slots need more than the hooks.
    return [](OrvoDaqInstrument &driver) -> std::shared_ptr<ScriptHooks> {
        return std::make_shared<OrvoDaqScriptBinding>(driver);
    };
}

// ---- the driver's script slots

namespace {

// Far more than any script a user writes by hand; a larger file is refused unread.
constexpr qint64 kMaxUserScriptBytes = qint64(16) << 20;

struct UserScriptRead
{
    // Tells an empty file, which was read and has no code, from one that was not read. With false,
    // a failure text marks a real fault and an empty one a missing file.
    bool read = false;
    QByteArray code;
    // Why a file that is there was not read; empty for a missing one, which is no failure.
    QString failure;
};

// On a file job's thread: a pipe at the name must not hold the reader, nor a device fill it.
UserScriptRead readUserScript(const QString &path)
{
    Toval::OpenOptions options;
    // The limit is 16 shifted left by 20 bits, which is 16,777,216 bytes.
    options.maxBytes = kMaxUserScriptBytes;
    Toval::RegularFile file = Toval::openRegularFile(path, options);
    UserScriptRead result;
    if (file.isOpen() && file.readAll(&result.code)) {
        result.read = true;
        return result;
    }
    // A read that failed midway may have left part of the file here, and half a script must not
    // run.
    result.code.clear();
    // ENOTDIR counts as missing too: if a part of the path is a plain file, nothing can lie below
    // it. Other refusals, such as a lack of permission, keep their message so that the user hears
    // of them.
    const bool missing = file.refusal() == Toval::RegularFile::Refusal::System &&
                         (file.errorCode() == ENOENT || file.errorCode() == ENOTDIR);
    if (!missing) {
        result.failure = file.message();
    }
    return result;
}

} // namespace

// Null when the driver has no script or one that is not this binding. The binding owns the script,
// so code that runs later, such as a file job's callback, asks again here instead of keeping the
// pointer.
MeasurementScript *OrvoDaqInstrument::measurementScript() const
{
    OrvoDaqScriptBinding *binding = scriptBinding();
    return binding ? &binding->script() : nullptr;
}

OrvoDaqScriptBinding *OrvoDaqInstrument::scriptBinding() const
{
    return dynamic_cast<OrvoDaqScriptBinding *>(m_script.get());
}

// Only stores the path. The file is read at the next runUserScript(), and a run already under way
// keeps the path it began with.
void OrvoDaqInstrument::setUserScript(QString scriptName)
{
    m_userScriptPath = std::move(scriptName);
}

// Runs the code at once on the setup's script and returns its result. An invalid QVariant is
// returned both when there is no script and when the code failed; the reason for a failure is
// found only in the log.
QVariant OrvoDaqInstrument::runScript(QByteArray script)
{
    MeasurementScript *host = measurementScript();
    if (!host) {
        return QVariant();
    }
    QVariant result;
    guarded("runScript", [&] {
        try {
            result = host->runSetupChunk(script, QByteArray());
        } catch (const MeasurementScriptError &e) {
            logger().log(Log::Level::Error, e.message());
        }
    });
    return result;
}

// If the constant changes, the build stops here until the driver's own default has been brought
// into line.
static_assert(MeasurementScript::kRemoteBudget.count() == 5000,
              "the driver's default remote budget is the script host's");

void OrvoDaqInstrument::setRemoteScriptBudget(std::chrono::milliseconds budget)
{
    // Zero and negative budgets become 1 ms, so a script is always given some time: -20 is stored
    // as 1.
    m_remoteBudgetMs = std::max<qint64>(1, budget.count());
}

std::chrono::milliseconds OrvoDaqInstrument::remoteScriptBudget() const
{
    return std::chrono::milliseconds(m_remoteBudgetMs.load());
}

// The queued connection runs the answer from the event loop of the context's thread, never inside
// the emit, and Qt drops the connection when the context is destroyed.
QMetaObject::Connection OrvoDaqInstrument::connectScriptAnswers(QObject *context,
                                                                ScriptAnswer answer)
{
    return connect(this, &OrvoDaqInstrument::scriptResult, context, std::move(answer),
                   Qt::QueuedConnection);
}

// Returns nothing; the outcome comes by scriptResult with the same id. Callers of this overload
// all run under the one id kUnnamedClient.
void OrvoDaqInstrument::runScript(QByteArray script, int id)
{
    runClientScript(script, id, kUnnamedClient, QStringLiteral("a remote client"),
                    QStringLiteral("local account"));
}

// Every way out answers with the caller's id, since a client may be waiting for it. Without a
// binding the answer is a failure with an empty result; if the start itself fails, it is a failure
// with a text; otherwise the client host's callback sends it. The budget is read at the start, so
// changing it affects later runs.
void OrvoDaqInstrument::runClientScript(const QByteArray &script, int id, quint64 client,
                                        const QString &clientName, const QString &account)
{
    OrvoDaqScriptBinding *binding = scriptBinding();
    if (!binding) {
        emit scriptResult(id, true, QVariant());
        return;
    }
    const bool ran = guarded("runScript", [&] {
        // The answer comes later, on this thread, when the client's interpreter has done.
        binding->clients().run(client, clientName, account, script, remoteScriptBudget(),
                               [this, binding, id](bool failed, const QVariant &result) {
                                   // The hooks it set or dropped are said before its answer.
                                   // The binding owns the clients, which answer.
                                   binding->noteStandIns();
                                   emit scriptResult(id, failed, result);
                               });
    });
    if (!ran) {
        // The client still gets its answer.
        emit scriptResult(id, true, QStringLiteral("Unexpected error in runScript"));
    }
}

void OrvoDaqInstrument::forgetClient(quint64 client)
{
    if (OrvoDaqScriptBinding *binding = scriptBinding()) {
        guarded("forgetClient", [&] {
            binding->clients().forget(client);
            binding->noteStandIns();
        });
    }
}

void OrvoDaqInstrument::reloadScript()
{
    logger().log(Log::Level::Info, QStringLiteral("Reloading measurement script"));
    MeasurementScript *host = measurementScript();
    if (!host) {
        LOG_TRACE() << "WARNING called with no no script engine";
        return;
    }
    // The package is read as a file job: a disk that does not answer holds the read, never the
    // measurement, which goes on with the script it has until the new one has been read.
    std::shared_ptr<Toval::PackLoader> pack = host->pack();
    const QString lane = Toval::packLane(pack.get());
    // The job holds its own shared pointer to the package loader and touches nothing of the
    // driver, as it does not run on the driver's thread. The new script is put in place in the
    // second function.
    Toval::postWatchedFileJob<MeasurementScript::PackageScript>(
        this, lane, [pack] { return MeasurementScript::readFreshPackageScript(pack); },
        [this](const MeasurementScript::PackageScript &script) {
            // Asked for again, because the script may have been replaced or removed while the file
            // was read.
            MeasurementScript *current = measurementScript();
            if (!current) {
                return;
            }
            guarded("reloadScript", [&] {
                try {
                    // The clients' copies and the setup's functions they hold were of the old
                    // state.
                    if (OrvoDaqScriptBinding *binding = scriptBinding()) {
                        binding->clients().endAll(
                            QStringLiteral("The clients' script interpreters were ended, as the "
                                           "measurement script was reloaded"));
                    }
                    // If this throws, the handlers below log it and neither the user script nor
                    // the start hook runs.
                    current->init(script);
                    // The start hook runs after the user script, which may set hooks of its own,
                    // has run (or is found to be none).
                    runUserScript("reload", [this](bool) { runStartHook(); });
                } catch (const MeasurementScriptError &e) {
                    logger().log(Log::Level::Error,
                                 QStringLiteral("Measurement script error: %1").arg(e.message()));
                } catch (const Dravik::Error &e) {
                    logger().log(Log::Level::Error,
                                 QStringLiteral("Measurement script error: %1").arg(e.message()));
                }
            });
        },
        kUserScriptSilentMs,
        [this, lane](qint64 seconds, bool answered) {
            // Serves both reports: answered is false while the read is still outstanding, and true
            // once a read reported as late has come through.
            logger().log(answered ? Log::Level::Notice : Log::Level::Error,
                         answered ? QStringLiteral("The instrument package '%1' was read after "
                                                   "%2 s: the measurement script is reloaded")
                                        .arg(lane)
                                        .arg(seconds)
                                  : QStringLiteral("The instrument package '%1' has not been read "
                                                   "for %2 s: its disk does not answer. The "
                                                   "measurement script is reloaded once it has "
                                                   "been read")
                                        .arg(lane)
                                        .arg(seconds));
        });
}

void OrvoDaqInstrument::runUserScript(QByteArray context)
{
    // The empty function means that nobody is told how the run ended.
    runUserScript(std::move(context), {});
}

// If given, ran is called with true only when the script ran to its end, and with false when there
// is no path or script, the file could not be read or the code failed. The first of these is
// reported before this method returns, the rest later from the file job's callback. A caller must
// therefore put what depends on the script into ran, as reloadScript() does with the start hook.
void OrvoDaqInstrument::runUserScript(QByteArray context, std::function<void(bool)> ran)
{
    const QString path = m_userScriptPath;
    // The operator who asked for it hears why nothing ran; at a start or a reload a setup
    // without a user script is the common case.
    const bool asked = context == "manual";
    if (path.isEmpty() && asked && measurementScript()) {
        logger().log(Log::Level::Warning, QStringLiteral("No user script is set for this setup"));
    }
    if (path.isEmpty() || !measurementScript()) {
        if (ran) {
            ran(false);
        }
        return;
    }
    // Read as a file job on the file's lane: a disk that does not answer holds the read, never
    // the measurement. The script runs here once read, and a read that takes long is said.
    struct Waiting
    {
        bool answered = false;
        bool said = false;
        Toval::SteadyClock::time_point began;
    };
    // Shared by the timer and the job's callback, which may come in either order; it lives until
    // the last of them is gone.
    auto waiting = std::make_shared<Waiting>();
    waiting->began = m_clock.steadyNow();
    // Whole seconds, cut off and not rounded: 12.9 s is reported as 12.
    const auto waitedSeconds = [this, waiting] {
        return std::chrono::duration_cast<std::chrono::seconds>(m_clock.steadyNow() -
                                                                waiting->began)
            .count();
    };
    // Fires once and says nothing if the file has been answered by then. With the driver as
    // context, Qt does not call it after the driver is destroyed.
    QTimer::singleShot(kUserScriptSilentMs, this, [this, path, waiting, waitedSeconds] {
        if (!waiting->answered) {
            waiting->said = true;
            logger().log(Log::Level::Error,
                         QStringLiteral("The user script '%1' has not been read for %2 s: its "
                                        "disk does not answer. It runs once it has been read")
                             .arg(path)
                             .arg(waitedSeconds()));
        }
    });
    Toval::FileJobs::post<UserScriptRead>(
        this, path, [path] { return readUserScript(path); },
        [this, path, context, asked, ran = std::move(ran), waiting,
         waitedSeconds](const UserScriptRead &read) {
            // Set first, so that a timer firing after this finds the read answered. If the timer
            // has already reported the delay, the message below closes that report.
            waiting->answered = true;
            if (waiting->said) {
                logger().log(Log::Level::Notice,
                             QStringLiteral("The user script '%1' was read after %2 s")
                                 .arg(path)
                                 .arg(waitedSeconds()));
            }
            // The code runs only if the read succeeded; an empty file counts as read and is run.
            const bool done = read.read && runUserScriptCode(context, path, read.code);
            if (!read.read && !read.failure.isEmpty()) {
                logger().log(Log::Level::Error, read.failure);
            } else if (!read.read && asked) {
                logger().log(Log::Level::Warning,
                             QStringLiteral("The user script '%1' does not exist").arg(path));
            }
            // Comes last and whatever the outcome, so a reload still runs its start hook after a
            // missing or failing user script.
            if (ran) {
                ran(done);
            }
        });
}

bool OrvoDaqInstrument::runUserScriptCode(const QByteArray &context, const QString &path,
                                          const QByteArray &code)
{
    MeasurementScript *host = measurementScript();
    if (!host) {
        return false;
    }
    logger().log(Log::Level::Info, QStringLiteral("Running user script '%1'").arg(path));
    bool ran = false;
    guarded("runUserScript", [&] {
        try {
            // The script can see why it runs, for example "reload" or "manual", while its chunk
            // runs; the context is emptied after it.
            host->setContext(context);
            // In Lua a chunk name that begins with @ is a file name, so error messages show the
            // path and the line.
            host->runSetupChunk(code, "@" + path.toUtf8());
            host->setContext(QByteArray());
            ran = true;
        } catch (const ScriptOverrunError &e) {
            // Stopped at the hooks' budget: the driver's thread goes back to measuring.
            logger().log(Log::Level::Warning,
                         QStringLiteral("The user script '%1' did not end within %2: it was "
                                        "stopped")
                             .arg(path, LuaUtils::HookCalls::budgetText(e.budget())));
        } catch (const MeasurementScriptError &e) {
            logger().log(Log::Level::Error, QStringLiteral("Script error: %1").arg(e.message()));
        }
    });
    return ran;
}

// Runs only with a device present. It passes the present time and warm-up state, since a reload
// can come in the middle of a measurement.
void OrvoDaqInstrument::runStartHook()
{
    MeasurementScript *host = measurementScript();
    if (!host || !m_device) {
        return;
    }
    guarded("reloadScript", [&] {
        try {
            const Toval::ClockReading now = m_clock.read();
            host->onMeasurementStart(now.calendar, m_warmingUp, now.calendarMinusSteady);
        } catch (const MeasurementScriptError &e) {
            logger().log(Log::Level::Error,
                         QStringLiteral("Measurement script error: %1").arg(e.message()));
        } catch (const Dravik::Error &e) {
            logger().log(Log::Level::Error,
                         QStringLiteral("Measurement script error: %1").arg(e.message()));
        }
    });
}

// ---- operations of the script API

void OrvoDaqInstrument::finishWarmUp()
{
    // Makes repeated calls harmless: the message and the register write happen once for each
    // warm-up.
    if (!m_warmingUp) {
        return;
    }
    logger().log(Log::Level::Info, QStringLiteral("Warm up finished."));
    if (m_device) {
        // The same device call as setCookie() makes, so a value that a script stored there earlier
        // is replaced.
        m_device->setPowerOnRegister(2);
    }
    m_warmingUp = false;
}

void OrvoDaqInstrument::setAdcCoefs(int channel, Dravik::AdcCoefficients coefficients)
{
    // Kept even without a device; a second call for the same channel replaces the first.
    m_adcCoefficients.insert(channel, coefficients);
    if (m_device) {
        m_device->setAdcCoefficients(unsigned(channel), coefficients);
    }
}

void OrvoDaqInstrument::setPidOutputLimits(int channel, double lower, double upper)
{
    // Checked before the table is indexed. With 4 entries, channels 0 to 3 pass; 4 or -1 is logged
    // and changes neither the table nor the device.
    if (!isValidChannel(
            logger(), channel, m_controlTable.size(),
            QStringLiteral(
                "Possible software bug: invalid channel number (setPidOutputLimits)."))) {
        return;
    }
    ControlChannelState &entry = m_controlTable[channel];
    entry.limitsSet = true;
    entry.outputLowerLimit = lower;
    entry.outputUpperLimit = upper;
    if (m_device) {
        m_device->setControlOutputLimits(channel, lower, upper);
    }
}

void OrvoDaqInstrument::setPidWarmUpRamp(int channel, bool enable, double rate)
{
    if (!isValidChannel(
            logger(), channel, m_controlTable.size(),
            QStringLiteral("Possible software bug: invalid channel number (setPidWarmUpRamp)."))) {
        return;
    }
    ControlChannelState &entry = m_controlTable[channel];
    // Switching off keeps the last limit in the table but sends zero to the device. After enabling
    // with 0.5 and disabling with 2.0, rampSet is false, rampLimit is still 0.5 and the device got
    // 0 and 0.0.
    entry.rampSet = enable;
    if (enable) {
        entry.rampLimit = rate;
    }
    if (m_device) {
        m_device->setControlRamp(channel, enable ? 1 : 0, enable ? rate : 0.0);
    }
}

void OrvoDaqInstrument::setFeedbackParameters(int channel, double kp, double ki, double kd,
                                              double initialOutput)
{
    // Both lists are indexed below, so the shorter one sets the bound: with 4 table entries and 3
    // configured channels, channel 3 is refused.
    if (!isValidChannel(logger(), channel,
                        std::min(m_controlTable.size(), m_active.controlChannels.size()),
                        QStringLiteral("Possible software bug: invalid channel number while "
                                       "setting feedback parameters."))) {
        return;
    }
    ControlChannelState &entry = m_controlTable[channel];
    // The gains stay in the table even without a device. The initial output is not stored; it
    // serves this one call.
    entry.kp = kp;
    entry.ki = ki;
    entry.kd = kd;
    double initial = initialOutput;
    // NaN asks to start from the last value of the channel's parameter. With index 7 and 10 values
    // held, element 7 is taken; with index -1 or 10 there is none, and the output starts at 0.0.
    if (std::isnan(initial)) {
        const int diagIndex = m_active.controlChannels[channel].index;
        if (diagIndex >= 0 && std::size_t(diagIndex) < _previousDiagValues.size()) {
            initial = _previousDiagValues(std::size_t(diagIndex));
        } else {
            LOG_TRACE() << "WARNING diagIndex is not contained in _previousDiagValues.";
            initial = 0.0;
        }
    }
    if (m_device) {
        const ControlChannel &configured = m_active.controlChannels[channel];
        // The device counts the control inputs after the electrometer channels: with 2 of those,
        // configured input 3 is passed as 5.
        m_device->setControlChannel(channel,
                                    m_active.electrometerChannels.size() + configured.input,
                                    entry.dacChannel, kp, ki, kd, entry.label, initial);
    }
}

void OrvoDaqInstrument::setCookie(int value)
{
    // Without a device the value is dropped, not kept for later, and cookie() then returns -2.
    if (m_device) {
        m_device->setPowerOnRegister(value);
    }
}

int OrvoDaqInstrument::cookie() const
{
    return m_device ? m_device->powerOnRegister() : -2;
}

std::uint16_t OrvoDaqInstrument::setDigitalOutputs(std::uint16_t value, std::uint16_t mask)
{
    // Tested before the device, so that a simulation, which may have none, does not log the
    // warning below. Both cases return 0.
    if (m_simulate) {
        return 0;
    }
    if (!m_device) {
        logger().log(
            Log::Level::Warning,
            QStringLiteral("Possible software bug: Device not available while setting digital "
                           "outputs."));
        return 0;
    }
    return m_device->setDigitalOutputBits(value, mask);
}

void OrvoDaqInstrument::setLcdMessage(const QByteArray &text)
{
    // Kept also when there is no device to show it.
    m_lcdMessage = text;
    if (m_device) {
        m_device->setLcdMessage(text);
    }
}

void OrvoDaqInstrument::setMeasurementsValid(bool valid)
{
    // Set at the end of a wait, the flag holds for the results measured from that moment on,
    // also when the tick that ran the script came late and those results are still to be read.
    if (valid && !m_measurementsValid) {
        const MeasurementScript *host = measurementScript();
        // The moment comes from the running script code, not from the clock now. Only a change
        // from false to true gets here: set valid at 10 s and again at 12 s, the results count as
        // settled from 10 s.
        const Toval::ClockReading moment =
            host ? host->momentOfRunningCode() : Toval::ClockReading();
        m_settledSince = SettledSince(moment.calendar, moment.calendarMinusSteady);
    } else if (!valid) {
        // Forgets the moment, so that the next true takes a new one.
        m_settledSince = {};
    }
    m_measurementsValid = valid;
}

} // namespace Spectrometer
