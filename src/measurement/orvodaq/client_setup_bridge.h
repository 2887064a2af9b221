#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>

namespace Log {
class Logger;
}

namespace LuaUtils {
class HookCalls;
}

namespace Spectrometer {

class MeasurementScript;
class ScriptedInstrument;

// What clients' helpers ask of the setup, answered on the driver's thread: copies of the setup's
// globals and tessaro fields, calls of its functions (by the number a client's copy carries),
// and the instrument's operations.
class ClientSetupBridge final
{
public:
    // One client's side of an ask.
    struct Caller
    {
        quint64 id = 0;
        // How many functions of the setup's it holds copies of; not owned.
        int *functions = nullptr;
        // What lines the setup's functions log for it may still take of its allowance.
        qint64 linesLeft = 0;
        qint64 bytesLeft = 0;
        // Out: what they logged for it, and left out.
        qint64 lines = 0;
        qint64 bytes = 0;
        qint64 droppedLines = 0;
        qint64 droppedBytes = 0;
    };

    // logger: where the setup's functions log for clients; hooks: the clients' hook policy,
    // whose budget bounds a call of the setup's function. Both outlive this.
    ClientSetupBridge(Log::Logger &logger, LuaUtils::HookCalls &hooks)
        : m_logger(logger), m_hooks(hooks)
    {
    }

    // Not owned; either may be null, and both outlive this object while set.
    void setSetup(MeasurementScript *script, ScriptedInstrument *instrument)
    {
        m_script = script;
        m_instrument = instrument;
    }

    // The answer to an ask of what, with its arguments; MeasurementScriptError (or another
    // Toval::TextError) with the text the client gets when it fails.
    QVariant answer(Caller &client, const QString &what, const QVariantList &arguments);
    // The client's copies of the setup's functions go with it.
    void dropReferences(quint64 client);

private:
    QVariant copyOfSetupValue(Caller &client, const QString &kind, const QByteArray &name);
    QVariant callSetupFunction(Caller &client, qint64 reference, const QVariantList &arguments);

    Log::Logger &m_logger;
    LuaUtils::HookCalls &m_hooks;
    MeasurementScript *m_script = nullptr;
    ScriptedInstrument *m_instrument = nullptr;
};

} // namespace Spectrometer
