// What a time budget costs the scripts it guards: chunks that allocate, call and build tables run
// under runChunk's budget, and a hook's call under a CallBudgetScope, in a state made as the
// hosts make theirs.
#include "scripthost/lua_budget.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_loading.h"
#include "scripthost/lua_protected.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

using namespace std::chrono_literals;

std::shared_ptr<lua_State> scriptState()
{
    std::shared_ptr<lua_State> state = LuaUtils::newState();
    auto open = [](lua_State *L) { LuaUtils::openScriptLibraries(L, "traceback"); };
    LuaUtils::protectedCall(state.get(), open);
    return state;
}

void runBudgeted(benchmark::State &bench, const char *chunk)
{
    const std::shared_ptr<lua_State> state = scriptState();
    for (auto _ : bench) {
        benchmark::DoNotOptimize(LuaUtils::runChunk(state.get(), chunk, "bench", 5000ms));
    }
}

// Every iteration allocates: a table and a string each.
void BM_BudgetedAllocations(benchmark::State &bench)
{
    runBudgeted(bench, "local t = {} for i = 1, 20000 do t[i] = {'x' .. i} end return #t");
}
BENCHMARK(BM_BudgetedAllocations)->Unit(benchmark::kMillisecond);

// Every iteration calls a Lua function and a library function.
void BM_BudgetedCalls(benchmark::State &bench)
{
    runBudgeted(bench, "local function f(x) return math.floor(x / 2) end "
                       "local n = 0 for i = 1, 100000 do n = n + f(i) end return n");
}
BENCHMARK(BM_BudgetedCalls)->Unit(benchmark::kMillisecond);

// The library calls whose arguments the budgeted libraries check: appends, substrings, select.
void BM_BudgetedLibraryCalls(benchmark::State &bench)
{
    runBudgeted(bench, "local t = {} for i = 1, 20000 do table.insert(t, ('abc'):sub(2, 3)) "
                       "t[#t] = select(2, i, t[#t]) end return #t");
}
BENCHMARK(BM_BudgetedLibraryCalls)->Unit(benchmark::kMillisecond);

// A table of string keys grows through every size of its hash part up to 8,192.
void BM_BudgetedHashTable(benchmark::State &bench)
{
    runBudgeted(bench, "local t = {} for i = 1, 8000 do t['k' .. i] = i end return t.k1");
}
BENCHMARK(BM_BudgetedHashTable)->Unit(benchmark::kMillisecond);

// A hook's call as the hosts make it: a call budget around one protected call of a small Lua
// function.
void BM_HookCallUnderCallBudget(benchmark::State &bench)
{
    const std::shared_ptr<lua_State> state = scriptState();
    lua_State *L = state.get();
    LuaUtils::runChunk(L, "function hook(x) return x + 1 end", "bench");
    for (auto _ : bench) {
        const LuaUtils::CallBudgetScope budget(L, 5000ms, "hook");
        lua_getglobal(L, "hook");
        lua_pushnumber(L, 1.0);
        lua_pcall(L, 1, 1, 0);
        benchmark::DoNotOptimize(lua_tonumber(L, -1));
        lua_pop(L, 1);
    }
}
BENCHMARK(BM_HookCallUnderCallBudget)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
