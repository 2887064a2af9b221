#include "toval/file_lock.h"

#include <QFile>

#include <algorithm>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

int openForLock(const QByteArray &path, bool &created)
{
    created = false;
    int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        }
    }
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    }
    return fd;
}

// The descriptor still names the file at the path (nobody renamed another file over it).
bool stillAtPath(int fd, const QByteArray &path)
{
    struct stat held
    {
    };
    struct stat named
    {
    };
    return ::fstat(fd, &held) == 0 && ::stat(path.constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// However busy the file is, a waiter gives up after this many timeouts.
constexpr int kBusyWaitTimeouts = 10;

} // namespace

FileLock::FileLock(const QString &path, int timeoutMs)
{
    const QByteArray native = QFile::encodeName(path);
    // The timeout bounds how long one writer keeps the file: each rewrite another writer ends (a
    // new file at the path) starts the wait anew. A waiter only notices the other's unlock at its
    // next poll, by when a writer with a burst of rewrites holds the next file again, so a
    // deadline from the start would report a busy file as a stuck one. The whole wait is capped.
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    const auto cap = now + std::chrono::milliseconds(qint64(timeoutMs) * kBusyWaitTimeouts);
    auto deadline = now + std::chrono::milliseconds(timeoutMs);
    struct stat previous
    {
    };
    bool seen = false;
    for (;;) {
        bool created = false;
        const int fd = openForLock(native, created);
        if (fd < 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_created = m_created || created;
        struct stat opened
        {
        };
        if (::fstat(fd, &opened) == 0) {
            if (seen && (opened.st_dev != previous.st_dev || opened.st_ino != previous.st_ino)) {
                deadline = std::min(cap, Clock::now() + std::chrono::milliseconds(timeoutMs));
            }
            previous = opened;
            seen = true;
        }
        bool locked = false;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                m_error = QString::fromLocal8Bit(std::strerror(errno));
                ::close(fd);
                return;
            }
            if (Clock::now() >= deadline) {
                m_error = QStringLiteral("the file stays locked by another writer");
                m_timedOut = true;
                ::close(fd);
                return;
            }
            // Writers hold the lock for one small rewrite; a short poll keeps the wait bounded.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (!stillAtPath(fd, native)) {
                break; // that writer replaced the file: wait on the new one
            }
        }
        if (locked && stillAtPath(fd, native)) {
            m_fd = fd;
            return;
        }
        ::close(fd);
    }
}

FileLock::~FileLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

} // namespace Toval
