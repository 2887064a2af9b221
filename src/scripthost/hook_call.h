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
#include <QVariantList>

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
    // What the hooks together may take of every kWindow of the host's thread.
    static constexpr std::chrono::seconds kAllowance = HookShare::kAllowance;
    static constexpr std::chrono::seconds kWindow = HookShare::kWindow;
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
    // Forgets every hook's time: for a new script state.
    void clear() { m_share.clear(); }

    // Where hosts differ. Names a hook in the lines: by default the hook as given to HookCall.
    void setNames(Name name) { m_name = std::move(name); }
    // Who set the hooks, said in every line (" (set by <owner>)"); empty: the host's own script.
    void setOwnerName(const QString &owner) { m_owner = owner; }
    // Takes away a hook that spent its own budget, in place of the SwitchOff: for a host that
    // takes it only while it still holds the function that overran. Null: the SwitchOff.
    void setOverrunSwitchOff(SwitchOff switchOff) { m_overrunSwitchOff = std::move(switchOff); }
    // True: a hook that spent its own budget is forgotten before that call is counted, so the
    // call's time stays in the share under the hook's name until it leaves the window. False (the
    // default): the call is counted first and forgotten with the hook.
    void setKeepOverrunTime(bool keep) { m_keepOverrunTime = keep; }
    // True: calls are only counted, lowering the budget of later calls; nothing is switched off or
    // logged, and a hook's time is never forgotten before it leaves the window. For a host's own
    // chunks, which are not hooks.
    void setCountOnly(bool countOnly) { m_countOnly = countOnly; }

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
    // Returns whether the hook was switched off. For hooks that ran elsewhere (HookWait).
    bool settle(lua_State *L, const QByteArray &hook, std::chrono::nanoseconds start,
                std::chrono::nanoseconds end, std::chrono::milliseconds allowed, bool overran);
    // The hook as the lines name it.
    QString lineName(const QByteArray &hook) const;

    Log::Logger &m_logger;
    std::chrono::milliseconds m_perCall;
    SwitchOff m_switchOff;
    HookShare::SetBy m_by;
    HookShare m_share;
    Name m_name;
    QString m_owner;
    SwitchOff m_overrunSwitchOff;
    bool m_keepOverrunTime = false;
    bool m_countOnly = false;
};

// One call of a hook of a host under its HookCalls: opened before the host looks the hook up,
// ended (end) once the hook has returned and the host has taken what it needs from the stack.
class HookCall final
{
public:
    // The longest text taken from a script's value (ScriptCall::kMaxTextBytes).
    static constexpr int kMaxTextBytes = ScriptCall::kMaxTextBytes;

    // Opens the budget on L, the state's main thread ("<what> exceeded its time budget of ..."):
    // the per-call budget, lowered to what the hooks' share leaves. what: a literal.
    HookCall(HookCalls &calls, lua_State *L, QByteArray hook, const char *what = "script hook");
    HookCall(const HookCall &) = delete;
    HookCall &operator=(const HookCall &) = delete;

    // As ScriptCall::pcall: calls the hook below the nargs arguments on the stack top, in
    // protected mode on a thread of the state.
    int pcall(lua_State *S, int nargs, int nresults, int handler)
    {
        return m_call->pcall(S, nargs, nresults, handler);
    }
    // As ScriptCall::resume: resumes the coroutine at threadIndex of S, the state's main thread.
    int resume(lua_State *S, int threadIndex, int nargs)
    {
        return m_call->resume(S, threadIndex, nargs);
    }
    // As ScriptCall::results: the values at first..last as QVariants, within the budget.
    QVariantList results(lua_State *S, int first, int last)
    {
        return m_call->results(S, first, last);
    }
    // The text of a value of the script (ScriptCall::text), within whatever budget is active.
    static QString text(lua_State *S, int index) { return ScriptCall::text(S, index); }

    // The budget this call has: the per-call budget, or what the share left when less.
    std::chrono::milliseconds budget() const { return m_allowed; }
    // The budget was spent during the call (ScriptCall::overran).
    bool overran() const { return m_call->overran(); }
    // It was spent, and it was the hook's own budget, not what a spent share left: end() switches
    // the hook off for it.
    bool overranOwnBudget() const { return overran() && m_allowed >= m_calls.m_perCall; }
    // Ends the budget before end() does, for a host that looks at overran() before settling.
    void endBudget() { m_call->end(); }

    // Ends the budget and, when the hook ran, settles the call: a hook that left the state holding
    // more than the memory budget allows is switched off (its time is not counted); else the call
    // is counted against the share, a hook that spent its own budget is switched off, and so is
    // the heaviest when the hooks together went over their share. Each switch-off logs its line.
    // Returns true when the host reports no error of the call: the hook overran its budget (it
    // was switched off, or its budget was what was left of a spent share), or it was switched off
    // for the memory it left. With setCountOnly the call is counted, ran or not, and nothing else.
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
