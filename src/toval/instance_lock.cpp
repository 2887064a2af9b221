#include "toval/instance_lock.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

// The holder's text is small; more than this is not a lock file of ours.
constexpr qint64 kMaxHolderBytes = 4096;
// Tries when the file is replaced or removed between open and lock.
constexpr int kMaxTries = 3;

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// One line per entry; control characters would split or garble a line, so they become spaces.
QByteArray ownerText(const InstanceLock::Owner &owner)
{
    QByteArray text;
    for (const auto &[key, value] : owner) {
        QString line = key + QLatin1Char('=') + value;
        for (QChar &c : line) {
            if (c.category() == QChar::Other_Control) {
                c = QLatin1Char(' ');
            }
        }
        text += line.toUtf8() + '\n';
    }
    return text;
}

QMap<QString, QString> readHolder(int fd)
{
    QByteArray text(int(kMaxHolderBytes), '\0');
    const ssize_t got = ::pread(fd, text.data(), std::size_t(text.size()), 0);
    text.truncate(got > 0 ? int(got) : 0);
    QMap<QString, QString> holder;
    for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n'))) {
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals > 0) {
            holder.insert(line.left(equals), line.mid(equals + 1));
        }
    }
    return holder;
}

// The descriptor still names the entry at the path, not following a link there (nobody removed
// it or renamed another over it).
bool entryStillAtPath(int fd, const QByteArray &path)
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

InstanceLock::~InstanceLock()
{
    release();
}

void InstanceLock::release()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
}

void InstanceLock::swap(InstanceLock &other) noexcept
{
    std::swap(m_fd, other.m_fd);
    std::swap(m_path, other.m_path);
    std::swap(m_error, other.m_error);
    std::swap(m_holder, other.m_holder);
}

InstanceLock::Result InstanceLock::acquire(const QString &path, const Owner &owner)
{
    release();
    m_path = path;
    m_error.clear();
    m_holder.clear();
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        // O_NOFOLLOW: a link planted at the path must not make the holder truncate its target.
        // Close-on-exec: a program started from here must not keep the lock after we stop.
        bool writable = true;
        int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && (errno == EACCES || errno == EROFS)) {
            // Another user's lock file, or a read-only medium: a shared lock file still locks.
            writable = false;
            fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            m_error = errno == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                                     : QStringLiteral("%1: %2").arg(path, systemError(errno));
            return Result::Failed;
        }
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            m_error = QStringLiteral("%1 is not a plain file").arg(path);
            ::close(fd);
            return Result::Failed;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code == EWOULDBLOCK) {
                m_holder = readHolder(fd);
                ::close(fd);
                return Result::Held;
            }
            m_error = QStringLiteral("%1: %2").arg(path, systemError(code));
            ::close(fd);
            return Result::Failed;
        }
        if (!entryStillAtPath(fd, native)) {
            ::close(fd);
            continue;
        }
        if (writable) {
            const QByteArray text = ownerText(owner);
            // The text is only for messages to a refused program; a failure here costs nothing
            // of the lock.
            if (::ftruncate(fd, 0) == 0) {
                [[maybe_unused]] const ssize_t written =
                    ::pwrite(fd, text.constData(), std::size_t(text.size()), 0);
            }
        }
        m_fd = fd;
        return Result::Acquired;
    }
    m_error = QStringLiteral("%1 keeps being replaced").arg(path);
    return Result::Failed;
}

} // namespace Toval
