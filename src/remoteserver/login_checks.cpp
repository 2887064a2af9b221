#include "remoteserver/login_checks.h"

#include "remoteserver/errors.h"
#include "remoteserver/remote_session.h"
#include "remoteserver/session_registry.h"
#include "toval/time_text.h"

#include <QObject>

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace Spectrometer {

LoginChecks::LoginChecks(QObject *context, Log::Logger &logger, const SessionRegistry &sessions,
                         std::function<qint64()> nowMs, Hooks hooks)
    : m_context(context), m_logger(logger), m_sessions(sessions), m_hooks(std::move(hooks)),
      m_peers(std::move(nowMs)), m_failureLogTimer(context), m_pool(context)
{
    m_failureLogTimer.setInterval(PeerBook::kDefaultSummaryPeriodMs);
    m_peers.setSummaryPeriodMs(PeerBook::kDefaultSummaryPeriodMs);
    QObject::connect(&m_failureLogTimer, &QTimer::timeout, context, [this] { summarise(); });
    m_pool.setMaxThreadCount(kCheckThreads);
}

void LoginChecks::setUserInfoSource(std::shared_ptr<UserInfoSource> source)
{
    m_source = std::move(source);
}

void LoginChecks::setSummaryPeriodMs(int ms)
{
    m_failureLogTimer.setInterval(ms);
    m_peers.setSummaryPeriodMs(ms);
}

void LoginChecks::dropLoginsOf(const QObject *session)
{
    m_peers.dropLoginsOf(session);
    dropGoneChecks(session);
}

bool LoginChecks::logConnection(const QString &peer)
{
    const bool logged = m_peers.logConnection(peer);
    if (!m_failureLogTimer.isActive()) {
        m_failureLogTimer.start();
    }
    return logged;
}

void LoginChecks::stopChecks()
{
    m_pool.clear();
    m_pool.waitForDone();
}

void LoginChecks::check(RemoteSession *session, const QVariant &requestId, const QString &user,
                        const QByteArray &password)
{
    const QString address = session->name();
    dropGoneChecks();
    const PeerBook::Login login{session, requestId, user, password, address};
    if (!m_peers.queueLogin(address, login) &&
        (!makeRoomForLogin(address) || !m_peers.queueLogin(address, login))) {
        session->refuseLogin(requestId);
        return;
    }
    startNextCheck(address);
}

bool LoginChecks::makeRoomForLogin(const QString &address)
{
    // The newest waiting login of the worst rank, whether it waits for its network's turn or,
    // its turn come, for a check thread. Checks already running are never cancelled.
    const int rank = m_peers.rank(address);
    std::optional<PeerBook::Waiting> worst = m_peers.worstWaiting();
    int ready = -1;
    for (int i = 0; i < m_readyChecks.size(); ++i) {
        const ReadyCheck &check = m_readyChecks.at(i);
        const PeerBook::Waiting w{m_peers.rank(check.address), check.login.number};
        if (!worst ||
            std::make_pair(w.rank, w.number) > std::make_pair(worst->rank, worst->number)) {
            worst = w;
            ready = i;
        }
    }
    // Only a better rank displaces: a network never seen never displaces one that has logged
    // in, and a held-back one never displaces anyone.
    if (!worst || worst->rank <= rank) {
        return false;
    }
    std::optional<PeerBook::Login> displaced;
    QString owner;
    if (ready >= 0) {
        displaced = m_readyChecks.takeAt(ready).login;
        owner = displaced->address;
        m_peers.checkDone(owner, PeerBook::Outcome::Dropped);
    } else {
        displaced = m_peers.takeWaiting(worst->number);
    }
    if (!displaced) {
        return false;
    }
    // Refused as when every place is taken: its client may send it again and finds its place
    // behind the better-ranked logins.
    if (auto *session = qobject_cast<RemoteSession *>(displaced->session.data())) {
        session->refuseLogin(displaced->requestId);
    }
    if (!owner.isEmpty()) {
        startNextCheck(owner);
    }
    return true;
}

void LoginChecks::dropGoneChecks(const QObject *closing)
{
    // A login whose client has gone (or is going) is never checked: it would cost a hash for
    // nobody and hold a place that a client still there needs.
    QStringList freed;
    for (auto it = m_readyChecks.begin(); it != m_readyChecks.end();) {
        const QObject *session = it->login.session.data();
        const auto *remote = qobject_cast<const RemoteSession *>(session);
        if (session && session != closing && !(remote && remote->isDropped())) {
            ++it;
            continue;
        }
        freed.append(it->address);
        m_peers.checkDone(it->address, PeerBook::Outcome::Dropped);
        it = m_readyChecks.erase(it);
    }
    // The next login of each network whose turn ended.
    for (const QString &address : freed) {
        startNextCheck(address);
    }
}

void LoginChecks::startNextCheck(const QString &address)
{
    const std::optional<qint64> delayMs = m_peers.startTurn(address);
    if (!delayMs) {
        return;
    }
    if (*delayMs > 0) {
        QTimer::singleShot(int(*delayMs), m_context, [this, address] { runCheck(address); });
    } else {
        runCheck(address);
    }
}

void LoginChecks::runCheck(const QString &address)
{
    // The next login of the address's network, which may be of another address.
    std::optional<PeerBook::Login> login = m_peers.takeLogin(address);
    if (!login) {
        return;
    }
    if (auto *session = qobject_cast<RemoteSession *>(login->session.data())) {
        session->setLoginChecking();
    }
    const QString owner = login->address;
    m_readyChecks.append({owner, std::move(*login)});
    runReadyChecks();
}

void LoginChecks::runReadyChecks()
{
    dropGoneChecks();
    while (m_checksRunning < kCheckThreads && !m_readyChecks.isEmpty()) {
        // In the order their turns came: first known addresses and networks that have logged
        // in before, then others without failed logins, then those held back.
        const auto isHeldBack = [this](const ReadyCheck &c) {
            return m_peers.isHeldBack(c.address);
        };
        const auto rank = [&](const ReadyCheck &c) { return m_peers.rank(c.address); };
        const auto next = std::min_element(
            m_readyChecks.begin(), m_readyChecks.end(),
            [&](const ReadyCheck &a, const ReadyCheck &b) { return rank(a) < rank(b); });
        if (isHeldBack(*next) && m_heldBackChecksRunning >= kMaxHeldBackCheckThreads) {
            return;
        }
        const ReadyCheck check = *next;
        m_readyChecks.erase(next);
        startCheck(check.address, check.login, isHeldBack(check));
    }
}

void LoginChecks::startCheck(const QString &address, const PeerBook::Login &login, bool heldBack)
{
    ++m_checksRunning;
    m_heldBackChecksRunning += heldBack ? 1 : 0;
    const std::shared_ptr<UserInfoSource> source = m_source;
    const QString user = login.user;
    const QByteArray password = login.password;
    m_pool.start([this, address, request = login, user, password, source, heldBack] {
        bool admitted = false;
        int accounts = 1;
        QString failure;
        QString crash;
        try {
            UserInfo info;
            if (source) {
                try {
                    info = source->lookup(user.toUtf8());
                    accounts = info.accounts;
                } catch (const UserInfoException &e) {
                    failure = e.message();
                }
            }
            // Costs the same for every user, stored or not, so the time tells no names.
            admitted = Spectrometer::checkLogin(info, password).admitted;
        } catch (const std::exception &e) {
            crash = QString::fromUtf8(e.what());
        } catch (...) {
            crash = QStringLiteral("unknown error");
        }
        QMetaObject::invokeMethod(
            m_context,
            [this, address, request, admitted, accounts, failure, crash, heldBack] {
                --m_checksRunning;
                m_heldBackChecksRunning -= heldBack ? 1 : 0;
                if (!failure.isEmpty()) {
                    m_logger.log(Log::Level::Error, failure);
                }
                if (!crash.isEmpty()) {
                    m_peers.checkDone(address, PeerBook::Outcome::Broken);
                    // As for any request that broke something: the client goes.
                    if (auto *session = qobject_cast<RemoteSession *>(request.session.data())) {
                        session->drop(
                            QStringLiteral("%1: request failed: %2").arg(session->name(), crash));
                    }
                    startNextCheck(address);
                    runReadyChecks();
                    return;
                }
                loginChecked(address, request,
                             admitted ? PeerBook::Outcome::Admitted : PeerBook::Outcome::Refused,
                             accounts);
                runReadyChecks();
            },
            Qt::QueuedConnection);
    });
}

void LoginChecks::loginChecked(const QString &address, const PeerBook::Login &login,
                               PeerBook::Outcome outcome, int accounts)
{
    // Counted whether or not the client is still there: a check that ran cost its hash.
    const QString line = m_peers.checkDone(address, outcome, login.user);
    if (!line.isEmpty()) {
        m_logger.log(Log::Level::Warning, line);
    }
    if (outcome == PeerBook::Outcome::Refused && !m_failureLogTimer.isActive()) {
        m_failureLogTimer.start();
    }
    if (auto *session = qobject_cast<RemoteSession *>(login.session.data())) {
        // Where several accounts share the sessions, one account never holds them all.
        if (outcome == PeerBook::Outcome::Admitted && accounts > 1 &&
            m_sessions.sessionsOf(login.user) >= kMaxSessionsPerAccount) {
            m_hooks.logRefusal(
                QStringLiteral("Refused a login from %1 as %2: %3 sessions are open for "
                               "that user")
                    .arg(address, escapeLogText(login.user))
                    .arg(kMaxSessionsPerAccount));
            session->refuseLoginForAccount(login.requestId, kMaxSessionsPerAccount);
        } else {
            session->finishLogin(login.requestId, login.user,
                                 outcome == PeerBook::Outcome::Admitted);
        }
    }
    startNextCheck(address);
    // An address that has just become known left its network's queue, whose next login may go.
    startNextCheck(PeerBook::networkOf(address));
    // A session that logged in, or failed, leaves its place to a waiting connection.
    m_hooks.loginEnded();
}

void LoginChecks::summarise(bool final)
{
    const PeerBook::Summary summary = m_peers.summarise(final);
    for (const QString &line : summary.lines) {
        m_logger.log(Log::Level::Warning, line);
    }
    if (!summary.open) {
        m_failureLogTimer.stop();
    }
}

} // namespace Spectrometer
