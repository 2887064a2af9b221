/*
 * Keeps one account per client with two balances, lines and bytes, that grow with elapsed time up
 * to a burst and shrink by what is logged. A caller asks available for the current room, reports
 * the outcome through spend, and asks takeSummary for a line about the accumulated losses.
 * Balances are brought up to date only when looked at, so no timer is needed.
 */
#include "measurement/orvodaq/script_log_allowance.h"

#include <algorithm>
#include <cmath>

namespace Spectrometer {

ScriptLogAllowance::ScriptLogAllowance()
    : m_clock([] {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now().time_since_epoch());
      })
{
}

void ScriptLogAllowance::refill(Account &account, std::chrono::nanoseconds now) const
{
    const double seconds = std::chrono::duration<double>(now - account.refilledAt).count();
    // With 10 lines left, 30 seconds bring the balance to 40; an empty one reaches its cap of 200
    // after 200 seconds.
    if (seconds > 0) {
        account.lines = std::min<double>(kBurstLines, account.lines + seconds * kLinesPerSecond);
        account.bytes = std::min<double>(kBurstBytes, account.bytes + seconds * kBytesPerSecond);
    }
    account.refilledAt = now;
}

ScriptLogAllowance::Grant ScriptLogAllowance::available(const QString &client)
{
    const auto it = m_accounts.find(client);
    if (it == m_accounts.end()) {
        return {kBurstLines, kBurstBytes};
    }
    refill(*it, m_clock());
    // Fractions stay in the account: 0.7 of a line grants none yet.
    return {qint64(std::floor(it->lines)), qint64(std::floor(it->bytes))};
}

void ScriptLogAllowance::spend(const QString &client, qint64 lines, qint64 bytes,
                               qint64 droppedLines, qint64 droppedBytes)
{
    const std::chrono::nanoseconds now = m_clock();
    // Accounts that have filled up again and owe no summary are as good as none.
    for (auto it = m_accounts.begin(); it != m_accounts.end();) {
        refill(*it, now);
        // A recent summary keeps the account alive, as erasing it would lose summaryAt and allow
        // another summary too early.
        const bool idle = it->lines >= kBurstLines && it->bytes >= kBurstBytes &&
                          it->droppedLines == 0 &&
                          (!it->summarised || now - it->summaryAt >= kSummaryInterval);
        it = idle && it.key() != client ? m_accounts.erase(it) : std::next(it);
    }
    if (lines == 0 && bytes == 0 && droppedLines == 0 && !m_accounts.contains(client)) {
        return;
    }
    Account &account = m_accounts[client];
    // A new account starts full at time zero; unstamped, its next refill would count from the
    // clock's zero and could give back what is spent below.
    if (account.refilledAt == std::chrono::nanoseconds(0)) {
        account.refilledAt = now;
    }
    account.lines = std::max(0.0, account.lines - double(lines));
    account.bytes = std::max(0.0, account.bytes - double(bytes));
    account.droppedLines += droppedLines;
    account.droppedBytes += droppedBytes;
}

QString ScriptLogAllowance::takeSummary(const QString &client, bool final)
{
    const auto it = m_accounts.find(client);
    if (it == m_accounts.end() || it->droppedLines == 0) {
        return {};
    }
    const std::chrono::nanoseconds now = m_clock();
    // Losses held back here stay counted and go into the next summary.
    if (!final && it->summarised && now - it->summaryAt < kSummaryInterval) {
        return {};
    }
    const QString line = QStringLiteral("Script log output of %1 limited: %2 lines (%3 bytes) "
                                        "left out")
                             .arg(client)
                             .arg(it->droppedLines)
                             .arg(it->droppedBytes);
    it->droppedLines = 0;
    it->droppedBytes = 0;
    it->summarised = true;
    it->summaryAt = now;
    return line;
}

} // namespace Spectrometer
