#pragma once

// Limits on what one script run may do beyond the budget of runChunk: how much it may write to
// the program log through the script log function, and how long a host's own call into script
// code (a hook, a coroutine) may run.

#include <QtGlobal>

extern "C" {
#include <lua.h>
}

#include <chrono>
#include <cstddef>
#include <initializer_list>

namespace Log {
class Logger;
}

namespace LuaUtils {

// The events at which a budget hook looks at the clock: every so many instructions, and every
// function call, so that a loop of library calls that each work long inside C (full collections,
// insertions into a large table, copies or upper-casings of large strings: 0.2 s for 16 MiB) ends
// at the first call past its budget. The coarse clock (hookClockNow) costs less than a call.
constexpr int kBudgetHookMask = LUA_MASKCOUNT | LUA_MASKCALL;
// Instructions between two count events. One instruction can work long: a string comparison
// runs through both strings (3 to 8 ms for two of 32 MiB that differ in their last byte), a
// concatenation copies them. The budget ends a run at most this many instructions past its
// deadline, and a comparison with its jump is two instructions, so this bounds such an overrun to
// 50 comparisons (0.4 s), where 1,000 instructions allowed 500 (4 s).
constexpr int kBudgetHookCount = 100;

// The clock the budget hooks look at: steady_clock as of the system's last timer tick (at most a
// few ms behind), read in a tenth of the time a precise reading takes on a virtual machine
// (9 ns against 87 ns), which matters at a look every 100 instructions.
std::chrono::steady_clock::time_point hookClockNow() noexcept;

// While alive, string comparisons on this thread keep a budget's deadline (see lua_limits.cpp):
// Lua 5.1 orders two strings by one strcoll call per NUL-separated piece of them, all inside one
// instruction, so two strings of 16 MiB zero bytes take 16 million calls (0.1 s at C collation,
// seconds under a desktop locale's) where no hook can look at the clock. Under a scope every
// 256 such calls look at hookClockNow; past the deadline the comparison ends at once (its order
// is then arbitrary) and the thread that runs is given `hook` at its very next instruction,
// where the budget error ends it before the order is used. The budgets of lua_budget.h and
// CallBudgetScope open one; scopes nest and the innermost counts. deadline must outlive the
// scope; it may move (a budget overrun on purpose sets it to now).
class ComparisonDeadlineScope
{
public:
    ComparisonDeadlineScope(lua_State *L, lua_Hook hook,
                            const std::chrono::steady_clock::time_point *deadline);
    ~ComparisonDeadlineScope();
    ComparisonDeadlineScope(const ComparisonDeadlineScope &) = delete;
    ComparisonDeadlineScope &operator=(const ComparisonDeadlineScope &) = delete;

    // The Lua thread that runs now on this thread, for the hook the innermost scope gives it;
    // returns the one before. For resumes of coroutines (and the hooks, which learn it for
    // nothing). Does nothing without a scope.
    static lua_State *enterThread(lua_State *L) noexcept;
    // A comparison under the innermost scope may go on: false once its deadline has passed.
    // Arms the hook of the running thread then. True without a scope.
    static bool mayCompare() noexcept;

private:
    ComparisonDeadlineScope *m_outer;
    lua_State *m_running;
    lua_Hook m_hook;
    const std::chrono::steady_clock::time_point *m_deadline;
    unsigned m_calls = 0;
    bool m_passed = false;
};

// While alive, the script log function on this thread logs at most maxLines lines and maxBytes
// bytes of message text; further lines are counted and left out. When the scope ends and
// anything was left out, one line at level 4 says how much, through reportTo, unless the caller
// keeps the count (LeftOut::KeptForCaller) to report it its own way. Scopes do not nest: an inner
// scope counts on its own and the outer one resumes afterwards.
class LogLimitScope
{
public:
    static constexpr int kDefaultMaxLines = 100;
    static constexpr qint64 kDefaultMaxBytes = 16 * 1024;

    enum class LeftOut
    {
        Logged,
        KeptForCaller
    };

    LogLimitScope(Log::Logger &reportTo, int maxLines = kDefaultMaxLines,
                  qint64 maxBytes = kDefaultMaxBytes, LeftOut leftOut = LeftOut::Logged);
    ~LogLimitScope();
    LogLimitScope(const LogLimitScope &) = delete;
    LogLimitScope &operator=(const LogLimitScope &) = delete;

    // For the script log function: true when a line of this many bytes may be logged now
    // (always without a scope on this thread); counts it as left out otherwise.
    static bool admitLine(std::size_t bytes) noexcept;

    // What the scope has let through and left out so far.
    qint64 loggedLines() const { return m_loggedLines; }
    qint64 loggedBytes() const { return m_loggedBytes; }
    qint64 droppedLines() const { return m_droppedLines; }
    qint64 droppedBytes() const { return m_droppedBytes; }

private:
    Log::Logger &m_reportTo;
    LogLimitScope *m_outer;
    qint64 m_linesLeft;
    qint64 m_bytesLeft;
    LeftOut m_leftOut;
    qint64 m_loggedLines = 0;
    qint64 m_loggedBytes = 0;
    qint64 m_droppedLines = 0;
    qint64 m_droppedBytes = 0;
};

// While alive, Lua code running on L (and on coroutines it creates or resumes meanwhile through
// the coroutine functions of installBudgetedLibraries) ends with the error "<what> exceeded its
// time budget of <budget>" once the budget is spent, like a budgeted chunk, and a state made by
// newState may grow by 64 MB at most, as in a budgeted run (a Lua memory error past it); the
// bounded string functions of installBudgetedLibraries refuse too large a call as a spent budget.
// Meant for a host's calls into script code that clients may have replaced (hooks). Installs no
// hook on L when L already has one (a budgeted run's). Scopes on one thread nest; the innermost
// counts.
class CallBudgetScope
{
public:
    // what: a text that outlives the scope (a literal).
    CallBudgetScope(lua_State *L, std::chrono::milliseconds budget, const char *what);
    ~CallBudgetScope();
    CallBudgetScope(const CallBudgetScope &) = delete;
    CallBudgetScope &operator=(const CallBudgetScope &) = delete;

    // The budget was spent during this scope: the call ended, or ends at its next instruction,
    // with the budget error, whether or not the script caught it.
    bool overran() const { return m_overran; }

    // For the coroutine and string functions of installBudgetedLibraries, which run inside C
    // calls where no hook fires. The hook that keeps the innermost scope of this thread, null
    // without a scope.
    static lua_Hook activeHook();
    // The innermost scope of this thread has spent its budget; false without a scope.
    static bool spent();
    // Ends the call as a spent budget does; only while activeHook() is not null. Raises.
    static int overrun(lua_State *L);

private:
    friend struct CallBudgetHook;

    // The budget error's text, written when first needed: most calls never overrun.
    const char *message();

    lua_State *m_L;
    bool m_installed = false;
    bool m_overran = false;
    CallBudgetScope *m_outer;
    std::chrono::steady_clock::time_point m_deadline;
    const char *m_what;
    std::chrono::milliseconds m_budget;
    char m_message[96] = {};
    ComparisonDeadlineScope m_comparisons;
    std::size_t m_memoryCeiling = 0; // the state's before the scope
};

// Lua 5.1 runs finalisers (__gc) with hooks off, so no budget can end one that loops: scripts of
// a state that clients can reach must not make or change any. Removes newproxy (the only way to
// a userdata from Lua) and hides the metatables registered under metatableNames (getmetatable
// gives false). Raises Lua errors, so call it protected.
void lockFinalisers(lua_State *L, std::initializer_list<const char *> metatableNames);

} // namespace LuaUtils
