#include "toval/locked_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Toval {

namespace {

int openFlags(QIODevice::OpenMode mode)
{
    int flags = O_CLOEXEC;
    const bool reads = mode.testFlag(QIODevice::ReadOnly);
    const bool writes = mode.testFlag(QIODevice::WriteOnly);
    if (reads && writes) {
        flags |= O_RDWR;
    } else if (writes) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (writes || mode.testFlag(QIODevice::Append)) {
        if (!mode.testFlag(QIODevice::ExistingOnly)) {
            flags |= O_CREAT;
        }
        if (mode.testFlag(QIODevice::NewOnly)) {
            flags |= O_EXCL;
        }
    }
    if (mode.testFlag(QIODevice::Append)) {
        flags |= O_APPEND;
    }
    return flags;
}

// QFile's rule: WriteOnly truncates unless combined with ReadOnly, Append or NewOnly.
bool truncates(QIODevice::OpenMode mode)
{
    if (mode.testFlag(QIODevice::Truncate)) {
        return true;
    }
    return mode.testFlag(QIODevice::WriteOnly) && !mode.testFlag(QIODevice::ReadOnly) &&
           !mode.testFlag(QIODevice::Append) && !mode.testFlag(QIODevice::NewOnly);
}

void setError(QString *error, const QString &text)
{
    if (error) {
        *error = text;
    }
}

} // namespace

LockedFile::~LockedFile()
{
    close();
}

bool LockedFile::open(const QString &path, QIODevice::OpenMode mode, QString *error)
{
    close();
    m_path = path;
    m_failure = Failure::Open;
    if (mode.testFlag(QIODevice::Append)) {
        mode |= QIODevice::WriteOnly;
    }
    const QByteArray nativePath = QFile::encodeName(path);
    int fd = -1;
    do {
        fd = ::open(nativePath.constData(), openFlags(mode), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        m_reason = qt_error_string(errno);
        setError(error, QStringLiteral("Cannot open %1: %2").arg(path, m_reason));
        return false;
    }

    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int lockError = errno;
        ::close(fd);
        if (lockError == EWOULDBLOCK) {
            m_failure = Failure::Locked;
            m_reason = QStringLiteral("in use by another writer");
            setError(error, QStringLiteral("%1 is in use by another writer").arg(path));
        } else {
            m_reason = qt_error_string(lockError);
            setError(error, QStringLiteral("Cannot lock %1: %2").arg(path, m_reason));
        }
        return false;
    }

    // Only now that the lock is held may the old content go.
    if (truncates(mode) && ::ftruncate(fd, 0) != 0) {
        const int truncateError = errno;
        ::close(fd);
        m_reason = qt_error_string(truncateError);
        setError(error, QStringLiteral("Cannot truncate %1: %2").arg(path, m_reason));
        return false;
    }

    const QIODevice::OpenMode qtMode =
        mode & ~(QIODevice::Truncate | QIODevice::NewOnly | QIODevice::ExistingOnly);
    if (!m_file.open(fd, qtMode, QFileDevice::AutoCloseHandle)) {
        m_reason = m_file.errorString();
        setError(error, QStringLiteral("Cannot open %1: %2").arg(path, m_reason));
        ::close(fd);
        return false;
    }
    m_failure = Failure::None;
    m_reason.clear();
    return true;
}

bool LockedFile::write(const QByteArray &data)
{
    if (!m_file.isOpen()) {
        m_reason = QStringLiteral("file not open");
        return false;
    }
    // QFile reports a write that stopped short as a smaller count without an error; writing the
    // rest makes the system say why (or finishes the write when the cause has passed).
    qint64 done = 0;
    while (done < data.size()) {
        const qint64 written = m_file.write(data.constData() + done, data.size() - done);
        if (written <= 0) {
            m_reason = m_file.errorString();
            return false;
        }
        done += written;
    }
    return true;
}

bool LockedFile::flush()
{
    if (!m_file.isOpen()) {
        m_reason = QStringLiteral("file not open");
        return false;
    }
    if (!m_file.flush()) {
        m_reason = m_file.errorString();
        return false;
    }
    return true;
}

bool LockedFile::truncate(qint64 size)
{
    if (!m_file.isOpen()) {
        m_reason = QStringLiteral("file not open");
        return false;
    }
    if (!m_file.resize(size)) {
        m_reason = m_file.errorString();
        return false;
    }
    return true;
}

void LockedFile::close()
{
    if (m_file.isOpen()) {
        // Closing the descriptor releases the lock with it.
        m_file.close();
    }
}

} // namespace Toval
