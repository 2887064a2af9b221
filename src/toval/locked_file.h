#pragma once

// A file opened for writing under an exclusive flock() on its own descriptor. The lock belongs to
// the open file, so a second writer on the same file is refused, even inside this process. Only
// a regular file is opened: never through a symbolic link, and never blocking on a named pipe.

#include <QByteArray>
#include <QFile>
#include <QIODevice>
#include <QString>

#include <sys/types.h>

namespace Toval {

class LockedFile final
{
public:
    // Why the last open failed.
    enum class Failure
    {
        None,
        Open,       // the file could not be opened (or truncated)
        Locked,     // another writer holds the lock
        NotRegular, // the name is a link, a pipe, a device, a socket or a folder
    };

    LockedFile() = default;
    ~LockedFile();
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    // Opens and locks the file. The mode is QFile's; WriteOnly without Append truncates, but only
    // after the lock is held, so a refused writer never touches the file. On failure the object
    // stays closed and *error (when given) says why.
    //
    // A lock held only by processes that cannot write the file (another account that may read
    // it) does not refuse the open: such a holder is no second writer, and yielding to it would
    // let any reader stop the writing. The file is then open without the lock (holdsLock() is
    // false) and every write tries to take it again.
    bool open(const QString &path, QIODevice::OpenMode mode, QString *error = nullptr);

    // All of data goes to the file's buffer, or false with reason() set. A short write is
    // continued, so a full disk shows as its own error rather than as a count that fell short.
    // Without the lock, a holder that could write the file refuses the write (lastFailure()
    // Locked).
    bool write(const QByteArray &data);
    // Hands the buffered data to the system; false when that fails.
    bool flush();
    // Cuts the file to size bytes; false with reason() set.
    bool truncate(qint64 size);
    // Reads up to size bytes from offset through the open descriptor, never by the name, which
    // may meanwhile name another file. False with reason() set; fewer bytes only at the end.
    bool readAt(qint64 offset, qint64 size, QByteArray *data);
    // Flushes, closes and releases the lock. False with reason() set when the system reported an
    // error on the way (a network share or a failing disk may only say at the close that what
    // was written did not reach it); the file is closed in any case.
    bool close();

    bool isOpen() const { return m_file.isOpen(); }
    // Where the open file is now.
    enum class Place
    {
        // The path still names the open file.
        AtPath,
        // The file or its folder was removed, renamed away or replaced (a link to it counts as
        // replaced): lines written into it now would be lost.
        Gone,
        // Neither could be told: the disk fails the look itself.
        Unknown,
    };
    Place place() const;
    bool holdsLock() const { return m_holdsLock; }
    // Who holds the lock this file is open without ("process 12 of user nobody"); else empty.
    const QString &lockHolder() const { return m_lockHolder; }
    dev_t device() const { return m_device; }
    ino_t inode() const { return m_inode; }
    // The path of the last open, kept after close.
    const QString &fileName() const { return m_path; }
    // The size in bytes; buffered data is flushed first. 0 when the system cannot tell it.
    qint64 size() const { return m_file.size(); }
    // The size in bytes as the system has it now; false with reason() set when it cannot tell.
    bool checkedSize(qint64 *size);
    // The last error of the open file.
    QString errorString() const { return m_file.errorString(); }
    Failure lastFailure() const { return m_failure; }
    // The system's words for the last failed open, write, flush, truncate, read, size or close
    // ("No space left on device"); what the name is when it is no regular file ("it is a pipe, not
    // a regular file"); for a refused lock, that another writer holds it.
    const QString &reason() const { return m_reason; }

private:
    // Takes the lock when it is free; else decides whether the holders may be ignored.
    bool lockOrTolerate(int fd);

    QFile m_file;
    QString m_path;
    QByteArray m_nativePath;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_holdsLock = false;
    QString m_lockHolder;
    Failure m_failure = Failure::None;
    QString m_reason;
};

} // namespace Toval
