#pragma once

// Shared pieces of the libFuzzer targets: each target feeds one reader of outside input and
// expects either a result or the reader's own error; anything else (a crash, a sanitizer report,
// an exception of another type, a hang) is a finding.

#include <QByteArray>
#include <QCoreApplication>
#include <QLocale>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <clocale>
#include <cstddef>
#include <cstdint>

namespace Fuzz {

inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

// Texts reach the readers as UTF-8, as they do from files and sockets.
inline QString text(const std::uint8_t *data, std::size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(size));
}

// One application object for the readers that need one (timers, loggers), made once.
inline void ensureApplication()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *app = [] {
        auto *a = new QCoreApplication(argc, argv);
        std::setlocale(LC_NUMERIC, "C");
        QLocale::setDefault(QLocale::c());
        return a;
    }();
    (void)app;
}

// A folder for the files a target writes, in memory where the machine has /dev/shm: readers of
// files are fuzzed through real files, and a disk would make every execution slow.
inline const QString &scratchDir()
{
    static QTemporaryDir dir(QDir(QStringLiteral("/dev/shm")).exists()
                                 ? QStringLiteral("/dev/shm/tessaro-fuzz-XXXXXX")
                                 : QDir::tempPath() + QStringLiteral("/tessaro-fuzz-XXXXXX"));
    static const QString path = dir.path();
    return path;
}

} // namespace Fuzz
