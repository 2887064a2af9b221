#include "toval/regular_file.h"

#include "toval/lock_holders.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

QString openRegularForReading(QFile &file, QIODevice::OpenMode mode)
{
    const QByteArray native = QFile::encodeName(file.fileName());
    int fd = -1;
    do {
        // Non-blocking serves the open only: a pipe's open would wait for a writer.
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return qt_error_string(errno);
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return qt_error_string(error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return QStringLiteral("it is a %1, not a regular file").arg(fileKindName(info.st_mode));
    }
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (statusFlags == -1 || ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return qt_error_string(error);
    }
    // QFile takes the descriptor only when it opens.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return file.errorString();
    }
    return {};
}

} // namespace Toval
