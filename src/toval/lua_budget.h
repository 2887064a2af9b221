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

// Replaces coroutine.resume and coroutine.wrap with equivalents that, while a time budget is
// active (a budgeted runChunk's or a CallBudgetScope's), give the coroutine they resume the budget
// for the length of the resume (Lua hooks are per thread, and a coroutine made before the budgeted
// run has none), and string.find, match, gmatch, gsub and rep with equivalents that, while a budget
// is active, end the run with the budget error instead of starting a call whose result size or
// pattern work is too large (the instruction hook never fires inside a C function). Without a
// budget they act as the library's own. A host that opens the libraries itself calls this before
// any script runs: a script that kept the library's own functions could run them outside the
// budget. Installs once per state. Raises Lua errors, so call it protected.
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
// most, else it ends with "script exceeded its memory budget of 64 MB".
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName,
                  std::chrono::milliseconds budget);

} // namespace LuaUtils
