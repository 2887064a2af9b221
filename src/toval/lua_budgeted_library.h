#pragma once

// The library functions a time budget guards: equivalents of the coroutine, string, table and
// error-handling functions whose work lies inside one C call, where the budget's hook never fires.

extern "C" {
#include <lua.h>
}

namespace LuaUtils {

// Replaces library functions whose work lies inside one C call, where the instruction hook never
// fires, with equivalents that keep the budget while one is active (a budgeted runChunk's or a
// CallBudgetScope's); without a budget they act as the library's own:
// - coroutine.resume and wrap give the coroutine they resume the budget for the length of the
//   resume (Lua hooks are per thread, and a coroutine made before the budgeted run has none);
// - string.find, match, gmatch (and its old name gfind), gsub, rep, upper, lower, reverse and
//   format, and table.concat, end the run with the budget error instead of starting a call whose
//   result size (16 MiB at most) or pattern work is too large; string.rep of the empty string is
//   made at once, whatever the count;
// - the pattern functions refuse, with or without a budget, a pattern that would make Lua's
//   matcher recurse more than 200 deep ("pattern too complex"), which could overflow the stack;
// - collectgarbage refuses "stop", "setpause" and "setstepmul", whose settings would outlast
//   the run;
// - table.sort looks at the clock before every comparison;
// - xpcall runs its message handler after the stack has unwound, under the budget, and not at
//   all once the budget is spent (Lua runs it before, with hooks off when the error came from a
//   hook, where no budget could end it); its result is "error in error handling" when the
//   handler fails.
// newproxy is removed: Lua runs finalisers with hooks off. A host that opens the libraries
// itself calls this before any script runs: a script that kept the library's own functions could
// run them outside the budget. Installs once per state. Raises Lua errors, so call it protected.
void installBudgetedLibraries(lua_State *L);

// installBudgetedLibraries has run on this state.
bool hasBudgetedLibraries(lua_State *L);

} // namespace LuaUtils
