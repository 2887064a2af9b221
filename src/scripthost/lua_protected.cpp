/*
 * Carries text, bytes, exceptions and error values from C++ to the Lua stack and back, and sets
 * tracebacks aside until the host asks for them. One closure in the registry holds the traceback
 * function as its upvalue: lua_pcall runs it as message handler, while keepThreadTraceback borrows
 * the upvalue for a coroutine. Both write to a single registry slot, so a newer traceback replaces
 * one that takeTraceback has not yet read and cleared.
 */
#include "scripthost/lua_protected.h"

#include "scripthost/lua_boundary.h"
#include "scripthost/lua_library.h"

#include <QVariant>

namespace LuaUtils {

void pushText(lua_State *L, const QString &text)
{
    pushBytes(L, text.toUtf8());
}

void pushBytes(lua_State *L, const QByteArray &bytes)
{
    lua_pushlstring(L, bytes.constData(), std::size_t(bytes.size()));
}

void pushCaughtException(lua_State *L) noexcept
{
    try {
        // Rethrowing lets the catch clauses sort the exception by type; with none being handled,
        // this would call std::terminate.
        throw;
    } catch (const Toval::Exception &e) {
        pushText(L, e.message());
    } catch (const LuaError &e) {
        pushText(L, e.message());
    } catch (const std::exception &e) {
        lua_pushstring(L, e.what());
    } catch (...) {
        lua_pushliteral(L, "unknown C++ exception");
    }
}

QString errorText(lua_State *L, int index)
{
    // Relative indices become absolute, pseudo-indices stay as they are: with 5 values on the
    // stack, -1 becomes 5 - 1 + 1 = 5.
    if (index < 0 && index > LUA_REGISTRYINDEX) {
        index = lua_gettop(L) + index + 1;
    }
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        std::size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        return QString::fromUtf8(text, int(length));
    }
    case LUA_TNUMBER:
        // Lua's own number form ("%.14g"), without converting the value in place.
        return QString::number(double(lua_tonumber(L, index)), 'g', 14);
    default:
        break;
    }
    if (lua_getmetatable(L, index)) {
        lua_pop(L, 1);
        const QVariant text = toVariant(L, index);
        if (text.userType() == QMetaType::QString) {
            return text.toString();
        }
    }
    return QStringLiteral("(error object is a %1 value)")
        .arg(QLatin1String(luaL_typename(L, index)));
}

int pushRegistryFunction(lua_State *L, const char *key)
{
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    if (lua_isfunction(L, -1)) {
        return lua_gettop(L);
    }
    // The nil or other non-function goes, and 0 is what lua_pcall takes for "no handler".
    lua_pop(L, 1);
    return 0;
}

namespace {

// Only the addresses of these two serve, as registry keys, so they must stay separate objects.
const char kMessageHandlerKey = 0;
const char kKeptTracebackKey = 0;

// Upvalue 1: the traceback function, or nil.
int keepingMessageHandler(lua_State *L)
{
    lua_settop(L, 1);
    if (lua_isfunction(L, lua_upvalueindex(1))) {
        // The key goes below the call, so that lua_call leaves key and text in the order
        // lua_rawset expects.
        lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_pushliteral(L, "");
        lua_pushinteger(L, 2); // from the function that raised the error
        lua_call(L, 2, 1);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    return 1;
}

const BoundedFunctions kProtectedFunctions{
    {"the hosts' message handler", &keepingMessageHandler,
     "one traceback: Lua's debug.traceback gives at most 22 levels"},
};

} // namespace

void installMessageHandler(lua_State *L, int tracebackIndex)
{
    // Made absolute before the key is pushed below, after which -1 would name the key instead of
    // the function. Zero passes through and still means no traceback.
    if (tracebackIndex < 0 && tracebackIndex > LUA_REGISTRYINDEX) {
        tracebackIndex = lua_gettop(L) + tracebackIndex + 1;
    }
    if (tracebackIndex != 0) {
        // The hosts keep the library's traceback for their calls under budgets.
        registerLibraryFunction("debug.traceback", lua_tocfunction(L, tracebackIndex),
                                "at most 22 levels, after a walk of a stack at most 20,000 "
                                "calls deep");
    }
    lua_pushlightuserdata(L, const_cast<char *>(&kMessageHandlerKey));
    if (tracebackIndex != 0) {
        lua_pushvalue(L, tracebackIndex);
    } else {
        lua_pushnil(L);
    }
    lua_pushcclosure(L, &keepingMessageHandler, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int pushMessageHandler(lua_State *L)
{
    lua_pushlightuserdata(L, const_cast<char *>(&kMessageHandlerKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_isfunction(L, -1)) {
        return lua_gettop(L);
    }
    lua_pop(L, 1);
    return 0;
}

void keepThreadTraceback(lua_State *L, int threadIndex)
{
    if (threadIndex < 0 && threadIndex > LUA_REGISTRYINDEX) {
        threadIndex = lua_gettop(L) + threadIndex + 1;
    }
    const int handler = pushMessageHandler(L);
    if (!handler) {
        return;
    }
    lua_getupvalue(L, handler, 1);
    if (!lua_isfunction(L, -1) || !lua_isthread(L, threadIndex)) {
        // Two values go: the handler and its upvalue.
        lua_pop(L, 2);
        return;
    }
    lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
    lua_insert(L, -2);
    // lua_resume leaves a failed coroutine's stack unwound by nothing, so debug.traceback can
    // still walk it when given the thread first.
    lua_pushvalue(L, threadIndex);
    lua_pushliteral(L, "");
    lua_call(L, 2, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);
}

QString takeTraceback(lua_State *L)
{
    lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    QString text;
    if (lua_type(L, -1) == LUA_TSTRING) {
        text = errorText(L, -1).trimmed();
        lua_pop(L, 1);
        // Setting a present key to nil allocates nothing.
        lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
        lua_pushnil(L);
        // Without this, a later error that never ran the handler, such as running out of memory,
        // would be paired with the old traceback.
        lua_rawset(L, LUA_REGISTRYINDEX);
    } else {
        lua_pop(L, 1);
    }
    return text;
}

bool pushTraceback(lua_State *L)
{
    // Raw access: neither a metatable on the globals nor a script's replacement of debug
    // by a non-table may raise an error here, outside any protected call.
    lua_pushliteral(L, "debug");
    lua_rawget(L, LUA_GLOBALSINDEX);
    // openScriptLibraries sets this global to nil, so there the result is false unless a script
    // defines its own table.
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushliteral(L, "traceback");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    return true;
}

} // namespace LuaUtils
