#pragma once

// Running scripts within bounds: states whose memory has a ceiling, chunks run with or without a
// time budget, and the coroutine and string functions that keep the budget inside C calls.

#include "toval/lua_protected.h"

extern "C" {
#include <lua.h>
}

#include <QByteArray>
#include <QVariant>

#include <chrono>
#include <memory>

namespace LuaUtils {

// A new state whose allocator keeps count, so that the state refuses to grow beyond a ceiling
// (1 GiB, lowered to 64 MiB of growth during a budgeted run) with a Lua memory error instead of
// taking the machine's memory. The deleter closes the state. Null when no state can be made.
std::shared_ptr<lua_State> newState();

// Replaces library functions whose work lies inside one C call, where the instruction hook never
// fires, with equivalents that keep the budget while one is active (a budgeted runChunk's or a
// CallBudgetScope's); without a budget they act as the library's own:
// - coroutine.resume and wrap give the coroutine they resume the budget for the length of the
//   resume (Lua hooks are per thread, and a coroutine made before the budgeted run has none);
// - string.find, match, gmatch, gsub, rep, upper, lower, reverse and format, and table.concat,
//   end the run with the budget error instead of starting a call whose result size (16 MiB at
//   most) or pattern work is too large;
// - table.sort looks at the clock before every comparison;
// - xpcall runs its message handler after the stack has unwound, under the budget, and not at
//   all once the budget is spent (Lua runs it before, with hooks off when the error came from a
//   hook, where no budget could end it); its result is "error in error handling" when the
//   handler fails.
// newproxy is removed: Lua runs finalisers with hooks off. A host that opens the libraries
// itself calls this before any script runs: a script that kept the library's own functions could
// run them outside the budget. Installs once per state. Raises Lua errors, so call it protected.
void installBudgetedLibraries(lua_State *L);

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
// most, else it ends with "script exceeded its memory budget of 64 MB"; budgeted runs together
// may leave at most 64 MB more live data in such a state than they found (measured after a full
// collection before and after each run), after which the state refuses them with "script state
// full: earlier scripts keep <n> MB in it, more than the 64 MB allowed; reload the script to
// free it". Hooks the host calls between runs are not counted.
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName,
                  std::chrono::milliseconds budget);

} // namespace LuaUtils
