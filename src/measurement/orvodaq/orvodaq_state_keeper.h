#pragma once

// The Orvo driver's state file: the persistent values, kept in an INI file beside the setup,
// through the shared StateKeeper (file jobs off the driver's thread, a held disk said, unread
// values never written over). This adds the INI form: the named numbers are read, and written
// into the file with its other keys and sections kept.

#include "measurement/runtime/state_keeper.h"
#include "toval/logger.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace Spectrometer {

class OrvoDaqStateKeeper final
{
public:
    using Found = StateKeeper::Found;

    struct Reading
    {
        Found found = Found::Values;
        // The finite numbers stored under the names asked for.
        QMap<QString, double> values;
        // Lines that hold no setting.
        int damagedLines = 0;
        // Why the file was not read, without its name; empty when it was.
        QString reason;
    };

    // `path` empty: no state file. `owner` is the driver: its thread is the keeper's, its timers
    // and file answers are the keeper's; `logger` is the driver's.
    OrvoDaqStateKeeper(QString path, QStringList names, QObject *owner, Log::Logger *logger);

    // The first read, on the calling thread (the load's): the values to start with. A file that
    // could not be read is said, and read again from the first save on.
    Reading readAtLoad();
    // False once there is no file to keep the values in.
    [[nodiscard]] bool isKept() const { return m_keeper.isKept(); }
    // Called with the saved values once a file that could not be read at the load has been read.
    void setLateRead(std::function<void(const QMap<QString, double> &)> lateRead);

    // The owner's thread: writes `values` when they differ from those last written or read, as
    // a file job; never waits. While a write is still on its way the newest values wait for it.
    void save(const QMap<QString, double> &values);
    // The owner's end: the last values, when changed, go to the disk without an answer (the
    // program's end waits for them within its bound); a write still held by the disk is said.
    void saveAtEnd(const QMap<QString, double> &values);

    // Tests: how long a write may take before its disk is said not to answer, and the first wait
    // before a file that could not be read is read again.
    void setSilentMs(int ms) { m_keeper.setSilentMs(ms); }
    void setRetryMs(int ms) { m_keeper.setRetryMs(ms); }

    static constexpr int kSilentMs = StateKeeper::kSilentMs;
    static constexpr int kFirstRetryMs = StateKeeper::kFirstRetryMs;
    static constexpr int kLastRetryMs = StateKeeper::kLastRetryMs;

private:
    StateKeeper m_keeper;
};

} // namespace Spectrometer
