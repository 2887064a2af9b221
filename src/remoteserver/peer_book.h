#pragma once

// What the remote server remembers of each peer address and of its network (the /24 of an IPv4
// address, the /64 of an IPv6 one): their failed logins and the delay they earn, the logins of a
// network waiting to be checked one after another, and the counts behind the summary lines of
// connections and failures. A host that takes a new address for every attempt still shares its
// network, so the network, not the address, bounds its checks and its log lines; but an address
// that has logged in before is a client the station knows, and its logins keep a queue of their
// own, held back only by their own failures; no account's logins from however many other
// addresses make the book forget it (kMaxKnownRecords). No sockets and no timers: the time comes
// from the clock it is given, and the lines to log are handed back to the caller.

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>

namespace Spectrometer {

class PeerBook final
{
public:
    // After repeated failed logins from one address or one network, its next login is checked
    // only after a delay: 1 s after the second failure, doubling with each further one, at most
    // 20 s.
    static constexpr int kFailureDelayBaseMs = 1000;
    static constexpr int kMaxFailureDelayMs = 20000;
    // Failed logins are logged as one line per address and period.
    static constexpr int kDefaultSummaryPeriodMs = 60000;
    // Connections from one address, and from all addresses of one network, logged one by one per
    // period; the rest are counted and logged in one line at the end of the period.
    static constexpr int kMaxLoggedConnectionsPerPeer = 20;
    // Connections, and failures logged at once, of all networks that have never logged in
    // together per period, so that a host that takes a new network for every attempt adds no
    // more lines than two networks do.
    static constexpr int kMaxLoggedForNewNetworks = 2 * kMaxLoggedConnectionsPerPeer;
    // Addresses remembered, and networks. When the book is full, the one seen longest ago of
    // those that have never logged in goes; known ones (isKnownAddress, isKnownNetwork) never
    // make way for them.
    static constexpr int kMaxPeerRecords = 4096;
    // Known addresses, and known networks, of all accounts together (so at least half the book is
    // left to the others) and of one account (the user of their last login; 256 leaves room for a
    // station's clients over a month, an IPv6 client taking a new temporary address every day).
    // Past either bound, an account holding most known records forgets one: of its networks (for
    // addresses) the one holding most of them and, of those, the one that became known last;
    // within it, the record that became known last, never the one that has just logged in. So an
    // account that logs in from ever more addresses or networks forgets only its own latest ones,
    // an address or network known before them stays known whoever else holds the password, and
    // another account's go only while it holds as many as any.
    static constexpr int kMaxKnownRecords = kMaxPeerRecords / 2;
    static constexpr int kMaxKnownRecordsPerAccount = 256;
    // Network prefix lengths in bits.
    static constexpr int kIpv4PrefixBits = 24;
    static constexpr int kIpv6PrefixBits = 64;
    // Logins being checked or waiting for their address's turn, all addresses together; a login
    // beyond them is refused at once.
    static constexpr int kMaxLoginChecks = 16;
    // Of those places, the last few only take logins from addresses without failed logins in
    // networks without, so addresses that keep failing cannot fill the room an honest client's
    // login needs.
    static constexpr int kChecksKeptForCleanAddresses = 4;
    // An address or network with nothing open or waiting and quiet for this long starts afresh;
    // a network that has logged in is known for a day after its last connection, so a station's
    // usual clients keep their precedence through a flood of newcomers. An address that has
    // logged in is known for 30 days after its last connection or login: a client that comes
    // weekly or monthly still finds its address known. The address is the one the connection
    // comes from, which a TCP peer must own to complete the handshake, so no one makes an address
    // known or borrows a known one without receiving that address's packets.
    static constexpr qint64 kForgetAfterMs = 15 * 60 * 1000;
    static constexpr qint64 kForgetKnownNetworkAfterMs = 24 * 60 * 60 * 1000;
    static constexpr qint64 kForgetKnownAddressAfterMs = 30LL * 24 * 60 * 60 * 1000;

    // A login waiting for its check. The session is the client's; a login whose session has
    // closed is never checked and holds no place.
    struct Login
    {
        QPointer<QObject> session;
        QVariant requestId;
        QString user;
        QByteArray password;
        // Set by queueLogin: the logins of a network are checked in one queue, so the login
        // carries the address its outcome counts for.
        QString address;
        // Set by queueLogin: a later login has a larger number.
        qint64 number = 0;
    };

    enum class Outcome
    {
        Admitted,
        Refused,
        // The check itself failed: it counts neither way.
        Broken,
        // Never checked: its client went, or it made way for another login. Counts neither way.
        Dropped,
    };

    // `nowMs`: milliseconds on a monotonic clock.
    explicit PeerBook(std::function<qint64()> nowMs);

    void setSummaryPeriodMs(qint64 ms) { m_periodMs = ms; }
    qint64 summaryPeriodMs() const { return m_periodMs; }

    // The delay a login is checked after, once the address has this many failures in a row.
    static qint64 failureDelayMs(int failures);
    // The network of an address: "a.b.c.0/24" for IPv4 (also written as IPv4-mapped IPv6),
    // "x:x:x:x::/64" for IPv6; a text that is no address is its own network.
    static QString networkOf(const QString &address);

    // The queue in which the address's logins wait for their turn, one checked at a time: the
    // address itself when it is known (isKnownAddress), else its network. A queue's name passes
    // for an address wherever one is asked for below: laneOf gives it back unchanged.
    QString laneOf(const QString &address) const;
    // False (nothing queued) when kMaxLoginChecks logins are being checked or waiting, or, for a
    // held-back address, all but kChecksKeptForCleanAddresses of them.
    bool queueLogin(const QString &address, Login login);
    // The precedence of the address's logins and connections: 0 of a known address or of a
    // network that has logged in before, 1 of others without failed logins, 2 held back
    // (isHeldBack). Lower goes first.
    int rank(const QString &address) const;
    // A login waiting for its network's turn (not taken yet).
    struct Waiting
    {
        int rank = 0;
        qint64 number = 0;
    };
    // Of the waiting logins of the worst rank, the newest; nothing when none waits.
    std::optional<Waiting> worstWaiting() const;
    // Removes the waiting login with this number, with its place; nothing when none waits.
    std::optional<Login> takeWaiting(qint64 number);
    // The session's connection has closed: its waiting logins go at once, before the session
    // object itself is deleted (later, from the event loop), so they hold no place meanwhile.
    void dropLoginsOf(const QObject *session);
    // Starts the turn of the address's queue (laneOf) unless one of its logins is being checked
    // or none waits: the milliseconds until the next login may be taken (0: at once), by the
    // failures of the queue (a network's, or a known address's own) and of the next login's
    // address. Nothing when no turn starts.
    std::optional<qint64> startTurn(const QString &address);
    // The next login of the address's queue whose session is still open, from the address with
    // fewest failures first, else in the order they came; nothing (and the turn ends) when none
    // is left. The login still counts until checkDone.
    std::optional<Login> takeLogin(const QString &address);
    // The check of the login taken last from the address (Login::address) has ended; its
    // queue's turn ends with it. A refusal counts as a failure of the address and of its
    // network whether or not its client is still there (the check cost its hash); the line to
    // log at once is returned (empty: none). An admitted address is known from then on, and
    // its network, both for `account` (the login's user) within that account's share
    // (kMaxKnownRecordsPerAccount): its waiting logins move to its own queue, and the queue of its
    // network may have a turn to start (startTurn of networkOf). A known address that logs in
    // takes back from its network only the failures it added itself: the others' stay, and so
    // does their delay.
    QString checkDone(const QString &address, Outcome outcome, const QString &account = QString());
    // True when the address has failed logins, or, unless it is known, its network has: its
    // logins go after those of others, never take the last check thread, and its connections
    // make room for others'.
    bool isHeldBack(const QString &address) const;
    // True when a login from the address itself has succeeded since it was last forgotten
    // (kForgetKnownAddressAfterMs, kMaxKnownRecordsPerAccount).
    bool isKnownAddress(const QString &address) const;
    // True when a login from the address's network has succeeded since the network was last
    // forgotten: among logins not held back, those of such networks are checked first, so a
    // station's usual clients go before networks never seen, which a host can make up anew.
    bool isKnownNetwork(const QString &address) const;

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
    // Failed logins from the address's network since the last success from it.
    int networkFailures(const QString &address) const;
    // Addresses remembered.
    int size() const { return m_peers.size(); }
    // Addresses, and networks, that are known (isKnownAddress, isKnownNetwork), of one account
    // or of all.
    int knownAddresses(const std::optional<QString> &account = std::nullopt) const;
    int knownNetworks(const std::optional<QString> &account = std::nullopt) const;
    bool contains(const QString &address) const { return m_peers.contains(address); }
    int networkCount() const { return m_networks.size(); }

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
        // Network: a login of it is being checked or waits for its delay.
        bool checking = false;
        // Network: its logins waiting for their turn. Address: its logins waiting or being
        // checked, which keep the record.
        QList<Login> waitingLogins;
        int loginsInHand = 0;
        bool succeeded = false; // a login from the address or network succeeded
        // Of a known record: the account of its last login, the network of an address (of a
        // network, itself), and when it became known (a larger number is later).
        QString account;
        QString group;
        qint64 knownNumber = 0;
        int failuresLogged = 0; // networks never logged in: first failures logged in the window
    };

    // A record that may be forgotten: no login of it is waiting or being checked.
    static bool isIdle(const Record &r);
    static Record &record(QHash<QString, Record> &records, const QString &key);
    // The keys of a table's known records, by account.
    using KnownIndex = QHash<QString, QSet<QString>>;
    // Makes the record known for the account, then brings the known records of the table back
    // within their shares (kMaxKnownRecords, kMaxKnownRecordsPerAccount); `addresses`: the table
    // is m_peers, whose records are grouped by network.
    void makeKnown(QHash<QString, Record> &records, KnownIndex &index, bool addresses,
                   const QString &key, const QString &account);
    // Takes the known record out of the index.
    static void forgetKnown(KnownIndex &index, const QString &key, const Record &r);
    static int knownRecords(const QHash<QString, Record> &records,
                            const std::optional<QString> &account);
    Record &peer(const QString &address) { return record(m_peers, address); }
    Record &network(const QString &address) { return record(m_networks, networkOf(address)); }
    // The record holding the queue of laneOf(address).
    Record &lane(const QString &address);
    // Calls f on every record that may hold a queue: networks, and known addresses.
    template <typename F> void forEachLane(F f);
    template <typename F> void forEachLane(F f) const;
    // Removes the waiting logins of the queue that `gone` selects, with their places.
    template <typename Gone> void dropWaiting(Record &net, Gone gone);
    // The index of the login to take next in the network's queue; -1 when none waits.
    int nextIndex(const Record &net) const;
    QString loginFailed(const QString &address);
    // `networks`: the records are networks, whose lines count their other addresses.
    void summariseRecords(QHash<QString, Record> &records, KnownIndex &known, bool networks,
                          bool final, Summary &summary);

    // Windows of networks that have never logged in, all together: their connections and the
    // first failures of their windows, logged at most kMaxLoggedForNewNetworks each.
    bool logNewNetworkConnection();
    bool logNewNetworkFailure();
    Record m_newNetworks;
    std::function<qint64()> m_nowMs;
    qint64 m_periodMs = kDefaultSummaryPeriodMs;
    // By address, and by network (networkOf).
    QHash<QString, Record> m_peers;
    QHash<QString, Record> m_networks;
    KnownIndex m_knownPeers;
    KnownIndex m_knownNetworks;
    int m_loginChecks = 0; // checking or waiting, all addresses
    qint64 m_lastLoginNumber = 0;
    qint64 m_lastKnownNumber = 0;
};

} // namespace Spectrometer
