#pragma once

// The policy around every call of a host's hooks, in one place: the share of the host's thread
// that its hooks may take together (HookShare), the budget of each call lowered to what the share
// leaves, the call itself under that budget (ScriptCall), and the switch-offs with their lines: a
// hook that spent its own budget, one that left the state holding more than the memory budget
// allows (keptMemory), and the heaviest once the hooks together took more than their share.

#include "scripthost/hook_share.h"
#include "scripthost/script_call.h"

extern "C" {
#include <lua.h>
}

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

namespace Log {
class Logger;
}

namespace LuaUtils {

// The hooks of one host: their share of its thread, the budget of each call, and how the host
// takes a hook away.
class HookCalls final
{
public:
    // Nanoseconds on a steady clock.
    using Clock = HookShare::Clock;
    // What the hooks together may take of every minute of the host's thread.
    static constexpr std::chrono::seconds kAllowance = HookShare::kAllowance;
    // Removes the hook named hook from where the host's script set it, so that it is called no
    // more; runs unprotected, so it must catch Lua errors itself.
    using SwitchOff = std::function<void(lua_State *L, const QByteArray &hook)>;

    // Whose hooks these are.
    using SetBy = HookShare::SetBy;
    // A hook as the lines of its switch-offs name it.
    using Name = std::function<QString(const QByteArray &hook)>;

    // logger: the host's, which outlives this; the lines of the switch-offs go there. by: whose
    // hooks these are (HookShare::SetBy): clients' hooks share their time with every client's.
    HookCalls(Log::Logger &logger, std::chrono::milliseconds perCall, SwitchOff switchOff,
              HookShare::SetBy by = HookShare::SetBy::Setup);

    // Budget of each call: a call that spends it switches its hook off.
    std::chrono::milliseconds perCallBudget() const { return m_perCall; }
    void setPerCallBudget(std::chrono::milliseconds budget) { m_perCall = budget; }
    // For tests; the default is the steady clock (Toval::SteadyClock).
    void setClock(Clock clock) { m_share.setClock(std::move(clock)); }
    // The default names a hook by its own text.
    void setName(Name name) { m_name = std::move(name); }

    // "5 s", "300 ms": a budget as the lines say it.
    static QString budgetText(std::chrono::milliseconds budget)
    {
        return HookShare::budgetText(budget);
    }

private:
    friend class HookCall;
    friend class HookWait;
    friend class AskedCall;

    // Counts a call of hook from start to end against the share and switches off what the policy
    // says: the hook when it overran (for its own budget, or for the share when its budget was
    // what was left of it), else the heaviest when the hooks together went over their share.
    // Returns whether the hook was switched off.
    bool settle(lua_State *L, const QByteArray &hook, std::chrono::nanoseconds start,
                std::chrono::nanoseconds end, std::chrono::milliseconds allowed, bool overran);
    QString nameOf(const QByteArray &hook) const
    {
        return m_name ? m_name(hook) : QString::fromLatin1(hook);
    }

    Log::Logger &m_logger;
    std::chrono::milliseconds m_perCall;
    SwitchOff m_switchOff;
    HookShare::SetBy m_by;
    Name m_name;
    HookShare m_share;
};

// One call of a hook of a host under its HookCalls: opened before the host looks the hook up,
// ended (end) once the hook has returned and the host has taken what it needs from the stack.
class HookCall final
{
public:
    // Opens the budget on L, the state's main thread ("script hook exceeded its time budget of
    // ..."): the per-call budget, lowered to what the hooks' share leaves.
    HookCall(HookCalls &calls, lua_State *L, QByteArray hook);
    HookCall(const HookCall &) = delete;
    HookCall &operator=(const HookCall &) = delete;

    // As ScriptCall::pcall: calls the hook below the nargs arguments on the stack top, in
    // protected mode on a thread of the state.
    int pcall(lua_State *S, int nargs, int nresults, int handler)
    {
        return m_call->pcall(S, nargs, nresults, handler);
    }

    // Ends the budget and, when the hook ran, settles the call: a hook that left the state holding
    // more than the memory budget allows is switched off (its time is not counted); else the call
    // is counted against the share, a hook that spent its own budget is switched off, and so is
    // the heaviest when the hooks together went over their share. Each switch-off logs its line.
    // Returns true when the host reports no error of the call: the hook overran its budget (it
    // was switched off, or its budget was what was left of a spent share), or it was switched off
    // for the memory it left.
    bool end(bool ran);

    // The text of the hook's error, null when it did not fail (or overran).
    const QString &error() const { return m_call->error(); }

private:
    HookCalls &m_calls;
    lua_State *m_L;
    QByteArray m_hook;
    std::chrono::milliseconds m_allowed;
    std::chrono::nanoseconds m_started;
    std::optional<ScriptCall> m_call;
};

// Hooks of a host that run elsewhere (each in a process of its own) and that it waits for together,
// under the same policy as HookCall: one budget for all of them, lowered to what the share leaves;
// each settled by what it held of the host's thread. Switch-offs go to the host's SwitchOff with
// a null state.
class HookWait final
{
public:
    explicit HookWait(HookCalls &calls);
    HookWait(const HookWait &) = delete;
    HookWait &operator=(const HookWait &) = delete;

    // What each hook's code may take: the hook's own process ends it there.
    std::chrono::milliseconds budget() const { return m_allowed; }
    // Of the host's clock.
    std::chrono::nanoseconds started() const { return m_started; }
    std::chrono::nanoseconds now() const { return m_calls.m_share.now(); }

    // Settles the call of hook that held the host's thread for took from the start of the wait:
    // overran when its code was ended at the budget, or it did not answer within it. Returns
    // whether the hook was switched off.
    bool end(const QByteArray &hook, std::chrono::nanoseconds took, bool overran);

private:
    HookCalls &m_calls;
    std::chrono::milliseconds m_allowed;
    std::chrono::nanoseconds m_started;
};

// A call of a function of the host's script that is no hook, made for another party (a client's
// call of a function of the setup's): under the hooks' per-call budget, lowered to what their
// share leaves. It switches nothing off and counts nothing: its caller counts its time and says
// its overrun.
class AskedCall final
{
public:
    // what: a text that outlives the call (a literal), as ScriptCall takes it.
    AskedCall(HookCalls &calls, lua_State *L, const char *what)
        : m_allowed(calls.m_share.callBudget(calls.m_perCall, calls.m_by)),
          m_call(L, m_allowed, what)
    {
    }
    AskedCall(const AskedCall &) = delete;
    AskedCall &operator=(const AskedCall &) = delete;

    // As ScriptCall::pcall.
    int pcall(lua_State *S, int nargs, int nresults, int handler)
    {
        return m_call.pcall(S, nargs, nresults, handler);
    }
    void end() { m_call.end(); }
    bool overran() const { return m_call.overran(); }
    const QString &error() const { return m_call.error(); }
    std::chrono::milliseconds budget() const { return m_allowed; }

private:
    std::chrono::milliseconds m_allowed;
    ScriptCall m_call;
};

} // namespace LuaUtils
