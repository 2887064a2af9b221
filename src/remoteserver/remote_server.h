#pragma once

// The measurement program's server for remote clients: listens on TCP and on a local socket,
// makes one session per connection, feeds the sessions with raw and averaged records and the
// opmode status, numbers record flags for them and answers their user lookups.

#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "records/raw_record.h"
#include "records/record_metadata.h"
#include "remoteserver/remote_messages.h"
#include "remoteserver/user_info_source.h"
#include "toval/logger.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QLocalServer;
class QTcpServer;

namespace Spectrometer {

class RemoteSession;

class RemoteServer : public QObject
{
    Q_OBJECT

public:
    // Connections beyond this are closed at once, so a flood cannot exhaust the server.
    static constexpr int kMaxSessions = 32;
    static constexpr int kTcpRetryMs = 5000;

    // No parent: the setup owns the server and deletes it in the server's thread.
    explicit RemoteServer(QObject *parent = nullptr);
    ~RemoteServer() override;

    // Configuration, before start and before the server moves to its thread.
    void setInstrument(QPointer<Spectrometer::AbstractInstrument> instrument);
    void setRecordMetadata(std::shared_ptr<Spectrometer::RecordMetadata> metadata);
    // Enables the local listener. A name without "/" is a socket in the temporary folder.
    void setLocalServerName(const QString &name);
    // Enables the TCP listener.
    void setTcpAddress(const QHostAddress &address, quint16 port);
    void setUserInfoSource(std::shared_ptr<Spectrometer::UserInfoSource> source);

    // For the sessions.
    const QPointer<Spectrometer::AbstractInstrument> &instrument() const { return m_instrument; }
    const std::shared_ptr<Spectrometer::RecordMetadata> &recordMetadata() const
    {
        return m_metadata;
    }
    // Not found without a source or when the source fails (logged at level 3).
    Spectrometer::UserInfo lookupUser(const QByteArray &user);
    // Empty for a negative index or one not given out yet.
    QString flagText(int index) const;

    // Two length bytes and the JSON text; empty when the text is over 65535 bytes or the message
    // cannot be written as JSON.
    QByteArray frameMessage(const QVariant &message) const;

    // Open sessions in the order they were accepted.
    QList<Spectrometer::RemoteSession *> sessions() const;
    bool isRunning() const { return m_running; }
    // 0 while not listening on TCP.
    quint16 tcpPort() const;
    // Empty while not listening on the local socket.
    QString localServerFullName() const;

public slots:
    void start();
    void stop();
    void newRawRecord(Spectrometer::RawRecordPointer record);
    void newMeasurementStatus(Spectrometer::OpmodeStatus status);
    void newFullRecord(Spectrometer::FullRecordPointer record);
    void newTcpConnection();
    void newLocalConnection();
    void startListening();
    void connectionClosed(QObject *obj);
    void newLogEntry(Log::Entry entry);

private:
    void listenTcp();
    void listenLocal();
    // False, closing the socket, when the session limit is reached.
    bool admit(QIODevice *socket, const QString &peer);
    template <typename Socket> void addSession(Socket *socket, const QString &name, bool loggedIn);
    // Frames once and hands the same bytes to every receiving session.
    template <typename Wants>
    void push(const QVariantMap &message, const QString &failure, Wants wants);

    QPointer<Spectrometer::AbstractInstrument> m_instrument;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    Log::Logger m_logger;
    QHostAddress m_tcpAddress;
    quint16 m_tcpPort = 0;
    QString m_localServerName;
    bool m_tcpEnabled = false;
    bool m_localEnabled = false;
    bool m_running = false;
    bool m_tcpRetryPending = false;
    QPointer<QTcpServer> m_tcpServer;
    QPointer<QLocalServer> m_localServer;
    QList<QPointer<Spectrometer::RemoteSession>> m_sessions;
    std::shared_ptr<Spectrometer::UserInfoSource> m_userInfoSource;
    Spectrometer::FlagTable m_flags;
    // Refusals beyond the session limit are logged at most once a second.
    QElapsedTimer m_lastRefusalLog;
};

} // namespace Spectrometer
