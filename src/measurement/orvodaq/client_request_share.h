#pragma once

#include <QHash>
#include <QString>

#include <chrono>
#include <functional>

namespace Spectrometer {

// What the clients' requests may take of the driver's thread: one share for all of them and a
// part of it for each account. Each is a balance that refills at its rate up to one second's
// worth, and that a request longer than what is left takes into debt, paid back before the
// account's next request; so over any stretch an account's requests take no more than its part
// and a second's worth, however long each one was. The whole's debt is at most a second's worth:
// another account waits for one account's long request a second at most.
class ClientRequestShare final
{
public:
    // Nanoseconds on a steady clock.
    using Clock = std::function<std::chrono::nanoseconds()>;

    // Shares of each second: of all clients, and of one account's sessions.
    ClientRequestShare(std::chrono::milliseconds total, std::chrono::milliseconds perAccount);

    // For tests; the default is the steady clock.
    void setClock(Clock clock);
    std::chrono::nanoseconds now() const { return m_clock(); }

    // Whether a request of the account may take the driver's thread now.
    bool allows(const QString &account);
    // Counts what a request took: against the account's part and the whole. An empty account
    // (a hook wait) takes what is left of the whole and leaves no debt.
    void spend(const QString &account, std::chrono::nanoseconds took);
    // How long until a request of the account is allowed again; 0 when it is now.
    std::chrono::nanoseconds untilAllowed(const QString &account);

private:
    struct Balance
    {
        std::chrono::nanoseconds left{0};
        std::chrono::nanoseconds at{0}; // when left was last refilled
    };
    void refill(Balance &balance, std::chrono::nanoseconds rate) const;

    std::chrono::nanoseconds m_total;
    std::chrono::nanoseconds m_perAccount;
    Clock m_clock;
    Balance m_all;
    // Accounts with a balance below full; one refilled to full is dropped.
    QHash<QString, Balance> m_accounts;
};

} // namespace Spectrometer
