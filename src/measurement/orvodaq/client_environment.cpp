#include "measurement/orvodaq/client_environment.h"

#include "toval/lua_protected.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <utility>

namespace Spectrometer {

namespace {

// Registry entries: what all clients share, and each client's context by its key.
const char *const kSharedKey = "client_shared";
const char *const kClientsKey = "client_envs";

// Fields of the shared table.
enum Shared
{
    kGlobals = 1,     // the globals of the setup's own scripts
    kTessaro = 2,     // the tessaro table, or nil
    kHookFields = 3,  // set of the tessaro fields a client writes through
    kHookGlobals = 4, // set of the globals a client writes through (older interface)
    kOriginals = 5,   // library function name -> the function
};

// Fields of a client's context.
enum Context
{
    kEnvironment = 1, // its globals
    kViews = 2,       // shared table -> its view of it (weak values: made again when needed)
    kOwned = 3,       // tables it made an environment of with setfenv (weak keys)
    kSubstitutes = 4, // library function -> the client's own version of it
};

// Library functions that hand out environments, metatables or modules, or make functions that
// take the thread's globals as their environment: a client gets its own versions of them.
int clientGetfenv(lua_State *L);
int clientSetfenv(lua_State *L);
int clientLoad(lua_State *L);
int clientRequire(lua_State *L);
int clientLoadPackfile(lua_State *L);
int clientGetmetatable(lua_State *L);

struct Substitute
{
    const char *name;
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
};

// Upvalues of the substitutes.
const int kContextUpvalue = lua_upvalueindex(1);
const int kOriginalUpvalue = lua_upvalueindex(2);
const int kSharedUpvalue = lua_upvalueindex(3);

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
    if (environment) {
        return true;
    }
    lua_rawgeti(L, context, kOwned);
    lua_pushvalue(L, index);
    lua_rawget(L, -2);
    const bool owned = !lua_isnil(L, -1);
    lua_pop(L, 2);
    return owned;
}

void markOwned(lua_State *L, int context, int index)
{
    index = absolute(L, index);
    lua_rawgeti(L, context, kOwned);
    lua_pushvalue(L, index);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// Reads the shared table with its own metamethods, and hands the client what it may hold of the
// value: upvalue 1 the table, 2 the client's context.
int viewIndex(lua_State *L);

// The names in the set at upvalue 2 are written into the table at upvalue 1 (hooks for the
// host); any other name stays with the view or environment written to.
int writeThrough(lua_State *L)
{
    // A client may reach it through its environment's metatable and call it with anything.
    luaL_checktype(L, 1, LUA_TTABLE);
    lua_pushvalue(L, 2);
    lua_rawget(L, lua_upvalueindex(2));
    const bool through = !lua_isnil(L, -1);
    lua_pop(L, 1);
    lua_settop(L, 3);
    lua_rawset(L, through ? lua_upvalueindex(1) : 1);
    return 0;
}

// Pushes a __newindex that writes the names of the set `names` of the shared table into its
// table `owner`; nil when the set is empty.
void pushWriteThrough(lua_State *L, int shared, int owner, int names)
{
    lua_rawgeti(L, shared, names);
    lua_pushnil(L);
    if (lua_next(L, -2) == 0) {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_pop(L, 2);
    lua_rawgeti(L, shared, owner);
    lua_insert(L, -2);
    lua_pushcclosure(L, &writeThrough, 2);
}

// Pushes the client's view of the shared table at index.
void pushView(lua_State *L, int context, int index)
{
    index = absolute(L, index);
    lua_rawgeti(L, context, kViews);
    const int views = lua_gettop(L);
    lua_pushvalue(L, index);
    lua_rawget(L, views);
    if (lua_istable(L, -1)) {
        lua_remove(L, views);
        return;
    }
    lua_pop(L, 1);

    lua_newtable(L);
    const int view = lua_gettop(L);
    lua_createtable(L, 0, 3);
    const int metatable = lua_gettop(L);
    lua_pushvalue(L, index);
    lua_pushvalue(L, context);
    lua_pushcclosure(L, &viewIndex, 2);
    lua_setfield(L, metatable, "__index");
    // The hooks of tessaro (or the older interface's globals) reach the host.
    lua_getfield(L, LUA_REGISTRYINDEX, kSharedKey);
    const int shared = lua_gettop(L);
    for (const auto &[owner, names] :
         {std::pair{kTessaro, kHookFields}, {kGlobals, kHookGlobals}}) {
        lua_rawgeti(L, shared, owner);
        const bool hooksHere = lua_rawequal(L, -1, index) != 0;
        lua_pop(L, 1);
        if (hooksHere) {
            pushWriteThrough(L, shared, owner, names);
            if (lua_isfunction(L, -1)) {
                lua_setfield(L, metatable, "__newindex");
            } else {
                lua_pop(L, 1);
            }
        }
    }
    lua_pop(L, 1);
    // Its metatable, and with it the shared table, stays out of reach.
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, view);

    lua_pushvalue(L, index);
    lua_pushvalue(L, view);
    lua_rawset(L, views);
    lua_remove(L, views);
}

// Replaces the value on the stack top with what the client may hold of it: a shared table by its
// view, a library function that reaches environments by the client's own version.
void expose(lua_State *L, int context)
{
    const int value = lua_gettop(L);
    switch (lua_type(L, value)) {
    case LUA_TTABLE:
        if (!isOwned(L, context, value)) {
            pushView(L, context, value);
            lua_replace(L, value);
        }
        break;
    case LUA_TFUNCTION:
        lua_rawgeti(L, context, kSubstitutes);
        lua_pushvalue(L, value);
        lua_rawget(L, -2);
        if (lua_isfunction(L, -1)) {
            lua_replace(L, value);
        }
        lua_settop(L, value);
        break;
    default:
        break;
    }
}

int viewIndex(lua_State *L)
{
    lua_settop(L, 2);
    lua_pushvalue(L, 2);
    lua_gettable(L, lua_upvalueindex(1));
    expose(L, lua_upvalueindex(2));
    return 1;
}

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
    expose(L, kContextUpvalue);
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

// Calls the original function with the arguments 1 to `arguments` while the thread's globals are
// the table on the stack top, which the chunks it loads take as their environment; leaves its one
// result in place of that table.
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
    const int status = lua_pcall(L, arguments, 1, 0);
    lua_pushthread(L);
    lua_pushvalue(L, saved);
    lua_setfenv(L, -2);
    lua_pop(L, 1);
    if (status != 0) {
        lua_error(L);
    }
    lua_replace(L, globals);
    lua_settop(L, globals);
}

// require: a module is loaded once for all, so it runs with the setup's globals whoever asks
// first, and the client gets its view of what it returned.
int clientRequire(lua_State *L)
{
    const int arguments = lua_gettop(L);
    lua_rawgeti(L, kSharedUpvalue, kGlobals);
    callWithGlobals(L, arguments);
    expose(L, kContextUpvalue);
    return 1;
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
        expose(L, kContextUpvalue);
    }
    return 1;
}

// Pushes a new context for a client: its environment, reading the shared globals through its
// view of them, and its versions of the library functions that reach environments.
void pushNewContext(lua_State *L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kSharedKey);
    const int shared = lua_gettop(L);
    lua_createtable(L, 4, 0);
    const int context = lua_gettop(L);
    lua_newtable(L);
    const int environment = lua_gettop(L);
    lua_pushvalue(L, environment);
    lua_rawseti(L, context, kEnvironment);
    pushWeakTable(L, "v");
    lua_rawseti(L, context, kViews);
    pushWeakTable(L, "k");
    lua_rawseti(L, context, kOwned);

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

    lua_pushvalue(L, environment);
    lua_setfield(L, environment, "_G");
    lua_createtable(L, 0, 2);
    lua_rawgeti(L, shared, kGlobals);
    pushView(L, context, -1);
    lua_setfield(L, -3, "__index");
    lua_pop(L, 1);
    pushWriteThrough(L, shared, kGlobals, kHookGlobals);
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
    lua_createtable(L, 5, 0);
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
        lua_getfield(L, LUA_GLOBALSINDEX, substitute.name);
        lua_setfield(L, -2, substitute.name);
    }
    lua_rawseti(L, shared, kOriginals);
    lua_setfield(L, LUA_REGISTRYINDEX, kSharedKey);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kClientsKey);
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
