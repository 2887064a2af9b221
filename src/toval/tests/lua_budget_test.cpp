#include "toval/lua_budget.h"

#include "lua_test_fixture.h"
#include "support/error_message.h"
#include "support/sanitized_build.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <gtest/gtest.h>

#include <chrono>

namespace {

using LuaTesting::LuaTest;
using TestSupport::kAddressSanitizer;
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
    if (kAddressSanitizer) {
        GTEST_SKIP() << "timed against a budget that a loaded sanitized build cannot keep; the "
                        "g++ tree runs it";
    }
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

} // namespace
