#include "toval/file_lock.h"

#include "toval/errors.h"
#include "toval/lock_holders.h"
#include "toval/regular_file.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

// The file for the lock, or why not: read-write, created when missing; another account's file
// in a folder this one may write is locked through a read-only descriptor. A link is refused: the
// file is replaced by rename, which would replace the link, not what it points to. When no open
// succeeds, the first refusal is the one to tell.
RegularFile openForLock(const QString &path, bool &created)
{
    created = false;
    OpenOptions options;
    options.links = LinkRule::Refuse;
    options.access = O_RDWR;
    RegularFile file = openRegularFile(path, options);
    if (!file.isOpen() && file.refusal() == RegularFile::Refusal::System &&
        file.errorCode() == ENOENT) {
        options.access = O_RDWR | O_CREAT | O_EXCL;
        file = openRegularFile(path, options);
        created = file.isOpen();
        if (!file.isOpen() && file.refusal() == RegularFile::Refusal::System &&
            file.errorCode() == EEXIST) {
            options.access = O_RDWR;
            file = openRegularFile(path, options);
        }
    }
    if (!file.isOpen() && file.refusal() == RegularFile::Refusal::System &&
        (file.errorCode() == EACCES || file.errorCode() == EROFS)) {
        options.access = O_RDONLY;
        RegularFile readOnly = openRegularFile(path, options);
        if (readOnly.isOpen()) {
            return readOnly;
        }
    }
    return file;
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
    if (m_fd.isOpen()) {
        ::flock(m_fd.get(), LOCK_UN);
        m_fd.reset();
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
        bool created = false;
        RegularFile opened = openForLock(path, created);
        if (!opened.isOpen()) {
            m_error = opened.reason();
            return Result::Failed;
        }
        m_created = m_created || created;
        const struct stat info = opened.info();
        FileDescriptor fd = opened.takeDescriptor();
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code == EWOULDBLOCK || code == EINTR) {
                m_busyFileId = fileId(info);
                m_error = QStringLiteral("the file stays locked by another writer");
                return Result::Busy;
            }
            m_error = systemErrorText(code);
            return Result::Failed;
        }
        if (stillAtPath(fd.get(), native)) {
            m_fd = std::move(fd);
            return Result::Locked;
        }
        // That writer replaced the file between our open and lock: the new one is the file.
        m_busyFileId = fileId(info);
    }
    m_error = QStringLiteral("the file keeps being replaced by another writer");
    return Result::Busy;
}

QByteArray FileLock::readAll(bool *ok) const
{
    QByteArray content;
    bool read = m_fd.isOpen();
    char buffer[65536];
    for (off_t at = 0; read;) {
        const ssize_t got = ::pread(m_fd.get(), buffer, sizeof buffer, at);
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
