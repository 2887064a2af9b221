#include "measurement/orvodaq/client_environment.h"

#include "scripthost/lua_boundary.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_budgeted_library.h"
#include "scripthost/lua_library.h"
#include "scripthost/lua_protected.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

// A client's code and the setup's code meet at a membrane: whatever crosses from the setup's
// realm to a client's is handed over as what the client may hold of it, and whatever crosses the
// other way as what the setup's code may hold.
// - To a client: a table as the client's view of it (reads go through, writes stay in the view;
//   next, pairs and ipairs of the client walk it), a Lua function as a crossing function (below),
//   a library function that reaches environments, errors or coroutines as the client's version.
// - To the setup: a view as the table it shows, a client's table as a copy (its functions and
//   metatable crossed in turn), a client's function as a crossing function; a client's coroutine
//   not at all.
// A crossing function is a Lua function `out(f(into(...)))`: it may yield, so a client's hook
// may wait through it, and a setup function called by a client may wait. Values that leave code
// without a call's results are handed over where the client catches them: errors by the
// client's pcall and xpcall, yields and errors of coroutines by its coroutine.resume and wrap,
// each telling by the code that raised or yielded them (the innermost Lua function: whose
// environment it has) whether they are the client's own.

namespace Spectrometer {

namespace {

// Registry entries: what all clients share; each client's context by its key; and whose code a
// function with a given environment is (environment -> context).
const char *const kSharedKey = "client_shared";
const char *const kClientsKey = "client_envs";
const char *const kRealmsKey = "client_realms";
// The host's coroutines by name (MeasurementScript), which no client may resume.
const char *const kHostThreadsKey = "threads";

// Fields of the shared table.
enum Shared
{
    kGlobals = 1,     // the globals of the setup's own scripts
    kTessaro = 2,     // the tessaro table, or nil
    kHookFields = 3,  // set of the tessaro fields a client writes through
    kHookGlobals = 4, // set of the globals a client writes through (older interface)
    kOriginals = 5,   // library function name -> the function
    kCrossing = 6,    // makes a crossing function: (f, into, out) -> function
    kNeutral = 7,     // an empty table: the environment of crossing functions
};

// Fields of a client's context. The context is upvalue 1 of every C closure of a client.
enum Context
{
    kEnvironment = 1,  // its globals
    kViews = 2,        // setup value -> the client's proxy of it (weak values)
    kOwned = 3,        // tables it made environments, coroutines it made (weak keys)
    kSubstitutes = 4,  // library function -> the client's version of it
    kProxies = 5,      // the client's proxy -> the setup value it stands for (weak keys)
    kAdmitted = 6,     // the client's function -> the setup's crossing of it (weak values)
    kAdmittedBack = 7, // the setup's crossing of a client function -> the function (weak keys)
    kRequire = 8,      // its require function, made on first use
    kRandom = 9,       // its random generator's state (a userdata of 8 bytes)
    kExposeClosure = 10,
    kAdmitClosure = 11,
    kShared = 12,
    kErrorValue = 13, // the message handler of its pcall and xpcall
    kContextFields = 13
};

const int kContextUpvalue = lua_upvalueindex(1);
const int kOriginalUpvalue = lua_upvalueindex(2);
const int kSharedUpvalue = lua_upvalueindex(3);

// Lua functions are made of this: the crossing of f is `out(f(into(...)))`.
const char kCrossingChunk[] = "local f, into, out = ... "
                              "return function(...) return out(f(into(...))) end";

// Steps of a copy between two looks at the budget, as table.insert takes them.
constexpr int kCopyStepsPerLook = 4096;

int absolute(lua_State *L, int index)
{
    return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

void pushWeakTable(lua_State *L, const char *mode)
{
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushstring(L, mode);
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
}

void pushNameSet(lua_State *L, const std::vector<const char *> &names)
{
    lua_createtable(L, 0, int(names.size()));
    for (const char *name : names) {
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, name);
    }
}

// Pushes field of the context's table `field` at key index.
void pushEntry(lua_State *L, int context, int field, int key)
{
    key = absolute(L, key);
    lua_rawgeti(L, context, field);
    lua_pushvalue(L, key);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

void setEntry(lua_State *L, int context, int field, int key, int value)
{
    key = absolute(L, key);
    value = absolute(L, value);
    lua_rawgeti(L, context, field);
    lua_pushvalue(L, key);
    lua_pushvalue(L, value);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

bool hasEntry(lua_State *L, int context, int field, int key)
{
    pushEntry(L, context, field, key);
    const bool present = !lua_isnil(L, -1);
    lua_pop(L, 1);
    return present;
}

// The table at index is the environment of the client or one it made an environment itself.
bool isOwned(lua_State *L, int context, int index)
{
    index = absolute(L, index);
    if (!lua_istable(L, index)) {
        return false;
    }
    lua_rawgeti(L, context, kEnvironment);
    const bool environment = lua_rawequal(L, -1, index) != 0;
    lua_pop(L, 1);
    return environment || hasEntry(L, context, kOwned, index);
}

// The table or coroutine at index is the client's own from now on.
void markOwned(lua_State *L, int context, int index)
{
    index = absolute(L, index);
    lua_pushboolean(L, 1);
    setEntry(L, context, kOwned, index, -1);
    lua_pop(L, 1);
    if (lua_istable(L, index)) {
        lua_getfield(L, LUA_REGISTRYINDEX, kRealmsKey);
        lua_pushvalue(L, index);
        lua_pushvalue(L, context);
        lua_rawset(L, -3);
        lua_pop(L, 1);
    }
}

// The Lua function at index runs as the client's code: its environment is the client's.
bool isClientCode(lua_State *L, int context, int function)
{
    function = absolute(L, function);
    if (!lua_isfunction(L, function) || lua_iscfunction(L, function)) {
        return false;
    }
    lua_getfenv(L, function);
    const bool own = isOwned(L, context, -1);
    lua_pop(L, 1);
    return own;
}

int viewIndex(lua_State *L);
int writeThrough(lua_State *L);
int exposeValues(lua_State *L);
int admitValues(lua_State *L);
int errorValue(lua_State *L);
int clientWrapped(lua_State *L);
int clientGetfenv(lua_State *L);
int clientSetfenv(lua_State *L);
int clientLoad(lua_State *L);
int clientRequire(lua_State *L);
int clientLoadPackfile(lua_State *L);
int clientGetmetatable(lua_State *L);
int clientPcall(lua_State *L);
int clientXpcall(lua_State *L);
int clientCreate(lua_State *L);
int clientResume(lua_State *L);
int clientWrap(lua_State *L);
int clientRandom(lua_State *L);
int clientRandomseed(lua_State *L);
int clientNext(lua_State *L);
int clientPairs(lua_State *L);
int clientIpairs(lua_State *L);

// The C functions whose upvalue 1 is a client's context.
const lua_CFunction kContextFunctions[] = {
    &viewIndex,          &writeThrough,       &exposeValues,  &admitValues,      &errorValue,
    &clientWrapped,      &clientGetfenv,      &clientSetfenv, &clientLoad,       &clientRequire,
    &clientLoadPackfile, &clientGetmetatable, &clientPcall,   &clientXpcall,     &clientCreate,
    &clientResume,       &clientWrap,         &clientRandom,  &clientRandomseed, &clientNext,
    &clientPairs,        &clientIpairs,
};

enum class Closure
{
    None,  // no closure of a client's
    Own,   // a closure of this context
    Other, // a closure of another client's context
};

Closure closureOf(lua_State *L, int context, int function)
{
    const lua_CFunction f = lua_tocfunction(L, function);
    if (!f || std::find(std::begin(kContextFunctions), std::end(kContextFunctions), f) ==
                  std::end(kContextFunctions)) {
        return Closure::None;
    }
    if (!lua_getupvalue(L, function, 1)) {
        return Closure::None;
    }
    const bool own = lua_rawequal(L, -1, context) != 0;
    lua_pop(L, 1);
    return own ? Closure::Own : Closure::Other;
}

// Pushes a crossing of the function or table at index: `out(f(into(...)))`, with into and out
// the context's exposing or admitting closures.
void pushCrossing(lua_State *L, int context, int function, int into, int out)
{
    function = absolute(L, function);
    lua_rawgeti(L, context, kShared);
    lua_rawgeti(L, -1, kCrossing);
    lua_remove(L, -2);
    lua_pushvalue(L, function);
    lua_rawgeti(L, context, into);
    lua_rawgeti(L, context, out);
    lua_call(L, 3, 1);
}

// Pushes the client's proxy of a setup value (kept in kViews) that make pushes when there is
// none yet.
template <typename Make> void pushProxy(lua_State *L, int context, int value, Make &&make)
{
    value = absolute(L, value);
    pushEntry(L, context, kViews, value);
    if (!lua_isnil(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    make();
    setEntry(L, context, kViews, value, -1);
    setEntry(L, context, kProxies, -1, value);
}

// Pushes a __newindex that writes the names of the set `names` of the shared table into its
// table `owner`, as the setup may hold them; nil when the set is empty.
void pushWriteThrough(lua_State *L, int context, int shared, int owner, int names)
{
    lua_rawgeti(L, shared, names);
    lua_pushnil(L);
    if (lua_next(L, -2) == 0) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_pop(L, 2);
    lua_pushvalue(L, context);
    lua_rawgeti(L, shared, owner);
    lua_pushvalue(L, -3);
    lua_remove(L, -4);
    lua_pushcclosure(L, &writeThrough, 3);
}

// Pushes the client's view of the setup's table at index.
void pushView(lua_State *L, int context, int index)
{
    index = absolute(L, index);
    pushProxy(L, context, index, [&] {
        lua_newtable(L);
        const int view = lua_gettop(L);
        lua_createtable(L, 0, 4);
        const int metatable = view + 1;
        lua_pushvalue(L, context);
        lua_pushvalue(L, index);
        lua_pushcclosure(L, &viewIndex, 2);
        lua_setfield(L, metatable, "__index");
        lua_rawgeti(L, context, kShared);
        const int shared = lua_gettop(L);
        // The hooks of tessaro (or the older interface's globals) reach the host.
        for (const auto &[owner, names] :
             {std::pair{kTessaro, kHookFields}, {kGlobals, kHookGlobals}}) {
            lua_rawgeti(L, shared, owner);
            const bool hooksHere = lua_rawequal(L, -1, index) != 0;
            lua_pop(L, 1);
            if (hooksHere) {
                pushWriteThrough(L, context, shared, owner, names);
                if (lua_isfunction(L, -1)) {
                    lua_setfield(L, metatable, "__newindex");
                } else {
                    lua_pop(L, 1);
                }
            }
        }
        lua_pop(L, 1);
        // A callable table of the setup's stays callable, through a crossing.
        if (luaL_getmetafield(L, index, "__call")) {
            lua_pop(L, 1);
            pushCrossing(L, context, index, kAdmitClosure, kExposeClosure);
            lua_setfield(L, metatable, "__call");
        }
        // Its metatable, and with it the setup's table, stays out of reach.
        lua_pushboolean(L, 0);
        lua_setfield(L, metatable, "__metatable");
        lua_setmetatable(L, view);
    });
}

// Replaces the value on the stack top, which comes from the setup's realm, with what the client
// may hold of it.
void exposeTop(lua_State *L, int context)
{
    const int value = lua_gettop(L);
    switch (lua_type(L, value)) {
    case LUA_TTABLE:
        if (hasEntry(L, context, kProxies, value) || isOwned(L, context, value)) {
            return;
        }
        pushView(L, context, value);
        lua_replace(L, value);
        return;
    case LUA_TFUNCTION:
        break;
    default:
        return;
    }
    if (lua_iscfunction(L, value)) {
        pushEntry(L, context, kSubstitutes, value);
        if (lua_isfunction(L, -1)) {
            lua_replace(L, value);
            return;
        }
        lua_pop(L, 1);
        const Closure closure = closureOf(L, context, value);
        // Another client's closure acts in that client's realm, and a coroutine.wrap function
        // of the setup's resumes the setup's code: both are called through a crossing.
        if (closure == Closure::Other ||
            (closure == Closure::None && LuaUtils::isCoroutineWrapper(L, value))) {
            pushProxy(L, context, value,
                      [&] { pushCrossing(L, context, value, kAdmitClosure, kExposeClosure); });
            lua_replace(L, value);
        }
        return;
    }
    pushEntry(L, context, kAdmittedBack, value);
    if (lua_isfunction(L, -1)) {
        lua_replace(L, value); // the client's own function, which the setup held as a crossing
        return;
    }
    lua_pop(L, 1);
    if (hasEntry(L, context, kProxies, value) || isClientCode(L, context, value)) {
        return;
    }
    pushProxy(L, context, value,
              [&] { pushCrossing(L, context, value, kAdmitClosure, kExposeClosure); });
    lua_replace(L, value);
}

void admitTop(lua_State *L, int context);

// Replaces the client's table on the stack top with a copy for the setup: keys, values and
// metatables admitted, each table copied once, so that shared parts and cycles stay as they were.
void copyTop(lua_State *L, int context)
{
    const int source = lua_gettop(L);
    luaL_checkstack(L, 12, "too deep to copy");
    lua_newtable(L);
    const int copies = source + 1; // the client's table -> its copy
    lua_newtable(L);
    const int queue = source + 2; // the client's tables in the order found
    int queued = 0;
    const bool budgeted = LuaUtils::budgetActive(L);
    long long steps = 0;
    // Replaces the value on the top with the setup's copy of it or what admitTop makes of it.
    const auto admitInCopy = [&] {
        const int value = lua_gettop(L);
        if (!lua_istable(L, value) || hasEntry(L, context, kProxies, value)) {
            admitTop(L, context);
            return;
        }
        lua_pushvalue(L, value);
        lua_rawget(L, copies);
        if (lua_isnil(L, -1)) {
            lua_pop(L, 1);
            lua_newtable(L);
            lua_pushvalue(L, value);
            lua_pushvalue(L, -2);
            lua_rawset(L, copies);
            lua_pushvalue(L, value);
            lua_rawseti(L, queue, ++queued);
        }
        lua_replace(L, value);
    };
    lua_pushvalue(L, source);
    admitInCopy();
    const int root = lua_gettop(L);
    for (int i = 1; i <= queued; ++i) {
        lua_rawgeti(L, queue, i);
        const int from = lua_gettop(L);
        lua_pushvalue(L, from);
        lua_rawget(L, copies);
        const int to = from + 1;
        lua_pushnil(L);
        while (lua_next(L, from) != 0) {
            lua_pushvalue(L, -2);
            admitInCopy();
            lua_pushvalue(L, -2);
            admitInCopy();
            lua_rawset(L, to);
            lua_pop(L, 1);
            if (budgeted && ++steps % kCopyStepsPerLook == 0 && LuaUtils::budgetSpent(L)) {
                LuaUtils::overrunBudget(L);
            }
        }
        if (lua_getmetatable(L, from)) {
            admitInCopy();
            lua_setmetatable(L, to);
        }
        lua_settop(L, root);
    }
    lua_replace(L, source);
    lua_settop(L, source);
}

// Replaces the value on the stack top, which comes from the client's realm, with what the
// setup's code may hold of it. Raises for a coroutine of the client's.
void admitTop(lua_State *L, int context)
{
    const int value = lua_gettop(L);
    const int type = lua_type(L, value);
    if (type == LUA_TTABLE || type == LUA_TFUNCTION) {
        pushEntry(L, context, kProxies, value);
        if (!lua_isnil(L, -1)) {
            lua_replace(L, value); // the setup's own value behind a view or crossing
            return;
        }
        lua_pop(L, 1);
    }
    switch (type) {
    case LUA_TTABLE:
        copyTop(L, context);
        return;
    case LUA_TTHREAD:
        if (hasEntry(L, context, kOwned, value)) {
            luaL_error(L, "a coroutine of a client cannot be handed to the setup's code");
        }
        return;
    case LUA_TFUNCTION:
        break;
    default:
        return;
    }
    if (hasEntry(L, context, kAdmittedBack, value)) {
        return;
    }
    const bool client = lua_iscfunction(L, value) ? closureOf(L, context, value) == Closure::Own
                                                  : isClientCode(L, context, value);
    if (!client) {
        return;
    }
    pushEntry(L, context, kAdmitted, value);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        pushCrossing(L, context, value, kExposeClosure, kAdmitClosure);
        setEntry(L, context, kAdmitted, value, -1);
        setEntry(L, context, kAdmittedBack, -1, value);
    }
    lua_replace(L, value);
}

// Exposes (upvalue 1 the context) or admits every argument in place and returns them all.
int exposeValues(lua_State *L)
{
    const int count = lua_gettop(L);
    luaL_checkstack(L, 16, nullptr);
    for (int i = 1; i <= count; ++i) {
        lua_pushvalue(L, i);
        exposeTop(L, kContextUpvalue);
        lua_replace(L, i);
    }
    return count;
}

int admitValues(lua_State *L)
{
    const int count = lua_gettop(L);
    luaL_checkstack(L, 16, nullptr);
    for (int i = 1; i <= count; ++i) {
        lua_pushvalue(L, i);
        admitTop(L, kContextUpvalue);
        lua_replace(L, i);
    }
    return count;
}

// Reads the setup's table (upvalue 2) with its own metamethods, the key admitted, and hands the
// client what it may hold of the value.
int viewIndex(lua_State *L)
{
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    admitTop(L, kContextUpvalue);
    lua_gettable(L, lua_upvalueindex(2));
    exposeTop(L, kContextUpvalue);
    return 1;
}

// The names in the set at upvalue 3 are written into the table at upvalue 2 (hooks for the
// host), as the setup may hold them; any other name stays with the view or environment written
// to.
int writeThrough(lua_State *L)
{
    // A client may reach it through its environment's metatable and call it with anything.
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 3);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(3));
    const bool through = !lua_isnil(L, -1);
    lua_pop(L, 1);
    if (!through) {
        lua_rawset(L, 1);
        return 0;
    }
    admitTop(L, kContextUpvalue);
    lua_rawset(L, lua_upvalueindex(2));
    return 0;
}

// Whether the error or yield on thread co came from the client's own code: the innermost Lua
// function from level on has the client's environment. An unknown function (a tail call) is not
// the client's.
bool fromClientCode(lua_State *L, int context, lua_State *co, int level)
{
    context = absolute(L, context);
    lua_Debug ar;
    for (; lua_getstack(co, level, &ar) != 0; ++level) {
        if (!lua_checkstack(co, 2) || !lua_getinfo(co, "Sf", &ar)) {
            return false;
        }
        if (ar.what[0] == 'C') {
            lua_pop(co, 1);
            continue;
        }
        if (co != L) {
            lua_xmove(co, L, 1);
        }
        const bool own = std::strcmp(ar.what, "tail") != 0 && isClientCode(L, context, -1);
        lua_pop(L, 1);
        return own;
    }
    return false;
}

// The message handler of the client's pcall and xpcall: an error that the setup's code raised is
// handed over as what the client may hold of it.
int errorValue(lua_State *L)
{
    lua_settop(L, 1);
    const int type = lua_type(L, 1);
    if (type != LUA_TTABLE && type != LUA_TFUNCTION) {
        return 1;
    }
    // Level 0 is this handler, level 1 where the error was raised.
    if (!fromClientCode(L, kContextUpvalue, L, 1)) {
        exposeTop(L, kContextUpvalue);
    }
    return 1;
}

int clientPcall(lua_State *L)
{
    luaL_checkany(L, 1);
    lua_rawgeti(L, kContextUpvalue, kErrorValue);
    lua_insert(L, 1);
    const int status = lua_pcall(L, lua_gettop(L) - 2, LUA_MULTRET, 1);
    lua_pushboolean(L, status == 0);
    lua_replace(L, 1);
    return lua_gettop(L); // the status and every result
}

// As the budgeted library's xpcall: the handler runs after the stack has unwound, under the
// budget, and not at all once the budget is spent.
int clientXpcall(lua_State *L)
{
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    lua_rawgeti(L, kContextUpvalue, kErrorValue);
    lua_pushvalue(L, 1);
    const int status = lua_pcall(L, 0, LUA_MULTRET, 3);
    if (status == 0) {
        lua_pushboolean(L, 1);
        lua_replace(L, 3);
        return lua_gettop(L) - 2; // true and every result
    }
    const auto spent = [L] { return LuaUtils::budgetActive(L) && LuaUtils::budgetSpent(L); };
    if (spent()) {
        return lua_error(L);
    }
    if (status == LUA_ERRRUN) {
        lua_pushvalue(L, 2);
        lua_insert(L, -2);
        if (lua_pcall(L, 1, 1, 0) != 0) {
            if (spent()) {
                return lua_error(L);
            }
            lua_pop(L, 1);
            lua_pushliteral(L, "error in error handling");
        }
    }
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
}

bool isHostThread(lua_State *L, int index)
{
    index = absolute(L, index);
    lua_getfield(L, LUA_REGISTRYINDEX, kHostThreadsKey);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
        if (lua_rawequal(L, -1, index)) {
            lua_pop(L, 3);
            return true;
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return false;
}

// Resumes the coroutine at index thread with the values above it through the library's resume
// (at index resume); leaves the status and the results from index thread on, with what the
// setup's code yielded, returned or raised handed over.
int resumeForClient(lua_State *L, int context, int resume, int thread)
{
    lua_State *co = lua_tothread(L, thread);
    const bool own = hasEntry(L, context, kOwned, thread);
    if (!own) {
        for (int i = thread + 1; i <= lua_gettop(L); ++i) {
            lua_pushvalue(L, i);
            admitTop(L, context);
            lua_replace(L, i);
        }
    }
    lua_pushvalue(L, resume);
    lua_insert(L, thread);
    lua_call(L, lua_gettop(L) - thread, LUA_MULTRET);
    bool exposed = false;
    if (!lua_toboolean(L, thread)) {
        exposed = !fromClientCode(L, context, co, 0);
    } else if (lua_status(co) == LUA_YIELD) {
        exposed = !fromClientCode(L, context, co, 1);
    } else {
        exposed = !own;
    }
    if (exposed) {
        luaL_checkstack(L, 16, nullptr);
        for (int i = thread + 1; i <= lua_gettop(L); ++i) {
            lua_pushvalue(L, i);
            exposeTop(L, context);
            lua_replace(L, i);
        }
    }
    return lua_gettop(L) - thread + 1;
}

int clientResume(lua_State *L)
{
    luaL_argcheck(L, lua_tothread(L, 1), 1, "coroutine expected");
    if (isHostThread(L, 1)) {
        lua_pushboolean(L, 0);
        lua_pushliteral(L, "cannot resume a coroutine of the measurement script's host");
        return 2;
    }
    return resumeForClient(L, kContextUpvalue, kOriginalUpvalue, 1);
}

int clientCreate(lua_State *L)
{
    lua_pushvalue(L, kOriginalUpvalue);
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    markOwned(L, kContextUpvalue, 1);
    return 1;
}

// coroutine.wrap's function: upvalue 2 the library's resume, 3 the coroutine.
int clientWrapped(lua_State *L)
{
    lua_pushvalue(L, lua_upvalueindex(3));
    lua_insert(L, 1);
    resumeForClient(L, kContextUpvalue, lua_upvalueindex(2), 1);
    if (!lua_toboolean(L, 1)) {
        if (lua_isstring(L, 2)) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        return lua_error(L);
    }
    return lua_gettop(L) - 1;
}

int clientWrap(lua_State *L)
{
    luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
    lua_settop(L, 1);
    lua_State *co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    markOwned(L, kContextUpvalue, 2);
    lua_pushvalue(L, kContextUpvalue);
    lua_rawgeti(L, kSharedUpvalue, kOriginals);
    lua_getfield(L, -1, "coroutine.resume");
    lua_remove(L, -2);
    lua_pushvalue(L, 2);
    lua_pushcclosure(L, &clientWrapped, 3);
    return 1;
}

// ---- the client's own random numbers
//
// Lua 5.1's math.random draws from the C library's generator, one for the whole program: a
// client's draws and seeds would change what the setup's script draws. A client draws from a
// generator of its own (splitmix64), with the library's arguments and results.

std::uint64_t nextRandom(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t *randomState(lua_State *L)
{
    lua_rawgeti(L, kContextUpvalue, kRandom);
    auto *state = static_cast<std::uint64_t *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return state;
}

// A number taken as an integer, as the budgeted library takes it: truncated, clamped to int.
double asInteger(double number)
{
    return std::isnan(number) ? 0.0
                              : std::clamp(std::trunc(number), double(INT_MIN), double(INT_MAX));
}

int clientRandom(lua_State *L)
{
    std::uint64_t *state = randomState(L);
    if (!state) {
        return luaL_error(L, "invalid argument");
    }
    const double draw = double(nextRandom(*state) >> 11) * 0x1.0p-53;
    switch (lua_gettop(L)) {
    case 0:
        lua_pushnumber(L, draw);
        return 1;
    case 1: {
        const double upper = asInteger(luaL_checknumber(L, 1));
        luaL_argcheck(L, 1.0 <= upper, 1, "interval is empty");
        lua_pushnumber(L, std::floor(draw * upper) + 1.0);
        return 1;
    }
    case 2: {
        const double lower = asInteger(luaL_checknumber(L, 1));
        const double upper = asInteger(luaL_checknumber(L, 2));
        luaL_argcheck(L, lower <= upper, 2, "interval is empty");
        lua_pushnumber(L, std::floor(draw * (upper - lower + 1.0)) + lower);
        return 1;
    }
    default:
        return luaL_error(L, "wrong number of arguments");
    }
}

int clientRandomseed(lua_State *L)
{
    const double seed = asInteger(luaL_checknumber(L, 1));
    std::uint64_t *state = randomState(L);
    if (!state) {
        return luaL_error(L, "invalid argument");
    }
    *state = std::uint64_t(std::int64_t(seed));
    return 0;
}

// ---- walking the client's views
//
// A view holds only what the client wrote into it; next, pairs and ipairs of the client walk
// those entries first, then the setup's table, handed over, without the keys the client's own
// entries hide.

int clientNext(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_settop(L, 2);
    pushEntry(L, kContextUpvalue, kProxies, 1);
    if (!lua_istable(L, 3)) {
        lua_settop(L, 2);
        lua_pushvalue(L, kOriginalUpvalue);
        lua_insert(L, 1);
        lua_call(L, 2, LUA_MULTRET);
        return lua_gettop(L);
    }
    bool ownKey = lua_isnil(L, 2);
    if (!ownKey) {
        lua_pushvalue(L, 2);
        lua_rawget(L, 1);
        ownKey = !lua_isnil(L, -1);
        lua_pop(L, 1);
    }
    if (ownKey) {
        lua_pushvalue(L, 2);
        if (lua_next(L, 1) != 0) {
            return 2;
        }
        lua_pushnil(L);
    } else {
        lua_pushvalue(L, 2);
        admitTop(L, kContextUpvalue);
    }
    const int key = 4;
    while (lua_next(L, 3) != 0) {
        lua_pushvalue(L, key);
        exposeTop(L, kContextUpvalue);
        lua_pushvalue(L, -1);
        lua_rawget(L, 1);
        const bool hidden = !lua_isnil(L, -1);
        lua_pop(L, 1);
        if (!hidden) {
            lua_pushvalue(L, key + 1);
            exposeTop(L, kContextUpvalue);
            return 2;
        }
        lua_settop(L, key);
    }
    lua_pushnil(L);
    return 1;
}

int clientPairs(lua_State *L)
{
    if (!lua_istable(L, 1) || !hasEntry(L, kContextUpvalue, kProxies, 1)) {
        lua_pushvalue(L, kOriginalUpvalue);
        lua_insert(L, 1);
        lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
        return lua_gettop(L);
    }
    lua_rawgeti(L, kSharedUpvalue, kOriginals);
    lua_getfield(L, -1, "next");
    pushEntry(L, kContextUpvalue, kSubstitutes, -1);
    lua_pushvalue(L, 1);
    lua_pushnil(L);
    return 3;
}

// ipairs' step over a view: reads through it.
int viewIpairsStep(lua_State *L)
{
    const lua_Integer i = luaL_checkinteger(L, 2) + 1;
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushinteger(L, i);
    lua_pushinteger(L, i);
    lua_gettable(L, 1);
    return lua_isnil(L, -1) ? 0 : 2;
}

int clientIpairs(lua_State *L)
{
    if (!lua_istable(L, 1) || !hasEntry(L, kContextUpvalue, kProxies, 1)) {
        lua_pushvalue(L, kOriginalUpvalue);
        lua_insert(L, 1);
        lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
        return lua_gettop(L);
    }
    lua_settop(L, 1);
    lua_pushcfunction(L, &viewIpairsStep);
    lua_insert(L, 1);
    lua_pushinteger(L, 0);
    return 3;
}

// ---- environments, loading and modules

// Pushes the function at argument 1 (a function, or a call level counted from the caller of the
// C function running; levelDefault < 0: the argument is required). Level 0 pushes nothing and
// returns false: it stands for the running thread.
bool pushFunctionAt(lua_State *L, int levelDefault)
{
    if (lua_isfunction(L, 1)) {
        lua_pushvalue(L, 1);
        return true;
    }
    const int level = levelDefault < 0 ? luaL_checkint(L, 1) : luaL_optint(L, 1, levelDefault);
    luaL_argcheck(L, level >= 0, 1, "level must be non-negative");
    if (level == 0) {
        return false;
    }
    lua_Debug ar;
    if (lua_getstack(L, level, &ar) == 0) {
        luaL_argerror(L, 1, "invalid level");
    }
    lua_getinfo(L, "f", &ar);
    if (lua_isnil(L, -1)) {
        luaL_error(L, "no function environment for tail call at level %d", level);
    }
    return true;
}

// The environment as Lua's getfenv finds it; a shared one as the client's view of it.
int clientGetfenv(lua_State *L)
{
    // A C function, like the running thread, stands for the thread's globals.
    if (!pushFunctionAt(L, 1) || lua_iscfunction(L, -1)) {
        lua_pushvalue(L, LUA_GLOBALSINDEX);
    } else {
        lua_getfenv(L, -1);
    }
    exposeTop(L, kContextUpvalue);
    return 1;
}

int refuseSetfenv(lua_State *L)
{
    return luaL_error(L, "'setfenv' cannot change environment of given object");
}

// As Lua's setfenv, for the client's own functions and threads only: whatever has another
// environment (the setup's functions, other clients', the host's threads) keeps it.
int clientSetfenv(lua_State *L)
{
    luaL_checktype(L, 2, LUA_TTABLE);
    if (lua_isnumber(L, 1) && lua_tonumber(L, 1) == 0) {
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        if (!isOwned(L, kContextUpvalue, -1)) {
            return refuseSetfenv(L);
        }
        lua_pop(L, 1);
        lua_pushthread(L);
        lua_pushvalue(L, 2);
        lua_setfenv(L, -2);
        markOwned(L, kContextUpvalue, 2);
        return 0;
    }
    pushFunctionAt(L, -1);
    const int function = lua_gettop(L);
    if (lua_iscfunction(L, function)) {
        return refuseSetfenv(L);
    }
    lua_getfenv(L, function);
    const bool owned = isOwned(L, kContextUpvalue, -1);
    lua_pop(L, 1);
    if (!owned) {
        return refuseSetfenv(L);
    }
    lua_pushvalue(L, 2);
    lua_setfenv(L, function);
    markOwned(L, kContextUpvalue, 2);
    return 1;
}

// load and loadstring: a chunk loaded where the thread's globals are not the client's (in a hook
// the host runs) gets the client's environment instead.
int clientLoad(lua_State *L)
{
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, kOriginalUpvalue);
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    if (lua_isfunction(L, 1) && !lua_iscfunction(L, 1)) {
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        const bool owned = isOwned(L, kContextUpvalue, -1);
        lua_pop(L, 1);
        if (!owned) {
            lua_rawgeti(L, kContextUpvalue, kEnvironment);
            lua_setfenv(L, 1);
        }
    }
    return lua_gettop(L);
}

// require: a module the setup's script has loaded is the setup's, and the client gets its view
// of what it returned; any other the client loads for itself, once, in its own environment, so
// that no client decides when the setup's globals are written.
int clientRequire(lua_State *L)
{
    const int arguments = lua_gettop(L);
    lua_rawgeti(L, kContextUpvalue, kRequire);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        lua_rawgeti(L, kContextUpvalue, kEnvironment);
        if (!LuaUtils::pushRequireBeside(L, kOriginalUpvalue, -1)) {
            return luaL_error(L, "invalid argument");
        }
        lua_remove(L, -2);
        lua_pushvalue(L, -1);
        lua_rawseti(L, kContextUpvalue, kRequire);
    }
    lua_insert(L, 1);
    lua_call(L, arguments, 2);
    const bool setups = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (setups) {
        exposeTop(L, kContextUpvalue);
    }
    return 1;
}

// Calls the original function with the arguments 1 to `arguments` while the thread's globals are
// the table on the stack top, which the chunks it loads take as their environment.
void callWithGlobals(lua_State *L, int arguments)
{
    const int globals = lua_gettop(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    const int saved = lua_gettop(L);
    lua_pushthread(L);
    lua_pushvalue(L, globals);
    lua_setfenv(L, -2);
    lua_pop(L, 1);
    lua_pushvalue(L, kOriginalUpvalue);
    for (int i = 1; i <= arguments; ++i) {
        lua_pushvalue(L, i);
    }
    // Protected, so that the thread gets its globals back however the call ends.
    const int status = lua_pcall(L, arguments, 0, 0);
    lua_pushthread(L);
    lua_pushvalue(L, saved);
    lua_setfenv(L, -2);
    lua_pop(L, 1);
    if (status != 0) {
        lua_error(L);
    }
}

// load_packfile (older interface): the package file runs with the client's globals, also where
// the thread's are not the client's (in a hook the host runs), never with the setup's.
int clientLoadPackfile(lua_State *L)
{
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    const bool owned = isOwned(L, kContextUpvalue, -1);
    lua_pop(L, 1);
    if (owned) {
        lua_pushvalue(L, kOriginalUpvalue);
        lua_insert(L, 1);
        lua_call(L, arguments, 0);
        return 0;
    }
    lua_rawgeti(L, kContextUpvalue, kEnvironment);
    callWithGlobals(L, arguments);
    return 0;
}

// getmetatable: the strings' metatable, shared, as the client's view of it.
int clientGetmetatable(lua_State *L)
{
    luaL_checkany(L, 1);
    const bool string = lua_type(L, 1) == LUA_TSTRING;
    lua_settop(L, 1);
    lua_pushvalue(L, kOriginalUpvalue);
    lua_insert(L, 1);
    lua_call(L, 1, 1);
    if (string && lua_istable(L, -1)) {
        exposeTop(L, kContextUpvalue);
    }
    return 1;
}

// ---- the strings' metatable
//
// ("x"):name reads the string library's table through the strings' metatable, which all code
// shares. Its __index is a table in front of the library's (upvalue 1), which reads it for
// everyone and writes into it; a table or Lua function found there reaches a client's code as
// the client may hold it.

int stringIndex(lua_State *L)
{
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(1));
    const int type = lua_type(L, 3);
    if (type != LUA_TTABLE && (type != LUA_TFUNCTION || lua_iscfunction(L, 3))) {
        return 1; // the library's functions, and any plain value: the common, quick case
    }
    lua_Debug ar;
    if (lua_getstack(L, 1, &ar) == 0 || !lua_getinfo(L, "f", &ar) || lua_iscfunction(L, -1) ||
        !lua_isfunction(L, -1)) {
        lua_settop(L, 3);
        return 1;
    }
    lua_getfenv(L, -1);
    lua_getfield(L, LUA_REGISTRYINDEX, kRealmsKey);
    lua_insert(L, -2);
    lua_rawget(L, -2);
    if (!lua_istable(L, -1)) {
        lua_settop(L, 3);
        return 1; // the setup's code
    }
    const int context = lua_gettop(L);
    lua_pushvalue(L, 3);
    exposeTop(L, context);
    return 1;
}

int stringNewIndex(lua_State *L)
{
    lua_settop(L, 3);
    lua_rawset(L, lua_upvalueindex(1));
    return 0;
}

void installStringIndex(lua_State *L)
{
    lua_pushliteral(L, "");
    if (!lua_getmetatable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    const int metatable = lua_gettop(L);
    lua_getfield(L, metatable, "__index");
    if (!lua_istable(L, -1)) {
        lua_settop(L, metatable - 1);
        return;
    }
    const int library = lua_gettop(L);
    lua_newtable(L);
    lua_createtable(L, 0, 2);
    lua_pushvalue(L, library);
    lua_pushcclosure(L, &stringIndex, 1);
    lua_setfield(L, -2, "__index");
    lua_pushvalue(L, library);
    lua_pushcclosure(L, &stringNewIndex, 1);
    lua_setfield(L, -2, "__newindex");
    lua_setmetatable(L, -2);
    lua_setfield(L, metatable, "__index");
    lua_settop(L, metatable - 1);
}

// ---- the boundary

struct Substitute
{
    const char *name; // "math.random"; a name without a table is a global
    lua_CFunction function;
};
const Substitute kLibrarySubstitutes[] = {
    {"getfenv", &clientGetfenv},
    {"setfenv", &clientSetfenv},
    {"load", &clientLoad},
    {"loadstring", &clientLoad},
    {"getmetatable", &clientGetmetatable},
    {"require", &clientRequire},
    {"load_packfile", &clientLoadPackfile},
    {"pcall", &clientPcall},
    {"xpcall", &clientXpcall},
    {"next", &clientNext},
    {"pairs", &clientPairs},
    {"ipairs", &clientIpairs},
    {"coroutine.create", &clientCreate},
    {"coroutine.resume", &clientResume},
    {"coroutine.wrap", &clientWrap},
    {"math.random", &clientRandom},
    {"math.randomseed", &clientRandomseed},
};

constexpr char kLookUps[] = "a few look-ups";
constexpr char kHandsOver[] =
    "hands each value over: a look-up, a proxy made once; a client's table copied whole, "
    "looking at the budget every 4,096 entries";

const LuaUtils::BoundedFunctions kClientFunctions{
    {"client view's __index", &viewIndex,
     "the setup's table read with its own metamethods, which run under the budget; hands the "
     "value over"},
    {"client view's __newindex", &writeThrough, "one raw write; a hook handed over to the setup"},
    {"client's crossing: values to the client", &exposeValues, kHandsOver},
    {"client's crossing: values to the setup", &admitValues, kHandsOver},
    {"client's pcall message handler", &errorValue,
     "looks up the call levels to the first Lua function; hands the value over"},
    {"client's coroutine.wrap function", &clientWrapped,
     "the coroutine runs under the budget of the call; hands its values over"},
    {"client's getfenv", &clientGetfenv, "looks up at most the call depth; hands the value over"},
    {"client's setfenv", &clientSetfenv, "looks up at most the call depth"},
    {"client's load and loadstring", &clientLoad,
     "the library's load, which parses under the budget"},
    {"client's require", &clientRequire,
     "reads one package file, once; its code runs under the budget"},
    {"client's load_packfile", &clientLoadPackfile,
     "reads one package file; its code runs under the budget"},
    {"client's getmetatable", &clientGetmetatable, kLookUps},
    {"client's pcall", &clientPcall, "calls script code, which runs under the budget"},
    {"client's xpcall", &clientXpcall,
     "calls script code; the handler runs after unwinding, under the budget"},
    {"client's next", &clientNext,
     "one step, past the keys the view hides: at most the view's own entries"},
    {"client's pairs", &clientPairs, kLookUps},
    {"client's ipairs", &clientIpairs, kLookUps},
    {"client's ipairs step over a view", &viewIpairsStep, "one read through the view"},
    {"client's coroutine.create", &clientCreate, kLookUps},
    {"client's coroutine.resume", &clientResume,
     "the coroutine runs under the budget of the resume; hands its values over"},
    {"client's coroutine.wrap", &clientWrap, kLookUps},
    {"client's math.random", &clientRandom, "constant work"},
    {"client's math.randomseed", &clientRandomseed, "constant work"},
    {"string metatable's __index", &stringIndex,
     "one raw look-up; a table or Lua function handed over to a client's code"},
    {"string metatable's __newindex", &stringNewIndex, "one raw write"},
};

// Pushes the library function of that name, from the globals; nil when there is none.
void pushGlobalNamed(lua_State *L, const char *name)
{
    const char *dot = std::strchr(name, '.');
    if (!dot) {
        lua_getfield(L, LUA_GLOBALSINDEX, name);
        return;
    }
    lua_pushlstring(L, name, std::size_t(dot - name));
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_getfield(L, -1, dot + 1);
    lua_remove(L, -2);
}

// Pushes a new context for a client: its environment, reading the shared globals through its
// view of them, and its versions of the library functions that reach environments.
void pushNewContext(lua_State *L)
{
    (void)kClientFunctions;
    lua_getfield(L, LUA_REGISTRYINDEX, kSharedKey);
    const int shared = lua_gettop(L);
    lua_createtable(L, kContextFields, 0);
    const int context = lua_gettop(L);
    lua_pushvalue(L, shared);
    lua_rawseti(L, context, kShared);
    lua_newtable(L);
    const int environment = lua_gettop(L);
    lua_pushvalue(L, environment);
    lua_rawseti(L, context, kEnvironment);
    for (const auto &[field, mode] : {std::pair{kViews, "v"},
                                      {kOwned, "k"},
                                      {kProxies, "k"},
                                      {kAdmitted, "v"},
                                      {kAdmittedBack, "k"}}) {
        pushWeakTable(L, mode);
        lua_rawseti(L, context, field);
    }
    for (const auto &[field, function] : {std::pair{kExposeClosure, &exposeValues},
                                          {kAdmitClosure, &admitValues},
                                          {kErrorValue, &errorValue}}) {
        lua_pushvalue(L, context);
        lua_pushcclosure(L, function, 1);
        lua_rawseti(L, context, field);
    }
    auto *random = static_cast<std::uint64_t *>(lua_newuserdata(L, sizeof(std::uint64_t)));
    *random = 0;
    lua_rawgeti(L, shared, kNeutral);
    lua_setfenv(L, -2);
    lua_rawseti(L, context, kRandom);

    lua_newtable(L);
    const int substitutes = lua_gettop(L);
    lua_rawgeti(L, shared, kOriginals);
    const int originals = lua_gettop(L);
    for (const Substitute &substitute : kLibrarySubstitutes) {
        lua_getfield(L, originals, substitute.name);
        if (!lua_isfunction(L, -1)) {
            lua_pop(L, 1);
            continue;
        }
        lua_pushvalue(L, context);
        lua_pushvalue(L, -2);
        lua_pushvalue(L, shared);
        lua_pushcclosure(L, substitute.function, 3);
        lua_rawset(L, substitutes);
    }
    lua_pop(L, 1);
    lua_rawseti(L, context, kSubstitutes);

    lua_getfield(L, LUA_REGISTRYINDEX, kRealmsKey);
    lua_pushvalue(L, environment);
    lua_pushvalue(L, context);
    lua_rawset(L, -3);
    lua_pop(L, 1);

    lua_pushvalue(L, environment);
    lua_setfield(L, environment, "_G");
    lua_createtable(L, 0, 2);
    lua_rawgeti(L, shared, kGlobals);
    pushView(L, context, -1);
    lua_setfield(L, -3, "__index");
    lua_pop(L, 1);
    pushWriteThrough(L, context, shared, kGlobals, kHookGlobals);
    if (lua_isfunction(L, -1)) {
        lua_setfield(L, -2, "__newindex");
    } else {
        lua_pop(L, 1);
    }
    lua_setmetatable(L, environment);
    lua_pop(L, 1); // the environment; the context stays
    lua_remove(L, shared);
}

} // namespace

void installClientEnvironments(lua_State *L, const std::vector<const char *> &hookFields,
                               const std::vector<const char *> &hookGlobals)
{
    lua_createtable(L, 7, 0);
    const int shared = lua_gettop(L);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_rawseti(L, shared, kGlobals);
    lua_getfield(L, LUA_REGISTRYINDEX, "tessaro");
    lua_rawseti(L, shared, kTessaro);
    pushNameSet(L, hookFields);
    lua_rawseti(L, shared, kHookFields);
    pushNameSet(L, hookGlobals);
    lua_rawseti(L, shared, kHookGlobals);
    lua_newtable(L);
    for (const Substitute &substitute : kLibrarySubstitutes) {
        pushGlobalNamed(L, substitute.name);
        lua_setfield(L, -2, substitute.name);
    }
    lua_rawseti(L, shared, kOriginals);
    lua_newtable(L);
    const int neutral = lua_gettop(L);
    lua_pushvalue(L, neutral);
    lua_rawseti(L, shared, kNeutral);
    if (luaL_loadbuffer(L, kCrossingChunk, sizeof kCrossingChunk - 1, "=client crossing") != 0) {
        lua_error(L);
    }
    lua_pushvalue(L, neutral);
    lua_setfenv(L, -2);
    lua_rawseti(L, shared, kCrossing);
    lua_pop(L, 1); // the neutral table
    lua_setfield(L, LUA_REGISTRYINDEX, kSharedKey);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kClientsKey);
    // Weak both ways: a context holds its environment, and an entry must not keep either.
    pushWeakTable(L, "kv");
    lua_setfield(L, LUA_REGISTRYINDEX, kRealmsKey);
    installStringIndex(L);
}

void pushClientEnvironment(lua_State *L, const QByteArray &client)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kClientsKey);
    const int clients = lua_gettop(L);
    LuaUtils::pushBytes(L, client);
    lua_rawget(L, clients);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        pushNewContext(L);
        LuaUtils::pushBytes(L, client);
        lua_pushvalue(L, -2);
        lua_rawset(L, clients);
    }
    lua_rawgeti(L, -1, kEnvironment);
    lua_replace(L, clients);
    lua_settop(L, clients);
}

void forgetClientEnvironment(lua_State *L, const QByteArray &client)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kClientsKey);
    if (lua_istable(L, -1)) {
        LuaUtils::pushBytes(L, client);
        lua_pushnil(L);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
}

} // namespace Spectrometer
