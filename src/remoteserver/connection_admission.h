#pragma once

// Decides what becomes of a new connection to the remote server: a place in the room, made if
// need be by closing a connection that has shown least that it belongs to a client about to log
// in; a wait for a place; or a refusal. Keeps the waiting TCP connections and gives them the
// places that come free. The local socket has a room of its own.

#include "toval/computer_clock.h"
#include "toval/logger.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>

class QIODevice;
class QObject;
class QTcpSocket;

namespace Spectrometer {

class LoginChecks;
class RemoteSession;
class SessionRegistry;

class ConnectionAdmission final
{
public:
    // TCP connections beyond this are closed at once, so a flood cannot exhaust the server.
    static constexpr int kMaxSessions = 32;
    // The local socket has a room of its own, so TCP clients can never lock local ones out.
    static constexpr int kMaxLocalSessions = 16;
    // TCP connections that have not logged in yet, in all and from one peer address.
    static constexpr int kMaxUnauthenticated = 8;
    static constexpr int kMaxUnauthenticatedPerPeer = 4;
    // An address at its own limit makes space for a new connection by closing its oldest
    // connection that has not logged in (and is not being checked) once it is this old. A full
    // room closes first a connection that failed, or that has been silent this long (see
    // Standing).
    static constexpr int kDefaultLoginGraceMs = 5000;
    // A connection that finds the room full and closes nobody in it waits, neither greeted nor
    // read, until a place comes free; places go to those of networks that have logged in before
    // first, then to others without failed logins, then to the rest, in the order they came. So a
    // host that reconnects as soon as it is closed, from however many new networks, only queues
    // behind the client, never ahead of it, and a client that logs in promptly gets in. Waiting
    // connections, all addresses together:
    static constexpr int kMaxWaitingConnections = 32;
    // A connection waits at most this long, the time a session has to log in.
    static constexpr int kMaxWaitMs = 30'000;
    // Bytes a waiting connection's socket takes before its session reads them.
    static constexpr qint64 kWaitingReadBufferBytes = 4096;

    // Makes the session of an admitted TCP connection from `peer`; `quiet`: its "Incoming
    // connection" line was not written.
    using AddSession =
        std::function<RemoteSession *(QTcpSocket *socket, const QString &peer, bool quiet)>;

    // `context`: the server, whose thread runs this object's timer; it owns this object, the
    // logger, the sessions and the login checks, and outlives them all. `nowMs`: milliseconds on
    // a monotonic clock.
    ConnectionAdmission(QObject *context, Log::Logger &logger, const SessionRegistry &sessions,
                        LoginChecks &logins, std::function<qint64()> nowMs, AddSession addSession);

    // Waiting connections take places only while open.
    void open() { m_open = true; }
    // Closes the waiting connections; no place is given until open again.
    void close();

    // A new TCP connection: gets a place, waits for one or is refused (closed).
    void arrive(QTcpSocket *socket);
    // A new connection to the local socket: true when there is a place for it, else it is
    // refused (closed).
    bool admitLocal(QIODevice *socket);
    // Gives free places to waiting connections and closes those that waited too long.
    void admitWaiting();
    // Refusals, of connections and of logins, are logged at most once a second.
    void logRefusal(const QString &why);

    // TCP connections waiting for a place (kMaxWaitingConnections).
    int waiting() const { return int(m_waiting.size()); }
    void setLoginGraceMs(int ms) { m_loginGraceMs = ms; }

private:
    // How a TCP connection that has not logged in stands when the room is full, in the order
    // such connections are closed to make room.
    enum class Standing
    {
        Failed, // its login failed (or it sent no JSON): it is going anyway
        Stale,  // silent for the login grace or longer
        // its login is of an address or network with failed logins, or waits behind another
        // login of its network
        HeldBack,
        Young,   // silent, younger than the grace: a client about to log in
        Checked, // its login, the one of a network without failures, is being checked
    };
    Standing standing(const Spectrometer::RemoteSession *session) const;
    // What becomes of a TCP connection from peer: a place in the room (made by closing
    // connections that stand lower, see makeRoom in door()), a wait for one, or a refusal
    // (`why`). `arriving`: it has just connected, else it is the next waiting one.
    enum class Door
    {
        Admit,
        Wait,
        Refuse,
    };
    Door door(const QString &peer, bool arriving, QString &why);
    // The order in which waiting connections take places: 0 of networks that have logged in
    // before, 1 of others without failed logins, 2 the rest.
    int waitingRank(const QString &peer) const;
    // Keeps a connection waiting; false (nothing kept) when kMaxWaitingConnections wait and none
    // of them ranks lower.
    bool holdWaiting(QTcpSocket *socket, const QString &peer);
    void refuse(QIODevice *socket, const QString &why);

    QObject *m_context;
    Log::Logger &m_logger;
    const SessionRegistry &m_sessions;
    LoginChecks &m_logins;
    std::function<qint64()> m_nowMs;
    AddSession m_addSession;
    bool m_open = false;
    int m_loginGraceMs = kDefaultLoginGraceMs;
    // Since the last refusal logged: at most one line a second.
    Toval::Stopwatch m_lastRefusalLog;
    // A TCP connection waiting for a place, in the order they came.
    struct WaitingConnection
    {
        QPointer<QTcpSocket> socket;
        QString peer;
        bool logged = false; // its "Incoming connection" line was written
        qint64 sinceMs = 0;  // on m_nowMs
    };
    QList<WaitingConnection> m_waiting;
    QTimer m_waitingTimer;
};

} // namespace Spectrometer
