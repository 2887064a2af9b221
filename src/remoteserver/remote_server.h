#pragma once

// The measurement program's server for remote clients: listens on TCP and on a local socket,
// makes one session per connection, feeds the sessions with raw and averaged records and the
// opmode status, numbers record flags for them and answers their user lookups.

#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "records/raw_record.h"
#include "records/record_metadata.h"
#include "remoteserver/peer_book.h"
#include "remoteserver/remote_messages.h"
#include "remoteserver/script_queue.h"
#include "remoteserver/user_info_source.h"
#include "toval/instance_lock.h"
#include "toval/logger.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

#include <memory>

class QLocalServer;
class QTcpServer;
class QTcpSocket;

namespace Spectrometer {

class RemoteSession;

// Lives on the "remote" thread and never blocks it: password checks run on the login pool, client
// scripts wait in the queue and run one at a time on the instrument's thread under its budget.
class RemoteServer : public QObject
{
    Q_OBJECT

public:
    // TCP connections beyond this are closed at once, so a flood cannot exhaust the server.
    static constexpr int kMaxSessions = 32;
    // The local socket has a room of its own, so TCP clients can never lock local ones out.
    static constexpr int kMaxLocalSessions = 16;
    // Where the users file holds several accounts, one account holds at most this many TCP
    // sessions, so the others can always log in.
    static constexpr int kSessionsKeptForOtherAccounts = 8;
    static constexpr int kMaxSessionsPerAccount = kMaxSessions - kSessionsKeptForOtherAccounts;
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
    // Scripts from remote clients: one runs on the instrument at a time; a session may have one
    // more waiting (kMaxScriptsPerSession running and waiting), all sessions kMaxWaitingScripts.
    static constexpr int kMaxScriptsPerSession = ScriptQueue::kMaxPerSession;
    static constexpr int kMaxWaitingScripts = ScriptQueue::kMaxWaiting;
    // A script the instrument has not answered by then is given up, so the queue moves on.
    static constexpr int kScriptAnswerTimeoutMs = int(ScriptQueue::kAnswerTimeoutMs);
    // Password checks run on this many worker threads, one check of one network (PeerBook) at a
    // time. Logins of addresses or networks with failed logins never take the last thread, and
    // the others go first, so a flood of wrong passwords from however many addresses, however
    // costly each check, never makes an honest login from another network wait for more than
    // the one check before it.
    static constexpr int kLoginCheckThreads = 2;
    static constexpr int kMaxHeldBackCheckThreads = kLoginCheckThreads - 1;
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
    static constexpr int kTcpRetryMs = 5000;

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
    const QPointer<Spectrometer::AbstractInstrument> &instrument() const { return m_instrument; }
    const std::shared_ptr<Spectrometer::RecordMetadata> &recordMetadata() const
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
    int loginChecks() const { return m_peers.loginChecks(); }
    // TCP connections waiting for a place (kMaxWaitingConnections).
    int waitingConnections() const { return int(m_waiting.size()); }

    // For tests: shorter grace, failure-log period and TCP retry.
    void setLoginGraceMs(int ms) { m_loginGraceMs = ms; }
    void setFailureLogPeriodMs(int ms);
    void setTcpRetryMs(int ms) { m_tcpRetryMs = ms; }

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
    // The instrument's answer to the script that runs.
    void scriptFinished(int id, bool error, QVariant result);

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
    // A login whose address's turn has come, waiting for a check thread.
    struct ReadyCheck
    {
        QString address;
        PeerBook::Login login;
    };

    void runNextScript();
    void giveUpScript();
    // The session of this client has gone.
    void clientGone(quint64 client);
    // Starts the next waiting login of the address unless one of it is being checked.
    void startNextCheck(const QString &address);
    void runCheck(const QString &address);
    // Starts ready checks while a thread is free for them.
    void runReadyChecks();
    // When every login place is taken: makes way for a login from the address by refusing the
    // newest waiting (not running) login of the worst rank, if that ranks below the address's
    // (PeerBook::rank). False when nothing ranks below it.
    bool makeRoomForLogin(const QString &address);
    // Removes the ready checks of sessions that have gone, are dropped, or are `closing`, with
    // their places, and lets their networks take their next logins.
    void dropGoneChecks(const QObject *closing = nullptr);
    void startCheck(const QString &address, const PeerBook::Login &login, bool heldBack);
    // `accounts`: how many the users source holds (UserInfo::accounts).
    void loginChecked(const QString &address, const PeerBook::Login &login,
                      PeerBook::Outcome outcome, int accounts);
    // TCP sessions logged in as the user.
    int sessionsOf(const QString &user) const;
    // Logs the counts of periods that have ended; of all periods when final (the server goes).
    void summariseFailures(bool final = false);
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
    // Gives free places to waiting connections and closes those that waited too long.
    void admitWaiting();
    bool admitLocal(QIODevice *socket);
    void refuse(QIODevice *socket, const QString &why);
    // Refusals are logged at most once a second.
    void logRefusal(const QString &why);
    void listenTcp();
    void listenLocal();
    // Stops listening on the local socket and gives its name up.
    void closeLocal();
    template <typename Socket>
    void addSession(Socket *socket, const QString &name, bool loggedIn, bool quiet);
    // True when an open session wants what `wants` selects: records and log entries arrive
    // whether or not anyone streams them, so they are framed only then.
    template <typename Wants> bool isWanted(Wants wants) const;
    // Hands the same frame to every session that wants it; false (sent to nobody) for an empty
    // frame, which is a message that could not be framed.
    template <typename Wants> bool push(const QByteArray &frame, Wants wants);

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
    int m_tcpRetryMs = kTcpRetryMs;
    QPointer<QTcpServer> m_tcpServer;
    QPointer<QLocalServer> m_localServer;
    // Held on "<socket path>.lock" beside the socket while listening on it, so that a second
    // program on the name learns that it is taken without connecting.
    Toval::InstanceLock m_localLock;
    QList<QPointer<Spectrometer::RemoteSession>> m_sessions;
    std::shared_ptr<Spectrometer::UserInfoSource> m_userInfoSource;
    Spectrometer::FlagTable m_flags;
    // Refusals beyond the session limit are logged at most once a second.
    QElapsedTimer m_lastRefusalLog;
    int m_loginGraceMs = kDefaultLoginGraceMs;
    // Started at construction: the clock of the script queue and the peer book.
    QElapsedTimer m_clock;
    ScriptQueue m_scripts;
    // Clients whose scripts reached the instrument: when one goes, the instrument is told, so
    // that the hooks it set go with it.
    QSet<quint64> m_scriptClients;
    quint64 m_lastClientId = 0;
    QTimer m_scriptTimeout;
    bool m_scriptResultsConnected = false;
    PeerBook m_peers;
    QTimer m_failureLogTimer;
    QThreadPool m_loginPool;
    QList<ReadyCheck> m_readyChecks;
    // A TCP connection waiting for a place, in the order they came.
    struct WaitingConnection
    {
        QPointer<QTcpSocket> socket;
        QString peer;
        bool logged = false; // its "Incoming connection" line was written
        qint64 sinceMs = 0;  // on m_clock
    };
    QList<WaitingConnection> m_waiting;
    QTimer m_waitingTimer;
    int m_checksRunning = 0;
    int m_heldBackChecksRunning = 0;
};

} // namespace Spectrometer
