#pragma once

// The permission bits of a file or folder, as the tests compare them.

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace TestSupport {

// The permission bits (07777) of the path itself (a symbolic link is not followed), or -1 when
// nothing is there.
inline int modeOf(const QString &path)
{
    struct stat info
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777)
                                                                    : -1;
}

} // namespace TestSupport
