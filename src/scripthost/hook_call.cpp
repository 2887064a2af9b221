#include "scripthost/hook_call.h"

#include "toval/logger.h"
#include "scripthost/lua_budget.h"

#include <cstdint>
#include <utility>

namespace LuaUtils {

HookCalls::HookCalls(Log::Logger &logger, std::chrono::milliseconds perCall, SwitchOff switchOff)
    : m_logger(logger), m_perCall(perCall), m_switchOff(std::move(switchOff))
{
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
