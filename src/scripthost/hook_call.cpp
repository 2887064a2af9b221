/*
 * Runs hooks under a time budget and decides afterwards which of them to switch off. HookCall
 * covers a hook run on the host's Lua state, HookWait one run elsewhere; both fix their budget and
 * start time when constructed and are settled by end. Both work on the one HookShare inside
 * HookCalls, so the time counted for one call lowers the budget of later ones. HookCall::end
 * applies the policy itself, while HookWait::end goes through HookCalls::settle.
 */
#include "scripthost/hook_call.h"

#include "toval/logger.h"
#include "scripthost/lua_budget.h"

#include <cstdint>
#include <utility>

namespace LuaUtils {

HookCalls::HookCalls(Log::Logger &logger, std::chrono::milliseconds perCall, SwitchOff switchOff,
                     HookShare::SetBy by)
    : m_logger(logger), m_perCall(perCall), m_switchOff(std::move(switchOff)), m_by(by)
{
}

QString HookCalls::lineName(const QByteArray &hook) const
{
    QString name = m_name ? m_name(hook) : QString::fromLatin1(hook);
    if (!m_owner.isEmpty()) {
        name += QStringLiteral(" (set by %1)").arg(m_owner);
    }
    return name;
}

bool HookCalls::settle(lua_State *L, const QByteArray &hook, std::chrono::nanoseconds start,
                       std::chrono::nanoseconds end, std::chrono::milliseconds allowed,
                       bool overran)
{
    // A call given less than its own budget, by a share nearly spent, that overran is no fault of
    // its hook: the share's switch-off decides.
    const bool capped = allowed < m_perCall;
    // Counted before any forget below: adding afterwards would open a new account for a hook just
    // switched off.
    const bool spent = m_share.add(hook, start, end, m_by);
    QByteArray off;
    // With 500 ms per call but 40 ms left of the share, a hook stopped at 40 ms lands here: it
    // goes itself, even if another took more.
    if (overran && capped) {
        m_share.forget(hook);
        off = hook;
    } else if (spent) {
        off = m_share.takeHeaviest(m_share.now());
    }
    if (overran && !capped) {
        m_share.forget(hook);
        m_switchOff(L, hook);
        m_logger.log(Log::Level::Error, HookShare::overBudgetText(lineName(hook), m_perCall));
        // The heaviest hook may be the one just switched off for its own budget; clearing the name
        // avoids a second switch-off and line.
        if (off == hook) {
            off.clear();
        }
    }
    if (!off.isEmpty()) {
        m_switchOff(L, off);
        // Only the line depends on this; the hook has been switched off either way.
        if (m_share.reportSwitchOff(off, m_by)) {
            m_logger.log(Log::Level::Error, HookShare::switchedOffText(lineName(off)));
        }
    }
    return overran || off == hook;
}

HookWait::HookWait(HookCalls &calls)
    : m_calls(calls), m_allowed(calls.m_share.callBudget(calls.m_perCall, calls.m_by)),
      m_started(calls.m_share.now())
{
}

bool HookWait::end(const QByteArray &hook, std::chrono::nanoseconds took, bool overran)
{
    return m_calls.settle(nullptr, hook, m_started, m_started + took, m_allowed, overran);
}

HookCall::HookCall(HookCalls &calls, lua_State *L, QByteArray hook, const char *what)
    : m_calls(calls), m_L(L), m_hook(std::move(hook)),
      m_allowed(calls.m_share.callBudget(calls.m_perCall, calls.m_by)),
      m_started(calls.m_share.now())
{
    m_call.emplace(L, m_allowed, what);
}

bool HookCall::end(bool ran)
{
    // The budget ends first, so that settling and logging are not charged to it.
    m_call->end();
    const bool overran = m_call->overran();
    HookShare &share = m_calls.m_share;
    // Stands before the test of ran, so a call that never reached its function is counted too.
    if (m_calls.m_countOnly) {
        share.add(m_hook, m_started, share.now(), m_calls.m_by);
        return overran;
    }
    if (!ran) {
        return overran;
    }
    Log::Logger &logger = m_calls.m_logger;
    // A call that leaves the state holding more than the memory budget allows is the hook's
    // last, whatever it returned.
    if (!overran) {
        // Returns before endCall, so this call's time never enters the share. The result is true
        // although the budget was not overrun.
        if (const std::int64_t kept = keptMemory(m_L)) {
            share.forget(m_hook);
            m_calls.m_switchOff(m_L, m_hook);
            logger.log(Log::Level::Error,
                       HookShare::keptMemoryText(m_calls.lineName(m_hook), kept));
            hookSwitchedOffForMemory(m_L);
            return true;
        }
    }
    // A call given less than its own budget, by a share nearly spent, that overran is no fault of
    // its hook: the share's switch-off decides.
    const bool capped = m_allowed < m_calls.m_perCall;
    const auto switchOffOwn = [&] {
        share.forget(m_hook);
        (m_calls.m_overrunSwitchOff ? m_calls.m_overrunSwitchOff : m_calls.m_switchOff)(m_L,
                                                                                        m_hook);
        logger.log(Log::Level::Error,
                   HookShare::overBudgetText(m_calls.lineName(m_hook), m_calls.m_perCall));
    };
    const bool ownOverrun = overran && !capped;
    // The order against endCall decides what stays counted. Forgetting first lets endCall open a
    // new account that holds this call's time; forgetting afterwards takes the call along with the
    // hook's earlier time.
    if (ownOverrun && m_calls.m_keepOverrunTime) {
        switchOffOwn();
    }
    const QByteArray off = share.endCall(m_hook, m_started, overran && capped, m_calls.m_by);
    if (ownOverrun && !m_calls.m_keepOverrunTime) {
        switchOffOwn();
    }
    // This can follow a switch-off for the hook's own budget, so one call may take away two hooks:
    // itself and the heaviest of the rest.
    if (!off.isEmpty()) {
        m_calls.m_switchOff(m_L, off);
        logger.log(Log::Level::Error, HookShare::switchedOffText(m_calls.lineName(off)));
    }
    return overran;
}

} // namespace LuaUtils
