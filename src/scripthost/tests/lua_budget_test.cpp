#include "scripthost/lua_budget.h"

#include "lua_test_fixture.h"
#include "scripthost/lua_loading.h"
#include "scripthost/lua_protected.h"
#include "support/error_message.h"
#include "support/sanitized_build.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using LuaTesting::LuaTest;
using LuaTesting::threadCpuTime;

using namespace std::chrono_literals;

TEST_F(LuaTest, TimeBudgetEndsEndlessScripts)
{
    const QString expected = QStringLiteral("script exceeded its time budget of 200 ms");
    const char *const thrown[] = {
        "while true do end",
        // Catching the budget error does not keep the script alive.
        "while true do pcall(function() while true do end end) end",
    };
    for (const char *script : thrown) {
        SCOPED_TRACE(script);
        const QString message = errorOf(script, 200ms);
        EXPECT_TRUE(message.startsWith(expected + "\nstack traceback:")) << message.toStdString();
        EXPECT_EQ(lua_gethook(L), nullptr);
    }

    // A coroutine inherits the budget; its failure is the coroutine's own result.
    const QVariantList resumed = LuaUtils::runChunk(L,
                                                    "local co = coroutine.create(function() "
                                                    "while true do end end) "
                                                    "return coroutine.resume(co)",
                                                    QByteArray(), 200ms)
                                     .toList();
    ASSERT_EQ(resumed.size(), 2);
    EXPECT_EQ(resumed[0], QVariant(false));
    EXPECT_EQ(resumed[1], QVariant(expected));

    // An endless __tostring met while converting the results is ended too.
    const QVariantList converted =
        LuaUtils::runChunk(
            L, "return setmetatable({}, {__tostring = function() while true do end end})",
            QByteArray(), 200ms)
            .toList();
    ASSERT_EQ(converted.size(), 1);
    EXPECT_TRUE(converted[0].toString().startsWith("<table: 0x"));
    EXPECT_EQ(lua_gethook(L), nullptr);

    EXPECT_EQ(LuaUtils::runChunk(L, "return 7", QByteArray(), 5000ms).toList().value(0),
              QVariant(7.0));
}

// Data that budgeted runs leave in their state counts across runs: 35 runs that each keep 8 MiB
// in a global would otherwise fill the state to its 1 GiB ceiling.
TEST(LuaState, BudgetedRunsTogetherMayKeep64MegabytesOnly)
{
    const std::shared_ptr<lua_State> state = LuaUtils::newState();
    ASSERT_TRUE(state);
    lua_State *L = state.get();
    luaL_openlibs(L);
    const auto heapBytes = [L] { return qint64(lua_gc(L, LUA_GCCOUNT, 0)) * 1024; };
    // The limit holds for any budget: a long one, so that a loaded machine never ends a run by
    // its time before its memory is counted.
    const auto runBudgeted = [L](const QByteArray &code) {
        LuaUtils::runChunk(L, code, QByteArray(), 120'000ms);
    };
    // Long strings are made from 8 KiB runs: a run of one character costs a C call a byte,
    // which a sanitized build takes seconds over.
    // Garbage and data freed again do not count.
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        ASSERT_NO_THROW(
            runBudgeted("local s = {} for i = 1, 4 do s[i] = ('x'):rep(2^13):rep(2^10) .. i end "
                        "kept = ('y'):rep(2^13):rep(2^10) kept = nil"));
    }
    // A little under 8 MiB each, so that eight runs stay within 64 MiB.
    const QByteArray hold =
        "held = held or {} held[#held + 1] = ('x'):rep(2^13):rep(1016):sub(1, -1 - #held)";
    // Nine runs keep 72 MiB; every later one is refused before it runs.
    for (int run = 0; run < 35; ++run) {
        SCOPED_TRACE(run);
        if (run < 9) {
            EXPECT_NO_THROW(runBudgeted(hold));
        } else {
            EXPECT_EQ(TestSupport::messageOf<LuaUtils::LuaError>([&] { runBudgeted(hold); }),
                      QStringLiteral("script state full: earlier scripts keep 72 MB in it, more "
                                     "than the 64 MB allowed; reload the script to free it"));
        }
    }
    EXPECT_LT(heapBytes(), qint64(80) << 20);
    EXPECT_EQ(LuaUtils::runChunk(L, "return #held", QByteArray()).toList().value(0), QVariant(9.0));

    // Freed by the host (an unbudgeted run, as a reload of the script would), budgeted runs go on.
    LuaUtils::runChunk(L, "held = nil", QByteArray());
    EXPECT_NO_THROW(runBudgeted("held = {('x'):rep(2^13):rep(2^10)}"));
    EXPECT_LT(heapBytes(), qint64(16) << 20);
}

TEST(LuaState, BudgetedRunsMayGrowTheStateBy64MegabytesOnly)
{
    const std::shared_ptr<lua_State> state = LuaUtils::newState();
    ASSERT_TRUE(state);
    lua_State *L = state.get();
    luaL_openlibs(L);
    const QByteArray grow = "local t = {} for i = 1, 1e8 do t[i] = i end return #t";
    EXPECT_EQ(TestSupport::messageOf<LuaUtils::LuaError>(
                  [&] { LuaUtils::runChunk(L, grow, QByteArray(), 60000ms); }),
              QStringLiteral("script exceeded its memory budget of 64 MB"));
    // The state goes on, and unbudgeted runs have the larger ceiling.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "collectgarbage() local t = {} for i = 1, 5e6 do t[i] = i "
                                 "end return #t",
                                 QByteArray())
                  .toList()
                  .value(0),
              QVariant(5e6));
}

int openTestLibraries(lua_State *L)
{
    LuaUtils::openScriptLibraries(L, "test traceback");
    return 0;
}

// A state as the hosts make the one that runs remote clients' scripts and hooks: counted memory,
// the script libraries and their budgeted functions.
class ScriptStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_state = LuaUtils::newState();
        ASSERT_TRUE(m_state);
        L = m_state.get();
        ASSERT_EQ(lua_cpcall(L, &openTestLibraries, nullptr), 0);
    }

    QString errorOf(const QByteArray &code, std::chrono::milliseconds budget)
    {
        return TestSupport::messageOf<LuaUtils::LuaError>(
            [&] { LuaUtils::runChunk(L, code, QByteArray(), budget); });
    }

    qint64 heapBytes() const { return qint64(lua_gc(L, LUA_GCCOUNT, 0)) * 1024; }

    std::shared_ptr<lua_State> m_state;
    lua_State *L = nullptr;
};

// Single calls whose work lies in C, where no hook fires: each ran for seconds past its budget
// (the sizes here), and larger ones for minutes. Each must end with the budget error within a
// little of its budget, as a client's chunk and as a host's call into script code (a hook): the
// processor time this thread spends on both together is the measure, which a loaded machine does
// not stretch. Each attack repeats its call without end, so that only the budget can end it: a
// call that outlasted the budget still shows in the processor time of its first round.
TEST_F(ScriptStateTest, SingleCallsEndWithinTheBudget)
{
    QByteArray comparisons;
    for (int i = 0; i < 100; ++i) {
        comparisons += "if a < b then end ";
    }
    const QByteArray attacks[] = {
        // The parser appends each jump to a list it walks from the start: 6 s for one call.
        "while true do "
        "  local f = loadstring('if x then ' .. string.rep('elseif x then ', 60000) .. 'end') end",
        "while true do local s = 'if x then ' .. string.rep('elseif x then ', 60000) .. 'end' "
        "  local f = load(function() local piece = s s = nil return piece end) end",
        "while true do "
        "  local f = loadstring('while x do ' .. string.rep('do break end ', 60000) .. 'end') end",
        "while true do local f = loadstring('return x ' .. string.rep('or x ', 60000)) end",
        // One step per copy even when a copy is empty: 6 s to make "".
        "while true do local _ = string.rep('', 2^31 - 1) end",
        // One strcoll per zero byte, 16 million of them inside one instruction.
        "local a, b = ('\\0'):rep(2^24), ('\\0'):rep(2^24) while true do " + comparisons + " end",
        // Backtracking through the old name of gmatch, and through match with a fourth argument
        // (which match ignores; find takes it for a plain search).
        "while true do for w in string.rep('x', 400):gfind('x*x*x*y') do end end",
        "while true do local _ = string.rep('x', 400):match('x*x*x*y', 1, true) end",
        // A set is tried whole against every character: 2^16 characters against 2^16.
        "while true do local _ = ('b'):rep(2^16):find('[' .. ('a'):rep(2^16) .. ']') end",
        "while true do local _ = ('b'):rep(2^16):find('[' .. ('a'):rep(2^16) .. ']*c') end",
    };
    for (const QByteArray &attack : attacks) {
        SCOPED_TRACE(attack.left(120).toStdString());
        const auto started = threadCpuTime();
        QString message = errorOf(attack, 200ms);
        EXPECT_TRUE(message.startsWith("script exceeded its time budget of 200 ms"))
            << message.toStdString();
        {
            const LuaUtils::CallBudgetScope scope(L, 200ms, "hook");
            message = TestSupport::messageOf<LuaUtils::LuaError>(
                [&] { LuaUtils::runChunk(L, attack, QByteArray()); });
            EXPECT_TRUE(message.startsWith("hook exceeded its time budget of 200 ms"))
                << message.toStdString();
            EXPECT_TRUE(scope.overran());
        }
        const auto spent = threadCpuTime() - started;
        // Two runs of 200 ms and the attack's own set-up (two 16 MiB strings), which the
        // sanitizers slow several times over; before the bounds one run took 10 s or more.
        EXPECT_LT(spent, 2s * TestSupport::kTimeScale)
            << "both runs took " << spent.count() / 1000000 << " ms";
        EXPECT_EQ(lua_gethook(L), nullptr);
    }
}

// Loading in pieces under a budget changes nothing that a script sees of a load that fits.
TEST_F(ScriptStateTest, LoadsUnderABudgetActAsWithout)
{
    const QByteArray chunk =
        "local t = {} "
        "local f, e = loadstring('return 1 + ...') t[#t + 1] = f(2) "
        "f, e = loadstring('x = ') t[#t + 1] = e "
        "f, e = loadstring('\\27Lua') t[#t + 1] = e "
        "f, e = loadstring(string.rep('x = 1 ', 1000) .. 'return x', '=long') t[#t + 1] = f() "
        "f, e = loadstring(string.rep('x = 1 ', 1000) .. 'x x', '=long') t[#t + 1] = e "
        "local pieces = {'return ', '4', '2'} "
        "f, e = load(function() return table.remove(pieces, 1) end) t[#t + 1] = f() "
        "return table.concat(t, '|')";
    const QString own = LuaUtils::runChunk(L, chunk, QByteArray()).toList().value(0).toString();
    EXPECT_EQ(own, QStringLiteral("3|[string \"x = \"]:1: unexpected symbol near '<eof>'|binary "
                                  "chunks are not accepted|1|long:1: '=' expected near 'x'|42"));
    EXPECT_EQ(LuaUtils::runChunk(L, chunk, QByteArray(), 5000ms).toList().value(0).toString(), own);
}

// The memory ceiling of a run holds while its results and its error value are turned into text,
// which calls the script's own __tostring: such a conversion that reaches the ceiling ends the
// run with the memory budget error, its garbage is collected, and at most the budget stays.
TEST_F(ScriptStateTest, ConversionsOfResultsKeepTheMemoryBudget)
{
    const QByteArray grow = "function() local t = {} for i = 1, 2e7 do t[i] = i end return 'x' end";
    const QByteArray keep = "function() held = {} for i = 1, 2e7 do held[i] = i end return 'x' end";
    const QByteArray scripts[] = {
        "return setmetatable({}, {__tostring = " + grow + "})",
        "return 1, setmetatable({}, {__tostring = " + grow + "})",
        "error(setmetatable({}, {__tostring = " + grow + "}))",
        "return setmetatable({}, {__tostring = " + keep + "})",
    };
    const qint64 before = heapBytes();
    for (const QByteArray &script : scripts) {
        SCOPED_TRACE(script.toStdString());
        // A budget no loaded machine spends before the memory.
        EXPECT_EQ(errorOf(script, 120'000ms),
                  QStringLiteral("script exceeded its memory budget of 64 MB"));
        EXPECT_LT(heapBytes(), before + (qint64(64) << 20));
    }
    EXPECT_EQ(LuaUtils::runChunk(L, "held = nil", QByteArray()).toList().size(), 0);
    lua_gc(L, LUA_GCCOLLECT, 0);
    EXPECT_LT(heapBytes(), before + (qint64(1) << 20));
    // A conversion that fits is as before.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "return setmetatable({}, {__tostring = function() "
                                 "return ('x'):rep(3) end})",
                                 QByteArray(), 5000ms)
                  .toList()
                  .value(0),
              QVariant(QStringLiteral("xxx")));
}

// A host's call into script code (a hook, which a client may have set) has the memory ceiling of
// a budgeted run, and the state has its own back afterwards.
TEST_F(ScriptStateTest, HookCallsMayGrowTheStateBy64MegabytesOnly)
{
    const QByteArray grow = "local t = {} for i = 1, 2e7 do t[i] = i end return #t";
    {
        const LuaUtils::CallBudgetScope scope(L, 120'000ms, "hook");
        const QString message = TestSupport::messageOf<LuaUtils::LuaError>(
            [&] { LuaUtils::runChunk(L, grow, QByteArray()); });
        EXPECT_TRUE(message.startsWith("not enough memory")) << message.toStdString();
        EXPECT_FALSE(scope.overran());
    }
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "collectgarbage() local t = {} for i = 1, 5e6 do t[i] = i end "
                                 "return #t",
                                 QByteArray())
                  .toList()
                  .value(0),
              QVariant(5e6));
}

// Keeps this thread's processor busy for argument 1 milliseconds of its processor time,
// allocating nothing: a library call whose work lies in C.
int spin(lua_State *L)
{
    const auto until = threadCpuTime() + std::chrono::milliseconds(qint64(luaL_checknumber(L, 1)));
    while (threadCpuTime() < until) {
    }
    return 0;
}

// spin, then makes a string no script could have made before and keeps it in the global "made",
// within the same call: a call that makes its result after long work.
int spinThenMake(lua_State *L)
{
    spin(L);
    lua_pushliteral(L, "made after 400 ms of work");
    lua_setglobal(L, "made");
    return 0;
}

// A deadline that passes inside a long C call reaches the code after it: the next instruction
// ends the run (the hook's count alone would let about a hundred more run), and the call itself
// can make nothing more in the state, as a client's chunk and as a host's call.
TEST_F(ScriptStateTest, DeadlinePassedInsideACallEndsTheCodeAfterIt)
{
    lua_register(L, "spin", &spin);
    lua_register(L, "spinThenMake", &spinThenMake);
    const char *const chunks[] = {
        "spin(400) reached = true",
        "spinThenMake(400) reached = true",
    };
    for (const char *chunk : chunks) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(errorOf(chunk, 100ms),
                  QStringLiteral("script exceeded its time budget of 100 ms"));
        EXPECT_EQ(LuaUtils::runChunk(L, "return reached, made", QByteArray()).toList(),
                  QVariantList({QVariant(), QVariant()}));
        {
            const LuaUtils::CallBudgetScope scope(L, 100ms, "hook");
            EXPECT_EQ(TestSupport::messageOf<LuaUtils::LuaError>(
                          [&] { LuaUtils::runChunk(L, chunk, QByteArray()); }),
                      QStringLiteral("hook exceeded its time budget of 100 ms"));
            EXPECT_TRUE(scope.overran());
        }
        EXPECT_EQ(LuaUtils::runChunk(L, "return reached, made", QByteArray()).toList(),
                  QVariantList({QVariant(), QVariant()}));
    }
}

// A hook call whose budget was spent before the hook began (a loaded machine, a call given what
// was left of a spent share): the host's own work before it (the protected call's frame, the
// hook's arguments) fails for no budget, and the hook still runs and ends at its first
// instruction as the budget's overrun, so that the host knows the hook ran and overran.
TEST_F(ScriptStateTest, AHookWhoseBudgetWasSpentBeforeItBeganRunsAndOverruns)
{
    ASSERT_EQ(luaL_dostring(L, "function hook(text) seen = text end"), 0);
    // The hook as the watchdog arms it past the deadline (every instruction), and as the scope
    // installed it, should the watchdog come late (every call and a count of instructions).
    for (const bool armed : {true, false}) {
        SCOPED_TRACE(armed ? "armed" : "as installed");
        const LuaUtils::CallBudgetScope scope(L, 1ms, "script hook");
        LuaUtils::DeadlineScope::setHostWork(true);
        // The deadline passes, and is found, before the host has begun.
        while (LuaUtils::DeadlineScope::mayCompare()) {
        }
        if (!armed) {
            lua_sethook(L, LuaUtils::CallBudgetScope::activeHook(), LuaUtils::kBudgetHookMask,
                        LuaUtils::kBudgetHookCount);
        }
        int called = -1;
        QString error;
        // The protected call's C function is called under the budget's hook.
        auto call = [&](lua_State *S) {
            lua_getglobal(S, "hook");
            lua_pushstring(S, "an argument no script has made before");
            const LuaUtils::CallBudgetScope::ScriptRuns script;
            called = lua_pcall(S, 1, 0, 0);
            error = QString::fromUtf8(lua_tostring(S, -1));
            lua_pop(S, 1);
        };
        EXPECT_EQ(LuaUtils::protectedCall(L, call), 0) << "the host's work failed";
        EXPECT_NE(called, 0);
        EXPECT_EQ(error, QStringLiteral("script hook exceeded its time budget of 1 ms"));
        EXPECT_TRUE(scope.overran());
    }
}

// Under a budget a table's hash part holds at most 16,384 keys, whatever keys they are and
// however many runs filled it; its array part and unbudgeted runs are not bounded so.
TEST_F(ScriptStateTest, HashPartsHoldAtMost16384KeysUnderABudget)
{
    const auto budgeted = [&](const QByteArray &code) {
        return LuaUtils::runChunk(L, code, QByteArray(), 60'000ms).toList().value(0);
    };
    const QString refused =
        QStringLiteral("script exceeded its table budget: at most 16384 keys in the hash part of "
                       "a table");
    EXPECT_EQ(budgeted("t = {} for i = 1, 8192 do t['k' .. i] = i end return t.k8192"),
              QVariant(8192.0));
    EXPECT_EQ(budgeted("for i = 8193, 16384 do t['k' .. i] = i end return t.k16384"),
              QVariant(16384.0));
    EXPECT_EQ(errorOf("t.extra = 1", 60'000ms), refused);
    EXPECT_EQ(errorOf("local u = {} for i = 1, 16385 do u[-i] = i end", 60'000ms), refused);
    EXPECT_EQ(budgeted("local a = {} for i = 1, 1e6 do a[i] = i end return #a"), QVariant(1e6));
    {
        const LuaUtils::CallBudgetScope scope(L, 60'000ms, "hook");
        EXPECT_EQ(TestSupport::messageOf<LuaUtils::LuaError>(
                      [&] { LuaUtils::runChunk(L, "t.extra = 1", QByteArray()); }),
                  QStringLiteral("not enough memory"));
        EXPECT_FALSE(scope.overran());
    }
    EXPECT_EQ(LuaUtils::runChunk(L, "t.extra = 1 for i = 1, 1e5 do t[-i] = i end return t[-1e5]",
                                 QByteArray())
                  .toList()
                  .value(0),
              QVariant(1e5));
}

} // namespace
