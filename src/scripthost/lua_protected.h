#pragma once

// Calling between Lua 5.1 and C++ safely: guarded C functions that turn C++ exceptions into Lua
// errors before raising (so no exception crosses lua_pcall or lua_resume), protected calls from
// C++, boxed C++ objects in full userdata, error texts, and the message handler that keeps a
// script's stack traceback for the log.

#include "toval/errors.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace LuaUtils {

// A script failed; the message is Lua's error text (with a traceback when the host has one).
class LuaError : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

// ---- C functions that do C++ work
//
// Lua 5.1 raises errors with longjmp, which skips C++ destructors. A C function therefore does
// its C++ work in a guarded step (runGuarded) that leaves either its results or one error value
// on the stack, and raises only afterwards, when no C++ object of its own is alive any more.

// What a guarded step returns in place of a result count: its error value is on the stack top.
constexpr int kRaise = -1;

// Pushes text as a UTF-8 Lua string.
void pushText(lua_State *L, const QString &text);

// Pushes bytes as a Lua string; embedded zero bytes are kept.
void pushBytes(lua_State *L, const QByteArray &bytes);

// Pushes the message of the exception being handled. Call only from inside a catch handler:
// Toval::Exception and LuaError give message(), any other std::exception what(), anything else
// "unknown C++ exception".
void pushCaughtException(lua_State *L) noexcept;

namespace Detail {

template <typename... MessageErrors> void pushCaught(lua_State *L) noexcept;

template <typename Error, typename... More> void pushCaughtFirst(lua_State *L) noexcept
{
    try {
        throw;
    } catch (const Error &e) {
        pushText(L, e.message());
    } catch (...) {
        pushCaught<More...>(L);
    }
}

template <typename... MessageErrors> void pushCaught(lua_State *L) noexcept
{
    if constexpr (sizeof...(MessageErrors) == 0) {
        pushCaughtException(L);
    } else {
        pushCaughtFirst<MessageErrors...>(L);
    }
}

} // namespace Detail

// Runs body, which returns its number of results, or kRaise with its error value pushed. A C++
// exception becomes a pushed message and kRaise. MessageErrors are further exception types
// (not derived from one another's handled bases) whose message() is the text, as for
// Toval::Exception. Never raises itself.
template <typename... MessageErrors, typename Body>
int runGuarded(lua_State *L, Body &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        Detail::pushCaught<MessageErrors...>(L);
    }
    return kRaise;
}

// Raises the error value on the stack top when results is kRaise, otherwise returns results.
// The caller must hold no C++ object with a destructor at this point.
inline int returnOrRaise(lua_State *L, int results)
{
    return results == kRaise ? lua_error(L) : results;
}

// The text of the error value at index: a string as it is, a number in Lua's own form, a value
// with __tostring its text (called protected), anything else "(error object is a <type> value)".
// Allocates nothing in Lua unless __tostring runs, so it is safe outside a protected call.
QString errorText(lua_State *L, int index);

// Runs body(L) in protected mode (lua_cpcall) on an empty stack of its own and returns Lua's
// status; on failure the error value is on the stack top. Values body pushes are dropped when it
// returns; a C++ exception from body becomes the error value. C++ may call Lua API functions that
// can raise (a memory error, say) only this way or inside lua_pcall. Body must hold no object
// with a destructor at any call that may raise: Lua unwinds with longjmp.
template <typename Body> int protectedCall(lua_State *L, Body &body)
{
    const lua_CFunction run = [](lua_State *S) -> int {
        Body &call = *static_cast<Body *>(lua_touserdata(S, 1));
        lua_settop(S, 0);
        return returnOrRaise(S, runGuarded(S, [&] {
                                 call(S);
                                 return 0;
                             }));
    };
    return lua_cpcall(L, run, &body);
}

// Puts the stack top back however a scope ends.
class StackScope
{
public:
    explicit StackScope(lua_State *L) : m_L(L), m_top(lua_gettop(L)) {}
    ~StackScope() { lua_settop(m_L, m_top); }
    StackScope(const StackScope &) = delete;
    StackScope &operator=(const StackScope &) = delete;

    int top() const { return m_top; }

private:
    lua_State *m_L;
    int m_top;
};

// ---- C++ objects in full userdata

// The tag tells a live box of one type from any other userdata, so a __gc called by hand
// (through getmetatable or the debug library) with a foreign or already destroyed userdata
// does no harm.
template <typename T> inline constexpr char kBoxTag = 0;

template <typename T> struct Box
{
    const void *tag = nullptr; // &kBoxTag<T> while the value is alive
    alignas(T) unsigned char storage[sizeof(T)];

    T *get() { return std::launder(reinterpret_cast<T *>(storage)); }
};

// The live Box<T> at index, or null for anything else.
template <typename T> Box<T> *boxAt(lua_State *L, int index)
{
    if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(Box<T>)) {
        return nullptr;
    }
    auto *box = static_cast<Box<T> *>(lua_touserdata(L, index));
    return box->tag == &kBoxTag<T> ? box : nullptr;
}

// What a box's __gc does with a live box of another type of the same size.
enum class ForeignBox
{
    Raise,
    Ignore
};

// A __gc metamethod for Box<T>: destroys the value once. A box destroyed before (a __gc called
// by hand, then by the collector) needs nothing.
template <typename T, ForeignBox foreign = ForeignBox::Raise> int collectBox(lua_State *L)
{
    if (lua_type(L, 1) != LUA_TUSERDATA || lua_objlen(L, 1) != sizeof(Box<T>)) {
        return luaL_error(L, "Bad userdata for __gc metamethod.");
    }
    auto *box = static_cast<Box<T> *>(lua_touserdata(L, 1));
    if (box->tag == &kBoxTag<T>) {
        box->tag = nullptr;
        box->get()->~T();
    } else if (foreign == ForeignBox::Raise && box->tag) {
        return luaL_error(L, "Bad userdata for __gc metamethod.");
    }
    return 0;
}

// Pushes a box holding T(args...) without a metatable; the caller sets one whose __gc is
// collectBox<T>. A throwing constructor leaves the stack as it was. Raises only on memory
// exhaustion, before anything is constructed.
template <typename T, typename... Args> T *newBox(lua_State *L, Args &&...args)
{
    // Lua aligns userdata for double, void * and long.
    static_assert(alignof(T) <= alignof(double) && alignof(T) <= alignof(void *));
    auto *box = static_cast<Box<T> *>(lua_newuserdata(L, sizeof(Box<T>)));
    box->tag = nullptr;
    try {
        new (box->storage) T(std::forward<Args>(args)...);
    } catch (...) {
        lua_pop(L, 1);
        throw;
    }
    box->tag = &kBoxTag<T>;
    return box->get();
}

// Pushes the function kept in the registry under key when there is one and returns its stack
// index; pushes nothing and returns 0 otherwise. Meant for message handlers of lua_pcall.
int pushRegistryFunction(lua_State *L, const char *key);

// Pushes debug.traceback when the debug library is present; false (nothing pushed) otherwise.
bool pushTraceback(lua_State *L);

// A message handler for the hosts' own lua_pcall: it leaves the error value as it is, so the
// host's message is Lua's own, and keeps the stack traceback aside for takeTraceback, to be
// logged as a line of its own. installMessageHandler makes it once per state over the traceback
// function at tracebackIndex (0: none, the handler then keeps no traceback); raises Lua errors,
// so call it protected. pushMessageHandler pushes it without allocating and returns its stack
// index, or pushes nothing and returns 0 when the state has none.
void installMessageHandler(lua_State *L, int tracebackIndex);
int pushMessageHandler(lua_State *L);
// The traceback kept by the handler for the last error, and forgets it; empty when none.
QString takeTraceback(lua_State *L);
// Keeps, for takeTraceback, the traceback of the coroutine at threadIndex, which ended with an
// error (lua_resume gives no handler a chance). Raises Lua errors, so call it protected.
void keepThreadTraceback(lua_State *L, int threadIndex);

} // namespace LuaUtils
