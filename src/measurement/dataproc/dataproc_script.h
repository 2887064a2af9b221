#pragma once

// Runs the instrument package's dataproc_init.lua for the Orvo data processor: the script's
// hooks see every block and N-second average just before its first and its final emission and
// may change its parameters and attach flags. Used on the processor's thread; it takes no
// events, so it is no QObject and belongs to no thread (it is made where the setup loads).

#include "measurement/dataproc/old_dataproc.h"
#include "records/records.h"
#include "toval/errors.h"
#include "scripthost/hook_call.h"
#include "toval/logger.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>

#include <boost/numeric/ublas/vector.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>

struct lua_State;

namespace Toval {
class PackLoader;
}

namespace Spectrometer {

// A data-processing script failed to load or one of its hooks failed; the message is Lua's.
class DataprocScriptError : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

class DataprocScript final : public DataprocScriptHooks
{
public:
    DataprocScript();
    ~DataprocScript() override;
    DataprocScript(const DataprocScript &) = delete;
    DataprocScript &operator=(const DataprocScript &) = delete;

    // Keeps the metadata and rebuilds the parameter and opmode name lists from it.
    void setMetadata(std::shared_ptr<const RecordMetadata> metadata);
    void setPack(std::shared_ptr<Toval::PackLoader> pack);

    // Makes a new Lua state and runs dataproc_init.lua in it. Throws DataprocScriptError: a
    // script that cannot be read leaves the state without hooks, one that fails leaves no state.
    void load() override;
    Toval::PackFileRead scriptRead() const override;
    void loadFrom(const Toval::PackFileText &script) override;
    // Calls on_record (provisional data) or on_final_record (final data) for the subblock's
    // record. Nothing happens without a state or without that hook. Throws DataprocScriptError.
    void callRecordHook(const DataBlockPointer &block,
                        const DataBlock::Subblock &subblock) override;

    // A Lua state exists: the last load ran the script or could not read it.
    bool isLoaded() const { return m_luaState != nullptr; }

    // Budget of each hook call: the processor's thread must never be held for ever. A hook that
    // spends it is switched off (removed from tessaro) with one line; the hooks together may
    // take LuaUtils::HookCalls::kAllowance of every minute, after which the one that took most is
    // switched off the same way.
    static constexpr std::chrono::milliseconds kHookBudget{5000};
    // Budget of the package's own script at its load: far more than any package needs.
    static constexpr std::chrono::milliseconds kLoadBudget{60000};
    void setHookBudget(std::chrono::milliseconds budget) { m_hooks.setPerCallBudget(budget); }
    // For tests; the default is the steady clock (Toval::SteadyClock).
    void setHookClock(LuaUtils::HookCalls::Clock clock) { m_hooks.setClock(std::move(clock)); }

private:
    friend struct DataprocScriptAccess;

    void setupState(lua_State *L);
    // Logs at debug level the traceback of the script error just met, if there is one.
    void logTraceback(lua_State *L);
    // Removes tessaro[field] from the script's table.
    void switchOff(lua_State *L, const char *field);

    Log::Logger m_logger{Log::rootLogger(), QStringLiteral("dp_script")};
    std::shared_ptr<lua_State> m_luaState;
    std::shared_ptr<Toval::PackLoader> m_pack;
    std::shared_ptr<const RecordMetadata> m_metadata;
    QVector<QByteArray> m_parameterNames;
    QHash<QByteArray, int> m_parameterIndex;
    QVector<QByteArray> m_opmodeNames;
    // One flag object per distinct text; never emptied, so records share their flags.
    QHash<QString, std::shared_ptr<RecordFlag>> m_flagCache;
    LuaUtils::HookCalls m_hooks{
        m_logger, kHookBudget,
        [this](lua_State *L, const QByteArray &hook) { switchOff(L, hook.constData()); }};
};

} // namespace Spectrometer
