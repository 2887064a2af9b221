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

bool HookCalls::settle(lua_State *L, const QByteArray &hook, std::chrono::nanoseconds start,
                       std::chrono::nanoseconds end, std::chrono::milliseconds allowed,
                       bool overran)
{
    // A call given less than its own budget, by a share nearly spent, that overran is no fault of
    // its hook: the share's switch-off decides.
    const bool capped = allowed < m_perCall;
    const bool spent = m_share.add(hook, start, end, m_by);
    QByteArray off;
    if (overran && capped) {
        m_share.forget(hook);
        off = hook;
    } else if (spent) {
        off = m_share.takeHeaviest(m_share.now());
    }
    if (overran && !capped) {
        m_share.forget(hook);
        m_switchOff(L, hook);
        m_logger.log(Log::Level::Error, HookShare::overBudgetText(nameOf(hook), m_perCall));
        if (off == hook) {
            off.clear();
        }
    }
    if (!off.isEmpty()) {
        m_switchOff(L, off);
        if (m_share.reportSwitchOff(off, m_by)) {
            m_logger.log(Log::Level::Error, HookShare::switchedOffText(nameOf(off)));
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

HookCall::HookCall(HookCalls &calls, lua_State *L, QByteArray hook)
    : m_calls(calls), m_L(L), m_hook(std::move(hook)),
      m_allowed(calls.m_share.callBudget(calls.m_perCall)), m_started(calls.m_share.now())
{
    m_call.emplace(L, m_allowed, "script hook");
}

bool HookCall::end(bool ran)
{
    m_call->end();
    const bool overran = m_call->overran();
    if (!ran) {
        return overran;
    }
    HookShare &share = m_calls.m_share;
    Log::Logger &logger = m_calls.m_logger;
    // A call that leaves the state holding more than the memory budget allows is the hook's
    // last, whatever it returned.
    if (!overran) {
        if (const std::int64_t kept = keptMemory(m_L)) {
            share.forget(m_hook);
            m_calls.m_switchOff(m_L, m_hook);
            logger.log(Log::Level::Error,
                       HookShare::keptMemoryText(QString::fromLatin1(m_hook), kept));
            hookSwitchedOffForMemory(m_L);
            return true;
        }
    }
    // A call given less than its own budget, by a share nearly spent, that overran is no fault of
    // its hook: the share's switch-off decides.
    const bool capped = m_allowed < m_calls.m_perCall;
    const QByteArray off = share.endCall(m_hook, m_started, overran && capped);
    if (overran && !capped) {
        share.forget(m_hook);
        m_calls.m_switchOff(m_L, m_hook);
        logger.log(Log::Level::Error,
                   HookShare::overBudgetText(QString::fromLatin1(m_hook), m_calls.m_perCall));
    }
    if (!off.isEmpty()) {
        m_calls.m_switchOff(m_L, off);
        logger.log(Log::Level::Error, HookShare::switchedOffText(QString::fromLatin1(off)));
    }
    return overran;
}

} // namespace LuaUtils
