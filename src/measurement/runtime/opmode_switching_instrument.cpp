/*
 * Drives an instrument through single-shot timer ticks: while connecting, a tick runs one
 * initialising step, while measuring, one measuring step. These steps are virtual and run guarded,
 * so one that throws is logged and leads back to connecting. Opmode choice is left to a runner,
 * whose requests come back as startOpmode calls. Here the state is set only after a failure; other
 * changes come from drivers through setState.
 */
#include "measurement/runtime/opmode_switching_instrument.h"

#include "toval/safety_net.h"

namespace Spectrometer {

namespace {

// As after a lost connection.
constexpr int kRestartDelayMs = 1000;

} // namespace

OpmodeSwitchingInstrument::OpmodeSwitchingInstrument(QObject *parent)
    : AbstractInstrument(parent), m_logger(Log::rootLogger(), QStringLiteral("instrument")),
      m_timer(this), m_runner(this)
{
    // Single shot: a step that wants another tick must call startTimer again.
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&OpmodeSwitchingInstrument::tick));
    connect(&m_runner, &OpmodeRunner::requestOpmode, this, [this](const QString &opmode) {
        // A throw here is only logged; unlike a failed tick step, it does not restart the
        // connection.
        guarded("startOpmode", [&] { startOpmode(opmode); });
    });
    connect(&m_runner, &OpmodeRunner::statusChanged, this,
            &AbstractInstrument::sequenceStatusChanged);
}

OpmodeSwitchingInstrument::~OpmodeSwitchingInstrument() = default;

InstrumentState OpmodeSwitchingInstrument::state() const
{
    return m_state;
}

void OpmodeSwitchingInstrument::setState(InstrumentState state)
{
    m_state = state;
    emit stateChanged(state);
}

void OpmodeSwitchingInstrument::startTimer(int msec)
{
    // Counting up outdates ticks already queued with the old number: armed at 4, re-armed at 5, a
    // late tick(4) is dropped.
    ++m_timerGeneration;
    m_timer.start(msec < 0 ? 0 : msec);
}

void OpmodeSwitchingInstrument::stopTimer()
{
    ++m_timerGeneration;
    m_timer.stop();
}

bool OpmodeSwitchingInstrument::guarded(const char *what, const std::function<void()> &step)
{
    return Toval::runSafely(m_logger, what, step);
}

void OpmodeSwitchingInstrument::restartAfterFailure()
{
    // Guarded too, so that a failing clean-up cannot keep the retry from being armed.
    guarded("finishMeasurement", [this] { finishMeasurement(); });
    setState(InstrumentState::Connecting);
    startTimer(kRestartDelayMs);
}

void OpmodeSwitchingInstrument::start()
{
    if (m_state != InstrumentState::Stopped) {
        return;
    }
    m_logger.log(Log::Level::Notice, QStringLiteral("Starting measurement"));
    stopTimer();
    if (!guarded("initializeMeasurement", [this] { initializeMeasurement(); })) {
        restartAfterFailure();
    }
}

void OpmodeSwitchingInstrument::stop()
{
    if (m_state == InstrumentState::Stopped) {
        return;
    }
    stopTimer();
    guarded("finishMeasurement", [this] { finishMeasurement(); });
    m_logger.log(Log::Level::Notice, QStringLiteral("Measurements stopped"));
}

void OpmodeSwitchingInstrument::setOffsetDisabled(bool a)
{
    m_runner.setOffsetDisabled(a);
}

void OpmodeSwitchingInstrument::forceOffset()
{
    m_runner.forceOffset();
}

void OpmodeSwitchingInstrument::measureSingleMode(const QString &opmodeName, int seconds)
{
    // Does nothing unless stopped, so a running measurement keeps its connection and only the
    // runner's mode changes.
    start();
    m_runner.measureSingleMode(opmodeName, seconds);
}

void OpmodeSwitchingInstrument::measureSingleMode(const QString &opmodeName)
{
    measureSingleMode(opmodeName, -1);
}

void OpmodeSwitchingInstrument::measureSequence()
{
    start();
    m_runner.measureSequence();
}

void OpmodeSwitchingInstrument::tick()
{
    // Stays true when stopped: no step runs, nothing restarts, and only afterTick follows.
    bool done = true;
    if (m_state == InstrumentState::Connecting) {
        done = guarded("initializeMeasurement", [this] { initializeMeasurement(); });
    } else if (m_state == InstrumentState::Measuring) {
        done = guarded("measure", [this] { measure(); });
    }
    if (!done) {
        restartAfterFailure();
    }
    guarded("afterTick", [this] { afterTick(); });
}

void OpmodeSwitchingInstrument::tick(int id)
{
    if (id == m_timerGeneration) {
        tick();
    }
}

} // namespace Spectrometer

#include "moc_opmode_switching_instrument.cpp"
