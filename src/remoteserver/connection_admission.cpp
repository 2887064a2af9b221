#include "remoteserver/connection_admission.h"

#include "remoteserver/login_checks.h"
#include "remoteserver/peer_book.h"
#include "remoteserver/remote_session.h"
#include "remoteserver/session_registry.h"

#include <QHash>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>
#include <tuple>
#include <utility>

namespace Spectrometer {

ConnectionAdmission::ConnectionAdmission(QObject *context, Log::Logger &logger,
                                         const SessionRegistry &sessions, LoginChecks &logins,
                                         std::function<qint64()> nowMs, AddSession addSession)
    : m_context(context), m_logger(logger), m_sessions(sessions), m_logins(logins),
      m_nowMs(std::move(nowMs)), m_addSession(std::move(addSession)), m_waitingTimer(context)
{
    // Places also come free as silent connections pass the grace.
    m_waitingTimer.setInterval(250);
    QObject::connect(&m_waitingTimer, &QTimer::timeout, context, [this] { admitWaiting(); });
}

void ConnectionAdmission::close()
{
    m_open = false;
    for (const WaitingConnection &w : std::exchange(m_waiting, {})) {
        if (w.socket) {
            w.socket->abort();
            w.socket->deleteLater();
        }
    }
    m_waitingTimer.stop();
}

void ConnectionAdmission::arrive(QTcpSocket *socket)
{
    const QString peer = socket->peerAddress().toString();
    QString why;
    const Door d = door(peer, true, why);
    if (d == Door::Refuse) {
        refuse(socket, why);
        return;
    }
    if (d == Door::Wait && !holdWaiting(socket, peer)) {
        refuse(socket, why);
        return;
    }
    const bool logged = m_logins.logConnection(peer);
    if (d == Door::Wait) {
        m_waiting.last().logged = logged;
    }
    if (logged) {
        m_logger.log(Log::Level::Info, QStringLiteral("Incoming connection from %1").arg(peer));
    }
    if (d == Door::Admit) {
        m_addSession(socket, peer, !logged);
    }
}

void ConnectionAdmission::logRefusal(const QString &why)
{
    if (!m_lastRefusalLog.isValid() || m_lastRefusalLog.elapsed() >= 1000) {
        m_lastRefusalLog.start();
        m_logger.log(Log::Level::Warning, why);
    }
}

void ConnectionAdmission::refuse(QIODevice *socket, const QString &why)
{
    logRefusal(why);
    socket->close();
    socket->deleteLater();
}

bool ConnectionAdmission::admitLocal(QIODevice *socket)
{
    if (m_sessions.localSessions() < kMaxLocalSessions) {
        return true;
    }
    refuse(socket, QStringLiteral("Refused a connection to the local socket: %1 local sessions "
                                  "are open")
                       .arg(kMaxLocalSessions));
    return false;
}

ConnectionAdmission::Standing ConnectionAdmission::standing(const RemoteSession *session) const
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
        if (m_logins.peers().isHeldBack(session->name())) {
            return Standing::HeldBack;
        }
        return session->loginChecking() || m_logins.peers().rank(session->name()) == 0
                   ? Standing::Checked
                   : Standing::HeldBack;
    }
    return session->ageMs() >= m_loginGraceMs ? Standing::Stale : Standing::Young;
}

int ConnectionAdmission::waitingRank(const QString &peer) const
{
    return m_logins.peers().rank(peer);
}

ConnectionAdmission::Door ConnectionAdmission::door(const QString &peer, bool arriving,
                                                    QString &why)
{
    QList<RemoteSession *> tcp;
    QList<RemoteSession *> waiting; // not logged in
    for (RemoteSession *session : m_sessions.sessions()) {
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
                                   newcomerKnown && m_logins.peers().rank(session->name()) != 0);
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

bool ConnectionAdmission::holdWaiting(QTcpSocket *socket, const QString &peer)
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
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    m_waiting.append({socket, peer, false, m_nowMs()});
    if (!m_waitingTimer.isActive()) {
        m_waitingTimer.start();
    }
    return true;
}

void ConnectionAdmission::admitWaiting()
{
    const qint64 now = m_nowMs();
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
    while (!m_waiting.isEmpty() && m_open) {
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
        QObject::disconnect(w.socket.data(), nullptr, m_context, nullptr);
        if (d == Door::Refuse) {
            refuse(w.socket.data(), why);
            continue;
        }
        RemoteSession *session = m_addSession(w.socket.data(), w.peer, !w.logged);
        // What the client sent while it waited.
        if (w.socket->bytesAvailable() > 0) {
            QMetaObject::invokeMethod(session, &RemoteSession::readSocket, Qt::QueuedConnection);
        }
    }
    if (m_waiting.isEmpty()) {
        m_waitingTimer.stop();
    }
}

} // namespace Spectrometer
