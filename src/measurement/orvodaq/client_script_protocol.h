#pragma once

// The messages between the Orvo driver and the helper process that runs one client's code
// (tessaro-script-client). Each is a list (LuaUtils::packMessage) whose first value names it.
//
// Driver to helper; each but "reply" is answered by one "done" (after any asks):
//   start   apiVersion2, package path, opmode names, parameter names, control names,
//           the client's name, hook budget (ms), memory ceiling (bytes)
//   run     code, chunk name, budget (ms)                        done: results or error text
//   raw     the raw record's values                              done: the values as changed
//   block   opmode number, currents, variances
//   opmode  time, clock offset, previous, next
//   begin   time, clock offset, warming up
//   tick    time, clock offset
//   stop    (the waiting coroutines are dropped)
//   abandon coroutine name                                       (it is dropped, if it waits)
//   reply   ok, value or error text                              (answer to an ask)
// Helper to driver:
//   ask     what, arguments                                      answered by one "reply"
//   log     level, message
//   done    failed, result, hooks set, kept bytes (-1: not measured), a coroutine waits
// Times are microseconds since 1970 on the computer's calendar; a clock offset is microseconds,
// or nothing when unknown.

#include <QString>

namespace Spectrometer::ClientScriptMessage {

inline const QString kStart = QStringLiteral("start");
inline const QString kRun = QStringLiteral("run");
inline const QString kRaw = QStringLiteral("raw");
inline const QString kBlock = QStringLiteral("block");
inline const QString kOpmode = QStringLiteral("opmode");
inline const QString kBegin = QStringLiteral("begin");
inline const QString kTick = QStringLiteral("tick");
inline const QString kStop = QStringLiteral("stop");
inline const QString kAbandon = QStringLiteral("abandon");
inline const QString kReply = QStringLiteral("reply");
inline const QString kAsk = QStringLiteral("ask");
inline const QString kLog = QStringLiteral("log");
inline const QString kDone = QStringLiteral("done");

// What a helper asks: a copy of a global of the setup's script, or of a field of its tessaro
// table; a call of a function of the setup's script (by the number its copy carries); the rest
// are the instrument's operations (ScriptedInstrument), by the script function's name.
inline const QString kGlobal = QStringLiteral("global");
inline const QString kTessaroField = QStringLiteral("tessaro");
inline const QString kCall = QStringLiteral("call");

} // namespace Spectrometer::ClientScriptMessage
