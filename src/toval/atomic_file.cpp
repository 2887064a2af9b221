#include "toval/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

QString reasonOf(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A new file beside `target`, under a name nobody uses; -1 with errno set when none could be made.
int createTemporary(const QString &target, QByteArray *name)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *name = QFile::encodeName(target) + '.' +
                QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        const int fd =
            ::open(name->constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

} // namespace

RegularFile::Refusal refusalAtName(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return RegularFile::Refusal::None;
    }
    return RegularFile::refusalFor(info.st_mode);
}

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
    // A link at the name stays a link: the file it points to is the one replaced.
    QString target = path;
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString resolved = info.canonicalFilePath();
        if (!resolved.isEmpty()) {
            target = resolved;
        }
    }
    const QByteArray targetName = QFile::encodeName(target);
    struct stat old = {};
    const bool hadFile = ::stat(targetName.constData(), &old) == 0;

    QByteArray temporary;
    const int fd = createTemporary(target, &temporary);
    if (fd < 0) {
        return fail(reasonOf(errno));
    }
    if (openFailed) {
        *openFailed = false;
    }
    // Every step is checked before the rename, the sync and the close too: a disk that did not
    // take the bytes (a failed fsync, a share whose close reports the write it lost) must not
    // put a file that may be cut or empty in place of the old one.
    int failure = 0;
    if (hadFile && ::fchmod(fd, old.st_mode & 07777) != 0) {
        failure = errno;
    }
    qint64 written = 0;
    while (failure == 0 && written < content.size()) {
        const ssize_t more =
            ::write(fd, content.constData() + written, size_t(content.size() - written));
        if (more < 0 && errno == EINTR) {
            continue;
        }
        if (more <= 0) {
            // A short write is no error in itself: writing the rest gives the system's reason
            // (disk full, file too large); a write of nothing says nothing.
            failure = more < 0 ? errno : ENOSPC;
            break;
        }
        written += more;
    }
    if (failure == 0 && ::fsync(fd) != 0) {
        failure = errno;
    }
    if (::close(fd) != 0 && failure == 0 && errno != EINTR) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.constData(), targetName.constData()) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        ::unlink(temporary.constData());
        return fail(reasonOf(failure));
    }
    return true;
}

} // namespace Toval
