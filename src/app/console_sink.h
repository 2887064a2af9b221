#pragma once

// The console sink: the log entries of the process as lines of the toolkit's debug output, down to
// the level the environment variable TESSARO_CONSOLE_LEVEL names (info unless it names another).

#include "toval/logger.h"

#include <QByteArray>
#include <QString>

// "[hh:mm:ss.zzz level source] message", continuation lines indented by a tab.
QByteArray consoleLine(const Log::Entry &entry);

// The most detailed level the console shows for a setting: a level name ("debug") or number
// (0 to 7); info (6) for an empty setting and for one that names no level.
int consoleLevel(const QString &setting);
// Entries logged without a level (-1) are shown at every level.
bool showsOnConsole(const Log::Entry &entry, int level);

// Called in whatever thread logs, possibly in parallel.
void logToConsole(Log::Entry entry);

// Attaches the console to the root logger for the rest of the process, at the level that
// TESSARO_CONSOLE_LEVEL names; a setting that names no level is said once on the console.
void attachConsoleSink();
