#pragma once

// Says what a setup's load waits for. The load reads the setup file, the package and the
// inverters on one thread; a file or folder whose disk does not answer holds that thread, which
// then cannot say so itself. Each such step is named while it runs, and a thread of the watch's
// own logs a step that has not ended within silentMs as a warning, and once it ends, after how
// long.

#include "toval/logger.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Spectrometer {

class MeasurementSetupWatch final
{
public:
    // As soon as a data folder or a state file that does not answer is said.
    static constexpr int kSilentMs = 5000;

    // Logs through `logger`, which outlives the watch.
    explicit MeasurementSetupWatch(Log::Logger &logger, int silentMs = kSilentMs);
    // Ends the watch's thread, which never waits for a disk.
    ~MeasurementSetupWatch();
    MeasurementSetupWatch(const MeasurementSetupWatch &) = delete;
    MeasurementSetupWatch &operator=(const MeasurementSetupWatch &) = delete;

    // One step of the load while it lives: `what` names the file or folder as a sentence's
    // subject ("The inverters folder /m/inverters"). Steps do not nest: a new one ends the last.
    class Step final
    {
    public:
        // A null watch watches nothing.
        Step(MeasurementSetupWatch *watch, const QString &what);
        ~Step();
        Step(const Step &) = delete;
        Step &operator=(const Step &) = delete;

    private:
        MeasurementSetupWatch *m_watch; // not owned
    };

private:
    using Clock = std::chrono::steady_clock;

    void begin(const QString &what);
    void end();
    void run();

    Log::Logger &m_logger;
    const std::chrono::milliseconds m_silent;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex: the step under way (empty: none), when it began, whether its silence
    // was said, and whether the watch ends.
    QString m_what;
    Clock::time_point m_began;
    bool m_said = false;
    bool m_done = false;
    std::thread m_thread;
};

} // namespace Spectrometer
