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
#include <utility>
#include <vector>

namespace LuaUtils {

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

    // Nanoseconds on a steady clock.
    using Clock = std::function<std::chrono::nanoseconds()>;

    // Who set a hook. The time that hooks set by remote clients took stays counted against every
    // client's hooks until it has left the window, also once such a hook has been switched off or
    // its client has gone, so that setting a hook again, under the same name or another, or from
    // a new session, wins no new share. The setup's own hooks never pay for clients' time.
    enum class SetBy
    {
        Setup,
        Client,
    };

    // On the steady clock (Toval::SteadyClock): what the thread loses while a hook runs is time on
    // the clock, whether the hook computes or waits for a device.
    HookShare();

    void setClock(Clock clock) { m_clock = std::move(clock); }
    std::chrono::nanoseconds now() const { return m_clock(); }

    // What a hook set by `by` may still take within the window that ends at now; 0 when it is
    // spent.
    std::chrono::nanoseconds remaining(std::chrono::nanoseconds now, SetBy by = SetBy::Setup) const;
    // The budget of the next call of a hook set by `by`: perCall, lowered to what remains of the
    // allowance, and at least 1 ms (a call then ends at its first check).
    std::chrono::milliseconds callBudget(std::chrono::milliseconds perCall,
                                         SetBy by = SetBy::Setup) const;
    // Counts a call of hook from start to end (clock readings). True when the hooks in place
    // together have now taken more than the allowance within the window: one is then to be
    // switched off (takeHeaviest).
    bool add(const QByteArray &hook, std::chrono::nanoseconds start, std::chrono::nanoseconds end,
             SetBy by = SetBy::Setup);
    // The hook in place that took most within the window ending at now, which is forgotten;
    // empty when none took any.
    QByteArray takeHeaviest(std::chrono::nanoseconds now);
    // Counts a call of hook from start to now and names the hook to switch off for the share,
    // empty when none: the hook itself when its call needed more than was left of the share
    // (cappedOverrun), else the heaviest when the hooks together went over the allowance.
    QByteArray endCall(const QByteArray &hook, std::chrono::nanoseconds start, bool cappedOverrun,
                       SetBy by = SetBy::Setup);
    // A hook switched off or replaced for good: one of the setup's starts again from nothing; the
    // time of one a client set stays counted against clients' hooks until it leaves the window.
    void forget(const QByteArray &hook);
    void clear()
    {
        m_accounts.clear();
        m_reported.clear();
        m_cached = false;
    }
    // Whether the switch-off of hook for its share is to be logged: always for the setup's; for
    // clients' hooks once per hook name and window, so that a client that sets a hook again and
    // again adds no line for each time.
    bool reportSwitchOff(const QByteArray &hook, SetBy by);
    // Of the hook in place, within the window ending at now.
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
        SetBy by = SetBy::Setup;
        // Switched off or replaced: counts only against clients' hooks (by Client).
        bool gone = false;
        std::array<Bucket, kBuckets> buckets;
    };

    static std::chrono::nanoseconds takenBy(const Account &account, std::int64_t nowSecond);
    // Of the hooks in place, plus what gone hooks of clients took when `by` is Client.
    std::chrono::nanoseconds total(std::int64_t nowSecond, SetBy by) const;
    // Adds part to the bucket of second of a hook in place; the bucket then holds that second's
    // time.
    void addToBucket(Bucket &bucket, std::int64_t second, std::chrono::nanoseconds part);

    Clock m_clock;
    // One per hook in place that ran (a host has a handful), and one per client's hook switched
    // off within the window.
    std::vector<Account> m_accounts;
    // Hook name and the second of its last logged switch-off, for clients' hooks.
    std::vector<std::pair<QByteArray, std::int64_t>> m_reported;
    // total() of m_cachedSecond for both views, kept up to date as calls are counted: every call
    // asks for a total twice, mostly within one second, and the sum runs over every bucket of
    // every hook.
    mutable bool m_cached = false;
    mutable std::int64_t m_cachedSecond = 0;
    mutable std::chrono::nanoseconds m_cachedInPlace{0}; // hooks in place
    mutable std::chrono::nanoseconds m_cachedAll{0};     // and gone clients' hooks
};

} // namespace LuaUtils
