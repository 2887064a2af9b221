#pragma once

// A state file beside the setup: the persistent values of a measurement, kept for the next run.
// The owner's thread (a driver's, or the variable store's) never waits for the file's disk: after
// the first read (at the load, on the loader's thread) every read and write is a file job on the
// file's own lane, and the measurement goes on. A write the disk does not answer is said within
// seconds and the values of later saves wait for it, one write at most in flight; values that
// could not be read (the disk failed, not a missing file) are never written over until they have
// been read, which is tried again at growing intervals. Each family says how its values stand in
// the file (StateFileFormat).

#include "toval/logger.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>

class QTimer;

namespace Spectrometer {

// How one family's values stand in its state file. parse and compose run on the file's lane, on
// a thread of its own, and may outlive the keeper: they hold copies, never a reference to an
// object that may go away. Either may throw; the read or the write then fails with its message.
struct StateFileFormat
{
    struct Parsed
    {
        QVariantMap values;
        // Lines that hold no value, passed over.
        int damagedLines = 0;
    };

    // The values of the file's bytes; empty bytes for a file not there yet.
    std::function<Parsed(const QByteArray &bytes)> parse;
    // The file's new bytes, holding `values`; `old` is what the file holds now when
    // keepsOtherContent is set (what it holds beside the values is kept), else empty.
    std::function<QByteArray(const QByteArray &old, const QVariantMap &values)> compose;
    bool keepsOtherContent = false;
    // On the owner's thread: whether values asked to be saved differ from those in the file.
    std::function<bool(const QVariantMap &saved, const QVariantMap &wanted)> differs;
};

class StateKeeper final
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
        QVariantMap values;
        int damagedLines = 0;
        // Why the file was not read (or its bytes not understood), without its name; empty when
        // it was.
        QString reason;
    };

    // `path` empty: no state file. `owner`'s thread is the keeper's, and file answers go to it;
    // `logger` says what happens to the file.
    StateKeeper(QString path, StateFileFormat format, QObject *owner, Log::Logger *logger);
    ~StateKeeper();
    StateKeeper(const StateKeeper &) = delete;
    StateKeeper &operator=(const StateKeeper &) = delete;

    // The first read, on the calling thread (the load's), which waits for the disk: the values to
    // start with. A file that could not be read is said, and read again from the first save on.
    Reading readAtLoad();
    // False once there is no file to keep the values in.
    [[nodiscard]] bool isKept() const { return !m_path.isEmpty(); }
    // Called with the saved values once a file that could not be read at the load has been read.
    void setLateRead(std::function<void(const QVariantMap &)> lateRead)
    {
        m_lateRead = std::move(lateRead);
    }
    // Called when values given to save() did not reach the file: the write failed, or the saved
    // values are still unread. The next save tries again.
    void setUnsaved(std::function<void()> unsaved) { m_unsaved = std::move(unsaved); }

    // The owner's thread: writes `values` when they differ from those last written or read, as
    // a file job; never waits. While a write is still on its way the newest values wait for it.
    void save(const QVariantMap &values);
    // The owner's end, on any thread: the last values, when changed, go to the disk without an
    // answer (the program's end waits for them within its bound); a write still held by the disk
    // is said.
    void saveAtEnd(const QVariantMap &values);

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

    static Reading read(const QString &path, const StateFileFormat &format);
    static WriteResult write(const QString &path, const StateFileFormat &format,
                             const QVariantMap &values);
    // The owner's thread, once a second while a write or a read is on its way or due.
    void watch();
    void armWatch();
    void startWrite();
    void startRead();
    void written(const WriteResult &result);
    void readAgain(const Reading &reading);
    void sayUnread(const QString &reason);
    void sayNotAFile(const QString &reason);
    // A file that was read but whose bytes hold no values (the format threw).
    void sayUnparsed(const Reading &reading);
    [[nodiscard]] bool differs(const QVariantMap &values) const;
    [[nodiscard]] qint64 elapsedMs(std::chrono::steady_clock::time_point since) const;

    QString m_path;
    StateFileFormat m_format;
    QPointer<QObject> m_owner;
    Log::Logger *m_logger;
    QTimer *m_watch = nullptr; // owned; on the owner's thread
    std::function<void(const QVariantMap &)> m_lateRead;
    std::function<void()> m_unsaved;
    // As last written to or read from the file.
    QVariantMap m_saved;
    // The newest values asked to be saved; written when they differ from m_saved.
    QVariantMap m_wanted;
    bool m_hasWanted = false;
    // The saved values are unknown: nothing is written until they have been read.
    bool m_unread = false;
    bool m_readRunning = false;
    std::chrono::steady_clock::time_point m_nextRead;
    bool m_writeRunning = false;
    std::chrono::steady_clock::time_point m_writeBegan;
    bool m_silenceSaid = false;
    // The last write failed and was said: a run of failures is said once, and its end.
    bool m_failing = false;
    int m_silentMs = kSilentMs;
    int m_firstRetryMs = kFirstRetryMs;
    int m_retryMs = kFirstRetryMs;
};

} // namespace Spectrometer
