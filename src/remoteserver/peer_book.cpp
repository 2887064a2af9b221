#include "remoteserver/peer_book.h"

#include <algorithm>
#include <iterator>

namespace Spectrometer {

PeerBook::PeerBook(std::function<qint64()> nowMs) : m_nowMs(std::move(nowMs)) {}

qint64 PeerBook::failureDelayMs(int failures)
{
    if (failures < 2) {
        return 0;
    }
    const int doublings = std::min(failures - 2, 16);
    return std::min<qint64>(qint64(kFailureDelayBaseMs) << doublings, kMaxFailureDelayMs);
}

PeerBook::Record &PeerBook::record(const QString &address)
{
    auto it = m_peers.find(address);
    if (it != m_peers.end()) {
        return *it;
    }
    if (m_peers.size() >= kMaxPeerRecords) {
        // Never one with logins being checked: their answers find their record by address.
        auto oldest = m_peers.end();
        for (auto i = m_peers.begin(); i != m_peers.end(); ++i) {
            if (!i->checking && i->waitingLogins.isEmpty() &&
                (oldest == m_peers.end() || i->lastSeenMs < oldest->lastSeenMs)) {
                oldest = i;
            }
        }
        if (oldest != m_peers.end()) {
            m_peers.erase(oldest);
        }
    }
    return *m_peers.insert(address, Record());
}

int PeerBook::failures(const QString &address) const
{
    const auto it = m_peers.constFind(address);
    return it == m_peers.cend() ? 0 : it->failures;
}

bool PeerBook::queueLogin(const QString &address, Login login)
{
    Record &peer = record(address);
    peer.lastSeenMs = m_nowMs();
    // Waiting logins of closed connections are never checked and hold no place.
    for (Record &other : m_peers) {
        auto &waiting = other.waitingLogins;
        const auto gone = std::remove_if(waiting.begin(), waiting.end(),
                                         [](const Login &l) { return !l.session; });
        m_loginChecks -= int(std::distance(gone, waiting.end()));
        waiting.erase(gone, waiting.end());
    }
    const int room =
        peer.failures > 0 ? kMaxLoginChecks - kChecksKeptForCleanAddresses : kMaxLoginChecks;
    if (m_loginChecks >= room) {
        return false;
    }
    peer.waitingLogins.append(std::move(login));
    ++m_loginChecks;
    return true;
}

void PeerBook::dropLoginsOf(const QObject *session)
{
    for (Record &peer : m_peers) {
        auto &waiting = peer.waitingLogins;
        const auto gone = std::remove_if(waiting.begin(), waiting.end(), [session](const Login &l) {
            return !l.session || l.session.data() == session;
        });
        m_loginChecks -= int(std::distance(gone, waiting.end()));
        waiting.erase(gone, waiting.end());
    }
}

std::optional<qint64> PeerBook::startTurn(const QString &address)
{
    Record &peer = record(address);
    if (peer.checking || peer.waitingLogins.isEmpty()) {
        return std::nullopt;
    }
    // The logins of one address are checked one after another, each after the delay its
    // failures earned, however many connections it opens.
    peer.checking = true;
    const qint64 now = m_nowMs();
    const qint64 at = peer.failures > 0 ? std::max(now, peer.nextCheckMs) : now;
    return at - now;
}

std::optional<PeerBook::Login> PeerBook::takeLogin(const QString &address)
{
    Record &peer = record(address);
    while (!peer.waitingLogins.isEmpty() && !peer.waitingLogins.front().session) {
        peer.waitingLogins.removeFirst();
        --m_loginChecks;
    }
    if (peer.waitingLogins.isEmpty()) {
        peer.checking = false;
        return std::nullopt;
    }
    return peer.waitingLogins.takeFirst();
}

QString PeerBook::checkDone(const QString &address, Outcome outcome)
{
    Record &peer = record(address);
    peer.checking = false;
    --m_loginChecks;
    switch (outcome) {
    case Outcome::Admitted:
        peer.failures = 0;
        peer.nextCheckMs = 0;
        break;
    case Outcome::Refused:
        return loginFailed(address);
    case Outcome::Broken:
        break;
    }
    return {};
}

QString PeerBook::loginFailed(const QString &address)
{
    const qint64 now = m_nowMs();
    Record &peer = record(address);
    peer.lastSeenMs = now;
    ++peer.failures;
    peer.nextCheckMs = std::max(peer.nextCheckMs, now + failureDelayMs(peer.failures));
    if (peer.windowStartMs >= 0) {
        ++peer.unlogged;
        return {};
    }
    // The first failure of a period is logged at once, the rest once at its end.
    peer.windowStartMs = now;
    peer.unlogged = 0;
    return QStringLiteral("%1 sent invalid username/password").arg(address);
}

bool PeerBook::logConnection(const QString &address)
{
    const qint64 now = m_nowMs();
    Record &peer = record(address);
    peer.lastSeenMs = now;
    if (peer.connectionWindowStartMs < 0) {
        peer.connectionWindowStartMs = now;
        peer.connectionsLogged = 0;
        peer.connectionsUnlogged = 0;
    }
    if (peer.connectionsLogged < kMaxLoggedConnectionsPerPeer) {
        ++peer.connectionsLogged;
        return true;
    }
    ++peer.connectionsUnlogged;
    return false;
}

PeerBook::Summary PeerBook::summarise(bool final)
{
    const qint64 now = m_nowMs();
    // Whole seconds of a period, rounded up, at least 1.
    const auto seconds = [now](qint64 startMs) {
        return std::max<qint64>(1, (now - startMs + 999) / 1000);
    };
    Summary summary;
    for (auto it = m_peers.begin(); it != m_peers.end();) {
        Record &peer = *it;
        if (peer.connectionWindowStartMs >= 0 &&
            (final || now - peer.connectionWindowStartMs >= m_periodMs)) {
            if (peer.connectionsUnlogged > 0) {
                summary.lines.append(QStringLiteral("%1 connected %2 more times in the last %3 s")
                                         .arg(it.key())
                                         .arg(peer.connectionsUnlogged)
                                         .arg(seconds(peer.connectionWindowStartMs)));
            }
            peer.connectionWindowStartMs = -1;
        }
        summary.open = summary.open || peer.connectionWindowStartMs >= 0;
        if (peer.windowStartMs >= 0 && (final || now - peer.windowStartMs >= m_periodMs)) {
            if (peer.unlogged > 0) {
                summary.lines.append(QStringLiteral("%1 sent invalid username/password %2 more "
                                                    "times in the last %3 s")
                                         .arg(it.key())
                                         .arg(peer.unlogged)
                                         .arg(seconds(peer.windowStartMs)));
                peer.windowStartMs = now;
                peer.unlogged = 0;
            } else {
                peer.windowStartMs = -1;
            }
        }
        summary.open = summary.open || peer.windowStartMs >= 0;
        if (peer.windowStartMs < 0 && peer.connectionWindowStartMs < 0 && !peer.checking &&
            peer.waitingLogins.isEmpty() && now - peer.lastSeenMs > kForgetAfterMs) {
            it = m_peers.erase(it);
        } else {
            ++it;
        }
    }
    return summary;
}

} // namespace Spectrometer
