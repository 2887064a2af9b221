#include "remoteserver/remote_server.h"

#include "remoteserver/errors.h"
#include "remoteserver/remote_session.h"
#include "wire/frame.h"
#include "wire/json.h"

#include <QDir>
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

namespace Spectrometer {

namespace {

// How long the check for a live program behind a local socket name may take.
constexpr int kProbeTimeoutMs = 1000;

// The path QLocalServer and QLocalSocket use for a name.
QString localSocketPath(const QString &name)
{
    return name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
}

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
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("remoteserver"))
{
    // Lua's math.random in the measurement scripts draws from the C library's generator.
    std::srand(unsigned(std::time(nullptr)));
}

RemoteServer::~RemoteServer()
{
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
        m_logger.log(3, e.message());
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
            m_logger.log(4, warning);
        }
        if (!m_userInfoSource->canAuthenticate()) {
            m_logger.log(3, QStringLiteral("The remote access password is empty. So remote "
                                           "access is disabled."));
            m_tcpEnabled = false;
        }
    }
    startListening();
    Log::rootLogger()->connectQueued(this, SLOT(newLogEntry(Log::Entry)));
}

void RemoteServer::stop()
{
    m_running = false;
    if (m_tcpServer) {
        m_tcpServer->close();
    }
    if (m_localServer) {
        m_localServer->close();
    }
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
        m_logger.log(6, QStringLiteral("Listening for remote connections on %1:%2")
                            .arg(address)
                            .arg(m_tcpServer->serverPort()));
        if (!m_tcpServer->serverAddress().isLoopback()) {
            m_logger.log(5, QStringLiteral("Remote clients on other computers can connect on "
                                           "%1:%2")
                                .arg(address)
                                .arg(m_tcpServer->serverPort()));
        }
        return;
    }
    // The configured address and port: a listener that failed reports neither.
    m_logger.log(4, QStringLiteral("Failed to listen for remote connections on %1:%2: \"%3\"")
                        .arg(m_tcpAddress.toString())
                        .arg(m_tcpPort)
                        .arg(m_tcpServer->errorString()));
    if (!m_tcpRetryPending) {
        m_tcpRetryPending = true;
        QTimer::singleShot(kTcpRetryMs, this, [this] {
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
    // Listening replaces whatever is at the path, so the path is checked first: a socket file
    // is taken over only when no program answers on it, and any other file stays.
    const QString path = localSocketPath(m_localServerName);
    const PathKind kind = pathKind(path);
    QString problem;
    if (kind == PathKind::Other) {
        problem = QStringLiteral("a file that is not a socket is in the way");
    } else if (kind == PathKind::Socket && isNameInUse(m_localServerName)) {
        problem = QStringLiteral("another program is listening on it");
    } else {
        if (kind == PathKind::Socket) {
            QLocalServer::removeServer(m_localServerName);
        }
        if (!m_localServer->listen(m_localServerName)) {
            problem = m_localServer->errorString();
        }
    }
    if (!problem.isEmpty()) {
        m_logger.log(
            4, QStringLiteral("Failed to listen on socket %1: %2").arg(m_localServerName, problem));
        return;
    }
    m_logger.log(7, QStringLiteral("Listening on socket %1").arg(m_localServer->fullServerName()));
}

bool RemoteServer::admit(QIODevice *socket, const QString &peer)
{
    if (sessions().size() < kMaxSessions) {
        return true;
    }
    if (!m_lastRefusalLog.isValid() || m_lastRefusalLog.elapsed() >= 1000) {
        m_lastRefusalLog.start();
        m_logger.log(4, QStringLiteral("Refused a connection from %1: %2 sessions are open")
                            .arg(peer)
                            .arg(kMaxSessions));
    }
    socket->close();
    socket->deleteLater();
    return false;
}

template <typename Socket>
void RemoteServer::addSession(Socket *socket, const QString &name, bool loggedIn)
{
    auto *session = new RemoteSession(this, socket, name, loggedIn);
    connect(socket, &Socket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &Socket::disconnected, session, &QObject::deleteLater);
    connect(session, &QObject::destroyed, socket, &QObject::deleteLater);
    m_sessions.append(session);
    connect(session, &QObject::destroyed, this, &RemoteServer::connectionClosed);
}

void RemoteServer::newTcpConnection()
{
    while (m_tcpServer && m_tcpServer->hasPendingConnections()) {
        QTcpSocket *socket = m_tcpServer->nextPendingConnection();
        const QString peer = socket->peerAddress().toString();
        if (!admit(socket, peer)) {
            continue;
        }
        m_logger.log(6, QStringLiteral("Incoming connection from %1").arg(peer));
        addSession(socket, peer, false);
    }
}

void RemoteServer::newLocalConnection()
{
    while (m_localServer && m_localServer->hasPendingConnections()) {
        QLocalSocket *socket = m_localServer->nextPendingConnection();
        if (!admit(socket, QStringLiteral("local"))) {
            continue;
        }
        m_logger.log(6, QStringLiteral("Incoming connection to local socket"));
        addSession(socket, QStringLiteral("local"), true);
    }
}

void RemoteServer::connectionClosed(QObject *)
{
    m_sessions.removeAll(QPointer<RemoteSession>());
}

template <typename Wants>
void RemoteServer::push(const QVariantMap &message, const QString &failure, Wants wants)
{
    const QByteArray frame = frameMessage(message);
    if (frame.isEmpty()) {
        m_logger.log(3, failure);
        return;
    }
    for (const QPointer<RemoteSession> &session : m_sessions) {
        if (session && wants(*session)) {
            session->writeRaw(frame);
        }
    }
}

void RemoteServer::newRawRecord(RawRecordPointer record)
{
    const auto wants = [](const RemoteSession &session) { return session.streamsRaw(); };
    if (!record || std::none_of(m_sessions.cbegin(), m_sessions.cend(),
                                [&](const auto &s) { return s && wants(*s); })) {
        return;
    }
    push(pushMessage(QStringLiteral("raw_data"), rawDataParams(*record)),
         QStringLiteral("Failed to serialize raw records message."), wants);
}

void RemoteServer::newFullRecord(FullRecordPointer record)
{
    const auto wants = [](const RemoteSession &session) { return session.streamsAvg(); };
    if (!record || !record->head || !record->data || record->head->perSample ||
        std::none_of(m_sessions.cbegin(), m_sessions.cend(),
                     [&](const auto &s) { return s && wants(*s); })) {
        return;
    }
    static const RecordMetadata kNoMetadata;
    const QByteArray frame =
        avgDataFrame(*record, m_metadata ? *m_metadata : kNoMetadata, m_flags);
    if (frame.isEmpty()) {
        m_logger.log(3, QStringLiteral("Failed to serialize average records message."));
        return;
    }
    for (const QPointer<RemoteSession> &session : m_sessions) {
        if (session && wants(*session)) {
            session->writeRaw(frame);
        }
    }
}

void RemoteServer::newMeasurementStatus(OpmodeStatus status)
{
    push(pushMessage(QStringLiteral("measurement_status"),
                     {{QStringLiteral("opmode"), status.opmode}}),
         QStringLiteral("Failed to serialize measurement status message."),
         [](const RemoteSession &) { return true; });
}

void RemoteServer::newLogEntry(Log::Entry entry)
{
    const auto wants = [](const RemoteSession &session) {
        return session.isLoggedIn() && session.streamsLog();
    };
    // Built only when a session takes it: entries arrive for everything the program logs.
    if (std::none_of(m_sessions.cbegin(), m_sessions.cend(),
                     [&](const auto &s) { return s && wants(*s); })) {
        return;
    }
    const QByteArray frame = frameMessage(logEntryMessage(entry));
    if (frame.isEmpty()) {
        // Not through the logger: this entry would come straight back here.
        LOG_TRACE() << "Failed to serialize log message!";
        return;
    }
    for (const QPointer<RemoteSession> &session : m_sessions) {
        if (session && wants(*session)) {
            session->writeRaw(frame);
        }
    }
}

} // namespace Spectrometer
