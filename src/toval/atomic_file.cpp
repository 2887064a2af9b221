#include "toval/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

RegularFile::Refusal refusalAtName(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return RegularFile::Refusal::None;
    }
    return RegularFile::refusalFor(info.st_mode);
}

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Writes all of `content` to fd; 0, else the errno of the write that failed (a short write is
// followed by another, which gives the system's reason: disk full, file too large).
int writeAll(int fd, const QByteArray &content)
{
    qint64 written = 0;
    while (written < content.size()) {
        const ssize_t more =
            ::write(fd, content.constData() + written, std::size_t(content.size() - written));
        if (more < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (more == 0) {
            return EIO;
        }
        written += more;
    }
    return 0;
}

} // namespace

bool writeFileAtomically(const QString &path, const QByteArray &content, QString *error,
                         bool *openFailed)
{
    if (openFailed) {
        *openFailed = true;
    }
    const auto fail = [error](const QString &reason) {
        if (error) {
            *error = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
        }
        return false;
    };
    // The new file is renamed over whatever stands at the name, or where a link there points: in
    // place of a device, a pipe or a socket a file would stand (for root, in /dev as well). Only
    // a regular file, or nothing, is replaced.
    const RegularFile::Refusal refusal = refusalAtName(path);
    if (refusal != RegularFile::Refusal::None) {
        return fail(RegularFile::reasonFor(refusal));
    }
    // A link is followed: the file it points to is replaced, the link stays.
    const QFileInfo info(path);
    const QString finalPath = info.isSymLink() && info.exists() ? info.canonicalFilePath() : path;
    const QByteArray finalName = QFile::encodeName(finalPath);
    // The old file's permissions go to the new one; a new file gets the usual ones (the umask).
    struct stat old = {};
    const bool replaces = ::stat(finalName.constData(), &old) == 0;

    // Each step's failure is said, and the old file stays: a disk that fails the write, the
    // sync or the close may have kept only part of the new file.
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = finalName + '.' + QByteArray::number(::getpid()) + '.' +
                    QByteArray::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            return fail(systemReason(errno));
        }
    }
    if (fd < 0) {
        return fail(systemReason(EEXIST));
    }
    if (openFailed) {
        *openFailed = false;
    }
    int failure = 0;
    if (replaces && ::fchmod(fd, old.st_mode & 07777) != 0) {
        failure = errno;
    }
    if (failure == 0) {
        failure = writeAll(fd, content);
    }
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    // A close may report what the sync did not (a network share's last flush).
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.constData(), finalName.constData()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.constData());
        return fail(systemReason(failure));
    }
    return true;
}

} // namespace Toval
