#include "scripthost/lua_budgeted_library.h"

#include "lua_test_fixture.h"
#include "support/error_message.h"
#include "support/lua_reach.h"
#include "support/qt_print.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_loading.h"
#include "scripthost/lua_limits.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <gtest/gtest.h>

#include <chrono>

namespace {

using LuaTesting::LuaTest;
using LuaTesting::threadCpuTime;
using namespace std::chrono_literals;

int installBudgetedLibraries(lua_State *L)
{
    LuaUtils::installBudgetedLibraries(L);
    return 0;
}

// The hook of the coroutine in a global.
lua_Hook hookOfGlobal(lua_State *L, const char *name)
{
    lua_getglobal(L, name);
    lua_State *co = lua_tothread(L, -1);
    lua_pop(L, 1);
    return co ? lua_gethook(co) : nullptr;
}

TEST_F(LuaTest, TimeBudgetReachesCoroutinesMadeBeforeTheRun)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    // Made and started without a budget, so they carry no hook of their own.
    run("old = coroutine.create(function() coroutine.yield() while true do end end) "
        "coroutine.resume(old) "
        "oldWrap = coroutine.wrap(function() while true do end end) "
        "spare = coroutine.create(function() while true do end end)");
    const QString expected = QStringLiteral("script exceeded its time budget of 200 ms");

    const QVariantList resumed =
        LuaUtils::runChunk(L, "return coroutine.resume(old)", QByteArray(), 200ms).toList();
    ASSERT_EQ(resumed.size(), 2);
    EXPECT_EQ(resumed[0], QVariant(false));
    EXPECT_EQ(resumed[1], QVariant(expected));

    const char *const thrown[] = {
        "oldWrap()",
        // Catching the coroutine's failure does not keep the chunk alive.
        "while true do pcall(coroutine.resume, spare) end",
    };
    for (const char *script : thrown) {
        SCOPED_TRACE(script);
        const QString message = errorOf(script, 200ms);
        EXPECT_TRUE(message.contains(expected)) << message.toStdString();
    }
    // Every thread has its hook (none) back.
    EXPECT_EQ(lua_gethook(L), nullptr);
    EXPECT_EQ(hookOfGlobal(L, "old"), nullptr);
    EXPECT_EQ(hookOfGlobal(L, "spare"), nullptr);

    // A coroutine made during a budgeted run runs on unhindered afterwards.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "kept = coroutine.create(function() "
                                 "while true do coroutine.yield(1) end end) "
                                 "return coroutine.resume(kept)",
                                 QByteArray(), 5000ms)
                  .toList()
                  .value(1),
              QVariant(1.0));
    EXPECT_EQ(run("local n = 0 for i = 1, 3000 do n = n + select(2, coroutine.resume(kept)) end "
                  "return n")
                  .value(0),
              QVariant(3000.0));
    EXPECT_EQ(hookOfGlobal(L, "kept"), nullptr);
}

// A host's call budget reaches what its hook does not: coroutines made before the call and
// resumed by it, and library calls whose work lies inside C. overran() tells a spent budget
// from an ordinary error.
TEST_F(LuaTest, CallBudgetReachesOlderCoroutinesAndLibraryCalls)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    const char *const calls[] = {
        "assert(coroutine.resume(old))",
        "wrapped()",
        "return ('x'):rep(3000):find('x-x-x-x-y')",
        "return #string.rep('x', 2^28)",
    };
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        // Made without a budget, so they carry no hook of their own.
        run("old = coroutine.create(function() while true do end end) "
            "wrapped = coroutine.wrap(function() while true do end end)");
        const LuaUtils::CallBudgetScope scope(L, 100ms, "hook");
        const QString message = errorOf(call);
        EXPECT_TRUE(message.contains(QStringLiteral("hook exceeded its time budget of 100 ms")))
            << message.toStdString();
        EXPECT_TRUE(scope.overran());
    }
    EXPECT_EQ(lua_gethook(L), nullptr);
    EXPECT_EQ(hookOfGlobal(L, "old"), nullptr);
    // Calls that end by themselves, in a budget no loaded machine spends on them.
    const LuaUtils::CallBudgetScope scope(L, 5000ms, "hook");
    EXPECT_FALSE(errorOf("error('plain')").isEmpty());
    EXPECT_EQ(run("return ('x'):rep(10):find('x-y')").size(), 1);
    EXPECT_FALSE(scope.overran());
}

// Chunks whose results (joined to text) must be the same with the library's own coroutine
// functions and with the budgeted ones, with or without a budget.
const char *const kCoroutineChunks[] = {
    "local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
    "local r = {coroutine.resume(co, 1)} "
    "for _, v in ipairs({coroutine.resume(co, 5)}) do r[#r + 1] = v end "
    "r[#r + 1] = coroutine.status(co) "
    "for _, v in ipairs({coroutine.resume(co)}) do r[#r + 1] = v end "
    "return r",
    "local g = coroutine.wrap(function(...) local x = coroutine.yield(select('#', ...)) "
    "return x, 'end' end) return {g(1, 2, 3), g('x')}",
    "local g = coroutine.wrap(function() error('inner') end) "
    "local h = coroutine.wrap(function() error('inner') end) "
    "local a, b = pcall(g) local c, d = pcall(function() h() end) return {a, b, c, d}",
    "local g = coroutine.wrap(function() error({}) end) "
    "local ok, e = pcall(g) return {ok, type(e)}",
    "local g = coroutine.wrap(function() return 1 end) g() return {pcall(g)}",
    "return {pcall(coroutine.resume, 5)}",
    "return {pcall(coroutine.wrap, print)}",
    "return {coroutine.resume(coroutine.create(function() "
    "return coroutine.resume(coroutine.running()) end))}",
    "local outer outer = coroutine.create(function() "
    "local inner = coroutine.create(function() return coroutine.resume(outer) end) "
    "return coroutine.resume(inner) end) return {coroutine.resume(outer)}",
    "local co = coroutine.create(function() error('x', 0) end) "
    "local a, b = coroutine.resume(co) "
    "return {a, b, coroutine.status(co), coroutine.resume(co)}",
};

// Chunks whose results must be the same with the library's own table.sort, table.concat and
// xpcall and with the budgeted ones.
const char *const kTableAndXpcallChunks[] = {
    "local t = {3, 1, 2, 5, 4} table.sort(t) return t",
    "local t = {'b', 'a', 'c'} table.sort(t, function(a, b) return a > b end) return t",
    "return {pcall(table.sort, {1, 'x', 2})}",
    "return {pcall(table.sort, 1)}",
    "return {pcall(table.sort, {}, 1)}",
    "return {pcall(table.sort, {5, 4, 3, 2, 1, 6, 7}, function() return true end)}",
    "local t = setmetatable({}, {__lt = function(a, b) return a.v < b.v end}) "
    "local u = {setmetatable({v = 2}, getmetatable(t)), setmetatable({v = 1}, getmetatable(t))} "
    "table.sort(u) return {u[1].v, u[2].v}",
    "return {table.concat({1, 2, 'x'}, ', '), table.concat({'a', 'b', 'c'}, '', 2), "
    "table.concat({}, 'x', 1, 0), table.concat({'a', 'b'}, '-', 1, 2)}",
    "return {pcall(table.concat, {1, {}, 3})}",
    "return {pcall(table.concat, {'a'}, {})}",
    "return {pcall(table.concat, {}, '', 1, 3)}",
    "return {xpcall(function() return 1, 2 end, print)}",
    "return {xpcall(function() error('x', 0) end, function(e) return 'handled ' .. e end)}",
    "return {xpcall(function() error({}) end, function(e) return type(e) end)}",
    "return {xpcall(function() error('x') end, function(e) error('again') end)}",
    "return {xpcall(function() error('x') end, nil)}",
    "return {xpcall(function() return xpcall(error, function(e) return 'inner' end) end, "
    "print)}",
    "return {pcall(xpcall, print)}",
    "local t = {1, 2, 3} table.insert(t, 2, 9) table.insert(t, 7) "
    "return {table.remove(t, 1), table.remove(t), table.remove({}), unpack(t)}",
    "return {pcall(table.insert, 1, 2)}",
    "return {pcall(table.insert, {}, 'x', 1)}",
    "return {pcall(table.insert, {}, 1, 2, 3)}",
    "return {pcall(table.remove, {}, 'x')}",
    "return {collectgarbage('count') > 0, collectgarbage('step', 0) ~= nil, "
    "pcall(collectgarbage, 'bogus')}",
};

QStringList chunkResults(lua_State *L, const char *const *chunks, std::size_t count,
                         std::chrono::milliseconds budget)
{
    QStringList texts;
    for (std::size_t i = 0; i < count; ++i) {
        const char *chunk = chunks[i];
        const QByteArray code = QByteArray("local t = (function() ") + chunk +
                                " end)() for i = 1, #t do t[i] = tostring(t[i]) end "
                                "return table.concat(t, '|')";
        const QVariant result = budget.count() > 0
                                    ? LuaUtils::runChunk(L, code, QByteArray(), budget)
                                    : LuaUtils::runChunk(L, code, QByteArray());
        texts << result.toList().value(0).toString();
    }
    return texts;
}

QStringList coroutineResults(lua_State *L, std::chrono::milliseconds budget)
{
    return chunkResults(L, kCoroutineChunks, std::size(kCoroutineChunks), budget);
}

// Ranges of any size give their values, or the library's error where the stack cannot take them,
// with or without a budget. Lua 5.1's own unpack counts e - i + 1 in int, and the ranges that
// overflow it wrote past the stack and ended the program.
TEST_F(LuaTest, UnpackOfAnyRangeGivesItsValuesOrTheLibrarysError)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    const char *const tooMany = "false|too many results to unpack";
    const struct
    {
        const char *chunk;
        const char *results;
    } cases[] = {
        {"return {unpack({1, 2, 3})}", "1|2|3"},
        {"return {unpack({1, 2, 3}, 2)}", "2|3"},
        {"return {unpack({1, 2, 3}, 2.9, 3.9)}", "2|3"},
        {"return {select('#', unpack({1, 2, 3}, -1, 1))}", "3"},
        {"return {select('#', unpack({1, 2, 3}, 3, 2))}", "0"},
        {"return {select('#', unpack({}, 1, 7000))}", "7000"},
        {"return {unpack({[2147483647] = 'x'}, 2147483647, 2147483647)}", "x"},
        {"return {unpack({[-2147483648] = 'x'}, -2147483648, -2147483648)}", "x"},
        {"return {pcall(unpack, {}, 0, 2147483647)}", tooMany},
        {"return {pcall(unpack, {}, -2147483648, 2147483647)}", tooMany},
        {"return {pcall(unpack, {}, -2147483648, 0)}", tooMany},
        {"return {pcall(unpack, {}, 1, 1e300)}", tooMany},
        {"return {pcall(unpack, {}, -1e300, 1)}", tooMany},
        {"return {pcall(unpack, {}, 1, 1e6)}", tooMany},
        {"return {pcall(unpack, {}, 'x')}", "false|bad argument #2 to '?' (number expected, got "
                                            "string)"},
    };
    for (const auto budget : {0ms, 5000ms}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.chunk);
            EXPECT_EQ(chunkResults(L, &c.chunk, 1, budget).value(0), QLatin1String(c.results));
        }
    }
}

// The libraries a restricted host opens reach no C function without a bound once installed;
// without the installation the walk finds the library's own unpack and table.insert.
TEST(LuaBoundary, OpenedScriptLibrariesReachOnlyBoundedFunctions)
{
    const std::shared_ptr<lua_State> bare = LuaUtils::newState();
    lua_State *L = bare.get();
    for (const lua_CFunction open :
         {&luaopen_base, &luaopen_string, &luaopen_table, &luaopen_math}) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
    const QStringList found = TestSupport::unboundedFunctions(L);
    EXPECT_TRUE(found.contains(QStringLiteral("globals.unpack"))) << found.join(", ").toStdString();
    EXPECT_TRUE(found.contains(QStringLiteral("globals.table.insert")))
        << found.join(", ").toStdString();

    const std::shared_ptr<lua_State> state = LuaUtils::newState();
    auto open = [](lua_State *S) {
        LuaUtils::openScriptLibraries(S, "traceback");
        lua_getfield(S, LUA_REGISTRYINDEX, "traceback");
        LuaUtils::installMessageHandler(S, -1);
    };
    ASSERT_EQ(LuaUtils::protectedCall(state.get(), open), 0);
    EXPECT_EQ(TestSupport::unboundedFunctions(state.get()).join(", "), QString());
}

// Positions, counts and codes at the ends of the number range, with or without a budget:
// table.insert and remove check their position as Lua 5.2 and later do, every integer argument
// is taken in the range of int (Lua 5.1's own conversion beyond it is undefined), and what lies
// inside the range acts as before.
TEST_F(LuaTest, IntegerArgumentsOfAnySizeKeepTheirMeaning)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    const char *const outOfBounds = "false|bad argument #2 to '?' (position out of bounds)";
    const struct
    {
        const char *chunk;
        const char *results;
    } cases[] = {
        {"return {pcall(table.insert, {}, -2147483647, 0)}", outOfBounds},
        {"return {pcall(table.insert, {1}, 3, 'x')}", outOfBounds},
        {"return {pcall(table.insert, {1}, 0, 'x')}", outOfBounds},
        {"return {pcall(table.insert, {1}, 1e300, 'x')}", outOfBounds},
        {"return {pcall(table.insert, {1}, 0/0, 'x')}", outOfBounds},
        {"local t = {1, 2} table.insert(t, 1, 0) table.insert(t, 4, 3) return t", "0|1|2|3"},
        {"local t = {1, 2} table.insert(t, 2.5, 'x') return t", "1|x|2"},
        {"return {pcall(table.remove, {1, 2}, 4)}", outOfBounds},
        {"return {pcall(table.remove, {1, 2}, -2147483648)}", outOfBounds},
        {"return {pcall(table.remove, {1, 2}, 0)}", outOfBounds},
        {"return {select('#', table.remove({1, 2}, 3))}", "0"},
        {"return {select('#', table.remove({}, 0))}", "0"},
        {"local t = {1, 2, 3} return {table.remove(t, 1), unpack(t)}", "1|2|3"},
        {"return {select('#', select(2147483647, 'a'))}", "0"},
        {"return {select('#', select(2^32 + 1, 'a', 'b'))}", "0"},
        {"return {select(-1, 'a', 'b')}", "b"},
        {"return {pcall(select, -2^40, 'a')}", "false|bad argument #1 to '?' (index out of range)"},
        {"return {('abc'):sub(1e300), ('abc'):sub(-1e300), ('abc'):sub(2, 1e300)}", "|abc|bc"},
        {"return {('abc'):sub(0/0, 2)}", "ab"},
        {"return {('abc'):byte(-1e300, 1e300)}", "97|98|99"},
        {"return {pcall(string.char, 2^32 + 65)}", "false|bad argument #1 to '?' (invalid value)"},
        {"return {string.char(65.9, 66)}", "AB"},
        {"return {('x'):rep(-2^40), ('x'):rep(0/0), ('x'):rep(2.9)}", "||xx"},
        {"return {('abc'):find('c', 1e300), ('abc'):find('c', -1e300)}", "nil|3|3"},
        // The largest doubles below 2^63, the second as the unsigned long that %x shows.
        {"return {string.format('%d %x', 2^70, -2^70)}", "9223372036854774784 8000000000000400"},
        {"return {string.format('%d', 0/0)}", "0"},
        {"return {math.ldexp(1, 2^40), math.ldexp(1, -2^40)}", "inf|0"},
        {"local r = math.random(-2^31, 2^31 - 1) return {r >= -2^31 and r < 2^31 and r % 1 == 0}",
         "true"},
        {"local r = math.random(-1e300, 1e300) return {r >= -2^31 and r < 2^31}", "true"},
        {"return {pcall(math.random, 2, 1)}", "false|bad argument #2 to '?' (interval is empty)"},
        {"return {math.random(1, 1), math.random(1)}", "1|1"},
        {"return {tonumber('z', 36), tonumber('z', 36.9)}", "35|35"},
        {"return {pcall(tonumber, '10', 2^40)}",
         "false|bad argument #2 to '?' (base out of range)"},
        {"return {pcall(error, 'x', 2^40)}", "false|x"},
        {"return {pcall(getfenv, 2^40)}", "false|bad argument #1 to '?' (invalid level)"},
        {"return {pcall(setfenv, -2^40, {})}",
         "false|bad argument #1 to '?' (level must be non-negative)"},
        {"return {table.concat({'a', 'b', 'c'}, '', 2, 3.5), "
         "pcall(table.concat, {}, '', -2^40, 2^40)}",
         "bc|false|invalid value (nil) at index -2147483648 in table for 'concat'"},
    };
    for (const auto budget : {0ms, 5000ms}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.chunk);
            EXPECT_EQ(chunkResults(L, &c.chunk, 1, budget).value(0).toStdString(), c.results);
        }
    }
}

TEST_F(LuaTest, BudgetedCoroutineFunctionsActAsTheLibrarysOwn)
{
    const QStringList own = coroutineResults(L, 0ms);
    // Spot checks that the chunks reach the cases meant.
    EXPECT_EQ(own[0], QStringLiteral("true|2|true|10|dead|false|cannot resume dead coroutine"));
    EXPECT_EQ(own[1], QStringLiteral("3|x|end"));
    EXPECT_EQ(own[2], QStringLiteral("false|script:1: inner|false|script:1: script:1: inner"));

    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    EXPECT_EQ(coroutineResults(L, 0ms), own);
    EXPECT_EQ(coroutineResults(L, 5000ms), own);
}

TEST_F(LuaTest, BudgetedTableFunctionsAndXpcallActAsTheLibrarysOwn)
{
    const std::size_t count = std::size(kTableAndXpcallChunks);
    const QStringList own = chunkResults(L, kTableAndXpcallChunks, count, 0ms);
    // Spot checks that the chunks reach the cases meant.
    EXPECT_EQ(own[0], QStringLiteral("1|2|3|4|5"));
    EXPECT_EQ(own[2], QStringLiteral("false|attempt to compare string with number"));
    EXPECT_EQ(own[12], QStringLiteral("false|handled x"));
    EXPECT_EQ(own[14], QStringLiteral("false|error in error handling"));

    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    EXPECT_EQ(chunkResults(L, kTableAndXpcallChunks, count, 0ms), own);
    EXPECT_EQ(chunkResults(L, kTableAndXpcallChunks, count, 5000ms), own);
    const LuaUtils::CallBudgetScope scope(L, 5000ms, "hook");
    EXPECT_EQ(chunkResults(L, kTableAndXpcallChunks, count, 0ms), own);
}

// Lua runs the message handler of xpcall before unwinding, with hooks off when the error came
// from the budget hook: a handler that loops there must still end within the budget, and a
// handler must not turn the budget error into an ordinary result.
TEST_F(LuaTest, XpcallHandlerCannotOutliveTheBudget)
{
    const char *const scripts[] = {
        "xpcall(function() error('x') end, function() while true do end end)",
        "xpcall(function() while true do end end, function() while true do end end)",
        "local ok, e = xpcall(function() while true do end end, function(e) return 'handled' end) "
        "return e",
        "while true do xpcall(function() while true do end end, print) end",
        "xpcall(function() error('x') end, function() "
        "  xpcall(error, function() while true do end end) end)",
    };
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        EXPECT_TRUE(endsWithinTheBudgetTwice(script));
        EXPECT_EQ(lua_gethook(L), nullptr);
    }
    // Nor can the host's own handler be a script's: it too runs with hooks off.
    run("debug.traceback = function() while true do end end");
    EXPECT_EQ(errorOf("while true do end", 200ms),
              QStringLiteral("script exceeded its time budget of 200 ms"));
    // No budgeted script can make a finaliser, which Lua would run with hooks off.
    EXPECT_EQ(LuaUtils::runChunk(L, "return newproxy", QByteArray(), 5000ms).toList().value(0),
              QVariant());
}

// One C call must not outlast the budget: table.sort of 2,000 references to one 16 MiB string
// compares for 20 s inside the library; a loop of full collections of a large state, or of
// insertions at the front of a large table, spends long between two looks of an instruction
// count. Each call is repeated without end, so that only the budget ends the script.
TEST_F(LuaTest, LongLibraryCallsEndWithinTheBudget)
{
    run("big = string.rep('x', 2^24) refs = {} for i = 1, 2000 do refs[i] = big end "
        "keep = {} for i = 1, 1e6 do keep[i] = {} end nums = {} for i = 1, 4e6 do nums[i] = i end");
    ASSERT_EQ(run("local b = {} for i = 28, 0, -1 do b[2^i] = true end return #b").value(0),
              QVariant(double(1 << 28)));
    const char *const scripts[] = {
        "while true do table.sort(refs) end",
        "while true do table.sort(refs, function(a, b) return a < b end) end",
        "while true do collectgarbage() end",
        "while true do table.insert(nums, 1, 0) table.remove(nums, 1) end",
        // #b is 2^28 with 29 elements: either call moves 2^28 of them.
        "while true do local b = {} for i = 28, 0, -1 do b[2^i] = true end table.remove(b, 1) end",
        "while true do local b = {} for i = 28, 0, -1 do b[2^i] = 1 end table.insert(b, 1, 0) end",
    };
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        endsWithinTheBudgetTwice(script);
    }

    // A concatenation is refused by the size of its result, before the work, as string.rep is.
    const char *const refused[] = {
        "local t = {} for i = 1, 17 do t[i] = ('x'):rep(2^20) end return #table.concat(t)",
        "return #table.concat({1, 2}, big)",
        "local t = {} for i = 1, 2^20 do t[i] = 12345.678 end return #table.concat(t, '        ')",
    };
    for (const char *script : refused) {
        SCOPED_TRACE(script);
        const QString message = errorOf(script, 5000ms);
        EXPECT_TRUE(message.startsWith("script exceeded its time budget of 5 s"))
            << message.toStdString();
    }
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "local t = {} for i = 1, 15 do t[i] = ('x'):rep(2^20) end "
                                 "return #table.concat(t)",
                                 QByteArray(), 5000ms)
                  .toList()
                  .value(0),
              QVariant(double(15 << 20)));
}

// ---- library calls under a budget

TEST_F(LuaTest, LibraryCallsThatWouldOutlastTheBudgetEndTheRun)
{
    // A budget of a minute, which only a call that was not refused could reach.
    const QString expected = QStringLiteral("script exceeded its time budget of 60 s");
    const char *const refused[] = {
        // Hours of backtracking inside one C call, where the instruction hook never fires.
        "return string.rep('x', 1000):find('x-x-x-y')",
        "return ('x'):rep(1000):match('.-.-.-y')",
        "for w in string.rep('x', 2000):gmatch('x*x*x*y') do end",
        "return (string.rep('x', 2000):gsub('x-x-x-y', ''))",
        "return string.find(string.rep('x', 100000), string.rep('x', 100000) .. 'y', 1, true)",
        // Seconds of allocation for one result.
        "return #string.rep('x', 2^28)",
        // Catching the error does not keep the script alive.
        "pcall(string.rep, 'x', 2^28) while true do end",
    };
    for (const char *script : refused) {
        SCOPED_TRACE(script);
        const auto started = std::chrono::steady_clock::now();
        const QString message = errorOf(script, 60'000ms);
        EXPECT_TRUE(message.startsWith(expected)) << message.toStdString();
        // The refusal comes before the work, not when the budget runs out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        EXPECT_EQ(lua_gethook(L), nullptr);
    }

    // Calls whose bounds fit run as the library's own, budgeted or not, with its messages.
    const QByteArray fitting =
        "local t = {('  a b  '):match('^%s*(.-)%s*$'), string.rep('ab', 3), "
        "select(2, ('a,b,c'):gsub(',', ';')), string.find('x.y', '.', 1, true), "
        "string.format('%5.1f|%-3s|%q|%%', 1.25, 'a', 'b\\0'), ('aB'):upper(), ('aB'):lower(), "
        "('ab'):reverse()} "
        "for w in ('one two'):gmatch('%a+') do t[#t + 1] = w end "
        "local ok, e = pcall(function() return string.rep() end) t[#t + 1] = e "
        "ok, e = pcall(function() return ('a'):gsub('a', true) end) t[#t + 1] = e "
        "return table.concat(t, '|')";
    const QString own =
        QStringLiteral("a b|ababab|2|2|  1.2|a  |\"b\\000\"|%|AB|ab|ba|one|two|script:1: bad "
                       "argument #1 to 'rep' (string "
                       "expected, got no value)|script:1: bad argument #2 to 'gsub' "
                       "(string/function/table expected)");
    EXPECT_EQ(LuaUtils::runChunk(L, fitting, QByteArray()).toList().value(0), QVariant(own));
    EXPECT_EQ(LuaUtils::runChunk(L, fitting, QByteArray(), 5000ms).toList().value(0),
              QVariant(own));
    // Without a budget nothing is refused.
    EXPECT_EQ(run("return #string.rep('ab', 2^20)").value(0), QVariant(double(1 << 21)));
    // A repetition never reaches past the run of characters its class matches, so common
    // patterns on long texts stay allowed: here %s* meets runs of two spaces at most.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "local s = '  ' .. string.rep('a b ', 20000) .. '  ' "
                                 "return #s:match('^%s*(.-)%s*$')",
                                 QByteArray(), 5000ms)
                  .toList()
                  .value(0),
              QVariant(79999.0));
}

// A string comparison is one instruction that runs through both strings: a run of comparisons of
// long strings must end within a few dozen of them past its budget, not hundreds. The strings are
// the host's here, as data that earlier runs kept would be.
TEST_F(LuaTest, ComparisonsOfLongStringsEndCloseToTheBudget)
{
    run("a = ('x'):rep(2^25) b = ('x'):rep(2^25 - 1) .. 'y'");
    // What one comparison costs on this machine now.
    const auto before = threadCpuTime();
    run("for i = 1, 10 do local _ = a < b end");
    const auto perComparison = (threadCpuTime() - before) / 10;
    // Repeated without end, so that only the budget ends it.
    QByteArray code = "while true do ";
    for (int i = 0; i < 100; ++i) {
        code += "if a < b then end ";
    }
    code += "end";
    const auto start = threadCpuTime();
    const QString message = errorOf(code.constData(), 100ms);
    const auto spent = threadCpuTime() - start;
    EXPECT_TRUE(message.startsWith("script exceeded its time budget")) << message.toStdString();
    // A comparison of two globals is four instructions (two loads, the comparison, its jump), so
    // one hook's count holds a quarter of a count's comparisons; the bound allows a whole count.
    EXPECT_LT(spent, 100ms + perComparison * LuaUtils::kBudgetHookCount)
        << "one comparison " << perComparison.count() / 1000 << " us, the run "
        << spent.count() / 1000 << " us";
}

// A library call that works a byte at a time on a long string is one call: a loop of them ends
// at the first call past the budget, and a call on more than 16 MiB is refused before its work.
// The strings are the host's, as data that earlier runs kept would be.
TEST_F(LuaTest, BytewiseStringCallsEndAtTheFirstCallPastTheBudget)
{
    run("big = ('x'):rep(2^24) bigger = ('x'):rep(2^25)");
    // What one call costs on this machine now.
    auto before = threadCpuTime();
    run("local _ = big:upper()");
    const auto perCall = threadCpuTime() - before;

    before = threadCpuTime();
    QString message = errorOf("while true do local _ = big:upper() end", 100ms);
    const auto spent = threadCpuTime() - before;
    EXPECT_TRUE(message.startsWith("script exceeded its time budget")) << message.toStdString();
    // The call under way when the budget ran out, and one more for a busy machine's noise.
    EXPECT_LT(spent, 100ms + 2 * perCall) << "one call " << perCall.count() / 1000
                                          << " us, the run " << spent.count() / 1000 << " us";

    const char *const refused[] = {
        "return #bigger:upper()",
        "return #bigger:lower()",
        "return #bigger:reverse()",
        "return #string.format('%s', bigger)",
        "return #string.format('%d %q', 1, big:sub(1, 2^22 + 1))",
    };
    for (const char *script : refused) {
        SCOPED_TRACE(script);
        before = threadCpuTime();
        message = errorOf(script, 5000ms);
        EXPECT_TRUE(message.startsWith("script exceeded its time budget of 5 s"))
            << message.toStdString();
        // Refused before the work, which would have cost twice a call on big.
        EXPECT_LT(threadCpuTime() - before, perCall);
    }
    EXPECT_EQ(
        LuaUtils::runChunk(L, "return #string.format('%q', big:sub(1, 2^21))", QByteArray(), 5000ms)
            .toList()
            .value(0),
        QVariant(double((1 << 21) + 2)));
}

} // namespace

namespace {

// Lua 5.1's matcher recurses once for every repeated item and capture, with no limit of its own:
// 100,000 of them overflow the stack and end the program, with or without a budget.
TEST_F(LuaTest, PatternsThatRecurseTooDeepAreRefused)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    const char *const calls[] = {
        "('b'):find(('a*'):rep(1e5))",
        "('b'):match(('a?'):rep(1e5))",
        "('b'):gsub(('a-'):rep(1e5), '')",
        "for w in ('b'):gmatch(('[a]+'):rep(1e5)) do end",
        "for w in ('b'):gfind(('()'):rep(1e5)) do end",
    };
    for (const char *call : calls) {
        SCOPED_TRACE(call);
        const QByteArray code = QByteArray("return pcall(function() ") + call + " end)";
        const QVariantList unbudgeted = LuaUtils::runChunk(L, code, QByteArray()).toList();
        ASSERT_EQ(unbudgeted.size(), 2);
        EXPECT_EQ(unbudgeted[0], QVariant(false));
        EXPECT_TRUE(unbudgeted[1].toString().endsWith("pattern too complex"))
            << unbudgeted[1].toString().toStdString();
        EXPECT_EQ(LuaUtils::runChunk(L, code, QByteArray(), 5000ms).toList(), unbudgeted);
    }
    // As deep as Lua 5.2 and later allow.
    EXPECT_EQ(run("return ('b'):find(('a*'):rep(199) .. 'b')").value(0), QVariant(1.0));
    EXPECT_EQ(run("return ('x'):rep(3):match('^(x*)' .. ('a?'):rep(150) .. '$')").value(0),
              QVariant(QStringLiteral("xxx")));
}

// The collector's settings outlive a run: a budgeted script may not stop the collector or make
// every allocation a full cycle for the host's later calls.
TEST_F(LuaTest, BudgetedScriptsKeepTheCollectorsSettings)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    const int stepMultiplier = lua_gc(L, LUA_GCSETSTEPMUL, 200);
    lua_gc(L, LUA_GCSETSTEPMUL, stepMultiplier);
    for (const char *option : {"stop", "setpause", "setstepmul"}) {
        SCOPED_TRACE(option);
        const QString message =
            errorOf(QByteArray("collectgarbage('") + option + "', 1e9)", 5000ms);
        EXPECT_TRUE(message.startsWith(
            QStringLiteral("script:1: bad argument #1 to 'collectgarbage' (option '%1' is not "
                           "allowed in a budgeted script)")
                .arg(QLatin1String(option))))
            << message.toStdString();
    }
    EXPECT_EQ(lua_gc(L, LUA_GCSETSTEPMUL, stepMultiplier), stepMultiplier);
    // Collecting, stepping and counting stay, and without a budget every option does.
    EXPECT_EQ(LuaUtils::runChunk(L,
                                 "collectgarbage() collectgarbage('step') "
                                 "return collectgarbage('count') > 0",
                                 QByteArray(), 5000ms)
                  .toList()
                  .value(0),
              QVariant(true));
    EXPECT_EQ(run("return collectgarbage('setstepmul', 300)").value(0),
              QVariant(double(stepMultiplier)));
    run("collectgarbage('setstepmul', 200)");
    EXPECT_TRUE(errorOf("collectgarbage('bogus')")
                    .startsWith("script:1: bad argument #1 to 'collectgarbage' (invalid option "
                                "'bogus')"));
}

// string.rep makes the empty string at once, whatever the count, as the library's own result.
TEST_F(LuaTest, RepetitionsOfTheEmptyStringCostNothing)
{
    ASSERT_EQ(lua_cpcall(L, &installBudgetedLibraries, nullptr), 0);
    const auto started = threadCpuTime();
    EXPECT_EQ(run("return string.rep('', 2^31 - 1) .. string.rep('', -5) .. ('ab'):rep(0) .. "
                  "('ab'):rep(2)")
                  .value(0),
              QVariant(QStringLiteral("abab")));
    EXPECT_LT(threadCpuTime() - started, 1s);
}

} // namespace
