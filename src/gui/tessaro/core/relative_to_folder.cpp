/*
 * Cuts a folder's absolute path off the front of a path by text comparison.
 */
#include "gui/tessaro/core/relative_to_folder.h"

#include <QDir>
#include <QFileInfo>

QString relativeToFolder(const QString &folder, const QString &path)
{
    const QString absolutePath = QFileInfo(path).absoluteFilePath();
    QString prefix = QDir(folder).absolutePath();
    // The slash keeps /data/run from matching /data/run2/a; the root already has it.
    if (!prefix.endsWith(QLatin1Char('/'))) {
        prefix += QLatin1Char('/');
    }
    if (absolutePath.startsWith(prefix, Qt::CaseSensitive)) {
        return absolutePath.mid(prefix.size());
    }
    return path;
}
