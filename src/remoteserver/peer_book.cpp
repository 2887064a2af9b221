/*
 * Keeps one record per address and per network and decides from them which login is checked next,
 * after what delay, and which connections and failures get a log line. A login passes through
 * queueLogin, startTurn, takeLogin and checkDone in that order; the turn that startTurn opens
 * lasts until takeLogin finds nothing or checkDone ends it. Logins of a known address wait in its
 * own record, those of other addresses in their network's. summarise ends log periods and forgets
 * quiet records. Nothing here takes a lock, so calls belong on one thread.
 */
#include "remoteserver/peer_book.h"

#include <QHostAddress>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>
#include <vector>

namespace Spectrometer {

// The clock must not run backwards or give negative times: a period start below 0 means that no
// period is open.
PeerBook::PeerBook(std::function<qint64()> nowMs) : m_nowMs(std::move(nowMs)) {}

// One failure costs nothing, as anyone may mistype. The second costs kFailureDelayBaseMs, the
// third twice that, the fifth eight times, up to kMaxFailureDelayMs.
qint64 PeerBook::failureDelayMs(int failures)
{
    if (failures < 2) {
        return 0;
    }
    // Capped so that a long run of failures cannot shift the base out of its 64 bits before the
    // minimum is taken.
    const int doublings = std::min(failures - 2, 16);
    return std::min<qint64>(qint64(kFailureDelayBaseMs) << doublings, kMaxFailureDelayMs);
}

QString PeerBook::networkOf(const QString &address)
{
    // An IPv4 address written in its IPv6-mapped form converts as well, so one host does not get
    // two networks by the way it connects.
    const QHostAddress host(address);
    bool isIpv4 = false;
    const quint32 ipv4 = host.toIPv4Address(&isIpv4);
    if (isIpv4) {
        // Needs a prefix of 1 to 32 bits, as a shift by 32 is undefined. A prefix of 24 shifts by
        // 8 and clears the last byte.
        const quint32 mask = ~quint32(0) << (32 - kIpv4PrefixBits);
        return QStringLiteral("%1/%2")
            .arg(QHostAddress(ipv4 & mask).toString())
            .arg(kIpv4PrefixBits);
    }
    if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        Q_IPV6ADDR bytes = host.toIPv6Address();
        // Clears whole bytes only, so the prefix must be a multiple of 8: with 64, bytes 8 to 15
        // go.
        for (int i = kIpv6PrefixBits / 8; i < 16; ++i) {
            bytes[i] = 0;
        }
        return QStringLiteral("%1/%2").arg(QHostAddress(bytes).toString()).arg(kIpv6PrefixBits);
    }
    // A network key ends here too, since text with a prefix length does not parse as an address.
    // So networkOf of a network gives it back unchanged, and loginChecked can pass one to
    // startNextCheck.
    return address;
}

// All three conditions are needed. A network's logins show in its queue and its turn, but a login
// of an unknown address waits in the network's queue and shows in the address's own record only as
// loginsInHand.
bool PeerBook::isIdle(const Record &r)
{
    return !r.checking && r.waitingLogins.isEmpty() && r.loginsInHand == 0;
}

// Finds the record or makes an empty one, which may push out another. Don't rely on a reference
// into the same hash after a call that can add a record to it.
PeerBook::Record &PeerBook::record(QHash<QString, Record> &records, const QString &key)
{
    auto it = records.find(key);
    if (it != records.end()) {
        return *it;
    }
    if (records.size() >= kMaxPeerRecords) {
        // Never one with logins in hand: their answers find their records by address. Never one
        // that has logged in: those keep a share of their own (makeKnown), so however many
        // addresses and networks come and go, the known ones stay.
        auto oldest = records.end();
        for (auto i = records.begin(); i != records.end(); ++i) {
            if (!i->succeeded && isIdle(*i) &&
                (oldest == records.end() || i->lastSeenMs < oldest->lastSeenMs)) {
                oldest = i;
            }
        }
        // When every record is known or busy, none goes and the hash grows past kMaxPeerRecords,
        // rather than lose state that is in use.
        if (oldest != records.end()) {
            records.erase(oldest);
        }
    }
    return *records.insert(key, Record());
}

// Counts the records that have logged in: all of them without an account, otherwise those whose
// latest admitted login was for that account.
int PeerBook::knownRecords(const QHash<QString, Record> &records,
                           const std::optional<QString> &account)
{
    return int(std::count_if(records.cbegin(), records.cend(), [&account](const Record &r) {
        return r.succeeded && (!account || r.account == *account);
    }));
}

int PeerBook::knownAddresses(const std::optional<QString> &account) const
{
    return knownRecords(m_peers, account);
}

int PeerBook::knownNetworks(const std::optional<QString> &account) const
{
    return knownRecords(m_networks, account);
}

// Marks a record as logged in for the account, then takes that mark from others until both limits
// hold. The record must exist already, and `index` must belong to `records`: a key is in the set
// of its record's account exactly while the record's succeeded is true.
void PeerBook::makeKnown(QHash<QString, Record> &records, KnownIndex &index, bool addresses,
                         const QString &key, const QString &account)
{
    Record &known = *records.find(key);
    // A record known before may now change accounts, so it leaves the old account's set first. It
    // keeps its knownNumber, and with it its seniority; only a newly known record draws a new
    // number.
    if (known.succeeded) {
        forgetKnown(index, key, known);
    } else {
        known.knownNumber = ++m_lastKnownNumber;
    }
    known.succeeded = true;
    known.account = account;
    // An address is grouped with the others of its network, so a network with many known addresses
    // gives them up first. A network is a group by itself, so there the group size is always 1.
    known.group = addresses ? networkOf(key) : key;
    index[account].insert(key);
    const auto total = [&index] {
        int n = 0;
        for (const QSet<QString> &keys : index) {
            n += keys.size();
        }
        return n;
    };
    // One new key can break either limit. Over the account's limit, that account itself holds
    // most; over the total, the largest account pays, which may be another one.
    while (total() > kMaxKnownRecords || index.value(account).size() > kMaxKnownRecordsPerAccount) {
        // Only an account holding most gives one up: however many records one account makes
        // known, another account's go only when it holds as many.
        int most = 0;
        for (const QSet<QString> &keys : index) {
            most = std::max(most, int(keys.size()));
        }
        using Group = QPair<QString, QString>; // account, network (or the network itself)
        // Counted over all records of the account, busy ones included, so a group's size does not
        // depend on which of its logins are running.
        QHash<Group, int> ofGroup;
        // The number of the group's first record to become known.
        QHash<Group, qint64> groupSince;
        std::vector<QHash<QString, Record>::iterator> candidates;
        for (auto keys = index.cbegin(); keys != index.cend(); ++keys) {
            if (keys->size() != most) {
                continue;
            }
            for (const QString &k : *keys) {
                const auto it = records.find(k);
                const Group group(it->account, it->group);
                ++ofGroup[group];
                const auto since = groupSince.find(group);
                if (since == groupSince.end() || *since > it->knownNumber) {
                    groupSince.insert(group, it->knownNumber);
                }
                // The new record must not push itself out. A busy one must stay as well: an
                // address that stops being known is served from its network's queue, and logins
                // left in its own would never be found.
                if (k != key && isIdle(*it)) {
                    candidates.push_back(it);
                }
            }
        }
        // Of the group holding most, and of those the one known last, the record known last:
        // a record known before others stays longest.
        const auto order = [&](QHash<QString, Record>::iterator it) {
            // Example: an account holds addresses numbered 1 and 2 in one network and 3 in
            // another, and 4 has just been added in a third. The first network holds most, so 2
            // goes and 1 stays.
            const Group group(it->account, it->group);
            return std::make_tuple(ofGroup.value(group), groupSince.value(group), it->knownNumber);
        };
        const auto victim =
            std::max_element(candidates.cbegin(), candidates.cend(),
                             [&](const auto &a, const auto &b) { return order(a) < order(b); });
        // Every record of that account has a login in hand: the next login of the account
        // tries again.
        if (victim == candidates.cend()) {
            return;
        }
        // The record itself stays with its failures and times. It only counts as a stranger's
        // again, so record() may push it out and summarise forgets it after the stranger's period.
        Record &forgotten = **victim;
        forgetKnown(index, victim->key(), forgotten);
        forgotten.succeeded = false;
        forgotten.account.clear();
        forgotten.group.clear();
        forgotten.knownNumber = 0;
    }
}

// Looks the key up under r.account, so it has to run before that field is changed or cleared.
// Empty sets go, so the index lists only accounts that hold something.
void PeerBook::forgetKnown(KnownIndex &index, const QString &key, const Record &r)
{
    const auto keys = index.find(r.account);
    if (keys != index.end()) {
        keys->remove(key);
        if (keys->isEmpty()) {
            index.erase(keys);
        }
    }
}

// Only looks: asking about an address without a record gives 0 and makes no record, which could
// push out another.
int PeerBook::failures(const QString &address) const
{
    const auto it = m_peers.constFind(address);
    return it == m_peers.cend() ? 0 : it->failures;
}

int PeerBook::networkFailures(const QString &address) const
{
    const auto it = m_networks.constFind(networkOf(address));
    return it == m_networks.cend() ? 0 : it->failures;
}

bool PeerBook::isHeldBack(const QString &address) const
{
    // A known address waits for no stranger's failures, only for its own.
    return failures(address) > 0 || (!isKnownAddress(address) && networkFailures(address) > 0);
}

bool PeerBook::isKnownAddress(const QString &address) const
{
    const auto it = m_peers.constFind(address);
    return it != m_peers.cend() && it->succeeded;
}

QString PeerBook::laneOf(const QString &address) const
{
    return isKnownAddress(address) ? address : networkOf(address);
}

// The record whose waitingLogins and checking serve this address. The answer changes with
// succeeded, so whoever changes that must see to the waiting logins: checkDone moves them, and
// makeKnown takes the mark only from idle records.
PeerBook::Record &PeerBook::lane(const QString &address)
{
    return isKnownAddress(address) ? peer(address) : network(address);
}

// Visits every record that can hold a queue: all networks, and the addresses that are known.
// Unknown addresses are left out because their logins wait with the network. `f` must not add or
// remove records, as the loops run over the hashes themselves.
template <typename F> void PeerBook::forEachLane(F f)
{
    for (Record &net : m_networks) {
        f(net);
    }
    for (Record &addr : m_peers) {
        if (addr.succeeded) {
            f(addr);
        }
    }
}

template <typename F> void PeerBook::forEachLane(F f) const
{
    for (const Record &net : m_networks) {
        f(net);
    }
    for (const Record &addr : m_peers) {
        if (addr.succeeded) {
            f(addr);
        }
    }
}

bool PeerBook::isKnownNetwork(const QString &address) const
{
    const auto it = m_networks.constFind(networkOf(address));
    return it != m_networks.cend() && it->succeeded;
}

template <typename Gone> void PeerBook::dropWaiting(Record &net, Gone gone)
{
    auto &waiting = net.waitingLogins;
    const auto end = std::remove_if(waiting.begin(), waiting.end(), gone);
    for (auto it = end; it != waiting.end(); ++it) {
        --m_loginChecks;
        const auto owner = m_peers.find(it->address);
        if (owner != m_peers.end() && owner->loginsInHand > 0) {
            --owner->loginsInHand;
        }
    }
    waiting.erase(end, waiting.end());
}

// The login whose address has the fewest failures, and the earliest of equals: with failures 3, 1,
// 1 it is index 1. So one failing address does not keep its neighbours waiting. Gives -1 when no
// waiting login has a session left.
int PeerBook::nextIndex(const Record &net) const
{
    int next = -1;
    int fewest = 0;
    for (int i = 0; i < net.waitingLogins.size(); ++i) {
        const Login &login = net.waitingLogins.at(i);
        if (!login.session) {
            continue;
        }
        const int f = failures(login.address);
        if (next < 0 || f < fewest) {
            next = i;
            fewest = f;
        }
    }
    return next;
}

// On false the login has not been queued, so the caller can make room and try again with the same
// one.
bool PeerBook::queueLogin(const QString &address, Login login)
{
    const qint64 now = m_nowMs();
    Record &addr = peer(address);
    addr.lastSeenMs = now;
    // Waiting logins of closed connections are never checked and hold no place.
    forEachLane(
        [this](Record &queue) { dropWaiting(queue, [](const Login &l) { return !l.session; }); });
    // Held-back addresses meet a lower limit, so they alone cannot fill all the places. With 10
    // places and 2 kept, they would be refused from 8 logins on, others from 10.
    const int room =
        isHeldBack(address) ? kMaxLoginChecks - kChecksKeptForCleanAddresses : kMaxLoginChecks;
    if (m_loginChecks >= room) {
        return false;
    }
    network(address).lastSeenMs = now;
    // Whatever the caller put in these two fields is replaced. The rising number gives the order
    // of arrival for worstWaiting and identifies the login for takeWaiting.
    login.address = address;
    login.number = ++m_lastLoginNumber;
    lane(address).waitingLogins.append(std::move(login));
    // Counted on the address even when the login waits in the network's queue: this keeps the
    // address's record from being pushed out before checkDone needs it.
    ++peer(address).loginsInHand;
    ++m_loginChecks;
    return true;
}

// Lower is better: 0 for a known address or one of a known network, 1 for a stranger without
// failures, 2 for held back. Being held back is tested first, so a known address with a failure of
// its own gets 2.
int PeerBook::rank(const QString &address) const
{
    if (isHeldBack(address)) {
        return 2;
    }
    return isKnownAddress(address) || isKnownNetwork(address) ? 0 : 1;
}

// The highest rank, and within it the newest login: of rank 1 number 9, rank 2 number 4 and rank 2
// number 7, it is 7. Logins already handed out by takeLogin are in no queue, so makeRoomForLogin
// compares those itself.
std::optional<PeerBook::Waiting> PeerBook::worstWaiting() const
{
    std::optional<Waiting> worst;
    forEachLane([&](const Record &queue) {
        for (const Login &login : queue.waitingLogins) {
            if (!login.session) {
                continue;
            }
            const Waiting w{rank(login.address), login.number};
            if (!worst ||
                std::make_pair(w.rank, w.number) > std::make_pair(worst->rank, worst->number)) {
                worst = w;
            }
        }
    });
    return worst;
}

std::optional<PeerBook::Login> PeerBook::takeWaiting(qint64 number)
{
    std::optional<Login> taken;
    forEachLane([&](Record &queue) {
        for (const Login &login : queue.waitingLogins) {
            if (!taken && login.number == number) {
                // Copied before the removal, which ends the life of `login` and of the loop's
                // iterators; hence also the return right after it.
                taken = login;
                dropWaiting(queue, [number](const Login &l) { return l.number == number; });
                return;
            }
        }
    });
    return taken;
}

// Reaches waiting logins only. One that takeLogin has handed out still holds its place until
// checkDone. The session pointer is compared, not used, so the object may be on its way out.
void PeerBook::dropLoginsOf(const QObject *session)
{
    forEachLane([this, session](Record &queue) {
        dropWaiting(
            queue, [session](const Login &l) { return !l.session || l.session.data() == session; });
    });
}

// Opens the queue's turn and gives the milliseconds to wait before takeLogin, 0 for at once.
// Nothing is returned when a turn is open already or no login waits.
std::optional<qint64> PeerBook::startTurn(const QString &address)
{
    Record &net = lane(address);
    if (net.checking) {
        return std::nullopt;
    }
    const int next = nextIndex(net);
    // A queue holding only logins of gone sessions still gets a turn: takeLogin then clears them
    // out and closes it.
    if (next < 0 && net.waitingLogins.isEmpty()) {
        return std::nullopt;
    }
    // The logins of one network are checked one after another, each after the delay that the
    // failures of the network and of its own address earned, however many addresses and
    // connections it uses: a network takes at most one check thread. A known address's queue
    // is its own record, so only its own failures delay it.
    net.checking = true;
    const qint64 now = m_nowMs();
    // The latest of now, the queue's time and the address's time decides. At 1000, with a network
    // free from 1500 and an address from 3000, the wait is 2000 ms.
    qint64 at = std::max(now, net.nextCheckMs);
    if (next >= 0) {
        at = std::max(at, peer(net.waitingLogins.at(next).address).nextCheckMs);
    }
    return at - now;
}

// Chooses again instead of keeping startTurn's choice, because logins may have come or gone during
// the delay. The result can belong to another address of the network, so callers go on with the
// login's own address.
std::optional<PeerBook::Login> PeerBook::takeLogin(const QString &address)
{
    Record &net = lane(address);
    dropWaiting(net, [](const Login &l) { return !l.session; });
    const int next = nextIndex(net);
    if (next < 0) {
        // Ends the turn here, as no checkDone will follow. Left set, it would block this queue for
        // good.
        net.checking = false;
        return std::nullopt;
    }
    // The login leaves the queue but keeps its place in m_loginChecks, and the turn stays open.
    // Each login taken therefore needs exactly one checkDone, whatever became of it.
    return net.waitingLogins.takeAt(next);
}

// Ends the turn, gives the place back and books the outcome. The text returned is a line to log,
// empty when there is none. Only an admitted login uses `account`.
QString PeerBook::checkDone(const QString &address, Outcome outcome, const QString &account)
{
    // An address's logins are all in one queue: it changes only below, once the check is over.
    const bool known = isKnownAddress(address);
    Record &addr = peer(address);
    Record &net = network(address);
    (known ? addr : net).checking = false;
    --m_loginChecks;
    addr.loginsInHand = std::max(0, addr.loginsInHand - 1);
    switch (outcome) {
    case Outcome::Admitted:
        // With 5 failures in the network, 2 of them from this address, a known address leaves 3
        // and an unknown one 0. The network's count may be the smaller one, after another
        // address's login reset it, so the difference stops at 0.
        if (known) {
            // Its check waited for none of the network's failures, so it vouches for none of
            // the other addresses: only its own typing is taken back.
            net.failures = std::max(0, net.failures - addr.failures);
        } else {
            // A right password from the network, checked after the network's delay: whoever
            // failed there before, it is in use by someone who knows it.
            net.failures = 0;
        }
        // While failures of others remain, the network's delay stands.
        if (net.failures == 0) {
            net.nextCheckMs = 0;
        }
        // Only now, since the subtraction above needs the old count.
        addr.failures = 0;
        addr.nextCheckMs = 0;
        addr.lastSeenMs = m_nowMs();
        // Both records exist, having been fetched above, and makeKnown removes none, so `addr` and
        // `net` stay usable.
        makeKnown(m_networks, m_knownNetworks, false, networkOf(address), account);
        makeKnown(m_peers, m_knownPeers, true, address, account);
        if (!known) {
            // Its logins still waiting in the network's queue go on in its own.
            QList<Login> &own = addr.waitingLogins;
            // The address is known from here on, so its logins would not be looked for in the
            // network's queue any more. From A1, B1, A2 with A admitted, B1 stays and A1, A2 move
            // in that order. They keep their places, so no count changes.
            auto &waiting = net.waitingLogins;
            const auto mine =
                std::stable_partition(waiting.begin(), waiting.end(),
                                      [&address](const Login &l) { return l.address != address; });
            std::copy(mine, waiting.end(), std::back_inserter(own));
            waiting.erase(mine, waiting.end());
        }
        break;
    case Outcome::Refused:
        return loginFailed(address);
    // No password was judged, so neither failures nor delays change; only the turn and the place
    // are given back.
    case Outcome::Broken:
    case Outcome::Dropped:
        break;
    }
    return {};
}

QString PeerBook::loginFailed(const QString &address)
{
    const qint64 now = m_nowMs();
    Record &addr = peer(address);
    Record &net = network(address);
    // Address and network count separately. Two addresses that fail once each have no delay of
    // their own, but their network has two failures and its first delay. The maximum keeps a later
    // time already set from moving forward.
    for (Record *r : {&addr, &net}) {
        r->lastSeenMs = now;
        ++r->failures;
        r->nextCheckMs = std::max(r->nextCheckMs, now + failureDelayMs(r->failures));
    }
    // A failure is either logged or counted in one place: with its address, else its network, else
    // the new networks together. The summaries thus count none twice.
    if (addr.windowStartMs >= 0) {
        ++addr.unlogged;
        return {};
    }
    // A new address of a network whose failures are being summarised: counted there.
    if (net.windowStartMs >= 0) {
        ++net.unlogged;
        return {};
    }
    // A new network among many that never logged in: counted with them.
    if (!net.succeeded && !logNewNetworkFailure()) {
        return {};
    }
    // The first failure of a period is logged at once, the rest once at its end.
    addr.windowStartMs = now;
    // Both periods open together: later failures of this address count with it, those of its
    // neighbours with the network.
    addr.unlogged = 0;
    net.windowStartMs = now;
    net.unlogged = 0;
    return QStringLiteral("%1 sent invalid username/password").arg(address);
}

// Three limits are tried in turn: the address's, the network's and the one shared by new networks.
// The first one reached counts the connection. With a limit of 3, an address's fourth connection
// counts with the address, and a neighbour's first one after it with the network.
bool PeerBook::logConnection(const QString &address)
{
    const qint64 now = m_nowMs();
    Record &addr = peer(address);
    Record &net = network(address);
    for (Record *r : {&addr, &net}) {
        r->lastSeenMs = now;
        if (r->connectionWindowStartMs < 0) {
            r->connectionWindowStartMs = now;
            r->connectionsLogged = 0;
            r->connectionsUnlogged = 0;
        }
    }
    if (addr.connectionsLogged >= kMaxLoggedConnectionsPerPeer) {
        ++addr.connectionsUnlogged;
        return false;
    }
    if (net.connectionsLogged >= kMaxLoggedConnectionsPerPeer) {
        ++net.connectionsUnlogged;
        return false;
    }
    // Asked last because a yes uses up one of the shared lines, which would be lost if another
    // limit then kept the connection out of the log.
    if (!net.succeeded && !logNewNetworkConnection()) {
        return false;
    }
    ++addr.connectionsLogged;
    ++net.connectionsLogged;
    return true;
}

// One record stands for all networks that never logged in, so connections from ever new networks
// cannot fill the log, though each would be within its own limits. The first one after a closed
// period opens the next.
bool PeerBook::logNewNetworkConnection()
{
    Record &r = m_newNetworks;
    if (r.connectionWindowStartMs < 0) {
        r.connectionWindowStartMs = m_nowMs();
        r.connectionsLogged = 0;
        r.connectionsUnlogged = 0;
    }
    if (r.connectionsLogged >= kMaxLoggedForNewNetworks) {
        ++r.connectionsUnlogged;
        return false;
    }
    ++r.connectionsLogged;
    return true;
}

bool PeerBook::logNewNetworkFailure()
{
    Record &r = m_newNetworks;
    if (r.windowStartMs < 0) {
        r.windowStartMs = m_nowMs();
        r.failuresLogged = 0;
        r.unlogged = 0;
    }
    // Limits lines, not failures: each line opens periods for its address and network, whose
    // further failures are counted there and do not come here.
    if (r.failuresLogged >= kMaxLoggedForNewNetworks) {
        ++r.unlogged;
        return false;
    }
    ++r.failuresLogged;
    return true;
}

void PeerBook::summariseRecords(QHash<QString, Record> &records, KnownIndex &known, bool networks,
                                bool final, Summary &summary)
{
    const qint64 now = m_nowMs();
    // Whole seconds of a period, rounded up, at least 1.
    const auto seconds = [now](qint64 startMs) {
        // A period of 2000 ms gives 2 and one of 2001 ms gives 3.
        return std::max<qint64>(1, (now - startMs + 999) / 1000);
    };
    const QString who = networks ? QStringLiteral("Other addresses in %1") : QStringLiteral("%1");
    for (auto it = records.begin(); it != records.end();) {
        Record &r = *it;
        if (r.connectionWindowStartMs >= 0 &&
            (final || now - r.connectionWindowStartMs >= m_periodMs)) {
            if (r.connectionsUnlogged > 0) {
                summary.lines.append(QStringLiteral("%1 connected %2 more times in the last %3 s")
                                         .arg(who.arg(it.key()))
                                         .arg(r.connectionsUnlogged)
                                         .arg(seconds(r.connectionWindowStartMs)));
            }
            // Closed even if connections were counted, so the next one starts a new period and is
            // logged by itself again.
            r.connectionWindowStartMs = -1;
        }
        summary.open = summary.open || r.connectionWindowStartMs >= 0;
        if (r.windowStartMs >= 0 && (final || now - r.windowStartMs >= m_periodMs)) {
            if (r.unlogged > 0) {
                summary.lines.append(QStringLiteral("%1 sent invalid username/password %2 more "
                                                    "times in the last %3 s")
                                         .arg(who.arg(it.key()))
                                         .arg(r.unlogged)
                                         .arg(seconds(r.windowStartMs)));
                // Failures that go on keep the period open and give one line per period. Only a
                // period without further failures closes it, after which the next failure is
                // logged at once.
                r.windowStartMs = now;
                r.unlogged = 0;
            } else {
                r.windowStartMs = -1;
            }
        }
        summary.open = summary.open || r.windowStartMs >= 0;
        // Open periods keep a record too, as their counts are still to be reported.
        const bool idle = r.windowStartMs < 0 && r.connectionWindowStartMs < 0 && !r.checking &&
                          r.waitingLogins.isEmpty() && r.loginsInHand == 0;
        const qint64 quietMs = now - r.lastSeenMs;
        const qint64 keptMs = !r.succeeded ? kForgetAfterMs
                              : networks   ? kForgetKnownNetworkAfterMs
                                           : kForgetKnownAddressAfterMs;
        if (idle && quietMs > keptMs) {
            // Must come before the erase: makeKnown looks up the record of each key in the index
            // without checking that it exists.
            if (r.succeeded) {
                forgetKnown(known, it.key(), r);
            }
            it = records.erase(it);
            continue;
        }
        // Only known addresses get here, since unknown ones this quiet were erased above. A known
        // network keeps its failures until a login clears them or it is forgotten.
        if (idle && quietMs > kForgetAfterMs && !networks) {
            // A known address stays known, but its failures go as an unknown one's would.
            r.failures = 0;
            r.nextCheckMs = 0;
        }
        ++it;
    }
}

// Also the only place where records go by age, so that happens just as often as it is called.
// `open` tells the caller whether a period still has to be ended by another call.
PeerBook::Summary PeerBook::summarise(bool final)
{
    Summary summary;
    summariseRecords(m_peers, m_knownPeers, false, final, summary);
    summariseRecords(m_networks, m_knownNetworks, true, final, summary);
    const qint64 now = m_nowMs();
    const auto seconds = [now](qint64 startMs) {
        return std::max<qint64>(1, (now - startMs + 999) / 1000);
    };
    Record &r = m_newNetworks;
    if (r.connectionWindowStartMs >= 0 &&
        (final || now - r.connectionWindowStartMs >= m_periodMs)) {
        if (r.connectionsUnlogged > 0) {
            summary.lines.append(QStringLiteral("Networks that have never logged in connected %1 "
                                                "more times in the last %2 s")
                                     .arg(r.connectionsUnlogged)
                                     .arg(seconds(r.connectionWindowStartMs)));
        }
        r.connectionWindowStartMs = -1;
    }
    if (r.windowStartMs >= 0 && (final || now - r.windowStartMs >= m_periodMs)) {
        if (r.unlogged > 0) {
            summary.lines.append(QStringLiteral("Networks that have never logged in sent invalid "
                                                "username/password %1 more times in the last %2 s")
                                     .arg(r.unlogged)
                                     .arg(seconds(r.windowStartMs)));
        }
        // Unlike a single record's period, this one closes even after counting failures, so each
        // new period may log up to kMaxLoggedForNewNetworks lines again.
        r.windowStartMs = -1;
    }
    summary.open = summary.open || r.connectionWindowStartMs >= 0 || r.windowStartMs >= 0;
    return summary;
}

} // namespace Spectrometer
