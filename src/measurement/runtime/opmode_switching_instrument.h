#pragma once

// Base of drivers that switch their instrument's opmodes themselves: a tick timer, a small state
// machine (connecting, measuring) and an opmode runner that follows the configured cycle.

#include "measurement/runtime/abstract_instrument.h"
#include "measurement/runtime/opmode_runner.h"
#include "toval/logger.h"

#include <QString>
#include <QTimer>

#include <functional>

namespace Spectrometer {

class OpmodeSwitchingInstrument : public AbstractInstrument
{
    Q_OBJECT

public:
    explicit OpmodeSwitchingInstrument(QObject *parent = nullptr);
    ~OpmodeSwitchingInstrument() override;

    Spectrometer::InstrumentState state() const override;

    OpmodeRunner *runner() { return &m_runner; }
    int timerGeneration() const { return m_timerGeneration; }

public slots:
    void start() override;
    void stop() override;
    void setOffsetDisabled(bool a) override;
    void forceOffset() override;
    void measureSingleMode(const QString &opmodeName, int seconds) override;
    void measureSingleMode(const QString &opmodeName);
    void measureSequence() override;
    // Switch the instrument to this opmode; the runner's requestOpmode reaches it.
    virtual void startOpmode(const QString &opmodeName) = 0;
    void tick();
    // Dropped unless id is the current timer generation, so a late queued tick of a timer that
    // has since been stopped or re-armed does nothing.
    void tick(int id);

protected:
    // One step of connecting and initialising; called by start and by ticks while Connecting.
    virtual void initializeMeasurement() = 0;
    virtual void finishMeasurement() = 0;
    // One step of measuring; called by ticks while Measuring.
    virtual void measure() = 0;
    // Runs at the end of every tick, once the next tick is armed.
    virtual void afterTick() {}

    // Emits stateChanged also when the state did not change.
    void setState(Spectrometer::InstrumentState state);
    void startTimer(int msec);
    void stopTimer();
    bool isTimerActive() const { return m_timer.isActive(); }
    // Named "instrument", under the root logger.
    Log::Logger &logger() { return m_logger; }
    // Runs a step of the driver; any exception is logged as "Unexpected error in <what>: ..."
    // and the event loop goes on. False when the step threw.
    bool guarded(const char *what, const std::function<void()> &step);

private:
    // After an unexpected error in a connecting or measuring step: starts over as after a lost
    // connection, so that the driver never waits for a tick that no timer will bring.
    void restartAfterFailure();

    Log::Logger m_logger;
    QTimer m_timer;
    Spectrometer::InstrumentState m_state = InstrumentState::Stopped;
    int m_timerGeneration = 0;
    OpmodeRunner m_runner;
};

} // namespace Spectrometer
