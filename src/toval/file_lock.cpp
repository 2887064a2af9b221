#include "toval/file_lock.h"

#include <QFile>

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

} // namespace

FileLock::FileLock(const QString &path, int timeoutMs)
{
    const QByteArray native = QFile::encodeName(path);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool created = false;
        const int fd = openForLock(native, created);
        if (fd < 0) {
            m_error = QString::fromLocal8Bit(std::strerror(errno));
            return;
        }
        m_created = m_created || created;
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                m_error = QString::fromLocal8Bit(std::strerror(errno));
                ::close(fd);
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                m_error = QStringLiteral("the file stays locked by another writer");
                m_timedOut = true;
                ::close(fd);
                return;
            }
            // Writers hold the lock for one small rewrite; a short poll keeps the wait bounded.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (stillAtPath(fd, native)) {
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
