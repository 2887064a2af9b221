#pragma once

// The bytes of a file the measurement window's tests let the window write.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace TessaroTest {

// Empty when the file cannot be opened.
inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace TessaroTest
