#pragma once

// The Orvo driver's state file: the persistent values, kept in an INI file beside the setup. The
// driver's thread never waits for its disk: after the first read (at the load, on the loader's
// thread) every read and write is a file job on the file's own lane, and the driver goes on
// measuring. A write the disk does not answer is said within seconds and the values of later
// saves wait for it, one write at most in flight; values that could not be read (the disk
// failed, not a missing file) are never written over until they have been read, which is tried
// again at growing intervals.

#include "toval/logger.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

class QTimer;

namespace Spectrometer {

class OrvoDaqStateKeeper final
{
public:
    // What stands at the name.
    enum class Found
    {
        Values,   // a file that was read, or nothing yet: the values below (maybe none) hold
        Unread,   // the disk refused or failed: the saved values are unknown and kept
        NotAFile, // something that is no file to keep values in: nothing is read or written
    };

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
    ~OrvoDaqStateKeeper();
    OrvoDaqStateKeeper(const OrvoDaqStateKeeper &) = delete;
    OrvoDaqStateKeeper &operator=(const OrvoDaqStateKeeper &) = delete;

    // The first read, on the calling thread (the load's): the values to start with. A file that
    // could not be read is said, and read again from the first save on.
    Reading readAtLoad();
    // False once there is no file to keep the values in.
    [[nodiscard]] bool isKept() const { return !m_path.isEmpty(); }
    // Called with the saved values once a file that could not be read at the load has been read.
    void setLateRead(std::function<void(const QMap<QString, double> &)> lateRead)
    {
        m_lateRead = std::move(lateRead);
    }

    // The owner's thread: writes `values` when they differ from those last written or read, as
    // a file job; never waits. While a write is still on its way the newest values wait for it.
    void save(const QMap<QString, double> &values);
    // The owner's end: the last values, when changed, go to the disk without an answer (the
    // program's end waits for them within its bound); a write still held by the disk is said.
    void saveAtEnd(const QMap<QString, double> &values);

    // Tests: how long a write may take before its disk is said not to answer, and the first wait
    // before a file that could not be read is read again.
    void setSilentMs(int ms) { m_silentMs = ms; }
    void setRetryMs(int ms);

    static constexpr int kSilentMs = 5'000;
    static constexpr int kFirstRetryMs = 10'000;
    static constexpr int kLastRetryMs = 600'000;

private:
    struct WriteResult
    {
        bool written = false;
        QString error;
    };

    static Reading read(const QString &path, const QStringList &names);
    static WriteResult write(const QString &path, const QMap<QString, double> &values);
    // The owner's thread, once a second while a write or a read is on its way or due.
    void watch();
    void armWatch();
    void startWrite();
    void startRead();
    void written(const WriteResult &result);
    void readAgain(const Reading &reading);
    void sayUnread(const QString &reason);
    [[nodiscard]] bool differs(const QMap<QString, double> &values) const;
    [[nodiscard]] qint64 elapsedMs(std::chrono::steady_clock::time_point since) const;

    QString m_path;
    QStringList m_names;
    QPointer<QObject> m_owner;
    Log::Logger *m_logger;
    QTimer *m_watch = nullptr;
    std::function<void(const QMap<QString, double> &)> m_lateRead;
    // As last written to or read from the file.
    QMap<QString, double> m_saved;
    // The newest values asked to be saved; written when they differ from m_saved.
    QMap<QString, double> m_wanted;
    bool m_hasWanted = false;
    // The saved values are unknown: nothing is written until they have been read.
    bool m_unread = false;
    bool m_readRunning = false;
    std::chrono::steady_clock::time_point m_nextRead;
    bool m_writeRunning = false;
    std::chrono::steady_clock::time_point m_writeBegan;
    bool m_silenceSaid = false;
    int m_silentMs = kSilentMs;
    int m_firstRetryMs = kFirstRetryMs;
    int m_retryMs = kFirstRetryMs;
};

} // namespace Spectrometer
