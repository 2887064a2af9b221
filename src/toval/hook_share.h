#pragma once

// The share of a thread's time that script hooks take within a sliding minute. Each call is
// bounded by a per-call budget; this bounds them together, so that hooks each just under their
// budget cannot hold the thread for most of every minute.

#include <QByteArray>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace Toval {

class HookShare final
{
public:
    static constexpr std::chrono::seconds kWindow{60};
    // 20 % of the window: a thread that reads a sample every fraction of a second keeps at least
    // 80 % of its time for them, less the resynchronisation after each long call, so that at
    // least 70 % of a minute's samples are read even while hooks spend all they may. A script
    // that only looks at the values takes well under 1 %.
    static constexpr std::chrono::seconds kAllowance{12};
    // Live data that hooks and runs together may keep in a script state (LuaUtils::keptMemory).
    static constexpr int kKeptMemoryMegabytes = 64;

    // Nanoseconds on a monotonic clock.
    using Clock = std::function<std::chrono::nanoseconds()>;

    // On CLOCK_MONOTONIC: what the thread loses while a hook runs is time on the clock, whether
    // the hook computes or waits for a device.
    HookShare();

    void setClock(Clock clock) { m_clock = std::move(clock); }
    std::chrono::nanoseconds now() const { return m_clock(); }

    // What the hooks may still take within the window that ends at now; 0 when it is spent.
    std::chrono::nanoseconds remaining(std::chrono::nanoseconds now) const;
    // The budget of the next call: perCall, lowered to what remains of the allowance, and at
    // least 1 ms (a call then ends at its first check).
    std::chrono::milliseconds callBudget(std::chrono::milliseconds perCall) const;
    // Counts a call of hook from start to end (clock readings). True when the hooks together
    // have now taken more than the allowance within the window: one is then to be switched off
    // (takeHeaviest).
    bool add(const QByteArray &hook, std::chrono::nanoseconds start, std::chrono::nanoseconds end);
    // The hook that took most within the window ending at now, whose time is forgotten; empty
    // when none took any.
    QByteArray takeHeaviest(std::chrono::nanoseconds now);
    // Counts a call of hook from start to now and names the hook to switch off for the share,
    // empty when none: the hook itself when its call needed more than was left of the share
    // (cappedOverrun), else the heaviest when the hooks together went over the allowance.
    QByteArray endCall(const QByteArray &hook, std::chrono::nanoseconds start, bool cappedOverrun);
    // A hook switched off or replaced for good starts again from nothing.
    void forget(const QByteArray &hook);
    void clear()
    {
        m_accounts.clear();
        m_cached = false;
    }
    // Within the window ending at now.
    std::chrono::nanoseconds taken(const QByteArray &hook, std::chrono::nanoseconds now) const;

    // The one line that says a hook was switched off for its share, hook as the script names it.
    static QString switchedOffText(const QString &hook);
    // The one line that says a hook was switched off for a call over its own budget.
    static QString overBudgetText(const QString &hook, std::chrono::milliseconds budget);
    // The one line that says a hook was switched off because the script state kept more live
    // data after its call than the memory budget allows (LuaUtils::keptMemory: keptBytes).
    static QString keptMemoryText(const QString &hook, std::int64_t keptBytes);
    // "5 s", "300 ms".
    static QString budgetText(std::chrono::milliseconds budget);

private:
    struct Bucket
    {
        std::int64_t second = std::numeric_limits<std::int64_t>::min();
        std::chrono::nanoseconds used{0};
    };
    static constexpr int kBuckets = int(kWindow.count()); // one a second
    struct Account
    {
        QByteArray hook;
        std::array<Bucket, kBuckets> buckets;
    };

    static std::chrono::nanoseconds takenBy(const Account &account, std::int64_t nowSecond);
    std::chrono::nanoseconds total(std::int64_t nowSecond) const;
    // Adds part to the bucket of second, which then holds that second's time.
    void addToBucket(Bucket &bucket, std::int64_t second, std::chrono::nanoseconds part);

    Clock m_clock;
    std::vector<Account> m_accounts; // one per hook that ran; a host has a handful
    // total() of m_cachedSecond, kept up to date as calls are counted: every call asks for the
    // total twice, mostly within one second, and the sum runs over every bucket of every hook.
    mutable bool m_cached = false;
    mutable std::int64_t m_cachedSecond = 0;
    mutable std::chrono::nanoseconds m_cachedTotal{0};
};

} // namespace Toval
