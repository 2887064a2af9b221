#include "toval/locked_file.h"

#include "toval/lock_holders.h"
#include "toval/regular_file.h"

#include <QStringList>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

// The access flags for QFile's mode. What the name may be (no link, no pipe, no device) is the
// opener's affair.
int accessFlags(QIODevice::OpenMode mode)
{
    int flags = 0;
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
    m_holdsLock = false;
    m_lockHolder.clear();
    if (mode.testFlag(QIODevice::Append)) {
        mode |= QIODevice::WriteOnly;
    }
    m_nativePath = QFile::encodeName(path);
    // A link is never followed: the writer would write where it points.
    OpenOptions options;
    options.access = accessFlags(mode);
    options.links = LinkRule::Refuse;
    RegularFile opened = openRegularFile(path, options);
    if (!opened.isOpen()) {
        if (opened.refusal() != RegularFile::Refusal::System) {
            m_failure = Failure::NotRegular;
        }
        m_reason = opened.reason();
        setError(error, QStringLiteral("Cannot open %1: %2").arg(path, m_reason));
        return false;
    }
    m_device = opened.info().st_dev;
    m_inode = opened.info().st_ino;
    FileDescriptor fd = opened.takeDescriptor();

    if (!lockOrTolerate(fd.get())) {
        setError(error, m_failure == Failure::Locked
                            ? QStringLiteral("%1 is in use by another writer").arg(path)
                            : QStringLiteral("Cannot lock %1: %2").arg(path, m_reason));
        return false;
    }

    // Only now that the lock is held may the old content go.
    if (truncates(mode) && (!m_holdsLock || ::ftruncate(fd.get(), 0) != 0)) {
        m_reason = qt_error_string(m_holdsLock ? errno : EWOULDBLOCK);
        setError(error, QStringLiteral("Cannot truncate %1: %2").arg(path, m_reason));
        return false;
    }

    // The descriptor appends by itself (O_APPEND). Told to append too, QFile would seek to the
    // end, which asks the file's size, and a failing disk's error would come out as "Unknown
    // error".
    const QIODevice::OpenMode qtMode = mode & ~(QIODevice::Truncate | QIODevice::NewOnly |
                                                QIODevice::ExistingOnly | QIODevice::Append);
    if (!m_file.open(fd.get(), qtMode, QFileDevice::AutoCloseHandle)) {
        m_reason = m_file.errorString();
        setError(error, QStringLiteral("Cannot open %1: %2").arg(path, m_reason));
        return false;
    }
    // QFile closes it from now on.
    fd.release();
    m_failure = Failure::None;
    m_reason.clear();
    return true;
}

bool LockedFile::lockOrTolerate(int fd)
{
    int locked = -1;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        m_holdsLock = true;
        m_lockHolder.clear();
        return true;
    }
    const int lockError = errno;
    if (lockError != EWOULDBLOCK) {
        m_failure = Failure::Open;
        m_reason = qt_error_string(lockError);
        return false;
    }

    // flock() needs no write permission: a holder that cannot write the file is a reader, and
    // it may neither stop the writing nor take the lines.
    // Every holder must be known to be such a reader: one that cannot be told may be a writer.
    struct stat file = {};
    const std::vector<LockHolder> holders = ::fstat(fd, &file) == 0
                                                ? flockHolders(file.st_dev, file.st_ino)
                                                : std::vector<LockHolder>();
    const bool accessList = hasAccessList(fd);
    QStringList names;
    bool onlyReaders = !holders.empty();
    for (const LockHolder &holder : holders) {
        // A lock left behind by a process that has ended belongs to none that writes through
        // this program: a writer of ours holds its own lock while it lives.
        if (!holder.alive) {
            names.append(QStringLiteral("process %1, which has ended and left its lock to a "
                                        "process it started")
                             .arg(holder.pid));
            continue;
        }
        // Beyond the bits as they apply, the doubt goes to the holder: the owner can give itself
        // the write bit, and a write bit for others counts for anyone.
        if (mayWrite(holder, file, accessList) || holder.uid == file.st_uid ||
            (file.st_mode & S_IWOTH) != 0) {
            onlyReaders = false;
            break;
        }
        const passwd *entry = getpwuid(holder.uid);
        const QString user = entry && entry->pw_name ? QString::fromLocal8Bit(entry->pw_name)
                                                     : QString::number(holder.uid);
        names.append(QStringLiteral("process %1 of user %2, which cannot write it")
                         .arg(holder.pid)
                         .arg(user));
    }
    if (!onlyReaders) {
        m_failure = Failure::Locked;
        m_reason = QStringLiteral("in use by another writer");
        return false;
    }
    m_holdsLock = false;
    m_lockHolder = names.join(QStringLiteral(", "));
    return true;
}

bool LockedFile::write(const QByteArray &data)
{
    if (!m_file.isOpen()) {
        m_reason = QStringLiteral("file not open");
        return false;
    }
    if (!m_holdsLock && !lockOrTolerate(m_file.handle())) {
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

bool LockedFile::readAt(qint64 offset, qint64 size, QByteArray *data)
{
    data->clear();
    if (!m_file.isOpen()) {
        m_reason = QStringLiteral("file not open");
        return false;
    }
    // What QFile still buffers belongs before the bytes read.
    if (!m_file.flush()) {
        m_reason = m_file.errorString();
        return false;
    }
    data->resize(int(size));
    qint64 done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(m_file.handle(), data->data() + done, size_t(size - done), offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            m_reason = qt_error_string(errno);
            data->clear();
            return false;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    data->resize(int(done));
    return true;
}

LockedFile::Place LockedFile::place() const
{
    if (!m_file.isOpen()) {
        return Place::Gone;
    }
    struct stat info = {};
    if (::lstat(m_nativePath.constData(), &info) == 0) {
        return info.st_dev == m_device && info.st_ino == m_inode ? Place::AtPath : Place::Gone;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return Place::Gone;
    }
    // The name cannot be looked at (a folder made unreadable, a failing disk): the file counts as
    // in place as long as some name still links it.
    struct stat open = {};
    if (::fstat(m_file.handle(), &open) != 0) {
        return Place::Unknown;
    }
    return open.st_nlink > 0 ? Place::AtPath : Place::Gone;
}

bool LockedFile::checkedSize(qint64 *size)
{
    if (!m_file.isOpen()) {
        m_reason = QStringLiteral("file not open");
        return false;
    }
    if (!m_file.flush()) {
        m_reason = m_file.errorString();
        return false;
    }
    struct stat info = {};
    if (::fstat(m_file.handle(), &info) != 0) {
        m_reason = qt_error_string(errno);
        return false;
    }
    *size = qint64(info.st_size);
    return true;
}

bool LockedFile::close()
{
    bool closed = true;
    if (m_file.isOpen()) {
        // Closing the descriptor releases the lock with it. QFile keeps the error of the flush
        // or of the close itself.
        m_file.unsetError();
        m_file.close();
        if (m_file.error() != QFileDevice::NoError) {
            m_reason = m_file.errorString();
            closed = false;
        }
    }
    m_holdsLock = false;
    return closed;
}

} // namespace Toval
