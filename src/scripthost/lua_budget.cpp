#include "scripthost/lua_budget.h"

#include "toval/logger.h"
#include "scripthost/lua_budgeted_library.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_library.h"
#include "scripthost/lua_loading.h"

extern "C" {
#include <lauxlib.h>
}

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

namespace LuaUtils {
namespace {

// Every state made by newState refuses to grow beyond this, so that a runaway script gets a
// memory error instead of taking the machine's memory.
constexpr std::size_t kStateMemoryCeiling = std::size_t(1) << 30;
// A budgeted run may grow its state by this much.
constexpr std::size_t kBudgetMemory = std::size_t(64) << 20;
// Budgeted runs together may leave this much more live data in their state than they found
// (globals they made or filled); past it the state refuses further budgeted runs.
constexpr std::int64_t kKeptMemory = std::int64_t(64) << 20;

// ---- memory

// The allocator's record of one state made by newState.
struct MemoryAccount
{
    std::size_t used = 0;
    std::size_t ceiling = kStateMemoryCeiling;
    // Live bytes that budgeted runs added to the state, net of what they freed.
    std::int64_t keptByBudgetedRuns = 0;
    // Live bytes before the first budgeted run, -1 before it: what the runs keep cannot be more
    // than the state has grown since, so data that the host freed counts no longer.
    std::int64_t liveBeforeBudgetedRuns = -1;
    // Growths refused so far, for a host that swallows the memory errors of its own calls.
    std::uint64_t refusals = 0;
    // Hash parts refused for their size, and growths refused past a budget's deadline
    // (DeadlineScope), so far.
    std::uint64_t hashPartRefusals = 0;
    std::uint64_t deadlineRefusals = 0;
    // Bytes the state held when the first budgeted run or host call on it began, -1 before: the
    // data all of them keep together, whoever holds it, is bounded against it.
    std::int64_t baseline = -1;
    // A host call is blamed for the state's data (keptMemory) once it holds more than this beyond
    // the baseline: kKeptMemory, raised to what budgeted runs left and what stayed after a hook
    // was switched off for it (data in globals, which only a reload frees), so that a call never
    // answers for data that others keep.
    std::int64_t hookAllowance = kKeptMemory;
};

// Data a hook may add beyond what others left in the state before it is blamed: the state's own
// bookkeeping moves by less.
constexpr std::int64_t kHookSlack = std::int64_t(1) << 20;

// After a full collection: whatever the state keeps now is no host call's doing.
void settleHookAllowance(MemoryAccount *account)
{
    if (account && account->baseline >= 0) {
        account->hookAllowance = std::max(
            account->hookAllowance, std::int64_t(account->used) - account->baseline + kHookSlack);
    }
}

// Sets the state's baseline at its first budgeted run or call unless the host settled it
// (settleMemoryBaseline); the allocator's count, garbage and all, so that it never needs a
// collection on a thread that may be a suspended coroutine.
void markBaseline(MemoryAccount *account)
{
    if (account && account->baseline < 0) {
        account->baseline = std::int64_t(account->used);
    }
}

// ---- hash parts

// The bytes of one node of a table's hash part, as the Lua library in use lays it out (40 on
// this platform): measured from the library, whose headers do not tell it. A new hash part is
// one new block of a power of two of nodes.
std::size_t measureHashNodeBytes()
{
    struct Sizes
    {
        std::size_t lastNewBlock = 0;
        std::size_t ofFour = 0;
        std::size_t ofEight = 0;
    };
    const lua_Alloc recording = [](void *ud, void *block, std::size_t, std::size_t newSize) {
        if (newSize == 0) {
            std::free(block);
            return static_cast<void *>(nullptr);
        }
        if (!block) {
            static_cast<Sizes *>(ud)->lastNewBlock = newSize;
        }
        return std::realloc(block, newSize);
    };
    Sizes sizes;
    lua_State *L = lua_newstate(recording, &sizes);
    if (!L) {
        return 0;
    }
    // The table first, then its hash part: the last new block of each call is the hash part.
    const lua_CFunction make = [](lua_State *S) {
        auto *made = static_cast<Sizes *>(lua_touserdata(S, 1));
        auto *recorded = static_cast<Sizes *>(lua_touserdata(S, 2));
        lua_createtable(S, 0, 4);
        made->ofFour = recorded->lastNewBlock;
        lua_createtable(S, 0, 8);
        made->ofEight = recorded->lastNewBlock;
        return 0;
    };
    Sizes made;
    lua_pushcfunction(L, make);
    lua_pushlightuserdata(L, &made);
    lua_pushlightuserdata(L, &sizes);
    const int status = lua_pcall(L, 2, 0, 0);
    lua_close(L);
    const bool consistent = status == 0 && made.ofEight > made.ofFour &&
                            made.ofEight == 2 * made.ofFour && made.ofFour % 4 == 0;
    return consistent ? made.ofFour / 4 : 0;
}

// 0 when the library's layout could not be told: no hash part is refused then.
std::size_t hashNodeBytes()
{
    static const std::size_t bytes = measureHashNodeBytes();
    return bytes;
}

// A new block of this size is a hash part of more than kMaxHashNodes nodes, or something else of
// exactly that size (a string of 40 * 2^k - 25 bytes, an array part of 2.5 * 2^k slots), which
// budgeted scripts cannot then make either.
bool isOversizedHashPart(std::size_t bytes)
{
    const std::size_t node = hashNodeBytes();
    // Most blocks are far smaller: they are told apart by a comparison, without a division.
    if (node == 0 || bytes <= kMaxHashNodes * node || bytes % node != 0) {
        return false;
    }
    const std::size_t nodes = bytes / node;
    return nodes > kMaxHashNodes && (nodes & (nodes - 1)) == 0;
}

void *countingAllocator(void *ud, void *block, std::size_t oldSize, std::size_t newSize)
{
    auto *account = static_cast<MemoryAccount *>(ud);
    if (newSize == 0) {
        std::free(block);
        account->used -= oldSize;
        return nullptr;
    }
    // Lua counts on shrinking never failing; only growth is refused.
    if (newSize > oldSize) {
        if (account->used - oldSize + newSize > account->ceiling) {
            ++account->refusals;
            return nullptr;
        }
        if (DeadlineScope *scope = DeadlineScope::activeFor(ud)) {
            if (!scope->mayGrow()) {
                ++account->deadlineRefusals;
                return nullptr;
            }
            if (!block && isOversizedHashPart(newSize)) {
                ++account->hashPartRefusals;
                return nullptr;
            }
        }
    }
    void *grown = std::realloc(block, newSize);
    if (grown) {
        account->used = account->used - oldSize + newSize;
    }
    return grown;
}

// The account of a state made by newState, null for any other state.
MemoryAccount *accountOf(lua_State *L)
{
    void *ud = nullptr;
    return lua_getallocf(L, &ud) == &countingAllocator ? static_cast<MemoryAccount *>(ud) : nullptr;
}

int panicFunction(lua_State *L)
{
    Log::rootLogger()->log(Log::Level::Critical,
                           QStringLiteral("Unprotected Lua error: %1").arg(errorText(L, -1)));
    return 0; // Lua then aborts the program
}

int collectGarbageProtected(lua_State *L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}

// A full collection, protected: Lua raises errors of finalisers from inside it.
void collectGarbage(lua_State *L)
{
    if (lua_cpcall(L, &collectGarbageProtected, nullptr) != 0) {
        lua_pop(L, 1);
    }
}

// Counts what one budgeted run leaves in its state: the live data after a full collection,
// against the live data before it. The state's own hooks run between budgeted runs, so their
// data is never counted.
class KeptMemoryScope
{
public:
    // Throws LuaError when earlier runs have kept more than they may.
    KeptMemoryScope(lua_State *L, MemoryAccount *account) : m_L(L), m_account(account)
    {
        if (!m_account) {
            return;
        }
        collectGarbage(L);
        const auto live = std::int64_t(m_account->used);
        markBaseline(m_account);
        if (m_account->liveBeforeBudgetedRuns < 0) {
            m_account->liveBeforeBudgetedRuns = live;
        }
        m_account->keptByBudgetedRuns =
            std::min(m_account->keptByBudgetedRuns,
                     std::max<std::int64_t>(0, live - m_account->liveBeforeBudgetedRuns));
        // What hooks keep counts too: a hook switched off for it may leave its data in globals.
        const std::int64_t kept =
            std::max(m_account->keptByBudgetedRuns, live - m_account->baseline);
        if (kept > kKeptMemory) {
            constexpr std::int64_t kMegabyte = std::int64_t(1) << 20;
            const QString message =
                QStringLiteral("script state full: earlier scripts keep %1 MB in it, more than "
                               "the %2 MB allowed; reload the script to free it")
                    .arg((kept + kMegabyte - 1) / kMegabyte)
                    .arg(kKeptMemory / kMegabyte);
            m_account = nullptr;
            throw LuaError(message);
        }
        m_before = m_account->used;
    }
    ~KeptMemoryScope()
    {
        if (!m_account) {
            return;
        }
        collectGarbage(m_L);
        m_account->keptByBudgetedRuns =
            std::max<std::int64_t>(0, m_account->keptByBudgetedRuns +
                                          std::int64_t(m_account->used) - std::int64_t(m_before));
        settleHookAllowance(m_account);
    }
    KeptMemoryScope(const KeptMemoryScope &) = delete;
    KeptMemoryScope &operator=(const KeptMemoryScope &) = delete;

private:
    lua_State *m_L;
    MemoryAccount *m_account; // the state's, which outlives the run
    std::size_t m_before = 0;
};

int installBudgetedLibrariesProtected(lua_State *L)
{
    installBudgetedLibraries(L);
    return 0;
}

} // namespace

std::size_t lowerMemoryCeiling(lua_State *L)
{
    MemoryAccount *account = accountOf(L);
    if (!account) {
        return 0;
    }
    markBaseline(account);
    const std::size_t found = account->ceiling;
    account->ceiling = std::min(found, account->used + kBudgetMemory);
    return found;
}

void settleMemoryBaseline(lua_State *L)
{
    MemoryAccount *account = accountOf(L);
    if (account) {
        collectGarbage(L);
        account->baseline = std::int64_t(account->used);
        account->hookAllowance = kKeptMemory;
    }
}

std::int64_t keptMemory(lua_State *L)
{
    MemoryAccount *account = accountOf(L);
    if (!account || account->baseline < 0) {
        return 0;
    }
    const auto limit = account->baseline + account->hookAllowance;
    // The allocator's count holds garbage too: within the limit, the live data is.
    if (std::int64_t(account->used) <= limit) {
        return 0;
    }
    collectGarbage(L);
    const auto kept = std::int64_t(account->used) - account->baseline;
    return kept > account->hookAllowance ? kept : 0;
}

void hookSwitchedOffForMemory(lua_State *L)
{
    MemoryAccount *account = accountOf(L);
    if (account) {
        collectGarbage(L);
        settleHookAllowance(account);
    }
}

void restoreMemoryCeiling(lua_State *L, std::size_t ceiling)
{
    MemoryAccount *account = accountOf(L);
    if (account && ceiling != 0) {
        account->ceiling = ceiling;
    }
}

// A budgeted run and a host's call keep their budget in one kind of scope, innermost first.

bool budgetActive(lua_State *)
{
    return CallBudgetScope::activeHook() != nullptr;
}

int overrunBudget(lua_State *L)
{
    return CallBudgetScope::overrun(L);
}

bool budgetSpent(lua_State *)
{
    return CallBudgetScope::spent();
}

lua_Hook activeBudgetHook(lua_State *)
{
    return CallBudgetScope::activeHook();
}

namespace {

// The budget of one budgeted run, and the allocator's counts it reads.
struct BudgetedRun
{
    const MemoryAccount *account; // the state's, null for one not made by newState
    std::optional<CallBudgetScope> scope;

    // Growths the allocator refused, up to now.
    std::uint64_t refusals() const { return account ? account->refusals : 0; }
    // Hash parts the allocator refused for their size, up to now.
    std::uint64_t hashPartRefusals() const { return account ? account->hashPartRefusals : 0; }
};

// Runs a chunk as runChunk describes. A budget given holds, with its memory ceiling, until the
// results or the error value are text: their __tostring is the script's own, and may not take
// more memory than the run could; a conversion that reaches the ceiling ends the run with the
// memory budget error.
QVariant runChunkWith(lua_State *L, const QByteArray &code, QByteArray chunkName,
                      BudgetedRun *budgeted)
{
    if (!L || code.isNull()) {
        return {};
    }
    if (chunkName.isEmpty()) {
        chunkName = "=script";
    }
    if (!chunkName.endsWith('\0')) {
        chunkName.append('\0');
    }
    const StackScope stack(L);
    int status = 0;
    QVariantList results;
    QString failure;
    bool conversionRefused = false;
    // All of it in protected mode: pushing the handler or converting a result may raise (memory),
    // and no Lua error may unwind through this function's C++ objects.
    auto run = [&](lua_State *S) {
        int handler = pushTraceback(S) ? lua_gettop(S) : 0;
        // Lua runs the handler with hooks off after the budget error: under a budget only the
        // library's traceback (a C function) may run there, never one a script put in its place.
        if (handler != 0 && budgeted && !lua_iscfunction(S, handler)) {
            lua_pop(S, 1);
            handler = 0;
        }
        status = loadText(S, code.constData(), std::size_t(code.size()), chunkName.constData());
        if (status == 0) {
            status = lua_pcall(S, 0, LUA_MULTRET, handler);
        }
        // The conversions are the host's work, past the deadline too (a __tostring they call
        // meets the budget's hook). They swallow the memory errors of a __tostring, so the
        // allocator's count tells whether one reached the ceiling.
        DeadlineScope::setHostWork(true);
        const std::uint64_t refusedBefore = budgeted ? budgeted->refusals() : 0;
        if (status != 0) {
            failure = errorText(S, -1);
        } else {
            for (int i = handler + 1; i <= lua_gettop(S); ++i) {
                results.append(toVariant(S, i));
            }
        }
        conversionRefused = budgeted && budgeted->refusals() != refusedBefore;
    };
    const std::uint64_t hashPartsBefore = budgeted ? budgeted->hashPartRefusals() : 0;
    const int called = protectedCall(L, run);
    DeadlineScope::setHostWork(false);
    // Past its deadline the state grew no more: whatever failed then, the budget was spent.
    QString overrun;
    if (budgeted) {
        if (budgeted->scope->refusedGrowth()) {
            overrun = QString::fromUtf8(budgeted->scope->message());
        }
        // Hooks and the memory ceiling are put back before the host's own unprotected calls.
        budgeted->scope.reset();
    }
    if (called == 0 && status == 0 && !conversionRefused && overrun.isNull()) {
        return results;
    }
    if (!overrun.isNull()) {
        throw LuaError(overrun);
    }
    // The same under a host's call budget.
    if (!budgeted && (called != 0 || status != 0)) {
        if (const char *message = CallBudgetScope::growthRefusedMessage()) {
            throw LuaError(QString::fromUtf8(message));
        }
    }
    const bool memoryError = status == LUA_ERRMEM || called == LUA_ERRMEM;
    if (budgeted && memoryError && budgeted->hashPartRefusals() != hashPartsBefore) {
        throw LuaError(QStringLiteral("script exceeded its table budget: at most %1 keys in the "
                                      "hash part of a table")
                           .arg(kMaxHashNodes));
    }
    if (budgeted && (memoryError || conversionRefused)) {
        throw LuaError(
            QStringLiteral("script exceeded its memory budget of %1 MB").arg(kBudgetMemory >> 20));
    }
    // A failure of the protected call itself is a memory error or a C++ exception's message:
    // text, whose conversion runs no script.
    throw LuaError(called != 0 ? errorText(L, -1) : failure);
}

} // namespace

namespace {

thread_local NewStateWatch *t_newStateWatch = nullptr;

} // namespace

NewStateWatch::NewStateWatch()
{
    t_newStateWatch = this;
}

NewStateWatch::~NewStateWatch()
{
    t_newStateWatch = nullptr;
}

std::shared_ptr<lua_State> newState()
{
    return newState(kStateMemoryCeiling);
}

std::shared_ptr<lua_State> newState(std::size_t ceiling)
{
    // Measured here, before any budgeted allocation asks for it.
    hashNodeBytes();
    auto account = std::make_unique<MemoryAccount>();
    account->ceiling = std::min(ceiling, kStateMemoryCeiling);
    lua_State *L = lua_newstate(&countingAllocator, account.get());
    if (!L) {
        return {};
    }
    lua_atpanic(L, &panicFunction);
    const auto close = [](lua_State *state) {
        void *ud = nullptr;
        lua_getallocf(state, &ud);
        lua_close(state);
        delete static_cast<MemoryAccount *>(ud);
    };
    try {
        std::shared_ptr<lua_State> state(L, close);
        account.release();
        if (t_newStateWatch) {
            t_newStateWatch->m_last = L;
        }
        return state;
    } catch (const std::bad_alloc &) {
        lua_close(L);
        throw;
    }
}

QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName)
{
    return runChunkWith(L, code, std::move(chunkName), nullptr);
}

QVariant runChunk(lua_State *L, const QByteArray &code, QByteArray chunkName,
                  std::chrono::milliseconds budget)
{
    if (!L || code.isNull()) {
        return {};
    }
    if (!hasBudgetedLibraries(L) &&
        lua_cpcall(L, &installBudgetedLibrariesProtected, nullptr) != 0) {
        const QString message = errorText(L, -1);
        lua_pop(L, 1);
        throw LuaError(message);
    }
    MemoryAccount *account = accountOf(L);
    const KeptMemoryScope kept(L, account);
    // Kept through the conversion of the results, which may run __tostring of the chunk.
    BudgetedRun budgeted{account, std::nullopt};
    budgeted.scope.emplace(L, budget, "script", CallBudgetScope::Kind::Chunk);
    return runChunkWith(L, code, std::move(chunkName), &budgeted);
}

} // namespace LuaUtils
