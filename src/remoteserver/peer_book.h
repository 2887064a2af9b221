#pragma once

// What the remote server remembers of each peer address: its failed logins and the delay they
// earn, its logins waiting to be checked one after another, and the counts behind the summary
// lines of its connections and failures. No sockets and no timers: the time comes from the clock
// it is given, and the lines to log are handed back to the caller.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

namespace Spectrometer {

class PeerBook final
{
public:
    // After repeated failed logins from one address, its next login is checked only after a
    // delay: 1 s after the second failure, doubling with each further one, at most 20 s.
    static constexpr int kFailureDelayBaseMs = 1000;
    static constexpr int kMaxFailureDelayMs = 20000;
    // Failed logins are logged as one line per address and period.
    static constexpr int kDefaultSummaryPeriodMs = 60000;
    // Connections from one address logged one by one per period; the rest are counted and
    // logged in one line at the end of the period.
    static constexpr int kMaxLoggedConnectionsPerPeer = 20;
    // Addresses remembered; the one seen longest ago goes first.
    static constexpr int kMaxPeerRecords = 4096;
    // Logins being checked or waiting for their address's turn, all addresses together; a login
    // beyond them is refused at once.
    static constexpr int kMaxLoginChecks = 16;
    // Of those places, the last few only take logins from addresses without failed logins, so
    // addresses that keep failing cannot fill the room an honest client's login needs.
    static constexpr int kChecksKeptForCleanAddresses = 4;
    // An address with nothing open or waiting and quiet for this long starts afresh.
    static constexpr qint64 kForgetAfterMs = 15 * 60 * 1000;

    // A login waiting for its check. The session is the client's; a login whose session has
    // closed is never checked and holds no place.
    struct Login
    {
        QPointer<QObject> session;
        QVariant requestId;
        QString user;
        QByteArray password;
    };

    enum class Outcome
    {
        Admitted,
        Refused,
        // The check itself failed: it counts neither way.
        Broken,
    };

    // `nowMs`: milliseconds on a monotonic clock.
    explicit PeerBook(std::function<qint64()> nowMs);

    void setSummaryPeriodMs(qint64 ms) { m_periodMs = ms; }
    qint64 summaryPeriodMs() const { return m_periodMs; }

    // The delay a login is checked after, once the address has this many failures in a row.
    static qint64 failureDelayMs(int failures);

    // False (nothing queued) when kMaxLoginChecks logins are being checked or waiting, or, for an
    // address with failed logins, all but kChecksKeptForCleanAddresses of them.
    bool queueLogin(const QString &address, Login login);
    // The session's connection has closed: its waiting logins go at once, before the session
    // object itself is deleted (later, from the event loop), so they hold no place meanwhile.
    void dropLoginsOf(const QObject *session);
    // Starts the address's turn unless one of its logins is being checked or none waits: the
    // milliseconds until the next login may be taken (0: at once). Nothing when no turn starts.
    std::optional<qint64> startTurn(const QString &address);
    // The next login of the address whose session is still open; nothing (and the turn ends)
    // when none is left. The login still counts until checkDone.
    std::optional<Login> takeLogin(const QString &address);
    // The check of the login taken last has ended; its turn ends with it. A refusal counts as a
    // failure of the address whether or not its client is still there (the check cost its hash);
    // the line to log at once is returned (empty: none).
    QString checkDone(const QString &address, Outcome outcome);

    // False when the connection is to be counted, not logged one by one.
    bool logConnection(const QString &address);

    struct Summary
    {
        QStringList lines;
        // Periods are still open: summarise again at the end of the period.
        bool open = false;
    };
    // The counts of the periods that have ended; of all periods when final (the server goes).
    Summary summarise(bool final = false);

    // Logins being checked or waiting for their turn.
    int loginChecks() const { return m_loginChecks; }
    // Failed logins of the address since its last success; 0 for an address not known.
    int failures(const QString &address) const;
    int size() const { return m_peers.size(); }
    bool contains(const QString &address) const { return m_peers.contains(address); }

private:
    struct Record
    {
        int failures = 0;       // since the last success
        qint64 nextCheckMs = 0; // no login of this address is checked before
        qint64 lastSeenMs = 0;
        qint64 windowStartMs = -1; // failures are being summarised since then; -1: none
        int unlogged = 0;          // failures of the window not logged yet
        qint64 connectionWindowStartMs = -1;
        int connectionsLogged = 0;
        int connectionsUnlogged = 0;
        bool checking = false; // a login of this address is being checked or waits for its delay
        QList<Login> waitingLogins;
    };

    Record &record(const QString &address);
    QString loginFailed(const QString &address);

    std::function<qint64()> m_nowMs;
    qint64 m_periodMs = kDefaultSummaryPeriodMs;
    QHash<QString, Record> m_peers;
    int m_loginChecks = 0; // checking or waiting, all addresses
};

} // namespace Spectrometer
