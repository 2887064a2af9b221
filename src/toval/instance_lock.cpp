#include "toval/instance_lock.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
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

// Everything of a small text file under /proc (whose size reads as 0).
QByteArray procText(const QByteArray &path)
{
    QByteArray text;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, int(got));
    }
    ::close(fd);
    return text;
}

// The process that holds an flock on a file, as the kernel tells it, and the account it
// accesses files as.
struct HolderProcess
{
    long pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;

    // Whether the account may create and rename files in the folder, by its permission bits.
    [[nodiscard]] bool mayWrite(const QByteArray &folder) const
    {
        struct stat info
        {
        };
        if (uid == 0) {
            return true;
        }
        if (::stat(folder.constData(), &info) != 0) {
            return true; // nothing to say against it
        }
        // An access list may grant what the bits do not show: the holder is given the benefit
        // of the doubt.
        if (::getxattr(folder.constData(), "system.posix_acl_access", nullptr, 0) > 0) {
            return true;
        }
        if (info.st_uid == uid) {
            return (info.st_mode & S_IWUSR) != 0;
        }
        const bool member = gid == info.st_gid ||
                            std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
        return (info.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
    }
};

// The fourth of the ids on a "Uid:" or "Gid:" line of /proc/<pid>/status: the one file access
// is checked with.
bool fileSystemId(const QByteArray &line, unsigned &id)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    bool ok = false;
    if (fields.size() >= 5) {
        id = fields[4].toUInt(&ok);
    }
    return ok;
}

HolderProcess findHolder(quint64 device, quint64 inode)
{
    // Lines such as "1: FLOCK  ADVISORY  WRITE 4711 fe:00:10952766 0 EOF"; a waiter's line has
    // "->" after the number.
    const QByteArray wanted = QStringLiteral("%1:%2:%3")
                                  .arg(major(dev_t(device)), 2, 16, QLatin1Char('0'))
                                  .arg(minor(dev_t(device)), 2, 16, QLatin1Char('0'))
                                  .arg(inode)
                                  .toLatin1();
    HolderProcess holder;
    for (const QByteArray &line : procText("/proc/locks").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != wanted) {
            continue;
        }
        holder.pid = fields[4].toLong();
        break;
    }
    if (holder.pid <= 0) {
        return HolderProcess{};
    }
    bool haveUid = false;
    bool haveGid = false;
    for (const QByteArray &line :
         procText(QByteArray("/proc/") + QByteArray::number(qlonglong(holder.pid)) + "/status")
             .split('\n')) {
        unsigned id = 0;
        if (line.startsWith("Uid:") && fileSystemId(line, id)) {
            holder.uid = uid_t(id);
            haveUid = true;
        } else if (line.startsWith("Gid:") && fileSystemId(line, id)) {
            holder.gid = gid_t(id);
            haveGid = true;
        } else if (line.startsWith("Groups:")) {
            const QList<QByteArray> fields = line.mid(7).simplified().split(' ');
            for (const QByteArray &field : fields) {
                bool ok = false;
                const unsigned group = field.toUInt(&ok);
                if (ok) {
                    holder.groups.push_back(gid_t(group));
                }
            }
        }
    }
    // A process that ended meanwhile: its lock is gone or about to be.
    return haveUid && haveGid ? holder : HolderProcess{};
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
    std::swap(m_note, other.m_note);
}

QString InstanceLock::fileKind(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return QStringLiteral("plain file");
    case S_IFDIR:
        return QStringLiteral("folder");
    case S_IFLNK:
        return QStringLiteral("symbolic link");
    case S_IFIFO:
        return QStringLiteral("named pipe (FIFO)");
    case S_IFSOCK:
        return QStringLiteral("socket");
    case S_IFCHR:
        return QStringLiteral("character device");
    case S_IFBLK:
        return QStringLiteral("block device");
    default:
        return QStringLiteral("special file");
    }
}

QString InstanceLock::accountName(unsigned uid)
{
    // getpwuid_r: the lock is also taken from other threads than the GUI's.
    struct passwd entry
    {
    };
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid_t(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name) {
        return QString::fromLocal8Bit(found->pw_name);
    }
    return QStringLiteral("uid %1").arg(uid);
}

InstanceLock::Result InstanceLock::acquire(const QString &path, const Owner &owner)
{
    release();
    m_path = path;
    m_error.clear();
    m_holder.clear();
    m_note.clear();
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kMaxTries; ++attempt) {
        // Anything but a plain file is refused before it is opened: opening a device or a pipe
        // can block or act on it.
        struct stat named
        {
        };
        if (::lstat(native.constData(), &named) == 0 && !S_ISREG(named.st_mode)) {
            m_error =
                QStringLiteral("%1 is a %2, not a plain file").arg(path, fileKind(named.st_mode));
            return Result::Failed;
        }
        // O_NOFOLLOW: a link planted at the path must not make the holder truncate its target.
        // O_NONBLOCK: something put at the path after the check above must not block the open.
        // Close-on-exec: a program started from here must not keep the lock after we stop.
        // Only a descriptor open for writing takes the lock, and the file is the owner's alone
        // (0600): flock needs no write permission, so an account that may only read the folder
        // must not be able to hold a lock that keeps the folder's writer out.
        const int fd = ::open(native.constData(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0) {
            const int code = errno;
            if (code == ELOOP) {
                m_error = QStringLiteral("%1 is a symbolic link").arg(path);
            } else if (code == ENXIO) {
                m_error = QStringLiteral("%1 is a socket, not a plain file").arg(path);
            } else if ((code == EACCES || code == EPERM) &&
                       ::lstat(native.constData(), &named) == 0) {
                m_error = QStringLiteral("%1 (owner %2): %3")
                              .arg(path, accountName(named.st_uid), systemError(code));
            } else {
                m_error = QStringLiteral("%1: %2").arg(path, systemError(code));
            }
            return Result::Failed;
        }
        struct stat info
        {
        };
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            m_error =
                QStringLiteral("%1 is a %2, not a plain file").arg(path, fileKind(info.st_mode));
            ::close(fd);
            return Result::Failed;
        }
        // A file of ours from before it was made the owner's alone.
        if (info.st_uid == ::geteuid() && (info.st_mode & 0077) != 0) {
            ::fchmod(fd, 0600);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code != EWOULDBLOCK) {
                m_error = QStringLiteral("%1: %2").arg(path, systemError(code));
                ::close(fd);
                return Result::Failed;
            }
            const Result taken = lockHeldFile(fd, info.st_dev, info.st_ino, native, owner);
            ::close(fd);
            if (taken == Result::Acquired || taken == Result::Failed) {
                return taken;
            }
            return Result::Held;
        }
        if (!entryStillAtPath(fd, native)) {
            ::close(fd);
            continue;
        }
        writeOwner(fd, owner);
        m_fd = fd;
        return Result::Acquired;
    }
    m_error = QStringLiteral("%1 keeps being replaced").arg(path);
    return Result::Failed;
}

bool InstanceLock::isStillAtPath() const
{
    return m_fd >= 0 && entryStillAtPath(m_fd, QFile::encodeName(m_path));
}

InstanceLock::Result InstanceLock::lockHeldFile(int fd, quint64 device, quint64 inode,
                                                const QByteArray &native, const Owner &owner)
{
    m_holder = readHolder(fd);
    const HolderProcess holder = findHolder(device, inode);
    if (holder.pid <= 0) {
        // In another pid namespace, or the lock was given up since: the file's text is all
        // there is.
        return Result::Held;
    }
    const QString folder = QFileInfo(m_path).absolutePath();
    if (holder.mayWrite(QFile::encodeName(folder))) {
        // The file's text is the holder's word; the kernel's pid is the truth.
        if (m_holder.value(QStringLiteral("pid")) != QString::number(holder.pid)) {
            m_holder.clear();
            m_holder.insert(QStringLiteral("pid"), QString::number(holder.pid));
        }
        if (holder.uid != ::geteuid()) {
            m_holder.insert(QStringLiteral("user"), accountName(holder.uid));
        }
        return Result::Held;
    }
    // An account that cannot write the folder holds the lock (through a descriptor it opened
    // when the file could still be read by others). It cannot be made to let go, so a fresh
    // lock file, locked before it is renamed into place, takes the name.
    QByteArray temporary = QFile::encodeName(folder) + "/.tessaro-lock-XXXXXX";
    const int fresh = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fresh < 0) {
        m_holder.insert(QStringLiteral("pid"), QString::number(holder.pid));
        m_holder.insert(QStringLiteral("user"), accountName(holder.uid));
        return Result::Held;
    }
    ::fchmod(fresh, 0600);
    if (::flock(fresh, LOCK_EX | LOCK_NB) != 0 ||
        ::rename(temporary.constData(), native.constData()) != 0) {
        m_error = QStringLiteral("%1: %2").arg(m_path, systemError(errno));
        ::unlink(temporary.constData());
        ::close(fresh);
        return Result::Failed;
    }
    m_holder.clear();
    writeOwner(fresh, owner);
    m_fd = fresh;
    m_note = QStringLiteral("process %1 of %2, which cannot write the folder, held %3; it was "
                            "replaced by a new lock file")
                 .arg(holder.pid)
                 .arg(accountName(holder.uid), m_path);
    return Result::Acquired;
}

void InstanceLock::writeOwner(int fd, const Owner &owner)
{
    const QByteArray text = ownerText(owner);
    // The text is only for messages to a refused program; a failure here costs nothing of the
    // lock.
    if (::ftruncate(fd, 0) == 0) {
        [[maybe_unused]] const ssize_t written =
            ::pwrite(fd, text.constData(), std::size_t(text.size()), 0);
    }
}

} // namespace Toval
