#include "scripthost/lua_budgeted_library.h"

#include "scripthost/lua_boundary.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_protected.h"

extern "C" {
#include <lauxlib.h>
}

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace LuaUtils {
namespace {

// In a budgeted run: the longest string that string.rep may make, and the most work (see
// patternWork) that one pattern call may need; at 2e9 units the slowest patterns measured took
// 0.4 s.
constexpr double kBudgetedStringBytes = double(std::size_t(16) << 20);
constexpr double kBudgetedPatternWork = 2e9;
// The deepest recursion a pattern may ask of Lua 5.1's matcher, which has no limit of its own:
// 100,000 repeated items overflow a thread's 8 MiB stack and end the program. Lua 5.2 and later
// allow the same 200.
constexpr std::size_t kPatternDepth = 200;
// The most that estimating a pattern call's work may look at: a few tens of milliseconds.
constexpr double kPatternScanWork = 3e7;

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

    // A budgeted run's hook, else the hook of a host's call budget, else none.
    const lua_Hook budgetedHook = activeBudgetHook(L);
    const bool budgeted = budgetedHook != nullptr;
    const lua_Hook hook = lua_gethook(co);
    const int mask = lua_gethookmask(co);
    const int count = lua_gethookcount(co);
    if (budgeted) {
        lua_sethook(co, budgetedHook, kBudgetHookMask, kBudgetHookCount);
    }
    lua_State *const resumer = DeadlineScope::enterThread(co);
    const int result = lua_resume(co, narg);
    DeadlineScope::enterThread(resumer);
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
// library checks first, so that a bad argument gets the library's own message naming the
// function, whether or not a budget is active.

// Runs the library's function (upvalue 1) in this call's place, with the same stack: its errors
// name the function as the script called it, and a yield (coroutine.yield) yields this call.
// The library's functions that are wrapped use no upvalues of their own.
int callLibraryFunction(lua_State *L)
{
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// Lua 5.1 converts a number to an integer with a plain C cast, which is undefined beyond the
// integer's range (here it gives the smallest integer: string.sub(s, 1e300) gave the whole
// string). Numbers at these argument positions are clamped to the range of int first, and NaN
// made 0, so that the library converts only numbers it can convert as it means to. Arguments
// that are no numbers stay, for the library's own error.
void clampIntegerArguments(lua_State *L, std::initializer_list<int> positions)
{
    const int top = lua_gettop(L);
    for (const int arg : positions) {
        if (arg > top || !lua_isnumber(L, arg)) {
            continue;
        }
        const double number = lua_tonumber(L, arg);
        const double clamped =
            std::isnan(number) ? 0.0 : std::clamp(number, double(INT_MIN), double(INT_MAX));
        if (!(clamped == number)) {
            lua_pushnumber(L, clamped);
            lua_replace(L, arg);
        }
    }
}

// Calls upvalue 1 as above, unless a budget is active and the call's result would take more than
// kBudgetedStringBytes bytes: then the run ends before the call starts.
int callWithinStringBytes(lua_State *L, double resultBytes)
{
    if (budgetActive(L) && resultBytes > kBudgetedStringBytes) {
        return overrunBudget(L);
    }
    return callLibraryFunction(L);
}

// A string argument, checked as the library checks it.
struct StringArgument
{
    const char *text;
    std::size_t length;
};

StringArgument checkString(lua_State *L, int index)
{
    StringArgument argument{nullptr, 0};
    argument.text = luaL_checklstring(L, index, &argument.length);
    return argument;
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

// What a pattern asks of the backtracking matcher.
struct PatternCost
{
    // An upper bound of its work (measured only on request): the start positions it may try,
    // times, for every repeated item, the longest run of subject characters it matches + 1 (a
    // repetition never reaches past such a run), times the subject length + 1 for %b and back
    // references (they scan), times 2 for every optional item, times the pattern's length + 1:
    // one try of every item against one character each, where a set costs its whole length.
    double work = 0.0;
    // How deep the matcher recurses at most: once for every capture's opening and closing and
    // for every repeated or optional item; every other item it matches in a loop.
    std::size_t depth = 0;
};

PatternCost patternCost(const char *subject, std::size_t subjectLength, const char *p,
                        std::size_t length, bool anchorable, bool measureWork)
{
    const double n = double(subjectLength) + 1.0;
    PatternCost cost;
    double work = n;
    std::size_t i = 0;
    if (anchorable && length > 0 && p[0] == '^') {
        work = 1.0;
        i = 1;
    }
    // The subject characters times item lengths that measuring the runs may look at: past it a
    // run counts as long as the subject, so that this estimate never costs more than a little
    // of the budget itself.
    double scanLeft = kPatternScanWork;
    while (i < length && cost.depth <= kPatternDepth) {
        const char c = p[i];
        if (c == '(' || c == ')') {
            ++cost.depth;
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
                ++cost.depth;
                if (measureWork) {
                    const double scan = n * double(i - begin);
                    double run = double(subjectLength);
                    if (scan <= scanLeft) {
                        scanLeft -= scan;
                        run = double(longestRun(subject, subjectLength, p, begin, i));
                    }
                    work *= run + 1.0;
                }
                ++i;
            } else if (quantifier == '?') {
                ++cost.depth;
                work *= 2.0;
                ++i;
            }
        }
    }
    cost.work = work * (double(length) + 1.0);
    return cost;
}

// How a pattern function treats its pattern.
enum class PatternUse
{
    Anchorable, // a leading '^' anchors the match
    Everywhere, // gmatch: '^' is no anchor
    MaybePlain  // find: a true fourth argument makes it a plain substring search
};

// Checks the subject and the pattern (arguments 1 and 2) as the library does, refuses a pattern
// that would recurse deeper than kPatternDepth ("pattern too complex"), and, while a budget is
// active, ends the run before a call whose work is too large.
void checkPatternCall(lua_State *L, PatternUse use)
{
    const StringArgument subject = checkString(L, 1);
    const StringArgument pattern = checkString(L, 2);
    const bool plain = use == PatternUse::MaybePlain && lua_toboolean(L, 4) != 0;
    const bool budgeted = budgetActive(L);
    PatternCost cost;
    if (plain) {
        cost.work = (double(subject.length) + 1.0) * (double(pattern.length) + 1.0);
    } else {
        cost = patternCost(subject.text, subject.length, pattern.text, pattern.length,
                           use != PatternUse::Everywhere, budgeted);
        if (cost.depth > kPatternDepth) {
            luaL_error(L, "pattern too complex");
        }
    }
    if (budgeted && cost.work > kBudgetedPatternWork) {
        overrunBudget(L);
    }
}

// string.find: (s, pattern [, init [, plain]]).
int boundedFind(lua_State *L)
{
    clampIntegerArguments(L, {3});
    luaL_optinteger(L, 3, 1);
    checkPatternCall(L, PatternUse::MaybePlain);
    return callLibraryFunction(L);
}

// string.match: (s, pattern [, init]); a fourth argument makes no plain search of it.
int boundedMatch(lua_State *L)
{
    clampIntegerArguments(L, {3});
    luaL_optinteger(L, 3, 1);
    checkPatternCall(L, PatternUse::Anchorable);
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
    clampIntegerArguments(L, {4});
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

// string.rep: (s, n). The library adds one copy of s per step, so its work is the count as well
// as the result's size: the empty string 2^31 - 1 times loops for seconds to make "". That
// result is made here at once; for any other string the count is at most the result's size.
int boundedRep(lua_State *L)
{
    clampIntegerArguments(L, {2});
    const std::size_t length = checkString(L, 1).length;
    // The count as the library takes it.
    const int count = luaL_checkint(L, 2);
    if (length == 0 || count <= 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    return callWithinStringBytes(L, double(length) * double(count));
}

// string.upper, lower and reverse: (s). They work a byte at a time, at most 16 MiB of them.
int boundedBytewise(lua_State *L)
{
    return callWithinStringBytes(L, double(checkString(L, 1).length));
}

// string.format: (format, ...). Bounded by its result's size, as string.rep: at most the
// format's own text, every string of a %s whole, four bytes for every byte of a %q ("\000"), and
// 512 bytes for any other conversion (a width or precision has at most two digits). The library
// casts the number of an integer conversion (%d, %i, %o, %u, %x, %X: to long; %c: to int), which
// is undefined beyond the type's range: such a number is clamped to the range first, NaN made 0.
int boundedFormat(lua_State *L)
{
    const auto [format, formatLength] = checkString(L, 1);
    // The largest doubles that convert to long: 2^63 is just beyond.
    constexpr double kLongMax = 9223372036854774784.0;
    double bytes = double(formatLength);
    int argument = 1;
    for (std::size_t i = 0; i < formatLength; ++i) {
        if (format[i] != '%') {
            continue;
        }
        if (++i < formatLength && format[i] == '%') {
            continue;
        }
        while (i < formatLength && std::strchr("-+ #0123456789.", format[i]) != nullptr) {
            ++i;
        }
        if (i >= formatLength) {
            break; // the library raises its error
        }
        ++argument;
        const double length =
            lua_type(L, argument) == LUA_TSTRING ? double(lua_objlen(L, argument)) : 0.0;
        switch (format[i]) {
        case 's':
            bytes += length + 512.0;
            break;
        case 'q':
            bytes += 4.0 * length + 2.0;
            break;
        case 'c':
            clampIntegerArguments(L, {argument});
            bytes += 512.0;
            break;
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (lua_isnumber(L, argument)) {
                const double number = lua_tonumber(L, argument);
                lua_pushnumber(L,
                               std::isnan(number) ? 0.0 : std::clamp(number, -kLongMax, kLongMax));
                lua_replace(L, argument);
            }
            bytes += 512.0;
            break;
        default:
            bytes += 512.0;
        }
    }
    return callWithinStringBytes(L, bytes);
}

// ---- error handlers under a budget
//
// Lua 5.1 runs the message handler of xpcall before the stack unwinds, and with hooks off when
// the error came from a hook. The budget error comes from the budget hook, so a handler that
// loops would run there for ever. While a budget is active this xpcall runs the handler after
// the unwinding instead, as an ordinary call under the budget, and not at all once the budget is
// spent (the budget error then goes on up); without a budget it acts as the library's own.

int budgetedXpcall(lua_State *L)
{
    luaL_checkany(L, 2);
    lua_settop(L, 2);
    if (!budgetActive(L)) {
        lua_insert(L, 1); // the handler below the function
        const int status = lua_pcall(L, 0, LUA_MULTRET, 1);
        lua_pushboolean(L, status == 0);
        lua_replace(L, 1);
        return lua_gettop(L); // the status and every result
    }
    lua_pushvalue(L, 1);
    const int status = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (status == 0) {
        lua_pushboolean(L, 1);
        lua_replace(L, 2);
        return lua_gettop(L) - 1; // true and every result
    }
    if (budgetSpent(L)) {
        return lua_error(L);
    }
    if (status == LUA_ERRRUN) {
        // As in the library, the handler gets the error value and gives one result.
        lua_pushvalue(L, 2);
        lua_insert(L, -2);
        if (lua_pcall(L, 1, 1, 0) != 0) {
            if (budgetSpent(L)) {
                return lua_error(L);
            }
            lua_pop(L, 1);
            lua_pushliteral(L, "error in error handling");
        }
    }
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2; // false and the handler's result (a memory error is not handled, as in Lua)
}

// ---- table functions under a budget
//
// table.sort does all its comparisons inside one C call, where the instruction hook never fires:
// 2,000 references to one 16 MiB string take 20 s. While a budget is active every comparison
// first looks at the clock. table.concat is bounded by the size of its result, as string.rep.

// Ends the run at once when its budget is spent: the hook would not fire before the C call that
// follows is done.
void endIfBudgetSpent(lua_State *L)
{
    if (budgetSpent(L)) {
        overrunBudget(L);
    }
}

// Whether the call has a budget to keep: one is active, and not spent (a spent one ends the run
// here).
bool budgetToKeep(lua_State *L)
{
    if (!budgetActive(L)) {
        return false;
    }
    endIfBudgetSpent(L);
    return true;
}

// The comparison of the budgeted sort: the script's order function (upvalue 1) or "<".
int budgetedComparison(lua_State *L)
{
    endIfBudgetSpent(L);
    if (lua_isnil(L, lua_upvalueindex(1))) {
        lua_pushboolean(L, lua_lessthan(L, 1, 2));
        return 1;
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 2, 1);
    return 1;
}

// table.sort: (t [, comp]).
int boundedSort(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    if (!lua_isnoneornil(L, 2)) {
        luaL_checktype(L, 2, LUA_TFUNCTION);
    }
    if (!budgetToKeep(L)) {
        return callLibraryFunction(L);
    }
    lua_settop(L, 2);
    lua_pushcclosure(L, &budgetedComparison, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, 2, 0);
    return 0;
}

// table.concat: (t [, sep [, i [, j]]]).
int boundedConcat(lua_State *L)
{
    clampIntegerArguments(L, {3, 4});
    std::size_t separatorLength = 0;
    luaL_optlstring(L, 2, "", &separatorLength);
    luaL_checktype(L, 1, LUA_TTABLE);
    const int first = luaL_optint(L, 3, 1);
    const int last = lua_isnoneornil(L, 4) ? int(lua_objlen(L, 1)) : luaL_checkint(L, 4);
    if (!budgetToKeep(L)) {
        return callLibraryFunction(L);
    }
    // The result's size; the scan stops where the library would raise its error.
    double bytes = 0.0;
    for (long long i = first; i <= last && bytes <= kBudgetedStringBytes; ++i) {
        lua_rawgeti(L, 1, int(i));
        const int type = lua_type(L, -1);
        if (type == LUA_TSTRING) {
            bytes += double(lua_objlen(L, -1));
        } else if (type == LUA_TNUMBER) {
            // The length of the text Lua makes of it, without making it.
            bytes += double(std::snprintf(nullptr, 0, LUA_NUMBER_FMT, lua_tonumber(L, -1)));
        }
        lua_pop(L, 1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            break;
        }
        if (i < last) {
            bytes += double(separatorLength);
        }
    }
    return callWithinStringBytes(L, bytes);
}

// ---- ranges and positions counted without overflow
//
// Lua 5.1 converts index arguments to int and counts ranges in int: unpack's e - i + 1 overflows
// for a range such as 0 .. 2^31 - 1 and passes its stack check, after which it writes past the
// stack and ends the program. Indices are taken here as the library takes them (truncated
// towards zero), clamped to the range of int, NaN as 0, and ranges are counted in floating point.

double asIndex(double number)
{
    if (std::isnan(number)) {
        return 0.0;
    }
    return std::clamp(std::trunc(number), double(INT_MIN), double(INT_MAX));
}

// The index argument at arg, or def when it is absent (nil or none).
double indexArgument(lua_State *L, int arg, double def)
{
    return lua_isnoneornil(L, arg) ? def : asIndex(luaL_checknumber(L, arg));
}

// unpack: (t [, i [, j]]). At most as many results as the stack can take; the library's own
// error beyond, whatever the range.
int boundedUnpack(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    const double first = indexArgument(L, 2, 1.0);
    const double last = indexArgument(L, 3, double(lua_objlen(L, 1)));
    if (first > last) {
        return 0;
    }
    const double count = last - first + 1.0;
    if (count > double(INT_MAX) || !lua_checkstack(L, int(count))) {
        return luaL_error(L, "too many results to unpack");
    }
    for (int i = int(first);; ++i) {
        lua_rawgeti(L, 1, i);
        if (i == int(last)) {
            break;
        }
    }
    return int(count);
}

// The steps of one table.insert or remove between two looks at the budget: a step moves one
// element (well under a microsecond), and the length that bounds the steps can be 2^30 for a
// table of 31 elements (t[1], t[2], t[4], ... make #t a power of two).
constexpr int kStepsPerLook = 4096;

// Moves t[from] to t[to], both raw, for the table at index 1.
void moveElement(lua_State *L, double from, double to)
{
    lua_pushnumber(L, to);
    lua_pushnumber(L, from);
    lua_rawget(L, 1);
    lua_rawset(L, 1);
}

// Ends the run when a budget is active and spent; every kStepsPerLook steps only.
void keepBudgetEvery(lua_State *L, bool budgeted, long long step)
{
    if (budgeted && step % kStepsPerLook == 0 && budgetSpent(L)) {
        overrunBudget(L);
    }
}

// table.insert: (t, [pos,] value). The position is checked as Lua 5.2 and later check it: it
// must lie in 1 .. #t + 1 ("position out of bounds"), where Lua 5.1 shifted every element
// between #t + 1 and any position below it, 2^31 of them for table.insert(t, -2^31 + 1, v), in
// one C call. The elements move as in the library's own, with looks at the budget.
int boundedInsert(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    const double end = double(lua_objlen(L, 1)) + 1.0; // the first empty element
    double position = end;
    switch (lua_gettop(L)) {
    case 2:
        break;
    case 3: {
        position = asIndex(luaL_checknumber(L, 2));
        luaL_argcheck(L, 1.0 <= position && position <= end, 2, "position out of bounds");
        const bool budgeted = budgetActive(L);
        long long step = 0;
        for (double i = end; i > position; i -= 1.0) {
            moveElement(L, i - 1.0, i);
            keepBudgetEvery(L, budgeted, ++step);
        }
        break;
    }
    default:
        return luaL_error(L, "wrong number of arguments to 'insert'");
    }
    lua_pushnumber(L, position);
    lua_insert(L, -2);
    lua_rawset(L, 1);
    return 0;
}

// table.remove: (t [, pos]). A position given other than #t is checked as Lua 5.2 and later check
// it: it must lie in 1 .. #t + 1 ("position out of bounds"), where Lua 5.1 ignored it silently.
// Otherwise as Lua 5.1's own: nothing to remove (no result) outside 1 .. #t, else t[pos], the
// elements above it moved down, with looks at the budget.
int boundedRemove(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TTABLE);
    const double size = double(lua_objlen(L, 1));
    double position = indexArgument(L, 2, size);
    if (position != size) {
        luaL_argcheck(L, 1.0 <= position && position <= size + 1.0, 2, "position out of bounds");
    }
    if (!(1.0 <= position && position <= size)) {
        return 0;
    }
    lua_pushnumber(L, position);
    lua_rawget(L, 1);
    const bool budgeted = budgetActive(L);
    long long step = 0;
    for (; position < size; position += 1.0) {
        moveElement(L, position + 1.0, position);
        keepBudgetEvery(L, budgeted, ++step);
    }
    lua_pushnumber(L, size);
    lua_pushnil(L);
    lua_rawset(L, 1);
    return 1;
}

// ---- integer arguments clamped
//
// Each calls the library's function (upvalue 1) after clampIntegerArguments; their work is the
// library's, bounded by their other arguments.

// select: (n, ...). The count n; '#' stays.
int boundedSelect(lua_State *L)
{
    clampIntegerArguments(L, {1});
    return callLibraryFunction(L);
}

// error: (message [, level]).
int boundedError(lua_State *L)
{
    clampIntegerArguments(L, {2});
    return callLibraryFunction(L);
}

// getfenv: ([f]) and setfenv: (f, table), f a function or a stack level.
int boundedEnvironmentCall(lua_State *L)
{
    clampIntegerArguments(L, {1});
    return callLibraryFunction(L);
}

// tonumber: (e [, base]).
int boundedToNumber(lua_State *L)
{
    clampIntegerArguments(L, {2});
    return callLibraryFunction(L);
}

// string.byte: (s [, i [, j]]) and string.sub: (s, i [, j]).
int boundedSubstring(lua_State *L)
{
    clampIntegerArguments(L, {2, 3});
    return callLibraryFunction(L);
}

// string.char: (...), every argument a code.
int boundedChar(lua_State *L)
{
    for (int arg = 1; arg <= lua_gettop(L); ++arg) {
        clampIntegerArguments(L, {arg});
    }
    return callLibraryFunction(L);
}

// math.ldexp: (m, e).
int boundedLdexp(lua_State *L)
{
    clampIntegerArguments(L, {2});
    return callLibraryFunction(L);
}

// math.random: ([m [, n]]). Lua 5.1 counts the interval n - m + 1 in int, which overflows for
// math.random(-2^31, 2^31 - 1); it is counted in floating point here, on the library's own draw
// (which keeps math.randomseed working).
int boundedRandom(lua_State *L)
{
    const int arguments = lua_gettop(L);
    if (arguments == 0 || arguments > 2) {
        return callLibraryFunction(L);
    }
    const double low = arguments == 2 ? asIndex(luaL_checknumber(L, 1)) : 1.0;
    const double high = asIndex(luaL_checknumber(L, arguments));
    luaL_argcheck(L, low <= high, arguments, "interval is empty");
    lua_settop(L, 0);
    callLibraryFunction(L);
    const double draw = lua_tonumber(L, -1);
    lua_pushnumber(L, std::floor(draw * (high - low + 1.0)) + low);
    return 1;
}

// load: (reader [, name]) and loadstring: (text [, name]), the hosts' text-only loaders.
int boundedLoad(lua_State *L)
{
    return callLibraryFunction(L);
}

// ---- the collector under a budget
//
// collectgarbage's settings outlive the run and govern every later allocation of the state: a
// script that stopped the collector or made every allocation step a full cycle (setstepmul)
// would leave the host's own calls slow or its memory growing. A budgeted script may collect,
// step and count, not change the settings.

int boundedCollectGarbage(lua_State *L)
{
    // The library's options, checked as it checks them; the first three change its settings.
    static const char *const options[] = {"stop",    "setpause", "setstepmul", "restart",
                                          "collect", "count",    "step",       nullptr};
    const int option = luaL_checkoption(L, 1, "collect", options);
    clampIntegerArguments(L, {2});
    if (option < 3 && budgetActive(L)) {
        return luaL_argerror(
            L, 1,
            lua_pushfstring(L, "option '%s' is not allowed in a budgeted script", options[option]));
    }
    return callLibraryFunction(L);
}

// ---- the library as budgeted scripts meet it
//
// Every C function of the base, string, table, math and coroutine libraries is named here with
// what bounds one call of it. Installing replaces each with its wrapper or keeps the library's
// own where that bound is its own, registers it with the boundary (lua_boundary.h), and removes
// any function of the four library tables that is named nowhere: a Lua library with functions
// unknown here cannot widen the boundary unseen.

enum class Use
{
    Own,     // the library's function stays: its work is bounded as it is
    Over,    // a wrapper that calls the library's function (its upvalue 1)
    Instead, // a function of this file in its place
};

struct LibraryFunction
{
    const char *name; // "string.rep"; a name without a table is a global
    Use use;
    lua_CFunction wrapper; // null where the library's own stays
    const char *bound;
};

constexpr char kConstant[] = "constant work";
constexpr char kArguments[] = "linear in its arguments (at most the C stack's 8,000)";
constexpr char kCallsScript[] = "calls script code, which runs under the budget";

const LibraryFunction kLibrary[] = {
    {"assert", Use::Own, nullptr, kConstant},
    {"collectgarbage", Use::Over, &boundedCollectGarbage,
     "one full collection at most; under a budget the collector's settings are refused"},
    {"error", Use::Over, &boundedError, "level clamped; looks up at most the call depth"},
    {"gcinfo", Use::Own, nullptr, kConstant},
    {"getfenv", Use::Over, &boundedEnvironmentCall,
     "level clamped; looks up at most the call depth"},
    {"getmetatable", Use::Own, nullptr, kConstant},
    {"ipairs", Use::Own, nullptr, kConstant},
    {"load", Use::Over, &boundedLoad,
     "text only; parses in pieces that keep the budget, the reader runs under it"},
    {"loadstring", Use::Over, &boundedLoad,
     "text only; parses in pieces that keep the budget, the reader runs under it"},
    {"next", Use::Own, nullptr, "one hash chain, at most the 16,384 keys a hash part may hold"},
    {"pairs", Use::Own, nullptr, kConstant},
    {"pcall", Use::Own, nullptr, kCallsScript},
    {"print", Use::Own, nullptr, "linear in its arguments; calls tostring"},
    {"rawequal", Use::Own, nullptr, kConstant},
    {"rawget", Use::Own, nullptr, "one hash chain, at most the 16,384 keys a hash part may hold"},
    {"rawset", Use::Own, nullptr,
     "one hash chain, or a rehash of at most 16,384 keys under a budget"},
    {"select", Use::Over, &boundedSelect, "count clamped; linear in its arguments"},
    {"setfenv", Use::Over, &boundedEnvironmentCall,
     "level clamped; looks up at most the call depth"},
    {"setmetatable", Use::Own, nullptr, kConstant},
    {"tonumber", Use::Over, &boundedToNumber, "base clamped; linear in the text"},
    {"tostring", Use::Own, nullptr, "linear in its result; a __tostring runs under the budget"},
    {"type", Use::Own, nullptr, kConstant},
    {"unpack", Use::Instead, &boundedUnpack,
     "range counted in floating point; at most the C stack's 8,000 results"},
    {"xpcall", Use::Instead, &budgetedXpcall,
     "calls script code; under a budget the handler runs after unwinding, under the budget"},
    {"coroutine.create", Use::Own, nullptr, kConstant},
    {"coroutine.resume", Use::Instead, &coroutineResume,
     "the coroutine runs under the budget of the resume"},
    {"coroutine.running", Use::Own, nullptr, kConstant},
    {"coroutine.status", Use::Own, nullptr, kConstant},
    {"coroutine.wrap", Use::Instead, &coroutineWrap, kConstant},
    {"coroutine.yield", Use::Own, nullptr, kConstant},
    {"string.byte", Use::Over, &boundedSubstring,
     "positions clamped; at most the C stack's 8,000 results"},
    {"string.char", Use::Over, &boundedChar,
     "codes clamped; linear in its arguments (at most the C stack's 8,000)"},
    {"string.dump", Use::Own, nullptr, "linear in the function's code"},
    {"string.find", Use::Over, &boundedFind,
     "start clamped; patterns at most 200 deep; under a budget at most 2e9 steps of matching"},
    {"string.format", Use::Over, &boundedFormat,
     "integers clamped; under a budget a result of at most 16 MiB"},
    {"string.gfind", Use::Over, &boundedGmatch,
     "patterns at most 200 deep; under a budget at most 2e9 steps of matching"},
    {"string.gmatch", Use::Over, &boundedGmatch,
     "patterns at most 200 deep; under a budget at most 2e9 steps of matching"},
    {"string.gsub", Use::Over, &boundedGsub,
     "count clamped; patterns at most 200 deep; under a budget at most 2e9 steps of matching"},
    {"string.len", Use::Own, nullptr, kConstant},
    {"string.lower", Use::Over, &boundedBytewise, "under a budget at most 16 MiB"},
    {"string.match", Use::Over, &boundedMatch,
     "start clamped; patterns at most 200 deep; under a budget at most 2e9 steps of matching"},
    {"string.rep", Use::Over, &boundedRep,
     "count clamped; the empty string at once; under a budget a result of at most 16 MiB"},
    {"string.reverse", Use::Over, &boundedBytewise, "under a budget at most 16 MiB"},
    {"string.sub", Use::Over, &boundedSubstring, "positions clamped; linear in its result"},
    {"string.upper", Use::Over, &boundedBytewise, "under a budget at most 16 MiB"},
    {"table.concat", Use::Over, &boundedConcat,
     "positions clamped; under a budget a result of at most 16 MiB"},
    {"table.foreach", Use::Own, nullptr, "calls script code for every key"},
    {"table.foreachi", Use::Own, nullptr, "calls script code for every index"},
    {"table.getn", Use::Own, nullptr, "the length: a search bounded by the table's memory"},
    {"table.insert", Use::Instead, &boundedInsert,
     "position in 1 .. #t + 1; under a budget looks at it every 4,096 moves"},
    {"table.maxn", Use::Own, nullptr,
     "every key once, each along its hash chain: 16,384 keys at most in the hash part"},
    {"table.remove", Use::Instead, &boundedRemove,
     "position in 1 .. #t + 1; under a budget looks at it every 4,096 moves"},
    {"table.setn", Use::Own, nullptr, "raises its error"},
    {"table.sort", Use::Over, &boundedSort, "under a budget looks at it before every comparison"},
    {"math.abs", Use::Own, nullptr, kConstant},
    {"math.acos", Use::Own, nullptr, kConstant},
    {"math.asin", Use::Own, nullptr, kConstant},
    {"math.atan", Use::Own, nullptr, kConstant},
    {"math.atan2", Use::Own, nullptr, kConstant},
    {"math.ceil", Use::Own, nullptr, kConstant},
    {"math.cos", Use::Own, nullptr, kConstant},
    {"math.cosh", Use::Own, nullptr, kConstant},
    {"math.deg", Use::Own, nullptr, kConstant},
    {"math.exp", Use::Own, nullptr, kConstant},
    {"math.floor", Use::Own, nullptr, kConstant},
    {"math.fmod", Use::Own, nullptr, kConstant},
    {"math.frexp", Use::Own, nullptr, kConstant},
    {"math.ldexp", Use::Over, &boundedLdexp, "exponent clamped; constant work"},
    {"math.log", Use::Own, nullptr, kConstant},
    {"math.log10", Use::Own, nullptr, kConstant},
    {"math.max", Use::Own, nullptr, kArguments},
    {"math.min", Use::Own, nullptr, kArguments},
    {"math.mod", Use::Own, nullptr, kConstant},
    {"math.modf", Use::Own, nullptr, kConstant},
    {"math.pow", Use::Own, nullptr, kConstant},
    {"math.rad", Use::Own, nullptr, kConstant},
    {"math.random", Use::Over, &boundedRandom, "interval counted in floating point; constant"},
    {"math.randomseed", Use::Own, nullptr, kConstant},
    {"math.sin", Use::Own, nullptr, kConstant},
    {"math.sinh", Use::Own, nullptr, kConstant},
    {"math.sqrt", Use::Own, nullptr, kConstant},
    {"math.tan", Use::Own, nullptr, kConstant},
    {"math.tanh", Use::Own, nullptr, kConstant},
};

// The functions of this file that scripts reach besides the wrappers of kLibrary.
const BoundedFunction kReturned[] = {
    {"coroutine.wrap's function", &wrappedCoroutine,
     "the coroutine runs under the budget of the call"},
    {"table.sort's comparison", &budgetedComparison,
     "calls script code or compares two values; looks at the budget first"},
};

const bool kRegistered = [] {
    for (const LibraryFunction &function : kLibrary) {
        if (function.wrapper) {
            registerBoundedFunction({function.name, function.wrapper, function.bound});
        }
    }
    for (const BoundedFunction &function : kReturned) {
        registerBoundedFunction(function);
    }
    return true;
}();

// Pushes the table that holds a library function's field (the globals for a name without a
// table) and returns the field's name; pushes nil when the table is missing.
const char *pushLibraryTable(lua_State *L, const char *name)
{
    const char *dot = std::strchr(name, '.');
    if (!dot) {
        lua_pushvalue(L, LUA_GLOBALSINDEX);
        return name;
    }
    lua_pushlstring(L, name, std::size_t(dot - name));
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    return dot + 1;
}

// Registers the library's function that a call of the library's function at the stack top
// returns first, with the arguments that push pushes (it returns their count).
template <typename Push>
void registerReturnedFunction(lua_State *L, const char *name, const char *bound, Push &&push)
{
    lua_pushvalue(L, -1);
    const int arguments = push();
    lua_call(L, arguments, 1);
    registerLibraryFunction(name, lua_tocfunction(L, -1), bound);
    lua_pop(L, 1);
}

// Installs one function of kLibrary where its table has it as a C function.
void installLibraryFunction(lua_State *L, const LibraryFunction &function)
{
    const char *field = pushLibraryTable(L, function.name);
    const int table = lua_gettop(L);
    if (lua_isnil(L, table)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushstring(L, field);
    lua_rawget(L, table);
    const lua_CFunction found = lua_tocfunction(L, -1);
    if (!found || boundedFunction(found)) {
        lua_settop(L, table - 1); // none, or a host's own (print, require)
        return;
    }
    if (std::strcmp(function.name, "ipairs") == 0) {
        registerReturnedFunction(L, "ipairs' iterator", "one raw look-up", [L] {
            lua_newtable(L);
            return 1;
        });
    } else if (std::strcmp(function.name, "string.gmatch") == 0) {
        registerReturnedFunction(
            L, "string.gmatch's iterator",
            "one match from where the last ended, in the pattern's bounds checked by gmatch", [L] {
                lua_pushliteral(L, "");
                lua_pushliteral(L, "");
                return 2;
            });
    }
    switch (function.use) {
    case Use::Own:
        // Only the library's own: an unknown function in its place is left for the boundary's
        // check to find.
        registerLibraryFunction(function.name, found, function.bound);
        lua_settop(L, table - 1);
        return;
    case Use::Over:
        lua_pushcclosure(L, function.wrapper, 1);
        break;
    case Use::Instead:
        lua_pop(L, 1);
        lua_pushcfunction(L, function.wrapper);
        break;
    }
    lua_pushstring(L, field);
    lua_insert(L, -2);
    lua_rawset(L, table);
    lua_settop(L, table - 1);
}

// Removes every C function of the library table that the boundary does not know.
void removeUnknownFunctions(lua_State *L, const char *tableName)
{
    lua_pushstring(L, tableName);
    lua_rawget(L, LUA_GLOBALSINDEX);
    const int table = lua_gettop(L);
    if (!lua_istable(L, table)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushnil(L);
    while (lua_next(L, table) != 0) {
        const lua_CFunction function = lua_tocfunction(L, -1);
        lua_pop(L, 1);
        if (function && !boundedFunction(function)) {
            // Clearing a field that exists is allowed while the traversal goes on.
            lua_pushvalue(L, -1);
            lua_pushnil(L);
            lua_rawset(L, table);
        }
    }
    lua_pop(L, 1);
}

} // namespace

void installBudgetedLibraries(lua_State *L)
{
    if (hasBudgetedLibraries(L)) {
        return; // wrapping twice would only slow the calls down
    }
    (void)kRegistered;
    for (const LibraryFunction &function : kLibrary) {
        installLibraryFunction(L, function);
    }
    for (const char *table : {"coroutine", "string", "table", "math"}) {
        removeUnknownFunctions(L, table);
    }
    // Lua 5.1 runs finalisers with hooks off, so no budget could end one that loops; newproxy
    // is the only way for a script to make a userdata with a finaliser.
    lua_pushnil(L);
    lua_setglobal(L, "newproxy");
    lua_pushlightuserdata(L, const_cast<char *>(&kBudgetedCoroutinesKey));
    lua_pushboolean(L, 1);
    lua_rawset(L, LUA_REGISTRYINDEX);
}

bool isCoroutineWrapper(lua_State *L, int index)
{
    return lua_tocfunction(L, index) == &wrappedCoroutine;
}

bool hasBudgetedLibraries(lua_State *L)
{
    lua_pushlightuserdata(L, const_cast<char *>(&kBudgetedCoroutinesKey));
    lua_rawget(L, LUA_REGISTRYINDEX);
    const bool installed = lua_toboolean(L, -1);
    lua_pop(L, 1);
    return installed;
}

} // namespace LuaUtils
