#pragma once

// Opening for reading a file whose name another account may have replaced since its folder was
// listed.

#include <QFile>
#include <QIODevice>
#include <QString>

namespace Toval {

// Opens `file` (its name set) for reading in `mode` (ReadOnly and any of QFile's other read
// flags) only when the name, links followed, is a regular file. A pipe never holds the open
// waiting for a writer and a device is never read. Returns why it could not open (the system's
// reason, or "it is a <kind>, not a regular file"); empty once open.
QString openRegularForReading(QFile &file, QIODevice::OpenMode mode = QIODevice::ReadOnly);

} // namespace Toval
