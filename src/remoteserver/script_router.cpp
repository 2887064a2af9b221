#include "remoteserver/script_router.h"

#include "measurement/runtime/scriptable_instrument.h"
#include "remoteserver/remote_session.h"

#include <optional>
#include <utility>

namespace Spectrometer {

ScriptRouter::ScriptRouter(QObject *context, Log::Logger &logger, std::function<qint64()> nowMs)
    : m_context(context), m_logger(logger), m_queue(std::move(nowMs)), m_timeout(context)
{
    m_timeout.setSingleShot(true);
    QObject::connect(&m_timeout, &QTimer::timeout, context, [this] { giveUp(); });
}

void ScriptRouter::setInstrument(QPointer<AbstractInstrument> instrument)
{
    m_instrument = std::move(instrument);
}

bool ScriptRouter::submit(RemoteSession *session, const QByteArray &script,
                          const QVariant &requestId)
{
    if (!m_queue.submit(session, script, requestId)) {
        return false;
    }
    runNext();
    return true;
}

bool ScriptRouter::reload()
{
    AbstractInstrument *instrument = m_instrument.data();
    ScriptableInstrument *scripts = instrument ? instrument->scriptable() : nullptr;
    if (!scripts) {
        return true;
    }
    if (!m_queue.takeReload()) {
        return false;
    }
    QMetaObject::invokeMethod(
        instrument, [scripts] { scripts->reloadScript(); }, Qt::QueuedConnection);
    // Queued behind the reload in the instrument's thread, so it runs once the reload has.
    QMetaObject::invokeMethod(instrument, m_queue.reloadDone(), Qt::QueuedConnection);
    return true;
}

void ScriptRouter::runNext()
{
    while (std::optional<ScriptQueue::Job> job = m_queue.takeNext()) {
        auto *session = qobject_cast<RemoteSession *>(job->session.data());
        AbstractInstrument *instrument = m_instrument.data();
        ScriptableInstrument *scripts = instrument ? instrument->scriptable() : nullptr;
        if (!scripts) {
            if (job->requestId.isValid()) {
                session->sendError(job->requestId,
                                   QStringLiteral("Scripts are not supported by this "
                                                  "instrument"));
            }
            continue;
        }
        if (!m_answersConnected) {
            m_answersConnected = bool(scripts->connectScriptAnswers(
                m_context, [this](int id, bool error, const QVariant &result) {
                    finished(id, error, result);
                }));
        }
        job->instrumentId = instrument->newId();
        if (job->requestId.isValid()) {
            session->expectScript(job->instrumentId, job->requestId);
        }
        const QByteArray script = job->script;
        const int id = job->instrumentId;
        m_queue.run(std::move(*job));
        m_timeout.start(int(m_queue.msUntilGiveUp()));
        // Every script from a client runs under the instrument's budget, and the instrument is
        // told whose script it is, so that the hooks it sets go with the client.
        m_clients.insert(session->clientId());
        const quint64 client = session->clientId();
        const QString name = session->isLocal()
                                 ? QStringLiteral("a local client")
                                 : QStringLiteral("remote client %1").arg(session->name());
        // Local sessions are the station's own account; a TCP session is its login's.
        const QString account = session->isLocal()
                                    ? QStringLiteral("local account")
                                    : QStringLiteral("account %1").arg(session->user());
        // Queued like a slot call, in the instrument's thread; dropped if it is gone. Where the
        // instrument takes clients' requests apart, they reach it also while it waits for
        // another client's hook.
        QObject *requests = scripts->clientRequests();
        QMetaObject::invokeMethod(
            requests ? requests : instrument,
            [scripts, script, id, client, name, account] {
                scripts->runClientScript(script, id, client, name, account);
            },
            Qt::QueuedConnection);
    }
}

void ScriptRouter::clientGone(quint64 client)
{
    if (!m_clients.remove(client)) {
        return;
    }
    AbstractInstrument *instrument = m_instrument.data();
    if (ScriptableInstrument *scripts = instrument ? instrument->scriptable() : nullptr) {
        // Queued behind the client's last script, which may still set hooks.
        QObject *requests = scripts->clientRequests();
        QMetaObject::invokeMethod(
            requests ? requests : instrument, [scripts, client] { scripts->forgetClient(client); },
            Qt::QueuedConnection);
    }
}

void ScriptRouter::finished(int id, bool error, const QVariant &result)
{
    const std::optional<ScriptQueue::Job> job = m_queue.finish(id);
    if (!job) {
        return;
    }
    const qint64 left = m_queue.msUntilGiveUp();
    if (left < 0) {
        m_timeout.stop();
    } else {
        m_timeout.start(int(left));
    }
    if (auto *session = qobject_cast<RemoteSession *>(job->session.data())) {
        session->scriptResponse(id, error, result);
    }
    runNext();
}

void ScriptRouter::giveUp()
{
    const qint64 left = m_queue.msUntilGiveUp();
    if (left < 0) {
        return;
    }
    // A timer may fire a little early; the queue's clock decides.
    if (left > 0) {
        m_timeout.start(int(left));
        return;
    }
    for (int id = m_queue.overdueId(); id >= 0; id = m_queue.overdueId()) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("The instrument did not answer a script within %1 s; going "
                                    "on with the next one")
                         .arg(ScriptQueue::kAnswerTimeoutMs / 1000));
        finished(id, true, QStringLiteral("The instrument did not answer the script"));
    }
}

} // namespace Spectrometer
