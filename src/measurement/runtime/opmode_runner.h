#pragma once

// Follows the configured opmode cycle in real time and handles single-opmode, forced-offset and
// disabled-offset requests; tells its instrument which opmode to measure.

#include "measurement/runtime/opmode_cycle.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

namespace Spectrometer {

class OpmodeRunner : public QObject
{
    Q_OBJECT

public:
    // The current UTC time with microsecond resolution; replaceable so that tests need not wait.
    using Clock = std::function<boost::posix_time::ptime()>;

    explicit OpmodeRunner(QObject *parent = nullptr);
    ~OpmodeRunner() override;

    // Takes effect at the next start, tick or measureSequence; emits nothing.
    void setCycle(const Spectrometer::OpmodeCycle &cycle);
    void setOffsetOpmode(const QString &opmode, int seconds);
    void emitStatus(const QString &opmode, boost::posix_time::ptime begin,
                    boost::posix_time::ptime end, bool forced);

    void setClock(Clock clock);

    const OpmodeCycle &cycle() const { return m_cycle; }
    bool isRunning() const { return m_running; }
    bool isSingleMode() const { return m_singleMode; }
    bool isTimerActive() const { return m_timer.isActive(); }
    // Milliseconds of the last arming of the switch timer.
    int timerInterval() const { return m_timer.interval(); }

    // Least remaining time of a step worth entering.
    static constexpr std::int64_t kMarginUs = 10'000'000;

signals:
    void statusChanged(Spectrometer::OpmodeStatus status);
    void requestOpmode(QString opmode);

public slots:
    void start();
    void stop();
    void setOffsetDisabled(bool a);
    void forceOffset();
    // A negative number of seconds measures indefinitely, 0 returns to the cycle.
    void measureSingleMode(const QString &opmodeName, int seconds);
    void measureSingleMode(const QString &opmodeName);
    void measureSequence();
    void tick();

private:
    boost::posix_time::ptime now() const;
    // Fires 10 ms after e; interval clamped to the timer's range. No timer for not_a_date_time.
    void armFor(boost::posix_time::ptime e, boost::posix_time::ptime current);
    void armMs(std::int64_t ms);

    Log::Logger m_logger;
    QTimer m_timer;
    Clock m_clock;
    bool m_running = false;
    bool m_singleMode = false;
    QString m_singleOpmode;
    boost::posix_time::ptime m_singleEnd;
    QString m_offsetOpmode;
    int m_offsetDuration = 0; // seconds
    boost::posix_time::time_duration m_margin;
    OpmodeCycle m_cycle;
};

} // namespace Spectrometer
