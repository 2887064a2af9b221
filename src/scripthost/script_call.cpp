#include "scripthost/script_call.h"

#include "scripthost/hook_share.h"
#include "scripthost/lua_library.h"
#include "scripthost/lua_loading.h"

extern "C" {
#include <lauxlib.h>
}

#include <cstddef>

namespace LuaUtils {

namespace {

QString cutText(const char *bytes, std::size_t length)
{
    if (length <= std::size_t(ScriptCall::kMaxTextBytes)) {
        return QString::fromUtf8(bytes, int(length));
    }
    // Cut before a UTF-8 continuation byte, so the text does not end in half a character.
    std::size_t end = std::size_t(ScriptCall::kMaxTextBytes);
    while (end > 0 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
        --end;
    }
    return QString::fromUtf8(bytes, int(end)) + QChar(0x2026);
}

} // namespace

ScriptCall::ScriptCall(lua_State *L, std::chrono::milliseconds budget, const char *what)
{
    m_budget.emplace(L, budget, what);
    DeadlineScope::setHostWork(true);
}

ScriptCall::~ScriptCall()
{
    end();
}

void ScriptCall::end()
{
    if (m_budget) {
        DeadlineScope::setHostWork(false);
        m_overran = m_budget->overran();
        m_budget.reset();
    }
}

int ScriptCall::pcall(lua_State *S, int nargs, int nresults, int handler)
{
    int status = 0;
    {
        const CallBudgetScope::ScriptRuns script;
        status = lua_pcall(S, nargs, nresults, handler);
    }
    if (status != 0 && !overran()) {
        m_error = text(S, -1);
    }
    return status;
}

int ScriptCall::resume(lua_State *S, int threadIndex, int nargs)
{
    lua_State *co = lua_tothread(S, threadIndex);
    // The coroutine runs under the budget's hook, which its own hook gives way to meanwhile, as
    // the budgeted coroutine.resume does.
    const lua_Hook hook = lua_gethook(co);
    const int mask = lua_gethookmask(co);
    const int count = lua_gethookcount(co);
    lua_sethook(co, CallBudgetScope::activeHook(), kBudgetHookMask, kBudgetHookCount);
    int status = 0;
    {
        const CallBudgetScope::ScriptRuns script;
        lua_State *const resumer = DeadlineScope::enterThread(co);
        status = lua_resume(co, nargs);
        DeadlineScope::enterThread(resumer);
    }
    lua_sethook(co, hook, mask, count);
    if (status == 0 || status == LUA_YIELD) {
        return status;
    }
    // The traceback walks the dead coroutine's frames, which the move below leaves as they were.
    keepThreadTraceback(S, threadIndex);
    // The error value is taken on the main thread, where the budget's hook watches the
    // conversion: a dead coroutine runs nothing more.
    lua_xmove(co, S, 1);
    if (!overran()) {
        m_error = text(S, -1);
    }
    return status;
}

QVariantList ScriptCall::results(lua_State *S, int first, int last)
{
    QVariantList values;
    for (int i = first; i <= last; ++i) {
        if (lua_type(S, i) == LUA_TSTRING) {
            std::size_t length = 0;
            const char *bytes = lua_tolstring(S, i, &length);
            values.append(cutText(bytes, length));
        } else {
            const QVariant value = toVariant(S, i);
            values.append(value.userType() == QMetaType::QString
                              ? QVariant(value.toString().left(kMaxTextBytes))
                              : value);
        }
    }
    return values;
}

QString ScriptCall::overrunText(const char *what, std::chrono::milliseconds budget)
{
    return QStringLiteral("%1 exceeded its time budget of %2")
        .arg(QLatin1String(what), HookShare::budgetText(budget));
}

int ScriptCall::loadChunk(lua_State *S, const QByteArray &code, const QByteArray &chunkName)
{
    return loadText(S, code.constData(), std::size_t(code.size()), chunkName.constData());
}

QString ScriptCall::text(lua_State *S, int index)
{
    if (index < 0 && index > LUA_REGISTRYINDEX) {
        index = lua_gettop(S) + index + 1;
    }
    if (lua_type(S, index) == LUA_TSTRING) {
        std::size_t length = 0;
        const char *bytes = lua_tolstring(S, index, &length);
        return cutText(bytes, length);
    }
    if (luaL_getmetafield(S, index, "__tostring")) {
        lua_pushvalue(S, index);
        int status = 0;
        {
            // The script's code: the budget's hook ends it at the deadline, as any of its code.
            const CallBudgetScope::ScriptRuns script;
            status = lua_pcall(S, 1, 1, 0);
        }
        // Protected: a __tostring that fails or is ended by the budget leaves the type's text.
        if (status == 0 && lua_isstring(S, -1)) {
            std::size_t length = 0;
            const char *bytes = lua_tolstring(S, -1, &length);
            const QString result = cutText(bytes, length);
            lua_pop(S, 1);
            return result;
        }
        lua_pop(S, 1);
        return QStringLiteral("(error object is a %1 value)")
            .arg(QLatin1String(luaL_typename(S, index)));
    }
    return errorText(S, index);
}

} // namespace LuaUtils
