#pragma once

// The library functions as budgeted states have them: wrappers that bound each call by its
// arguments, and equivalents of the coroutine, string, table and error-handling functions whose
// work lies inside one C call, where the budget's hook never fires.

extern "C" {
#include <lua.h>
}

namespace LuaUtils {

// Puts every C function of the base, string, table, math and coroutine libraries on the boundary
// of budgeted states (lua_boundary.h): each is kept, where its work is bounded as it is, or
// replaced by a wrapper with its bound, and registered; a C function of the string, table, math
// or coroutine table that is named nowhere is removed. Without a budget the wrappers act as the
// library's own, except where the library's own would misbehave:
// - unpack counts its range in floating point: any range gives its values or "too many results
//   to unpack" (Lua 5.1's own wrote past the stack for ranges whose count overflows an int);
// - table.insert's position must lie in 1 .. #t + 1, and table.remove's, where given other than
//   #t, in 1 .. #t + 1, as Lua 5.2 and later check them ("position out of bounds");
// - numbers that the library converts to integers (positions, counts, codes, levels, bases,
//   %d and %c of string.format) are clamped to the range of the integer first, NaN made 0:
//   Lua 5.1's conversion beyond it is undefined;
// - the pattern functions refuse, with or without a budget, a pattern that would make Lua's
//   matcher recurse more than 200 deep ("pattern too complex"), which could overflow the stack.
// While a budget is active (a budgeted runChunk's or a CallBudgetScope's) they keep it:
// - coroutine.resume and wrap give the coroutine they resume the budget for the length of the
//   resume (Lua hooks are per thread, and a coroutine made before the budgeted run has none);
// - string.find, match, gmatch (and its old name gfind), gsub, rep, upper, lower, reverse and
//   format, and table.concat, end the run with the budget error instead of starting a call whose
//   result size (16 MiB at most) or pattern work is too large; string.rep of the empty string is
//   made at once, whatever the count;
// - collectgarbage refuses "stop", "setpause" and "setstepmul", whose settings would outlast
//   the run;
// - table.sort looks at the clock before every comparison, table.insert and remove every 4,096
//   elements they move;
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

// The value at index is a function that coroutine.wrap of installBudgetedLibraries made: calling
// it resumes the coroutine it holds.
bool isCoroutineWrapper(lua_State *L, int index);

} // namespace LuaUtils
