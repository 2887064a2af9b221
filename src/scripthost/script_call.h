#pragma once

// One call of script code by its host, under a time budget from its start to the last value the
// host takes from it: the script's own code, and every conversion of what the script hands back
// (its error value, its results), where a __tostring of the script's runs. A hook that fails with
// an error object whose __tostring loops therefore ends with its budget like any other code of
// the script, instead of holding the host's thread after the budget has ended.

#include "scripthost/lua_limits.h"
#include "scripthost/lua_protected.h"

extern "C" {
#include <lua.h>
}

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <chrono>
#include <optional>
#include <utility>

namespace LuaUtils {

class ScriptCall final
{
public:
    // The longest text taken from a script's value: an error or a result of more bytes is cut
    // there, with "…" at the end. A script can hand back a string of most of its state's memory;
    // no log line or reply needs more.
    static constexpr int kMaxTextBytes = 64 * 1024;

    // Opens the budget on L, the state's main thread (a CallBudgetScope, "<what> exceeded its time
    // budget of <budget>") and marks the host's work (DeadlineScope::setHostWork): the host may
    // look up and push what it calls, past the deadline too; the script's own code runs only inside
    // pcall and resume. what: a text that outlives the call (a literal).
    ScriptCall(lua_State *L, std::chrono::milliseconds budget, const char *what);
    ~ScriptCall();
    ScriptCall(const ScriptCall &) = delete;
    ScriptCall &operator=(const ScriptCall &) = delete;

    // In protected mode on a thread of the state: calls the function below the nargs arguments
    // on the stack top, with the message handler at index handler (0: none), keeping nresults
    // results. On failure the error value is turned into text at once (error()) and left on the
    // stack. Returns Lua's status.
    int pcall(lua_State *S, int nargs, int nresults, int handler);
    // In protected mode on the state's main thread S: resumes the coroutine at threadIndex of S
    // with the nargs values on its own stack. On failure the error value is moved onto S, where
    // it is turned into text at once (error()) and left, and the coroutine's traceback is kept
    // for takeTraceback. Returns Lua's status (LUA_YIELD when the coroutine waits).
    int resume(lua_State *S, int threadIndex, int nargs);
    // In protected mode: the values at first..last (absolute indices) turned into QVariants
    // (toVariant, texts cut at kMaxTextBytes) within the budget.
    QVariantList results(lua_State *S, int first, int last);

    // The budget was spent during the call: the script ended, or ends at its next instruction,
    // with the budget error, whether or not it caught it.
    bool overran() const { return m_budget ? m_budget->overran() : m_overran; }
    // The text of the script's error, null when it did not fail (or overran).
    const QString &error() const { return m_error; }
    // Ends the budget before the destructor does; overran() keeps its answer.
    void end();

    // Loads code as a chunk named chunkName (text only, "=instrument/..." and the like) and calls
    // it with no arguments and no results under a budget, with the message handler that
    // pushHandler(S) pushes (it returns its index, 0 for none). Null on success; else the
    // failure's text: Lua's load error, the script's error turned into text within the budget,
    // or the budget's overrun ("<what> exceeded its time budget of ...").
    template <typename PushHandler>
    static QString runChunkOnce(lua_State *L, const QByteArray &code, const QByteArray &chunkName,
                                std::chrono::milliseconds budget, const char *what,
                                PushHandler &&pushHandler);

    // The text of a value of the script (errorText), cut at kMaxTextBytes. Runs the value's
    // __tostring protected, within whatever budget is active: call it where one is.
    static QString text(lua_State *S, int index);

private:
    // The budget's overrun text, as the script met it.
    static QString overrunText(const char *what, std::chrono::milliseconds budget);
    static int loadChunk(lua_State *S, const QByteArray &code, const QByteArray &chunkName);

    std::optional<CallBudgetScope> m_budget;
    bool m_overran = false;
    QString m_error;
};

template <typename PushHandler>
QString ScriptCall::runChunkOnce(lua_State *L, const QByteArray &code, const QByteArray &chunkName,
                                 std::chrono::milliseconds budget, const char *what,
                                 PushHandler &&pushHandler)
{
    QString failure;
    ScriptCall call(L, budget, what);
    auto run = [&](lua_State *S) {
        const int handler = pushHandler(S);
        if (loadChunk(S, code, chunkName) != 0) {
            failure = text(S, -1);
            return;
        }
        call.pcall(S, 0, 0, handler);
    };
    const int called = protectedCall(L, run);
    call.end();
    if (called != 0) {
        // A failure of the protected call itself (memory, the host's work) is text already.
        failure = errorText(L, -1);
        lua_pop(L, 1);
    }
    if (!failure.isNull()) {
        return failure;
    }
    return call.overran() ? overrunText(what, budget) : call.error();
}

// A host's run of its own script text, as ScriptCall::runChunkOnce.
template <typename PushHandler>
QString runChunkOnce(lua_State *L, const QByteArray &code, const QByteArray &chunkName,
                     std::chrono::milliseconds budget, const char *what, PushHandler &&pushHandler)
{
    return ScriptCall::runChunkOnce(L, code, chunkName, budget, what,
                                    std::forward<PushHandler>(pushHandler));
}

} // namespace LuaUtils
