#include "toval/instance_lock.h"

#include "toval/errors.h"
#include "toval/lock_holders.h"
#include "toval/regular_file.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

// The holder's text is small; more than this is not a lock file of ours.
constexpr qint64 kMaxHolderBytes = 4096;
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

// What flock() says on a file system without locks (a network share mounted without them);
// ENOTSUP is EOPNOTSUPP here.
bool refusesLocks(int code)
{
    return code == ENOLCK || code == EOPNOTSUPP;
}

// What a disk says of a fault that may pass: an input/output error (a failing medium, a share
// that lost its server for a moment), a full disk or quota.
bool isDiskFaultCode(int code)
{
    return code == EIO || code == ENOSPC || code == EDQUOT;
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
    if (m_fd.isOpen()) {
        ::flock(m_fd.get(), LOCK_UN);
        m_fd.reset();
    }
}

void InstanceLock::swap(InstanceLock &other) noexcept
{
    std::swap(m_fd, other.m_fd);
    std::swap(m_path, other.m_path);
    std::swap(m_error, other.m_error);
    std::swap(m_holder, other.m_holder);
    std::swap(m_note, other.m_note);
    std::swap(m_refusedByFileSystem, other.m_refusedByFileSystem);
    std::swap(m_diskFault, other.m_diskFault);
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
    m_refusedByFileSystem = false;
    m_diskFault = false;
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < kLockTries; ++attempt) {
        // No link is followed: a link planted at the path must not make the holder truncate its
        // target. Only a descriptor open for writing takes the lock, and the file is the owner's
        // alone (0600): flock needs no write permission, so an account that may only read the
        // folder must not be able to hold a lock that keeps the folder's writer out.
        OpenOptions options;
        options.access = O_RDWR | O_CREAT;
        options.createMode = 0600;
        options.links = LinkRule::Refuse;
        RegularFile opened = openRegularFile(path, options);
        if (!opened.isOpen()) {
            const int code = opened.errorCode();
            struct stat named
            {
            };
            if ((code == EACCES || code == EPERM) && ::lstat(native.constData(), &named) == 0) {
                m_error = QStringLiteral("%1 (owner %2): %3")
                              .arg(path, accountName(named.st_uid), opened.reason());
            } else {
                m_error = QStringLiteral("%1: %2").arg(path, opened.reason());
            }
            m_diskFault = isDiskFaultCode(code);
            return Result::Failed;
        }
        const struct stat info = opened.info();
        FileDescriptor fd = opened.takeDescriptor();
        // A file of ours from before it was made the owner's alone.
        if (info.st_uid == ::geteuid() && (info.st_mode & 0077) != 0) {
            ::fchmod(fd.get(), 0600);
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int code = errno;
            if (code != EWOULDBLOCK) {
                m_error = QStringLiteral("%1: %2").arg(path, systemErrorText(code));
                m_refusedByFileSystem = refusesLocks(code);
                m_diskFault = isDiskFaultCode(code);
                return Result::Failed;
            }
            const Result taken = lockHeldFile(fd.get(), info.st_dev, info.st_ino, native, owner);
            if (taken == Result::Acquired || taken == Result::Failed) {
                return taken;
            }
            return Result::Held;
        }
        if (!entryStillAtPath(fd.get(), native)) {
            continue;
        }
        writeOwner(fd.get(), owner);
        m_fd = std::move(fd);
        return Result::Acquired;
    }
    m_error = QStringLiteral("%1 keeps being replaced").arg(path);
    return Result::Failed;
}

bool InstanceLock::isStillAtPath() const
{
    return m_fd.isOpen() && entryStillAtPath(m_fd.get(), QFile::encodeName(m_path));
}

InstanceLock::Result InstanceLock::lockHeldFile(int fd, quint64 device, quint64 inode,
                                                const QByteArray &native, const Owner &owner)
{
    m_holder = readHolder(fd);
    // One holder is looked at: an exclusive lock has one.
    const std::vector<LockHolder> holders = flockHolders(dev_t(device), ino_t(inode));
    if (holders.empty() || !holders.front().known) {
        // In another pid namespace, or the lock was given up since: the file's text is all
        // there is.
        return Result::Held;
    }
    const LockHolder &holder = holders.front();
    const QString folder = QFileInfo(m_path).absolutePath();
    const QByteArray nativeFolder = QFile::encodeName(folder);
    struct stat folderInfo
    {
    };
    // A folder that cannot be looked at says nothing against the holder.
    if (::stat(nativeFolder.constData(), &folderInfo) != 0 ||
        mayWrite(holder, folderInfo, hasAccessList(nativeFolder))) {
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
    FileDescriptor fresh(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fresh.isOpen()) {
        m_holder.insert(QStringLiteral("pid"), QString::number(holder.pid));
        m_holder.insert(QStringLiteral("user"), accountName(holder.uid));
        return Result::Held;
    }
    ::fchmod(fresh.get(), 0600);
    const bool locked = ::flock(fresh.get(), LOCK_EX | LOCK_NB) == 0;
    if (!locked || ::rename(temporary.constData(), native.constData()) != 0) {
        const int code = errno;
        m_error = QStringLiteral("%1: %2").arg(m_path, systemErrorText(code));
        m_refusedByFileSystem = !locked && refusesLocks(code);
        ::unlink(temporary.constData());
        return Result::Failed;
    }
    m_holder.clear();
    writeOwner(fresh.get(), owner);
    m_fd = std::move(fresh);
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
