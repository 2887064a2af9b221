#pragma once

// CPU time of a running process or of one of its threads, read from /proc, for the program
// tests' idle and budget checks.

#include <QDir>
#include <QFile>
#include <QList>

#include <limits>
#include <sys/types.h>
#include <unistd.h>

// User and system CPU time of the process or thread whose /proc stat file is `path`, in seconds;
// NaN when it is gone.
inline double statCpuSeconds(const QString &path)
{
    QFile stat(path);
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // "pid (comm) state ..." with utime and stime the 14th and 15th fields; comm may hold spaces.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> rest = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (rest.size() < 13) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double ticksPerSecond = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (rest.at(11).toDouble() + rest.at(12).toDouble()) / ticksPerSecond;
}

// User and system CPU time the process has used so far, in seconds; NaN when it is gone.
inline double processCpuSeconds(pid_t pid)
{
    return statCpuSeconds(QStringLiteral("/proc/%1/stat").arg(pid));
}

// The stat file of the process's thread named `name` (a QThread's object name, cut to the 15
// bytes the kernel keeps), for statCpuSeconds; empty when the process has no such thread.
inline QString threadStatPath(pid_t pid, const QByteArray &name)
{
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name.left(15)) {
            return tasks.filePath(task + QStringLiteral("/stat"));
        }
    }
    return {};
}
