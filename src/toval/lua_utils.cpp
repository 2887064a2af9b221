#include "toval/lua_utils.h"

#include "toval/errors.h"
#include "toval/logger.h"
#include "toval/lua_limits.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <QDir>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace LuaUtils {
namespace {

constexpr char kNamedVectorMeta[] = "named_vector_2";
constexpr char kVectorMeta[] = "vector";
constexpr int kInfoLevel = 6;
// Instructions between two looks at the clock; a look costs far less than 1000 instructions.
constexpr int kBudgetHookCount = 1000;
// Every state made by newState refuses to grow beyond this, so that a runaway script gets a
// memory error instead of taking the machine's memory.
constexpr std::size_t kStateMemoryCeiling = std::size_t(1) << 30;
// A budgeted run may grow its state by this much.
constexpr std::size_t kBudgetMemory = std::size_t(64) << 20;
// In a budgeted run: the longest string that string.rep may make, and the most work (see
// patternWork) that one pattern call may need; at 2e9 units the slowest patterns measured took
// 0.4 s.
constexpr double kBudgetedStringBytes = double(std::size_t(16) << 20);
constexpr double kBudgetedPatternWork = 2e9;

// Pushes a box holding T(args...) with a fresh metatable holding only __gc. The metatable is
// made first, so that once the value exists nothing can raise before its __gc is in place.
template <typename T, typename... Args> T *pushBox(lua_State *L, Args &&...args)
{
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, &collectBox<T>);
    lua_setfield(L, -2, "__gc");
    T *value = newBox<T>(L, std::forward<Args>(args)...);
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    return value;
}

// ---- log function

int logFunction(lua_State *L)
{
    const int argc = lua_gettop(L);
    if (argc != 1 && argc != 2) {
        return luaL_error(L, "function accepts exacly one or two arguments");
    }
    std::size_t nameLength = 0;
    const char *levelName = argc == 2 ? luaL_checklstring(L, 1, &nameLength) : nullptr;
    std::size_t messageLength = 0;
    const char *message = luaL_checklstring(L, argc, &messageLength);
    Box<Log::Logger> *box = boxAt<Log::Logger>(L, lua_upvalueindex(1));
    if (!box) {
        return luaL_error(L, "invalid argument");
    }
    if (!LogLimitScope::admitLine(messageLength)) {
        return 0;
    }

    const int results = runGuarded(L, [&] {
        int level = kInfoLevel;
        if (levelName) {
            const QString name = QString::fromUtf8(levelName, int(nameLength));
            level = Log::levelFromName(name);
            if (level < 0) {
                pushText(L, QStringLiteral("invalid log level: %1").arg(name));
                return kRaise;
            }
        }
        box->get()->log(level, QString::fromUtf8(message, int(messageLength)));
        return 0;
    });
    return returnOrRaise(L, results);
}

// ---- vector userdata

void pushMetatable(lua_State *L, const char *name, lua_CFunction index, lua_CFunction newIndex)
{
    if (luaL_newmetatable(L, name)) {
        lua_pushcfunction(L, index);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, newIndex);
        lua_setfield(L, -2, "__newindex");
    }
}

constexpr int kNameAbsent = -2;

// Index of name in the hash, kNameAbsent when absent (or stored as negative); kRaise (with a
// message pushed) on failure.
int lookupName(lua_State *L, const NameIndex &names, const char *name, std::size_t length)
{
    return runGuarded(L, [&] {
        const int index = names.value(QByteArray(name, int(length)), -1);
        return index < 0 ? kNameAbsent : index;
    });
}

bool inRange(const Values *values, lua_Integer index)
{
    return values && index >= 0 && std::size_t(index) < values->size();
}

int namedVectorIndex(lua_State *L)
{
    if (lua_gettop(L) != 2) {
        return luaL_error(L, "function accepts exacly two argument");
    }
    auto *data = static_cast<NamedVectorData *>(luaL_checkudata(L, 1, kNamedVectorMeta));
    std::size_t length = 0;
    const char *name = luaL_checklstring(L, 2, &length);
    if (!data || !name) {
        return luaL_error(L, "invalid argument");
    }
    if (!data->names || !data->values) {
        lua_pushnil(L);
        return 1;
    }
    const int index = lookupName(L, *data->names, name, length);
    if (index == kRaise) {
        return lua_error(L);
    }
    if (index == kNameAbsent || !inRange(data->values, index)) {
        lua_pushnil(L);
    } else {
        lua_pushnumber(L, data->values->data()[std::size_t(index)]);
    }
    return 1;
}

int namedVectorNewIndex(lua_State *L)
{
    if (lua_gettop(L) != 3) {
        return luaL_error(L, "function accepts exacly three arguments");
    }
    auto *data = static_cast<NamedVectorData *>(luaL_checkudata(L, 1, kNamedVectorMeta));
    std::size_t length = 0;
    const char *name = luaL_checklstring(L, 2, &length);
    const lua_Number value = luaL_checknumber(L, 3);
    if (!data || !name) {
        return luaL_error(L, "invalid argument");
    }
    if (!data->names || !data->values) {
        return luaL_error(L, "value not available");
    }
    const int index = lookupName(L, *data->names, name, length);
    if (index == kRaise) {
        return lua_error(L);
    }
    if (index == kNameAbsent) {
        return luaL_error(L, "invalid parameter name");
    }
    if (!inRange(data->values, index)) {
        return luaL_error(L, "value not available");
    }
    data->values->data()[std::size_t(index)] = value;
    return 0;
}

int vectorIndex(lua_State *L)
{
    if (lua_gettop(L) != 2) {
        return luaL_error(L, "function accepts exacly two arguments");
    }
    auto *data = static_cast<VectorData *>(luaL_checkudata(L, 1, kVectorMeta));
    const lua_Integer index = luaL_checkinteger(L, 2);
    if (!data) {
        return luaL_error(L, "invalid argument");
    }
    if (inRange(data->values, index)) {
        lua_pushnumber(L, data->values->data()[std::size_t(index)]);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int vectorNewIndex(lua_State *L)
{
    if (lua_gettop(L) != 3) {
        return luaL_error(L, "function accepts exacly three arguments");
    }
    auto *data = static_cast<VectorData *>(luaL_checkudata(L, 1, kVectorMeta));
    const lua_Integer index = luaL_checkinteger(L, 2);
    const lua_Number value = luaL_checknumber(L, 3);
    if (!data) {
        return luaL_error(L, "invalid argument");
    }
    if (!inRange(data->values, index)) {
        return luaL_error(L, "value not available");
    }
    data->values->data()[std::size_t(index)] = value;
    return 0;
}

// ---- require

struct RequireState
{
    explicit RequireState(const std::shared_ptr<Toval::PackLoader> &p) : pack(p) {}

    std::shared_ptr<Toval::PackLoader> pack;
    std::vector<QString> folders; // folder of each require call in progress, innermost last
};

// Upvalues of the require closure.
const int kRequireStateUpvalue = lua_upvalueindex(1);
const int kStatusUpvalue = lua_upvalueindex(2);
const int kResultUpvalue = lua_upvalueindex(3);

QString withSlash(const QString &folder)
{
    return folder.isEmpty() || folder.endsWith(QLatin1Char('/')) ? folder
                                                                 : folder + QLatin1Char('/');
}

QString nextFolder(const std::vector<QString> &folders, const QString &folderPart)
{
    if (folders.empty()) {
        return withSlash(folderPart);
    }
    if (folderPart.isEmpty()) {
        return folders.back();
    }
    if (folderPart.startsWith(QLatin1Char('/'))) {
        return withSlash(folderPart);
    }
    return withSlash(folders.back() + folderPart);
}

// Pops the folder pushed by one require call however the call ends.
class FolderScope
{
public:
    FolderScope(std::vector<QString> &folders, QString folder) : m_folders(folders)
    {
        m_folders.push_back(std::move(folder));
    }
    ~FolderScope() { m_folders.pop_back(); }
    FolderScope(const FolderScope &) = delete;
    FolderScope &operator=(const FolderScope &) = delete;

private:
    std::vector<QString> &m_folders; // owned by the require state, which outlives the call
};

int requireModule(lua_State *L, RequireState &state, const char *argument, std::size_t length)
{
    const QString text = QString::fromUtf8(argument, int(length));
    const int lastSlash = text.lastIndexOf(QLatin1Char('/'));
    const QString folderPart = text.left(lastSlash + 1);
    const QString filePart = text.mid(lastSlash + 1);

    // The module's own requires may grow the folder stack, so keep no reference into it.
    FolderScope folderScope(state.folders, nextFolder(state.folders, folderPart));
    const QString modulePath = QDir::cleanPath(state.folders.back() + filePart);
    if (!Toval::isConfinedPath(modulePath)) {
        pushText(
            L,
            QStringLiteral("module path '%1' is outside the instrument package").arg(modulePath));
        return kRaise;
    }
    const QByteArray key = modulePath.toUtf8();

    pushBytes(L, key);
    lua_rawget(L, kStatusUpvalue);
    if (lua_isboolean(L, -1)) {
        const bool loaded = lua_toboolean(L, -1);
        lua_pop(L, 1);
        if (!loaded) {
            pushText(L, QStringLiteral("cyclic require detected for '%1'").arg(modulePath));
            return kRaise;
        }
        pushBytes(L, key);
        lua_rawget(L, kResultUpvalue);
        return 1;
    }
    lua_pop(L, 1);

    const QByteArray code = state.pack->readFile(modulePath);

    pushBytes(L, key);
    lua_pushboolean(L, 0);
    lua_rawset(L, kStatusUpvalue);

    const QByteArray chunkName = "=instrument/" + modulePath.toLatin1();
    int status = loadText(L, code.constData(), std::size_t(code.size()), chunkName.constData());
    if (status == 0) {
        status = lua_pcall(L, 0, 1, 0);
    }
    pushBytes(L, key);
    if (status != 0) {
        // Forgotten, so that a later require tries again.
        lua_pushnil(L);
        lua_rawset(L, kStatusUpvalue);
        return kRaise; // the error value is on top
    }
    lua_pushboolean(L, 1);
    lua_rawset(L, kStatusUpvalue);
    pushBytes(L, key);
    lua_pushvalue(L, -2);
    lua_rawset(L, kResultUpvalue);
    return 1;
}

int requireFunction(lua_State *L)
{
    if (lua_gettop(L) != 1) {
        return luaL_error(L, "function accepts exacly one argument");
    }
    std::size_t length = 0;
    const char *argument = luaL_checklstring(L, 1, &length);
    Box<RequireState> *box = boxAt<RequireState>(L, kRequireStateUpvalue);
    if (!box) {
        return luaL_error(L, "invalid argument");
    }
    const int results =
        runGuarded(L, [&] { return requireModule(L, *box->get(), argument, length); });
    return returnOrRaise(L, results);
}

// ---- memory

// The allocator's record of one state made by newState.
struct MemoryAccount
{
    std::size_t used = 0;
    std::size_t ceiling = kStateMemoryCeiling;
};

void *countingAllocator(void *ud, void *block, std::size_t oldSize, std::size_t newSize)
{
    auto *account = static_cast<MemoryAccount *>(ud);
    if (newSize == 0) {
        std::free(block);
        account->used -= oldSize;
        return nullptr;
    }
    // Lua counts on shrinking never failing; only growth is refused.
    if (newSize > oldSize && account->used - oldSize + newSize > account->ceiling) {
        return nullptr;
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
    return lua_getallocf(L, &ud) == &countingAllocator ? static_cast<MemoryAccount *>(ud)
                                                       : nullptr;
}

int panicFunction(lua_State *L)
{
    Log::rootLogger()->log(2, QStringLiteral("Unprotected Lua error: %1").arg(errorText(L, -1)));
    return 0; // Lua then aborts the program
}

// Lowers the state's memory ceiling for a budgeted call and puts it back.
class MemoryBudgetScope
{
public:
    explicit MemoryBudgetScope(lua_State *L) : m_account(accountOf(L))
    {
        if (m_account) {
            m_saved = m_account->ceiling;
            m_account->ceiling = std::min(m_saved, m_account->used + kBudgetMemory);
        }
    }
    ~MemoryBudgetScope() { lift(); }
    MemoryBudgetScope(const MemoryBudgetScope &) = delete;
    MemoryBudgetScope &operator=(const MemoryBudgetScope &) = delete;

    // Puts the ceiling back early, before the host's own unprotected calls.
    void lift()
    {
        if (m_account) {
            m_account->ceiling = m_saved;
            m_account = nullptr;
        }
    }

private:
    MemoryAccount *m_account; // the state's, which outlives the call
    std::size_t m_saved = 0;
};

// ---- time budget

struct Budget
{
    bool active = false;
    std::chrono::steady_clock::time_point deadline;
    char message[96] = {};
};

const char kBudgetKey = 0;

// The state's budget record, kept in the registry; made on first use when create is set.
Budget *budgetOf(lua_State *L, bool create)
{
    lua_pushlightuserdata(L, const_cast<char *>(&kBudgetKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    auto *budget = static_cast<Budget *>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    if (budget || !create) {
        return budget;
    }
    lua_pushlightuserdata(L, const_cast<char *>(&kBudgetKey));
    budget = new (lua_newuserdata(L, sizeof(Budget))) Budget;
    lua_rawset(L, LUA_REGISTRYINDEX);
    return budget;
}

void budgetHook(lua_State *L, lua_Debug *)
{
    const Budget *budget = budgetOf(L, false);
    if (!budget || !budget->active) {
        // A coroutine made during a budgeted run inherited the hook; it has no use for it now.
        lua_sethook(L, nullptr, 0, 0);
        return;
    }
    if (std::chrono::steady_clock::now() >= budget->deadline) {
        // From now on every instruction raises the error again, so a script that catches it
        // with pcall ends at the first instruction it runs outside that pcall.
        lua_sethook(L, &budgetHook, LUA_MASKCOUNT, 1);
        luaL_error(L, "%s", budget->message);
    }
}

bool budgetActive(lua_State *L)
{
    const Budget *budget = budgetOf(L, false);
    return budget && budget->active;
}

// Ends the budgeted run at once, as a spent budget does: a library call that would outlast the
// budget is refused before it starts. Call only while a budget is active.
int overrunBudget(lua_State *L)
{
    Budget *budget = budgetOf(L, false);
    budget->deadline = std::chrono::steady_clock::now();
    lua_sethook(L, &budgetHook, LUA_MASKCOUNT, 1);
    // Without a position, as the hook raises it.
    lua_pushstring(L, budget->message);
    return lua_error(L);
}

QByteArray budgetText(std::chrono::milliseconds budget)
{
    const auto ms = budget.count();
    return ms % 1000 == 0 ? QByteArray::number(qint64(ms / 1000)) + " s"
                          : QByteArray::number(qint64(ms)) + " ms";
}

// Installs the budget hook for one run and puts back the hook and budget found before.
class BudgetScope
{
public:
    BudgetScope(lua_State *L, std::chrono::milliseconds budget)
        : m_L(L), m_hook(lua_gethook(L)), m_mask(lua_gethookmask(L)), m_count(lua_gethookcount(L)),
          m_budget(budgetOf(L, true)), m_saved(*m_budget)
    {
        m_budget->active = true;
        m_budget->deadline = std::chrono::steady_clock::now() + budget;
        const QByteArray message = "script exceeded its time budget of " + budgetText(budget);
        qstrncpy(m_budget->message, message.constData(), sizeof m_budget->message);
        lua_sethook(L, &budgetHook, LUA_MASKCOUNT, kBudgetHookCount);
    }
    ~BudgetScope()
    {
        lua_sethook(m_L, m_hook, m_mask, m_count);
        *m_budget = m_saved;
    }
    BudgetScope(const BudgetScope &) = delete;
    BudgetScope &operator=(const BudgetScope &) = delete;

private:
    lua_State *m_L;
    lua_Hook m_hook;
    int m_mask;
    int m_count;
    Budget *m_budget; // lives in the registry as long as the state
    Budget m_saved;
};

// ---- coroutines under a budget
//
// Lua hooks are per thread. A coroutine made before a budgeted run has no budget hook, so the
// coroutine library's resume and wrap are replaced by these equivalents, which give the resumed
// thread the budget hook for the length of the resume while a budget is active.

const char kBudgetedCoroutinesKey = 0;

enum CoroutineStatus
{
    kRunning,
    kSuspended,
    kNormal,
    kDead
};

CoroutineStatus coroutineStatus(lua_State *L, lua_State *co)
{
    if (L == co) {
        return kRunning;
    }
    switch (lua_status(co)) {
    case LUA_YIELD:
        return kSuspended;
    case 0: {
        lua_Debug ar;
        if (lua_getstack(co, 0, &ar) > 0) {
            return kNormal; // it resumed another coroutine
        }
        return lua_gettop(co) == 0 ? kDead : kSuspended;
    }
    default:
        return kDead; // ended with an error
    }
}

// Resumes co with the top narg values of L. Returns the number of values moved to L, or kRaise
// with the error value pushed on L.
int resumeCoroutine(lua_State *L, lua_State *co, int narg)
{
    static const char *const statusNames[] = {"running", "suspended", "normal", "dead"};
    const CoroutineStatus status = coroutineStatus(L, co);
    if (!lua_checkstack(co, narg)) {
        return luaL_error(L, "too many arguments to resume");
    }
    if (status != kSuspended) {
        lua_pushfstring(L, "cannot resume %s coroutine", statusNames[status]);
        return kRaise;
    }
    lua_xmove(L, co, narg);
    // Counts the nested C calls across threads, as the library's own resume does.
    lua_setlevel(L, co);

    const Budget *budget = budgetOf(L, false);
    const bool budgeted = budget && budget->active;
    const lua_Hook hook = lua_gethook(co);
    const int mask = lua_gethookmask(co);
    const int count = lua_gethookcount(co);
    if (budgeted) {
        lua_sethook(co, &budgetHook, LUA_MASKCOUNT, kBudgetHookCount);
    }
    const int result = lua_resume(co, narg);
    if (budgeted) {
        lua_sethook(co, hook, mask, count);
    }

    if (result != 0 && result != LUA_YIELD) {
        lua_xmove(co, L, 1);
        return kRaise;
    }
    const int results = lua_gettop(co);
    if (!lua_checkstack(L, results + 1)) {
        return luaL_error(L, "too many results to resume");
    }
    lua_xmove(co, L, results);
    return results;
}

int coroutineResume(lua_State *L)
{
    lua_State *co = lua_tothread(L, 1);
    luaL_argcheck(L, co, 1, "coroutine expected");
    const int results = resumeCoroutine(L, co, lua_gettop(L) - 1);
    if (results == kRaise) {
        lua_pushboolean(L, 0);
        lua_insert(L, -2);
        return 2; // false and the error value
    }
    lua_pushboolean(L, 1);
    lua_insert(L, -(results + 1));
    return results + 1;
}

int wrappedCoroutine(lua_State *L)
{
    lua_State *co = lua_tothread(L, lua_upvalueindex(1));
    const int results = resumeCoroutine(L, co, lua_gettop(L));
    if (results == kRaise) {
        if (lua_isstring(L, -1)) {
            luaL_where(L, 1);
            lua_insert(L, -2);
            lua_concat(L, 2);
        }
        return lua_error(L);
    }
    return results;
}

int coroutineWrap(lua_State *L)
{
    lua_State *co = lua_newthread(L);
    luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
    lua_pushvalue(L, 1);
    lua_xmove(L, co, 1);
    lua_pushcclosure(L, &wrappedCoroutine, 1);
    return 1;
}

// ---- string functions under a budget
//
// The count hook never fires inside a C function, so a library call alone could outlast the
// budget: string.rep by the size of its result, the pattern functions by backtracking. While a
// budget is active these wrappers refuse a call whose bound is too large; otherwise they call
// the library's own function (upvalue 1) with the same arguments. They check the arguments the
// library checks first, so that its messages name the function as before.

// Calls upvalue 1 with all arguments and returns all its results.
int callLibraryFunction(lua_State *L)
{
    const int arguments = lua_gettop(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, arguments, LUA_MULTRET);
    return lua_gettop(L);
}

// Skips one set "[...]" starting at p[i] == '['; returns the index after it.
std::size_t skipSet(const char *p, std::size_t length, std::size_t i)
{
    ++i;
    if (i < length && p[i] == '^') {
        ++i;
    }
    // The first character of a set is taken literally, even a ']'.
    do {
        if (i >= length) {
            return length;
        }
        i += p[i] == '%' ? 2 : 1;
    } while (i < length && p[i] != ']');
    return i + 1;
}

// Whether c is in the class of the escape "%" letter: a character class of the pattern
// language (an upper-case letter for its complement), otherwise the letter itself.
bool inEscapeClass(unsigned char c, char letter)
{
    bool in = false;
    switch (std::tolower(static_cast<unsigned char>(letter))) {
    case 'a':
        in = std::isalpha(c) != 0;
        break;
    case 'c':
        in = std::iscntrl(c) != 0;
        break;
    case 'd':
        in = std::isdigit(c) != 0;
        break;
    case 'l':
        in = std::islower(c) != 0;
        break;
    case 'p':
        in = std::ispunct(c) != 0;
        break;
    case 's':
        in = std::isspace(c) != 0;
        break;
    case 'u':
        in = std::isupper(c) != 0;
        break;
    case 'w':
        in = std::isalnum(c) != 0;
        break;
    case 'x':
        in = std::isxdigit(c) != 0;
        break;
    case 'z':
        in = c == 0;
        break;
    default:
        return c == static_cast<unsigned char>(letter);
    }
    return std::isupper(static_cast<unsigned char>(letter)) ? !in : in;
}

// Whether c matches the single-character item p[begin, end): ".", an escape, a set or itself.
bool inItemClass(unsigned char c, const char *p, std::size_t begin, std::size_t end)
{
    if (p[begin] == '.') {
        return true;
    }
    if (p[begin] == '%') {
        return begin + 1 < end && inEscapeClass(c, p[begin + 1]);
    }
    if (p[begin] != '[') {
        return c == static_cast<unsigned char>(p[begin]);
    }
    std::size_t i = begin + 1;
    const std::size_t close = end - 1; // the closing ']'
    const bool negated = i < close && p[i] == '^';
    i += negated ? 1 : 0;
    bool found = false;
    while (i < close) {
        if (p[i] == '%' && i + 1 < close) {
            found = found || inEscapeClass(c, p[i + 1]);
            i += 2;
        } else if (i + 2 < close && p[i + 1] == '-') {
            found = found || (static_cast<unsigned char>(p[i]) <= c &&
                              c <= static_cast<unsigned char>(p[i + 2]));
            i += 3;
        } else {
            found = found || c == static_cast<unsigned char>(p[i]);
            ++i;
        }
    }
    return negated ? !found : found;
}

// The longest run of subject characters that the item p[begin, end) matches.
std::size_t longestRun(const char *subject, std::size_t subjectLength, const char *p,
                       std::size_t begin, std::size_t end)
{
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t k = 0; k < subjectLength; ++k) {
        run = inItemClass(static_cast<unsigned char>(subject[k]), p, begin, end) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// An upper bound of the backtracking matcher's work: the start positions it may try, times, for
// every repeated item, the longest run of subject characters it matches + 1 (a repetition never
// reaches past such a run), times the subject length + 1 for %b and back references (they
// scan), times 2 for every optional item, times the number of items.
double patternWork(const char *subject, std::size_t subjectLength, const char *p,
                   std::size_t length, bool anchorable)
{
    const double n = double(subjectLength) + 1.0;
    double work = n;
    std::size_t i = 0;
    if (anchorable && length > 0 && p[0] == '^') {
        work = 1.0;
        i = 1;
    }
    double items = 1.0;
    while (i < length) {
        const char c = p[i];
        items += 1.0;
        if (c == '(' || c == ')') {
            ++i;
            continue;
        }
        const std::size_t begin = i;
        if (c == '%' && i + 1 < length) {
            const char next = p[i + 1];
            if (next == 'b') {
                work *= n;
                i += 4;
                continue;
            }
            if (next == 'f') {
                i = i + 2 < length ? std::min(skipSet(p, length, i + 2), length) : length;
                continue;
            }
            if (next >= '0' && next <= '9') {
                work *= n;
                i += 2;
                continue;
            }
            i += 2;
        } else if (c == '[') {
            i = std::min(skipSet(p, length, i), length);
        } else {
            ++i;
        }
        if (i < length) {
            const char quantifier = p[i];
            if (quantifier == '*' || quantifier == '+' || quantifier == '-') {
                work *= double(longestRun(subject, subjectLength, p, begin, i)) + 1.0;
                ++i;
            } else if (quantifier == '?') {
                work *= 2.0;
                ++i;
            }
        }
    }
    return work * items;
}

// How a pattern function treats its pattern.
enum class PatternUse
{
    Anchorable,  // a leading '^' anchors the match
    Everywhere,  // gmatch: '^' is no anchor
    MaybePlain   // find: a true fourth argument makes it a plain substring search
};

// Checks the subject and the pattern (arguments 1 and 2) as the library does and, while a
// budget is active, ends the run before a call whose work is too large.
void checkPatternCall(lua_State *L, PatternUse use)
{
    std::size_t subjectLength = 0;
    std::size_t patternLength = 0;
    const char *subject = luaL_checklstring(L, 1, &subjectLength);
    const char *pattern = luaL_checklstring(L, 2, &patternLength);
    if (!budgetActive(L)) {
        return;
    }
    const bool plain = use == PatternUse::MaybePlain && lua_toboolean(L, 4) != 0;
    const double work = plain ? (double(subjectLength) + 1.0) * (double(patternLength) + 1.0)
                              : patternWork(subject, subjectLength, pattern, patternLength,
                                            use != PatternUse::Everywhere);
    if (work > kBudgetedPatternWork) {
        overrunBudget(L);
    }
}

// string.find and string.match: (s, pattern [, init [, plain]]).
int boundedFind(lua_State *L)
{
    luaL_optinteger(L, 3, 1);
    checkPatternCall(L, PatternUse::MaybePlain);
    return callLibraryFunction(L);
}

// string.gmatch: (s, pattern).
int boundedGmatch(lua_State *L)
{
    checkPatternCall(L, PatternUse::Everywhere);
    return callLibraryFunction(L);
}

// string.gsub: (s, pattern, replacement [, n]).
int boundedGsub(lua_State *L)
{
    // In the library's order: subject, pattern, then the replacement.
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    const int replacement = lua_type(L, 3);
    luaL_argcheck(L,
                  replacement == LUA_TNUMBER || replacement == LUA_TSTRING ||
                      replacement == LUA_TFUNCTION || replacement == LUA_TTABLE,
                  3, "string/function/table expected");
    luaL_optinteger(L, 4, 0);
    checkPatternCall(L, PatternUse::Anchorable);
    return callLibraryFunction(L);
}

// string.rep: (s, n).
int boundedRep(lua_State *L)
{
    std::size_t length = 0;
    luaL_checklstring(L, 1, &length);
    const lua_Integer count = luaL_checkinteger(L, 2);
    if (budgetActive(L) && count > 0 && double(length) * double(count) > kBudgetedStringBytes) {
        return overrunBudget(L);
    }
    return callLibraryFunction(L);
}

// ---- loading text only

int loadResult(lua_State *L, int status)
{
    if (status == 0) {
        return 1;
    }
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2; // nil and the message, as the library's own load functions give them
}

// loadstring (s [, chunkname]) that refuses binary chunks.
int textLoadString(lua_State *L)
{
    std::size_t length = 0;
    const char *code = luaL_checklstring(L, 1, &length);
    const char *chunkName = luaL_optstring(L, 2, code);
    return loadResult(L, loadText(L, code, length, chunkName));
}

// load (reader [, chunkname]) that refuses binary chunks: the pieces are joined first.
int textLoad(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    const char *chunkName = luaL_optstring(L, 2, "=(load)");
    lua_settop(L, 2);
    lua_newtable(L); // 3: the pieces
    int pieces = 0;
    for (;;) {
        lua_pushvalue(L, 1);
        if (lua_pcall(L, 0, 1, 0) != 0) {
            return loadResult(L, LUA_ERRRUN);
        }
        if (lua_isnil(L, -1) || (lua_type(L, -1) == LUA_TSTRING && lua_objlen(L, -1) == 0)) {
            lua_pop(L, 1);
            break;
        }
        if (lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 1);
            lua_pushliteral(L, "reader function must return a string");
            return loadResult(L, LUA_ERRRUN);
        }
        lua_rawseti(L, 3, ++pieces);
    }
    luaL_Buffer buffer;
    luaL_buffinit(L, &buffer);
    for (int i = 1; i <= pieces; ++i) {
        lua_rawgeti(L, 3, i);
        luaL_addvalue(&buffer);
    }
    luaL_pushresult(&buffer);
    std::size_t length = 0;
    const char *code = lua_tolstring(L, -1, &length);
    return loadResult(L, loadText(L, code, length, chunkName));
}

// Replaces table[name] with a C closure over the old value.
void wrapField(lua_State *L, int table, const char *name, lua_CFunction wrapper)
{
    lua_getfield(L, table, name);
    if (lua_isfunction(L, -1)) {
        lua_pushcclosure(L, wrapper, 1);
        lua_setfield(L, table, name);
    } else {
        lua_pop(L, 1);
    }
}

int installBudgetedLibrariesProtected(lua_State *L)
{
    installBudgetedLibraries(L);
    return 0;
}

} // namespace

void pushText(lua_State *L, const QString &text)
{
    pushBytes(L, text.toUtf8());
}

void pushBytes(lua_State *L, const QByteArray &bytes)
{
    lua_pushlstring(L, bytes.constData(), std::size_t(bytes.size()));
}

void pushCaughtException(lua_State *L) noexcept
{
    try {
        throw;
    } catch (const Toval::Exception &e) {
        pushText(L, e.message());
    } catch (const LuaError &e) {
        pushText(L, e.message());
    } catch (const std::exception &e) {
        lua_pushstring(L, e.what());
    } catch (...) {
        lua_pushliteral(L, "unknown C++ exception");
    }
}

QString errorText(lua_State *L, int index)
{
    if (index < 0 && index > LUA_REGISTRYINDEX) {
        index = lua_gettop(L) + index + 1;
    }
    switch (lua_type(L, index)) {
    case LUA_TSTRING: {
        std::size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        return QString::fromUtf8(text, int(length));
    }
    case LUA_TNUMBER:
        // Lua's own number form ("%.14g"), without converting the value in place.
        return QString::number(double(lua_tonumber(L, index)), 'g', 14);
    default:
        break;
    }
    if (lua_getmetatable(L, index)) {
        lua_pop(L, 1);
        const QVariant text = toVariant(L, index);
        if (text.userType() == QMetaType::QString) {
            return text.toString();
        }
    }
    return QStringLiteral("(error object is a %1 value)")
        .arg(QLatin1String(luaL_typename(L, index)));
}

void openScriptLibraries(lua_State *L, const char *tracebackKey)
{
    const lua_CFunction libraries[] = {&luaopen_base, &luaopen_math, &luaopen_string,
                                       &luaopen_table, &luaopen_debug};
    for (const lua_CFunction open : libraries) {
        lua_pushcfunction(L, open);
        lua_call(L, 0, 0);
    }
    lua_getglobal(L, "debug");
    lua_getfield(L, -1, "traceback");
    lua_setfield(L, LUA_REGISTRYINDEX, tracebackKey);
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_setglobal(L, "debug");
    removeUnsafeGlobals(L);
    // Lua 5.1 does not verify bytecode: scripts load text only.
    lua_pushcfunction(L, &textLoad);
    lua_setglobal(L, "load");
    lua_pushcfunction(L, &textLoadString);
    lua_setglobal(L, "loadstring");
    installBudgetedLibraries(L);
}

void installBudgetedLibraries(lua_State *L)
{
    lua_pushlightuserdata(L, const_cast<char *>(&kBudgetedCoroutinesKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool installed = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (installed) {
        return; // wrapping twice would only slow the calls down
    }
    lua_pushliteral(L, "string");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_istable(L, -1)) {
        const int table = lua_gettop(L);
        wrapField(L, table, "find", &boundedFind);
        wrapField(L, table, "match", &boundedFind);
        wrapField(L, table, "gmatch", &boundedGmatch);
        wrapField(L, table, "gsub", &boundedGsub);
        wrapField(L, table, "rep", &boundedRep);
    }
    lua_pop(L, 1);
    lua_pushliteral(L, "coroutine");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (lua_istable(L, -1)) {
        lua_pushliteral(L, "resume");
        lua_pushcfunction(L, &coroutineResume);
        lua_rawset(L, -3);
        lua_pushliteral(L, "wrap");
        lua_pushcfunction(L, &coroutineWrap);
        lua_rawset(L, -3);
    }
    lua_pop(L, 1);
    lua_pushlightuserdata(L, const_cast<char *>(&kBudgetedCoroutinesKey));
    lua_pushboolean(L, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int pushRegistryFunction(lua_State *L, const char *key)
{
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    if (lua_isfunction(L, -1)) {
        return lua_gettop(L);
    }
    lua_pop(L, 1);
    return 0;
}

void pushLogFunction(lua_State *L, const QString &loggerName)
{
    pushBox<Log::Logger>(L, Log::rootLogger(), loggerName);
    lua_pushcclosure(L, &logFunction, 1);
}

NamedVectorData *pushNamedVector(lua_State *L, const NameIndex *names, Values *values)
{
    auto *data = new (lua_newuserdata(L, sizeof(NamedVectorData))) NamedVectorData;
    data->names = names;
    data->values = values;
    pushMetatable(L, kNamedVectorMeta, &namedVectorIndex, &namedVectorNewIndex);
    lua_setmetatable(L, -2);
    return data;
}

VectorData *pushVector(lua_State *L, Values *values)
{
    auto *data = new (lua_newuserdata(L, sizeof(VectorData))) VectorData;
    data->values = values;
    pushMetatable(L, kVectorMeta, &vectorIndex, &vectorNewIndex);
    lua_setmetatable(L, -2);
    return data;
}

void pushRequire(lua_State *L, const std::shared_ptr<Toval::PackLoader> &pack)
{
    pushBox<RequireState>(L, pack);
    lua_newtable(L); // module path -> false while loading, true once loaded
    lua_newtable(L); // module path -> result
    lua_pushcclosure(L, &requireFunction, 3);
}

namespace {

const char kMessageHandlerKey = 0;
const char kKeptTracebackKey = 0;

// Upvalue 1: the traceback function, or nil.
int keepingMessageHandler(lua_State *L)
{
    lua_settop(L, 1);
    if (lua_isfunction(L, lua_upvalueindex(1))) {
        lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_pushliteral(L, "");
        lua_pushinteger(L, 2); // from the function that raised the error
        lua_call(L, 2, 1);
        lua_rawset(L, LUA_REGISTRYINDEX);
    }
    return 1;
}

} // namespace

void installMessageHandler(lua_State *L, int tracebackIndex)
{
    if (tracebackIndex < 0 && tracebackIndex > LUA_REGISTRYINDEX) {
        tracebackIndex = lua_gettop(L) + tracebackIndex + 1;
    }
    lua_pushlightuserdata(L, const_cast<char *>(&kMessageHandlerKey));
    if (tracebackIndex != 0) {
        lua_pushvalue(L, tracebackIndex);
    } else {
        lua_pushnil(L);
    }
    lua_pushcclosure(L, &keepingMessageHandler, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

int pushMessageHandler(lua_State *L)
{
    lua_pushlightuserdata(L, const_cast<char *>(&kMessageHandlerKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    if (lua_isfunction(L, -1)) {
        return lua_gettop(L);
    }
    lua_pop(L, 1);
    return 0;
}

void keepThreadTraceback(lua_State *L, int threadIndex)
{
    if (threadIndex < 0 && threadIndex > LUA_REGISTRYINDEX) {
        threadIndex = lua_gettop(L) + threadIndex + 1;
    }
    const int handler = pushMessageHandler(L);
    if (!handler) {
        return;
    }
    lua_getupvalue(L, handler, 1);
    if (!lua_isfunction(L, -1) || !lua_isthread(L, threadIndex)) {
        lua_pop(L, 2);
        return;
    }
    lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
    lua_insert(L, -2);
    lua_pushvalue(L, threadIndex);
    lua_pushliteral(L, "");
    lua_call(L, 2, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
    lua_pop(L, 1);
}

QString takeTraceback(lua_State *L)
{
    lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    QString text;
    if (lua_type(L, -1) == LUA_TSTRING) {
        text = errorText(L, -1).trimmed();
        lua_pop(L, 1);
        // Setting a present key to nil allocates nothing.
        lua_pushlightuserdata(L, const_cast<char *>(&kKeptTracebackKey));
        lua_pushnil(L);
        lua_rawset(L, LUA_REGISTRYINDEX);
    } else {
        lua_pop(L, 1);
    }
    return text;
}

bool pushTraceback(lua_State *L)
{
    // Raw access: neither a metatable on the globals nor a script's replacement of debug
    // by a non-table may raise an error here, outside any protected call.
    lua_pushliteral(L, "debug");
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return false;
    }
    lua_pushliteral(L, "traceback");
    lua_rawget(L, -2);
    lua_remove(L, -2);
    return true;
}

namespace {

// Runs a chunk as runChunk describes; a memory ceiling given is lifted as soon as the call
// returns.
QVariant runChunkWith(lua_State *L, const QByteArray &code, QByteArray chunkName,
                      MemoryBudgetScope *memory)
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
    // All of it in protected mode: pushing the handler or converting a result may raise (memory),
    // and no Lua error may unwind through this function's C++ objects.
    auto run = [&](lua_State *S) {
        const int handler = pushTraceback(S) ? lua_gettop(S) : 0;
        status = loadText(S, code.constData(), std::size_t(code.size()), chunkName.constData());
        if (status == 0) {
            status = lua_pcall(S, 0, LUA_MULTRET, handler);
        }
        if (memory) {
            memory->lift();
        }
        if (status != 0) {
            lua_error(S); // the error value, out of the protected call
        }
        for (int i = handler + 1; i <= lua_gettop(S); ++i) {
            results.append(toVariant(S, i));
        }
    };
    const int called = protectedCall(L, run);
    if (memory) {
        memory->lift();
    }
    if (called != 0) {
        if ((status == LUA_ERRMEM || called == LUA_ERRMEM) && memory) {
            throw LuaError(QStringLiteral("script exceeded its memory budget of %1 MB")
                               .arg(kBudgetMemory >> 20));
        }
        throw LuaError(errorText(L, -1));
    }
    return results;
}

} // namespace

int loadText(lua_State *L, const char *code, std::size_t size, const char *chunkName)
{
    if (size > 0 && code[0] == LUA_SIGNATURE[0]) {
        if (chunkName && (chunkName[0] == '=' || chunkName[0] == '@')) {
            lua_pushfstring(L, "%s: binary chunks are not accepted", chunkName + 1);
        } else {
            lua_pushliteral(L, "binary chunks are not accepted");
        }
        return LUA_ERRSYNTAX;
    }
    return luaL_loadbuffer(L, code, size, chunkName);
}

std::shared_ptr<lua_State> newState()
{
    auto account = std::make_unique<MemoryAccount>();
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
    lua_pushlightuserdata(L, const_cast<char *>(&kBudgetedCoroutinesKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool installed = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (!installed && lua_cpcall(L, &installBudgetedLibrariesProtected, nullptr) != 0) {
        const QString message = errorText(L, -1);
        lua_pop(L, 1);
        throw LuaError(message);
    }
    // Kept through the conversion of the results, which may run __tostring of the chunk.
    const BudgetScope budgetScope(L, budget);
    MemoryBudgetScope memory(L);
    return runChunkWith(L, code, std::move(chunkName), &memory);
}

QVariant toVariant(lua_State *L, int index)
{
    if (index < 0 && index > LUA_REGISTRYINDEX) {
        index = lua_gettop(L) + index + 1;
    }
    if (luaL_getmetafield(L, index, "__tostring")) {
        lua_pushvalue(L, index);
        // Protected: a failing __tostring must not unwind through the caller's C++ frames.
        if (lua_pcall(L, 1, 1, 0) == 0) {
            std::size_t length = 0;
            const char *text = lua_tolstring(L, -1, &length);
            const QString result = text ? QString::fromUtf8(text, int(length)) : QString();
            lua_pop(L, 1);
            return result;
        }
        lua_pop(L, 1); // the error; the value is then described by its type
    }
    switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL:
        return {};
    case LUA_TBOOLEAN:
        return bool(lua_toboolean(L, index));
    case LUA_TNUMBER:
        return double(lua_tonumber(L, index));
    case LUA_TSTRING: {
        std::size_t length = 0;
        const char *text = lua_tolstring(L, index, &length);
        return QString::fromUtf8(text, int(length));
    }
    default:
        break;
    }
    const auto address = reinterpret_cast<quintptr>(lua_topointer(L, index));
    return QByteArray("<") + luaL_typename(L, index) + ": 0x" + QByteArray::number(address, 16) +
           ">";
}

void removeUnsafeGlobals(lua_State *L)
{
    for (const char *name : {"dofile", "loadfile"}) {
        lua_pushstring(L, name);
        lua_pushnil(L);
        lua_rawset(L, LUA_GLOBALSINDEX);
    }
}

} // namespace LuaUtils
