#include "toval/regular_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

bool openRegularForReading(QFile &file, QIODevice::OpenMode mode)
{
    const QByteArray native = QFile::encodeName(file.fileName());
    int fd = -1;
    do {
        // Non-blocking serves the open only: a pipe's open would wait for a writer.
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    struct stat info = {};
    const int statusFlags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || statusFlags == -1 ||
        ::fcntl(fd, F_SETFL, statusFlags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    // QFile takes the descriptor only when it opens.
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

} // namespace Toval
