#include "toval/lua_limits.h"

#include "toval/logger.h"
#include "toval/lua_budget.h"

#include <QString>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include <dlfcn.h>
#include <time.h>

namespace LuaUtils {

namespace {

// Scripts run on their host's thread only, and one run at a time per thread.
thread_local LogLimitScope *t_scope = nullptr;
thread_local CallBudgetScope *t_callBudget = nullptr;
thread_local ComparisonDeadlineScope *t_comparisons = nullptr;

// How many strcoll calls of one scope go between two looks at the clock: a look costs about as
// much as a call on short pieces, and 256 calls take well under a millisecond.
constexpr unsigned kComparisonsPerLook = 256;

} // namespace

ComparisonDeadlineScope::ComparisonDeadlineScope(
    lua_State *L, lua_Hook hook, const std::chrono::steady_clock::time_point *deadline)
    : m_outer(t_comparisons), m_running(L), m_hook(hook), m_deadline(deadline)
{
    t_comparisons = this;
}

ComparisonDeadlineScope::~ComparisonDeadlineScope()
{
    t_comparisons = m_outer;
}

lua_State *ComparisonDeadlineScope::enterThread(lua_State *L) noexcept
{
    ComparisonDeadlineScope *scope = t_comparisons;
    if (!scope) {
        return nullptr;
    }
    return std::exchange(scope->m_running, L);
}

bool ComparisonDeadlineScope::mayCompare() noexcept
{
    ComparisonDeadlineScope *scope = t_comparisons;
    if (!scope) {
        return true;
    }
    if (!scope->m_passed && ++scope->m_calls % kComparisonsPerLook == 0 &&
        hookClockNow() >= *scope->m_deadline) {
        // The same clock as the budget hooks', so the hook armed here finds the budget spent.
        scope->m_passed = true;
    }
    if (scope->m_passed && scope->m_running) {
        lua_sethook(scope->m_running, scope->m_hook, LUA_MASKCOUNT, 1);
    }
    return !scope->m_passed;
}

std::chrono::steady_clock::time_point hookClockNow() noexcept
{
    // steady_clock counts CLOCK_MONOTONIC, of which this is the tick-grained reading.
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) {
        return std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

struct CallBudgetHook
{
    static void hook(lua_State *L, lua_Debug *)
    {
        ComparisonDeadlineScope::enterThread(L);
        CallBudgetScope *scope = t_callBudget;
        if (!scope) {
            // A coroutine made during a call inherited the hook; it has no use for it now.
            lua_sethook(L, nullptr, 0, 0);
            return;
        }
        if (hookClockNow() >= scope->m_deadline) {
            raise(L, scope);
        }
    }

    static int raise(lua_State *L, CallBudgetScope *scope)
    {
        scope->m_overran = true;
        // Every further instruction raises again, so a pcall cannot catch its way on.
        lua_sethook(L, &hook, LUA_MASKCOUNT, 1);
        // Without a position: the hook may fire at a call, where the position would be the
        // caller's.
        lua_pushstring(L, scope->message());
        return lua_error(L);
    }
};

lua_Hook CallBudgetScope::activeHook()
{
    return t_callBudget ? &CallBudgetHook::hook : nullptr;
}

bool CallBudgetScope::spent()
{
    return t_callBudget && std::chrono::steady_clock::now() >= t_callBudget->m_deadline;
}

int CallBudgetScope::overrun(lua_State *L)
{
    CallBudgetScope *scope = t_callBudget;
    // The hook's own clock, which may lag the precise one by a tick: the hook must find the
    // budget spent at the very next instruction.
    scope->m_deadline = std::min(scope->m_deadline, hookClockNow());
    // Without a position, as the hook raises it.
    scope->m_overran = true;
    lua_sethook(L, &CallBudgetHook::hook, LUA_MASKCOUNT, 1);
    lua_pushstring(L, scope->message());
    return lua_error(L);
}

CallBudgetScope::CallBudgetScope(lua_State *L, std::chrono::milliseconds budget, const char *what)
    : m_L(L), m_outer(t_callBudget), m_deadline(std::chrono::steady_clock::now() + budget),
      m_what(what), m_budget(budget), m_comparisons(L, &CallBudgetHook::hook, &m_deadline)
{
    t_callBudget = this;
    if (L) {
        m_memoryCeiling = lowerMemoryCeiling(L);
    }
    if (L && !lua_gethook(L)) {
        lua_sethook(L, &CallBudgetHook::hook, kBudgetHookMask, kBudgetHookCount);
        m_installed = true;
    }
}

const char *CallBudgetScope::message()
{
    if (m_message[0] == '\0') {
        const auto ms = qint64(m_budget.count());
        if (ms % 1000 == 0) {
            std::snprintf(m_message, sizeof m_message, "%s exceeded its time budget of %lld s",
                          m_what, static_cast<long long>(ms / 1000));
        } else {
            std::snprintf(m_message, sizeof m_message, "%s exceeded its time budget of %lld ms",
                          m_what, static_cast<long long>(ms));
        }
    }
    return m_message;
}

CallBudgetScope::~CallBudgetScope()
{
    t_callBudget = m_outer;
    if (m_L) {
        restoreMemoryCeiling(m_L, m_memoryCeiling);
    }
    if (m_installed && lua_gethook(m_L) == &CallBudgetHook::hook) {
        lua_sethook(m_L, nullptr, 0, 0);
    }
}

LogLimitScope::LogLimitScope(Log::Logger &reportTo, int maxLines, qint64 maxBytes, LeftOut leftOut)
    : m_reportTo(reportTo), m_outer(t_scope), m_linesLeft(maxLines), m_bytesLeft(maxBytes),
      m_leftOut(leftOut)
{
    t_scope = this;
}

LogLimitScope::~LogLimitScope()
{
    t_scope = m_outer;
    if (m_droppedLines > 0 && m_leftOut == LeftOut::Logged) {
        m_reportTo.log(Log::Level::Warning,
                       QStringLiteral("Script log output limited: %1 lines (%2 bytes) left out")
                           .arg(m_droppedLines)
                           .arg(m_droppedBytes));
    }
}

bool LogLimitScope::admitLine(std::size_t bytes) noexcept
{
    LogLimitScope *scope = t_scope;
    if (!scope) {
        return true;
    }
    const auto size = qint64(bytes);
    if (scope->m_linesLeft > 0 && size <= scope->m_bytesLeft) {
        --scope->m_linesLeft;
        scope->m_bytesLeft -= size;
        ++scope->m_loggedLines;
        scope->m_loggedBytes += size;
        return true;
    }
    // Once a line was left out, later ones are too, so the log never shows a run out of order.
    scope->m_linesLeft = 0;
    ++scope->m_droppedLines;
    scope->m_droppedBytes += size;
    return false;
}

void lockFinalisers(lua_State *L, std::initializer_list<const char *> metatableNames)
{
    lua_pushnil(L);
    lua_setglobal(L, "newproxy");
    for (const char *name : metatableNames) {
        luaL_getmetatable(L, name);
        if (lua_istable(L, -1)) {
            lua_pushboolean(L, 0);
            lua_setfield(L, -2, "__metatable");
        }
        lua_pop(L, 1);
    }
}

} // namespace LuaUtils

// Lua 5.1 orders strings (l_strcmp) by strcoll alone, one call per NUL-separated piece, inside
// one instruction. This program's strcoll is the C library's, except that under a
// ComparisonDeadlineScope a run of calls past the scope's deadline ends at once: a nonzero
// result ends Lua's walk through the pieces, and the order it gives is never used, because the
// thread's hook ends the run at its next instruction (a library call that compares, table.sort,
// looks at the budget before its next comparison). Nothing else on a thread that runs a budgeted
// script collates through the C library (the program's collation is "C"; the toolkit sorts
// names itself), so no other caller meets such a result.
extern "C" int strcoll(const char *left, const char *right) noexcept
{
    using Collate = int (*)(const char *, const char *);
    static const Collate library = reinterpret_cast<Collate>(::dlsym(RTLD_NEXT, "strcoll"));
    if (!LuaUtils::ComparisonDeadlineScope::mayCompare()) {
        const int order = std::strcmp(left, right);
        return order != 0 ? order : 1;
    }
    return library ? library(left, right) : std::strcmp(left, right);
}
