#include "app/console_sink.h"

#include <boost/signals2/connection.hpp>

#include <QtGlobal>

QByteArray consoleLine(const Log::Entry &entry)
{
    QString message = entry.message;
    message.replace(QLatin1Char('\n'), QStringLiteral("\n\t"));
    return QByteArray("[") + entry.time.toString(QStringLiteral("hh:mm:ss.zzz")).toUtf8() + ' ' +
           Log::levelName(entry.level).toUtf8() + ' ' + entry.source.toUtf8() + "] " +
           message.toUtf8();
}

void logToConsole(Log::Entry entry)
{
    qDebug("%s", consoleLine(entry).constData());
}

void attachConsoleSink()
{
    // The connection is dropped without disconnecting: the sink stays to the end.
    Log::rootLogger()->addListener(&logToConsole);
}
