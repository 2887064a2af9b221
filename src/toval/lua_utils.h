#pragma once

// Functions shared by the Lua 5.1 script hosts: guarded C functions and boxed C++ objects,
// the script log function, userdata views of value vectors, require from the instrument
// package, opening a script state, running chunks and converting values. Every C function
// registered here turns C++ exceptions into Lua errors before raising, so no exception crosses
// lua_pcall or lua_resume.

#include "toval/pack_loader.h"
#include "toval/errors.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <boost/numeric/ublas/vector.hpp>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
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

// ---- script state

// A new state whose allocator keeps count, so that the state refuses to grow beyond a ceiling
// (1 GiB, lowered to 64 MiB of growth during a budgeted run) with a Lua memory error instead of
// taking the machine's memory. The deleter closes the state. Null when no state can be made.
std::shared_ptr<lua_State> newState();

// luaL_loadbuffer for script text: a binary chunk (Lua 5.1 does not verify bytecode) is refused
// with LUA_ERRSYNTAX and the message "<chunk>: binary chunks are not accepted" on the stack.
int loadText(lua_State *L, const char *code, std::size_t size, const char *chunkName);

// Opens the base, math, string, table and debug libraries, keeps debug.traceback in the
// registry under tracebackKey for the host's own protected calls, then drops the debug library
// and the unsafe globals: scripts get neither. load and loadstring accept text only. Installs
// the budgeted coroutine and string functions. Raises Lua errors, so call it protected.
void openScriptLibraries(lua_State *L, const char *tracebackKey);

// Replaces coroutine.resume and coroutine.wrap with equivalents that, while a time budget is
// active, give the coroutine they resume the budget for the length of the resume (Lua hooks are
// per thread, and a coroutine made before the budgeted run has none), and string.find, match,
// gmatch, gsub and rep with equivalents that, while a budget is active, end the run with the
// budget error instead of starting a call whose result size or pattern work is too large (the
// instruction hook never fires inside a C function). Without a budget they act as the library's
// own. A host that opens the libraries itself calls this before any script runs: a script that
// kept the library's own functions could run them outside the budget. Installs once per state.
// Raises Lua errors, so call it protected.
void installBudgetedLibraries(lua_State *L);

// Pushes the function kept in the registry under key when there is one and returns its stack
// index; pushes nothing and returns 0 otherwise. Meant for message handlers of lua_pcall.
int pushRegistryFunction(lua_State *L, const char *key);

// ---- values

using Values = boost::numeric::ublas::vector<double>;
using NameIndex = QHash<QByteArray, int>;

// Contents of a "named_vector_2" userdata. Neither pointer is owned; either may be null. The
// host may change both between script calls, and what they point to must stay unchanged while
// a script runs.
struct NamedVectorData
{
    const NameIndex *names = nullptr;
    Values *values = nullptr;
};

// Contents of a "vector" userdata; the pointer is not owned and may be null.
struct VectorData
{
    Values *values = nullptr;
};

// Pushes the script log function: log([level name,] message), logging through a logger named
// loggerName under the root logger.
void pushLogFunction(lua_State *L, const QString &loggerName);

// Pushes a userdata giving scripts read and write access to values by name (nv.name).
NamedVectorData *pushNamedVector(lua_State *L, const NameIndex *names, Values *values);

// Pushes a userdata giving scripts read and write access to values by index from 0 (v[i]).
VectorData *pushVector(lua_State *L, Values *values);

// Pushes a require function that loads modules from the package, each once, relative to the
// folder of the module that requires them. Module paths may not leave the package.
void pushRequire(lua_State *L, const std::shared_ptr<Toval::PackLoader> &pack);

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

// Runs script text (no binary chunk) and returns a QVariantList of its results; an invalid
// QVariant for a null state or null code. Throws LuaError; the stack is left as it was. The chunk is named
// "script" when chunkName is empty.
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName);

// The same under a time budget: once the budget is spent the script ends with the error
// "script exceeded its time budget of ...". Meant for chunks sent by remote clients. The
// hook is per Lua thread: coroutines created by the chunk inherit it, and older coroutines get
// it while the chunk resumes them through the coroutine functions of installBudgetedLibraries,
// which this installs first when the state has not got them yet. Hooks found on the threads are
// put back afterwards. In a state made by newState the chunk may grow the state by 64 MiB at
// most, else it ends with "script exceeded its memory budget of 64 MB".
QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName,
                  std::chrono::milliseconds budget);

// nil gives an invalid QVariant, booleans bool, numbers double, strings QString; a value with
// __tostring gives its text; any other value a QByteArray "<type: 0xaddress>".
QVariant toVariant(lua_State *L, int index);

// Drops the globals that read files outside the package (dofile, loadfile).
void removeUnsafeGlobals(lua_State *L);

} // namespace LuaUtils
