#pragma once

// The boundary of the script states that run under budgets: every C function that their scripts
// (or the hosts, on their behalf) may call is registered here with what bounds the work of one
// call, so that the boundary is a property a test can check on a real host's state (no other C
// function is reachable from it), not a list kept by hand beside the code.

extern "C" {
#include <lua.h>
}

#include <initializer_list>
#include <vector>

namespace LuaUtils {

// One C function that scripts may reach, and what bounds one call of it.
struct BoundedFunction
{
    const char *name;       // as a script meets it: "string.rep", "tessaro.wait", "vector.__index"
    lua_CFunction function; // the function Lua calls
    const char *bound;      // what bounds the work of one call
};

// Registers the C functions a host gives its scripts, for the life of the program. Meant as a
// static object beside the functions, so that none is given to scripts without its bound. The
// texts must outlive the program (literals).
class BoundedFunctions
{
public:
    BoundedFunctions(std::initializer_list<BoundedFunction> functions);
};

// Registers one function, as BoundedFunctions does.
void registerBoundedFunction(const BoundedFunction &function);

// Registers a function of the Lua library itself (an original that installBudgetedLibraries
// keeps, or one that a kept original returns) under name, when function is one of the Lua
// library's; false, and nothing registered, for any other function. The texts must outlive the
// program.
bool registerLibraryFunction(const char *name, lua_CFunction function, const char *bound);

// The entry of a C function that scripts may reach; null for any other function.
const BoundedFunction *boundedFunction(lua_CFunction function);

// Every registered function, in the order of registration.
std::vector<BoundedFunction> boundedFunctions();

} // namespace LuaUtils
