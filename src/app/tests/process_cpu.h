#pragma once

// CPU time of a running process, read from /proc, for the program tests' idle checks.

#include <QFile>
#include <QList>

#include <limits>
#include <sys/types.h>
#include <unistd.h>

// User and system CPU time the process has used so far, in seconds; NaN when it is gone.
inline double processCpuSeconds(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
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
