#include "toval/private_folder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace Toval {

namespace {

// Empty when the path is a folder (not a link to one) of this user with mode 0700, else why not.
QString whyNotPrivate(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (S_ISLNK(info.st_mode)) {
        return QStringLiteral("it is a symbolic link");
    }
    if (!S_ISDIR(info.st_mode)) {
        return QStringLiteral("it is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return QStringLiteral("it belongs to user id %1").arg(info.st_uid);
    }
    if ((info.st_mode & 07777) != 0700) {
        return QStringLiteral("its mode is %1, not 700").arg(info.st_mode & 07777, 0, 8);
    }
    return QString();
}

} // namespace

QString privateRuntimeFolder(QString *error)
{
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (runtime.startsWith(QLatin1Char('/')) && whyNotPrivate(runtime).isEmpty()) {
        return QDir::cleanPath(runtime);
    }
    const QString own =
        QDir::cleanPath(QDir::tempPath()) + QStringLiteral("/tessaro-%1").arg(::geteuid());
    // An existing entry is never changed: whoever made it is checked below.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    const QString why = whyNotPrivate(own);
    if (why.isEmpty()) {
        return own;
    }
    if (error) {
        *error = QStringLiteral("the folder %1 is not private: %2").arg(own, why);
    }
    return QString();
}

} // namespace Toval
