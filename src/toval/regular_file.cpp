/*
 * Opens a name only as a regular file and reads it within a bound. openRegularFile looks at the
 * kind before the open, opens without blocking, then checks the descriptor with fstat, since the
 * name may stand for something else by then. Refusals of the open and of the reads go through
 * refuse(), which closes the descriptor and keeps the reason for message(). Later reads use the
 * descriptor and never the name again.
 */
#include "toval/regular_file.h"

#include "toval/errors.h"
#include "toval/folder_listing.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include <unistd.h>

namespace Toval {

namespace {

// A byte array holds a little less than 2 GiB.
constexpr qint64 kMaxArrayBytes = std::numeric_limits<int>::max() - 64;
constexpr qint64 kReadBlockBytes = 1 << 16;

// Meant for modes already known not to be regular: a regular one would come out as Other.
// refusalFor makes that test first.
RegularFile::Refusal refusalOfKind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return RegularFile::Refusal::Pipe;
    case S_IFCHR:
    case S_IFBLK:
        return RegularFile::Refusal::Device;
    case S_IFDIR:
        return RegularFile::Refusal::Folder;
    case S_IFSOCK:
        return RegularFile::Refusal::Socket;
    case S_IFLNK:
        return RegularFile::Refusal::Link;
    default:
        return RegularFile::Refusal::Other;
    }
}

// The name with every link resolved; empty with errno set when that fails.
QByteArray resolved(const QByteArray &native)
{
    // With a null buffer realpath allocates the result itself, so it has to be given back with
    // free.
    char *real = ::realpath(native.constData(), nullptr);
    if (!real) {
        return {};
    }
    QByteArray text(real);
    std::free(real);
    return text;
}

// Both names must be resolved already, so that neither holds "..", a link or a trailing slash. The
// slash test keeps neighbours out: for the folder "/data/pack", "/data/pack/a" is inside, but
// "/data/packs/a" has an 's' at index 10 and is not. The root needs its own case because its name
// already ends in the slash. at() stays in range, since a longer path is all that is left after
// the first comparison.
bool isWithin(const QByteArray &path, const QByteArray &folder)
{
    return path == folder || folder == "/" ||
           (path.startsWith(folder) && path.at(folder.size()) == '/');
}

// What the open descriptor is the file of, as the system names it now; empty when unknown.
QByteArray openedName(int fd)
{
    char name[PATH_MAX + 1];
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    // readlink writes no terminating zero, so the text is built from the returned length.
    const ssize_t size = ::readlink(link.constData(), name, PATH_MAX);
    return size > 0 ? QByteArray(name, int(size)) : QByteArray();
}

} // namespace

void FileDescriptor::reset(int fd)
{
    // Resetting to the number already held keeps it open; closing it would leave the object with a
    // dead descriptor.
    if (m_fd >= 0 && m_fd != fd) {
        // Linux closes the descriptor even when close reports EINTR: never close it twice.
        ::close(m_fd);
    }
    m_fd = fd;
}

// For TooLarge, m_info and m_maxBytes must be set before the call, because the reason is built
// from them. errorCode arrives by value, so the close cannot disturb it even when the caller
// passes errno.
void RegularFile::refuse(Refusal refusal, int errorCode)
{
    m_fd.reset();
    m_refusal = refusal;
    m_errorCode = refusal == Refusal::System ? errorCode : 0;
    if (refusal == Refusal::System) {
        m_reason = systemErrorText(errorCode);
    } else if (refusal == Refusal::TooLarge) {
        m_reason = QStringLiteral("it holds %1 bytes, more than the %2 that may be read")
                       .arg(m_info.st_size)
                       .arg(m_maxBytes);
    } else {
        m_reason = reasonFor(refusal);
    }
}

QString RegularFile::explained(const QString &text) const
{
    if (m_refusal == Refusal::None || m_refusal == Refusal::System) {
        return text;
    }
    return QStringLiteral("%1: %2").arg(text, m_reason);
}

RegularFile::Refusal RegularFile::refusalFor(mode_t mode)
{
    return S_ISREG(mode) ? Refusal::None : refusalOfKind(mode);
}

QString RegularFile::reasonFor(Refusal refusal)
{
    switch (refusal) {
    case Refusal::None:
    case Refusal::System:
    case Refusal::TooLarge:
        return {};
    case Refusal::Pipe:
        return QStringLiteral("it is a pipe, not a regular file");
    case Refusal::Device:
        return QStringLiteral("it is a device, not a regular file");
    case Refusal::Folder:
        return QStringLiteral("it is a folder, not a regular file");
    case Refusal::Socket:
        return QStringLiteral("it is a socket, not a regular file");
    case Refusal::Link:
        return QStringLiteral("it is a link, not a regular file");
    case Refusal::LinkOut:
        return QStringLiteral("it is a link out of the folder");
    case Refusal::DanglingLink:
        return QStringLiteral("it is a link to nothing");
    case Refusal::Other:
        break;
    }
    return QStringLiteral("it is not a regular file");
}

QString RegularFile::message() const
{
    return QStringLiteral("Cannot open '%1': %2").arg(m_path, m_reason);
}

bool RegularFile::readAll(QByteArray *content)
{
    content->clear();
    if (!m_fd.isOpen()) {
        return false;
    }
    // A bound of -1 becomes the array limit, and a larger bound than that is cut down to it.
    const qint64 bound = m_maxBytes >= 0 ? std::min(m_maxBytes, kMaxArrayBytes) : kMaxArrayBytes;
    // The size seen at the open only saves reallocations; the loop reads until the end whatever it
    // says, so a file that reports size 0 but has content is still read.
    content->reserve(int(std::min<qint64>(std::max<qint64>(m_info.st_size, 0), bound)));
    char block[kReadBlockBytes];
    for (;;) {
        const ssize_t got = ::read(m_fd.get(), block, sizeof block);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // Saved at once, as later calls may change errno.
            const int code = errno;
            content->clear();
            refuse(Refusal::System, code);
            return false;
        }
        if (got == 0) {
            return true;
        }
        // Tested before the append, so content never exceeds the bound. With a bound of 100, a
        // file of exactly 100 bytes is read whole and the next read returns 0; a 101st byte leads
        // to the refusal.
        if (content->size() + qint64(got) > bound) {
            // Grown since the open: its size now, for the message.
            ::fstat(m_fd.get(), &m_info);
            // The file may have shrunk again or report no true size. The count really read is then
            // used, so that the message names a number above the bound.
            if (m_info.st_size <= bound) {
                m_info.st_size = content->size() + qint64(got);
            }
            // The message quotes m_maxBytes, which would be -1 for a caller that set no bound.
            m_maxBytes = bound;
            content->clear();
            refuse(Refusal::TooLarge);
            return false;
        }
        content->append(block, int(got));
    }
}

// One call may give fewer bytes than asked for, so only 0 marks the end. A maxSize of zero or less
// also gives 0 on a regular file, so callers should ask for at least one byte.
qint64 RegularFile::read(char *data, qint64 maxSize)
{
    if (!m_fd.isOpen()) {
        return -1;
    }
    for (;;) {
        const ssize_t got = ::read(m_fd.get(), data, std::size_t(std::max<qint64>(maxSize, 0)));
        if (got >= 0) {
            return qint64(got);
        }
        if (errno != EINTR) {
            refuse(Refusal::System, errno);
            return -1;
        }
    }
}

bool RegularFile::moveInto(QFile &file, QIODevice::OpenMode mode)
{
    if (!m_fd.isOpen()) {
        return false;
    }
    // With AutoCloseHandle the QFile closes the descriptor, so ownership passes over only if this
    // open succeeds.
    if (!file.open(m_fd.get(), mode, QFileDevice::AutoCloseHandle)) {
        m_reason = file.errorString();
        m_refusal = Refusal::System;
        m_fd.reset();
        return false;
    }
    // Without the release both objects would close the same number, which another open may have
    // been given in between.
    m_fd.release();
    return true;
}

RegularFile openRegularFile(const QString &path, const OpenOptions &options)
{
    RegularFile file;
    file.m_path = path;
    file.m_maxBytes = options.maxBytes;
    const QByteArray native = QFile::encodeName(path);
    QByteArray target = native;
    // O_NONBLOCK keeps the open from waiting for the other end of a pipe, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    int flags = options.access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (options.links == LinkRule::Refuse) {
        // This concerns the last part of the name only; links among the folders before it are
        // still followed.
        flags |= O_NOFOLLOW;
    }

    if (options.links == LinkRule::InsideFolder) {
        const QByteArray folder = resolved(QFile::encodeName(options.folder));
        if (folder.isEmpty()) {
            file.refuse(RegularFile::Refusal::System, errno);
            return file;
        }
        // realpath needs an existing file, so under this rule a name yet to be created is refused
        // with ENOENT.
        target = resolved(native);
        if (target.isEmpty()) {
            const int code = errno;
            struct stat named = {};
            // ENOENT for a name that lstat does find as a link means the link stands but its
            // target is missing. If lstat fails too, the system's error is kept.
            if (code == ENOENT && ::lstat(native.constData(), &named) == 0 &&
                S_ISLNK(named.st_mode)) {
                file.refuse(RegularFile::Refusal::DanglingLink);
            } else {
                file.refuse(RegularFile::Refusal::System, code);
            }
            return file;
        }
        if (!isWithin(target, folder)) {
            file.refuse(RegularFile::Refusal::LinkOut);
            return file;
        }
        // The resolved name holds no link; one put on its way meanwhile shows below.
        flags |= O_NOFOLLOW;
    }

    // Looked at before the open as well: opening a device can act on it (a tape rewinds, a
    // serial line raises its control lines). The check after the open is the one that holds.
    struct stat before = {};
    // Unless links may be followed, lstat looks at the name itself, so a link there is refused as
    // Link.
    const bool follows = options.links == LinkRule::Follow;
    // A failed look refuses nothing: the file may be about to be created, and otherwise the open
    // reports the error.
    if ((follows ? ::stat(target.constData(), &before) : ::lstat(target.constData(), &before)) ==
            0 &&
        !S_ISREG(before.st_mode)) {
        file.refuse(refusalOfKind(before.st_mode));
        return file;
    }

    int fd = -1;
    do {
        fd = ::open(target.constData(), flags, options.createMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int code = errno;
        // A link refused (ELOOP), a pipe without reader or a socket (ENXIO), a folder opened for
        // writing (EISDIR): named for what it is.
        struct stat named = {};
        const bool follow = options.links == LinkRule::Follow;
        const int looked =
            follow ? ::stat(target.constData(), &named) : ::lstat(target.constData(), &named);
        // When the second look finds a regular file, as with a missing permission, the errno of
        // the open remains the reason.
        if (looked == 0 && !S_ISREG(named.st_mode)) {
            file.refuse(refusalOfKind(named.st_mode));
        } else if (looked != 0 && follow && code == ENOENT &&
                   ::lstat(target.constData(), &named) == 0 && S_ISLNK(named.st_mode)) {
            file.refuse(RegularFile::Refusal::DanglingLink);
        } else {
            file.refuse(RegularFile::Refusal::System, code);
        }
        return file;
    }
    // From here file owns the descriptor, and each refuse() below closes it.
    file.m_fd.reset(fd);

    if (options.links == LinkRule::InsideFolder) {
        const QByteArray opened = openedName(fd);
        // O_NOFOLLOW does not cover the folders on the way, so the system's name for the open file
        // is compared with the resolved one. A file renamed or deleted in the meantime differs as
        // well and is refused.
        if (!opened.isEmpty() && opened != target) {
            file.refuse(RegularFile::Refusal::LinkOut);
            return file;
        }
    }
    if (::fstat(fd, &file.m_info) != 0) {
        file.refuse(RegularFile::Refusal::System, errno);
        return file;
    }
    if (!S_ISREG(file.m_info.st_mode)) {
        file.refuse(refusalOfKind(file.m_info.st_mode));
        return file;
    }
    // A file of exactly maxBytes passes. Growth after this point is caught by readAll.
    if (options.maxBytes >= 0 && file.m_info.st_size > options.maxBytes) {
        file.refuse(RegularFile::Refusal::TooLarge);
        return file;
    }
    // Non-blocking served the open only.
    const int statusFlags = ::fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags as a whole; starting from the current ones keeps O_APPEND
    // if the caller asked for it.
    if (statusFlags == -1 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        file.refuse(RegularFile::Refusal::System, errno);
        return file;
    }
    return file;
}

// The folder counts as inside itself. The answer describes the moment of the call; an open that
// depends on it should use LinkRule::InsideFolder, which checks again around the open.
bool isInsideFolder(const QString &path, const QString &folder)
{
    const QByteArray resolvedFolder = resolved(QFile::encodeName(folder));
    const QByteArray resolvedPath = resolved(QFile::encodeName(path));
    return !resolvedFolder.isEmpty() && !resolvedPath.isEmpty() &&
           isWithin(resolvedPath, resolvedFolder);
}

bool listFiles(const QString &folder, QStringList *names, QString *failure)
{
    ListOptions options;
    options.sorted = true;
    options.ignoreCase = true;
    const FolderListing listing = listFolder(folder, options);
    names->clear();
    for (const FolderEntry &entry : listing.entries) {
        if (entry.isFile()) {
            names->append(entry.name);
        }
    }
    // On success *failure keeps its old text, so callers must go by the returned value.
    if (!listing.isListed() && failure) {
        *failure = listing.reason();
    }
    return listing.isListed();
}

bool readRegularFile(const QString &path, const OpenOptions &options, QByteArray *content,
                     QString *failure)
{
    // Both steps record their refusal in the same object, so message() fits whichever failed.
    RegularFile file = openRegularFile(path, options);
    if (file.isOpen() && file.readAll(content)) {
        return true;
    }
    // readAll never ran if the open was refused, and the caller's old content would otherwise
    // remain.
    content->clear();
    if (failure) {
        *failure = file.message();
    }
    return false;
}

} // namespace Toval
