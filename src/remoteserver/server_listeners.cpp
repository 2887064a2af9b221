#include "remoteserver/server_listeners.h"

#include "remoteserver/local_socket_path.h"
#include "remoteserver/remote_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/stat.h>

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

ServerListeners::ServerListeners(RemoteServer &server, Log::Logger &logger)
    : m_server(server), m_logger(logger)
{
}

void ServerListeners::setLocalServerName(const QString &name)
{
    m_localServerName = name;
    m_localEnabled = true;
}

void ServerListeners::setTcpAddress(const QHostAddress &address, quint16 port)
{
    m_tcpAddress = address;
    m_tcpPort = port;
    m_tcpEnabled = true;
}

void ServerListeners::listen()
{
    if (m_tcpEnabled) {
        listenTcp();
    }
    if (m_localEnabled) {
        listenLocal();
    }
}

void ServerListeners::closeTcp()
{
    if (m_tcpServer) {
        m_tcpServer->close();
    }
}

void ServerListeners::closeLocal()
{
    // The socket file goes before the lock, so it never removes the socket of a program that
    // took the lock in between.
    if (m_localServer) {
        m_localServer->close();
    }
    m_localLock.release();
}

QTcpSocket *ServerListeners::nextTcpConnection()
{
    return m_tcpServer && m_tcpServer->hasPendingConnections()
               ? m_tcpServer->nextPendingConnection()
               : nullptr;
}

QLocalSocket *ServerListeners::nextLocalConnection()
{
    return m_localServer && m_localServer->hasPendingConnections()
               ? m_localServer->nextPendingConnection()
               : nullptr;
}

quint16 ServerListeners::tcpPort() const
{
    return m_tcpServer && m_tcpServer->isListening() ? m_tcpServer->serverPort() : 0;
}

QString ServerListeners::localServerFullName() const
{
    return m_localServer && m_localServer->isListening() ? m_localServer->fullServerName()
                                                         : QString();
}

RemoteListening ServerListeners::listening() const
{
    RemoteListening state;
    if (m_localEnabled) {
        state.localName = m_localServerName;
        state.localPath = localServerFullName();
        state.localProblem = state.localPath.isEmpty() ? m_localProblem : QString();
    }
    state.tcpEnabled = m_tcpEnabled;
    if (m_tcpServer && m_tcpServer->isListening()) {
        state.tcpAddress = QStringLiteral("%1:%2")
                               .arg(m_tcpServer->serverAddress().toString())
                               .arg(m_tcpServer->serverPort());
    } else if (m_tcpEnabled) {
        state.tcpProblem = m_tcpProblem;
    }
    return state;
}

void ServerListeners::listenTcp()
{
    if (!m_tcpServer) {
        m_tcpServer = new QTcpServer(&m_server);
        QObject::connect(m_tcpServer, &QTcpServer::newConnection, &m_server,
                         &RemoteServer::newTcpConnection);
    }
    if (m_tcpServer->isListening()) {
        return;
    }
    if (m_tcpServer->listen(m_tcpAddress, m_tcpPort)) {
        m_tcpProblem.clear();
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
    m_tcpProblem = m_tcpServer->errorString();
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Failed to listen for remote connections on %1:%2: \"%3\"")
                     .arg(m_tcpAddress.toString())
                     .arg(m_tcpPort)
                     .arg(m_tcpServer->errorString()));
    if (!m_tcpRetryPending) {
        m_tcpRetryPending = true;
        QTimer::singleShot(m_tcpRetryMs, &m_server, [this] {
            m_tcpRetryPending = false;
            m_server.startListening();
        });
    }
}

void ServerListeners::listenLocal()
{
    if (!m_localServer) {
        m_localServer = new QLocalServer(&m_server);
        // Clients on the local socket start logged in, so only this user may connect.
        m_localServer->setSocketOptions(QLocalServer::UserAccessOption);
        QObject::connect(m_localServer, &QLocalServer::newConnection, &m_server,
                         &RemoteServer::newLocalConnection);
    }
    if (m_localServer->isListening()) {
        return;
    }
    QString problem;
    const QString path = localSocketPath(m_localServerName, &problem);
    if (!path.isEmpty()) {
        problem = takeLocalPath(path);
    }
    m_localProblem = problem;
    if (!problem.isEmpty()) {
        m_localLock.release();
        m_logger.log(
            Log::Level::Warning,
            QStringLiteral("Failed to listen on socket %1: %2").arg(m_localServerName, problem));
        return;
    }
    // The path depends on the account and the computer (localSocketPath): the operator reads it
    // here to point a client at it.
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Remote clients on this computer connect to the local socket %1")
                     .arg(m_localServer->fullServerName()));
}

QString ServerListeners::takeLocalPath(const QString &path)
{
    // The socket lies where no other account can create it. Its lock, held while listening,
    // tells a live program of ours from a socket file a dead one left, without connecting to the
    // live one (which would show up there as a session). Listening replaces whatever is at the
    // path, so a socket file is taken over only when the lock is free and no program answers on
    // it, and any other file stays.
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
}

} // namespace Spectrometer
