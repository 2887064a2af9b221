#pragma once

// The measurement program's server for remote clients: listens on TCP and on a local socket,
// makes one session per connection, feeds the sessions with raw and averaged records and the
// opmode status, numbers record flags for them and answers their user lookups.

#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "records/raw_record.h"
#include "records/record_metadata.h"
#include "remoteserver/connection_admission.h"
#include "remoteserver/login_checks.h"
#include "remoteserver/peer_book.h"
#include "remoteserver/remote_messages.h"
#include "remoteserver/script_queue.h"
#include "remoteserver/script_router.h"
#include "remoteserver/server_listeners.h"
#include "remoteserver/session_registry.h"
#include "remoteserver/user_info_source.h"
#include "toval/computer_clock.h"
#include "toval/logger.h"

#include <QHostAddress>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace Spectrometer {

class RemoteSession;

// Lives on the "remote" thread and never blocks it: password checks run on the login pool, client
// scripts wait in the queue and run one at a time on the instrument's thread under its budget.
// Keeps the configuration, the start and stop and the pushes to the sessions itself, and hands
// the rest to its parts: the listeners, admission of connections, login checks, the scripts'
// routing and the session registry.
class RemoteServer : public QObject
{
    Q_OBJECT

public:
    // The rules live with the parts that keep them; callers and tests read them here.
    static constexpr int kMaxSessions = ConnectionAdmission::kMaxSessions;
    static constexpr int kMaxLocalSessions = ConnectionAdmission::kMaxLocalSessions;
    static constexpr int kSessionsKeptForOtherAccounts = LoginChecks::kSessionsKeptForOtherAccounts;
    static constexpr int kMaxSessionsPerAccount = LoginChecks::kMaxSessionsPerAccount;
    static constexpr int kMaxUnauthenticated = ConnectionAdmission::kMaxUnauthenticated;
    static constexpr int kMaxUnauthenticatedPerPeer =
        ConnectionAdmission::kMaxUnauthenticatedPerPeer;
    static constexpr int kDefaultLoginGraceMs = ConnectionAdmission::kDefaultLoginGraceMs;
    static constexpr int kMaxWaitingConnections = ConnectionAdmission::kMaxWaitingConnections;
    static constexpr int kMaxWaitMs = ConnectionAdmission::kMaxWaitMs;
    static constexpr qint64 kWaitingReadBufferBytes = ConnectionAdmission::kWaitingReadBufferBytes;
    // Scripts from remote clients: one runs on the instrument at a time; a session may have one
    // more waiting (kMaxScriptsPerSession running and waiting), all sessions kMaxWaitingScripts.
    static constexpr int kMaxScriptsPerSession = ScriptQueue::kMaxPerSession;
    static constexpr int kMaxWaitingScripts = ScriptQueue::kMaxWaiting;
    // A script the instrument has not answered by then is given up, so the queue moves on.
    static constexpr int kScriptAnswerTimeoutMs = int(ScriptQueue::kAnswerTimeoutMs);
    static constexpr int kLoginCheckThreads = LoginChecks::kCheckThreads;
    static constexpr int kMaxHeldBackCheckThreads = LoginChecks::kMaxHeldBackCheckThreads;
    // Logins being checked or waiting for their address's turn, all addresses together; a login
    // beyond them is refused at once.
    static constexpr int kMaxLoginChecks = PeerBook::kMaxLoginChecks;
    // Bytes a session's socket takes from the connection before the session reads them: input
    // sent behind a login being checked waits in the kernel, not in the server's memory.
    static constexpr qint64 kMaxReadBufferBytes = 256 * 1024;
    // Reloads of the measurement script: one waiting for the instrument at a time, and at most
    // one per this period, for all sessions together.
    static constexpr int kMinReloadIntervalMs = int(ScriptQueue::kMinReloadIntervalMs);
    // Failed logins and connections beyond kMaxLoggedConnectionsPerPeer are logged as one line
    // per address and period.
    static constexpr int kDefaultFailureLogPeriodMs = int(PeerBook::kDefaultSummaryPeriodMs);
    static constexpr int kMaxLoggedConnectionsPerPeer = PeerBook::kMaxLoggedConnectionsPerPeer;
    // Until the next attempt to listen on TCP after a failed one.
    static constexpr int kTcpRetryMs = ServerListeners::kDefaultTcpRetryMs;

    // No parent: the setup owns the server and deletes it in the server's thread.
    explicit RemoteServer(QObject *parent = nullptr);
    ~RemoteServer() override;

    // Configuration, before start and before the server moves to its thread.
    void setInstrument(QPointer<Spectrometer::AbstractInstrument> instrument);
    void setRecordMetadata(std::shared_ptr<Spectrometer::RecordMetadata> metadata);
    // Enables the local listener. A name that is no absolute path is a socket in the user's
    // private runtime folder (localSocketPath).
    void setLocalServerName(const QString &name);
    // Enables the TCP listener.
    void setTcpAddress(const QHostAddress &address, quint16 port);
    void setUserInfoSource(std::shared_ptr<Spectrometer::UserInfoSource> source);

    // For the sessions.
    const QPointer<Spectrometer::AbstractInstrument> &instrument() const
    {
        return m_scripts.instrument();
    }
    const std::shared_ptr<const Spectrometer::RecordMetadata> &recordMetadata() const
    {
        return m_metadata;
    }
    // Not found without a source or when the source fails (logged at level 3).
    Spectrometer::UserInfo lookupUser(const QByteArray &user);
    // Empty for a negative index or one not given out yet.
    QString flagText(int index) const;
    // Checks a login off the server's thread (after the delay that failed logins from the
    // session's address earned) and answers through the session's finishLogin.
    void checkLogin(Spectrometer::RemoteSession *session, const QVariant &requestId,
                    const QString &user, const QByteArray &password);
    // Queues a script for the instrument; false (nothing queued) when the session or the server
    // has no room for it. A null requestId is never answered.
    bool submitScript(Spectrometer::RemoteSession *session, const QByteArray &script,
                      const QVariant &requestId);
    // Scripts waiting, not counting the one that runs.
    int waitingScripts() const { return m_scripts.waiting(); }
    // Asks the instrument to reload its measurement script; false (nothing asked) while a reload
    // still waits for the instrument or the last one was asked for less than
    // kMinReloadIntervalMs ago. An instrument without the method is not asked, and that is true.
    bool reloadScript();
    // Logins being checked or waiting for their turn.
    int loginChecks() const { return m_logins.pending(); }
    // TCP connections waiting for a place (kMaxWaitingConnections).
    int waitingConnections() const { return m_admission.waiting(); }

    // For tests: shorter grace, failure-log period and TCP retry.
    void setLoginGraceMs(int ms) { m_admission.setLoginGraceMs(ms); }
    void setFailureLogPeriodMs(int ms) { m_logins.setSummaryPeriodMs(ms); }
    void setTcpRetryMs(int ms) { m_listeners.setTcpRetryMs(ms); }

    // Two length bytes and the JSON text; empty when the text is over 65535 bytes or the message
    // cannot be written as JSON.
    QByteArray frameMessage(const QVariant &message) const;

    // Open sessions in the order they were accepted.
    QList<Spectrometer::RemoteSession *> sessions() const { return m_sessions.sessions(); }
    bool isRunning() const { return m_running; }
    // 0 while not listening on TCP.
    quint16 tcpPort() const { return m_listeners.tcpPort(); }
    // Empty while not listening on the local socket.
    QString localServerFullName() const { return m_listeners.localServerFullName(); }
    // Where the server listens, as of its configuration and its last attempt; from any thread
    // (the window reads it).
    Spectrometer::RemoteListening listening() const;

signals:
    // Where the server listens has changed: at a setter, after an attempt to listen and at the
    // stop.
    void listeningChanged(Spectrometer::RemoteListening listening);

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
    // The instrument's answer to the script that runs.
    void scriptFinished(int id, bool error, QVariant result);

private:
    // Makes the session of an admitted connection and ties the ends of socket and session
    // together.
    template <typename Socket>
    Spectrometer::RemoteSession *addSession(Socket *socket, const QString &name, bool loggedIn,
                                            bool quiet);
    // Takes what the listeners say now; says listeningChanged when it differs.
    void publishListening();
    // The parts' clock: milliseconds since construction on the computer's steady clock, so that
    // a suspend counts towards every rate, wait and period they keep.
    qint64 nowMs() const;

    std::shared_ptr<const Spectrometer::RecordMetadata> m_metadata;
    Log::Logger m_logger;
    bool m_running = false;
    Spectrometer::FlagTable m_flags;
    mutable QMutex m_listeningMutex;
    Spectrometer::RemoteListening m_listening; // guarded by m_listeningMutex
    // The clock of the parts below.
    Toval::ComputerClock m_clock;
    Toval::SteadyClock::time_point m_started = m_clock.steadyNow();
    // The parts refer to one another in this order, and are destroyed in the reverse one.
    SessionRegistry m_sessions;
    ServerListeners m_listeners;
    ScriptRouter m_scripts;
    LoginChecks m_logins;
    ConnectionAdmission m_admission;
};

} // namespace Spectrometer
