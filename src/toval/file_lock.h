#pragma once

// An exclusive flock() on the file at a path, for read-modify-replace cycles: the file is
// replaced by rename while locked, so a waiter that locked the old file notices and locks again.
// Never waits: a caller that finds the file busy tries again later (from a timer, say), so that
// no thread, least of all the GUI's, is held by another writer.

#include "toval/regular_file.h"

#include <QByteArray>
#include <QString>

namespace Toval {

class FileLock final
{
public:
    enum class Result
    {
        Locked,
        Busy,  // another writer holds it (or keeps replacing the file): try again later
        Failed // the path cannot be opened or is not a plain file: see errorString
    };

    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // One try at the lock, releasing one held first. Creates the file (empty) when it is
    // missing; a file that cannot be opened for writing is locked through a read-only
    // descriptor. A symbolic link or anything but a plain file at the path is refused; no open
    // can block.
    Result tryLock(const QString &path);
    void unlock();

    [[nodiscard]] bool isLocked() const { return m_fd.isOpen(); }
    // The locked file's content; empty when there is none or it cannot be read (see ok).
    [[nodiscard]] QByteArray readAll(bool *ok = nullptr) const;
    // Whether this lock created the file (so a failed rewrite can remove it again).
    [[nodiscard]] bool createdFile() const { return m_created; }
    // After Busy: which file the other writer held, to tell a new version of the file from the
    // same one still held.
    [[nodiscard]] QByteArray busyFileId() const { return m_busyFileId; }
    // Why the last try failed: the first reason met, not that of a fall-back.
    [[nodiscard]] const QString &errorString() const { return m_error; }

private:
    FileDescriptor m_fd;
    bool m_created = false;
    QByteArray m_busyFileId;
    QString m_error;
};

} // namespace Toval
