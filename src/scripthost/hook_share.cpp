/*
 * Keeps account of how much thread time hooks took within a sliding window, and picks the hook to
 * drop when they took too much. Each account is a ring of one-second buckets: add spreads a call
 * over them, and total sums those still in the window, with a cache that lasts for one second of
 * the clock. callBudget turns what is left into the limit of the next call. Forgotten hooks of the
 * setup vanish with their time, while those of clients stay as gone accounts that still weigh on
 * clients' budgets.
 */
#include "scripthost/hook_share.h"

#include "toval/computer_clock.h"

#include <algorithm>

namespace LuaUtils {

namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kNsPerSecond = 1000000000;

std::int64_t secondOf(nanoseconds t)
{
    const std::int64_t ns = t.count();
    // Rounds down below zero as well: -1 ns belongs to second -1, where plain division would give
    // 0 and make second 0 two seconds long.
    return ns >= 0 ? ns / kNsPerSecond : -((-ns + kNsPerSecond - 1) / kNsPerSecond);
}

int slotOf(std::int64_t second, int slotCount)
{
    const int slot = int(second % slotCount);
    // The remainder takes the sign of the dividend, so with 10 slots second -1 gives -1 and is
    // moved to slot 9.
    return slot < 0 ? slot + slotCount : slot;
}

nanoseconds steadyNow()
{
    return Toval::SteadyClock::now().time_since_epoch();
}

// The window that ends with nowSecond holds second.
bool inWindow(std::int64_t second, std::int64_t nowSecond, int buckets)
{
    // With 10 buckets and nowSecond 100 the window holds seconds 91 to 100.
    return second <= nowSecond && second > nowSecond - buckets;
}

} // namespace

HookShare::HookShare() : m_clock(&steadyNow) {}

nanoseconds HookShare::takenBy(const Account &account, std::int64_t nowSecond)
{
    nanoseconds sum{0};
    for (const Bucket &bucket : account.buckets) {
        // Old buckets are not cleared as time passes; the second stored in each tells whether it
        // still counts.
        if (inWindow(bucket.second, nowSecond, kBuckets)) {
            sum += bucket.used;
        }
    }
    return sum;
}

nanoseconds HookShare::total(std::int64_t nowSecond, SetBy by) const
{
    // The sums hold for one value of nowSecond. Whatever changes a bucket or an account must
    // adjust them, as addToBucket does, or drop them, as forget does.
    if (!m_cached || m_cachedSecond != nowSecond) {
        nanoseconds inPlace{0};
        nanoseconds gone{0};
        for (const Account &account : m_accounts) {
            (account.gone ? gone : inPlace) += takenBy(account, nowSecond);
        }
        m_cached = true;
        m_cachedSecond = nowSecond;
        m_cachedInPlace = inPlace;
        m_cachedAll = inPlace + gone;
    }
    // Clients are measured against all time, including that of gone hooks; the setup only against
    // hooks still in place.
    return by == SetBy::Client ? m_cachedAll : m_cachedInPlace;
}

void HookShare::addToBucket(Bucket &bucket, std::int64_t second, nanoseconds part)
{
    if (bucket.second != second) {
        // The slot is being reused for a later second, but the cached window may still include the
        // old one. With 10 slots, second 103 replaces 93, which a cache made at second 100 has
        // counted. Both sums change because add only writes to accounts in place.
        if (m_cached && inWindow(bucket.second, m_cachedSecond, kBuckets)) {
            m_cachedInPlace -= bucket.used;
            m_cachedAll -= bucket.used;
        }
        bucket = Bucket{second, nanoseconds(0)};
    }
    bucket.used += part;
    // A second later than the cached one is left out: total rebuilds the sums when asked for that
    // second.
    if (m_cached && inWindow(second, m_cachedSecond, kBuckets)) {
        m_cachedInPlace += part;
        m_cachedAll += part;
    }
}

nanoseconds HookShare::remaining(nanoseconds now, SetBy by) const
{
    // The total can exceed the allowance, as a call is counted only after it ran, so the
    // difference is held at zero.
    return std::max(nanoseconds(0), nanoseconds(kAllowance) - total(secondOf(now), by));
}

std::chrono::milliseconds HookShare::callBudget(std::chrono::milliseconds perCall, SetBy by) const
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(remaining(now(), by));
    // With 500 ms per call and 120.7 ms left the budget is 120 ms; with nothing left it is still 1
    // ms, never zero.
    return std::max(std::chrono::milliseconds(1), std::min(perCall, left));
}

bool HookShare::add(const QByteArray &hook, nanoseconds start, nanoseconds end, SetBy by)
{
    // An empty or backward interval opens no account, but the share is still tested below.
    if (end > start) {
        // Gone accounts are skipped, so a hook set again under the same name starts a new account
        // beside its old one.
        auto it = std::find_if(m_accounts.begin(), m_accounts.end(),
                               [&](const Account &a) { return !a.gone && a.hook == hook; });
        if (it == m_accounts.end()) {
            m_accounts.push_back(Account{hook, by, false, {}});
            // Found again because push_back may move the accounts and invalidate the iterator.
            it = m_accounts.end() - 1;
        }
        // A client's hook set over the setup's: the time counts as the clients' from now on.
        if (by == SetBy::Client) {
            it->by = by;
        }
        const std::int64_t last = secondOf(end);
        // Only the part within one window of the end can count.
        for (std::int64_t second = std::max(secondOf(start), last - kBuckets + 1); second <= last;
             ++second) {
            // A call from 4.7 s to 6.2 s puts 0.3 s in second 4, 1 s in second 5 and 0.2 s in
            // second 6.
            const nanoseconds from = std::max(start, nanoseconds(second * kNsPerSecond));
            const nanoseconds to = std::min(end, nanoseconds((second + 1) * kNsPerSecond));
            addToBucket(it->buckets[std::size_t(slotOf(second, kBuckets))], second, to - from);
        }
    }
    // Gone clients' hooks lower what clients' hooks get, but switch off none in place.
    return total(secondOf(end), SetBy::Setup) > nanoseconds(kAllowance);
}

QByteArray HookShare::takeHeaviest(nanoseconds now)
{
    const std::int64_t nowSecond = secondOf(now);
    QByteArray heaviest;
    nanoseconds most{0};
    for (const Account &account : m_accounts) {
        const nanoseconds taken = account.gone ? nanoseconds(0) : takenBy(account, nowSecond);
        // On a tie the earlier account wins. If no hook in place took time, the name stays empty
        // and forget does nothing.
        if (taken > most) {
            most = taken;
            heaviest = account.hook;
        }
    }
    forget(heaviest);
    return heaviest;
}

// Gives the setup its time back but not the clients: were a client's account erased too, setting
// the hook anew would restore the clients' budget at once.
void HookShare::forget(const QByteArray &hook)
{
    if (hook.isEmpty()) {
        return;
    }
    const std::int64_t nowSecond = secondOf(m_clock());
    // Gone clients' hooks whose time has left the window are of no more use.
    m_accounts.erase(std::remove_if(m_accounts.begin(), m_accounts.end(),
                                    [&](const Account &a) {
                                        return (!a.gone && a.hook == hook &&
                                                a.by == SetBy::Setup) ||
                                               (a.gone && takenBy(a, nowSecond) == nanoseconds(0));
                                    }),
                     m_accounts.end());
    // What still matches after the erase was set by a client, and is kept as gone.
    for (Account &account : m_accounts) {
        if (!account.gone && account.hook == hook) {
            account.gone = true;
        }
    }
    // Time was removed or moved from in place to gone, so neither cached sum holds any more.
    m_cached = false;
}

nanoseconds HookShare::taken(const QByteArray &hook, nanoseconds now) const
{
    for (const Account &account : m_accounts) {
        if (!account.gone && account.hook == hook) {
            return takenBy(account, secondOf(now));
        }
    }
    return nanoseconds(0);
}

QByteArray HookShare::endCall(const QByteArray &hook, nanoseconds start, bool cappedOverrun,
                              SetBy by)
{
    // One reading serves both the count and the choice of the heaviest, so both look at the same
    // window.
    const nanoseconds now = m_clock();
    const bool spent = add(hook, start, now, by);
    // The hook stopped by a nearly spent share is named itself, whether or not the total went over
    // the allowance.
    if (cappedOverrun) {
        forget(hook);
        return hook;
    }
    return spent ? takeHeaviest(now) : QByteArray();
}

bool HookShare::reportSwitchOff(const QByteArray &hook, SetBy by)
{
    if (by == SetBy::Setup) {
        return true;
    }
    const std::int64_t nowSecond = secondOf(m_clock());
    // With 10 buckets, a line logged at second 100 holds back the same hook's line up to second
    // 109; at 110 the entry goes and the hook is reported again.
    m_reported.erase(
        std::remove_if(m_reported.begin(), m_reported.end(),
                       [&](const auto &r) { return r.second <= nowSecond - kBuckets; }),
        m_reported.end());
    for (const auto &reported : m_reported) {
        if (reported.first == hook) {
            return false;
        }
    }
    m_reported.emplace_back(hook, nowSecond);
    return true;
}

QString HookShare::overBudgetText(const QString &hook, std::chrono::milliseconds budget)
{
    return QStringLiteral("Script hook %1 exceeded its time budget of %2 and was switched off")
        .arg(hook, budgetText(budget));
}

QString HookShare::keptMemoryText(const QString &hook, std::int64_t keptBytes)
{
    constexpr std::int64_t kMegabyte = std::int64_t(1) << 20;
    // The size is rounded up, so a single byte over a whole megabyte shows as one more.
    return QStringLiteral("Script hook %1 left the script state holding %2 MB more than at its "
                          "start, over the %3 MB allowed, and was switched off")
        .arg(hook)
        .arg((keptBytes + kMegabyte - 1) / kMegabyte)
        .arg(kKeptMemoryMegabytes);
}

QString HookShare::switchedOffText(const QString &hook)
{
    return QStringLiteral("Script hook %1 took more than %2 s of the last %3 s and was switched "
                          "off")
        .arg(hook)
        .arg(kAllowance.count())
        .arg(kWindow.count());
}

QString HookShare::budgetText(std::chrono::milliseconds budget)
{
    const auto ms = qint64(budget.count());
    // Only whole seconds are shown as such: 2000 gives "2 s", but 1500 gives "1500 ms".
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

} // namespace LuaUtils
