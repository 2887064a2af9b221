#include "measurement/orvodaq/measurement_script.h"

#include "measurement/orvodaq/measurement_script_api.h"
#include "toval/errors.h"
#include "toval/lua_utils.h"
#include "toval/pack_loader.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <QDebug>

#include <utility>

namespace Spectrometer {

namespace {

const QString kInitScript = QStringLiteral("measurement_init.lua");
const QString kOldScript = QStringLiteral("measurement.lua");

QString notInitialized()
{
    return QStringLiteral("Internal error: script not initalized.");
}

QVector<QByteArray> utf8List(const QVector<QString> &names)
{
    QVector<QByteArray> list;
    list.reserve(names.size());
    for (const QString &name : names) {
        list.append(name.toUtf8());
    }
    return list;
}

} // namespace

MeasurementScript::MeasurementScript(std::shared_ptr<Toval::PackLoader> pack)
    : m_pack(std::move(pack)), m_logger(Log::rootLogger(), QStringLiteral("script"))
{
}

MeasurementScript::~MeasurementScript()
{
    m_threads.clear();
    m_currentThread.reset();
}

void MeasurementScript::setInstrument(ScriptedInstrument *instrument)
{
    m_instrument = instrument;
}

void MeasurementScript::setOpmodeNames(const QVector<QString> &names)
{
    m_opmodeNames = utf8List(names);
}

void MeasurementScript::setParameterNames(const QVector<QString> &names)
{
    m_parameterNames = utf8List(names);
    // Rebuilt in place: the diagnostics view holds a pointer to this hash.
    m_parameterIndex.clear();
    for (int i = 0; i < m_parameterNames.size(); ++i) {
        m_parameterIndex.insert(m_parameterNames[i], i);
    }
}

void MeasurementScript::setControlNames(const QVector<QString> &names)
{
    m_controlNames = utf8List(names);
}

void MeasurementScript::init()
{
    m_threads.clear();
    m_currentThread.reset();
    m_diagnosticsView = nullptr;
    m_currentsView = nullptr;
    m_variancesView = nullptr;
    m_luaState.reset();

    std::shared_ptr<lua_State> made = LuaUtils::newState();
    if (!made) {
        throw MeasurementScriptError(QStringLiteral("not enough memory for a Lua state"));
    }
    m_luaState = std::move(made);
    lua_State *L = m_luaState.get();
    m_apiVersion2 = m_pack && m_pack->exists(kInitScript);

    const auto fail = [this](const QString &text) {
        m_diagnosticsView = nullptr;
        m_currentsView = nullptr;
        m_variancesView = nullptr;
        m_luaState.reset();
        throw MeasurementScriptError(text);
    };

    if (lua_cpcall(L, &setupMeasurementScriptState, this) != 0) {
        fail(LuaUtils::errorText(L, -1));
    }

    const QString fileName = m_apiVersion2 ? kInitScript : kOldScript;
    QByteArray code;
    try {
        if (!m_pack) {
            throw Toval::PackLoaderError(QStringLiteral("No instrument package"));
        }
        code = m_pack->readFile(fileName);
    } catch (const Toval::PackLoaderError &e) {
        fail(e.message());
    }

    const int handler = pushScriptTraceback(L);
    const QByteArray chunkName = "=instrument/" + fileName.toUtf8();
    int status =
        LuaUtils::loadText(L, code.constData(), std::size_t(code.size()), chunkName.constData());
    if (status == 0) {
        status = lua_pcall(L, 0, 0, handler);
    }
    if (status != 0) {
        fail(LuaUtils::errorText(L, -1));
    }
    lua_settop(L, 0);
    m_missingStateLogged = false;
}

void MeasurementScript::requireState() const
{
    if (!m_luaState) {
        throw MeasurementScriptError(notInitialized());
    }
}

void MeasurementScript::stopThreads()
{
    requireState();
    for (const auto &thread : qAsConst(m_threads)) {
        thread->waiting = false;
    }
}

std::shared_ptr<LuaThread> MeasurementScript::makeThread(const QByteArray &name,
                                                         boost::posix_time::ptime time)
{
    lua_State *L = m_luaState.get();
    auto thread = std::make_shared<LuaThread>();
    thread->name = name;
    thread->wakeTime = time;
    lua_getfield(L, LUA_REGISTRYINDEX, "threads");
    thread->thread = lua_newthread(L);
    LuaUtils::pushBytes(L, name);
    lua_pushvalue(L, -2);
    // Replaces (and so releases) an earlier coroutine of this name.
    lua_rawset(L, -4);
    lua_pop(L, 2);
    m_threads.insert(name, thread);
    return thread;
}

void MeasurementScript::resume(const std::shared_ptr<LuaThread> &thread, int nargs)
{
    // The state and the coroutine stay alive until the resume has returned, whatever the
    // script does meanwhile.
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    lua_State *co = thread->thread;
    const LuaUtils::StackScope stack(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "threads");
    const int threads = lua_gettop(L);
    LuaUtils::pushBytes(L, thread->name);
    lua_rawget(L, threads);
    const int anchor = lua_gettop(L);

    const std::shared_ptr<LuaThread> previous = std::exchange(m_currentThread, thread);
    const int status = lua_resume(co, nargs);
    m_currentThread = previous;

    if (status == LUA_YIELD) {
        // Values yielded by coroutine.yield are not passed back on the next resume.
        lua_settop(co, 0);
        thread->waiting = true;
        return;
    }

    // Ended: forget it, unless a newer coroutine took its name meanwhile.
    LuaUtils::pushBytes(L, thread->name);
    lua_rawget(L, threads);
    const bool stillRegistered = lua_rawequal(L, -1, anchor);
    lua_pop(L, 1);
    if (stillRegistered) {
        LuaUtils::pushBytes(L, thread->name);
        lua_pushnil(L);
        lua_rawset(L, threads);
    }

    QString failure;
    if (status != 0) {
        const int handler = pushScriptTraceback(L);
        if (handler) {
            lua_pushvalue(L, anchor);
            lua_xmove(co, L, 1);
            lua_pcall(L, 2, 1, 0);
            failure = LuaUtils::errorText(L, -1);
        } else {
            failure = LuaUtils::errorText(co, -1);
        }
        thread->thread = nullptr;
    }
    thread->waiting = false;
    if (thread->name == "start" && m_instrument) {
        m_instrument->finishWarmUp();
    }
    if (status != 0) {
        throw MeasurementScriptError(failure);
    }
}

void MeasurementScript::resumeThreads(boost::posix_time::ptime now)
{
    if (!m_luaState) {
        if (!m_missingStateLogged) {
            m_logger.log(3, notInitialized());
            m_missingStateLogged = true;
        }
        return;
    }
    m_tickTime = now;
    // A snapshot: a coroutine may make the map change while it runs.
    const auto snapshot = m_threads;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        const std::shared_ptr<LuaThread> &thread = it.value();
        if (!m_luaState || m_threads.value(it.key()) != thread) {
            continue;
        }
        if (!thread->waiting || !thread->thread || !(thread->wakeTime < now)) {
            continue;
        }
        try {
            resume(thread, 0);
        } catch (const MeasurementScriptError &e) {
            m_logger.log(3, QStringLiteral("Script error: %1").arg(e.message()));
        }
    }
}

void MeasurementScript::pushHook(const char *field, const char *global)
{
    lua_State *L = m_luaState.get();
    // Raw reads: a metatable set by the script must not raise outside a protected call.
    if (m_apiVersion2) {
        lua_getfield(L, LUA_REGISTRYINDEX, "tessaro");
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            lua_pushnil(L);
            return;
        }
        lua_pushstring(L, field);
        lua_rawget(L, -2);
        lua_remove(L, -2);
    } else if (global) {
        lua_pushstring(L, global);
        lua_rawget(L, LUA_GLOBALSINDEX);
    } else {
        lua_pushnil(L);
    }
}

void MeasurementScript::onOpmodeChange(boost::posix_time::ptime time, const QString &previous,
                                       const QString &current)
{
    requireState();
    lua_State *L = m_luaState.get();
    const std::shared_ptr<LuaThread> thread = makeThread("opmode", time);
    m_tickTime = time;
    pushHook("on_opmode_change", "change_opmode");
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_xmove(L, thread->thread, 1);
    LuaUtils::pushBytes(thread->thread, previous.toUtf8());
    LuaUtils::pushBytes(thread->thread, current.toUtf8());
    resume(thread, 2);
}

void MeasurementScript::onMeasurementStart(boost::posix_time::ptime time, bool warmingUp)
{
    if (m_luaState && !m_apiVersion2) {
        return;
    }
    requireState();
    lua_State *L = m_luaState.get();
    const std::shared_ptr<LuaThread> thread = makeThread("start", time);
    m_tickTime = time;
    pushHook("on_measurement_start", nullptr);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        if (m_instrument) {
            m_instrument->finishWarmUp();
        }
        return;
    }
    lua_xmove(L, thread->thread, 1);
    lua_pushboolean(thread->thread, warmingUp);
    resume(thread, 1);
}

void MeasurementScript::onRawRecord(boost::numeric::ublas::vector<double> &values)
{
    requireState();
    if (int(values.size()) != m_parameterNames.size()) {
        throw MeasurementScriptError(QStringLiteral("Internal error: input vector wrong size."));
    }
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    const LuaUtils::StackScope stack(L);
    const int handler = pushScriptTraceback(L);
    pushHook("on_raw_record", "process_parameters");
    if (lua_isnil(L, -1)) {
        return;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, "diagnostics_vector");
    LuaUtils::NamedVectorData *view = m_diagnosticsView;
    view->values = &values;
    const int status = lua_pcall(L, 1, 0, handler);
    view->values = nullptr;
    if (status != 0) {
        throw MeasurementScriptError(LuaUtils::errorText(L, -1));
    }
}

void MeasurementScript::onBlockRecord(const FullRecordPointer &record)
{
    requireState();
    if (!record || !record->head || !record->data) {
        return;
    }
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    const LuaUtils::StackScope stack(L);
    const int handler = pushScriptTraceback(L);
    qDebug() << "lua memory" << lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
    pushHook("on_block_record", "new_block_currents");
    if (lua_isnil(L, -1)) {
        return;
    }
    const int opmode = record->head->opmode;
    if (opmode >= 0 && opmode < m_opmodeNames.size()) {
        LuaUtils::pushBytes(L, m_opmodeNames[opmode]);
    } else {
        lua_pushnil(L);
    }
    // The record is published and shared with other threads: the script gets copies.
    m_blockCurrents = record->data->cur;
    m_blockVariances = record->data->curvar;
    lua_getfield(L, LUA_REGISTRYINDEX, "currents_vector");
    lua_getfield(L, LUA_REGISTRYINDEX, "variances_vector");
    LuaUtils::VectorData *currents = m_currentsView;
    LuaUtils::VectorData *variances = m_variancesView;
    currents->values = &m_blockCurrents;
    variances->values = &m_blockVariances;
    const int status = lua_pcall(L, 3, 0, handler);
    currents->values = nullptr;
    variances->values = nullptr;
    if (status != 0) {
        throw MeasurementScriptError(LuaUtils::errorText(L, -1));
    }
}

QVariant MeasurementScript::runScript(const QByteArray &code, const QByteArray &chunkName)
{
    requireState();
    const std::shared_ptr<lua_State> state = m_luaState;
    try {
        return LuaUtils::runChunk(state.get(), code, chunkName);
    } catch (const LuaUtils::LuaError &e) {
        throw MeasurementScriptError(e.message());
    }
}

QVariant MeasurementScript::runScript(const QByteArray &code, const QByteArray &chunkName,
                                      std::chrono::milliseconds budget)
{
    requireState();
    const std::shared_ptr<lua_State> state = m_luaState;
    try {
        return LuaUtils::runChunk(state.get(), code, chunkName, budget);
    } catch (const LuaUtils::LuaError &e) {
        throw MeasurementScriptError(e.message());
    }
}

void MeasurementScript::setContext(const QByteArray &context)
{
    if (!m_apiVersion2 || !m_luaState) {
        return;
    }
    lua_State *L = m_luaState.get();
    const LuaUtils::StackScope stack(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "tessaro");
    if (!lua_istable(L, -1)) {
        return;
    }
    lua_pushliteral(L, "context");
    LuaUtils::pushBytes(L, context);
    lua_rawset(L, -3);
}

} // namespace Spectrometer
