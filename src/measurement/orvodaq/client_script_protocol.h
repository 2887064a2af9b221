#pragma once

// The messages between the Orvo driver and the helper process that runs one client's code
// (tessaro-script-client). Each is a list (HelperProcess::packMessage) whose first value names it
// and whose second, but for "log", is its number.
//
// Driver to helper; each but "reply" is a request, numbered 1, 2, ... by the driver, and answered
// by one "done" of the same number (after any asks); the helper reads no next request before:
//   start   n, apiVersion2, package (copy or path), opmode names, parameter names,
//           control names, the client's name, hook budget (ms), memory ceiling (bytes),
//           kept part (bytes: past it a hook's "done" says what the state keeps)
//   run     n, code, chunk name, budget (ms)                     done: results or error text
//   raw     n, budget (ms), the raw record's values              done: the values as changed
//   block   n, budget (ms), opmode number, currents, variances
//   opmode  n, budget (ms), time, clock offset, previous, next
//   begin   n, budget (ms), time, clock offset, warming up
//   tick    n, budget (ms), time, clock offset
//   stop    n, budget (ms)                                       (the waiting coroutines drop)
//   abandon n, budget (ms), coroutine name                       (it drops, if it waits)
//   reply   n of the ask, ok, value or error text                (answer to an ask)
// Helper to driver:
//   ask     n (the helper's own count, 1, 2, ...), what, arguments; answered by one "reply"
//   log     level, message
//   done    n of the request, failed, result, hooks set, kept bytes (-1: not measured, or under
//           the kept part after a hook), a coroutine waits, hooks switched off at their budget
//           (the driver says it, and counts it in the clients' share)
// A hook's budget is what the helper's code may take: the helper ends it there itself; the driver
// waits a grace beyond it only for a helper that does not answer. Anything else (an unknown kind,
// a wrong shape, a wrong number) breaks the channel: the driver ends the helper, the helper ends.
// Times are microseconds since 1970 on the computer's calendar; a clock offset is microseconds,
// or nothing when unknown.

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <algorithm>
#include <optional>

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

// Whether a value is a whole number. The channel carries a whole number in the narrowest type
// that holds it (HelperProcess::packMessage), so a count sent as 64 bits may arrive as an int.
inline bool isWhole(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Whether a value is a list of texts; the channel carries a QStringList as a list of texts.
inline bool isTextList(const QVariant &value)
{
    if (value.userType() == QMetaType::QStringList) {
        return true;
    }
    if (value.userType() != QMetaType::QVariantList) {
        return false;
    }
    const QVariantList list = value.toList();
    return std::all_of(list.cbegin(), list.cend(),
                       [](const QVariant &item) { return item.userType() == QMetaType::QString; });
}

// A request's number as a message carries it; 0 when it is none (numbers start at 1).
inline qulonglong numberIn(const QVariantList &message)
{
    const QVariant value = message.value(1);
    return isWhole(value) && value.toLongLong() > 0 ? value.toULongLong() : 0;
}

// The helper's answer to a request, read and written here only.
struct Done
{
    qulonglong number = 0;
    bool failed = false;
    QVariant result;
    QStringList hooks;
    qint64 kept = -1;
    bool coroutineWaits = false;
    // The fields whose hooks the helper switched off as they spent their budget.
    QStringList switchedOff;

    // A "done" that says only whether the request failed, and its result.
    static Done of(qulonglong number, bool failed = false, const QVariant &result = QVariant())
    {
        Done done;
        done.number = number;
        done.failed = failed;
        done.result = result;
        return done;
    }

    QVariantList toMessage() const
    {
        return {kDone, number, failed, result, hooks, kept, coroutineWaits, switchedOff};
    }
    // Nothing when the message is no "done" of this shape.
    static std::optional<Done> from(const QVariantList &message)
    {
        if (message.size() != 8 || message[0].toString() != kDone || numberIn(message) == 0 ||
            message[2].userType() != QMetaType::Bool || !isTextList(message[4]) ||
            !isWhole(message[5]) || message[6].userType() != QMetaType::Bool ||
            !isTextList(message[7])) {
            return std::nullopt;
        }
        return Done{numberIn(message),         message[2].toBool(),     message[3],
                    message[4].toStringList(), message[5].toLongLong(), message[6].toBool(),
                    message[7].toStringList()};
    }
};

// An ask of the helper.
struct Ask
{
    qulonglong number = 0;
    QString what;
    QVariantList arguments;

    QVariantList toMessage() const { return {kAsk, number, what, arguments}; }
    static std::optional<Ask> from(const QVariantList &message)
    {
        if (message.size() != 4 || message[0].toString() != kAsk || numberIn(message) == 0 ||
            message[2].userType() != QMetaType::QString ||
            message[3].userType() != QMetaType::QVariantList) {
            return std::nullopt;
        }
        return Ask{numberIn(message), message[2].toString(), message[3].toList()};
    }
};

// The driver's answer to an ask.
struct Reply
{
    qulonglong number = 0;
    bool ok = false;
    QVariant value;

    QVariantList toMessage() const { return {kReply, number, ok, value}; }
    static std::optional<Reply> from(const QVariantList &message)
    {
        if (message.size() != 4 || message[0].toString() != kReply || numberIn(message) == 0 ||
            message[2].userType() != QMetaType::Bool) {
            return std::nullopt;
        }
        return Reply{numberIn(message), message[2].toBool(), message[3]};
    }
};

// A log line of the helper.
struct LogLine
{
    int level = 0;
    QString text;

    QVariantList toMessage() const { return {kLog, level, text}; }
    static std::optional<LogLine> from(const QVariantList &message)
    {
        if (message.size() != 3 || message[0].toString() != kLog || !isWhole(message[1]) ||
            message[2].userType() != QMetaType::QString) {
            return std::nullopt;
        }
        return LogLine{message[1].toInt(), message[2].toString()};
    }
};

} // namespace Spectrometer::ClientScriptMessage
