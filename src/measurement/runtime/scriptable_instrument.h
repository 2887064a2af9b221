#pragma once

// What an instrument that runs scripts offers besides the common instrument operations: the
// user's script file, scripts sent by remote clients, a reload of its measurement script.
// Instruments without scripts (Kelmar) have none of it: AbstractInstrument::scriptable() is null.
// Every operation runs in the instrument's own thread; callers queue them there.

#include <QByteArray>
#include <QMetaObject>
#include <QString>
#include <QVariant>

#include <functional>

class QObject;

namespace Spectrometer {

class ScriptableInstrument
{
public:
    // The answer to a remote script: its id, whether it failed, and its result (the error text on
    // failure; invalid for a failure without a text).
    using ScriptAnswer = std::function<void(int id, bool error, const QVariant &result)>;

    virtual ~ScriptableInstrument() = default;

    // The user's own script file; empty for none.
    virtual void setUserScript(QString scriptName) = 0;
    // Runs the user script with tessaro.context set to context ("init", "reload", "manual"),
    // once its file has been read off the instrument's thread: the measurement goes on meanwhile.
    virtual void runUserScript(QByteArray context) = 0;
    // As above; `ran` is called on the instrument's thread with true once the script ran to its
    // end, false when there is none, it could not be read or it failed (logged).
    virtual void runUserScript(QByteArray context, std::function<void(bool ran)> ran) = 0;
    virtual void reloadScript() = 0;
    // A remote client's script, run under a time budget and answered through
    // connectScriptAnswers.
    virtual void runScript(QByteArray script, int id) = 0;
    // As runScript(script, id); client is the server's number for the client (never 0),
    // clientName its name in the log ("remote client 127.0.0.1") and account who logged in
    // ("account tessaro", "local account"), whose sessions share their bounds. The hooks the
    // client's scripts set belong to it.
    virtual void runClientScript(const QByteArray &script, int id, quint64 client,
                                 const QString &clientName, const QString &account) = 0;
    // The client has gone, after every script of it that the server handed over: the hooks it set
    // go with it.
    virtual void forgetClient(quint64 client) = 0;
    // The object, on the instrument's thread, that the server queues runClientScript and
    // forgetClient calls to; null: queue them to the instrument. An instrument that waits for a
    // client's hook delivers these meanwhile, so that one client's overrun holds no other's
    // script. Any thread; it lives as long as the instrument.
    virtual QObject *clientRequests() { return nullptr; }
    // Delivers every answer to a remote script to `answer`, queued into the thread of `context`
    // while both live. Any thread.
    virtual QMetaObject::Connection connectScriptAnswers(QObject *context, ScriptAnswer answer) = 0;
};

} // namespace Spectrometer
