#pragma once

// A file opened for writing under an exclusive flock() on its own descriptor. The lock belongs to
// the open file, so a second writer on the same file is refused, even inside this process.

#include <QFile>
#include <QIODevice>
#include <QString>

namespace Toval {

class LockedFile final
{
public:
    // Why the last open failed.
    enum class Failure
    {
        None,
        Open,  // the file could not be opened (or truncated)
        Locked // another writer holds the lock
    };

    LockedFile() = default;
    ~LockedFile();
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;

    // Opens and locks the file. The mode is QFile's; WriteOnly without Append truncates, but only
    // after the lock is held, so a refused writer never touches the file. On failure the object
    // stays closed and *error (when given) says why.
    bool open(const QString &path, QIODevice::OpenMode mode, QString *error = nullptr);

    // All of data goes to the file's buffer, or false with reason() set. A short write is
    // continued, so a full disk shows as its own error rather than as a count that fell short.
    bool write(const QByteArray &data);
    // Hands the buffered data to the system; false when that fails.
    bool flush();
    // Cuts the file to size bytes; false with reason() set.
    bool truncate(qint64 size);
    // Flushes, closes and releases the lock.
    void close();

    bool isOpen() const { return m_file.isOpen(); }
    // The path of the last open, kept after close.
    const QString &fileName() const { return m_path; }
    // The size in bytes; buffered data is flushed first.
    qint64 size() const { return m_file.size(); }
    // The last error of the open file.
    QString errorString() const { return m_file.errorString(); }
    Failure lastFailure() const { return m_failure; }
    // The system's words for the last failed open, write, flush or truncate ("No space left on
    // device"); for a refused lock, that another writer holds it.
    const QString &reason() const { return m_reason; }

private:
    QFile m_file;
    QString m_path;
    Failure m_failure = Failure::None;
    QString m_reason;
};

} // namespace Toval
