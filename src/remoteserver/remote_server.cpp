#include "remoteserver/remote_server.h"

#include "measurement/runtime/scriptable_instrument.h"
#include "remoteserver/errors.h"
#include "remoteserver/local_socket_path.h"
#include "remoteserver/remote_session.h"
#include "toval/time_text.h"
#include "wire/frame.h"
#include "wire/json.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

namespace Spectrometer {

namespace {

// How long the check for a live program behind a local socket name may take.
constexpr int kProbeTimeoutMs = 1000;

enum class PathKind
{
    None,
    Socket,
    Other,
};

PathKind pathKind(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        return PathKind::None;
    }
    return S_ISSOCK(info.st_mode) ? PathKind::Socket : PathKind::Other;
}

// True when a program accepts connections on the name, so it must not be taken from it.
bool isNameInUse(const QString &name)
{
    QLocalSocket probe;
    probe.connectToServer(name);
    const bool live = probe.waitForConnected(kProbeTimeoutMs);
    probe.abort();
    return live;
}

} // namespace

RemoteServer::RemoteServer(QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("remoteserver")),
      m_scripts([this] { return m_clock.elapsed(); }), m_scriptTimeout(this),
      m_peers([this] { return m_clock.elapsed(); }), m_failureLogTimer(this), m_waitingTimer(this)
{
    // Lua's math.random in the measurement scripts draws from the C library's generator.
    std::srand(unsigned(std::time(nullptr)));
    m_clock.start();
    m_scriptTimeout.setSingleShot(true);
    connect(&m_scriptTimeout, &QTimer::timeout, this, &RemoteServer::giveUpScript);
    m_failureLogTimer.setInterval(kDefaultFailureLogPeriodMs);
    m_peers.setSummaryPeriodMs(kDefaultFailureLogPeriodMs);
    connect(&m_failureLogTimer, &QTimer::timeout, this, [this] { summariseFailures(); });
    m_loginPool.setMaxThreadCount(kLoginCheckThreads);
    // Places also come free as silent connections pass the grace.
    m_waitingTimer.setInterval(250);
    connect(&m_waitingTimer, &QTimer::timeout, this, &RemoteServer::admitWaiting);
}

RemoteServer::~RemoteServer()
{
    // Nothing takes a place any more: the sessions' destruction below frees theirs.
    m_running = false;
    m_waiting.clear();
    // Checks not started are dropped; the running ones post to this object, which drops them.
    m_loginPool.clear();
    m_loginPool.waitForDone();
    closeLocal();
    summariseFailures(true);
    // While the server is still whole: the sessions' destruction reaches connectionClosed.
    const QList<QPointer<RemoteSession>> sessions = m_sessions;
    m_sessions.clear();
    for (const QPointer<RemoteSession> &session : sessions) {
        delete session.data();
    }
}

void RemoteServer::setInstrument(QPointer<AbstractInstrument> instrument)
{
    m_instrument = std::move(instrument);
}

void RemoteServer::setRecordMetadata(std::shared_ptr<RecordMetadata> metadata)
{
    m_metadata = std::move(metadata);
}

void RemoteServer::setLocalServerName(const QString &name)
{
    m_localServerName = name;
    m_localEnabled = true;
}

void RemoteServer::setTcpAddress(const QHostAddress &address, quint16 port)
{
    m_tcpAddress = address;
    m_tcpPort = port;
    m_tcpEnabled = true;
}

void RemoteServer::setUserInfoSource(std::shared_ptr<UserInfoSource> source)
{
    m_userInfoSource = std::move(source);
}

UserInfo RemoteServer::lookupUser(const QByteArray &user)
{
    if (!m_userInfoSource) {
        return {};
    }
    try {
        return m_userInfoSource->lookup(user);
    } catch (const UserInfoException &e) {
        m_logger.log(Log::Level::Error, e.message());
    }
    return {};
}

QString RemoteServer::flagText(int index) const
{
    return m_flags.text(index);
}

QByteArray RemoteServer::frameMessage(const QVariant &message) const
{
    Wire::JsonWriteOptions options;
    options.sortKeys = true;
    QByteArray payload;
    if (!Wire::writeJson(message, payload, options)) {
        return {};
    }
    return Wire::encodeFrame(payload).value_or(QByteArray());
}

QList<RemoteSession *> RemoteServer::sessions() const
{
    QList<RemoteSession *> open;
    for (const QPointer<RemoteSession> &session : m_sessions) {
        if (session) {
            open.append(session.data());
        }
    }
    return open;
}

quint16 RemoteServer::tcpPort() const
{
    return m_tcpServer && m_tcpServer->isListening() ? m_tcpServer->serverPort() : 0;
}

QString RemoteServer::localServerFullName() const
{
    return m_localServer && m_localServer->isListening() ? m_localServer->fullServerName()
                                                         : QString();
}

void RemoteServer::start()
{
    if (m_running) {
        return;
    }
    m_running = true;
    if (m_tcpEnabled && m_userInfoSource) {
        for (const QString &warning : m_userInfoSource->startupWarnings()) {
            m_logger.log(Log::Level::Warning, warning);
        }
        if (!m_userInfoSource->canAuthenticate()) {
            m_logger.log(Log::Level::Error,
                         QStringLiteral("The remote access password is empty. So remote "
                                        "access is disabled."));
            m_tcpEnabled = false;
        }
    }
    startListening();
    Log::rootLogger()->connectQueued(this, &RemoteServer::newLogEntry);
}

void RemoteServer::stop()
{
    m_running = false;
    for (const WaitingConnection &w : std::exchange(m_waiting, {})) {
        if (w.socket) {
            w.socket->abort();
            w.socket->deleteLater();
        }
    }
    m_waitingTimer.stop();
    if (m_tcpServer) {
        m_tcpServer->close();
    }
    closeLocal();
}

void RemoteServer::startListening()
{
    if (!m_running) {
        return;
    }
    if (m_tcpEnabled) {
        listenTcp();
    }
    if (m_localEnabled) {
        listenLocal();
    }
}

void RemoteServer::listenTcp()
{
    if (!m_tcpServer) {
        m_tcpServer = new QTcpServer(this);
        connect(m_tcpServer, &QTcpServer::newConnection, this, &RemoteServer::newTcpConnection);
    }
    if (m_tcpServer->isListening()) {
        return;
    }
    if (m_tcpServer->listen(m_tcpAddress, m_tcpPort)) {
        const QString address = m_tcpServer->serverAddress().toString();
        m_logger.log(Log::Level::Info, QStringLiteral("Listening for remote connections on %1:%2")
                                           .arg(address)
                                           .arg(m_tcpServer->serverPort()));
        if (!m_tcpServer->serverAddress().isLoopback()) {
            m_logger.log(Log::Level::Notice,
                         QStringLiteral("Remote clients on other computers can connect on "
                                        "%1:%2")
                             .arg(address)
                             .arg(m_tcpServer->serverPort()));
        }
        return;
    }
    // The configured address and port: a listener that failed reports neither.
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Failed to listen for remote connections on %1:%2: \"%3\"")
                     .arg(m_tcpAddress.toString())
                     .arg(m_tcpPort)
                     .arg(m_tcpServer->errorString()));
    if (!m_tcpRetryPending) {
        m_tcpRetryPending = true;
        QTimer::singleShot(m_tcpRetryMs, this, [this] {
            m_tcpRetryPending = false;
            startListening();
        });
    }
}

void RemoteServer::listenLocal()
{
    if (!m_localServer) {
        m_localServer = new QLocalServer(this);
        // Clients on the local socket start logged in, so only this user may connect.
        m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_localServer, &QLocalServer::newConnection, this,
                &RemoteServer::newLocalConnection);
    }
    if (m_localServer->isListening()) {
        return;
    }
    // The socket lies where no other account can create it. Its lock, held while listening,
    // tells a live program of ours from a socket file a dead one left, without connecting to the
    // live one (which would show up there as a session). Listening replaces whatever is at the
    // path, so a socket file is taken over only when the lock is free and no program answers on
    // it, and any other file stays.
    const auto takePath = [this](const QString &path) -> QString {
        const Toval::InstanceLock::Owner owner{
            {QStringLiteral("pid"), QString::number(QCoreApplication::applicationPid())}};
        switch (m_localLock.acquire(path + QStringLiteral(".lock"), owner)) {
        case Toval::InstanceLock::Result::Acquired:
            break;
        case Toval::InstanceLock::Result::Held: {
            const QString pid = m_localLock.holder().value(QStringLiteral("pid"));
            return pid.isEmpty()
                       ? QStringLiteral("another program is listening on it")
                       : QStringLiteral("another program (process %1) is listening on it").arg(pid);
        }
        case Toval::InstanceLock::Result::Failed:
            return m_localLock.errorString();
        }
        const PathKind kind = pathKind(path);
        if (kind == PathKind::Other) {
            return QStringLiteral("a file that is not a socket is in the way");
        }
        if (kind == PathKind::Socket) {
            if (isNameInUse(path)) {
                return QStringLiteral("another program is listening on it");
            }
            QLocalServer::removeServer(path);
        }
        return m_localServer->listen(path) ? QString() : m_localServer->errorString();
    };
    QString problem;
    const QString path = localSocketPath(m_localServerName, &problem);
    if (!path.isEmpty()) {
        problem = takePath(path);
    }
    if (!problem.isEmpty()) {
        m_localLock.release();
        m_logger.log(
            Log::Level::Warning,
            QStringLiteral("Failed to listen on socket %1: %2").arg(m_localServerName, problem));
        return;
    }
    m_logger.log(Log::Level::Debug,
                 QStringLiteral("Listening on socket %1").arg(m_localServer->fullServerName()));
}

void RemoteServer::closeLocal()
{
    // The socket file goes before the lock, so it never removes the socket of a program that
    // took the lock in between.
    if (m_localServer) {
        m_localServer->close();
    }
    m_localLock.release();
}

void RemoteServer::logRefusal(const QString &why)
{
    if (!m_lastRefusalLog.isValid() || m_lastRefusalLog.elapsed() >= 1000) {
        m_lastRefusalLog.start();
        m_logger.log(Log::Level::Warning, why);
    }
}

void RemoteServer::refuse(QIODevice *socket, const QString &why)
{
    logRefusal(why);
    socket->close();
    socket->deleteLater();
}

bool RemoteServer::admitLocal(QIODevice *socket)
{
    int local = 0;
    for (RemoteSession *session : sessions()) {
        local += session->isLocal() && !session->isDropped() ? 1 : 0;
    }
    if (local < kMaxLocalSessions) {
        return true;
    }
    refuse(socket, QStringLiteral("Refused a connection to the local socket: %1 local sessions "
                                  "are open")
                       .arg(kMaxLocalSessions));
    return false;
}

RemoteServer::Standing RemoteServer::standing(const RemoteSession *session) const
{
    if (session->state() == RemoteSessionBase::kClosing) {
        return Standing::Failed;
    }
    if (session->loginPending()) {
        // A login that waits behind another of its network is held back as well: a host that
        // takes a new address for each connection keeps one check, not a room full of them.
        // A login of a known address, or of a network that has logged in before, without
        // failures keeps its place while it waits for a check thread: newcomers of networks
        // never seen could otherwise close the usual client's login for as long as their own
        // checks hold the threads.
        if (m_peers.isHeldBack(session->name())) {
            return Standing::HeldBack;
        }
        return session->loginChecking() || m_peers.rank(session->name()) == 0 ? Standing::Checked
                                                                              : Standing::HeldBack;
    }
    return session->ageMs() >= m_loginGraceMs ? Standing::Stale : Standing::Young;
}

int RemoteServer::waitingRank(const QString &peer) const
{
    return m_peers.rank(peer);
}

RemoteServer::Door RemoteServer::door(const QString &peer, bool arriving, QString &why)
{
    QList<RemoteSession *> tcp;
    QList<RemoteSession *> waiting; // not logged in
    for (RemoteSession *session : sessions()) {
        if (session->isLocal() || session->isDropped()) {
            continue;
        }
        tcp.append(session);
        if (!session->isLoggedIn()) {
            waiting.append(session);
        }
    }
    const int rank = waitingRank(peer);
    // Connections that wait for a place already: from the peer, and those before it in line.
    int waitingFromPeer = 0;
    int ahead = 0;
    if (arriving) {
        for (const WaitingConnection &w : m_waiting) {
            waitingFromPeer += w.peer == peer ? 1 : 0;
            ahead += waitingRank(w.peer) <= rank ? 1 : 0;
        }
    }
    const auto fromPeer = [&] {
        return waitingFromPeer +
               int(std::count_if(waiting.cbegin(), waiting.cend(),
                                 [&](RemoteSession *s) { return s->name() == peer; }));
    };
    const auto closeForRoom = [&](RemoteSession *session) {
        session->drop(QStringLiteral("Closed a connection from %1 that had not logged in after "
                                     "%2 ms, to make room for a new one")
                          .arg(session->name())
                          .arg(session->ageMs()));
        waiting.removeOne(session);
        tcp.removeOne(session);
    };
    // The peer's own oldest silent connection, once it is old enough to go.
    const auto makeRoomForPeer = [&] {
        RemoteSession *oldest = nullptr;
        for (RemoteSession *session : waiting) {
            if (session->name() == peer && !session->loginPending() &&
                session->ageMs() >= m_loginGraceMs &&
                (!oldest || session->ageMs() > oldest->ageMs())) {
                oldest = session;
            }
        }
        if (oldest) {
            closeForRoom(oldest);
        }
        return oldest != nullptr;
    };
    // A full room closes the connection that has shown least that it belongs to a client about
    // to log in: one that failed, then one silent beyond the grace, then (only for a newcomer
    // from an address and network without failures) a login held back by the failures of its
    // address or network or waiting behind another login of its network, or a young silent one
    // of an address that holds more than one. A newcomer from a
    // network that has logged in before (a station's usual client) also closes a young silent
    // connection or a login being checked of a network that never has. Within a standing the
    // network holding most goes first, then the address holding most, then the oldest. Nothing
    // else is closed for a newcomer: it waits for its place instead, so that connections that
    // come again as soon as they are closed can never close a client's connection before its
    // login arrives or is checked.
    const Standing newcomer = rank == 2 ? Standing::HeldBack : Standing::Young;
    const bool newcomerKnown = rank == 0;
    const auto makeRoom = [&] {
        QHash<QString, int> held;
        QHash<QString, int> heldByNetwork;
        for (RemoteSession *session : waiting) {
            ++held[session->name()];
            ++heldByNetwork[PeerBook::networkOf(session->name())];
        }
        RemoteSession *victim = nullptr;
        const auto order = [&](RemoteSession *session) {
            return std::make_tuple(-int(standing(session)),
                                   heldByNetwork.value(PeerBook::networkOf(session->name())),
                                   held.value(session->name()), session->ageMs());
        };
        for (RemoteSession *session : waiting) {
            const Standing s = standing(session);
            // An address holding several silent connections shows that they are not a client
            // about to log in, which needs one: the oldest of the one holding most goes.
            const bool closable = s < newcomer ||
                                  (s == Standing::Young && newcomer == Standing::Young &&
                                   held.value(session->name()) > 1) ||
                                  ((s == Standing::Young || s == Standing::Checked) &&
                                   newcomerKnown && m_peers.rank(session->name()) != 0);
            if (closable && (!victim || order(session) > order(victim))) {
                victim = session;
            }
        }
        if (victim) {
            closeForRoom(victim);
        }
        return victim != nullptr;
    };
    if (arriving && fromPeer() >= kMaxUnauthenticatedPerPeer && !makeRoomForPeer()) {
        why = QStringLiteral("Refused a connection from %1: %2 connections from it have not "
                             "logged in")
                  .arg(peer)
                  .arg(kMaxUnauthenticatedPerPeer);
        return Door::Refuse;
    }
    why = QStringLiteral("Refused a connection from %1: %2 connections have not logged in")
              .arg(peer)
              .arg(kMaxUnauthenticated);
    if (ahead > 0 || (waiting.size() >= kMaxUnauthenticated && !makeRoom())) {
        return Door::Wait;
    }
    if (tcp.size() >= kMaxSessions && !makeRoom()) {
        why = QStringLiteral("Refused a connection from %1: %2 sessions are open")
                  .arg(peer)
                  .arg(kMaxSessions);
        return Door::Refuse;
    }
    why.clear();
    return Door::Admit;
}

bool RemoteServer::holdWaiting(QTcpSocket *socket, const QString &peer)
{
    if (m_waiting.size() >= kMaxWaitingConnections) {
        // The newest of those that rank lowest makes way for a newcomer that ranks higher.
        int worst = -1;
        for (int i = 0; i < m_waiting.size(); ++i) {
            if (worst < 0 ||
                waitingRank(m_waiting.at(i).peer) >= waitingRank(m_waiting.at(worst).peer)) {
                worst = i;
            }
        }
        if (waitingRank(m_waiting.at(worst).peer) <= waitingRank(peer)) {
            return false;
        }
        const WaitingConnection gone = m_waiting.takeAt(worst);
        if (gone.socket) {
            gone.socket->abort();
            gone.socket->deleteLater();
        }
    }
    socket->setReadBufferSize(kWaitingReadBufferBytes);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_waiting.append({socket, peer, false, m_clock.elapsed()});
    if (!m_waitingTimer.isActive()) {
        m_waitingTimer.start();
    }
    return true;
}

void RemoteServer::admitWaiting()
{
    const qint64 now = m_clock.elapsed();
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        QTcpSocket *socket = it->socket.data();
        if (socket && socket->state() == QAbstractSocket::ConnectedState &&
            now - it->sinceMs < kMaxWaitMs) {
            ++it;
            continue;
        }
        if (socket) {
            if (it->logged) {
                m_logger.log(Log::Level::Info,
                             QStringLiteral("Closed a connection from %1 that waited %2 s for a "
                                            "place")
                                 .arg(it->peer)
                                 .arg((now - it->sinceMs) / 1000));
            }
            socket->abort();
            socket->deleteLater();
        }
        it = m_waiting.erase(it);
    }
    while (!m_waiting.isEmpty() && m_running) {
        // The first of those that rank highest.
        int next = 0;
        for (int i = 1; i < m_waiting.size(); ++i) {
            if (waitingRank(m_waiting.at(i).peer) < waitingRank(m_waiting.at(next).peer)) {
                next = i;
            }
        }
        QString why;
        const Door d = door(m_waiting.at(next).peer, false, why);
        if (d == Door::Wait) {
            break;
        }
        const WaitingConnection w = m_waiting.takeAt(next);
        disconnect(w.socket.data(), nullptr, this, nullptr);
        if (d == Door::Refuse) {
            refuse(w.socket.data(), why);
            continue;
        }
        addSession(w.socket.data(), w.peer, false, !w.logged);
        // What the client sent while it waited.
        if (w.socket->bytesAvailable() > 0) {
            QMetaObject::invokeMethod(m_sessions.constLast().data(), &RemoteSession::readSocket,
                                      Qt::QueuedConnection);
        }
    }
    if (m_waiting.isEmpty()) {
        m_waitingTimer.stop();
    }
}

template <typename Socket>
void RemoteServer::addSession(Socket *socket, const QString &name, bool loggedIn, bool quiet)
{
    // Bounded even while the session reads nothing (a login being checked): the rest waits in
    // the kernel, and the client's sending stalls.
    socket->setReadBufferSize(kMaxReadBufferBytes);
    auto *session = new RemoteSession(this, socket, name, loggedIn, quiet);
    const quint64 client = ++m_lastClientId;
    session->setClientId(client);
    connect(socket, &Socket::disconnected, socket, &QObject::deleteLater);
    // A flood of logins that hang up at once must not fill the checks' room while their session
    // objects wait for the event loop to delete them.
    connect(socket, &Socket::disconnected, this, [this, session] {
        m_peers.dropLoginsOf(session);
        dropGoneChecks(session);
    });
    connect(socket, &Socket::disconnected, session, &QObject::deleteLater);
    connect(session, &QObject::destroyed, socket, &QObject::deleteLater);
    m_sessions.append(session);
    connect(session, &QObject::destroyed, this, &RemoteServer::connectionClosed);
    connect(session, &QObject::destroyed, this, [this, client] { clientGone(client); });
}

void RemoteServer::newTcpConnection()
{
    while (m_tcpServer && m_tcpServer->hasPendingConnections()) {
        QTcpSocket *socket = m_tcpServer->nextPendingConnection();
        const QString peer = socket->peerAddress().toString();
        QString why;
        const Door d = door(peer, true, why);
        if (d == Door::Refuse) {
            refuse(socket, why);
            continue;
        }
        if (d == Door::Wait && !holdWaiting(socket, peer)) {
            refuse(socket, why);
            continue;
        }
        const bool logged = m_peers.logConnection(peer);
        if (!m_failureLogTimer.isActive()) {
            m_failureLogTimer.start();
        }
        if (d == Door::Wait) {
            m_waiting.last().logged = logged;
        }
        if (logged) {
            m_logger.log(Log::Level::Info, QStringLiteral("Incoming connection from %1").arg(peer));
        }
        if (d == Door::Admit) {
            addSession(socket, peer, false, !logged);
        }
    }
}

void RemoteServer::newLocalConnection()
{
    while (m_localServer && m_localServer->hasPendingConnections()) {
        QLocalSocket *socket = m_localServer->nextPendingConnection();
        if (!admitLocal(socket)) {
            continue;
        }
        m_logger.log(Log::Level::Info, QStringLiteral("Incoming connection to local socket"));
        addSession(socket, QStringLiteral("local"), true, false);
    }
}

void RemoteServer::connectionClosed(QObject *)
{
    m_sessions.removeAll(QPointer<RemoteSession>());
    m_scripts.forgetClosed();
    admitWaiting();
}

// ---- scripts

bool RemoteServer::submitScript(RemoteSession *session, const QByteArray &script,
                                const QVariant &requestId)
{
    if (!m_scripts.submit(session, script, requestId)) {
        return false;
    }
    runNextScript();
    return true;
}

bool RemoteServer::reloadScript()
{
    AbstractInstrument *instrument = m_instrument.data();
    ScriptableInstrument *scripts = instrument ? instrument->scriptable() : nullptr;
    if (!scripts) {
        return true;
    }
    if (!m_scripts.takeReload()) {
        return false;
    }
    QMetaObject::invokeMethod(
        instrument, [scripts] { scripts->reloadScript(); }, Qt::QueuedConnection);
    // Queued behind the reload in the instrument's thread, so it runs once the reload has.
    QMetaObject::invokeMethod(instrument, m_scripts.reloadDone(), Qt::QueuedConnection);
    return true;
}

void RemoteServer::runNextScript()
{
    while (std::optional<ScriptQueue::Job> job = m_scripts.takeNext()) {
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
        if (!m_scriptResultsConnected) {
            m_scriptResultsConnected = bool(scripts->connectScriptAnswers(
                this, [this](int id, bool error, const QVariant &result) {
                    scriptFinished(id, error, result);
                }));
        }
        job->instrumentId = instrument->newId();
        if (job->requestId.isValid()) {
            session->expectScript(job->instrumentId, job->requestId);
        }
        const QByteArray script = job->script;
        const int id = job->instrumentId;
        m_scripts.run(std::move(*job));
        m_scriptTimeout.start(kScriptAnswerTimeoutMs);
        // Every script from a client runs under the instrument's budget, and the instrument is
        // told whose script it is, so that the hooks it sets go with the client.
        m_scriptClients.insert(session->clientId());
        const quint64 client = session->clientId();
        const QString name = session->isLocal()
                                 ? QStringLiteral("a local client")
                                 : QStringLiteral("remote client %1").arg(session->name());
        // Queued like a slot call, in the instrument's thread; dropped if it is gone.
        QMetaObject::invokeMethod(
            instrument,
            [scripts, script, id, client, name] {
                scripts->runClientScript(script, id, client, name);
            },
            Qt::QueuedConnection);
    }
}

void RemoteServer::clientGone(quint64 client)
{
    if (!m_scriptClients.remove(client)) {
        return;
    }
    AbstractInstrument *instrument = m_instrument.data();
    if (ScriptableInstrument *scripts = instrument ? instrument->scriptable() : nullptr) {
        // Queued behind the client's last script, which may still set hooks.
        QMetaObject::invokeMethod(
            instrument, [scripts, client] { scripts->forgetClient(client); }, Qt::QueuedConnection);
    }
}

void RemoteServer::scriptFinished(int id, bool error, QVariant result)
{
    const std::optional<ScriptQueue::Job> job = m_scripts.finish(id);
    if (!job) {
        return;
    }
    m_scriptTimeout.stop();
    if (auto *session = qobject_cast<RemoteSession *>(job->session.data())) {
        session->scriptResponse(id, error, result);
    }
    runNextScript();
}

void RemoteServer::giveUpScript()
{
    const qint64 left = m_scripts.msUntilGiveUp();
    if (left < 0) {
        return;
    }
    // A timer may fire a little early; the queue's clock decides.
    if (left > 0) {
        m_scriptTimeout.start(int(left));
        return;
    }
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("The instrument did not answer a script within %1 s; going "
                                "on with the next one")
                     .arg(kScriptAnswerTimeoutMs / 1000));
    scriptFinished(m_scripts.runningId(), true,
                   QStringLiteral("The instrument did not answer the script"));
}

// ---- logins

void RemoteServer::checkLogin(RemoteSession *session, const QVariant &requestId,
                              const QString &user, const QByteArray &password)
{
    const QString address = session->name();
    dropGoneChecks();
    const PeerBook::Login login{session, requestId, user, password, address};
    if (!m_peers.queueLogin(address, login) &&
        (!makeRoomForLogin(address) || !m_peers.queueLogin(address, login))) {
        session->refuseLogin(requestId);
        return;
    }
    startNextCheck(address);
}

bool RemoteServer::makeRoomForLogin(const QString &address)
{
    // The newest waiting login of the worst rank, whether it waits for its network's turn or,
    // its turn come, for a check thread. Checks already running are never cancelled.
    const int rank = m_peers.rank(address);
    std::optional<PeerBook::Waiting> worst = m_peers.worstWaiting();
    int ready = -1;
    for (int i = 0; i < m_readyChecks.size(); ++i) {
        const ReadyCheck &check = m_readyChecks.at(i);
        const PeerBook::Waiting w{m_peers.rank(check.address), check.login.number};
        if (!worst ||
            std::make_pair(w.rank, w.number) > std::make_pair(worst->rank, worst->number)) {
            worst = w;
            ready = i;
        }
    }
    // Only a better rank displaces: a network never seen never displaces one that has logged
    // in, and a held-back one never displaces anyone.
    if (!worst || worst->rank <= rank) {
        return false;
    }
    std::optional<PeerBook::Login> displaced;
    QString owner;
    if (ready >= 0) {
        displaced = m_readyChecks.takeAt(ready).login;
        owner = displaced->address;
        m_peers.checkDone(owner, PeerBook::Outcome::Dropped);
    } else {
        displaced = m_peers.takeWaiting(worst->number);
    }
    if (!displaced) {
        return false;
    }
    // Refused as when every place is taken: its client may send it again and finds its place
    // behind the better-ranked logins.
    if (auto *session = qobject_cast<RemoteSession *>(displaced->session.data())) {
        session->refuseLogin(displaced->requestId);
    }
    if (!owner.isEmpty()) {
        startNextCheck(owner);
    }
    return true;
}

void RemoteServer::dropGoneChecks(const QObject *closing)
{
    // A login whose client has gone (or is going) is never checked: it would cost a hash for
    // nobody and hold a place that a client still there needs.
    QStringList freed;
    for (auto it = m_readyChecks.begin(); it != m_readyChecks.end();) {
        const QObject *session = it->login.session.data();
        const auto *remote = qobject_cast<const RemoteSession *>(session);
        if (session && session != closing && !(remote && remote->isDropped())) {
            ++it;
            continue;
        }
        freed.append(it->address);
        m_peers.checkDone(it->address, PeerBook::Outcome::Dropped);
        it = m_readyChecks.erase(it);
    }
    // The next login of each network whose turn ended.
    for (const QString &address : freed) {
        startNextCheck(address);
    }
}

void RemoteServer::startNextCheck(const QString &address)
{
    const std::optional<qint64> delayMs = m_peers.startTurn(address);
    if (!delayMs) {
        return;
    }
    if (*delayMs > 0) {
        QTimer::singleShot(int(*delayMs), this, [this, address] { runCheck(address); });
    } else {
        runCheck(address);
    }
}

void RemoteServer::runCheck(const QString &address)
{
    // The next login of the address's network, which may be of another address.
    std::optional<PeerBook::Login> login = m_peers.takeLogin(address);
    if (!login) {
        return;
    }
    if (auto *session = qobject_cast<RemoteSession *>(login->session.data())) {
        session->setLoginChecking();
    }
    const QString owner = login->address;
    m_readyChecks.append({owner, std::move(*login)});
    runReadyChecks();
}

void RemoteServer::runReadyChecks()
{
    dropGoneChecks();
    while (m_checksRunning < kLoginCheckThreads && !m_readyChecks.isEmpty()) {
        // In the order their turns came: first known addresses and networks that have logged
        // in before, then others without failed logins, then those held back.
        const auto isHeldBack = [this](const ReadyCheck &c) {
            return m_peers.isHeldBack(c.address);
        };
        const auto rank = [&](const ReadyCheck &c) { return m_peers.rank(c.address); };
        const auto next = std::min_element(
            m_readyChecks.begin(), m_readyChecks.end(),
            [&](const ReadyCheck &a, const ReadyCheck &b) { return rank(a) < rank(b); });
        if (isHeldBack(*next) && m_heldBackChecksRunning >= kMaxHeldBackCheckThreads) {
            return;
        }
        const ReadyCheck check = *next;
        m_readyChecks.erase(next);
        startCheck(check.address, check.login, isHeldBack(check));
    }
}

void RemoteServer::startCheck(const QString &address, const PeerBook::Login &login, bool heldBack)
{
    ++m_checksRunning;
    m_heldBackChecksRunning += heldBack ? 1 : 0;
    const std::shared_ptr<UserInfoSource> source = m_userInfoSource;
    const QString user = login.user;
    const QByteArray password = login.password;
    m_loginPool.start([this, address, request = login, user, password, source, heldBack] {
        bool admitted = false;
        int accounts = 1;
        QString failure;
        QString crash;
        try {
            UserInfo info;
            if (source) {
                try {
                    info = source->lookup(user.toUtf8());
                    accounts = info.accounts;
                } catch (const UserInfoException &e) {
                    failure = e.message();
                }
            }
            // Costs the same for every user, stored or not, so the time tells no names.
            admitted = Spectrometer::checkLogin(info, password).admitted;
        } catch (const std::exception &e) {
            crash = QString::fromUtf8(e.what());
        } catch (...) {
            crash = QStringLiteral("unknown error");
        }
        QMetaObject::invokeMethod(
            this,
            [this, address, request, admitted, accounts, failure, crash, heldBack] {
                --m_checksRunning;
                m_heldBackChecksRunning -= heldBack ? 1 : 0;
                if (!failure.isEmpty()) {
                    m_logger.log(Log::Level::Error, failure);
                }
                if (!crash.isEmpty()) {
                    m_peers.checkDone(address, PeerBook::Outcome::Broken);
                    // As for any request that broke something: the client goes.
                    if (auto *session = qobject_cast<RemoteSession *>(request.session.data())) {
                        session->drop(
                            QStringLiteral("%1: request failed: %2").arg(session->name(), crash));
                    }
                    startNextCheck(address);
                    runReadyChecks();
                    return;
                }
                loginChecked(address, request,
                             admitted ? PeerBook::Outcome::Admitted : PeerBook::Outcome::Refused,
                             accounts);
                runReadyChecks();
            },
            Qt::QueuedConnection);
    });
}

int RemoteServer::sessionsOf(const QString &user) const
{
    int count = 0;
    for (const QPointer<RemoteSession> &session : m_sessions) {
        count += session && !session->isLocal() && !session->isDropped() && session->isLoggedIn() &&
                         session->user() == user
                     ? 1
                     : 0;
    }
    return count;
}

void RemoteServer::loginChecked(const QString &address, const PeerBook::Login &login,
                                PeerBook::Outcome outcome, int accounts)
{
    // Counted whether or not the client is still there: a check that ran cost its hash.
    const QString line = m_peers.checkDone(address, outcome);
    if (!line.isEmpty()) {
        m_logger.log(Log::Level::Warning, line);
    }
    if (outcome == PeerBook::Outcome::Refused && !m_failureLogTimer.isActive()) {
        m_failureLogTimer.start();
    }
    if (auto *session = qobject_cast<RemoteSession *>(login.session.data())) {
        // Where several accounts share the sessions, one account never holds them all.
        if (outcome == PeerBook::Outcome::Admitted && accounts > 1 &&
            sessionsOf(login.user) >= kMaxSessionsPerAccount) {
            logRefusal(QStringLiteral("Refused a login from %1 as %2: %3 sessions are open for "
                                      "that user")
                           .arg(address, escapeLogText(login.user))
                           .arg(kMaxSessionsPerAccount));
            session->refuseLoginForAccount(login.requestId, kMaxSessionsPerAccount);
        } else {
            session->finishLogin(login.requestId, login.user,
                                 outcome == PeerBook::Outcome::Admitted);
        }
    }
    startNextCheck(address);
    // An address that has just become known left its network's queue, whose next login may go.
    startNextCheck(PeerBook::networkOf(address));
    // A session that logged in, or failed, leaves its place to a waiting connection.
    admitWaiting();
}

void RemoteServer::summariseFailures(bool final)
{
    const PeerBook::Summary summary = m_peers.summarise(final);
    for (const QString &line : summary.lines) {
        m_logger.log(Log::Level::Warning, line);
    }
    if (!summary.open) {
        m_failureLogTimer.stop();
    }
}

void RemoteServer::setFailureLogPeriodMs(int ms)
{
    m_failureLogTimer.setInterval(ms);
    m_peers.setSummaryPeriodMs(ms);
}

template <typename Wants> bool RemoteServer::isWanted(Wants wants) const
{
    return std::any_of(m_sessions.cbegin(), m_sessions.cend(),
                       [&](const QPointer<RemoteSession> &s) { return s && wants(*s); });
}

template <typename Wants> bool RemoteServer::push(const QByteArray &frame, Wants wants)
{
    if (frame.isEmpty()) {
        return false;
    }
    for (const QPointer<RemoteSession> &session : m_sessions) {
        if (session && wants(*session)) {
            session->writeRaw(frame);
        }
    }
    return true;
}

void RemoteServer::newRawRecord(RawRecordPointer record)
{
    const auto wants = [](const RemoteSession &session) { return session.streamsRaw(); };
    if (!record || !isWanted(wants)) {
        return;
    }
    if (!push(frameMessage(pushMessage(QStringLiteral("raw_data"), rawDataParams(*record))),
              wants)) {
        m_logger.log(Log::Level::Error, QStringLiteral("Failed to serialize raw records message."));
    }
}

void RemoteServer::newFullRecord(FullRecordPointer record)
{
    const auto wants = [](const RemoteSession &session) { return session.streamsAvg(); };
    if (!record || !record->head || !record->data || record->head->perSample || !isWanted(wants)) {
        return;
    }
    static const RecordMetadata kNoMetadata;
    if (!push(avgDataFrame(*record, m_metadata ? *m_metadata : kNoMetadata, m_flags), wants)) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Failed to serialize average records message."));
    }
}

void RemoteServer::newMeasurementStatus(OpmodeStatus status)
{
    // Every session takes the status, logged in or not.
    const auto wants = [](const RemoteSession &) { return true; };
    if (!push(frameMessage(pushMessage(QStringLiteral("measurement_status"),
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
    if (!isWanted(wants)) {
        return;
    }
    if (!push(frameMessage(logEntryMessage(entry)), wants)) {
        // Not through the logger: this entry would come straight back here.
        LOG_TRACE() << "Failed to serialize log message!";
    }
}

} // namespace Spectrometer

#include "moc_remote_server.cpp"
