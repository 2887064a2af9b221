/*
 * Warns from its own thread when a step of the load stays open longer than m_silent, and reports
 * the total time once such a step ends. Step objects open and close the steps; m_what, m_began and
 * m_said are shared under m_mutex, and an empty m_what means that no step is open.
 */
#include "setup/measurement_setup_watch.h"

#include <chrono>

namespace Spectrometer {

namespace {

qint64 wholeSeconds(std::chrono::steady_clock::duration span)
{
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

} // namespace

// The thread starts within the initializer list, so whatever run() uses must be declared before
// m_thread.
MeasurementSetupWatch::MeasurementSetupWatch(Log::Logger &logger, int silentMs)
    : m_logger(logger), m_silent(silentMs), m_thread([this] { run(); })
{
}

MeasurementSetupWatch::~MeasurementSetupWatch()
{
    end();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so run() cannot miss the wake-up between testing m_done and
        // waiting.
        m_done = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

MeasurementSetupWatch::Step::Step(MeasurementSetupWatch *watch, const QString &what)
    : m_watch(watch)
{
    // A null watch makes the step do nothing.
    if (m_watch) {
        m_watch->begin(what);
    }
}

MeasurementSetupWatch::Step::~Step()
{
    if (m_watch) {
        m_watch->end();
    }
}

void MeasurementSetupWatch::begin(const QString &what)
{
    // Steps do not nest: a new one closes the one still open, whose own Step then ends whatever is
    // open at its destruction.
    end();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_what = what;
        m_began = Clock::now();
        m_said = false;
    }
    m_changed.notify_all();
}

void MeasurementSetupWatch::end()
{
    QString answered;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_what.isEmpty()) {
            return;
        }
        if (m_said) {
            answered = QStringLiteral("%1 answered after %2 s")
                           .arg(m_what)
                           .arg(wholeSeconds(Clock::now() - m_began));
        }
        m_what.clear();
    }
    m_changed.notify_all();
    if (!answered.isEmpty()) {
        m_logger.log(Log::Level::Notice, answered);
    }
}

void MeasurementSetupWatch::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_done) {
        if (m_what.isEmpty() || m_said) {
            m_changed.wait(lock);
            continue;
        }
        const Clock::time_point due = m_began + m_silent;
        // Checked afresh after each wake-up, since a wait may end early or a newer step may have
        // moved m_began.
        if (Clock::now() < due) {
            m_changed.wait_until(lock, due);
            continue;
        }
        // Set before unlocking, so a step is warned of once and an end() during the logging still
        // reports its answer.
        m_said = true;
        const QString line = QStringLiteral("%1 has not answered for %2 s")
                                 .arg(m_what)
                                 .arg(wholeSeconds(Clock::now() - m_began));
        // Not under the lock: a listener may be slow, and the loading thread must not wait on it.
        lock.unlock();
        m_logger.log(Log::Level::Warning, line);
        lock.lock();
    }
}

} // namespace Spectrometer
