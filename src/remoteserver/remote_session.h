#pragma once

// A remote client's session: greets the client, keeps its login state and stream switches (read
// by the server when it pushes data), and carries out the client's requests, calling the
// instrument by method name in the instrument's own thread where a request needs it.

#include "remoteserver/remote_session_base.h"
#include "toval/computer_clock.h"

#include <QMap>
#include <QPointer>

namespace Spectrometer {

class RemoteServer;

class RemoteSession final : public RemoteSessionBase
{
    Q_OBJECT

public:
    // A TCP client that has not logged in within this many ticks is dropped.
    static constexpr int kLoginDeadlineTicks = 30;
    // Characters of a script's text shown in its debug log line.
    static constexpr int kMaxLoggedScriptChars = 200;

    // `server` is the parent and outlives the session; `socket` is deleted by the server.
    RemoteSession(Spectrometer::RemoteServer *server, QIODevice *socket, const QString &name,
                  bool loggedIn, bool quiet = false);

    bool isLoggedIn() const { return m_loggedIn; }
    // Made for the local socket (started logged in).
    bool isLocal() const { return m_local; }
    // A login request is being checked; nothing more is read until it is answered.
    bool loginPending() const { return m_loginPending; }
    // The pending login's turn has come: it is being checked or waits only for a check thread.
    bool loginChecking() const { return m_loginPending && m_loginChecking; }
    void setLoginChecking() { m_loginChecking = true; }
    // The user logged in as; empty before the login (and for local sessions).
    const QString &user() const { return m_user; }
    // Since construction.
    qint64 ageMs() const { return m_age.elapsed(); }
    bool streamsRaw() const { return m_streamRaw; }
    bool streamsAvg() const { return m_streamAvg; }
    // No request switches it on: clients cannot ask for the program log yet.
    bool streamsLog() const { return m_streamLog; }

    // The server's answer to this session's login request (checked off the server's thread).
    void finishLogin(const QVariant &requestId, const QString &user, bool admitted);
    // The server has too many logins to check: answers with an error at once, and the client may
    // try again.
    void refuseLogin(const QVariant &requestId);
    // The password was right but the user already holds `share` sessions: answers with an error
    // and closes, as after a failed login.
    void refuseLoginForAccount(const QVariant &requestId, int share);
    // The server sent a script of this session to the instrument under this instrument id.
    void expectScript(int id, const QVariant &requestId);
    // The server's number for this client, never 0 and never given to another session: the
    // instrument keeps the hooks of a client's scripts under it.
    quint64 clientId() const { return m_clientId; }
    void setClientId(quint64 id) { m_clientId = id; }

public slots:
    // The instrument's answer to a script; answered only when it is one of this session's.
    void scriptResponse(int id, bool error, QVariant result);

protected:
    void handleMethod(const QString &method, const QVariantMap &request) override;
    void onTick() override;
    bool readingPaused() const override { return m_loginPending; }

private:
    void handleLogin(const QVariant &id, const QVariantMap &params);
    void handleSetStreamSettings(const QVariant &id, const QVariantMap &params);
    void handleExecuteScript(const QVariant &id, bool hasId, const QVariantMap &params);
    void handleReloadMeasurementScript(const QVariant &id);
    void handleGetDiagnosticFlags(const QVariant &id, const QVariantMap &params);
    void handleGetDataInfo(const QVariant &id);

    bool m_streamRaw = false;
    bool m_streamLog = false;
    bool m_streamAvg = false;
    bool m_loggedIn = false;
    bool m_local = false;
    bool m_loginPending = false;
    bool m_loginChecking = false;
    QString m_user;
    int m_ticksWithoutLogin = 0;
    quint64 m_clientId = 0;
    // On the computer's steady clock, as the server's other waits.
    Toval::Stopwatch m_age;
    QPointer<Spectrometer::RemoteServer> m_server;
    // Instrument script id to the client's request id.
    QMap<int, QVariant> m_pendingScripts;
};

} // namespace Spectrometer
