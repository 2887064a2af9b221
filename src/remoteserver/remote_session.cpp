#include "remoteserver/remote_session.h"

#include "measurement/runtime/abstract_instrument.h"
#include "remoteserver/remote_messages.h"
#include "remoteserver/remote_server.h"
#include "remoteserver/user_info_source.h"
#include "toval/time_text.h"

#include <QMetaObject>

namespace Spectrometer {

namespace {

const QString kParams = QStringLiteral("params");
const QString kNoScripts = QStringLiteral("Scripts are not supported by this instrument");
const QString kTooManyScripts = QStringLiteral("Too many scripts are waiting; try again later");
const QString kTooManyLogins = QStringLiteral("Too many logins are being checked; try again later");
const QString kTooManyReloads =
    QStringLiteral("Too many reloads of the measurement script; try again later");

} // namespace

RemoteSession::RemoteSession(RemoteServer *server, QIODevice *socket, const QString &name,
                             bool loggedIn, bool quiet)
    : RemoteSessionBase(socket, name, server, quiet), m_loggedIn(loggedIn), m_local(loggedIn),
      m_server(server)
{
    m_age.start();
    writeRaw(QByteArrayLiteral("KTVLM/4.0\r\n"));
    if (m_loggedIn) {
        logger().log(Log::Level::Info, QStringLiteral("%1 logged in").arg(name));
    }
}

void RemoteSession::handleMethod(const QString &method, const QVariantMap &request)
{
    const QVariant id = request.value(QStringLiteral("id"));
    const QVariant paramsValue = request.value(kParams);
    const QVariantMap params =
        paramsValue.userType() == QMetaType::QVariantMap ? paramsValue.toMap() : QVariantMap();
    if (m_loggedIn) {
        if (method == QLatin1String("set_stream_settings")) {
            handleSetStreamSettings(id, params);
            return;
        }
        if (method == QLatin1String("execute_script")) {
            handleExecuteScript(id, id.isValid() && !id.isNull(), params);
            return;
        }
        if (method == QLatin1String("reload_measurement_script")) {
            handleReloadMeasurementScript(id);
            return;
        }
        if (method == QLatin1String("get_diagnostic_flags")) {
            handleGetDiagnosticFlags(id, params);
            return;
        }
        if (method == QLatin1String("get_data_info")) {
            handleGetDataInfo(id);
            return;
        }
    } else if (method == QLatin1String("login")) {
        handleLogin(id, params);
        return;
    }
    RemoteSessionBase::handleMethod(method, request);
}

void RemoteSession::onTick()
{
    // A login being checked is not counted: its answer may be held back after failed logins.
    if (!m_loggedIn && !m_loginPending && ++m_ticksWithoutLogin >= kLoginDeadlineTicks) {
        drop(QStringLiteral("%1 did not log in within %2 seconds")
                 .arg(name())
                 .arg(kLoginDeadlineTicks * kTickMs / 1000));
    }
}

void RemoteSession::handleLogin(const QVariant &id, const QVariantMap &params)
{
    const QByteArray password = params.value(QStringLiteral("password")).toString().toUtf8();
    const QVariant userValue = params.value(QStringLiteral("username"));
    const QString user = userValue.isValid() ? userValue.toString() : QStringLiteral("guest");
    if (!m_server) {
        finishLogin(id, user, false);
        return;
    }
    // Hashes take time: the server checks them on a worker thread and answers through
    // finishLogin; until then nothing more is read.
    m_loginPending = true;
    m_server->checkLogin(this, id, user, password);
}

void RemoteSession::finishLogin(const QVariant &requestId, const QString &user, bool admitted)
{
    m_loginPending = false;
    m_loginChecking = false;
    if (admitted) {
        sendResult(requestId, QStringLiteral("success"));
        m_loggedIn = true;
        m_user = user;
        logger().log(Log::Level::Info,
                     QStringLiteral("%1 logged in as %2").arg(name(), escapeLogText(user)));
    } else {
        // Closing first: nothing the client sent after this request is read. The server logs
        // failures, a summary per address.
        setState(kClosing);
        sendError(requestId, QStringLiteral("Invalid username or password"));
    }
    // Requests that arrived meanwhile.
    QMetaObject::invokeMethod(this, &RemoteSessionBase::readSocket, Qt::QueuedConnection);
}

void RemoteSession::refuseLogin(const QVariant &requestId)
{
    m_loginPending = false;
    m_loginChecking = false;
    sendError(requestId, kTooManyLogins);
    QMetaObject::invokeMethod(this, &RemoteSessionBase::readSocket, Qt::QueuedConnection);
}

void RemoteSession::refuseLoginForAccount(const QVariant &requestId, int share)
{
    m_loginPending = false;
    m_loginChecking = false;
    // Closing first, as after a failed login: the place is for another user's client.
    setState(kClosing);
    sendError(requestId,
              QStringLiteral("%1 sessions are open for this user; try again later").arg(share));
    QMetaObject::invokeMethod(this, &RemoteSessionBase::readSocket, Qt::QueuedConnection);
}

void RemoteSession::handleSetStreamSettings(const QVariant &id, const QVariantMap &params)
{
    m_streamRaw = params.value(QStringLiteral("stream_raw_data"), m_streamRaw).toBool();
    m_streamAvg = params.value(QStringLiteral("stream_avg_data"), m_streamAvg).toBool();
    logRequest(7, QStringLiteral("Stream raw: %1, Stream avg: %2")
                      .arg(m_streamRaw ? 1 : 0)
                      .arg(m_streamAvg ? 1 : 0));
    sendResult(id, QStringLiteral("ok"));
}

void RemoteSession::handleExecuteScript(const QVariant &id, bool hasId, const QVariantMap &params)
{
    const QString script = params.value(QStringLiteral("script")).toString();
    // The start of the text only: a client may send up to 64 KiB per request.
    QString shown = escapeLogText(script.left(kMaxLoggedScriptChars));
    if (script.size() > kMaxLoggedScriptChars) {
        shown += QStringLiteral("... (%1 characters)").arg(script.size());
    }
    AbstractInstrument *instrument = m_server ? m_server->instrument().data() : nullptr;
    if (!instrument || !instrument->scriptable()) {
        // An instrument without a script host would otherwise leave the client waiting forever.
        if (hasId) {
            sendError(id, kNoScripts);
        }
        return;
    }
    // With or without an id the script waits in the server's queue and runs under the budget;
    // only a request with an id is answered.
    if (!m_server->submitScript(this, script.toUtf8(), hasId ? id : QVariant())) {
        // Not logged: a client could send thousands a second.
        if (hasId) {
            sendError(id, kTooManyScripts);
        }
        return;
    }
    logRequest(7, QStringLiteral("Executing script: \"%1\"").arg(shown));
}

void RemoteSession::expectScript(int id, const QVariant &requestId)
{
    m_pendingScripts.insert(id, requestId);
}

void RemoteSession::scriptResponse(int id, bool error, QVariant result)
{
    const auto it = m_pendingScripts.find(id);
    if (it == m_pendingScripts.end()) {
        return;
    }
    LOG_TRACE() << "script response" << id << result;
    const QVariant requestId = it.value();
    m_pendingScripts.erase(it);
    if (error) {
        // A driver without a script host reports its failure without a text.
        sendError(requestId, result.isValid() ? result : QVariant(kNoScripts));
    } else {
        sendResult(requestId, result);
    }
}

void RemoteSession::handleReloadMeasurementScript(const QVariant &id)
{
    // Each reload stalls the instrument's thread a while, so a flood of them must not queue up.
    if (m_server && !m_server->reloadScript()) {
        sendError(id, kTooManyReloads);
        return;
    }
    sendResult(id, QStringLiteral("ok"));
}

void RemoteSession::handleGetDiagnosticFlags(const QVariant &id, const QVariantMap &params)
{
    QVariantList texts;
    const QVariantList indices = params.value(QStringLiteral("indices")).toList();
    texts.reserve(indices.size());
    for (const QVariant &index : indices) {
        bool ok = false;
        const int number = index.toInt(&ok);
        texts.append(m_server && ok ? m_server->flagText(number) : QString());
    }
    sendResult(id, texts);
}

void RemoteSession::handleGetDataInfo(const QVariant &id)
{
    const auto metadata = m_server ? m_server->recordMetadata() : nullptr;
    if (!metadata) {
        sendError(id, QStringLiteral("No measurement is loaded"));
        return;
    }
    sendResult(id, dataInfo(*metadata));
}

} // namespace Spectrometer

#include "moc_remote_session.cpp"
