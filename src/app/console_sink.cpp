/*
 * Filters log entries by level and writes those that pass as debug output. The level is worked out
 * once, when the sink is attached, and captured by the listener, so changing the variable later
 * has no effect. Level numbers grow with detail, which is why a larger limit shows more.
 */
#include "app/console_sink.h"

#include <boost/signals2/connection.hpp>

#include <QtGlobal>

namespace {

const char *const kLevelVariable = "TESSARO_CONSOLE_LEVEL";
// Debug lines are for developers: a program that measures for months must not fill its console
// or journal with them.
constexpr int kDefaultConsoleLevel = Log::levelNumber(Log::Level::Info);
constexpr int kMostDetailedLevel = Log::levelNumber(Log::Level::Debug);

// The level a setting names, -1 for none.
int namedLevel(const QString &setting)
{
    bool isNumber = false;
    const int number = setting.toInt(&isNumber);
    if (isNumber) {
        // A number is never looked up as a name: "7" gives 7, "8" gives -1.
        return number >= 0 && number <= kMostDetailedLevel ? number : -1;
    }
    return Log::levelFromName(setting);
}

} // namespace

QByteArray consoleLine(const Log::Entry &entry)
{
    QString message = entry.message;
    message.replace(QLatin1Char('\n'), QStringLiteral("\n\t"));
    return QByteArray("[") + entry.time.toString(QStringLiteral("hh:mm:ss.zzz")).toUtf8() + ' ' +
           Log::levelName(entry.level).toUtf8() + ' ' + entry.source.toUtf8() + "] " +
           message.toUtf8();
}

int consoleLevel(const QString &setting)
{
    const int level = namedLevel(setting);
    return level >= 0 ? level : kDefaultConsoleLevel;
}

bool showsOnConsole(const Log::Entry &entry, int level)
{
    // With level 6, entries from 0 to 6 pass and 7 is held back.
    return entry.level <= level;
}

void logToConsole(Log::Entry entry)
{
    // The line goes through "%s" so that a percent sign in a message is not read as a format.
    qDebug("%s", consoleLine(entry).constData());
}

void attachConsoleSink()
{
    const QString setting = qEnvironmentVariable(kLevelVariable);
    const int level = consoleLevel(setting);
    // The connection is dropped without disconnecting: the sink stays to the end.
    Log::rootLogger()->addListener([level](const Log::Entry &entry) {
        if (showsOnConsole(entry, level)) {
            logToConsole(entry);
        }
    });
    // Logged after the listener is added, or the console would miss it. An empty setting is the
    // normal case and brings no warning.
    if (!setting.isEmpty() && namedLevel(setting) < 0) {
        Log::Logger(Log::rootLogger(), QStringLiteral("main"))
            .log(Log::Level::Warning,
                 QStringLiteral("%1=%2 names no log level (a name such as debug, or 0 to 7); the "
                                "console shows %3 and above")
                     .arg(QLatin1String(kLevelVariable), setting,
                          Log::levelName(kDefaultConsoleLevel)));
    }
}
