#include "toval/file_lock.h"

#include "toval/errors.h"
#include "toval/lock_holders.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

// O_NONBLOCK: a pipe put at the path must not block the open; O_NOFOLLOW: the file is replaced
// by rename, which would replace a link, not what it points to.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// -1 with `error` set to the first reason when the file cannot be opened at all.
int openForLock(const QByteArray &path, bool &created, int &error)
{
    created = false;
    error = 0;
    int fd = ::open(path.constData(), O_RDWR | kOpenFlags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = ::open(path.constData(), O_RDWR | kOpenFlags);
        }
    }
    if (fd < 0) {
        error = errno;
    }
    if (fd < 0 && (error == EACCES || error == EROFS)) {
        // Another account's file in a folder this one may write: a read-only descriptor locks
        // it as well. When that fails too, the first reason is the one to tell.
        fd = ::open(path.constData(), O_RDONLY | kOpenFlags);
    }
    if (fd >= 0) {
        error = 0;
    }
    return fd;
}

QByteArray fileId(const struct stat &info)
{
    return QByteArray::number(qulonglong(info.st_dev)) + ':' +
           QByteArray::number(qulonglong(info.st_ino));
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
    return ::fstat(fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

FileLock::~FileLock()
{
    unlock();
}

void FileLock::unlock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

FileLock::Result FileLock::tryLock(const QString &path)
{
    unlock();
    m_created = false;
    m_busyFileId.clear();
    m_error.clear();
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        struct stat info
        {
        };
        // Refused before it is opened: opening a device can act on it.
        if (::lstat(native.constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
            m_error = QStringLiteral("not a plain file but a %1").arg(fileKindName(info.st_mode));
            return Result::Failed;
        }
        bool created = false;
        int error = 0;
        const int fd = openForLock(native, created, error);
        if (fd < 0) {
            m_error = error == ELOOP ? QStringLiteral("not a plain file but a symbolic link")
                                     : systemErrorText(error);
            return Result::Failed;
        }
        m_created = m_created || created;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            m_error = QStringLiteral("not a plain file but a %1").arg(fileKindName(info.st_mode));
            ::close(fd);
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            ::close(fd);
            if (code == EWOULDBLOCK || code == EINTR) {
                m_busyFileId = fileId(info);
                m_error = QStringLiteral("the file stays locked by another writer");
                return Result::Busy;
            }
            m_error = systemErrorText(code);
            return Result::Failed;
        }
        if (stillAtPath(fd, native)) {
            m_fd = fd;
            return Result::Locked;
        }
        // That writer replaced the file between our open and lock: the new one is the file.
        m_busyFileId = fileId(info);
        ::close(fd);
    }
    m_error = QStringLiteral("the file keeps being replaced by another writer");
    return Result::Busy;
}

QByteArray FileLock::readAll(bool *ok) const
{
    QByteArray content;
    bool read = m_fd >= 0;
    char buffer[65536];
    for (off_t at = 0; read;) {
        const ssize_t got = ::pread(m_fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            read = false;
            break;
        }
        if (got == 0) {
            break;
        }
        content.append(buffer, int(got));
        at += got;
    }
    if (ok) {
        *ok = read;
    }
    return read ? content : QByteArray();
}

} // namespace Toval
