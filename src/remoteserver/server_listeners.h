#pragma once

// The remote server's two listeners: TCP, tried again while its address or port cannot be had,
// and the local socket, whose name is taken over from a program that died but never from a live
// one. Both are children of the server, so they follow it to its thread, and their connections
// go to its slots.

#include "toval/instance_lock.h"
#include "toval/logger.h"

#include <QHostAddress>
#include <QMetaType>
#include <QPointer>
#include <QString>

class QLocalServer;
class QLocalSocket;
class QTcpServer;
class QTcpSocket;

namespace Spectrometer {

class RemoteServer;

// Where the server listens, as the measurement window shows it. Plain texts, so a copy may go to
// any thread.
struct RemoteListening
{
    // The local socket's configured name ("tessaro-<setup>"); empty when it is not served.
    QString localName;
    // The socket's path while listening on it; clients on this computer connect there.
    QString localPath;
    // Why the local socket is not listened on, e.g. "another program (process 4711) is listening
    // on it"; empty while listening and before the first attempt.
    QString localProblem;
    bool tcpEnabled = false;
    // "address:port" while listening on TCP.
    QString tcpAddress;
    // The last failure to listen on TCP while the next attempt waits; empty otherwise.
    QString tcpProblem;

    bool operator==(const RemoteListening &other) const
    {
        return localName == other.localName && localPath == other.localPath &&
               localProblem == other.localProblem && tcpEnabled == other.tcpEnabled &&
               tcpAddress == other.tcpAddress && tcpProblem == other.tcpProblem;
    }
    bool operator!=(const RemoteListening &other) const { return !(*this == other); }
};

class ServerListeners final
{
public:
    // Until the next attempt to listen on TCP after a failed one.
    static constexpr int kDefaultTcpRetryMs = 5000;

    // `server` owns this object and its logger (`logger`) and outlives both.
    ServerListeners(RemoteServer &server, Log::Logger &logger);

    // Enables the local listener. A name that is no absolute path is a socket in the user's
    // private runtime folder (localSocketPath).
    void setLocalServerName(const QString &name);
    // Enables the TCP listener.
    void setTcpAddress(const QHostAddress &address, quint16 port);
    void disableTcp() { m_tcpEnabled = false; }
    bool isTcpEnabled() const { return m_tcpEnabled; }
    void setTcpRetryMs(int ms) { m_tcpRetryMs = ms; }

    // Listens where enabled and not listening yet. After a failed attempt on TCP the server's
    // startListening runs again once the retry period has passed.
    void listen();
    void closeTcp();
    // Stops listening on the local socket and gives its name up.
    void closeLocal();

    // Null when no connection is pending.
    QTcpSocket *nextTcpConnection();
    QLocalSocket *nextLocalConnection();

    // 0 while not listening on TCP.
    quint16 tcpPort() const;
    // Empty while not listening on the local socket.
    QString localServerFullName() const;
    RemoteListening listening() const;

private:
    void listenTcp();
    void listenLocal();
    // Listens on the local socket's path; the reason when it cannot, else empty.
    QString takeLocalPath(const QString &path);

    RemoteServer &m_server;
    Log::Logger &m_logger;
    QHostAddress m_tcpAddress;
    quint16 m_tcpPort = 0;
    QString m_localServerName;
    bool m_tcpEnabled = false;
    bool m_localEnabled = false;
    bool m_tcpRetryPending = false;
    // The reasons of the last failed attempts; empty once listening.
    QString m_tcpProblem;
    QString m_localProblem;
    int m_tcpRetryMs = kDefaultTcpRetryMs;
    QPointer<QTcpServer> m_tcpServer;
    QPointer<QLocalServer> m_localServer;
    // Held on "<socket path>.lock" beside the socket while listening on it, so that a second
    // program on the name learns that it is taken without connecting.
    Toval::InstanceLock m_localLock;
};

} // namespace Spectrometer

Q_DECLARE_METATYPE(Spectrometer::RemoteListening)
