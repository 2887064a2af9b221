/*
 * Checks HookShare against a deliberately simple model of the same sums. One random sequence of
 * calls drives both on a simulated clock: each round compares the remaining time, runs a call,
 * then compares the hook that endCall names and the time left on record for each hook. The model
 * must drop the named hook itself and be cleared together with the share, or the two drift apart
 * and later rounds fail.
 */
#include "scripthost/hook_share.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using LuaUtils::HookShare;
using std::chrono::nanoseconds;

constexpr std::int64_t kNs = 1'000'000'000;
constexpr std::int64_t kWindowSeconds = HookShare::kWindow.count();

// Rounds down on both sides of zero, where plain division would put -1 ns in second 0: -1 gives
// -1, and 1'500'000'000 gives 1.
std::int64_t secondOf(std::int64_t ns)
{
    return ns >= 0 ? ns / kNs : -((-ns + kNs - 1) / kNs);
}

// The share counted the plain way: per hook, in the order they first ran, the time of each
// second; a window's sum taken afresh every time.
class PlainShare
{
public:
    void add(const QByteArray &hook, std::int64_t start, std::int64_t end)
    {
        // An empty call doesn't even enter the hook, so it can't claim an earlier place in the
        // order that settles ties.
        if (end <= start) {
            return;
        }
        auto it = find(hook);
        if (it == m_hooks.end()) {
            m_hooks.push_back({hook, {}});
            it = m_hooks.end() - 1;
        }
        const std::int64_t last = secondOf(end);
        // Time runs forward here: seconds a window behind the end never count again.
        for (auto &each : m_hooks) {
            each.second.erase(each.second.begin(),
                              each.second.lower_bound(last - 2 * kWindowSeconds));
        }
        // A call longer than the window is cut to the window's seconds. The rest is split by
        // second: 5.4 s to 7.1 s adds 0.6 s to second 5, 1 s to 6 and 0.1 s to 7.
        for (std::int64_t second = std::max(secondOf(start), last - kWindowSeconds + 1);
             second <= last; ++second) {
            it->second[second] += std::min(end, (second + 1) * kNs) - std::max(start, second * kNs);
        }
    }
    // Drops the hook's place as well as its time; if it runs again it joins at the back.
    void forget(const QByteArray &hook)
    {
        if (const auto it = find(hook); it != m_hooks.end()) {
            m_hooks.erase(it);
        }
    }
    std::int64_t takenBy(const QByteArray &hook, std::int64_t now) const
    {
        const auto it = std::find_if(m_hooks.begin(), m_hooks.end(),
                                     [&](const auto &h) { return h.first == hook; });
        return it == m_hooks.end() ? 0 : taken(it->second, now);
    }
    std::int64_t taken(const std::map<std::int64_t, std::int64_t> &seconds, std::int64_t now) const
    {
        std::int64_t sum = 0;
        for (const auto &[second, used] : seconds) {
            // The window is the current, partly elapsed second and the kWindowSeconds - 1 before
            // it, so time leaves it a whole second at a time.
            if (second <= secondOf(now) && second > secondOf(now) - kWindowSeconds) {
                sum += used;
            }
        }
        return sum;
    }
    std::int64_t total(std::int64_t now) const
    {
        std::int64_t sum = 0;
        for (const auto &hook : m_hooks) {
            sum += taken(hook.second, now);
        }
        return sum;
    }
    QByteArray heaviest(std::int64_t now) const
    {
        QByteArray name;
        std::int64_t most = 0;
        for (const auto &hook : m_hooks) {
            // Strictly greater, so the hook that ran first wins a tie, and the name stays empty
            // when no hook has time in the window.
            if (const std::int64_t t = taken(hook.second, now); t > most) {
                most = t;
                name = hook.first;
            }
        }
        return name;
    }

private:
    using Hooks = std::vector<std::pair<QByteArray, std::map<std::int64_t, std::int64_t>>>;
    Hooks::iterator find(const QByteArray &hook)
    {
        return std::find_if(m_hooks.begin(), m_hooks.end(),
                            [&](const auto &h) { return h.first == hook; });
    }
    Hooks m_hooks;
};

// Calls of three hooks, short and long, back to back and minutes apart, some switched off: the
// share's remaining time, each hook's time and the hook it names agree with the plain count at
// every step.
TEST(HookShareTest, CountsAsThePlainSumOverTheWindow)
{
    std::int64_t clock = 5 * kNs + 123;
    HookShare share;
    share.setClock([&clock] { return nanoseconds(clock); });
    PlainShare plain;
    const QByteArray hooks[] = {"on_record", "on_final_record", "on_sample"};
    std::mt19937_64 random(20240305);
    const auto draw = [&random](std::int64_t below) {
        // Gives 0 to below - 1; below must be positive.
        return std::int64_t(random() % std::uint64_t(below));
    };
    int switchedOff = 0;
    for (int call = 0; call < 20'000; ++call) {
        const QByteArray &hook = hooks[draw(3)];
        const std::int64_t pause = draw(100) == 0 ? draw(90 * kNs) : draw(kNs / 2);
        clock += pause;
        const std::int64_t allowance = HookShare::kAllowance.count() * kNs;
        ASSERT_EQ(share.remaining(nanoseconds(clock)).count(),
                  std::max<std::int64_t>(0, allowance - plain.total(clock)))
            << "call " << call;
        const std::int64_t start = clock;
        // A busy stretch in every other thousand calls takes more than the allowance.
        const bool busy = call / 1000 % 2 == 1;
        clock += draw(busy ? 4 : 50) == 0 ? draw(3 * kNs) : draw(20'000'000);
        plain.add(hook, start, clock);
        const bool capped = draw(500) == 0;
        QByteArray expected;
        if (capped) {
            expected = hook;
        } else if (plain.total(clock) > allowance) {
            // Reaching the allowance exactly switches nothing off. A capped call names its own
            // hook, whatever the others took.
            expected = plain.heaviest(clock);
        }
        if (!expected.isEmpty()) {
            plain.forget(expected);
            switchedOff += capped ? 0 : 1;
        }
        // endCall is given only the start and has the end from the clock set above, so clock must
        // already be advanced here.
        ASSERT_EQ(share.endCall(hook, nanoseconds(start), capped), expected) << "call " << call;
        for (const QByteArray &each : hooks) {
            ASSERT_EQ(share.taken(each, nanoseconds(clock)).count(), plain.takenBy(each, clock))
                << "call " << call;
        }
        if (draw(2000) == 0) {
            share.clear();
            plain = PlainShare();
        }
    }
    // Guards against a run that hardly reaches the over-allowance branch; capped calls don't
    // count.
    EXPECT_GT(switchedOff, 20);
}

} // namespace
