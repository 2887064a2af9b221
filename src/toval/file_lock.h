#pragma once

// An exclusive flock() on the file at a path, for read-modify-replace cycles: the file is
// replaced by rename while locked, so a waiter that locked the old file notices and locks again.

#include <QString>

namespace Toval {

class FileLock final
{
public:
    // Waits for the lock while another writer holds the file for less than timeoutMs: each
    // rewrite the other ends starts the wait anew, up to ten timeouts in all. Creates the file
    // (empty) when it is missing; a file that cannot be opened for writing is locked through a
    // read-only descriptor.
    FileLock(const QString &path, int timeoutMs);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    [[nodiscard]] bool isLocked() const { return m_fd >= 0; }
    // Whether this lock created the file (so a failed rewrite can remove it again).
    [[nodiscard]] bool createdFile() const { return m_created; }
    // Another writer held the lock until the timeout (else the file could not be opened).
    [[nodiscard]] bool timedOut() const { return m_timedOut; }
    // Why locking failed.
    [[nodiscard]] const QString &errorString() const { return m_error; }

private:
    int m_fd = -1;
    bool m_created = false;
    bool m_timedOut = false;
    QString m_error;
};

} // namespace Toval
