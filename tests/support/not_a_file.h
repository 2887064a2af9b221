#pragma once

// Things other than a regular file to put at a name a program opens or writes, each with the
// reason the opener gives for it.

#include <QDir>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace TestSupport {

// Puts at path a link to a device. For root it is a device made beside it, the null device's
// twin, since a writer that replaced what a link leads to would otherwise replace /dev/null.
inline bool linkToDevice(const QString &path)
{
    QString device = QStringLiteral("/dev/null");
    if (::geteuid() == 0) {
        device = path + QStringLiteral(".device");
        if (::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
            return false;
        }
    }
    return QFile::link(device, path);
}

struct NotAFileCase
{
    const char *name;
    // Puts the thing at path.
    bool (*make)(const QString &path);
    const char *reason;
};

inline const NotAFileCase kNotAFileCases[] = {
    {"Pipe",
     [](const QString &path) { return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0; },
     "it is a pipe, not a regular file"},
    {"LinkToDevice", linkToDevice, "it is a device, not a regular file"},
    {"Folder", [](const QString &path) { return QDir().mkpath(path); },
     "it is a folder, not a regular file"},
};

} // namespace TestSupport
