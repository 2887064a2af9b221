#pragma once

// Hosts an Orvo package's Lua measurement script in the driver's thread: loads
// measurement_init.lua (the tessaro table) or the older measurement.lua (plain globals), calls
// its hooks and resumes its waiting coroutines on the driver's measuring ticks.

#include "measurement/dravik/device.h"
#include "measurement/orvodaq/errors.h"
#include "records/full_record.h"
#include "toval/computer_clock.h"
#include "scripthost/hook_call.h"
#include "toval/logger.h"
#include "scripthost/lua_utils.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include <chrono>
#include <cstdint>
#include <memory>

struct lua_State;

namespace Toval {
class PackLoader;
}

namespace Spectrometer {

// What the script API asks of the Orvo driver. Every call comes from the driver's thread; a
// call may throw (a board error, a configuration error), which the calling script function
// turns into a Lua error.
class ScriptedInstrument
{
public:
    virtual ~ScriptedInstrument() = default;

    virtual void finishWarmUp() = 0;
    virtual void setAdcCoefs(int channel, Dravik::AdcCoefficients coefficients) = 0;
    virtual void setPidOutputLimits(int channel, double lower, double upper) = 0;
    virtual void setPidWarmUpRamp(int channel, bool enable, double rate) = 0;
    // A NaN initial output means the controlled parameter's current value.
    virtual void setFeedbackParameters(int channel, double kp, double ki, double kd,
                                       double initialOutput) = 0;
    virtual void setCookie(int value) = 0;
    // The board's power-on register, -1 for a board without one, -2 without a board.
    virtual int cookie() = 0;
    // Changes the bits in mask; returns the word sent (0 when nothing was sent).
    virtual std::uint16_t setDigitalOutputs(std::uint16_t value, std::uint16_t mask) = 0;
    virtual void setLcdMessage(const QByteArray &text) = 0;
    virtual void setMeasurementsValid(bool valid) = 0;
    // The driver's current value of every parameter, by parameter index.
    virtual const boost::numeric::ublas::vector<double> &parameterValues() const = 0;
    virtual void setParameterValue(int index, double value) = 0;
    // NaN when no power-on or interrupted warm-up has been recognised.
    virtual double secondsSincePowerOn() const = 0;
    virtual QVariantMap configuration() const = 0;
    // Throws ConfigurationError. The new settings are taken over after the script call returns.
    virtual void setConfiguration(const QVariantMap &configuration) = 0;
};

// A chunk the host ran on the driver's thread did not end within its time budget and was stopped.
class ScriptOverrunError : public MeasurementScriptError
{
public:
    ScriptOverrunError(const QString &message, std::chrono::milliseconds budget)
        : MeasurementScriptError(message), m_budget(budget)
    {
    }
    // The budget the chunk had, lowered by the setup's chunks' share of the thread when spent.
    std::chrono::milliseconds budget() const { return m_budget; }

private:
    std::chrono::milliseconds m_budget;
};

// One of the host's coroutines ("opmode" or "start").
struct LuaThread
{
    QByteArray name;
    lua_State *thread = nullptr; // null after it failed
    bool waiting = false;
    boost::posix_time::ptime wakeTime;
    // The tick at which it last ran.
    boost::posix_time::ptime lastTick;
    // The moment its code stands for while it runs: the end of its wait, however late the tick
    // that resumed it came (a frozen program, a driver behind the board).
    boost::posix_time::ptime dueTime;
    // The computer's calendar time minus its steady time when these times were set: a step of
    // the computer's clock since moves them along, so that a wait lasts as long as it says.
    boost::posix_time::time_duration clockOffset{boost::posix_time::not_a_date_time};
};

class MeasurementScript final
{
public:
    // Budget of script text sent by remote clients.
    static constexpr std::chrono::milliseconds kRemoteBudget{5000};
    // Budget of each call into the script's hooks and coroutines: the driver's thread must never
    // be held for ever. A hook that spends its budget, in its own call or in its coroutine later,
    // is switched off (removed from the script), so that it cannot hold every later tick for a
    // budget too.
    static constexpr std::chrono::milliseconds kHookBudget{5000};
    // Budget of the package's own script at init and at every reload, which runs on the driver's
    // thread: far more than any package needs to define its functions.
    static constexpr std::chrono::milliseconds kLoadBudget{60000};

    explicit MeasurementScript(std::shared_ptr<Toval::PackLoader> pack);
    ~MeasurementScript();

    MeasurementScript(const MeasurementScript &) = delete;
    MeasurementScript &operator=(const MeasurementScript &) = delete;

    // Not owned; the driver outlives its script host. May be null (functions that need it fail
    // with "Instrument not available").
    void setInstrument(ScriptedInstrument *instrument);
    void setOpmodeNames(const QVector<QString> &names);
    void setParameterNames(const QVector<QString> &names);
    // The controlled parameter of each control channel, by channel number.
    void setControlNames(const QVector<QString> &names);

    // The package's script as init reads it: measurement_init.lua (the tessaro table), else the
    // older measurement.lua.
    struct PackageScript
    {
        bool apiVersion2 = false;
        QString fileName;
        QByteArray code;
        // Null when it was read.
        QString error;
        // The package read anew with the script (readFreshPackageScript): init takes it for the
        // script's require and load_packfile.
        std::shared_ptr<Toval::PackLoader> pack;
    };
    // Reads it from `pack`, on any thread (a file job's): the package's disk may not answer.
    static PackageScript readPackageScript(const std::shared_ptr<Toval::PackLoader> &pack);
    // Reads the whole package anew (Toval::PackCopy::retake of `pack`) and the script from that
    // copy, for a reload; on a file job's thread.
    static PackageScript readFreshPackageScript(const std::shared_ptr<Toval::PackLoader> &pack);
    // The package read; may be null.
    const std::shared_ptr<Toval::PackLoader> &pack() const { return m_pack; }

    // (Re)creates the Lua state and runs the package's script. Throws MeasurementScriptError,
    // after which no state exists.
    void init();
    // As init(), with the script read before (readPackageScript).
    void init(const PackageScript &script);
    // The hooks that hold a value, by their tessaro field names (read raw: a field a metatable
    // would give counts as unset).
    QStringList hooksSet() const;
    // Whether the hook of that tessaro field holds a value, as hooksSet tells; looked at in
    // protected mode, so that a state out of memory answers false instead of ending the program.
    bool hasHook(const char *field);
    // A coroutine waits for a tick.
    bool hasWaitingThreads() const;
    // The state, for the host's own work in protected mode; null without one.
    lua_State *luaState() const { return m_luaState.get(); }

    // No coroutine is resumed again.
    void stopThreads();
    // The coroutine of that name, when one still waits, is never resumed: the rest of its code
    // never runs. A new hook call makes its own.
    void abandonThread(const QByteArray &name);
    // Resumes every waiting coroutine whose wake-up time is earlier than now. Failures are
    // logged; nothing is thrown. A coroutine that exceeds its time budget switches off the hook
    // that started it. clockOffset: the computer's calendar minus steady time read with now
    // (Toval::ClockReading); waits follow a step of it. Unknown: no step can be told.
    void resumeThreads(boost::posix_time::ptime now,
                       boost::posix_time::time_duration clockOffset =
                           boost::posix_time::time_duration(boost::posix_time::not_a_date_time));
    // The moment the code running in a coroutine stands for (LuaThread::dueTime), with the
    // clock offset of the calendar it is told in; not a date outside a coroutine, whose code
    // stands for the present.
    Toval::ClockReading momentOfRunningCode() const;

    // The hooks; each throws MeasurementScriptError on a script error or without a state. A hook
    // that exceeds its time budget is switched off and logged instead; nothing is thrown.
    // clockOffset: as for resumeThreads, read with time.
    void onOpmodeChange(boost::posix_time::ptime time, const QString &previous,
                        const QString &current,
                        boost::posix_time::time_duration clockOffset =
                            boost::posix_time::time_duration(boost::posix_time::not_a_date_time));
    void
    onMeasurementStart(boost::posix_time::ptime time, bool warmingUp,
                       boost::posix_time::time_duration clockOffset =
                           boost::posix_time::time_duration(boost::posix_time::not_a_date_time));
    void onRawRecord(boost::numeric::ublas::vector<double> &values);
    // The script sees copies of the published record's currents and variances.
    void onBlockRecord(const FullRecordPointer &record);
    // The same with the opmode's number and copies of the record's values.
    void onBlockValues(int opmode, const LuaUtils::Values &currents,
                       const LuaUtils::Values &variances);

    // Runs text in the main state without any bound and returns a QVariantList of its results.
    // An empty chunk name becomes "script". Throws MeasurementScriptError. Not for the driver's
    // thread, which runs its chunks with runSetupChunk: a test's or a tool's own text.
    QVariant runScript(const QByteArray &code, const QByteArray &chunkName);
    // Runs text of the setup's own (the user script, the driver's runScript) in the main state
    // and returns a QVariantList of its results. An empty chunk name becomes "script". It runs
    // on the driver's thread as the hooks do, with their library bounds: within its budget
    // (setChunkBudget, by default the hooks' own kHookBudget), lowered to what is left of the
    // share of the thread that such chunks together may take (kAllowance of every kWindow,
    // LuaUtils::HookCalls). Throws MeasurementScriptError; ScriptOverrunError when the chunk was
    // stopped at its budget.
    QVariant runSetupChunk(const QByteArray &code, const QByteArray &chunkName);
    // The same under a time budget and the log limit of one run (LuaUtils::LogLimitScope), for
    // text from remote clients, which a client's own interpreter runs (ClientScriptHost).
    QVariant runScript(const QByteArray &code, const QByteArray &chunkName,
                       std::chrono::milliseconds budget);
    // With API version 2 sets tessaro.context; otherwise nothing. MeasurementScriptError when
    // the state has no memory left.
    void setContext(const QByteArray &context);

    void setHookBudget(std::chrono::milliseconds budget) { m_hooks.setPerCallBudget(budget); }
    void setLoadBudget(std::chrono::milliseconds budget) { m_loadBudget = budget; }
    // The budget of the setup's chunks (runSetupChunk); the driver gives them the hooks'
    // budget.
    void setChunkBudget(std::chrono::milliseconds budget) { m_chunks.setPerCallBudget(budget); }
    // The clock on which the hooks' share of the thread is kept (LuaUtils::HookCalls): the hooks
    // together may take kAllowance of every kWindow; the one that took most is then switched off
    // with one line. For tests; the default is the steady clock (Toval::SteadyClock).
    void setHookClock(LuaUtils::HookCalls::Clock clock)
    {
        m_chunks.setClock(clock);
        m_hooks.setClock(std::move(clock));
    }

    // A Lua state exists: the last init succeeded.
    bool isLoaded() const { return m_luaState != nullptr; }
    bool isApiVersion2() const { return m_apiVersion2; }
    QMap<QByteArray, std::shared_ptr<LuaThread>> threads() const { return m_threads; }

private:
    friend struct MeasurementScriptApi;
    // A client's interpreter: a bare state (initBare), the owner in the hooks' lines.
    friend class ClientScriptHost;

    // A state with the library and the script API but without the package's script. ceiling:
    // the state's memory ceiling, 0 for the default.
    void initBare(bool apiVersion2, std::size_t ceiling);
    // Makes the state with the library and the script API (init, initBare).
    void prepareState(std::size_t ceiling);
    void requireState() const;
    std::shared_ptr<LuaThread> makeThread(const QByteArray &name, boost::posix_time::ptime time);
    // Resumes with nargs values already on the coroutine's stack; throws MeasurementScriptError
    // when the coroutine fails.
    void resume(const std::shared_ptr<LuaThread> &thread, int nargs);
    // Pushes the hook named by field (API version 2) or global (older interface). Allocates
    // nothing, so it is safe outside a protected call.
    void pushHook(lua_State *L, const char *field, const char *global);
    // Runs the hook found by pushHook in a new coroutine with the arguments that push makes on
    // the main stack; nothing when the hook is nil. Throws MeasurementScriptError.
    template <typename PushArguments>
    void startHook(const QByteArray &threadName, boost::posix_time::ptime time,
                   boost::posix_time::time_duration clockOffset, const char *field,
                   const char *global, PushArguments &&push);
    // Calls the hook found by pushHook under the hook budget, with the arguments that push makes
    // on the stack (it returns their count); release then takes back what push lent the script,
    // however the call ended. Nothing when the hook is nil. A hook that exceeds its budget is
    // switched off and logged; a script error throws MeasurementScriptError.
    template <typename PushArguments, typename Release>
    void callHook(const char *field, const char *global, PushArguments &&push, Release &&release);
    // In protected mode: removes the hook named by field or global when it still holds the value
    // at index function, so that it is never called again.
    void removeHook(lua_State *S, const char *field, const char *global, int function);
    // In protected mode: sets the hook named by field or global to the value at index value.
    void assignHook(lua_State *S, const char *field, const char *global, int value);
    // The hook as the script names it ("tessaro.on_raw_record", "process_parameters").
    QString hookText(const char *field, const char *global) const;
    // Switches the hook of that field off, with its coroutine, for the hooks' share or the
    // memory its call left (m_hooks' SwitchOff).
    void switchOff(lua_State *L, const QByteArray &field);
    // Switches off the hook of that field for a call over its own budget, only while it still
    // holds the function that overran. A coroutine's hook is looked up where startHook kept it;
    // callHook takes its hook away within the call, while the function is at hand.
    void switchOffOverrun(lua_State *L, const QByteArray &field);
    // Logs the traceback the message handler kept for a failure as a debug line of its own.
    void reportFailure();

    std::shared_ptr<Toval::PackLoader> m_pack;
    Log::Logger m_logger;
    std::chrono::milliseconds m_loadBudget = kLoadBudget;
    // The hooks and coroutines by their tessaro field names; an overrun's time stays in the share.
    LuaUtils::HookCalls m_hooks;
    // The setup's chunks' share (runSetupChunk), apart from the hooks': no chunk is switched off,
    // so their time is never forgotten before it leaves the window.
    LuaUtils::HookCalls m_chunks;
    std::shared_ptr<lua_State> m_luaState;
    QVector<QByteArray> m_parameterNames;
    QVector<QByteArray> m_opmodeNames;
    QVector<QByteArray> m_controlNames;
    ScriptedInstrument *m_instrument = nullptr; // not owned
    QMap<QByteArray, std::shared_ptr<LuaThread>> m_threads;
    boost::posix_time::ptime m_tickTime;
    boost::posix_time::time_duration m_tickClockOffset{boost::posix_time::not_a_date_time};
    std::shared_ptr<LuaThread> m_currentThread;
    QHash<QByteArray, int> m_parameterIndex;
    bool m_apiVersion2 = false;
    // Views kept in the registry; they live as long as the state.
    LuaUtils::NamedVectorData *m_diagnosticsView = nullptr;
    LuaUtils::VectorData *m_currentsView = nullptr;
    LuaUtils::VectorData *m_variancesView = nullptr;
    // Copies of a published block record's values, shown during on_block_record.
    LuaUtils::Values m_blockCurrents;
    LuaUtils::Values m_blockVariances;
    // The scheduler reports a missing state once until the next successful init.
    bool m_missingStateLogged = false;
};

} // namespace Spectrometer
