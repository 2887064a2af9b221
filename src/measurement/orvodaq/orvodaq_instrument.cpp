/*
 * Drives a measurement board on a serial port, or a simulation of it, as a loop in which measure()
 * handles one result and starts the timer for the next. initializeMeasurement() prepares the
 * script and then the board, and startOpmode() moves the loop from one opmode to another.
 * measureStep() builds a record, lets the script see its diagnostics, sends targets and outputs
 * back to the board, and places the record in time. A record is held until its successor has been
 * through computeCurrents with it, so records leave one step late. Settings exist as constructed,
 * pending and active copies; the mutex guards the passage from pending to active.
 */
#include "measurement/orvodaq/orvodaq_instrument.h"

#include "measurement/orvodaq/counter_difference.h"
#include "measurement/orvodaq/electrometer_currents.h"
#include "measurement/orvodaq/errors.h"
#include "measurement/orvodaq/orvodaq_script_slots.h"
#include "measurement/orvodaq/orvodaq_state_keeper.h"
#include "toval/errors.h"
#include "toval/logger.h"
#include "toval/nan.h"
#include "toval/performance_counter.h"
#include "toval/time_text.h"
#include "toval/utc_now.h"

#include <boost/system/system_error.hpp>

#include <QStringList>
#include <QThread>

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>

namespace Spectrometer {

namespace {

using boost::posix_time::ptime;

// Tries passed to the device when a measurement starts; the quick reconnect in the middle of one
// gets by with fewer, because a full start follows if it fails.
constexpr int kConnectTries = 10;
constexpr int kQuickReconnectTries = 5;
constexpr int kLostConnectionDelayMs = 1000;
constexpr int kSystemErrorDelayMs = 10'000;
constexpr int kFilterSetting = 127;
constexpr int kFailureRepeatLogInterval = 100;
constexpr int kRandomMax = 32767;
constexpr int kRandomMiddle = 16383;
constexpr double kSimulatedVoltageSpan = 0.01; // volts, peak to peak
constexpr double kSimulatedRampPerUs = 1e-9;   // 0.001 per second

// Turns a delay into whole milliseconds that fit an int: -5 gives 0, and anything above INT_MAX
// gives INT_MAX.
int clampedMs(double ms)
{
    // std::clamp hands a NaN through unchanged, and converting that to int is undefined, so it is
    // caught first.
    if (std::isnan(ms)) {
        return 0;
    }
    return static_cast<int>(std::clamp(ms, 0.0, double(INT_MAX)));
}

// NaN stands for "no value" here and never equals itself. Without the second test an unset
// parameter would look changed, and be published again, with each record.
bool sameValue(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// An index outside the vector, such as the -1 of an unassigned parameter, is dropped silently, so
// callers need no check of their own.
void setValue(boost::numeric::ublas::vector<double> &values, int index, double value)
{
    if (index >= 0 && index < int(values.size())) {
        values(index) = value;
    }
}

// The reading counterpart of setValue: an index outside the vector reads as NaN, which the callers
// already treat as "no value".
double valueAt(const boost::numeric::ublas::vector<double> &values, int index)
{
    return index >= 0 && index < int(values.size()) ? values(index) : Toval::kNaN;
}

} // namespace

OrvoDaqInstrument::OrvoDaqInstrument(const OrvoDaqSettings &settings,
                                     std::shared_ptr<RecordMetadata> metadata,
                                     std::shared_ptr<Toval::PackLoader> packLoader, QObject *parent)
    : OpmodeSwitchingInstrument(parent), m_configured(settings), m_pending(settings),
      m_active(settings),
      m_metadata(metadata ? std::move(metadata) : std::make_shared<RecordMetadata>()),
      m_packLoader(std::move(packLoader)), m_simulate(settings.simulate),
      m_resetBlankedUntil(std::max(0, m_metadata->totalElectrometers), 0),
      _previousDiagValues(m_metadata->parameters.size(), Toval::kNaN),
      m_random(std::random_device{}())
{
    // The measurement-script host is made on the first start, unless a caller replaces this.
    m_scriptFactory = measurementScriptFactory();
    // Writes into _previousDiagValues, which must already have its full size: setValue would drop
    // each value whose index lies outside it.
    loadPersistentValues();
    resetControlTable();
    runner()->setCycle(OpmodeCycle(m_active.sequence));
    // The runner takes whole seconds and the division drops the rest: 90'500'000 microseconds
    // become 90.
    runner()->setOffsetOpmode(m_active.offsetOpmode,
                              int(m_active.defaultOffsetDurationUs / 1'000'000));
}

OrvoDaqInstrument::~OrvoDaqInstrument()
{
    stop();
    // The values are collected after stop(), so changes made while the measurement was being ended
    // are saved as well.
    m_stateKeeper->saveAtEnd(persistentValues());
    LOG_TRACE() << "destroyed";
}

// Returns the map last accepted by setConfiguration. It may not be in use yet, since m_active
// follows only when syncConfiguration has run.
QVariantMap OrvoDaqInstrument::configuration() const
{
    QMutexLocker lock(&m_mutex);
    return m_configuration;
}

// With checkExpected this is a compare-and-set under one lock: it returns false and changes
// nothing when the current map is no longer the one the caller saw. A map equal to the current one
// counts as success and queues no synchronisation.
bool OrvoDaqInstrument::setConfiguration(const QVariantMap &configuration, bool checkExpected,
                                         const QVariantMap &expected)
{
    {
        QMutexLocker lock(&m_mutex);
        if (checkExpected && expected != m_configuration) {
            return false;
        }
        if (configuration == m_configuration) {
            return true;
        }
        // Every map applies to the settings as constructed, so a key left out goes back to its
        // constructed value.
        OrvoDaqSettings copy = m_configured;
        // Parsing works on a copy and both members are assigned after it, so an exception from it
        // would leave the old map and the old pending settings together.
        copy.parseConfiguration(configuration);
        m_configuration = configuration;
        m_pending = copy;
    }
    // m_active is used without the lock in the driver's thread, so it is replaced there, by a
    // queued call. Of two quick changes, the first call may already pick up both; the second then
    // finds no difference and does nothing.
    QMetaObject::invokeMethod(this, &OrvoDaqInstrument::syncConfiguration, Qt::QueuedConnection);
    return true;
}

void OrvoDaqInstrument::setScriptFactory(ScriptFactory factory)
{
    // The factory is asked only while there is no script host, so one set after the first start
    // has no effect on the host already made.
    m_scriptFactory = std::move(factory);
}

void OrvoDaqInstrument::setComputerClock(Toval::ComputerClock clock)
{
    m_clock = std::move(clock);
    // The runner reads the calendar of the same clock as the records, so switching times and
    // sample times can be compared. The lambda holds its own copy of the clock.
    runner()->setClock([clock = m_clock] { return clock.read().calendar; });
}

void OrvoDaqInstrument::setVarStore(std::shared_ptr<VarStore> store)
{
    m_varStore = std::move(store);
    // Forgetting what was published makes the next call send all persistent values, as a new store
    // knows none of them.
    m_publishedValues.clear();
    if (!m_varStore) {
        return;
    }
    // Publishing comes before the connection, so the store first takes over the driver's values.
    publishPersistentValues();
    // Queued into the driver's thread once it runs there; its own changes come back at once,
    // equal to what it holds.
    connect(m_varStore.get(), &VarStore::valueChanged, this, &OrvoDaqInstrument::applyStoredValue);
}

// Sends the store only what differs from the value last published, so it can be called after each
// record without flooding the store.
void OrvoDaqInstrument::publishPersistentValues()
{
    if (!m_varStore) {
        return;
    }
    for (const PersistentParameter &parameter : m_active.persistentParameters) {
        const double value = valueAt(_previousDiagValues, parameter.index);
        const auto published = m_publishedValues.constFind(parameter.name);
        if (published != m_publishedValues.cend() && sameValue(published.value(), value)) {
            continue;
        }
        // Noted before the store is told: if the store signals the change straight away,
        // applyStoredValue must already find the value here to recognise it as the driver's own.
        m_publishedValues.insert(parameter.name, value);
        // The store holds a list: 2.5 goes out as a list with that one number, and NaN as an empty
        // list.
        m_varStore->set(parameter.name, std::isnan(value) ? QVariantList() : QVariantList{value});
    }
}

// Takes over a persistent value changed in the store. A list of one finite number sets it, an
// empty list puts the default back, and anything else is ignored and leaves the held value as it
// was.
void OrvoDaqInstrument::applyStoredValue(const QString &key, const QVariant &value)
{
    for (const PersistentParameter &parameter : m_active.persistentParameters) {
        if (parameter.name != key) {
            continue;
        }
        if (value.userType() != QMetaType::QVariantList) {
            return;
        }
        const QVariantList list = value.toList();
        double number = parameter.defaultValue;
        if (list.size() == 1) {
            bool isNumber = false;
            number = list.first().toDouble(&isNumber);
            // What reaches a DAC or a control loop must be a number.
            if (!isNumber || !std::isfinite(number)) {
                return;
            }
        } else if (!list.isEmpty()) {
            return;
        }
        // An echo of the driver's own change may arrive after the value has moved on; applying it
        // would undo the newer one. If 2.5 was published and the script has since set 2.6, the
        // returning 2.5 is skipped. An empty list is not tested, so it restores the default
        // whoever wrote it.
        const auto published = m_publishedValues.constFind(key);
        if (!list.isEmpty() && published != m_publishedValues.cend() &&
            sameValue(published.value(), number)) {
            return; // what this driver set there itself
        }
        setValue(_previousDiagValues, parameter.index, number);
        // The next record sets it in the store again as the driver holds it: the default where
        // the store says none.
        m_publishedValues.remove(key);
        return;
    }
}

// Changes the held value only. It reaches the board when measureStep carries it into a record or
// setupDevice sets the outputs again.
void OrvoDaqInstrument::setPreviousDiagValue(int index, double value)
{
    setValue(_previousDiagValues, index, value);
}

// Makes the pending settings active and acts on the differences. It must run in the driver's
// thread, which reads m_active without a lock.
void OrvoDaqInstrument::syncConfiguration()
{
    guarded("syncConfiguration", [this] {
        OrvoDaqSettings old = m_active;
        {
            // The lock covers the copy alone, so callers of setConfiguration do not wait for the
            // logging and reconnecting below.
            QMutexLocker lock(&m_mutex);
            m_active = m_pending;
        }

        const bool sequenceChanged = old.sequence != m_active.sequence;
        if (sequenceChanged) {
            if (!old.sequence.empty()) {
                QStringList steps;
                for (const OpmodeCycleStep &step : m_active.sequence) {
                    steps.append(QStringLiteral("%1 %2s")
                                     .arg(step.opmode)
                                     .arg(step.duration.total_seconds()));
                }
                logger().log(Log::Level::Info, QStringLiteral("New measurement sequence: ") +
                                                   steps.join(QStringLiteral(", ")));
            }
            runner()->setCycle(OpmodeCycle(m_active.sequence));
        }
        // The setup's offset duration is known only from its "measurement" map, so forced
        // offsets must follow it.
        if (old.offsetOpmode != m_active.offsetOpmode ||
            old.defaultOffsetDurationUs != m_active.defaultOffsetDurationUs) {
            runner()->setOffsetOpmode(m_active.offsetOpmode,
                                      int(m_active.defaultOffsetDurationUs / 1'000'000));
        }
        const bool portChanged = old.serialPort != m_active.serialPort;
        if (portChanged && !old.serialPort.isEmpty()) {
            logger().log(Log::Level::Info, QStringLiteral("Changing serial port to '%1' (was '%2')")
                                               .arg(m_active.serialPort, old.serialPort));
        }

        // In other states there is nothing to restart: while connecting, the next attempt reads
        // the new port from m_active anyway.
        const InstrumentState s = state();
        if (s == InstrumentState::Paused || s == InstrumentState::Measuring) {
            if (portChanged) {
                // The timer stops first, so that no tick measures on the port being given up. The
                // full start that follows also begins the new sequence, which is why the branch
                // for a changed sequence is an alternative.
                stopTimer();
                finishMeasurement();
                initializeMeasurement();
            } else if (sequenceChanged) {
                runner()->stop();
                runner()->start();
            }
        }
    });
}

// Starts a measurement, or tries again after a lost connection. The script's init comes before the
// board's setup, so setupDevice can send what the script has put into the control table. The
// runner starts last and only if the setup did not throw.
void OrvoDaqInstrument::initializeMeasurement()
{
    if (!Toval::PerformanceCounter::isAvailable()) {
        logger().log(Log::Level::Critical,
                     QStringLiteral("High performance timer does not work on this computer!"));
        // Leaves without a timer or a change of state, so no attempt follows by itself.
        return;
    }
    // Serves as the "since" time of a first failure and as the zero of the simulated ramp.
    m_attemptTime = m_clock.read();
    setState(InstrumentState::Connecting);
    try {
        // A script error ends here with a warning and the board is still connected; only a device
        // error reaches the outer handler and leads to another attempt.
        try {
            if (m_script) {
                // The script host outlives a connection. On later starts only its coroutines are
                // stopped, and the init script does not run again.
                m_script->stopCoroutines();
            } else if (m_scriptFactory) {
                m_script = m_scriptFactory(*this);
                if (OrvoDaqScriptBinding *binding = scriptBinding()) {
                    // Set before initialize() and the init script, so that the budget is in place
                    // for their first call.
                    binding->setHookBudget(remoteScriptBudget());
                }
                // Goes back to the configured values before the init script runs; done after it,
                // the reset would overwrite the script's own changes.
                resetControlTable();
                if (m_script) {
                    m_script->initialize();
                    runUserScript("init");
                }
            }
        } catch (const MeasurementScriptError &e) {
            logger().log(
                Log::Level::Warning,
                QStringLiteral("Measurement initialization procedure error: %1").arg(e.message()));
        }
        // Forgets the previous run. With no opmode index, the first startOpmode counts as a
        // switch, and with no counter and no sample time, the first result is not linked to one
        // from before the gap.
        m_opmodeIndex = -1;
        m_opmodeName.clear();
        m_opmodeIsOffset = false;
        m_switchedAt = ptime();
        m_previousSampleTime = ptime();
        m_lastCounter = -1;
        m_measurementsValid = false;
        m_settledSince = {};
        setupDevice(kConnectTries);
        runner()->start();
        // setupDevice clears these itself for a real board; clearing them here covers the
        // simulation too.
        m_lastFailureText.clear();
        m_failureCount = 0;
    } catch (const Dravik::Error &e) {
        handleConnectionFailure(e.message());
    }
}

// Gives up the device, reports the failure and sets the timer for another attempt. Repeats are
// thinned out in the log: the first failure is an error, the next 99 with the same text are
// silent, and the 101st gives a warning. A different text starts the count again.
void OrvoDaqInstrument::handleConnectionFailure(const QString &text)
{
    releaseDevice();
    emit connectionFailed(text);
    if (m_failureCount == 0) {
        m_lastFailureText = text;
        m_failingSince = m_attemptTime.calendar;
        logger().log(Log::Level::Error, QStringLiteral("Connection failure: %1").arg(text));
    } else if (text != m_lastFailureText) {
        logger().log(Log::Level::Info, QStringLiteral("Previous connection failure: %1 (since %2)")
                                           .arg(m_lastFailureText, timeToText(m_failingSince)));
        m_lastFailureText = text;
        m_failureCount = 0;
        logger().log(Log::Level::Error, QStringLiteral("New connection failure: %1").arg(text));
    } else if (m_failureCount % kFailureRepeatLogInterval == 0) {
        logger().log(Log::Level::Warning, QStringLiteral("Connection failure: %1 (since %2)")
                                              .arg(text, timeToText(m_failingSince)));
    }
    ++m_failureCount;
    startTimer(randomDelayMs(m_active.reconnectIntervalUs));
}

// Spreads the delay over about half to one and a half times the base. With 10'000'000
// microseconds, r = 0 gives 5000 ms, r = 16383 gives 10000 ms and r = 32767 gives 15000 ms.
int OrvoDaqInstrument::randomDelayMs(std::int64_t baseUs)
{
    const int r = std::uniform_int_distribution<int>(0, kRandomMax)(m_random);
    const double baseMs = double(baseUs) / 1000.0;
    return clampedMs(std::trunc(baseMs * (1.0 + double(r - kRandomMiddle) / kRandomMax)));
}

void OrvoDaqInstrument::releaseDevice()
{
    // The device is shared: it is destroyed here only if no one else still holds a pointer to it.
    m_device.reset();
}

// Connects and sends the whole setup, both for a first connection and for a quick reconnect. It
// throws Dravik::Error when the board cannot be used and leaves it to the caller whether to retry.
void OrvoDaqInstrument::setupDevice(int tries)
{
    if (m_simulate) {
        logger().log(Log::Level::Warning, QStringLiteral("Running simulated measurement."));
        m_warmingUp = true;
    } else {
        // The old device must go before the new one is made: make_shared builds the new object
        // before the assignment drops the old one, and both would then want the same port.
        releaseDevice();
        m_device = std::make_shared<Dravik::Device>(m_active.serialPort, tries, m_clock);
        Dravik::Device &device = *m_device;

        const QString name = QString::fromLatin1(device.deviceName());
        if (!name.isEmpty()) {
            // The names are compared only when both are known; an empty configured name accepts
            // any instrument.
            if (!m_active.instrumentName.isEmpty() && m_active.instrumentName != name) {
                throw Dravik::Error(QStringLiteral("Wrong instrument! Expected %1, found %2")
                                        .arg(m_active.instrumentName, name));
            }
            logger().log(Log::Level::Notice,
                         QStringLiteral("Connection establised to %1").arg(name));
        } else {
            logger().log(Log::Level::Notice, QStringLiteral("Connection established"));
        }
        logger().log(Log::Level::Debug, QStringLiteral("Firmware version: %1, frequency: %2")
                                            .arg(device.firmwareLevel())
                                            .arg(device.clockFrequency()));
        logger().log(Log::Level::Debug, QStringLiteral("Last error code: %1 (%2)")
                                            .arg(device.lastErrorCode(), 0, 16)
                                            .arg(device.lastErrorData()));
        logger().log(Log::Level::Info, QStringLiteral("Cookie: %1").arg(device.powerOnRegister()));

        // The board keeps this register across connections. 0 means no connection since power-on
        // and is set to 1 at once, so that a later connection can tell that the warm-up was
        // interrupted. Other values skip the warm-up. In both warm-up cases the start is taken as
        // now, not as the time of an earlier connection.
        if (device.powerOnRegister() == 0) {
            m_warmUpStart = m_clock.read();
            device.setPowerOnRegister(1);
            logger().log(Log::Level::Info,
                         QStringLiteral("First connection after instrument power on."));
            m_warmingUp = true;
        } else if (device.powerOnRegister() == 1) {
            m_warmUpStart = m_clock.read();
            logger().log(
                Log::Level::Info,
                QStringLiteral("Instrument was warming up when previous connection was lost."));
            m_warmingUp = true;
        }
        if (m_warmingUp) {
            logger().log(Log::Level::Info, QStringLiteral("Warming up"));
        }
        // Intervals are computed by dividing board ticks by the configured frequency, so a board
        // with another one would give wrong durations for each sample. The setup is refused
        // instead.
        if (double(device.tickFrequency()) != m_active.tickFrequency) {
            throw Dravik::Error(QStringLiteral(
                "Instrument timer frequency differs from what is specified in configuration "
                "files."));
        }

        m_controlTargets = QVector<double>(m_active.controlChannels.size(), 0.0);
        // Puts the outputs back to the values last held. NaN means that none is known, and such an
        // output is left alone. Noting what was sent keeps measureStep from sending the same value
        // again.
        for (const DacOutput &output : m_active.dacOutputs) {
            const double value = valueAt(_previousDiagValues, output.index);
            if (!std::isnan(value)) {
                device.setDac(output.dac, value);
                m_lastDacValues[output.dac] = value;
            }
        }

        const int electrometerSlots = m_active.electrometerChannels.size();
        device.setFilter(kFilterSetting);
        device.resetChannels(electrometerSlots + m_active.parameterChannels.size(),
                             m_active.controlChannels.size());
        // Slots are numbered electrometers first, then parameters. readDeviceResult takes the
        // samples in the same order, so the two must be changed together.
        int slot = 0;
        for (const ElectrometerChannel &channel : m_active.electrometerChannels) {
            device.setChannel(slot++, channel.ext, channel.chn);
        }
        for (const ParameterChannel &channel : m_active.parameterChannels) {
            device.setChannel(slot++, channel.mux, channel.chn);
        }
        for (int i = 0; i < m_active.controlChannels.size(); ++i) {
            // A control channel's input counts parameter channels only, hence the offset: with 4
            // electrometers, input 1 is slot 5. m_controlTable must have an entry for each control
            // channel, as resetControlTable leaves it.
            const ControlChannel &channel = m_active.controlChannels.at(i);
            const ControlChannelState &entry = m_controlTable.at(i);
            device.setControlChannel(i, electrometerSlots + channel.input, entry.dacChannel,
                                     entry.kp, entry.ki, entry.kd, entry.label,
                                     valueAt(_previousDiagValues, channel.index));
            // Ramp and limits are sent only where they were set explicitly; otherwise the board
            // gets no command for them.
            if (entry.rampSet) {
                device.setControlRamp(i, 1, entry.rampLimit);
            }
            if (entry.limitsSet) {
                device.setControlOutputLimits(i, entry.outputLowerLimit, entry.outputUpperLimit);
            }
        }
        for (auto it = m_adcCoefficients.cbegin(); it != m_adcCoefficients.cend(); ++it) {
            device.setAdcCoefficients(unsigned(it.key()), it.value());
        }
        device.setTimePadding(m_active.timePadding);
        device.setLcdMessage(m_lcdMessage);
        logger().log(Log::Level::Info, QStringLiteral("Instrument setup finished."));

        // A single failure has just been logged in full, so it is recalled only after repeated
        // ones.
        if (m_failureCount > 1) {
            logger().log(Log::Level::Info,
                         QStringLiteral("Previous connection failure was: %1 (since %2)")
                             .arg(m_lastFailureText, timeToText(m_failingSince)));
        }
        m_lastFailureText.clear();
        m_failureCount = 0;
    }

    // Only a new start passes to Paused. A quick reconnect comes here while Measuring and keeps
    // that state, so the opmode simply goes on.
    if (state() == InstrumentState::Connecting) {
        setState(InstrumentState::Paused);
    }
    if (m_script) {
        // The board is ready by now, so a failing start hook costs only a warning and not the
        // connection.
        try {
            m_script->onMeasurementStart(m_clock.read(), m_warmingUp);
        } catch (const MeasurementScriptError &e) {
            logger().log(Log::Level::Warning,
                         QStringLiteral("Measurement start failure: %1").arg(e.message()));
        }
    }
}

// Switches the measurement to an opmode by its name. An unknown name leaves the current opmode
// running, and without a connection the call is ignored. Starting the opmode that already runs is
// no switch, but it still ends the current block.
void OrvoDaqInstrument::startOpmode(const QString &opmodeName)
{
    guarded("startOpmode", [this, &opmodeName] {
        LOG_TRACE() << "startOpmode" << opmodeName;
        const auto it = m_active.opmodes.constFind(opmodeName);
        if (it == m_active.opmodes.cend()) {
            logger().log(Log::Level::Error, QStringLiteral("Invalid opmode '%1'").arg(opmodeName));
            return;
        }
        const InstrumentState s = state();
        if (s == InstrumentState::Stopped || s == InstrumentState::Connecting) {
            return;
        }
        setState(InstrumentState::Measuring);
        stopTimer();
        const QString previous = m_opmodeName;
        const bool switched = m_opmodeIndex != it->index;
        if (switched && s == InstrumentState::Measuring) {
            // A wait that ended before this switch, in a stand-still of the driver's thread,
            // finishes first: a late tick must not cut off what the script does at its end,
            // such as setting the old opmode's results valid from that moment.
            resumeDueCoroutines();
        }
        // One reading for the switch and the script's hook: a step of the computer's clock
        // between two would set them apart.
        const Toval::ClockReading now = m_clock.read();
        if (switched) {
            if (m_blockEndPending) {
                // A switch still waiting for its block's last result ends that block now: the
                // results read from here on are placed against this switch only.
                emitHeldRecord(true);
            }
            // Remembers the old opmode's index and settled state for labelBySwitch. This must
            // happen before the lines below overwrite them, as results measured before the switch
            // may still be read after it.
            m_switchedAt = now.calendar;
            m_opmodeBeforeSwitch = m_opmodeIndex;
            m_settledBeforeSwitch = m_measurementsValid;
            m_settledSinceBeforeSwitch = m_settledSince;
        }
        m_opmodeIndex = it->index;
        m_opmodeName = it->name;
        m_opmodeIsOffset = it->isOffset;
        if (m_script && previous != opmodeName) {
            // A new opmode counts as unsettled until something sets it valid again; without a
            // script, nothing here touches the mark.
            m_measurementsValid = false;
            m_settledSince = {};
            try {
                m_script->onOpmodeChange(now, previous, opmodeName);
            } catch (const MeasurementScriptError &e) {
                logger().log(Log::Level::Error,
                             QStringLiteral("Script error: %1").arg(e.message()));
            }
        }
        if (switched && m_heldRecord && m_device) {
            // The board goes on measuring in the old opmode until the script has set the new
            // one up; what it measured meanwhile is read later, by its board time.
            m_blockEndPending = true;
        } else {
            // Without a held record or a board there is no late result to wait for, so the block
            // ends at once.
            emitHeldRecord(true);
        }
        startTimer(0);
        // Saving happens at each opmode start rather than with each record, which keeps the saves
        // few.
        savePersistentValues();
    });
}

// Sends out the held record, if any, and announces a break in the stream after it when it ends a
// block. A pending block end outweighs the argument: emitHeldRecord(false) still ends the block
// when a switch was waiting for it.
void OrvoDaqInstrument::emitHeldRecord(bool endOfBlock)
{
    endOfBlock = endOfBlock || m_blockEndPending;
    m_blockEndPending = false;
    if (!m_heldRecord) {
        return;
    }
    // The member is emptied before the signal goes out, so a receiver that calls back into the
    // driver cannot have the same record sent twice.
    const RawRecordPointer record = std::move(m_heldRecord);
    m_heldRecord.reset();
    if (endOfBlock) {
        record->endOfBlock = true;
    }
    emit measuredRecord(record);
    if (endOfBlock) {
        emit streamBreak();
    }
}

// Ends the run and leaves the state Stopped. A caller that wants another attempt must therefore
// set Connecting and the timer after this call, not before it.
void OrvoDaqInstrument::finishMeasurement()
{
    emitHeldRecord(true);
    runner()->stop();
    releaseDevice();
    m_opmodeIndex = -1;
    m_opmodeName.clear();
    m_opmodeIsOffset = false;
    m_switchedAt = ptime();
    m_previousSampleTime = ptime();
    m_lastCounter = -1;
    setState(InstrumentState::Stopped);
}

// One pass of the loop. Each return sets the timer first, because the loop would otherwise stand
// still.
void OrvoDaqInstrument::measure()
{
    if (!m_simulate && !m_device) {
        logger().log(
            Log::Level::Warning,
            QStringLiteral("Possible software bug: device object unavailable (in measure)"));
        setState(InstrumentState::Connecting);
        startTimer(kLostConnectionDelayMs);
        return;
    }
    try {
        if (!m_simulate) {
            m_device->startMeasurement();
        }
        resumeDueCoroutines();
    } catch (const Dravik::Error &e) {
        // A failure to start the board goes straight to a full new start; the quick reconnect is
        // kept for errors while a result is read.
        logger().log(Log::Level::Error, QStringLiteral("Connection lost: %1").arg(e.message()));
        finishMeasurement();
        setState(InstrumentState::Connecting);
        startTimer(kLostConnectionDelayMs);
        return;
    }

    try {
        measureStep();
    } catch (const Dravik::Error &e) {
        // A quick reconnect keeps the opmode, the runner and the held record, so a short loss of
        // the line does not end the block.
        releaseDevice();
        logger().log(Log::Level::Error, QStringLiteral("Connection lost: %1").arg(e.message()));
        logger().log(Log::Level::Info, QStringLiteral("Attempting quick reconnect."));
        try {
            setupDevice(kQuickReconnectTries);
        } catch (const Dravik::Error &again) {
            logger().log(Log::Level::Error,
                         QStringLiteral("Reconnect failed: %1").arg(again.message()));
            finishMeasurement();
            setState(InstrumentState::Connecting);
            startTimer(kLostConnectionDelayMs);
            return;
        }
        // The next result has no board interval to the held record, so that record is sent on now,
        // without ending the block. Clearing the counter then keeps a difference across the gap
        // from being taken for a duration.
        emitHeldRecord(false);
        m_lastCounter = -1;
        startTimer(0);
        return;
    } catch (const boost::system::system_error &e) {
        logger().log(Log::Level::Critical,
                     QStringLiteral("System error: %1").arg(QString::fromLocal8Bit(e.what())));
        finishMeasurement();
        setState(InstrumentState::Connecting);
        startTimer(kSystemErrorDelayMs);
        return;
    } catch (const std::exception &e) {
        // Anything else would leave the loop without a next tick; start over as after a lost
        // connection instead of stopping silently.
        logger().log(Log::Level::Error, QStringLiteral("Unexpected error in measure: %1")
                                            .arg(QString::fromLocal8Bit(e.what())));
        finishMeasurement();
        setState(InstrumentState::Connecting);
        startTimer(kLostConnectionDelayMs);
        return;
    }
    startTimer(0);
}

// Lets script waits that have run out continue. A script error is only logged, so it cannot stop
// the measurement.
void OrvoDaqInstrument::resumeDueCoroutines()
{
    if (!m_script) {
        return;
    }
    try {
        m_script->resumeCoroutines(m_clock.read());
    } catch (const MeasurementScriptError &e) {
        logger().log(Log::Level::Error, QStringLiteral("Script error: %1").arg(e.message()));
    }
}

// Makes one record, in an order that matters: carried-over values, the board's result, the
// script's hook, targets and outputs, time and opmode, then the currents against the held record.
// Device errors pass through to measure().
void OrvoDaqInstrument::measureStep()
{
    const int n = m_metadata->totalElectrometers;
    const int m = m_metadata->parameters.size();
    auto record = std::make_shared<RawRecord>(n, m);
    // Both are first guesses from the present opmode; labelBySwitch and the settling test below
    // correct them for a result measured earlier than it was read.
    record->opmode = m_opmodeIndex;
    record->hasSettled = m_measurementsValid;

    if (!m_stateFilePath.isEmpty()) {
        // Values set by the script carry over from record to record.
        for (const PersistentParameter &parameter : m_active.persistentParameters) {
            setValue(record->diagnostics, parameter.index,
                     valueAt(_previousDiagValues, parameter.index));
        }
        for (const DacOutput &output : m_active.dacOutputs) {
            setValue(record->diagnostics, output.index, valueAt(_previousDiagValues, output.index));
        }
    }

    // Comes after the carry-over, so that a fresh reading replaces a carried value with the same
    // index.
    if (m_simulate) {
        simulateResult(*record);
    } else {
        readDeviceResult(*record);
    }

    if (m_script) {
        try {
            // Runs before targets and outputs are taken from the same diagnostics, so what the
            // script puts there reaches the board in this pass.
            m_script->onRawRecord(record->diagnostics);
        } catch (const MeasurementScriptError &e) {
            logger().log(Log::Level::Warning,
                         QStringLiteral("Diagnostic procedure error: %1").arg(e.message()));
        }
    }

    if (!m_simulate) {
        m_controlTargets.resize(m_active.controlChannels.size());
        for (int i = 0; i < m_active.controlChannels.size(); ++i) {
            m_controlTargets[i] =
                valueAt(record->diagnostics, m_active.controlChannels.at(i).target);
        }
        sendControlTargets();
        // An output is sent only when its value is a number and differs from the last one sent:
        // 1.5, 1.5, NaN, 1.6 gives two commands, and the NaN leaves the output at 1.5.
        for (const DacOutput &output : m_active.dacOutputs) {
            const double value = valueAt(record->diagnostics, output.index);
            if (std::isnan(value)) {
                continue;
            }
            const auto last = m_lastDacValues.constFind(output.dac);
            if (last == m_lastDacValues.cend() || last.value() != value) {
                m_device->setDac(output.dac, value);
                m_lastDacValues[output.dac] = value;
            }
        }
    }

    // From here on these are the values that the next record, the store and the state file start
    // from.
    _previousDiagValues = record->diagnostics;
    publishPersistentValues();

    // The chain of board times goes on across the emission of the held record at an opmode
    // switch: results still in the line's buffer then were measured before it.
    const ptime previousTime = m_heldRecord ? m_heldRecord->time : m_previousSampleTime;
    bool joinsOldBlock = false;
    if (!std::isnan(record->duration) && !previousTime.is_special()) {
        // A simulated sample is made when it is read; the board's wait in the line's buffer.
        const ClockSync sync =
            m_simulate ? synchroniseClock(previousTime, record->receivedTime, record->duration)
                       : m_boardClock.next(previousTime, m_readClock, record->duration);
        if (sync.jumped) {
            logger().log(Log::Level::Debug,
                         QStringLiteral("Syncing clocks (%1 seconds). Don't worry!")
                             .arg(sync.differenceSeconds));
        }
        if (sync.late && !m_readingLate) {
            logger().log(Log::Level::Debug,
                         QStringLiteral("Result read %1 seconds late: its time follows the "
                                        "board's clock")
                             .arg(sync.differenceSeconds));
        }
        m_readingLate = sync.late;
        record->time = sync.sampleTime;
        joinsOldBlock = labelBySwitch(*record, sync.jumped);
    } else if (!m_simulate) {
        // No board interval links the result to the one before: it takes the computer's time,
        // but none before the previous sample's while the computer's clock stood still.
        record->time = m_boardClock.next(previousTime, m_readClock, record->duration).sampleTime;
    }
    if (!joinsOldBlock && record->hasSettled &&
        m_settledSince.measuredBefore(record->time, m_readClock.calendarMinusSteady)) {
        // Measured before the script's wait for the settling ended, read after it.
        record->hasSettled = false;
    }
    // Suppose A is held at the switch, B was measured before it and C after it. B joins the old
    // block, so A goes out as usual and B is held. C then sends B out as the end of the block and
    // finds no held record to form currents with.
    if (m_blockEndPending && !joinsOldBlock) {
        // The first result measured after the switch: the old opmode's block ends with the
        // held record.
        emitHeldRecord(true);
    }
    m_previousSampleTime = record->time;
    if (m_heldRecord) {
        RawRecord &held = *m_heldRecord;
        // The held record is passed in as changeable and is sent out only after this call, when
        // both ends of its interval are known.
        const QVector<int> resets = computeCurrents(*record, held, m_active, m_resetBlankedUntil);
        for (const int i : resets) {
            logger().log(Log::Level::Info, QStringLiteral("Detected reset of electrometer \"%1\".")
                                               .arg(m_metadata->electrometerNames.value(i)));
        }
        emit measuredRecord(m_heldRecord);
    } else {
        // The first record of a chain has no predecessor to compare with, so none of its
        // electrometers or currents count as valid.
        record->electrometerValid.fill(false);
        record->currentValid.fill(false);
    }
    m_heldRecord = std::move(record);
}

// Decides by its time whether a result belongs to the opmode before the last switch, and relabels
// it if so. Returns true only when it also joins the old block, which is the case while that
// block's end is still pending.
bool OrvoDaqInstrument::labelBySwitch(RawRecord &record, bool computerTime)
{
    if (m_switchedAt.is_special() || record.time.is_special()) {
        return false;
    }
    // A result that took the computer's time (its clock stepped) says nothing about when it was
    // measured; the results after it follow from it.
    if (computerTime || record.time >= m_switchedAt) {
        // The first result from after the switch settles the matter; clearing the time lets the
        // ones after it skip the comparison.
        m_switchedAt = ptime();
        return false;
    }
    record.opmode = m_opmodeBeforeSwitch;
    if (m_blockEndPending) {
        // Measured before the board was set up for the new opmode: a sample of the old one,
        // settled as the old one was when it was left.
        record.hasSettled =
            m_settledBeforeSwitch && !m_settledSinceBeforeSwitch.measuredBefore(
                                         record.time, m_readClock.calendarMinusSteady);
        return true;
    }
    // The block of that opmode has already ended: the result is kept as a sample of the opmode
    // it was measured in, and joins no average.
    record.hasSettled = false;
    return false;
}

// Reads one packet: the board's counter, the electrometer, parameter and control output samples in
// the order of the setup, and a command count at the end. A packet that is too short throws, which
// measure() treats like a lost connection.
void OrvoDaqInstrument::readDeviceResult(RawRecord &record)
{
    const Dravik::Result result = m_device->getResult();
    // The result's time, its steady time and the offset between the two are one reading, taken
    // as the packet was unpacked: a step of the computer's clock then falls between two results,
    // never between a time and the offset that tells whether its clock stepped.
    m_readClock = result.taken;
    const Toval::SteadyClock::time_point pc = result.taken.steady;
    if (result.values.isEmpty()) {
        throw Dravik::Error(QStringLiteral("Wrong number of channels measured (unpackResult)"));
    }
    record.receivedTime = result.taken.calendar;
    record.time = result.taken.calendar;

    const int counter = result.values.at(0);
    int difference = -1;
    if (m_lastCounter == -1) {
        if (m_counterReadingValid) {
            // A gap in the connection is counted in board ticks measured by the computer.
            const double ticks = std::chrono::duration<double>(pc - m_lastCounterReading).count() *
                                     m_active.tickFrequency +
                                 double(m_tickCount);
            if (std::isfinite(ticks)) {
                m_tickCount = static_cast<qint64>(ticks);
            }
        } else {
            m_tickCount = 0;
        }
    } else {
        // A difference of 500 at 1000 ticks per second is a duration of 0.5 seconds.
        difference = counterDifference(counter, m_lastCounter);
        // A counter that did not move gives no interval rather than an infinite current.
        record.duration = difference > 0 ? difference / m_active.tickFrequency : Toval::kNaN;
        m_tickCount += difference;
    }
    record.tickCount = m_tickCount;
    m_lastCounterReading = pc;
    m_counterReadingValid = true;
    m_lastCounter = counter;

    // An index of -1 means that no parameter is assigned. The tick parameter itself reads -1 when
    // there was no earlier counter to compare with.
    if (m_active.ticksParameter != -1) {
        setValue(record.diagnostics, m_active.ticksParameter, difference);
    }
    if (m_active.timeParameter != -1) {
        setValue(record.diagnostics, m_active.timeParameter, record.duration);
    }

    int k = 1;
    // With 4 samples a packet has 6 values, so last is 5 and k may take 1 to 4. Without this bound
    // a short packet would pass its command count off as a sample.
    const int last = result.values.size() - 1; // the processed-command count follows the samples
    const auto nextSample = [&]() -> std::uint32_t {
        if (k >= last) {
            throw Dravik::Error(QStringLiteral("Wrong number of channels measured (unpackResult)"));
        }
        return std::uint32_t(result.values.at(k++));
    };
    // The loops must run in the order in which setupDevice assigned the slots, since a sample is
    // known only by its position.
    for (const ElectrometerChannel &channel : m_active.electrometerChannels) {
        const double volts = m_device->adcToVolts(nextSample(), channel.chn);
        setValue(record.electrometers, channel.index, volts);
    }
    for (const ParameterChannel &channel : m_active.parameterChannels) {
        setValue(record.diagnostics, channel.index,
                 m_device->adcToVolts(nextSample(), channel.chn));
    }
    for (const ControlChannel &channel : m_active.controlChannels) {
        setValue(record.diagnostics, channel.index, Dravik::Device::dacToVolts(nextSample()));
    }
}

// Fills a record as readDeviceResult does, with random electrometer voltages and slowly rising
// diagnostics, then waits out the sample period in place of a board.
void OrvoDaqInstrument::simulateResult(RawRecord &record)
{
    const Toval::ClockReading now = m_clock.read();
    m_readClock = now;
    record.receivedTime = now.calendar;
    record.time = now.calendar;
    // On the steady clock: a step of the calendar must not jump the ramp.
    const double elapsedUs =
        m_attemptTime.calendar.is_special()
            ? 0.0
            : std::chrono::duration<double, std::micro>(now.steady - m_attemptTime.steady).count();

    std::uniform_int_distribution<int> distribution(0, kRandomMax);
    for (const ElectrometerChannel &channel : m_active.electrometerChannels) {
        // r runs from 0 to 32767, so the voltages lie between about -0.005 and 0.005 volts.
        const int r = distribution(m_random);
        setValue(record.electrometers, channel.index,
                 double(r - kRandomMiddle) / kRandomMax * kSimulatedVoltageSpan);
    }
    for (const ParameterChannel &channel : m_active.parameterChannels) {
        setValue(record.diagnostics, channel.index, elapsedUs * kSimulatedRampPerUs);
    }
    for (const ControlChannel &channel : m_active.controlChannels) {
        setValue(record.diagnostics, channel.index, elapsedUs * kSimulatedRampPerUs);
    }

    const int periodMs =
        std::clamp(m_active.simulatedPeriodMs, OrvoDaqSettings::kMinSimulatedPeriodMs,
                   OrvoDaqSettings::kMaxSimulatedPeriodMs);
    record.duration = periodMs / 1000.0;

    const Toval::SteadyClock::time_point pc = now.steady;
    // There is no board counter here, so the tick count always advances by the time the computer
    // measured, as it does across a connection gap for a real board.
    if (m_counterReadingValid) {
        const double ticks = std::chrono::duration<double>(pc - m_lastCounterReading).count() *
                                 m_active.tickFrequency +
                             double(m_tickCount);
        if (std::isfinite(ticks)) {
            m_tickCount = static_cast<qint64>(ticks);
        }
    } else {
        m_tickCount = 0;
        m_counterReadingValid = true;
    }
    m_lastCounterReading = pc;
    record.tickCount = m_tickCount;

    // Blocks the driver's thread for the whole period; this wait is what paces the simulation, as
    // measure() asks for its next tick without delay.
    QThread::msleep(static_cast<unsigned long>(periodMs));
}

// Converts the targets from volts to the ADC code of the channel each loop reads. A NaN or missing
// target is marked as not present, which tells it apart from a real target of zero.
void OrvoDaqInstrument::sendControlTargets()
{
    const int count = m_active.controlChannels.size();
    QVector<std::uint16_t> raw(count, 0);
    QVector<bool> present(count, false);
    for (int i = 0; i < count; ++i) {
        const double target = m_controlTargets.value(i, Toval::kNaN);
        present[i] = !std::isnan(target);
        const int input = m_active.controlChannels.at(i).input;
        if (present[i] && input >= 0 && input < m_active.parameterChannels.size()) {
            // The target field is 16 bits wide; a wider code is held at its top rather than
            // wrapped to a small one.
            raw[i] = static_cast<std::uint16_t>(std::min<std::uint32_t>(
                m_device->voltsToAdc(target, m_active.parameterChannels.at(input).chn), 0xFFFF));
        }
    }
    m_device->setControlTargets(raw, present);
}

// Sets gains, output and label of each control channel back to the configuration, and the output
// limits to the full 16-bit range, 0 to 65535.
void OrvoDaqInstrument::resetControlTable()
{
    const int count = m_active.controlChannels.size();
    m_controlTable.resize(count);
    for (int i = 0; i < count; ++i) {
        const ControlChannel &channel = m_active.controlChannels.at(i);
        ControlChannelState &entry = m_controlTable[i];
        entry.kp = channel.kp;
        entry.ki = channel.ki;
        entry.kd = channel.kd;
        entry.dacChannel = channel.dac;
        entry.label = channel.label;
        entry.rampLimit = Toval::kNaN;
        entry.outputLowerLimit = 0.0;
        entry.outputUpperLimit = 65535.0;
    }
}

double OrvoDaqInstrument::previousDiagValue(int index) const
{
    return valueAt(_previousDiagValues, index);
}

// Passes finished block records on to the script. Incomplete or provisional records and those of
// other variants are ignored, and a script error is only logged.
void OrvoDaqInstrument::newDataRecord(FullRecordPointer record)
{
    guarded("newDataRecord", [this, &record] {
        if (!record || !record->head || !record->data || record->data->provisional) {
            return;
        }
        if (!m_metadata->variant(record->head->variant).block || !m_script) {
            return;
        }
        try {
            m_script->onBlockRecord(record);
        } catch (const MeasurementScriptError &e) {
            logger().log(Log::Level::Warning,
                         QStringLiteral("Measurement procedure error: %1").arg(e.message()));
        }
    });
}

// Fills the persistent values from the state file, or from the defaults where a name is not in it,
// and prepares for a file that can be read only later.
void OrvoDaqInstrument::loadPersistentValues()
{
    m_stateFilePath = m_active.stateFile;
    QStringList names;
    for (const PersistentParameter &parameter : m_active.persistentParameters) {
        names.append(parameter.name);
    }
    m_stateKeeper = std::make_unique<OrvoDaqStateKeeper>(m_stateFilePath, names, this, &logger());
    const OrvoDaqStateKeeper::Reading reading = m_stateKeeper->readAtLoad();
    if (!m_stateKeeper->isKept()) {
        // An empty path also switches off the carry-over of values from record to record in
        // measureStep.
        m_stateFilePath.clear();
    }
    for (const PersistentParameter &parameter : m_active.persistentParameters) {
        setValue(_previousDiagValues, parameter.index,
                 reading.values.value(parameter.name, parameter.defaultValue));
    }
    // Values read only later, once the disk answered, take the place of the defaults the
    // measurement began with; a value changed meanwhile is newer and stays.
    m_stateKeeper->setLateRead([this](const QMap<QString, double> &saved) {
        // A value still equal to its default is taken as untouched. With default 1.0 and 2.5 in
        // the file, a held 1.0 becomes 2.5, while a 1.2 set in the meantime stays.
        for (const PersistentParameter &parameter : m_active.persistentParameters) {
            const auto value = saved.constFind(parameter.name);
            if (value != saved.cend() &&
                sameValue(valueAt(_previousDiagValues, parameter.index), parameter.defaultValue)) {
                setValue(_previousDiagValues, parameter.index, value.value());
            }
        }
        // The store still shows the defaults and the file lacks the newer values, so both are
        // brought up to date once the two sets are merged.
        publishPersistentValues();
        savePersistentValues();
    });
}

// Collects the values by name, as the file must not depend on parameter indexes. A parameter
// without a value is included as NaN.
QMap<QString, double> OrvoDaqInstrument::persistentValues() const
{
    QMap<QString, double> values;
    for (const PersistentParameter &parameter : m_active.persistentParameters) {
        values.insert(parameter.name, valueAt(_previousDiagValues, parameter.index));
    }
    return values;
}

void OrvoDaqInstrument::savePersistentValues()
{
    m_stateKeeper->save(persistentValues());
}

} // namespace Spectrometer

#include "moc_orvodaq_instrument.cpp"
