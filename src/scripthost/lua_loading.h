#pragma once

// Loading script text only (Lua 5.1 does not verify bytecode) and opening the libraries of a
// script state without the ones that reach outside the instrument package.

extern "C" {
#include <lua.h>
}

#include <cstddef>

namespace LuaUtils {

// luaL_loadbuffer for script text: a binary chunk (Lua 5.1 does not verify bytecode) is refused
// with LUA_ERRSYNTAX and the message "<chunk>: binary chunks are not accepted" on the stack.
// While a budget is active (lua_budget.h) the parse keeps it: past the deadline the load fails
// with the budget error on the stack, and the script ends at its next instruction.
int loadText(lua_State *L, const char *code, std::size_t size, const char *chunkName);

// Opens the base, math, string, table and debug libraries, keeps debug.traceback in the
// registry under tracebackKey for the host's own protected calls, then drops the debug library
// and the unsafe globals: scripts get neither. load and loadstring accept text only; print logs
// at level 6 through the logger "script", as the script log function does. Installs the budgeted
// library functions. Raises Lua errors, so call it protected.
void openScriptLibraries(lua_State *L, const char *tracebackKey);

// Drops the globals that read files outside the package (dofile, loadfile).
void removeUnsafeGlobals(lua_State *L);

} // namespace LuaUtils
