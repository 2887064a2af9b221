#include "scripthost/lua_loading.h"

#include "scripthost/lua_budget.h"
#include "scripthost/lua_budgeted_library.h"
#include "scripthost/lua_library.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <algorithm>

namespace LuaUtils {
namespace {

// ---- parsing under a budget
//
// Lua 5.1's parser is quadratic in places (it appends every jump of an elseif chain, a chain of
// "or", or the breaks of one loop to a list it walks from the start: 1.4 MB of elseif parse for
// 15 s), and one load is one C call, where no hook fires. But the parser pulls its text through
// the reader piece by piece as it goes, so under a budget the text is handed over in small pieces
// and the reader looks at the clock before each: the parse ends within one piece's work of the
// deadline. A piece's work grows with the lists the parse has reached, which the budget itself
// bounds: at the end of a 5-s parse of the worst texts measured (16 MB of elseif, breaks
// or "or") a piece of 128 bytes took 0.1 s at most.
constexpr std::size_t kBudgetedPieceBytes = 128;

struct PieceReader
{
    const char *next;
    std::size_t left;
};

const char *readPieceWithinBudget(lua_State *L, void *data, std::size_t *size)
{
    auto *reader = static_cast<PieceReader *>(data);
    if (reader->left == 0) {
        *size = 0;
        return nullptr;
    }
    // Room for the budget's own look-ups, as the library's reader of load makes room for its
    // call; past the largest stack the text simply ends there.
    if (!lua_checkstack(L, 4)) {
        *size = 0;
        return nullptr;
    }
    if (budgetSpent(L)) {
        // Raised inside the load, which is protected: the load gives the budget error as its
        // result (no C++ frame of the caller is left by it), and the budget ends the script at
        // its next instruction.
        overrunBudget(L);
    }
    const char *piece = reader->next;
    *size = std::min(reader->left, kBudgetedPieceBytes);
    reader->next += *size;
    reader->left -= *size;
    return piece;
}

// ---- loading text only

int loadResult(lua_State *L, int status)
{
    if (status == 0) {
        return 1;
    }
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2; // nil and the message, as the library's own load functions give them
}

// loadstring (s [, chunkname]) that refuses binary chunks.
int textLoadString(lua_State *L)
{
    std::size_t length = 0;
    const char *code = luaL_checklstring(L, 1, &length);
    const char *chunkName = luaL_optstring(L, 2, code);
    return loadResult(L, loadText(L, code, length, chunkName));
}

// load (reader [, chunkname]) that refuses binary chunks: the pieces are joined first.
int textLoad(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const char *chunkName = luaL_optstring(L, 2, "=(load)");
    lua_settop(L, 2);
    lua_newtable(L); // 3: the pieces
    int pieces = 0;
    for (;;) {
        lua_pushvalue(L, 1);
        if (lua_pcall(L, 0, 1, 0) != 0) {
            return loadResult(L, LUA_ERRRUN);
        }
        if (lua_isnil(L, -1) || (lua_type(L, -1) == LUA_TSTRING && lua_objlen(L, -1) == 0)) {
            lua_pop(L, 1);
            break;
        }
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 1);
            lua_pushliteral(L, "reader function must return a string");
            return loadResult(L, LUA_ERRRUN);
        }
        lua_rawseti(L, 3, ++pieces);
    }
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (int i = 1; i <= pieces; ++i) {
        lua_rawgeti(L, 3, i);
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    std::size_t length = 0;
    const char *code = lua_tolstring(L, -1, &length);
    return loadResult(L, loadText(L, code, length, chunkName));
}

} // namespace

void openScriptLibraries(lua_State *L, const char *tracebackKey)
{
    const lua_CFunction libraries[] = {&luaopen_base, &luaopen_math, &luaopen_string,
                                       &luaopen_table, &luaopen_debug};
    for (const lua_CFunction open : libraries) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
    lua_getglobal(L, "debug");
    lua_getfield(L, -1, "traceback");
    lua_setfield(L, LUA_REGISTRYINDEX, tracebackKey);
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setglobal(L, "debug");
    removeUnsafeGlobals(L);
    // Lua 5.1 does not verify bytecode: scripts load text only.
    lua_pushcfunction(L, &textLoad);
    lua_setglobal(L, "load");
    lua_pushcfunction(L, &textLoadString);
    lua_setglobal(L, "loadstring");
    pushPrintFunction(L, QStringLiteral("script"));
    lua_setglobal(L, "print");
    installBudgetedLibraries(L);
}

int loadText(lua_State *L, const char *code, std::size_t size, const char *chunkName)
{
    if (size > 0 && code[0] == LUA_SIGNATURE[0]) {
        if (chunkName && (chunkName[0] == '=' || chunkName[0] == '@')) {
            lua_pushfstring(L, "%s: binary chunks are not accepted", chunkName + 1);
        } else {
            lua_pushliteral(L, "binary chunks are not accepted");
        }
        return LUA_ERRSYNTAX;
    }
    if (!budgetActive(L)) {
        return luaL_loadbuffer(L, code, size, chunkName);
    }
    PieceReader reader{code, size};
    return lua_load(L, &readPieceWithinBudget, &reader, chunkName);
}

void removeUnsafeGlobals(lua_State *L)
{
    for (const char *name : {"dofile", "loadfile"}) {
        lua_pushstring(L, name);
        lua_pushnil(L);
        lua_rawset(L, LUA_GLOBALSINDEX);
    }
}

} // namespace LuaUtils
