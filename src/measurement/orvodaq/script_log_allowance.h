#pragma once

// How much each client's scripts may write to the program log over time: a burst, refilled at a
// steady rate, so that a client running script after script (or a hook of its on every record)
// cannot grow the day log at its own pace. What is left out is counted per client, for a summary
// line at most once a minute.

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>

namespace Spectrometer {

class ScriptLogAllowance final
{
public:
    // Two scripts at their whole per-run share (100 lines, 16 KiB) at once; after that a line a
    // second of 160 bytes on average. A client that prints a few lines a script, or a line per
    // record now and then, never meets it; one that prints without pause adds at most 86,400
    // lines (about 20 MB) a day to the log.
    static constexpr qint64 kBurstLines = 200;
    static constexpr qint64 kBurstBytes = 32 * 1024;
    static constexpr double kLinesPerSecond = 1.0;
    static constexpr double kBytesPerSecond = 160.0;
    static constexpr std::chrono::seconds kSummaryInterval{60};

    // Nanoseconds on a monotonic clock.
    using Clock = std::function<std::chrono::nanoseconds()>;

    struct Grant
    {
        qint64 lines = 0;
        qint64 bytes = 0;
    };

    // On the monotonic clock.
    ScriptLogAllowance();

    void setClock(Clock clock) { m_clock = std::move(clock); }

    // What the client may log now.
    Grant available(const QString &client);
    // What a run or hook call of the client logged and left out.
    void spend(const QString &client, qint64 lines, qint64 bytes, qint64 droppedLines,
               qint64 droppedBytes);
    // The line that reports what the client had left out since the last one: due when lines were
    // left out and no such line was given within kSummaryInterval, or at once when the client has
    // gone (final). Empty when none is due.
    QString takeSummary(const QString &client, bool final = false);

private:
    struct Account
    {
        double lines = kBurstLines;
        double bytes = kBurstBytes;
        std::chrono::nanoseconds refilledAt{0};
        qint64 droppedLines = 0;
        qint64 droppedBytes = 0;
        bool summarised = false; // a summary was given at summaryAt
        std::chrono::nanoseconds summaryAt{0};
    };

    // Refills the account up to now.
    void refill(Account &account, std::chrono::nanoseconds now) const;

    Clock m_clock;
    QHash<QString, Account> m_accounts;
};

} // namespace Spectrometer
