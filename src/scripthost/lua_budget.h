#pragma once

// Running scripts within bounds: states whose memory has a ceiling, and chunks run with or
// without a time budget. The library functions that keep the budget inside C calls are in
// lua_budgeted_library.h.

#include "scripthost/lua_protected.h"

extern "C" {
#include <lua.h>
}

#include <QByteArray>
#include <QVariant>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace LuaUtils {

// A new state whose allocator keeps count, so that the state refuses to grow beyond a ceiling
// (1 GiB, lowered to 64 MiB of growth during a budgeted run) with a Lua memory error instead of
// taking the machine's memory. While a budget watches the state (a DeadlineScope of it is
// active on the thread) the allocator also refuses a table's hash part of more than
// kMaxHashNodes nodes, and any growth past the budget's deadline. The deleter closes the state.
// Null when no state can be made.
std::shared_ptr<lua_State> newState();
// The same with a lower ceiling, which holds also within budgets (whose 64 MiB of growth then
// end at it): the state of a remote client's interpreter.
std::shared_ptr<lua_State> newState(std::size_t ceiling);

// For tests that look into a host's state: while alive, keeps the last state that newState made
// on this thread. Watches do not nest.
class NewStateWatch
{
public:
    NewStateWatch();
    ~NewStateWatch();
    NewStateWatch(const NewStateWatch &) = delete;
    NewStateWatch &operator=(const NewStateWatch &) = delete;

    // Null before newState made one; the state belongs to whoever newState gave it to.
    lua_State *last() const { return m_last; }

private:
    friend std::shared_ptr<lua_State> newState(std::size_t ceiling);
    // The same with a lower ceiling, which holds also within budgets (whose 64 MiB of growth then
    // end at it): the state of a remote client's interpreter.
    std::shared_ptr<lua_State> newState(std::size_t ceiling);
    lua_State *m_last = nullptr;
};

// Runs script text (no binary chunk) and returns a QVariantList of its results; an invalid
// QVariant for a null state or null code. Throws LuaError; the stack is left as it was. The chunk
// is named "script" when chunkName is empty.
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName);

// The same under a time budget: once the budget is spent the script ends with the error
// "script exceeded its time budget of ...". Meant for chunks sent by remote clients. The
// hook is per Lua thread: coroutines created by the chunk inherit it, and older coroutines get
// it while the chunk resumes them through the coroutine functions of installBudgetedLibraries,
// which this installs first when the state has not got them yet. Hooks found on the threads are
// put back afterwards. In a state made by newState the chunk may grow the state by 64 MiB at
// most, also while its results and error value are turned into text (their __tostring is the
// script's), else it ends with "script exceeded its memory budget of 64 MB"; a table whose hash
// part would grow beyond kMaxHashNodes ends it with "script exceeded its table budget: at most
// 16384 keys in the hash part of a table" (where the script does not catch Lua's memory error);
// budgeted runs together may leave at most 64 MB more live data in such a state than they found
// (measured after a full collection before and after each run), after which the state refuses
// them with "script state full: earlier scripts keep <n> MB in it, more than the 64 MB allowed;
// reload the script to free it". The same holds once the state's live data, whoever keeps it (hooks
// the host calls between runs too), is over 64 MB beyond what it held at the first run or host call
// (keptMemory).
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName,
                  std::chrono::milliseconds budget);

// Lowers the memory ceiling of a state made by newState to its present use + 64 MB, as a
// budgeted run has it, and returns the ceiling it found, for restoreMemoryCeiling; 0 for any
// other state. For a host's calls into script code (CallBudgetScope).
std::size_t lowerMemoryCeiling(lua_State *L);
// Puts back a ceiling that lowerMemoryCeiling returned (0: nothing to put back).
void restoreMemoryCeiling(lua_State *L, std::size_t ceiling);
// For a host after its call into script code: the bytes of live data that a state made by newState
// holds beyond what it held when its first budgeted run or host call began, when the call took
// it over the 64 MB that runs and calls together may keep (over what budgeted runs and switched-
// off hooks left, plus 1 MB, where that is more: a call answers only for what it added); else 0,
// also for any other state. The host then switches the hook off and calls
// hookSwitchedOffForMemory. A full collection runs only when the allocator's count is over the
// limit. L must be a running thread of the state (the host's own, never a suspended coroutine).
// Data a hook keeps across its calls, in globals or upvalues, is bounded by this; once the state
// keeps more than 64 MB, budgeted runs are refused ("script state full") until a reload.
std::int64_t keptMemory(lua_State *L);
// After a hook was switched off for keptMemory: gives back what only it held, and what stays
// (its data in globals) is no later call's doing.
void hookSwitchedOffForMemory(lua_State *L);
// Takes the live data of a state made by newState (after a full collection) as what keptMemory
// and budgeted runs measure against: for a host once the state's own script has loaded, so that
// the script's own data is not counted as kept.
void settleMemoryBaseline(lua_State *L);

// For the budgeted library functions, which run inside C calls where no hook fires. Each looks
// at a budgeted run's budget first, else at the innermost CallBudgetScope of this thread.

// A budgeted run's budget, or a host's call budget (CallBudgetScope), is active.
bool budgetActive(lua_State *L);
// Ends the budgeted run or call at once, as a spent budget does: a library call that would
// outlast the budget is refused before it starts. Call only while a budget is active. Raises.
int overrunBudget(lua_State *L);
// The active budget is spent: the run or call ends at its next instruction.
bool budgetSpent(lua_State *L);
// The hook that keeps the active budget, for a coroutine resumed under it; null without one.
lua_Hook activeBudgetHook(lua_State *L);

} // namespace LuaUtils
