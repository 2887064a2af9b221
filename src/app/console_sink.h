#pragma once

// The console sink: every log entry of the process as one line of the toolkit's debug output.

#include "toval/logger.h"

#include <QByteArray>

// "[hh:mm:ss.zzz level source] message", continuation lines indented by a tab.
QByteArray consoleLine(const Log::Entry &entry);

// Called in whatever thread logs, possibly in parallel.
void logToConsole(Log::Entry entry);

// Attaches logToConsole to the root logger for the rest of the process.
void attachConsoleSink();
