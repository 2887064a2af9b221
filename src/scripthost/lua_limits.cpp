#include "scripthost/lua_limits.h"

#include "toval/logger.h"
#include "scripthost/lua_budget.h"
#include "toval/time_text.h"

#include <QString>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

namespace LuaUtils {

namespace {

// Scripts run on their host's thread only, and one run at a time per thread.
thread_local LogLimitScope *t_scope = nullptr;
thread_local CallBudgetScope *t_callBudget = nullptr;
thread_local DeadlineScope *t_deadlines = nullptr;

// How many strcoll calls of one scope go between two looks at the clock: a look costs about as
// much as a call on short pieces, and 256 calls take well under a millisecond.
constexpr unsigned kComparisonsPerLook = 256;

} // namespace

// Watches the deadlines of every DeadlineScope of the program from a thread of its own, and arms
// the hook of the Lua thread that runs under a scope once its deadline has passed, as lua.c's
// interrupt arms it from a signal handler: the hook fields are words the interpreter reads before
// every instruction, and a thread that runs Lua code is alive while it does. The watchdog touches
// a scope only under its mutex, and a scope leaves the watch (release) before its owner puts hooks
// back or the scope ends.
class DeadlineWatchdog
{
public:
    // Made on first use and never destroyed: its thread lives as long as the program.
    static DeadlineWatchdog &instance()
    {
        static DeadlineWatchdog *watchdog = new DeadlineWatchdog;
        return *watchdog;
    }

    void watch(DeadlineScope *scope)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_scopes.push_back(scope);
        scope->m_watched = true;
        if (scope->m_watchedDeadline < m_wakeAt) {
            m_wakeAt = scope->m_watchedDeadline;
            m_wake.notify_one();
        }
    }

    void forget(DeadlineScope *scope)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_scopes.erase(std::remove(m_scopes.begin(), m_scopes.end(), scope), m_scopes.end());
        scope->m_watched = false;
    }

    void setRunning(DeadlineScope *scope, lua_State *L)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        scope->m_running = L;
    }

private:
    using Clock = std::chrono::steady_clock;

    DeadlineWatchdog()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        // Named, not taking the name of the thread that first needed it ("instrument"), so that
        // who waits for a component's threads to end does not wait for it.
        ::pthread_setname_np(::pthread_self(), "lua-watchdog");
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_wakeAt == Clock::time_point::max()) {
                m_wake.wait(lock);
            } else {
                m_wake.wait_until(lock, m_wakeAt);
            }
            // The hooks look at the coarse clock, which may lag a tick behind: a deadline counts
            // as passed once that clock says so, so that the hook armed here finds it spent.
            const Clock::time_point now = hookClockNow();
            Clock::time_point next = Clock::time_point::max();
            for (DeadlineScope *scope : m_scopes) {
                if (scope->m_passed.load(std::memory_order_relaxed)) {
                    continue;
                }
                if (scope->m_watchedDeadline <= now) {
                    scope->m_passed.store(true, std::memory_order_relaxed);
                    scope->armHook();
                } else {
                    next = std::min(next, std::max(scope->m_watchedDeadline,
                                                   Clock::now() + std::chrono::milliseconds(1)));
                }
            }
            m_wakeAt = next;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<DeadlineScope *> m_scopes;                 // guarded by m_mutex
    Clock::time_point m_wakeAt = Clock::time_point::max(); // guarded by m_mutex
};

DeadlineScope::DeadlineScope(lua_State *L, lua_Hook hook,
                             const std::chrono::steady_clock::time_point *deadline)
    : m_outer(t_deadlines), m_running(L), m_hook(hook), m_deadline(deadline),
      m_watchedDeadline(*deadline)
{
    if (L) {
        void *allocatorData = nullptr;
        lua_getallocf(L, &allocatorData);
        m_allocatorData = allocatorData;
        DeadlineWatchdog::instance().watch(this);
    }
    t_deadlines = this;
}

DeadlineScope::~DeadlineScope()
{
    release();
    t_deadlines = m_outer;
}

void DeadlineScope::release() noexcept
{
    if (m_watched) {
        DeadlineWatchdog::instance().forget(this);
    }
}

void DeadlineScope::armHook() noexcept
{
    if (m_running) {
        lua_sethook(m_running, m_hook, LUA_MASKCOUNT, 1);
    }
}

lua_State *DeadlineScope::enterThread(lua_State *L) noexcept
{
    DeadlineScope *scope = t_deadlines;
    if (!scope) {
        return nullptr;
    }
    // A text that failed to be made (a memory error) lets no later growth through.
    scope->m_makingMessage = false;
    lua_State *const before = scope->m_running;
    // Only this thread writes it; the watchdog reads it under its mutex.
    if (before != L) {
        if (scope->m_watched) {
            DeadlineWatchdog::instance().setRunning(scope, L);
        } else {
            scope->m_running = L;
        }
    }
    return before;
}

bool DeadlineScope::mayCompare() noexcept
{
    DeadlineScope *scope = t_deadlines;
    if (!scope) {
        return true;
    }
    bool passed = scope->m_passed.load(std::memory_order_relaxed);
    if (!passed && ++scope->m_calls % kComparisonsPerLook == 0 &&
        hookClockNow() >= *scope->m_deadline) {
        // The same clock as the budget hooks', so the hook armed here finds the budget spent.
        passed = true;
        scope->m_passed.store(true, std::memory_order_relaxed);
    }
    if (passed) {
        scope->armHook();
    }
    return !passed;
}

DeadlineScope *DeadlineScope::activeFor(const void *allocatorData) noexcept
{
    DeadlineScope *scope = t_deadlines;
    return scope && scope->m_allocatorData == allocatorData ? scope : nullptr;
}

void DeadlineScope::setHostWork(bool on) noexcept
{
    if (DeadlineScope *scope = t_deadlines) {
        scope->m_hostWork = on;
    }
}

bool DeadlineScope::isHostWork() noexcept
{
    const DeadlineScope *scope = t_deadlines;
    return scope && scope->m_hostWork;
}

bool DeadlineScope::mayGrow() noexcept
{
    if (!m_passed.load(std::memory_order_relaxed) || m_makingMessage || m_hostWork) {
        return true;
    }
    m_refusedGrowth = true;
    armHook();
    return false;
}

namespace {

struct KeptMessage
{
    const void *key;
    const char *text;
};

int keepMessageProtected(lua_State *L)
{
    const auto *message = static_cast<const KeptMessage *>(lua_touserdata(L, 1));
    lua_pushlightuserdata(L, const_cast<void *>(message->key));
    lua_pushstring(L, message->text);
    lua_rawset(L, LUA_REGISTRYINDEX);
    return 0;
}

} // namespace

bool keepBudgetMessage(lua_State *L, const void *key, const char *text) noexcept
{
    KeptMessage message{key, text};
    if (lua_cpcall(L, &keepMessageProtected, &message) != 0) {
        lua_pop(L, 1);
        return false;
    }
    return true;
}

void pushBudgetMessage(lua_State *L, const void *key, const char *text)
{
    lua_pushlightuserdata(L, const_cast<void *>(key));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_type(L, -1) == LUA_TSTRING) {
        return;
    }
    lua_pop(L, 1);
    DeadlineScope *scope = t_deadlines;
    if (scope) {
        scope->m_makingMessage = true;
    }
    lua_pushstring(L, text);
    if (scope) {
        scope->m_makingMessage = false;
    }
}

void forgetBudgetMessage(lua_State *L, const void *key) noexcept
{
    // Setting a present key to nil allocates nothing.
    lua_pushlightuserdata(L, const_cast<void *>(key));
    lua_pushnil(L);
    lua_rawset(L, LUA_REGISTRYINDEX);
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
        DeadlineScope::enterThread(L);
        CallBudgetScope *scope = t_callBudget;
        if (!scope) {
            // A coroutine made during a call inherited the hook; it has no use for it now.
            lua_sethook(L, nullptr, 0, 0);
            return;
        }
        const bool hostCall = scope->m_kind == CallBudgetScope::Kind::HostCall;
        // The host's own calls (a protected call's C function) meet the hook too; the script's
        // first instruction or call after them raises.
        if (hostCall && DeadlineScope::isHostWork()) {
            return;
        }
        const auto now = hookClockNow();
        if (now >= scope->m_deadline) {
            raise(L, scope);
        }
        // Most calls end long before their deadline: only one in its second half keeps the text.
        if (!scope->m_messageKept &&
            (!hostCall || now >= scope->m_deadline - scope->m_budget / 2)) {
            scope->m_messageKept = keepBudgetMessage(L, scope, scope->message());
        }
    }

    static int raise(lua_State *L, CallBudgetScope *scope)
    {
        scope->m_overran = true;
        // Every further instruction raises again, so a pcall cannot catch its way on.
        lua_sethook(L, &hook, LUA_MASKCOUNT, 1);
        // Without a position: the hook may fire at a call, where the position would be the
        // caller's.
        pushBudgetMessage(L, scope, scope->message());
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
    pushBudgetMessage(L, scope, scope->message());
    return lua_error(L);
}

const char *CallBudgetScope::growthRefusedMessage()
{
    CallBudgetScope *scope = t_callBudget;
    return scope && scope->m_deadlineScope.refusedGrowth() ? scope->message() : nullptr;
}

CallBudgetScope::CallBudgetScope(lua_State *L, std::chrono::milliseconds budget, const char *what,
                                 Kind kind)
    : m_L(L), m_kind(kind), m_outer(t_callBudget),
      m_deadline(std::chrono::steady_clock::now() + budget), m_what(what), m_budget(budget),
      m_deadlineScope(L, &CallBudgetHook::hook, &m_deadline)
{
    t_callBudget = this;
    if (!L) {
        return;
    }
    m_memoryCeiling = lowerMemoryCeiling(L);
    m_foundHook = lua_gethook(L);
    m_foundMask = lua_gethookmask(L);
    m_foundCount = lua_gethookcount(L);
    if (!m_foundHook || m_kind == Kind::Chunk) {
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
    // No hook is armed any more once the hooks found are back.
    m_deadlineScope.release();
    t_callBudget = m_outer;
    if (!m_L) {
        return;
    }
    restoreMemoryCeiling(m_L, m_memoryCeiling);
    if (m_messageKept) {
        forgetBudgetMessage(m_L, this);
    }
    // The scope's hook, installed here or armed in place of the hook found, gives way to that.
    if (m_kind == Kind::Chunk || lua_gethook(m_L) == &CallBudgetHook::hook) {
        lua_sethook(m_L, m_foundHook, m_foundMask, m_foundCount);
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
        m_reportTo.log(
            Log::Level::Warning,
            QStringLiteral("Script log output limited: %1 (%2 bytes) left out")
                .arg(countText(m_droppedLines, QStringLiteral("line"), QStringLiteral("lines")))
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
// DeadlineScope a run of calls past the scope's deadline ends at once: a nonzero
// result ends Lua's walk through the pieces, and the order it gives is never used, because the
// thread's hook ends the run at its next instruction (a library call that compares, table.sort,
// looks at the budget before its next comparison). Nothing else on a thread that runs a budgeted
// script collates through the C library (the program's collation is "C"; the toolkit sorts
// names itself), so no other caller meets such a result.
extern "C" int strcoll(const char *left, const char *right) noexcept
{
    using Collate = int (*)(const char *, const char *);
    static const Collate library = reinterpret_cast<Collate>(::dlsym(RTLD_NEXT, "strcoll"));
    if (!LuaUtils::DeadlineScope::mayCompare()) {
        const int order = std::strcmp(left, right);
        return order != 0 ? order : 1;
    }
    return library ? library(left, right) : std::strcmp(left, right);
}
