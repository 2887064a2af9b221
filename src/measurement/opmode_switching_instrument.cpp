/*
 * Drives a measurement by a state machine on a single-shot timer. A tick while Connecting runs
 * initializeMeasurement again, and one while Measuring runs measure. The runner asks for opmodes
 * by signal, which leads to startOpmode. These steps and finishMeasurement run through guarded, so
 * a standard or Toval exception is logged and does not reach the event loop.
 */
#include "measurement/opmode_switching_instrument.h"

#include "toval/errors.h"

#include <exception>

namespace Spectrometer {

OpmodeSwitchingInstrument::OpmodeSwitchingInstrument(QObject *parent)
    : AbstractInstrument(parent), m_logger(Log::rootLogger(), QStringLiteral("instrument")),
      m_timer(this), m_runner(this)
{
    // One start gives one tick, so polling goes on only if startTimer is called again.
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, qOverload<>(&OpmodeSwitchingInstrument::tick));
    connect(&m_runner, &OpmodeRunner::requestOpmode, this, [this](const QString &opmode) {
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
    // Makes ids taken before this call stale: with the counter now at 5, tick(4) does nothing and
    // tick(5) runs.
    ++m_timerGeneration;
    m_timer.start(msec < 0 ? 0 : msec);
}

void OpmodeSwitchingInstrument::stopTimer()
{
    ++m_timerGeneration;
    m_timer.stop();
}

// Leaves the state and timer as they were when the step threw; exceptions of other types pass
// through.
void OpmodeSwitchingInstrument::guarded(const char *what, const std::function<void()> &step)
{
    try {
        step();
    } catch (const Toval::Exception &e) {
        m_logger.log(
            3, QStringLiteral("Unexpected error in %1: %2").arg(QLatin1String(what), e.message()));
    } catch (const std::exception &e) {
        m_logger.log(3, QStringLiteral("Unexpected error in %1: %2")
                            .arg(QLatin1String(what), QString::fromLocal8Bit(e.what())));
    }
}

void OpmodeSwitchingInstrument::start()
{
    if (m_state != InstrumentState::Stopped) {
        return;
    }
    m_logger.log(5, QStringLiteral("Starting measurement"));
    // Drops a pending tick so that it cannot run initializeMeasurement a second time.
    stopTimer();
    guarded("initializeMeasurement", [this] { initializeMeasurement(); });
}

void OpmodeSwitchingInstrument::stop()
{
    if (m_state == InstrumentState::Stopped) {
        return;
    }
    stopTimer();
    guarded("finishMeasurement", [this] { finishMeasurement(); });
    m_logger.log(5, QStringLiteral("Measurements stopped"));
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
    // Does nothing if already running. A logged failure in initialisation does not keep the
    // request from the runner.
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
    // In other states a late tick is ignored.
    if (m_state == InstrumentState::Connecting) {
        guarded("initializeMeasurement", [this] { initializeMeasurement(); });
    } else if (m_state == InstrumentState::Measuring) {
        guarded("measure", [this] { measure(); });
    }
}

void OpmodeSwitchingInstrument::tick(int id)
{
    if (id == m_timerGeneration) {
        tick();
    }
}

} // namespace Spectrometer
