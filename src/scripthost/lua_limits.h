#pragma once

// Limits on what one script run may do: how much it may write to the program log through the
// script log function, and how long a budgeted chunk (runChunk) or a host's own call into script
// code (a hook, a coroutine) may run.

#include <QtGlobal>

extern "C" {
#include <lua.h>
}

#include <atomic>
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
// concatenation copies them, making a string walks the chain of strings that share its hash.
// A DeadlineScope's watchdog arms the hook at the deadline itself, so an overrun lasts one such
// instruction; without it (a watchdog held off the processor) the budget ends a run at most this
// many instructions past its deadline: a comparison with its jump is two instructions, 50
// comparisons (0.4 s).
constexpr int kBudgetHookCount = 100;

// The most nodes a table's hash part may have while script code of a state made by newState runs
// under a budget (a DeadlineScope of the state is active): Lua 5.1 hashes a number by adding the
// two 32-bit words of the double and a long string from a sample of its characters, so keys can
// be made that all share one hash chain, and a rehash then re-inserts every key along the chain:
// about n^2 steps inside one instruction (16,384 such keys: 0.3 to 0.5 s, 32,768: 1 to 2 s). The
// allocator sees every hash part as one new block of a power of two of nodes and refuses a
// larger one, whenever the table was filled; Lua then raises its memory error.
constexpr std::size_t kMaxHashNodes = std::size_t(1) << 14;

// The clock the budget hooks look at: steady_clock as of the system's last timer tick (at most a
// few ms behind), read in a tenth of the time a precise reading takes on a virtual machine
// (9 ns against 87 ns), which matters at a look every 100 instructions and at every call (a
// budgeted loop of calls runs a third slower with the precise reading). The computer's steady
// clock (Toval::SteadyClock, boot time) has no such reading: every deadline of the budgets is a
// steady_clock time for that reason.
std::chrono::steady_clock::time_point hookClockNow() noexcept;

// While alive, a budget's deadline reaches what its hook cannot, on this thread and for the state
// of L (see lua_limits.cpp). CallBudgetScope opens one; scopes nest and the innermost counts.
// deadline must outlive the scope; it may move earlier (a budget overrun on purpose sets it to
// now).
// - A watchdog thread gives the Lua thread that runs (enterThread) `hook` at its very next
//   instruction once the deadline has passed, so the count between two hook events (a hundred
//   instructions, each of which may work long) does not lengthen the overrun.
// - Lua 5.1 orders two strings by one strcoll call per NUL-separated piece of them, all inside one
//   instruction, so two strings of 16 MiB zero bytes take 16 million calls (0.1 s at C collation,
//   seconds under a desktop locale's). Under a scope every 256 such calls look at hookClockNow;
//   past the deadline the comparison ends at once (its order is then arbitrary) and the running
//   thread gets `hook` at its very next instruction, where the budget error ends it before the
//   order is used.
// - Past the deadline the state's allocator grows it no more (mayGrow): a library call that makes
//   its result piece by piece (string.upper, gsub) ends with Lua's memory error at its next piece,
//   however long each piece takes to make (a new string walks the chain of the strings that share
//   its hash, which a script can fill), and the running thread gets `hook` as above.
// - While the scope lives, the allocator refuses a table's hash part of more than kMaxHashNodes.
class DeadlineScope
{
public:
    DeadlineScope(lua_State *L, lua_Hook hook,
                  const std::chrono::steady_clock::time_point *deadline);
    ~DeadlineScope();
    DeadlineScope(const DeadlineScope &) = delete;
    DeadlineScope &operator=(const DeadlineScope &) = delete;

    // Ends the watchdog's watch early, so that it gives no thread a hook any more: for an owner
    // that puts hooks back before the scope ends. The destructor does it too.
    void release() noexcept;

    // Growth of the state was refused past the deadline: the code that ran ended, or ends at its
    // next instruction, as its budget's overrun.
    bool refusedGrowth() const noexcept { return m_refusedGrowth; }

    // The Lua thread that runs now on this thread, for the hook the innermost scope gives it;
    // returns the one before. For resumes of coroutines (and the hooks, which learn it for
    // nothing). Does nothing without a scope.
    static lua_State *enterThread(lua_State *L) noexcept;
    // A comparison under the innermost scope may go on: false once its deadline has passed.
    // Arms the hook of the running thread then. True without a scope.
    static bool mayCompare() noexcept;
    // For the allocator of a state made by newState, whose allocator data (lua_getallocf) is
    // allocatorData: the innermost scope of this thread when it is one of that state; null
    // otherwise (no budget watches the state now).
    static DeadlineScope *activeFor(const void *allocatorData) noexcept;
    // For that allocator, before it grows the state: false once the deadline has passed, when the
    // growth is refused; arms the hook of the running thread then. A budget error's text that is
    // not kept (pushBudgetMessage) may still be made, and the host's own work between script
    // calls (setHostWork) may grow the state.
    bool mayGrow() noexcept;
    // The host's own work on the state, such as turning a run's results into values, starts
    // (true) or ends (false) on the innermost scope of this thread; nothing without a scope. Script
    // code it calls (a __tostring) meets the hook at its call, which ends it past the deadline.
    static void setHostWork(bool on) noexcept;
    // The innermost scope of this thread is in the host's own work (setHostWork); false without
    // a scope. A budget's hook raises nothing then: a C function the host calls is no script.
    static bool isHostWork() noexcept;

private:
    friend class DeadlineWatchdog;
    friend void pushBudgetMessage(lua_State *L, const void *key, const char *text);

    // Gives the running thread the scope's hook at its next instruction.
    void armHook() noexcept;

    DeadlineScope *m_outer;
    lua_State *m_running; // written on the scope's thread only, under the watchdog's mutex
    lua_Hook m_hook;
    const std::chrono::steady_clock::time_point *m_deadline;
    const void *m_allocatorData = nullptr;
    unsigned m_calls = 0;
    std::atomic<bool> m_passed{false}; // the watchdog sets it too
    bool m_refusedGrowth = false;
    bool m_makingMessage = false; // pushBudgetMessage makes a text that was not kept
    bool m_hostWork = false;
    bool m_watched = false;
    std::chrono::steady_clock::time_point m_watchedDeadline;
};

// The text a budget raises once it is spent, kept in the registry under key (a scope's own
// address) from a hook's look before the deadline: raising it then neither allocates (the state
// grows no more past the deadline) nor looks it up in the string table, whose hash chains a
// script can fill. Only the Lua thread that runs may call them. keepBudgetMessage runs protected
// and returns false, keeping nothing, when the state has no memory for it; pushBudgetMessage
// pushes the kept text, or makes it when none is kept (it may then raise a memory error);
// forgetBudgetMessage drops a kept text and allocates nothing.
bool keepBudgetMessage(lua_State *L, const void *key, const char *text) noexcept;
void pushBudgetMessage(lua_State *L, const void *key, const char *text);
void forgetBudgetMessage(lua_State *L, const void *key) noexcept;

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

// The one time budget of script code: while alive, Lua code running on L (and on coroutines it
// creates or resumes meanwhile through the coroutine functions of installBudgetedLibraries) ends
// with the error "<what> exceeded its time budget of <budget>" once the budget is spent, and a
// state made by newState may grow by 64 MB at most (a Lua memory error past it); the bounded
// string functions of installBudgetedLibraries refuse too large a call as a spent budget. A
// host's call into script code that clients may have replaced (a hook, Kind::HostCall) installs no
// hook on L when L already has one, and puts that back at the end where its own took its place
// past the deadline; a budgeted run of a chunk (runChunk, Kind::Chunk) puts its hook in place of
// any found until the end. Scopes on one thread nest; the innermost counts. Its deadline is a
// DeadlineScope's: past it the state grows no more, and the call's table hash parts stop at
// kMaxHashNodes.
class CallBudgetScope
{
public:
    // For a host that marks its own work within the scope (DeadlineScope::setHostWork(true) once
    // the scope is made: looking the hook up, pushing its arguments, the protected call around
    // them): the script's own code runs while one lives, and past the deadline the state grows no
    // more; around it the host's work may grow the state. So a call whose budget was spent before
    // the script began (a loaded machine, a call given what was left of a spent share) still runs
    // the script, which ends at its first instruction as the budget's overrun, and the host
    // learns that it ran.
    class ScriptRuns
    {
    public:
        ScriptRuns() noexcept { DeadlineScope::setHostWork(false); }
        ~ScriptRuns() { DeadlineScope::setHostWork(true); }
        ScriptRuns(const ScriptRuns &) = delete;
        ScriptRuns &operator=(const ScriptRuns &) = delete;
    };

    enum class Kind
    {
        // A host's call: the hook raises nothing during the host's own work (ScriptRuns marks
        // the script's), and keeps the error's text only in the second half of the budget, as
        // most calls end long before it.
        HostCall,
        // A run of a chunk and the conversion of its results, whose __tostring is the chunk's
        // own: the hook raises past the deadline whatever runs, and keeps the error's text from
        // its first look, before the chunk can fill the state's memory.
        Chunk,
    };

    // what: a text that outlives the scope (a literal).
    CallBudgetScope(lua_State *L, std::chrono::milliseconds budget, const char *what,
                    Kind kind = Kind::HostCall);
    ~CallBudgetScope();
    CallBudgetScope(const CallBudgetScope &) = delete;
    CallBudgetScope &operator=(const CallBudgetScope &) = delete;

    // The budget was spent during this scope: the call ended, or ends at its next instruction,
    // with the budget error, whether or not the script caught it.
    bool overran() const { return m_overran || refusedGrowth(); }
    // Growth of the state was refused past the deadline (DeadlineScope::mayGrow).
    bool refusedGrowth() const { return m_deadlineScope.refusedGrowth(); }
    // The budget error's text, written when first needed: most calls never overrun.
    const char *message();

    // For the coroutine and string functions of installBudgetedLibraries, which run inside C
    // calls where no hook fires. The hook that keeps the innermost scope of this thread, null
    // without a scope.
    static lua_Hook activeHook();
    // The innermost scope of this thread has spent its budget; false without a scope.
    static bool spent();
    // Ends the call as a spent budget does; only while activeHook() is not null. Raises.
    static int overrun(lua_State *L);
    // The budget error of the innermost scope of this thread when the state grew no more past its
    // deadline (DeadlineScope::mayGrow), which then ended the code with Lua's memory error;
    // null otherwise. For runChunk, whose failure is then the budget's.
    static const char *growthRefusedMessage();

private:
    friend struct CallBudgetHook;

    lua_State *m_L;
    Kind m_kind;
    bool m_installed = false;
    bool m_overran = false;
    bool m_messageKept = false;
    CallBudgetScope *m_outer;
    std::chrono::steady_clock::time_point m_deadline;
    const char *m_what;
    std::chrono::milliseconds m_budget;
    char m_message[96] = {};
    DeadlineScope m_deadlineScope;
    std::size_t m_memoryCeiling = 0; // the state's before the scope
    // The hook found on L, put back at the end when the scope's hook took its place.
    lua_Hook m_foundHook = nullptr;
    int m_foundMask = 0;
    int m_foundCount = 0;
};

// Lua 5.1 runs finalisers (__gc) with hooks off, so no budget can end one that loops: scripts of
// a state that clients can reach must not make or change any. Removes newproxy (the only way to
// a userdata from Lua) and hides the metatables registered under metatableNames (getmetatable
// gives false). Raises Lua errors, so call it protected.
void lockFinalisers(lua_State *L, std::initializer_list<const char *> metatableNames);

} // namespace LuaUtils
