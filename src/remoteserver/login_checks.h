#pragma once

// Checks the passwords of TCP logins off the server's thread and answers them through their
// sessions. The logins of one network wait in the PeerBook and are checked one after another,
// after the delay their failures earned; logins of addresses or networks with failed logins go
// after the others and never take the last check thread. Also logs the peer book's summaries of
// connections and failures.

#include "remoteserver/connection_admission.h"
#include "remoteserver/peer_book.h"
#include "remoteserver/user_info_source.h"
#include "toval/logger.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QThreadPool>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>

class QObject;

namespace Spectrometer {

class RemoteSession;
class SessionRegistry;

class LoginChecks final
{
public:
    // Password checks run on this many worker threads, one check of one network (PeerBook) at a
    // time. Logins of addresses or networks with failed logins never take the last thread, and
    // the others go first, so a flood of wrong passwords from however many addresses, however
    // costly each check, never makes an honest login from another network wait for more than
    // the one check before it.
    static constexpr int kCheckThreads = 2;
    static constexpr int kMaxHeldBackCheckThreads = kCheckThreads - 1;
    // Where the users file holds several accounts, one account holds at most this many TCP
    // sessions, so the others can always log in.
    static constexpr int kSessionsKeptForOtherAccounts = 8;
    static constexpr int kMaxSessionsPerAccount =
        ConnectionAdmission::kMaxSessions - kSessionsKeptForOtherAccounts;

    // What the server does when a check has ended.
    struct Hooks
    {
        // A login was answered (admitted or not) or its session dropped: its place in the room
        // may go to a waiting connection.
        std::function<void()> loginEnded;
        // Logs a refused login as the server logs its other refusals.
        std::function<void(const QString &why)> logRefusal;
    };

    // `context`: the server, whose thread runs this object's timers and takes the checks'
    // results; it owns this object, the logger and the sessions and outlives them all. `nowMs`:
    // milliseconds on a monotonic clock.
    LoginChecks(QObject *context, Log::Logger &logger, const SessionRegistry &sessions,
                std::function<qint64()> nowMs, Hooks hooks);

    // Configuration, before the server starts.
    void setUserInfoSource(std::shared_ptr<Spectrometer::UserInfoSource> source);
    const std::shared_ptr<Spectrometer::UserInfoSource> &userInfoSource() const { return m_source; }
    void setSummaryPeriodMs(int ms);

    // Checks a login off the server's thread (after the delay that failed logins from the
    // session's address earned) and answers through the session's finishLogin; refused at once
    // when every place for logins is taken.
    void check(Spectrometer::RemoteSession *session, const QVariant &requestId, const QString &user,
               const QByteArray &password);
    // The session's connection has closed: its logins go at once, before the session object is
    // deleted from the event loop, so they hold no place meanwhile.
    void dropLoginsOf(const QObject *session);
    // Counts a new TCP connection from the peer; false when it is to be counted in the
    // summary, not logged by itself.
    bool logConnection(const QString &peer);
    // Logs the counts of periods that have ended; of all periods when final (the server goes).
    void summarise(bool final = false);
    // Drops the checks that have not started and waits for the running ones, whose results are
    // then posted to the context and never taken if it goes.
    void stopChecks();

    const PeerBook &peers() const { return m_peers; }
    // Logins being checked or waiting for their turn.
    int pending() const { return m_peers.loginChecks(); }

private:
    // A login whose address's turn has come, waiting for a check thread.
    struct ReadyCheck
    {
        QString address;
        PeerBook::Login login;
    };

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

    QObject *m_context;
    Log::Logger &m_logger;
    const SessionRegistry &m_sessions;
    Hooks m_hooks;
    std::shared_ptr<Spectrometer::UserInfoSource> m_source;
    PeerBook m_peers;
    QTimer m_failureLogTimer;
    // The context's child, as the timer is: it goes to whichever thread the server moves to.
    QThreadPool m_pool;
    QList<ReadyCheck> m_readyChecks;
    int m_checksRunning = 0;
    int m_heldBackChecksRunning = 0;
};

} // namespace Spectrometer
