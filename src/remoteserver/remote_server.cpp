/*
 * Turns incoming connections into sessions and frames each record, status or log entry once for
 * the sessions that want it. TCP connections go through admission, which calls back into
 * addSession; local ones become sessions on the spot, already logged in. Logins and scripts are
 * handed to their parts, and the answers reach the session later. The end of a session comes back
 * through connectionClosed, which frees its place and lets a waiting connection in. The flag table
 * is shared between the average pushes, which number flags, and flagText, which turns the numbers
 * back into text.
 */
#include "remoteserver/remote_server.h"

#include "remoteserver/errors.h"
#include "remoteserver/remote_session.h"
#include "wire/frame.h"
#include "wire/json.h"

#include <QLocalSocket>
#include <QTcpSocket>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <utility>

namespace Spectrometer {

// The parts are built in the order the header declares them, so the callbacks given to m_logins
// name m_admission before it exists. They may run only once construction is complete.
RemoteServer::RemoteServer(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("remoteserver")),
      m_listeners(*this, m_logger), m_scripts(this, m_logger, [this] { return nowMs(); }),
      m_logins(this, m_logger, m_sessions, [this] { return nowMs(); },
               {[this] { m_admission.admitWaiting(); },
                [this](const QString &why) { m_admission.logRefusal(why); }}),
      m_admission(
          this, m_logger, m_sessions, m_logins, [this] { return nowMs(); },
          [this](QTcpSocket *socket, const QString &peer, bool quiet) {
              // A TCP client starts logged out and must send a login; newLocalConnection passes
              // true instead.
              return addSession(socket, peer, false, quiet);
          })
{
    // Queued to the window's thread.
    qRegisterMetaType<RemoteListening>("Spectrometer::RemoteListening");
    // Lua's math.random in the measurement scripts draws from the C library's generator.
    std::srand(unsigned(std::time(nullptr)));
}

RemoteServer::~RemoteServer()
{
    // Nothing takes a place any more: the sessions' destruction below frees theirs.
    m_running = false;
    m_admission.close();
    // Checks not started are dropped; the running ones post to this object, which drops them.
    m_logins.stopChecks();
    m_listeners.closeLocal();
    m_logins.summarise(true);
    // While the server is still whole: the sessions' destruction reaches connectionClosed.
    for (const QPointer<RemoteSession> &session : m_sessions.takeAll()) {
        // Deleted directly, not with deleteLater, so that connectionClosed and the script cleanup
        // run here, while the members they use still exist. A pointer already cleared is null, and
        // deleting it does nothing.
        delete session.data();
    }
}

qint64 RemoteServer::nowMs() const
{
    // The cast drops fractions: 2500.9 ms after m_started gives 2500. The value is a span since
    // construction, not a time of day, so it can be compared only with other values from this
    // method.
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.steadyNow() - m_started)
        .count();
}

void RemoteServer::setInstrument(QPointer<AbstractInstrument> instrument)
{
    m_scripts.setInstrument(std::move(instrument));
}

void RemoteServer::setRecordMetadata(std::shared_ptr<RecordMetadata> metadata)
{
    m_metadata = std::move(metadata);
}

void RemoteServer::setLocalServerName(const QString &name)
{
    m_listeners.setLocalServerName(name);
    publishListening();
}

void RemoteServer::setTcpAddress(const QHostAddress &address, quint16 port)
{
    m_listeners.setTcpAddress(address, port);
    publishListening();
}

void RemoteServer::setUserInfoSource(std::shared_ptr<UserInfoSource> source)
{
    m_logins.setUserInfoSource(std::move(source));
}

// A missing source and a failed lookup both give a default UserInfo, so the caller cannot tell
// them apart; only the failure leaves a line in the log.
UserInfo RemoteServer::lookupUser(const QByteArray &user)
{
    const std::shared_ptr<UserInfoSource> &source = m_logins.userInfoSource();
    if (!source) {
        return {};
    }
    try {
        return source->lookup(user);
    } catch (const UserInfoException &e) {
        m_logger.log(Log::Level::Error, e.message());
    }
    return {};
}

QString RemoteServer::flagText(int index) const
{
    return m_flags.text(index);
}

void RemoteServer::checkLogin(RemoteSession *session, const QVariant &requestId,
                              const QString &user, const QByteArray &password)
{
    m_logins.check(session, requestId, user, password);
}

bool RemoteServer::submitScript(RemoteSession *session, const QByteArray &script,
                                const QVariant &requestId)
{
    return m_scripts.submit(session, script, requestId);
}

bool RemoteServer::reloadScript()
{
    return m_scripts.reload();
}

QByteArray RemoteServer::frameMessage(const QVariant &message) const
{
    Wire::JsonWriteOptions options;
    // Sorted keys make the text independent of how the message was built, and match what
    // avgDataFrame writes by hand.
    options.sortKeys = true;
    QByteArray payload;
    if (!Wire::writeJson(message, payload, options)) {
        return {};
    }
    // Callers see one kind of failure, an empty array, whether the JSON or the frame failed. A
    // payload of 300 bytes becomes a frame of 302; one of 65536 bytes does not fit the two length
    // bytes and gives an empty array.
    return Wire::encodeFrame(payload).value_or(QByteArray());
}

RemoteListening RemoteServer::listening() const
{
    const QMutexLocker lock(&m_listeningMutex);
    return m_listening;
}

void RemoteServer::publishListening()
{
    const RemoteListening now = m_listeners.listening();
    {
        // The lock ends before the signal is emitted. QMutex is not recursive, so a directly
        // connected slot that calls listening() would otherwise deadlock.
        const QMutexLocker lock(&m_listeningMutex);
        if (now == m_listening) {
            return;
        }
        m_listening = now;
    }
    emit listeningChanged(now);
}

void RemoteServer::start()
{
    if (m_running) {
        return;
    }
    // Set before startListening, which does nothing while the server is not running.
    m_running = true;
    m_admission.open();
    const std::shared_ptr<UserInfoSource> &source = m_logins.userInfoSource();
    if (m_listeners.isTcpEnabled() && source) {
        for (const QString &warning : source->startupWarnings()) {
            m_logger.log(Log::Level::Warning, warning);
        }
        if (!source->canAuthenticate()) {
            m_logger.log(Log::Level::Error,
                         QStringLiteral("The remote access password is empty. So remote "
                                        "access is disabled."));
            // Must come before startListening, so that the TCP port is never opened by this start;
            // the local socket is still tried.
            m_listeners.disableTcp();
        }
    }
    startListening();
    Log::rootLogger()->connectQueued(this, &RemoteServer::newLogEntry);
}

void RemoteServer::stop()
{
    // Cleared first, so that a later call of startListening cannot reopen what is closed below.
    // Unlike the destructor, this does not delete the sessions in the registry.
    m_running = false;
    m_admission.close();
    m_listeners.closeTcp();
    m_listeners.closeLocal();
    publishListening();
}

void RemoteServer::startListening()
{
    // This is a public slot, so a call can arrive before start or after stop.
    if (!m_running) {
        return;
    }
    m_listeners.listen();
    publishListening();
}

template <typename Socket>
RemoteSession *RemoteServer::addSession(Socket *socket, const QString &name, bool loggedIn,
                                        bool quiet)
{
    // Bounded even while the session reads nothing (a login being checked): the rest waits in
    // the kernel, and the client's sending stalls.
    socket->setReadBufferSize(kMaxReadBufferBytes);
    auto *session = new RemoteSession(this, socket, name, loggedIn, quiet);
    // The number outlives the session: the destroyed handler below captures it by value, because
    // by then the object is no longer a RemoteSession and must not be used as one.
    const quint64 client = m_sessions.add(session);
    connect(socket, &Socket::disconnected, socket, &QObject::deleteLater);
    // A flood of logins that hang up at once must not fill the checks' room while their session
    // objects wait for the event loop to delete them.
    connect(socket, &Socket::disconnected, this,
            [this, session] { m_logins.dropLoginsOf(session); });
    // Socket and session each take the other down, whichever ends first. Deletion is deferred
    // because the disconnected signal may be emitted from deep inside the socket's or the
    // session's own code.
    connect(socket, &Socket::disconnected, session, &QObject::deleteLater);
    connect(session, &QObject::destroyed, socket, &QObject::deleteLater);
    // Slots run in the order they were connected, so connectionClosed comes before clientGone for
    // the same session.
    connect(session, &QObject::destroyed, this, &RemoteServer::connectionClosed);
    connect(session, &QObject::destroyed, this, [this, client] { m_scripts.clientGone(client); });
    return session;
}

void RemoteServer::newTcpConnection()
{
    // Takes connections until none is left, since several may be pending when the slot runs.
    while (QTcpSocket *socket = m_listeners.nextTcpConnection()) {
        m_admission.arrive(socket);
    }
}

void RemoteServer::newLocalConnection()
{
    while (QLocalSocket *socket = m_listeners.nextLocalConnection()) {
        if (!m_admission.admitLocal(socket)) {
            continue;
        }
        m_logger.log(Log::Level::Info, QStringLiteral("Incoming connection to local socket"));
        addSession(socket, QStringLiteral("local"), true, false);
    }
}

void RemoteServer::connectionClosed(QObject *)
{
    // The gone session must leave the registry before admitWaiting, or its place would still count
    // as taken.
    m_sessions.removeGone();
    m_scripts.forgetClosed();
    m_admission.admitWaiting();
}

void RemoteServer::scriptFinished(int id, bool error, QVariant result)
{
    m_scripts.finished(id, error, result);
}

void RemoteServer::newRawRecord(RawRecordPointer record)
{
    const auto wants = [](const RemoteSession &session) { return session.streamsRaw(); };
    // Asked before the message is built, so records cost no serialisation while nobody streams
    // them.
    if (!record || !m_sessions.isWanted(wants)) {
        return;
    }
    if (!m_sessions.push(
            frameMessage(pushMessage(QStringLiteral("raw_data"), rawDataParams(*record))), wants)) {
        m_logger.log(Log::Level::Error, QStringLiteral("Failed to serialize raw records message."));
    }
}

void RemoteServer::newFullRecord(FullRecordPointer record)
{
    const auto wants = [](const RemoteSession &session) { return session.streamsAvg(); };
    // Head and data are checked before the record is used, and per-sample records are not sent as
    // averages.
    if (!record || !record->head || !record->data || record->head->perSample ||
        !m_sessions.isWanted(wants)) {
        return;
    }
    // Stands in while no metadata is set, so averages are still pushed.
    static const RecordMetadata kNoMetadata;
    // Writing the frame also numbers new flags in m_flags. As this happens only when a session
    // streams averages, flags seen before that get no index until they are sent.
    if (!m_sessions.push(avgDataFrame(*record, m_metadata ? *m_metadata : kNoMetadata, m_flags),
                         wants)) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Failed to serialize average records message."));
    }
}

void RemoteServer::newMeasurementStatus(OpmodeStatus status)
{
    // Every session takes the status, logged in or not.
    const auto wants = [](const RemoteSession &) { return true; };
    if (!m_sessions.push(frameMessage(pushMessage(QStringLiteral("measurement_status"),
                                                  {{QStringLiteral("opmode"), status.opmode}})),
                         wants)) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Failed to serialize measurement status message."));
    }
}

void RemoteServer::newLogEntry(Log::Entry entry)
{
    const auto wants = [](const RemoteSession &session) {
        return session.isLoggedIn() && session.streamsLog();
    };
    // Built only when a session takes it: entries arrive for everything the program logs.
    if (!m_sessions.isWanted(wants)) {
        return;
    }
    if (!m_sessions.push(frameMessage(logEntryMessage(entry)), wants)) {
        // Not through the logger: this entry would come straight back here.
        LOG_TRACE() << "Failed to serialize log message!";
    }
}

} // namespace Spectrometer

#include "moc_remote_server.cpp"
