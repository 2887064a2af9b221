#include "measurement/orvodaq/client_request_share.h"

#include <algorithm>
#include <utility>

namespace Spectrometer {

namespace {

using std::chrono::nanoseconds;

nanoseconds steadyClockNow()
{
    return std::chrono::steady_clock::now().time_since_epoch();
}

// What rate refills in span (rate per second).
nanoseconds refilledIn(nanoseconds span, nanoseconds rate)
{
    return nanoseconds(std::int64_t(double(span.count()) * double(rate.count()) / 1e9));
}

// How long rate takes to refill debt (rate per second).
nanoseconds timeToRefill(nanoseconds debt, nanoseconds rate)
{
    return nanoseconds(std::int64_t(double(debt.count()) * 1e9 / double(rate.count())) + 1);
}

} // namespace

ClientRequestShare::ClientRequestShare(std::chrono::milliseconds total,
                                       std::chrono::milliseconds perAccount)
    : m_total(total), m_perAccount(perAccount), m_clock(&steadyClockNow)
{
    m_all = Balance{m_total, m_clock()};
}

void ClientRequestShare::setClock(Clock clock)
{
    m_clock = std::move(clock);
    m_all = Balance{m_total, m_clock()};
    m_accounts.clear();
}

void ClientRequestShare::refill(Balance &balance, nanoseconds rate) const
{
    const nanoseconds now = m_clock();
    if (now > balance.at) {
        // Full after a second at most: a share unused for long is no store for a burst.
        balance.left = std::min(rate, balance.left + refilledIn(now - balance.at, rate));
    }
    balance.at = now;
}

bool ClientRequestShare::allows(const QString &account)
{
    return untilAllowed(account) == nanoseconds(0);
}

void ClientRequestShare::spend(const QString &account, nanoseconds took)
{
    refill(m_all, m_total);
    if (account.isEmpty()) {
        // Hooks have a share of their own, which bounds them: here they take what is left of the
        // second and leave no debt, so that one long hook wait does not hold every client's
        // requests for many seconds after it.
        m_all.left = std::max(m_all.left - took, std::min(m_all.left, nanoseconds(0)));
        return;
    }
    // The account pays all of a long request back before its next; the others wait for the
    // whole's balance at most a second, so that one account's long request does not hold every
    // other account's requests for many seconds.
    m_all.left = std::max(m_all.left - took, -m_total);
    auto it = m_accounts.find(account);
    if (it == m_accounts.end()) {
        it = m_accounts.insert(account, Balance{m_perAccount, m_clock()});
    }
    refill(*it, m_perAccount);
    it->left -= took;
}

nanoseconds ClientRequestShare::untilAllowed(const QString &account)
{
    refill(m_all, m_total);
    nanoseconds wait =
        m_all.left > nanoseconds(0) ? nanoseconds(0) : timeToRefill(-m_all.left, m_total);
    const auto it = m_accounts.find(account);
    if (it != m_accounts.end()) {
        refill(*it, m_perAccount);
        if (it->left >= m_perAccount) {
            m_accounts.erase(it);
        } else if (it->left <= nanoseconds(0)) {
            wait = std::max(wait, timeToRefill(-it->left, m_perAccount));
        }
    }
    return wait;
}

} // namespace Spectrometer
