/*
 * Decides when the instrument changes opmode and announces it through requestOpmode and
 * statusChanged. One timer waits for the end of whatever runs, and tick() then moves on and arms
 * it again. A single opmode, forced offsets included, takes precedence over the cycle; when its
 * time is up, the cycle resumes at the step the clock calls for, not where it was left. Opmodes
 * are requested only while running, but a single opmode chosen earlier is kept for start().
 */
#include "measurement/runtime/opmode_runner.h"

#include "toval/utc_now.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QThread>

#include <algorithm>
#include <climits>
#include <utility>

namespace Spectrometer {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

namespace {

// The wait is cut to whole milliseconds, so without this addition the timer could fire just before
// the end and find the step still running.
constexpr std::int64_t kSwitchDelayMs = 10; // the timer fires this long after a planned end

} // namespace

OpmodeRunner::OpmodeRunner(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("sequence runner")),
      m_timer(this), m_clock(&Toval::utcNow), m_margin(microseconds(kMarginUs))
{
    // Each tick arms the next wait itself. Qt's default coarse timer may be off by up to 5%, which
    // is 500 ms on a 10 s step, hence the precise type.
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &OpmodeRunner::tick);
}

OpmodeRunner::~OpmodeRunner()
{
    LOG_TRACE() << "opmode runner destroyed";
}

// Replaces the source of the times that decisions are based on; the timer still waits in real
// time.
void OpmodeRunner::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

ptime OpmodeRunner::now() const
{
    return m_clock();
}

// The copy brings its own skipOffsets, which replaces what setOffsetDisabled() last set.
void OpmodeRunner::setCycle(const OpmodeCycle &cycle)
{
    m_cycle = cycle;
    m_cycle.restart(now());
}

void OpmodeRunner::setOffsetOpmode(const QString &opmode, int seconds)
{
    m_offsetOpmode = opmode;
    m_offsetDuration = seconds;
}

void OpmodeRunner::emitStatus(const QString &opmode, ptime begin, ptime end, bool forced)
{
    OpmodeStatus status;
    status.opmode = opmode;
    status.begin = begin;
    status.end = end;
    status.forced = forced;
    status.offsetDisabled = m_cycle.valid && m_cycle.skipOffsets;
    emit statusChanged(status);
}

// INT_MAX milliseconds are about 24.8 days, so a 30-day step takes two waits. A time already past
// gives 0 and fires at once.
void OpmodeRunner::armMs(std::int64_t ms)
{
    // Weeks-long steps exceed the timer's range; an early tick simply re-arms.
    m_timer.start(static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX)));
}

void OpmodeRunner::armFor(ptime e, ptime current)
{
    // An indefinite end arms nothing, but a wait already under way is not cancelled here.
    if (e.is_special() || current.is_special()) {
        return;
    }
    armMs((e - current).total_milliseconds() + kSwitchDelayMs);
}

void OpmodeRunner::start()
{
    if (m_running) {
        return;
    }
    m_running = true;
    const ptime t = now();
    // The end of a single opmode counts from when it was chosen: 60 s chosen 20 s before the start
    // run for 40 s more. One that has already run out gives way to the cycle.
    if (m_singleMode && (m_singleEnd.is_not_a_date_time() || t < m_singleEnd)) {
        emit requestOpmode(m_singleOpmode);
        armFor(m_singleEnd, t);
        emitStatus(m_singleOpmode, t, m_singleEnd, true);
        return;
    }
    if (m_cycle.valid) {
        m_cycle.advanceTo(t, m_margin);
        armFor(m_cycle.end, t);
        // The step is usually joined part way through, so the status begins at t; a regular switch
        // in tick() reports the step's own begin.
        emitStatus(m_cycle.opmode, t, m_cycle.end, false);
        emit requestOpmode(m_cycle.opmode);
        return;
    }
    // With nothing to measure, this takes back m_running and publishes an empty status.
    stop();
}

// The chosen single opmode and its end are kept, so a later start() can still take it up.
void OpmodeRunner::stop()
{
    m_running = false;
    m_timer.stop();
    emitStatus(QString(), ptime(), ptime(), false);
}

void OpmodeRunner::measureSingleMode(const QString &opmodeName, int seconds)
{
    if (QThread::currentThread() != thread()) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Possible software bug: opmode runner was called from a "
                                    "different thread (measureSingleOpmode)"));
    }
    if (seconds == 0) {
        measureSequence();
        return;
    }
    m_singleOpmode = opmodeName;
    m_singleMode = true;
    if (m_running) {
        emit requestOpmode(opmodeName);
        if (seconds > 0) {
            // Widened before multiplying, because an int would overflow above 2,147,483 seconds.
            // For 60 s the wait is 60010 ms.
            armMs(std::int64_t(seconds) * 1000 + kSwitchDelayMs);
        } else {
            // Cancels the wait for the end of the previous step, since an indefinite opmode has no
            // switch to wait for.
            m_timer.stop();
        }
    }
    const ptime t = now();
    if (seconds < 0) {
        m_singleEnd = ptime();
        emitStatus(opmodeName, t, ptime(), true);
        m_logger.log(Log::Level::Info,
                     QStringLiteral("Measuring in %1 mode indefinitely").arg(opmodeName));
    } else {
        m_singleEnd = t + boost::posix_time::seconds(seconds);
        emitStatus(opmodeName, t, m_singleEnd, true);
        m_logger.log(
            Log::Level::Info,
            QStringLiteral("Measuring in %1 mode for %2 seconds").arg(opmodeName).arg(seconds));
    }
}

void OpmodeRunner::measureSingleMode(const QString &opmodeName)
{
    measureSingleMode(opmodeName, -1);
}

void OpmodeRunner::measureSequence()
{
    if (QThread::currentThread() != thread()) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Possible software bug: measurement manager was called "
                                    "from a different thread (measureSequence)"));
    }
    m_logger.log(Log::Level::Info, QStringLiteral("Measuring configured cycle"));
    LOG_TRACE() << "measureSequence";
    m_singleMode = false;
    const ptime t = now();
    m_cycle.advanceTo(t, m_margin);
    if (m_running) {
        // Requested even when the cycle is still at the same step, because a single opmode may
        // have been running in its place.
        emit requestOpmode(m_cycle.opmode);
        armFor(m_cycle.end, t);
        emitStatus(m_cycle.opmode, t, m_cycle.end, false);
    }
}

void OpmodeRunner::tick()
{
    LOG_TRACE() << "tick";
    if (!m_running) {
        return;
    }
    ptime t = now();
    if (m_singleMode) {
        if (m_singleEnd.is_not_a_date_time()) {
            return;
        }
        // Reached after a wait that was cut to the timer's range; the rest is waited for now.
        if (t < m_singleEnd) {
            armFor(m_singleEnd, t);
            return;
        }
        m_singleMode = false;
        if (m_cycle.valid) {
            m_cycle.advanceTo(t, m_margin);
            emit requestOpmode(m_cycle.opmode);
            armFor(m_cycle.end, t);
            emitStatus(m_cycle.opmode, t, m_cycle.end, false);
        } else {
            emitStatus(QString(), ptime(), ptime(), false);
        }
        return;
    }
    if (!m_cycle.end.is_special() && t > m_cycle.end) {
        LOG_TRACE() << "missed switch by" << (t - m_cycle.end).total_milliseconds() << "msec";
    }
    // After an early tick the step is unchanged, so nothing is requested and the timer is only
    // armed again.
    if (m_cycle.advanceTo(t, m_margin)) {
        emit requestOpmode(m_cycle.opmode);
    }
    // Slots connected directly to requestOpmode run inside the emit and may take time, so the wait
    // is computed from a fresh reading.
    t = now();
    armFor(m_cycle.end, t);
    emitStatus(m_cycle.opmode, m_cycle.begin, m_cycle.end, false);
}

void OpmodeRunner::setOffsetDisabled(bool a)
{
    m_logger.log(Log::Level::Info, a ? QStringLiteral("Disabled configured offset measurements")
                                     : QStringLiteral("Enabled configured offset measurements"));
    // Stored even when stopped or in a single opmode, and applied when the cycle next advances.
    m_cycle.skipOffsets = a;
    if (m_running && !m_singleMode && m_cycle.valid) {
        const ptime t = now();
        // Disabling offsets during an offset step leaves that step at once. During another step
        // with enough time left nothing changes, and the timer keeps its wait.
        if (m_cycle.advanceTo(t, m_margin)) {
            emit requestOpmode(m_cycle.opmode);
            armFor(m_cycle.end, t);
            emitStatus(m_cycle.opmode, t, m_cycle.end, false);
        }
    }
}

void OpmodeRunner::forceOffset()
{
    m_logger.log(Log::Level::Info, QStringLiteral("Running forced offset measurement"));
    if (!m_offsetOpmode.isEmpty() && m_offsetDuration > 0) {
        // Runs as an ordinary single opmode, so the cycle returns by itself when the duration is
        // over.
        measureSingleMode(m_offsetOpmode, m_offsetDuration);
    } else {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Offset opmode name or duration not configured."));
    }
}

} // namespace Spectrometer

#include "moc_opmode_runner.cpp"
