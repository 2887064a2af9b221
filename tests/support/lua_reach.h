#pragma once

// The boundary check of a script state: walks everything reachable from it and names every C
// function that the boundary (scripthost/lua_boundary.h) does not know.

#include "scripthost/lua_boundary.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <QString>
#include <QStringList>

#include <cstring>

namespace TestSupport {

namespace Detail {

// Stack slots of the walk.
constexpr int kSeen = 1;  // value -> true
constexpr int kQueue = 2; // values in the order found
constexpr int kPaths = 3; // where each was found
constexpr int kFound = 4; // paths of unknown C functions

// Where the walk leaves the paths it found, for the caller to take.
constexpr char kFoundKey[] = "test.unbounded functions";

struct Reach
{
    int tail = 0;
};

// Queues the value at index (absolute) under the path on the stack top, which it pops.
inline void enqueue(lua_State *L, Reach &reach, int index)
{
    const int type = lua_type(L, index);
    if (type != LUA_TTABLE && type != LUA_TFUNCTION && type != LUA_TUSERDATA &&
        type != LUA_TTHREAD) {
        lua_pop(L, 1);
        return;
    }
    lua_pushvalue(L, index);
    lua_rawget(L, kSeen);
    const bool seen = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (seen) {
        lua_pop(L, 1);
        return;
    }
    lua_pushvalue(L, index);
    lua_pushboolean(L, 1);
    lua_rawset(L, kSeen);
    ++reach.tail;
    lua_rawseti(L, kPaths, reach.tail);
    lua_pushvalue(L, index);
    lua_rawseti(L, kQueue, reach.tail);
}

// Pushes path .. suffix, where path is at index.
inline void pushPath(lua_State *L, int path, const char *suffix)
{
    lua_pushvalue(L, path);
    lua_pushstring(L, suffix);
    lua_concat(L, 2);
}

// Queues what a script can reach from the value at index: for a table its keys, values and
// metatable (the real one: the interpreter calls its metamethods whatever __metatable says);
// for a function its environment and, for a Lua function, its upvalues (a C function's upvalues
// are out of a script's reach); for a userdata its metatable and environment; for a thread its
// globals. A C function not on the boundary is noted.
inline void visit(lua_State *L, Reach &reach, int value, int path)
{
    const int top = lua_gettop(L);
    switch (lua_type(L, value)) {
    case LUA_TTABLE:
        lua_pushnil(L);
        while (lua_next(L, value) != 0) {
            const int key = lua_gettop(L) - 1;
            if (lua_type(L, key) == LUA_TSTRING) {
                lua_pushvalue(L, path);
                lua_pushliteral(L, ".");
                lua_pushvalue(L, key);
                lua_concat(L, 3);
            } else {
                lua_pushvalue(L, path);
                lua_pushfstring(L, "[%s]", luaL_typename(L, key));
                lua_concat(L, 2);
            }
            lua_pushvalue(L, -1);
            enqueue(L, reach, key + 1);
            lua_pushliteral(L, "<key>");
            lua_concat(L, 2);
            enqueue(L, reach, key);
            lua_settop(L, key);
        }
        break;
    case LUA_TFUNCTION:
        if (lua_iscfunction(L, value) && !LuaUtils::boundedFunction(lua_tocfunction(L, value))) {
            lua_pushvalue(L, path);
            lua_rawseti(L, kFound, int(lua_objlen(L, kFound)) + 1);
        }
        if (!lua_iscfunction(L, value)) {
            for (int i = 1; lua_getupvalue(L, value, i) != nullptr; ++i) {
                pushPath(L, path, "<upvalue>");
                enqueue(L, reach, lua_gettop(L) - 1);
                lua_pop(L, 1);
            }
        }
        break;
    default:
        break;
    }
    if (lua_getmetatable(L, value)) {
        pushPath(L, path, "<metatable>");
        enqueue(L, reach, lua_gettop(L) - 1);
    }
    lua_settop(L, top);
    const int type = lua_type(L, value);
    if (type == LUA_TFUNCTION || type == LUA_TUSERDATA || type == LUA_TTHREAD) {
        lua_getfenv(L, value);
        pushPath(L, path, "<environment>");
        enqueue(L, reach, lua_gettop(L) - 1);
    }
    lua_settop(L, top);
}

inline int walk(lua_State *L)
{
    lua_settop(L, 0);
    lua_newtable(L);
    lua_newtable(L);
    lua_newtable(L);
    lua_newtable(L);
    Reach reach;
    // The registry's entries, but for the package library's cache of loaded libraries, which
    // only that library (not opened by a restricted host) gives to scripts: the hosts drop the
    // debug library from the globals and leave it there.
    lua_pushvalue(L, LUA_REGISTRYINDEX);
    lua_pushliteral(L, "registry");
    lua_pushnil(L);
    while (lua_next(L, kFound + 1) != 0) {
        const int key = lua_gettop(L) - 1;
        if (lua_type(L, key) == LUA_TSTRING && std::strcmp(lua_tostring(L, key), "_LOADED") == 0) {
            lua_settop(L, key);
            continue;
        }
        lua_pushvalue(L, kFound + 2);
        lua_pushliteral(L, ".");
        if (lua_type(L, key) == LUA_TSTRING) {
            lua_pushvalue(L, key);
        } else {
            lua_pushfstring(L, "[%s]", luaL_typename(L, key));
        }
        lua_concat(L, 3);
        lua_pushvalue(L, -1);
        enqueue(L, reach, key + 1);
        lua_pushliteral(L, "<key>");
        lua_concat(L, 2);
        enqueue(L, reach, key);
        lua_settop(L, key);
    }
    lua_settop(L, kFound);
    lua_pushvalue(L, LUA_GLOBALSINDEX);
    lua_pushliteral(L, "globals");
    enqueue(L, reach, lua_gettop(L) - 1);
    lua_pop(L, 1);
    lua_pushliteral(L, "");
    if (lua_getmetatable(L, -1)) {
        lua_pushliteral(L, "string metatable");
        enqueue(L, reach, lua_gettop(L) - 1);
    }
    lua_settop(L, kFound);
    for (int head = 1; head <= reach.tail; ++head) {
        lua_rawgeti(L, kQueue, head);
        lua_rawgeti(L, kPaths, head);
        visit(L, reach, kFound + 1, kFound + 2);
        lua_settop(L, kFound);
    }
    lua_setfield(L, LUA_REGISTRYINDEX, kFoundKey);
    return 0;
}

} // namespace Detail

// Where a C function that the boundary does not know can be reached from L: its registry (which
// holds all a host keeps for its scripts), its globals and the string metatable, and all that
// scripts reach from there. Empty when the walk finds none; "walk failed: ..." when it could not
// run.
inline QStringList unboundedFunctions(lua_State *L)
{
    const int top = lua_gettop(L);
    if (lua_cpcall(L, &Detail::walk, nullptr) != 0) {
        const QString message = QString::fromUtf8(lua_tostring(L, -1));
        lua_settop(L, top);
        return {QStringLiteral("walk failed: ") + message};
    }
    QStringList found;
    lua_getfield(L, LUA_REGISTRYINDEX, Detail::kFoundKey);
    for (int i = 1; i <= int(lua_objlen(L, -1)); ++i) {
        lua_rawgeti(L, -1, i);
        found << QString::fromUtf8(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    lua_pushnil(L);
    lua_setfield(L, LUA_REGISTRYINDEX, Detail::kFoundKey);
    lua_settop(L, top);
    return found;
}

} // namespace TestSupport
