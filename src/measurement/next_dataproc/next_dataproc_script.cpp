#include "measurement/next_dataproc/next_dataproc_script.h"

#include "measurement/dataproc/hook_token.h"
#include "measurement/runtime/varstore.h"
#include "toval/errors.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_budgeted_library.h"
#include "scripthost/lua_limits.h"
#include "scripthost/script_call.h"
#include "toval/pack_loader.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace Spectrometer {
namespace {

using LuaUtils::Box;
using LuaUtils::pushText;
using LuaUtils::returnOrRaise;

constexpr char kRecordMeta[] = "block_record";
constexpr char kCurrentMeta[] = "block_record_current";
constexpr char kTessaroKey[] = "tessaro";
// Registry key of the traceback handler found at load, for the hook calls.
constexpr char kTracebackKey[] = "tessaro.traceback";
constexpr char kScriptFile[] = "dataproc_init.lua";
// Registry key of a list of the hook names, which keeps their strings alive, so that looking a
// hook up needs no allocation.
constexpr char kHookNamesKey[] = "tessaro.hook_names";
// Their places in that list.
constexpr int kOnRecord = 1;
constexpr int kOnFinalRecord = 2;

// Light-userdata registry keys of the values above, stored beside their string keys at load: a
// look-up by pointer hashes the pointer, where one by name hashes and interns the name first,
// and a hook call with its record handles makes about ten look-ups.
const char kTessaroSlot = 0;
const char kTracebackSlot = 0;
const char kRecordMetaSlot = 0;
const char kCurrentMetaSlot = 0;
const char kOnRecordSlot = 0;
const char kOnFinalRecordSlot = 0;

// The host's own error type carries the text of the Lua error it was made from.
template <typename Body> int runGuarded(lua_State *L, Body &&body) noexcept
{
    return LuaUtils::runGuarded<NextDataprocScriptError>(L, std::forward<Body>(body));
}

struct RecordHandle
{
    NextDataprocScript *host = nullptr; // owns the Lua state, so it outlives the handle
    FullRecordPointer record;
    HookTokenPointer token;
};

// The record's current vector, by index from 0. Holds the record, so it never dangles.
struct CurrentView
{
    FullRecordPointer record;
    HookTokenPointer token;
};

// Pushes the registry value under a light-userdata key (nil when there is none). Allocates
// nothing and never raises.
void pushSlot(lua_State *L, const char &slot)
{
    lua_pushlightuserdata(L, const_cast<char *>(&slot));
    lua_rawget(L, LUA_REGISTRYINDEX);
}

// The boxed value at index, which must have the registry metatable meta (kept under metaSlot as
// well); null for a box of another type or one already destroyed. The check and its error are
// luaL_checkudata's.
template <typename T> T *boxed(lua_State *L, int index, const char *meta, const char &metaSlot)
{
    bool matches = false;
    if (lua_touserdata(L, index) && lua_getmetatable(L, index)) {
        pushSlot(L, metaSlot);
        matches = lua_rawequal(L, -1, -2) != 0;
        lua_pop(L, 2);
    }
    if (!matches) {
        luaL_typerror(L, index, meta);
    }
    Box<T> *box = LuaUtils::boxAt<T>(L, index);
    return box ? box->get() : nullptr;
}

// The metatables are registered per type, so a __gc given a foreign box leaves it alone.
template <typename T> int collectBox(lua_State *L)
{
    return LuaUtils::collectBox<T, LuaUtils::ForeignBox::Ignore>(L);
}

// Pushes a box holding a copy of value, with the registry metatable `meta`. T's copy
// constructor must not throw (shared pointers and plain pointers only). The metatable is fetched
// first, so that once the copy exists nothing can raise before its __gc is in place.
template <typename T> void pushBox(lua_State *L, const char &metaSlot, const T &value)
{
    pushSlot(L, metaSlot);
    LuaUtils::newBox<T>(L, value);
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
}

// One hook call's C++ work, run by runHookCall inside lua_pcall.
class HookCallWork
{
public:
    virtual void run(lua_State *L) = 0;

protected:
    ~HookCallWork() = default;
};

template <typename Body> class HookCallBody final : public HookCallWork
{
public:
    explicit HookCallBody(Body &body) : m_body(body) {}
    void run(lua_State *L) override { m_body(L); }

private:
    Body &m_body; // the caller's, alive for the call
};

// Kept in the registry from the load on, so that a hook call is a plain lua_pcall: lua_cpcall
// would make a closure of its own on every call. Argument 1: the HookCallWork, as light userdata.
int runHookCall(lua_State *L)
{
    auto *work = static_cast<HookCallWork *>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    return returnOrRaise(L, runGuarded(L, [&] {
                             work->run(L);
                             return 0;
                         }));
}

bool keyIs(const char *key, std::size_t length, const char *literal)
{
    return length == std::strlen(literal) && std::memcmp(key, literal, length) == 0;
}

// ---- "block_record"

int recordElm(lua_State *L)
{
    auto *handle = boxed<RecordHandle>(L, 1, kRecordMeta, kRecordMetaSlot);
    const lua_Integer index = luaL_checkinteger(L, 2);
    if (!handle || !handle->record || !handle->record->data) {
        return luaL_error(L, "invalid argument");
    }
    const RecordData &data = *handle->record->data;
    const std::size_t size = std::min({data.cur.size(), data.curvar.size(), data.rawcur.size()});
    if (index < 0 || std::size_t(index) >= size) {
        return luaL_argerror(L, 2, "invalid variable name");
    }
    const std::size_t i = std::size_t(index);
    lua_pushnumber(L, data.cur(i));
    lua_pushnumber(L, std::sqrt(data.curvar(i)));
    lua_pushnumber(L, data.rawcur(i));
    return 3;
}

int recordAddFlag(lua_State *L)
{
    auto *handle = boxed<RecordHandle>(L, 1, kRecordMeta, kRecordMetaSlot);
    std::size_t length = 0;
    const char *text = luaL_checklstring(L, 2, &length);
    if (!handle || !handle->record || !handle->record->data) {
        return luaL_error(L, "invalid argument");
    }
    if (!isWritable(handle->token)) {
        return luaL_error(L, kRecordClosedMessage);
    }
    const int results = runGuarded(L, [&] {
        auto flag = handle->host->flagFor(QString::fromUtf8(text, int(length)));
        handle->record->data->flags.push_back(std::move(flag));
        return 0;
    });
    return returnOrRaise(L, results);
}

void pushCurrentView(lua_State *L, const RecordHandle &handle);

int pushRecordField(lua_State *L, const RecordHandle &handle, const char *key, std::size_t length)
{
    const RecordHead &head = *handle.record->head;
    const RecordData &data = *handle.record->data;
    if (keyIs(key, length, "opmode")) {
        const QList<QByteArray> &names = handle.host->opmodeNames();
        if (head.opmode >= 0 && head.opmode < names.size()) {
            const QByteArray &name = names.at(head.opmode);
            lua_pushlstring(L, name.constData(), std::size_t(name.size()));
        } else {
            lua_pushnil(L);
        }
    } else if (keyIs(key, length, "is_block")) {
        const auto &metadata = handle.host->metadata();
        lua_pushboolean(L, metadata && metadata->variant(head.variant).block);
    } else if (keyIs(key, length, "is_final")) {
        lua_pushboolean(L, !data.provisional);
    } else if (keyIs(key, length, "variant")) {
        const auto &metadata = handle.host->metadata();
        if (metadata) {
            pushText(L, metadata->variant(head.variant).name);
        } else {
            lua_pushnil(L);
        }
    } else if (keyIs(key, length, "duration")) {
        const auto span = head.endTime - head.beginTime;
        lua_pushnumber(L,
                       span.is_special() ? std::nan("") : double(span.total_microseconds()) / 1e6);
    } else if (keyIs(key, length, "elm")) {
        lua_pushcfunction(L, &recordElm);
    } else if (keyIs(key, length, "add_flag")) {
        lua_pushcfunction(L, &recordAddFlag);
    } else if (keyIs(key, length, "current")) {
        pushCurrentView(L, handle);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

void pushCurrentView(lua_State *L, const RecordHandle &handle)
{
    pushSlot(L, kCurrentMetaSlot);
    auto *view = LuaUtils::newBox<CurrentView>(L);
    view->record = handle.record;
    view->token = handle.token;
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
}

int recordIndex(lua_State *L)
{
    if (lua_gettop(L) != 2) {
        return luaL_error(L, "function accepts exacly two argument");
    }
    auto *handle = boxed<RecordHandle>(L, 1, kRecordMeta, kRecordMetaSlot);
    if (!handle || !handle->record || !handle->record->head || !handle->record->data) {
        return luaL_error(L, "invalid argument");
    }
    if (lua_type(L, 2) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    std::size_t length = 0;
    const char *key = lua_tolstring(L, 2, &length);
    const int results = runGuarded(L, [&] { return pushRecordField(L, *handle, key, length); });
    return returnOrRaise(L, results);
}

// ---- "block_record_current"

bool inRange(const CurrentView &view, lua_Integer index)
{
    return view.record && view.record->data && index >= 0 &&
           std::size_t(index) < view.record->data->cur.size();
}

int currentIndex(lua_State *L)
{
    if (lua_gettop(L) != 2) {
        return luaL_error(L, "function accepts exacly two arguments");
    }
    auto *view = boxed<CurrentView>(L, 1, kCurrentMeta, kCurrentMetaSlot);
    const lua_Integer index = luaL_checkinteger(L, 2);
    if (!view) {
        return luaL_error(L, "invalid argument");
    }
    if (inRange(*view, index)) {
        lua_pushnumber(L, view->record->data->cur(std::size_t(index)));
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int currentNewIndex(lua_State *L)
{
    if (lua_gettop(L) != 3) {
        return luaL_error(L, "function accepts exacly three arguments");
    }
    auto *view = boxed<CurrentView>(L, 1, kCurrentMeta, kCurrentMetaSlot);
    const lua_Integer index = luaL_checkinteger(L, 2);
    const lua_Number value = luaL_checknumber(L, 3);
    if (!view) {
        return luaL_error(L, "invalid argument");
    }
    if (!isWritable(view->token)) {
        return luaL_error(L, kRecordClosedMessage);
    }
    if (!inRange(*view, index)) {
        return luaL_error(L, "value not available");
    }
    view->record->data->cur(std::size_t(index)) = value;
    return 0;
}

// ---- tessaro.set_var / tessaro.get_var

NextDataprocScript *hostOf(lua_State *L)
{
    return static_cast<NextDataprocScript *>(lua_touserdata(L, lua_upvalueindex(1)));
}

int setVar(lua_State *L)
{
    if (lua_gettop(L) != 2) {
        return luaL_error(L, "function accepts exacly two arguments");
    }
    std::size_t length = 0;
    const char *name = luaL_checklstring(L, 1, &length);
    const bool clear = lua_isnil(L, 2);
    const lua_Number value = clear ? 0.0 : luaL_checknumber(L, 2);
    NextDataprocScript *host = hostOf(L);
    if (!host) {
        return luaL_error(L, "invalid argument");
    }
    const int results = runGuarded(L, [&] {
        if (const auto &store = host->varStore()) {
            store->set(QString::fromUtf8(name, int(length)),
                       clear ? QVariantList() : QVariantList{double(value)});
        }
        return 0;
    });
    return returnOrRaise(L, results);
}

int getVar(lua_State *L)
{
    if (lua_gettop(L) != 1) {
        return luaL_error(L, "function accepts exacly one argument");
    }
    std::size_t length = 0;
    const char *name = luaL_checklstring(L, 1, &length);
    NextDataprocScript *host = hostOf(L);
    if (!host) {
        return luaL_error(L, "invalid argument");
    }
    const int results = runGuarded(L, [&] {
        const auto &store = host->varStore();
        if (!store) {
            lua_pushnil(L);
            return 1;
        }
        const QString key = QString::fromUtf8(name, int(length));
        const QVariant value = store->value(key);
        if (!value.isValid()) {
            lua_pushnil(L);
            return 1;
        }
        if (value.userType() == QMetaType::QVariantList) {
            const QVariantList list = value.toList();
            if (list.isEmpty()) {
                lua_pushnil(L);
                return 1;
            }
            bool ok = false;
            const double number = list.size() == 1 ? list.first().toDouble(&ok) : 0.0;
            if (ok) {
                lua_pushnumber(L, number);
                return 1;
            }
        }
        host->logger().log(Log::Level::Warning,
                           QStringLiteral("Script can't represent variable \"%1\" value").arg(key));
        lua_pushnil(L);
        return 1;
    });
    return returnOrRaise(L, results);
}

void setMetatable(lua_State *L, const char *name, lua_CFunction index, lua_CFunction newIndex,
                  lua_CFunction gc)
{
    luaL_newmetatable(L, name);
    lua_pushcfunction(L, index);
    lua_setfield(L, -2, "__index");
    if (newIndex) {
        lua_pushcfunction(L, newIndex);
        lua_setfield(L, -2, "__newindex");
    }
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
}

} // namespace

NextDataprocScript::NextDataprocScript(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("dp_script"))
{
}

// The state goes first: closing it runs the __gc of handles that point back at this host.
NextDataprocScript::~NextDataprocScript()
{
    m_luaState.reset();
}

void NextDataprocScript::setMetadata(std::shared_ptr<const RecordMetadata> metadata)
{
    m_recordMetadata = std::move(metadata);
    m_parameterNameList.clear();
    m_parameterNames.clear();
    m_opmodeNames.clear();
    if (!m_recordMetadata) {
        return;
    }
    for (int i = 0; i < m_recordMetadata->parameters.size(); ++i) {
        const auto &parameter = m_recordMetadata->parameters.at(i);
        const QByteArray name = parameter ? parameter->name.toUtf8() : QByteArray();
        m_parameterNameList.append(name);
        m_parameterNames.insert(name, i);
    }
    for (const OpmodeInfo &opmode : m_recordMetadata->opmodes) {
        m_opmodeNames.append(opmode.name.toUtf8());
    }
}

void NextDataprocScript::setPack(std::shared_ptr<Toval::PackLoader> pack)
{
    m_pack = std::move(pack);
}

void NextDataprocScript::setVarStore(std::shared_ptr<VarStore> store)
{
    m_varStore = std::move(store);
}

int NextDataprocScript::memoryUsed() const
{
    if (!m_luaState) {
        return 0;
    }
    lua_State *L = m_luaState.get();
    return lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
}

std::shared_ptr<RecordFlag> NextDataprocScript::flagFor(const QString &text)
{
    auto it = m_flagCache.find(text);
    if (it == m_flagCache.end()) {
        it = m_flagCache.insert(text, std::make_shared<RecordFlag>(text));
    }
    return it.value();
}

void NextDataprocScript::fillTessaroTable(lua_State *L)
{
    lua_newtable(L);

    LuaUtils::pushLogFunction(L, QStringLiteral("script"));
    lua_setfield(L, -2, "log");

    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, &setVar, 1);
    lua_setfield(L, -2, "set_var");

    lua_pushlightuserdata(L, this);
    lua_pushcclosure(L, &getVar, 1);
    lua_setfield(L, -2, "get_var");

    // Static: this runs in protected mode, where an error skips the destructors of locals.
    static const RecordMetadata empty;
    const RecordMetadata &metadata = m_recordMetadata ? *m_recordMetadata : empty;

    lua_pushinteger(L, metadata.totalElectrometers);
    lua_setfield(L, -2, "num_elm");

    lua_newtable(L);
    for (int i = 0; i < metadata.electrometerNames.size(); ++i) {
        pushText(L, metadata.electrometerNames.at(i));
        lua_rawseti(L, -2, i);
    }
    lua_setfield(L, -2, "elm_names");

    lua_newtable(L);
    for (const auto &parameter : metadata.parameters) {
        if (parameter) {
            pushText(L, parameter->name);
            pushText(L, parameter->desc);
            lua_rawset(L, -3);
        }
    }
    lua_setfield(L, -2, "var_names");

    lua_newtable(L);
    for (const auto &parameter : metadata.parameters) {
        if (parameter) {
            pushText(L, parameter->name);
            pushText(L, parameter->unit);
            lua_rawset(L, -3);
        }
    }
    lua_setfield(L, -2, "var_units");

    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, kTessaroKey);
    lua_setfield(L, LUA_GLOBALSINDEX, kTessaroKey);
}

void NextDataprocScript::load()
{
    if (!m_pack) {
        throw NextDataprocScriptError(QStringLiteral("No instrument package to read %1 from")
                                          .arg(QLatin1String(kScriptFile)));
    }
    load(Toval::readPackFileText(m_pack, QLatin1String(kScriptFile)));
}

Toval::PackFileRead NextDataprocScript::scriptRead() const
{
    // Without a package load() reads nothing.
    if (!m_pack) {
        return {};
    }
    return Toval::packFileRead(m_pack, QLatin1String(kScriptFile));
}

void NextDataprocScript::load(const Toval::PackFileText &script)
{
    // A reload's text comes with the package read anew, which its require reads from.
    if (script.pack) {
        m_pack = script.pack;
    }
    std::shared_ptr<lua_State> made = LuaUtils::newState();
    if (!made) {
        throw NextDataprocScriptError(QStringLiteral("Could not create a Lua state"));
    }
    // Replacing the old state closes it.
    m_luaState = std::move(made);
    m_messageHandler = 0;
    m_hookRunner = LUA_NOREF;
    lua_State *L = m_luaState.get();

    // Built in protected mode: a memory error while opening the libraries or filling the table
    // becomes an error of the load instead of ending the program.
    auto setup = [this](lua_State *S) {
        luaL_openlibs(S);
        // A package script has no business reading files outside its package.
        LuaUtils::removeUnsafeGlobals(S);
        LuaUtils::pushRequire(S, m_pack);
        lua_setfield(S, LUA_GLOBALSINDEX, "require");
        // Its hooks run under budgets, which the library's own functions would not keep.
        LuaUtils::installBudgetedLibraries(S);
        setMetatable(S, kRecordMeta, &recordIndex, nullptr, &collectBox<RecordHandle>);
        setMetatable(S, kCurrentMeta, &currentIndex, &currentNewIndex, &collectBox<CurrentView>);
        fillTessaroTable(S);
        lua_createtable(S, 2, 0);
        lua_pushstring(S, "on_record");
        lua_rawseti(S, -2, kOnRecord);
        lua_pushstring(S, "on_final_record");
        lua_rawseti(S, -2, kOnFinalRecord);
        lua_setfield(S, LUA_REGISTRYINDEX, kHookNamesKey);
        const auto keepInSlot = [S](const char &slot) {
            lua_pushlightuserdata(S, const_cast<char *>(&slot));
            lua_insert(S, -2);
            lua_rawset(S, LUA_REGISTRYINDEX);
        };
        if (LuaUtils::pushTraceback(S)) {
            lua_pushvalue(S, -1);
            lua_setfield(S, LUA_REGISTRYINDEX, kTracebackKey);
            keepInSlot(kTracebackSlot);
        }
        luaL_getmetatable(S, kRecordMeta);
        keepInSlot(kRecordMetaSlot);
        luaL_getmetatable(S, kCurrentMeta);
        keepInSlot(kCurrentMetaSlot);
        lua_getfield(S, LUA_REGISTRYINDEX, kTessaroKey);
        keepInSlot(kTessaroSlot);
        lua_pushstring(S, "on_record");
        keepInSlot(kOnRecordSlot);
        lua_pushstring(S, "on_final_record");
        keepInSlot(kOnFinalRecordSlot);
        lua_pushcfunction(S, &runHookCall);
        m_hookRunner = luaL_ref(S, LUA_REGISTRYINDEX);
    };
    if (LuaUtils::protectedCall(L, setup) != 0) {
        const QString message = LuaUtils::errorText(L, -1);
        m_luaState.reset();
        throw NextDataprocScriptError(message);
    }
    // Found without allocating: the registry holds it.
    m_messageHandler = LuaUtils::pushRegistryFunction(L, kTracebackKey);

    if (!script.isRead()) {
        throw NextDataprocScriptError(script.error);
    }
    const QByteArray &code = script.bytes;

    // Its error becomes text within a budget, as the hooks' do.
    const QString message = LuaUtils::runChunkOnce(
        L, code, QByteArray("=instrument/") + kScriptFile, kLoadBudget, "data-processing script",
        [](lua_State *S) { return LuaUtils::pushRegistryFunction(S, kTracebackKey); });
    if (!message.isNull()) {
        m_luaState.reset();
        m_messageHandler = 0;
        throw NextDataprocScriptError(message);
    }
    LuaUtils::settleMemoryBaseline(L);
}

namespace {

// Whether the script's tessaro table holds something under the hook's name. Raw look-ups of
// strings the registry keeps: nothing allocates, runs the collector or calls into the script, so
// no protected mode is needed, and an average of a script without the hook costs next to nothing.
bool hookDefined(lua_State *L, const char &nameSlot)
{
    const int top = lua_gettop(L);
    pushSlot(L, kTessaroSlot);
    pushSlot(L, nameSlot);
    bool defined = false;
    if (lua_istable(L, top + 1) && lua_isstring(L, top + 2)) {
        lua_rawget(L, top + 1);
        defined = !lua_isnil(L, -1);
    }
    lua_settop(L, top);
    return defined;
}

} // namespace

void NextDataprocScript::switchOff(lua_State *L, const QByteArray &field)
{
    auto remove = [&field](lua_State *S) {
        pushSlot(S, kTessaroSlot);
        if (lua_istable(S, -1)) {
            lua_pushlstring(S, field.constData(), std::size_t(field.size()));
            lua_pushnil(S);
            lua_rawset(S, -3);
        }
    };
    if (LuaUtils::protectedCall(L, remove) != 0) {
        lua_pop(L, 1);
    }
}

void NextDataprocScript::callRecordHook(const FullRecordPointer &record)
{
    if (!m_luaState || !record || !record->head || !record->data) {
        return;
    }
    // Keeps the state open even if the hook ends up replacing it.
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    const char &nameSlot = record->data->provisional ? kOnRecordSlot : kOnFinalRecordSlot;
    if (!hookDefined(L, nameSlot)) {
        return;
    }
    const int top = lua_gettop(L);
    const RecordHandle handle{this, record, std::make_shared<HookToken>()};
    const bool logMemory =
        m_recordMetadata && m_recordMetadata->variant(record->head->variant).block;

    const QByteArray field = record->data->provisional ? "on_record" : "on_final_record";
    // The hook's error becomes text within its budget.
    LuaUtils::HookCall hookCall(m_hooks, L, field);
    // Everything that may raise runs in protected mode, so that no Lua error (a memory error
    // while pushing, say) unwinds through this function's C++ objects.
    auto call = [&](lua_State *S) {
        pushSlot(S, kTracebackSlot);
        int handler = lua_gettop(S);
        if (!lua_isfunction(S, handler)) {
            lua_pop(S, 1);
            handler = 0;
        }
        pushSlot(S, kTessaroSlot);
        if (!lua_istable(S, -1)) {
            return;
        }
        // Raw access: a metatable that a script put on the table must not be run by the host.
        pushSlot(S, nameSlot);
        lua_rawget(S, -2);
        if (lua_isnil(S, -1)) {
            return;
        }
        if (logMemory) {
            m_logger.log(Log::Level::Debug,
                         QStringLiteral("lua memory: %1, top: %2").arg(memoryUsed()).arg(top));
        }
        pushBox(S, kRecordMetaSlot, handle);
        LuaUtils::NamedVectorData *parameters =
            LuaUtils::pushNamedVector(S, &m_parameterNames, &record->data->params);
        // The view stays on the stack below the call, alive until it is detached below.
        lua_pushvalue(S, -1);
        lua_insert(S, -4);
        hookCall.pcall(S, 2, 0, handler);
        handle.token->open = false;
        parameters->names = nullptr;
        parameters->values = nullptr;
    };
    int status = 0;
    if (m_hookRunner != LUA_NOREF) {
        HookCallBody<decltype(call)> work(call);
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_hookRunner);
        lua_pushlightuserdata(L, static_cast<HookCallWork *>(&work));
        status = lua_pcall(L, 1, 0, 0);
    } else {
        status = LuaUtils::protectedCall(L, call);
    }
    handle.token->open = false;
    // The hook was looked up (hookDefined) before the call: it ran.
    if (hookCall.end(true)) {
        lua_settop(L, top);
        return; // switched off and logged instead
    }
    // A failure of the protected call itself (memory, the host's work) is text already.
    const QString message = status != 0 ? LuaUtils::errorText(L, -1) : hookCall.error();
    lua_settop(L, top);
    if (!message.isNull()) {
        throw NextDataprocScriptError(message);
    }
}

} // namespace Spectrometer

#include "moc_next_dataproc_script.cpp"
