#include "measurement/orvodaq/measurement_script.h"

#include "measurement/orvodaq/measurement_script_api.h"
#include "toval/errors.h"
#include "scripthost/lua_budget.h"
#include "scripthost/lua_limits.h"
#include "scripthost/lua_utils.h"
#include "toval/pack_copy.h"
#include "toval/pack_loader.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <QDebug>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace Spectrometer {

namespace {

const QString kInitScript = QStringLiteral("measurement_init.lua");
// The account of the setup's chunks in their share of the thread.
const QByteArray kSetupChunks = QByteArrayLiteral("setup chunks");
const QString kOldScript = QStringLiteral("measurement.lua");

QString notInitialized()
{
    return QStringLiteral("Internal error: script not initalized.");
}

// The hook that starts the coroutine of this name: its field of tessaro and its older global.
std::pair<const char *, const char *> hookOfThread(const QByteArray &name)
{
    if (name == "start") {
        return {"on_measurement_start", nullptr};
    }
    return {"on_opmode_change", "change_opmode"};
}

// Every hook the host calls: its field of tessaro, its older global and the coroutine it starts.
struct HookName
{
    const char *field;
    const char *global;
    const char *thread;
};
const HookName kHookNames[] = {
    {"on_opmode_change", "change_opmode", "opmode"},
    {"on_measurement_start", nullptr, "start"},
    {"on_raw_record", "process_parameters", nullptr},
    {"on_block_record", "new_block_currents", nullptr},
};

const HookName *hookNamed(const QByteArray &field)
{
    for (const HookName &hook : kHookNames) {
        if (field == hook.field) {
            return &hook;
        }
    }
    return nullptr;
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
    : m_pack(std::move(pack)), m_logger(Log::rootLogger(), QStringLiteral("script")),
      m_hooks(m_logger, kHookBudget,
              [this](lua_State *L, const QByteArray &field) { switchOff(L, field); }),
      m_chunks(m_logger, kHookBudget, {})
{
    m_hooks.setNames([this](const QByteArray &field) {
        const HookName *hook = hookNamed(field);
        return hook ? hookText(hook->field, hook->global) : QString::fromLatin1(field);
    });
    m_hooks.setOverrunSwitchOff(
        [this](lua_State *L, const QByteArray &field) { switchOffOverrun(L, field); });
    m_hooks.setKeepOverrunTime(true);
    m_chunks.setCountOnly(true);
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

MeasurementScript::PackageScript
MeasurementScript::readPackageScript(const std::shared_ptr<Toval::PackLoader> &pack)
{
    PackageScript script;
    script.fileName = kOldScript;
    try {
        if (!pack) {
            throw Toval::PackLoaderError(QStringLiteral("No instrument package"));
        }
        script.apiVersion2 = pack->exists(kInitScript);
        script.fileName = script.apiVersion2 ? kInitScript : kOldScript;
        script.code = pack->readFile(script.fileName);
    } catch (const Toval::PackLoaderError &e) {
        script.code.clear();
        script.error = e.message().isNull() ? QStringLiteral("") : e.message();
    }
    return script;
}

MeasurementScript::PackageScript
MeasurementScript::readFreshPackageScript(const std::shared_ptr<Toval::PackLoader> &pack)
{
    if (!pack) {
        return readPackageScript(pack);
    }
    std::shared_ptr<Toval::PackLoader> copy;
    try {
        copy = Toval::PackCopy::retake(pack);
    } catch (const Toval::PackLoaderError &e) {
        PackageScript script;
        script.fileName = kOldScript;
        script.error = e.message().isNull() ? QStringLiteral("") : e.message();
        return script;
    }
    PackageScript script = readPackageScript(copy);
    script.pack = std::move(copy);
    return script;
}

void MeasurementScript::init()
{
    init(readPackageScript(m_pack));
}

void MeasurementScript::init(const PackageScript &script)
{
    if (script.pack) {
        m_pack = script.pack;
    }
    m_apiVersion2 = script.apiVersion2;
    prepareState(0);
    lua_State *L = m_luaState.get();
    const auto fail = [this](const QString &text) {
        m_diagnosticsView = nullptr;
        m_currentsView = nullptr;
        m_variancesView = nullptr;
        m_luaState.reset();
        throw MeasurementScriptError(text);
    };

    const QString &fileName = script.fileName;
    const QByteArray &code = script.code;
    if (!script.error.isNull()) {
        fail(script.error);
    }

    // A reload runs the package's script on the driver's thread: it too has a budget, within
    // which its error becomes text.
    const QString failure =
        LuaUtils::runChunkOnce(L, code, "=instrument/" + fileName.toUtf8(), m_loadBudget,
                               "instrument script", &pushScriptTraceback);
    if (!failure.isNull()) {
        reportFailure();
        fail(failure);
    }
    lua_settop(L, 0);
    LuaUtils::settleMemoryBaseline(L);
    m_missingStateLogged = false;
}

void MeasurementScript::initBare(bool apiVersion2, std::size_t ceiling)
{
    m_apiVersion2 = apiVersion2;
    prepareState(ceiling);
    lua_State *L = m_luaState.get();
    lua_settop(L, 0);
    LuaUtils::settleMemoryBaseline(L);
    m_missingStateLogged = false;
}

void MeasurementScript::prepareState(std::size_t ceiling)
{
    m_hooks.clear();
    m_threads.clear();
    m_currentThread.reset();
    m_diagnosticsView = nullptr;
    m_currentsView = nullptr;
    m_variancesView = nullptr;
    m_luaState.reset();

    std::shared_ptr<lua_State> made =
        ceiling > 0 ? LuaUtils::newState(ceiling) : LuaUtils::newState();
    if (!made) {
        throw MeasurementScriptError(QStringLiteral("not enough memory for a Lua state"));
    }
    m_luaState = std::move(made);
    lua_State *L = m_luaState.get();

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
}

QStringList MeasurementScript::hooksSet() const
{
    QStringList set;
    if (!m_luaState) {
        return set;
    }
    lua_State *L = m_luaState.get();
    for (const HookName &hook : kHookNames) {
        const_cast<MeasurementScript *>(this)->pushHook(L, hook.field, hook.global);
        if (!lua_isnil(L, -1)) {
            set.append(QLatin1String(hook.field));
        }
        lua_pop(L, 1);
    }
    return set;
}

bool MeasurementScript::hasHook(const char *field)
{
    const HookName *hook = hookNamed(QByteArray(field));
    if (!hook || !m_luaState) {
        return false;
    }
    lua_State *L = m_luaState.get();
    bool set = false;
    auto look = [&](lua_State *S) {
        pushHook(S, hook->field, hook->global);
        set = !lua_isnil(S, -1);
    };
    if (LuaUtils::protectedCall(L, look) != 0) {
        lua_pop(L, 1);
    }
    return set;
}

bool MeasurementScript::hasWaitingThreads() const
{
    for (const std::shared_ptr<LuaThread> &thread : m_threads) {
        if (thread->thread && thread->waiting) {
            return true;
        }
    }
    return false;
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

void MeasurementScript::abandonThread(const QByteArray &name)
{
    const auto found = m_threads.find(name);
    if (found == m_threads.end()) {
        return;
    }
    const std::shared_ptr<LuaThread> thread = found.value();
    m_threads.erase(found);
    // One that runs now keeps its pointer until its resume has returned; out of the map, it is
    // never resumed again.
    if (thread != m_currentThread) {
        thread->waiting = false;
        thread->thread = nullptr;
    }
    if (!m_luaState) {
        return;
    }
    lua_State *L = m_luaState.get();
    // The registry's reference goes too, with all the coroutine holds.
    auto forget = [&name](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, "threads");
        if (lua_istable(S, -1)) {
            LuaUtils::pushBytes(S, name);
            lua_pushnil(S);
            lua_rawset(S, -3);
        }
    };
    if (LuaUtils::protectedCall(L, forget) != 0) {
        lua_pop(L, 1);
    }
}

void MeasurementScript::reportFailure()
{
    const QString traceback = LuaUtils::takeTraceback(m_luaState.get());
    if (!traceback.isEmpty()) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Script error traceback: %1").arg(traceback));
    }
}

std::shared_ptr<LuaThread> MeasurementScript::makeThread(const QByteArray &name,
                                                         boost::posix_time::ptime time)
{
    lua_State *L = m_luaState.get();
    auto thread = std::make_shared<LuaThread>();
    thread->name = name;
    thread->wakeTime = time;
    thread->lastTick = time;
    thread->dueTime = time;
    thread->clockOffset = m_tickClockOffset;
    auto make = [&](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, "threads");
        thread->thread = lua_newthread(S);
        LuaUtils::pushBytes(S, name);
        lua_pushvalue(S, -2);
        // Replaces (and so releases) an earlier coroutine of this name.
        lua_rawset(S, -4);
    };
    if (LuaUtils::protectedCall(L, make) != 0) {
        const QString message = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
        throw MeasurementScriptError(message);
    }
    m_threads.insert(name, thread);
    return thread;
}

void MeasurementScript::resume(const std::shared_ptr<LuaThread> &thread, int nargs)
{
    // The state and the coroutine stay alive until the resume has returned, whatever the
    // script does meanwhile.
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    const QByteArray &name = thread->name;
    int status = 0;

    // The share of the thread the hooks may still take lowers the budget of this resume. The
    // lookups around the resume may raise (memory), so all of it runs in protected mode; the
    // error value of a failed coroutine becomes text within the same budget.
    LuaUtils::HookCall call(m_hooks, L, hookOfThread(name).first, "script coroutine");
    auto run = [&](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, "threads");
        const int threads = lua_gettop(S);
        LuaUtils::pushBytes(S, name);
        lua_rawget(S, threads);
        const int anchor = lua_gettop(S); // keeps the coroutine alive while it runs
        status = call.resume(S, anchor, nargs);
        if (status == LUA_YIELD) {
            // Values yielded by coroutine.yield are not passed back on the next resume.
            lua_settop(thread->thread, 0);
            return;
        }
        // Ended: forget it, unless a newer coroutine took its name meanwhile.
        LuaUtils::pushBytes(S, name);
        lua_rawget(S, threads);
        const bool stillRegistered = lua_rawequal(S, -1, anchor);
        lua_pop(S, 1);
        if (stillRegistered) {
            LuaUtils::pushBytes(S, name);
            lua_pushnil(S);
            lua_rawset(S, threads);
        }
    };
    const std::shared_ptr<LuaThread> previous = std::exchange(m_currentThread, thread);
    const int called = LuaUtils::protectedCall(L, run);
    m_currentThread = previous;
    call.endBudget();
    const bool finishesWarmUp = name == "start" && m_instrument;
    if (call.overran()) {
        // Dead for good, whatever it did after the budget error.
        if (called != 0) {
            lua_pop(L, 1);
        }
        thread->thread = nullptr;
        thread->waiting = false;
        if (finishesWarmUp) {
            try {
                m_instrument->finishWarmUp();
            } catch (...) {
                call.end(true);
                throw;
            }
        }
        // The hook that started it, unless capped by the share, is not started again.
        call.end(true);
        return;
    }
    // A call that leaves the state holding more than the memory budget allows is the hook's
    // last, whatever it returned.
    if (call.end(true)) {
        if (called != 0) {
            lua_pop(L, 1);
        }
        thread->thread = nullptr;
        thread->waiting = false;
        if (finishesWarmUp) {
            m_instrument->finishWarmUp();
        }
        return;
    }
    if (called == 0 && status == LUA_YIELD) {
        thread->waiting = thread->thread != nullptr;
        return;
    }
    QString failure;
    if (called != 0) {
        // The protected call itself failed (memory, the host's work): its value is text.
        failure = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
        thread->thread = nullptr;
    } else if (status != 0) {
        failure = call.error();
        reportFailure();
        thread->thread = nullptr;
    }
    thread->waiting = false;
    if (thread->name == "start" && m_instrument) {
        m_instrument->finishWarmUp();
    }
    if (!failure.isNull()) {
        throw MeasurementScriptError(failure);
    }
}

namespace {

// Moves the thread's times into the calendar of a reading whose clock offset is clockOffset.
void followClockStep(LuaThread &thread, boost::posix_time::time_duration clockOffset)
{
    if (clockOffset.is_special()) {
        return;
    }
    if (!thread.clockOffset.is_special()) {
        const boost::posix_time::time_duration step =
            Toval::ComputerClock::stepBetween(thread.clockOffset, clockOffset);
        if (step.total_microseconds() == 0) {
            return;
        }
        for (boost::posix_time::ptime *t : {&thread.wakeTime, &thread.lastTick}) {
            if (!t->is_special()) {
                *t += step;
            }
        }
    }
    thread.clockOffset = clockOffset;
}

} // namespace

void MeasurementScript::resumeThreads(boost::posix_time::ptime now,
                                      boost::posix_time::time_duration clockOffset)
{
    if (!m_luaState) {
        if (!m_missingStateLogged) {
            m_logger.log(Log::Level::Error, notInitialized());
            m_missingStateLogged = true;
        }
        return;
    }
    m_tickTime = now;
    m_tickClockOffset = clockOffset;
    // A snapshot: a coroutine may make the map change while it runs.
    const auto snapshot = m_threads;
    for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it) {
        const std::shared_ptr<LuaThread> &thread = it.value();
        if (!m_luaState || m_threads.value(it.key()) != thread) {
            continue;
        }
        if (!thread->waiting || !thread->thread) {
            continue;
        }
        // A wait set before the computer's clock was set back must not last an hour longer.
        followClockStep(*thread, clockOffset);
        if (!(thread->wakeTime < now)) {
            continue;
        }
        // A coroutine that yielded without waiting was due at the tick after its last one.
        thread->dueTime = std::max(thread->wakeTime, thread->lastTick);
        thread->lastTick = now;
        try {
            resume(thread, 0);
        } catch (const MeasurementScriptError &e) {
            m_logger.log(Log::Level::Error, QStringLiteral("Script error: %1").arg(e.message()));
        }
    }
}

Toval::ClockReading MeasurementScript::momentOfRunningCode() const
{
    Toval::ClockReading moment;
    if (m_currentThread) {
        moment.calendar = m_currentThread->dueTime;
        moment.calendarMinusSteady = m_currentThread->clockOffset;
    }
    return moment;
}

void MeasurementScript::pushHook(lua_State *L, const char *field, const char *global)
{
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

void MeasurementScript::removeHook(lua_State *S, const char *field, const char *global,
                                   int function)
{
    pushHook(S, field, global);
    const bool same = lua_rawequal(S, -1, function) != 0;
    lua_pop(S, 1);
    if (!same) {
        return; // replaced meanwhile: the one that overran is gone already
    }
    lua_pushnil(S);
    assignHook(S, field, global, lua_gettop(S));
    lua_pop(S, 1);
}

template <typename PushArguments>
void MeasurementScript::startHook(const QByteArray &threadName, boost::posix_time::ptime time,
                                  boost::posix_time::time_duration clockOffset, const char *field,
                                  const char *global, PushArguments &&push)
{
    lua_State *L = m_luaState.get();
    m_tickTime = time;
    m_tickClockOffset = clockOffset;
    const std::shared_ptr<LuaThread> thread = makeThread(threadName, time);
    int arguments = -1; // -1: no hook
    auto prepare = [&](lua_State *S) {
        pushHook(S, field, global);
        if (lua_isnil(S, -1)) {
            return;
        }
        // Kept, so that the hook can be switched off when its coroutine exceeds its budget.
        lua_getfield(S, LUA_REGISTRYINDEX, "thread_hooks");
        LuaUtils::pushBytes(S, threadName);
        lua_pushvalue(S, -3);
        lua_rawset(S, -3);
        lua_pop(S, 1);
        arguments = push(S);
        // A new coroutine has room for the hook and a few arguments: this allocates nothing.
        lua_xmove(S, thread->thread, arguments + 1);
    };
    if (LuaUtils::protectedCall(L, prepare) != 0) {
        const QString message = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
        throw MeasurementScriptError(message);
    }
    if (arguments < 0) {
        if (threadName == "start" && m_instrument) {
            m_instrument->finishWarmUp();
        }
        return;
    }
    resume(thread, arguments);
}

void MeasurementScript::onOpmodeChange(boost::posix_time::ptime time, const QString &previous,
                                       const QString &current,
                                       boost::posix_time::time_duration clockOffset)
{
    requireState();
    const QByteArray previousName = previous.toUtf8();
    const QByteArray currentName = current.toUtf8();
    startHook("opmode", time, clockOffset, "on_opmode_change", "change_opmode", [&](lua_State *S) {
        LuaUtils::pushBytes(S, previousName);
        LuaUtils::pushBytes(S, currentName);
        return 2;
    });
}

void MeasurementScript::onMeasurementStart(boost::posix_time::ptime time, bool warmingUp,
                                           boost::posix_time::time_duration clockOffset)
{
    if (m_luaState && !m_apiVersion2) {
        return;
    }
    requireState();
    startHook("start", time, clockOffset, "on_measurement_start", nullptr, [&](lua_State *S) {
        lua_pushboolean(S, warmingUp);
        return 1;
    });
}

template <typename PushArguments, typename Release>
void MeasurementScript::callHook(const char *field, const char *global, PushArguments &&push,
                                 Release &&release)
{
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    bool ran = false;
    // Protected as a whole: no Lua error may unwind through this function's C++ objects. The
    // hook's error becomes text within its budget, which the share of the thread the hooks may
    // still take lowers.
    LuaUtils::HookCall scriptCall(m_hooks, L, field);
    auto call = [&](lua_State *S) {
        const int handler = pushScriptTraceback(S);
        pushHook(S, field, global);
        if (lua_isnil(S, -1)) {
            return;
        }
        ran = true;
        const int hook = lua_gettop(S);
        lua_pushvalue(S, hook);
        const int arguments = push(S);
        scriptCall.pcall(S, arguments, 0, handler);
        release();
        // Here, where the function that overran is at hand: a hook that replaced itself before
        // it overran keeps its replacement.
        if (scriptCall.overranOwnBudget()) {
            removeHook(S, field, global, hook);
        }
    };
    const int status = LuaUtils::protectedCall(L, call);
    release();
    // Overran (switched off and logged, or capped by the share), or switched off for the memory
    // it left.
    if (scriptCall.end(ran)) {
        if (status != 0) {
            lua_pop(L, 1);
        }
        return;
    }
    QString message = scriptCall.error();
    if (status != 0) {
        // The protected call itself failed (memory, the host's work): its value is text.
        message = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
    }
    if (!message.isNull()) {
        reportFailure();
        throw MeasurementScriptError(message);
    }
}

void MeasurementScript::switchOff(lua_State *L, const QByteArray &field)
{
    const HookName *hook = hookNamed(field);
    if (!hook) {
        return;
    }
    auto switchOff = [&](lua_State *S) {
        lua_pushnil(S);
        assignHook(S, hook->field, hook->global, lua_gettop(S));
    };
    if (LuaUtils::protectedCall(L, switchOff) != 0) {
        lua_pop(L, 1);
    }
    if (!hook->thread) {
        return;
    }
    if (const std::shared_ptr<LuaThread> thread = m_threads.value(hook->thread)) {
        thread->waiting = false;
        thread->thread = nullptr;
    }
    // Its coroutine, with all it holds, goes too.
    auto forget = [&](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, "threads");
        if (lua_istable(S, -1)) {
            lua_pushstring(S, hook->thread);
            lua_pushnil(S);
            lua_rawset(S, -3);
        }
    };
    if (LuaUtils::protectedCall(L, forget) != 0) {
        lua_pop(L, 1);
    }
}

void MeasurementScript::switchOffOverrun(lua_State *L, const QByteArray &field)
{
    const HookName *hook = hookNamed(field);
    if (!hook || !hook->thread) {
        return;
    }
    auto switchOff = [&](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, "thread_hooks");
        if (lua_istable(S, -1)) {
            lua_pushstring(S, hook->thread);
            lua_rawget(S, -2);
            removeHook(S, hook->field, hook->global, lua_gettop(S));
        }
    };
    if (LuaUtils::protectedCall(L, switchOff) != 0) {
        lua_pop(L, 1);
    }
}

void MeasurementScript::assignHook(lua_State *S, const char *field, const char *global, int value)
{
    if (m_apiVersion2) {
        lua_getfield(S, LUA_REGISTRYINDEX, "tessaro");
        if (lua_istable(S, -1)) {
            lua_pushstring(S, field);
            lua_pushvalue(S, value);
            lua_rawset(S, -3);
        }
        lua_pop(S, 1);
    } else if (global) {
        lua_pushstring(S, global);
        lua_pushvalue(S, value);
        lua_rawset(S, LUA_GLOBALSINDEX);
    }
}

QString MeasurementScript::hookText(const char *field, const char *global) const
{
    return m_apiVersion2 ? QStringLiteral("tessaro.") + QLatin1String(field)
                         : QLatin1String(global ? global : field);
}

void MeasurementScript::onRawRecord(boost::numeric::ublas::vector<double> &values)
{
    requireState();
    if (int(values.size()) != m_parameterNames.size()) {
        throw MeasurementScriptError(QStringLiteral("Internal error: input vector wrong size."));
    }
    LuaUtils::NamedVectorData *view = m_diagnosticsView;
    callHook(
        "on_raw_record", "process_parameters",
        [&](lua_State *S) {
            lua_getfield(S, LUA_REGISTRYINDEX, "diagnostics_vector");
            view->values = &values;
            return 1;
        },
        [view] { view->values = nullptr; });
}

void MeasurementScript::onBlockRecord(const FullRecordPointer &record)
{
    requireState();
    if (!record || !record->head || !record->data) {
        return;
    }
    // The record is published and shared with other threads: the script gets copies.
    onBlockValues(record->head->opmode, record->data->cur, record->data->curvar);
}

void MeasurementScript::onBlockValues(int opmode, const LuaUtils::Values &currentValues,
                                      const LuaUtils::Values &varianceValues)
{
    requireState();
    const QByteArray *opmodeName =
        opmode >= 0 && opmode < m_opmodeNames.size() ? &m_opmodeNames[opmode] : nullptr;
    m_blockCurrents = currentValues;
    m_blockVariances = varianceValues;
    LuaUtils::VectorData *currents = m_currentsView;
    LuaUtils::VectorData *variances = m_variancesView;
    callHook(
        "on_block_record", "new_block_currents",
        [&](lua_State *S) {
            if (opmodeName) {
                LuaUtils::pushBytes(S, *opmodeName);
            } else {
                lua_pushnil(S);
            }
            lua_getfield(S, LUA_REGISTRYINDEX, "currents_vector");
            lua_getfield(S, LUA_REGISTRYINDEX, "variances_vector");
            currents->values = &m_blockCurrents;
            variances->values = &m_blockVariances;
            return 3;
        },
        [currents, variances] {
            currents->values = nullptr;
            variances->values = nullptr;
        });
}

QVariant MeasurementScript::runScript(const QByteArray &code, const QByteArray &chunkName)
{
    requireState();
    const std::shared_ptr<lua_State> state = m_luaState;
    QVariant result;
    try {
        result = LuaUtils::runChunk(state.get(), code, chunkName);
    } catch (const LuaUtils::LuaError &e) {
        throw MeasurementScriptError(e.message());
    }
    return result;
}

QVariant MeasurementScript::runSetupChunk(const QByteArray &code, const QByteArray &chunkName)
{
    requireState();
    if (code.isNull()) {
        return QVariant();
    }
    const std::shared_ptr<lua_State> state = m_luaState;
    lua_State *L = state.get();
    const QByteArray name = chunkName.isEmpty() ? QByteArrayLiteral("=script") : chunkName;
    QVariantList results;
    QString failure;
    // Protected as a whole, with the conversion of its results and of its error, which may run
    // a __tostring of the chunk's, within the budget, which the chunks' share lowers.
    LuaUtils::HookCall call(m_chunks, L, kSetupChunks, "script");
    auto run = [&](lua_State *S) {
        const int handler = pushScriptTraceback(S);
        if (LuaUtils::loadText(S, code.constData(), std::size_t(code.size()), name.constData()) !=
            0) {
            failure = LuaUtils::HookCall::text(S, -1);
            return;
        }
        const int chunk = lua_gettop(S);
        if (call.pcall(S, 0, LUA_MULTRET, handler) == 0) {
            results = call.results(S, chunk, lua_gettop(S));
        }
    };
    const int called = LuaUtils::protectedCall(L, run);
    if (call.end(true)) {
        if (called != 0) {
            lua_pop(L, 1);
        }
        throw ScriptOverrunError(QStringLiteral("script exceeded its time budget of %1")
                                     .arg(LuaUtils::HookCalls::budgetText(call.budget())),
                                 call.budget());
    }
    if (called != 0) {
        // The protected call itself failed (memory, the host's work): its value is text.
        failure = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
    } else if (failure.isNull()) {
        failure = call.error();
    }
    if (!failure.isNull()) {
        reportFailure();
        throw MeasurementScriptError(failure);
    }
    return QVariant(results);
}

QVariant MeasurementScript::runScript(const QByteArray &code, const QByteArray &chunkName,
                                      std::chrono::milliseconds budget)
{
    requireState();
    const std::shared_ptr<lua_State> state = m_luaState;
    // A run may not fill the program log either; the count of what was left out follows it.
    const LuaUtils::LogLimitScope logLimit(m_logger);
    QVariant result;
    try {
        result = LuaUtils::runChunk(state.get(), code, chunkName, budget);
    } catch (const LuaUtils::LuaError &e) {
        throw MeasurementScriptError(e.message());
    }
    return result;
}

void MeasurementScript::setContext(const QByteArray &context)
{
    if (!m_apiVersion2 || !m_luaState) {
        return;
    }
    lua_State *L = m_luaState.get();
    auto set = [&context](lua_State *S) {
        lua_getfield(S, LUA_REGISTRYINDEX, "tessaro");
        if (!lua_istable(S, -1)) {
            return;
        }
        lua_pushliteral(S, "context");
        LuaUtils::pushBytes(S, context);
        lua_rawset(S, -3);
    };
    // Protected: setting the field allocates, and no Lua error may unwind through C++ frames.
    if (LuaUtils::protectedCall(L, set) != 0) {
        const QString message = LuaUtils::errorText(L, -1);
        lua_pop(L, 1);
        throw MeasurementScriptError(message);
    }
}

} // namespace Spectrometer
