#pragma once

// The names of the process's threads as the system shows them (ps, top, /proc): a QThread carries
// its object name, else its class name; a thread of its own, the name it set or its creator's.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace TestSupport {

inline QStringList threadNames()
{
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly)) {
            names << QString::fromUtf8(comm.readAll().trimmed());
        }
    }
    return names;
}

} // namespace TestSupport
