#pragma once

// Takes the scripts of remote clients to the instrument and their answers back: they wait in the
// ScriptQueue, run one at a time in the instrument's thread under the name of their client,
// and a script the instrument does not answer in time is given up. When a client whose scripts
// reached the instrument goes, the instrument is told, so that the hooks it set go with it.

#include "measurement/runtime/abstract_instrument.h"
#include "remoteserver/script_queue.h"
#include "toval/logger.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QVariant>

#include <functional>

namespace Spectrometer {

class RemoteSession;

class ScriptRouter final
{
public:
    // `context`: the server, whose thread runs this object's timer and receives the instrument's
    // answers; it owns this object and its logger (`logger`) and outlives both. `nowMs`:
    // milliseconds on a monotonic clock.
    ScriptRouter(QObject *context, Log::Logger &logger, std::function<qint64()> nowMs);

    // Configuration, before the server starts.
    void setInstrument(QPointer<Spectrometer::AbstractInstrument> instrument);
    const QPointer<Spectrometer::AbstractInstrument> &instrument() const { return m_instrument; }

    // Queues a script for the instrument; false (nothing queued) when the session or the queue
    // has no room for it. A null requestId is never answered.
    bool submit(Spectrometer::RemoteSession *session, const QByteArray &script,
                const QVariant &requestId);
    // Scripts waiting, not counting the one that runs.
    int waiting() const { return m_queue.waiting(); }
    // Asks the instrument to reload its measurement script; false (nothing asked) while a reload
    // still waits for the instrument or the last one was asked for too recently. An instrument
    // without the method is not asked, and that is true.
    bool reload();
    // The instrument's answer to the script that runs.
    void finished(int id, bool error, const QVariant &result);
    // A session has closed: its waiting scripts go.
    void forgetClosed() { m_queue.forgetClosed(); }
    // The session of this client has gone.
    void clientGone(quint64 client);

private:
    void runNext();
    void giveUp();

    QObject *m_context;
    Log::Logger &m_logger;
    QPointer<Spectrometer::AbstractInstrument> m_instrument;
    ScriptQueue m_queue;
    // Clients whose scripts reached the instrument: when one goes, the instrument is told, so
    // that the hooks it set go with it.
    QSet<quint64> m_clients;
    QTimer m_timeout;
    bool m_answersConnected = false;
};

} // namespace Spectrometer
