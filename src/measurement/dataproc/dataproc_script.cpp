/*
 * Runs the instrument package's Lua script and hands it finished or provisional records. Loading
 * builds a new Lua state, fills the global table "tessaro" with the log function and the
 * electrometer and parameter names, then runs the script, which may put the functions on_record
 * and on_final_record into that table. For each subblock, callRecordHook looks up the matching
 * function and calls it with a record object and a view of the record's parameters. The record
 * object reads fields on demand and can add flags until the hook returns. Metadata and package
 * must be set before loading, since the state is filled from them.
 */
#include "measurement/dataproc/dataproc_script.h"

#include "measurement/dataproc/hook_token.h"
#include "toval/errors.h"
#include "scripthost/lua_boundary.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_utils.h"
#include "scripthost/script_call.h"
#include "toval/nan.h"
#include "toval/pack_loader.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace Spectrometer {

namespace {

using LuaUtils::pushBytes;
using LuaUtils::pushText;
using LuaUtils::returnOrRaise;
using LuaUtils::runGuarded;

// Registry name of the metatable by which luaL_checkudata recognises a record object.
constexpr char kRecordMeta[] = "block_record";
// Registry key of the same table that scripts see as the global "tessaro". Hooks are looked up
// through the registry, so a script that reassigns the global does not detach the hooks it has
// already set.
constexpr char kTablesKey[] = "tessaro";
// Registry key of debug.traceback, kept for the host's own protected calls only: scripts get
// no debug library.
constexpr char kTracebackKey[] = "tessaro.traceback";
// Also ends the chunk name given to Lua. The leading '=' there makes Lua show the rest of the name
// unchanged in its error messages.
constexpr char kScriptFile[] = "dataproc_init.lua";

} // namespace

// The record object boxed in a "block_record" userdata.
struct RecordObject
{
    DataprocScript *host = nullptr; // owns the Lua state, so it outlives this object
    // Shared pointers: a script may store the record in a variable, and block, head and data then
    // stay alive until the record object is collected.
    DataBlockPointer block;
    RecordHeadPointer head;
    RecordDataPointer data;
    // Half-open range of indices into block->samples: begin is included, end is not.
    int begin = 0;
    int end = 0;
    HookTokenPointer token; // of the hook call this object was made for
};

// The Lua side of the host: C functions that reach the host's private members.
struct DataprocScriptAccess
{
    // Raises a Lua error when argument 1 is not a record object, or when its box is null, so
    // callers can use the result without a check. The raise leaves the calling C function at once,
    // so call this before creating C++ objects that need destroying.
    static RecordObject *checkRecord(lua_State *L)
    {
        luaL_checkudata(L, 1, kRecordMeta);
        LuaUtils::Box<RecordObject> *box = LuaUtils::boxAt<RecordObject>(L, 1);
        if (!box) {
            luaL_error(L, "invalid argument");
        }
        return box->get();
    }

    // Only records carry the "block_record" metatable, so a __gc given a foreign box leaves it
    // alone.
    static int collect(lua_State *L)
    {
        return LuaUtils::collectBox<RecordObject, LuaUtils::ForeignBox::Ignore>(L);
    }

    // The __index function, run for every field read on a record. The key's type is tested instead
    // of converted: record[1] gives nil, as does an unknown name, and neither raises an error.
    static int index(lua_State *L)
    {
        if (lua_gettop(L) != 2) {
            return luaL_error(L, "function accepts exacly two argument");
        }
        RecordObject *record = checkRecord(L);
        if (lua_type(L, 2) != LUA_TSTRING) {
            lua_pushnil(L);
            return 1;
        }
        const char *key = lua_tostring(L, 2);
        const int results = runGuarded(L, [&] { return pushField(L, *record, key); });
        return returnOrRaise(L, results);
    }

    // Leaves exactly one value on the stack on every path, which is the result count returned to
    // Lua. Methods are pushed as plain C functions and receive the record as argument 1 when
    // called with a colon, as in record:elm(0).
    static int pushField(lua_State *L, const RecordObject &record, const char *key)
    {
        const DataprocScript &host = *record.host;
        const auto is = [key](const char *name) { return std::strcmp(key, name) == 0; };
        if (is("opmode")) {
            const int opmode = record.head->opmode;
            // The record's opmode is a position in the metadata's list; one outside the list gives
            // nil instead of reading past its end.
            if (opmode >= 0 && opmode < host.m_opmodeNames.size()) {
                pushBytes(L, host.m_opmodeNames[opmode]);
            } else {
                lua_pushnil(L);
            }
        } else if (is("is_block")) {
            // Without metadata the && stops before the lookup and the field is false, not nil.
            lua_pushboolean(L, host.m_metadata &&
                                   host.m_metadata->variant(record.head->variant).block);
        } else if (is("is_final")) {
            lua_pushboolean(L, !record.data->provisional);
        } else if (is("raw_count")) {
            // A range from 10 to 25 gives 15. Samples with NaN diagnostics are counted too,
            // although the statistics functions leave them out.
            lua_pushinteger(L, record.end - record.begin);
        } else if (is("variant")) {
            if (host.m_metadata) {
                pushText(L, host.m_metadata->variant(record.head->variant).name);
            } else {
                lua_pushnil(L);
            }
        } else if (is("duration")) {
            // A special time value, such as not-a-date-time, has no usable length and gives NaN.
            // Otherwise microseconds become seconds: 1500000 gives 1.5.
            const auto span = record.head->endTime - record.head->beginTime;
            lua_pushnumber(L, span.is_special() ? Toval::kNaN
                                                : double(span.total_microseconds()) / 1e6);
        } else if (is("num_outlier_samples")) {
            lua_pushinteger(L, record.block->outlierSamples);
        } else if (is("elm")) {
            lua_pushcfunction(L, &elm);
        } else if (is("var_stddev")) {
            lua_pushcfunction(L, &varStddev);
        } else if (is("var_percentile")) {
            lua_pushcfunction(L, &varPercentile);
        } else if (is("add_flag")) {
            lua_pushcfunction(L, &addFlag);
        } else {
            lua_pushnil(L);
        }
        return 1;
    }

    // Returns three values for the zero-based electrometer i: the current, its standard deviation
    // and the raw current.
    static int elm(lua_State *L)
    {
        RecordObject *record = checkRecord(L);
        const lua_Integer i = luaL_checkinteger(L, 2);
        const RecordMetadata *metadata = record->host->m_metadata.get();
        const RecordData &data = *record->data;
        // A count of 0 without metadata makes every index an argument error.
        const lua_Integer count = metadata ? metadata->totalElectrometers : 0;
        // The sign is tested first, because a negative i would turn into a huge std::size_t. Each
        // vector's own length is tested as well, since the metadata's count does not guarantee
        // that the record's vectors are that long.
        if (i < 0 || i >= count || std::size_t(i) >= data.cur.size() ||
            std::size_t(i) >= data.curvar.size() || std::size_t(i) >= data.rawcur.size()) {
            return luaL_argerror(L, 2, "invalid variable name");
        }
        const auto k = std::size_t(i);
        lua_pushnumber(L, data.cur(k));
        // The record stores a variance, scripts get its root: 4 becomes 2.
        lua_pushnumber(L, std::sqrt(data.curvar(k)));
        lua_pushnumber(L, data.rawcur(k));
        return 3;
    }

    // The parameter's values over the record's samples, NaN left out; -1 for an unknown name.
    static int collectValues(lua_State *L, const RecordObject &record, std::vector<double> &values)
    {
        // Callers must have run luaL_checkstring on argument 2, otherwise name could be null here.
        // The length is passed along so that a name with an embedded zero byte is compared whole.
        std::size_t length = 0;
        const char *name = lua_tolstring(L, 2, &length);
        const int index = record.host->m_parameterIndex.value(QByteArray(name, int(length)), -1);
        if (index < 0) {
            return -1;
        }
        const auto &samples = record.block->samples;
        // Both ends are clamped to the samples the block really holds, so a range that reaches
        // outside it contributes only its valid part.
        for (int m = std::max(record.begin, 0); m < record.end && m < int(samples.size()); ++m) {
            const auto &diagnostics = samples[std::size_t(m)]->diagnostics;
            // A sample may carry fewer diagnostics than the metadata has parameters; such a sample
            // is skipped like a NaN.
            if (std::size_t(index) < diagnostics.size() &&
                !std::isnan(diagnostics(std::size_t(index)))) {
                values.push_back(diagnostics(std::size_t(index)));
            }
        }
        return 0;
    }

    // The arguments are checked before the guarded part starts, while no vector exists that a Lua
    // raise could leave undestroyed.
    static int varStddev(lua_State *L)
    {
        RecordObject *record = checkRecord(L);
        luaL_checkstring(L, 2);
        const int results = runGuarded(L, [&] {
            std::vector<double> values;
            if (collectValues(L, *record, values) < 0) {
                // The unknown name is carried out as -2, so that the argument error is raised
                // after the vector has been destroyed.
                return -2;
            }
            if (values.empty()) {
                // No usable sample gives NaN, and so avoids dividing by a size of 0.
                lua_pushnumber(L, Toval::kNaN);
                return 1;
            }
            // Two passes: the one-pass form can go slightly negative and give NaN.
            double sum = 0.0;
            for (const double x : values) {
                sum += x;
            }
            const double mean = sum / double(values.size());
            double squares = 0.0;
            for (const double x : values) {
                squares += (x - mean) * (x - mean);
            }
            // Divides by n, not n - 1, so a single value gives 0 and the values 1 and 3 give 1.
            lua_pushnumber(L, std::sqrt(squares / double(values.size())));
            return 1;
        });
        if (results == -2) {
            return luaL_argerror(L, 2, "invalid variable name");
        }
        return returnOrRaise(L, results);
    }

    // Takes a name and any number of fractions, and returns one value for each fraction in the
    // order given. Without a fraction it returns nothing.
    static int varPercentile(lua_State *L)
    {
        RecordObject *record = checkRecord(L);
        luaL_checkstring(L, 2);
        // Kept in a variable because the stack grows as results are pushed, so lua_gettop would no
        // longer give the argument count.
        const int top = lua_gettop(L);
        for (int arg = 3; arg <= top; ++arg) {
            // Anything but a number in range, a text or a table too, gets the range message.
            const lua_Number p = lua_isnumber(L, arg) ? lua_tonumber(L, arg) : Toval::kNaN;
            // The negated form also refuses NaN, which fails both comparisons.
            if (!(p >= 0.0 && p <= 1.0)) {
                return luaL_argerror(L, arg, "value must be in the range [0.0, 1.0]");
            }
        }
        // Lua guarantees C functions only a limited number of free slots, and one result is pushed
        // per fraction. The room is reserved here, outside the guarded part, because a failure
        // raises.
        luaL_checkstack(L, top, "too many percentiles");
        const int results = runGuarded(L, [&] {
            std::vector<double> values;
            if (collectValues(L, *record, values) < 0) {
                return -2;
            }
            std::sort(values.begin(), values.end());
            const std::size_t n = values.size();
            for (int arg = 3; arg <= top; ++arg) {
                if (n == 0) {
                    lua_pushnumber(L, Toval::kNaN);
                    continue;
                }
                // Picks an existing value without interpolating. With 4 sorted values, 0.5 gives
                // index 2, the third smallest, while 1.0 gives index 4, which the next line limits
                // to 3, the largest.
                auto at = std::size_t(std::floor(double(n) * lua_tonumber(L, arg)));
                lua_pushnumber(L, values[std::min(at, n - 1)]);
            }
            return top - 2;
        });
        if (results == -2) {
            return luaL_argerror(L, 2, "invalid variable name");
        }
        return returnOrRaise(L, results);
    }

    // Appends a flag to the record data that the hook's caller holds as well, so the flag is there
    // after the hook returns.
    static int addFlag(lua_State *L)
    {
        RecordObject *record = checkRecord(L);
        std::size_t length = 0;
        const char *text = luaL_checklstring(L, 2, &length);
        // callRecordHook closes the token when the hook ends. A script that kept the record can
        // still read it, but adding a flag then raises an error.
        if (!isWritable(record->token)) {
            return luaL_error(L, kRecordClosedMessage);
        }
        const int results = runGuarded(L, [&] {
            const QString flagText = QString::fromUtf8(text, int(length));
            auto &cache = record->host->m_flagCache;
            // Records flagged with the same text share one RecordFlag, looked up by that text. The
            // cache belongs to the host, not to the Lua state, and loading does not clear it.
            auto it = cache.find(flagText);
            if (it == cache.end()) {
                it = cache.insert(flagText, std::make_shared<RecordFlag>(flagText));
            }
            record->data->flags.push_back(it.value());
            return 0;
        });
        return returnOrRaise(L, results);
    }

    // Leaves the new record object on top of the stack. It can raise a Lua error, for example on
    // lack of memory, so it must run inside a protected call.
    static void pushRecord(lua_State *L, DataprocScript *host, const DataBlockPointer &block,
                           const DataBlock::Subblock &subblock, const HookTokenPointer &token)
    {
        // The metatable first: once the record object exists, nothing may raise before its
        // __gc is in place.
        if (luaL_newmetatable(L, kRecordMeta)) {
            lua_pushcfunction(L, &collect);
            lua_setfield(L, -2, "__gc");
            lua_pushcfunction(L, &index);
            lua_setfield(L, -2, "__index");
        }
        // Assignments of shared pointers only: nothing here throws.
        auto *record = LuaUtils::newBox<RecordObject>(L);
        record->host = host;
        record->block = block;
        record->head = subblock.head;
        record->data = subblock.data;
        record->begin = subblock.begin;
        record->end = subblock.end;
        record->token = token;
        // The box lies above the metatable. Swapping the two puts the metatable on top, where
        // lua_setmetatable expects it and pops it.
        lua_insert(L, -2);
        lua_setmetatable(L, -2);
    }

    // Entry point for lua_cpcall, which passes the host as a light userdata in argument 1. The
    // stack is cleared so that setupState starts from an empty one.
    static int setup(lua_State *L)
    {
        auto *host = static_cast<DataprocScript *>(lua_touserdata(L, 1));
        lua_settop(L, 0);
        const int results = runGuarded(L, [&] {
            host->setupState(L);
            return 0;
        });
        return returnOrRaise(L, results);
    }
};

namespace {

// The record object's functions on the boundary of the budgeted state
// (LuaUtils::BoundedFunctions).
const LuaUtils::BoundedFunctions kRecordFunctions{
    {"block_record.__index", &DataprocScriptAccess::index, "one field"},
    {"block_record.__gc", &DataprocScriptAccess::collect, "lets the record go"},
    {"block_record.elm", &DataprocScriptAccess::elm, "constant work"},
    {"block_record.var_stddev", &DataprocScriptAccess::varStddev, "linear in the record's samples"},
    {"block_record.var_percentile", &DataprocScriptAccess::varPercentile,
     "sorts the record's samples; linear in its arguments"},
    {"block_record.add_flag", &DataprocScriptAccess::addFlag,
     "parses the flag's text once per distinct text"},
};

} // namespace

DataprocScript::DataprocScript() = default;

DataprocScript::~DataprocScript() = default;

// Derives the lookup tables used by the record functions. A Lua state that is already loaded keeps
// the names it was filled with until the next load.
void DataprocScript::setMetadata(std::shared_ptr<const RecordMetadata> metadata)
{
    m_metadata = std::move(metadata);
    m_parameterNames.clear();
    m_parameterIndex.clear();
    m_opmodeNames.clear();
    if (!m_metadata) {
        return;
    }
    for (const auto &parameter : m_metadata->parameters) {
        // A null parameter still takes a place under an empty name. Skipping it would shift later
        // parameters away from their positions in the samples' diagnostics.
        const QByteArray name = parameter ? parameter->name.toUtf8() : QByteArray();
        // The size before the append is the index the name is about to get. If a name occurs
        // twice, the later index replaces the earlier one.
        m_parameterIndex.insert(name, m_parameterNames.size());
        m_parameterNames.append(name);
    }
    for (const OpmodeInfo &opmode : m_metadata->opmodes) {
        m_opmodeNames.append(opmode.name.toUtf8());
    }
}

void DataprocScript::setPack(std::shared_ptr<Toval::PackLoader> pack)
{
    m_pack = std::move(pack);
}

// Runs protected (inside lua_cpcall), so Lua errors here end the setup, not the program.
void DataprocScript::setupState(lua_State *L)
{
    LuaUtils::pushRequire(L, m_pack);
    lua_setglobal(L, "require");
    LuaUtils::openScriptLibraries(L, kTracebackKey);
    lua_getfield(L, LUA_REGISTRYINDEX, kTracebackKey);
    LuaUtils::installMessageHandler(L, -1);
    lua_pop(L, 1);

    lua_newtable(L);
    // The copy goes to the registry while the original stays on the stack to be filled; both refer
    // to one table, which becomes the global at the end.
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kTablesKey);
    LuaUtils::pushLogFunction(L, QStringLiteral("script"));
    lua_setfield(L, -2, "log");
    const int electrometers = m_metadata ? m_metadata->totalElectrometers : 0;
    lua_pushinteger(L, electrometers);
    lua_setfield(L, -2, "num_elm");
    lua_newtable(L);
    // Keys start at 0, matching the index that record:elm expects, so Lua's ipairs would miss the
    // first electrometer. An electrometer without a name gets no entry.
    for (int i = 0; i < electrometers; ++i) {
        lua_pushinteger(L, i);
        if (i < m_metadata->electrometerNames.size()) {
            pushText(L, m_metadata->electrometerNames[i]);
        } else {
            lua_pushnil(L);
        }
        lua_settable(L, -3);
    }
    lua_setfield(L, -2, "elm_names");
    // Two tables keyed by parameter name: the lower one receives the descriptions and becomes
    // var_names, the upper one receives the units and becomes var_units. The stack offsets below
    // depend on this order.
    lua_newtable(L);
    lua_newtable(L);
    if (m_metadata) {
        for (const auto &parameter : m_metadata->parameters) {
            if (!parameter) {
                continue;
            }
            pushText(L, parameter->name);
            pushText(L, parameter->desc);
            lua_settable(L, -4);
            pushText(L, parameter->name);
            pushText(L, parameter->unit);
            lua_settable(L, -3);
        }
    }
    lua_setfield(L, -3, "var_units");
    lua_setfield(L, -2, "var_names");
    lua_setglobal(L, "tessaro");
}

void DataprocScript::load()
{
    loadFrom(Toval::readPackFileText(m_pack, QString::fromLatin1(kScriptFile)));
}

// Uses the same package and script name as load(), so both concern the same file.
Toval::PackFileRead DataprocScript::scriptRead() const
{
    return Toval::packFileRead(m_pack, QString::fromLatin1(kScriptFile));
}

// Each load runs in a new Lua state, so globals and hooks of an earlier script do not carry over.
// Failures are thrown as DataprocScriptError. The libraries and the "tessaro" table are set up
// before the script's text runs, because its top level may already use them.
void DataprocScript::loadFrom(const Toval::PackFileText &script)
{
    // A reload's text comes with the package read anew, which its require reads from.
    if (script.pack) {
        m_pack = script.pack;
    }
    std::shared_ptr<lua_State> made = LuaUtils::newState();
    if (!made) {
        // The earlier script is dropped as well, and callRecordHook does nothing until a later
        // load succeeds.
        m_luaState.reset();
        throw DataprocScriptError(QStringLiteral("not enough memory for a Lua state"));
    }
    m_luaState = std::move(made);
    lua_State *L = m_luaState.get();

    if (lua_cpcall(L, &DataprocScriptAccess::setup, this) != 0) {
        // The message lives in the Lua state, so it is copied out before the reset can close that
        // state.
        const QString text = LuaUtils::errorText(L, -1);
        m_luaState.reset();
        throw DataprocScriptError(text);
    }

    if (!script.isRead()) {
        throw DataprocScriptError(script.error);
    }
    const QByteArray &code = script.bytes;

    // Its error becomes text within a budget, as the hooks' do.
    const QString text =
        LuaUtils::runChunkOnce(L, code, QByteArray("=instrument/") + kScriptFile, kLoadBudget,
                               "data-processing script", &LuaUtils::pushMessageHandler);
    // A null text means success. An error with an empty message is not null and still counts as a
    // failure.
    if (!text.isNull()) {
        // Must come before the stack is cleared and the state is released, as the traceback is
        // taken from that state.
        logTraceback(L);
        lua_settop(L, 0);
        m_luaState.reset();
        throw DataprocScriptError(text);
    }
    lua_settop(L, 0);
    LuaUtils::settleMemoryBaseline(L);
}

// Logged at debug level only; the error text itself reaches the caller through the exception. L
// must still be open.
void DataprocScript::logTraceback(lua_State *L)
{
    const QString traceback = LuaUtils::takeTraceback(L);
    if (!traceback.isEmpty()) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Script error traceback: %1").arg(traceback));
    }
}

// Removes one hook from the table in the registry, after which callRecordHook finds nil under that
// name and returns without calling anything. The raw set keeps a metatable installed by the script
// from running.
void DataprocScript::switchOff(lua_State *L, const char *field)
{
    auto remove = [field](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, kTablesKey);
        if (lua_istable(S, -1)) {
            lua_pushstring(S, field);
            lua_pushnil(S);
            lua_rawset(S, -3);
        }
    };
    // A failure leaves its message on the stack, which is popped so that the caller's stack stays
    // level.
    if (LuaUtils::protectedCall(L, remove) != 0) {
        lua_pop(L, 1);
    }
}

// Calls the hook as hook(record, vars) and discards its results. A missing state, block, head or
// data means there is nothing to do. A script error is thrown as DataprocScriptError unless the
// hook call reports that it has dealt with it.
void DataprocScript::callRecordHook(const DataBlockPointer &block,
                                    const DataBlock::Subblock &subblock)
{
    if (!m_luaState || !block || !subblock.head || !subblock.data) {
        return;
    }
    // Keeps the state open even if the hook ends up replacing it.
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    // Declared after state and therefore destroyed before it, while the Lua state is still open.
    const LuaUtils::StackScope stack(L);
    // A new token for each call, so closing it affects only the record object made for this call.
    const HookTokenPointer token = std::make_shared<HookToken>();
    // A provisional record goes to on_record, a final one to on_final_record; a single call never
    // runs both.
    const char *field = subblock.data->provisional ? "on_record" : "on_final_record";

    // Stays false when the table or the hook is missing, which tells hookCall.end whether a hook
    // was actually started.
    bool ran = false;
    // Everything that may raise runs in protected mode, so that no Lua error (a memory error
    // while pushing, say) unwinds through this function's C++ objects. The hook's own error
    // becomes text within its budget.
    LuaUtils::HookCall hookCall(m_hooks, L, field);
    auto call = [&](lua_State *S) {
        const int handler = LuaUtils::pushMessageHandler(S);
        lua_getfield(S, LUA_REGISTRYINDEX, kTablesKey);
        if (!lua_istable(S, -1)) {
            return;
        }
        lua_pushstring(S, field);
        // Raw: a metatable the script put on its table must not be run by the host.
        lua_rawget(S, -2);
        if (lua_isnil(S, -1)) {
            return;
        }
        ran = true;
        const int hook = lua_gettop(S);
        // The originals stay on the stack below the call, so neither object can be collected
        // before the view is detached.
        DataprocScriptAccess::pushRecord(S, this, block, subblock, token);
        // The view holds plain pointers into the host and the record's params, and does not keep
        // either alive. That is why both pointers are cleared once the hook has returned: a script
        // may store the view for longer.
        LuaUtils::NamedVectorData *vars =
            LuaUtils::pushNamedVector(S, &m_parameterIndex, &subblock.data->params);
        // Lua wants the function first, then its arguments. With record, vars and hook on top,
        // offset -3 is the record; after that push, -3 is vars.
        lua_pushvalue(S, hook);
        lua_pushvalue(S, -3);
        lua_pushvalue(S, -3);
        hookCall.pcall(S, 2, 0, handler);
        token->open = false;
        vars->names = nullptr;
        vars->values = nullptr;
    };
    const int status = LuaUtils::protectedCall(L, call);
    // Repeated for the case where an error ended the protected call before the line inside it was
    // reached.
    token->open = false;
    if (hookCall.end(ran)) {
        return; // switched off and logged instead
    }
    // A failure of the protected call itself (memory, the host's work) is text already.
    const QString text = status != 0 ? LuaUtils::errorText(L, -1) : hookCall.error();
    // Tested with isNull, as in loadFrom, so that an error with an empty message is still thrown.
    if (!text.isNull()) {
        logTraceback(L);
        throw DataprocScriptError(text);
    }
}

} // namespace Spectrometer
