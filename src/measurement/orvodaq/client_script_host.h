#pragma once

// The host of one remote client's code, in the client's own helper process: a state with the
// library and the script API but without the package's script, in which the client's code runs
// as the setup's own would. The hooks it sets are called as the setup's are; their lines name
// the client, and what the state keeps between runs is told to the driver (keptBytes).

#include "measurement/orvodaq/measurement_script.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

struct lua_State;

namespace Toval {
class PackLoader;
}

namespace Spectrometer {

class ClientScriptHost final
{
public:
    // pack: what the client's require and load_packfile read; may be null.
    explicit ClientScriptHost(std::shared_ptr<Toval::PackLoader> pack);

    ClientScriptHost(const ClientScriptHost &) = delete;
    ClientScriptHost &operator=(const ClientScriptHost &) = delete;

    // Not owned; outlives this. As MeasurementScript's.
    void setInstrument(ScriptedInstrument *instrument) { m_script.setInstrument(instrument); }
    void setOpmodeNames(const QVector<QString> &names) { m_script.setOpmodeNames(names); }
    void setParameterNames(const QVector<QString> &names) { m_script.setParameterNames(names); }
    void setControlNames(const QVector<QString> &names) { m_script.setControlNames(names); }
    // Names the client in the lines that switch its hooks off (" (set by <name>)").
    void setOwnerName(const QString &name);
    void setHookBudget(std::chrono::milliseconds budget) { m_script.setHookBudget(budget); }
    // For tests; as MeasurementScript::setHookClock.
    void setHookClock(LuaUtils::HookCalls::Clock clock) { m_script.setHookClock(std::move(clock)); }

    // (Re)creates the state with the library and the script API, for the API version the setup's
    // script has. ceiling: the state's memory ceiling, 0 for the default. Throws
    // MeasurementScriptError, after which no state exists.
    void initEmpty(bool apiVersion2, std::size_t ceiling = 0);
    // Runs the client's text under a time budget and the log limit of one run; a QVariantList of
    // its results. Throws MeasurementScriptError.
    QVariant runScript(const QByteArray &code, const QByteArray &chunkName,
                       std::chrono::milliseconds budget)
    {
        return m_script.runScript(code, chunkName, budget);
    }

    // The hooks and coroutines, as MeasurementScript's.
    void onRawRecord(boost::numeric::ublas::vector<double> &values)
    {
        m_script.onRawRecord(values);
    }
    void onBlockValues(int opmode, const LuaUtils::Values &currents,
                       const LuaUtils::Values &variances)
    {
        m_script.onBlockValues(opmode, currents, variances);
    }
    void onOpmodeChange(boost::posix_time::ptime time, const QString &previous,
                        const QString &current,
                        boost::posix_time::time_duration clockOffset = kUnknownOffset)
    {
        m_script.onOpmodeChange(time, previous, current, clockOffset);
    }
    void onMeasurementStart(boost::posix_time::ptime time, bool warmingUp,
                            boost::posix_time::time_duration clockOffset = kUnknownOffset)
    {
        m_script.onMeasurementStart(time, warmingUp, clockOffset);
    }
    void resumeThreads(boost::posix_time::ptime now,
                       boost::posix_time::time_duration clockOffset = kUnknownOffset)
    {
        m_script.resumeThreads(now, clockOffset);
    }
    void abandonThread(const QByteArray &name) { m_script.abandonThread(name); }
    void stopThreads() { m_script.stopThreads(); }

    QStringList hooksSet() const { return m_script.hooksSet(); }
    bool hasWaitingThreads() const { return m_script.hasWaitingThreads(); }
    // Live bytes beyond those the state held when initEmpty made it (after full collections).
    std::int64_t keptBytes();
    // The state, for the helper's own work in protected mode; null without one.
    lua_State *luaState() const { return m_script.luaState(); }

private:
    // No step of the computer's clock can be told.
    static inline const boost::posix_time::time_duration kUnknownOffset{
        boost::posix_time::not_a_date_time};

    // The live bytes of the state after a full collection.
    std::int64_t liveBytes();

    MeasurementScript m_script;
    // What the state held when initEmpty made it.
    std::int64_t m_emptyBytes = 0;
};

} // namespace Spectrometer
