#pragma once

// The Lua host of a Kelmar package's data-processing script: loads dataproc_init.lua, publishes
// the table `tessaro` and lets the script see and amend every average record before it is
// emitted.

#include "records/records.h"
#include "scripthost/hook_call.h"
#include "toval/logger.h"
#include "scripthost/lua_utils.h"
#include "toval/errors.h"
#include "toval/pack_file_job.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>

struct lua_State;

namespace Toval {
class PackLoader;
}

namespace Spectrometer {

class VarStore;

// A data-processing script could not be loaded or one of its hooks failed.
class NextDataprocScriptError : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

// Lives in the Kelmar data processor and is used only on the processor's thread. A record handle
// that a script keeps beyond its hook still reads its record, but every attempt to change the
// record through it raises a Lua error, because the record may have been emitted by then.
class NextDataprocScript : public QObject
{
    Q_OBJECT

public:
    explicit NextDataprocScript(QObject *parent = nullptr);
    ~NextDataprocScript() override;

    void setMetadata(std::shared_ptr<const RecordMetadata> metadata);
    void setPack(std::shared_ptr<Toval::PackLoader> pack);
    void setVarStore(std::shared_ptr<VarStore> store);

    // (Re)creates the Lua state and runs dataproc_init.lua. A missing script leaves a state
    // without hooks; a script that fails to run leaves no state.
    void load();
    // What load() reads, to read it as a file job, and load() with the text it read.
    Toval::PackFileRead scriptRead() const;
    void load(const Toval::PackFileText &script);

    // Runs "on_record" for a provisional record, else "on_final_record"; nothing without a state
    // or hook. The record must not have been emitted yet.
    void callRecordHook(const FullRecordPointer &record);

    bool hasState() const { return static_cast<bool>(m_luaState); }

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
    // Lua heap in bytes, 0 without a state.
    int memoryUsed() const;

    // Used by the Lua functions of the host.
    const std::shared_ptr<VarStore> &varStore() const { return m_varStore; }
    const std::shared_ptr<const RecordMetadata> &metadata() const { return m_recordMetadata; }
    const QList<QByteArray> &opmodeNames() const { return m_opmodeNames; }
    Log::Logger &logger() { return m_logger; }
    // The one flag object for a text, made on first use.
    std::shared_ptr<RecordFlag> flagFor(const QString &text);

private:
    void fillTessaroTable(lua_State *L);
    // Removes tessaro[field] from the script's table.
    void switchOff(lua_State *L, const QByteArray &field);

    Log::Logger m_logger;
    std::shared_ptr<Toval::PackLoader> m_pack;
    std::shared_ptr<lua_State> m_luaState;
    std::shared_ptr<VarStore> m_varStore;
    std::shared_ptr<const RecordMetadata> m_recordMetadata;
    QList<QByteArray> m_parameterNameList;
    LuaUtils::NameIndex m_parameterNames;
    QList<QByteArray> m_opmodeNames;
    QHash<QString, std::shared_ptr<RecordFlag>> m_flagCache;
    int m_messageHandler = 0;
    // Registry reference of the function that runs a hook call; LUA_NOREF without a state.
    int m_hookRunner = LUA_NOREF;
    LuaUtils::HookCalls m_hooks{
        m_logger, kHookBudget,
        [this](lua_State *L, const QByteArray &hook) { switchOff(L, hook); }};
};

} // namespace Spectrometer
