#pragma once

// Where TCP logins of remote clients find a user's stored password, and how a sent password is
// checked against it.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Spectrometer {

// PBKDF2 work of one login check, in iterations of one SHA-256 block: no check costs less, so
// plain, malformed and unknown entries cost as much as a typical hashed one.
constexpr qint64 kStandardCheckCost = 20'000;
// Highest iteration count of a hashed entry. Every check of a source costs as much as its
// costliest entry, about 0.5 us per iteration and SHA-256 block here, so no check takes more than
// about 0.25 s (a 64-byte hash at the cap) and a flood cannot queue seconds of work per login.
constexpr qint64 kMaxHashIterations = 200'000;

// The answer of a lookup; not found is {false, empty, empty, standard cost}.
struct UserInfo
{
    bool found = false;
    QByteArray user;     // UTF-8
    QByteArray password; // UTF-8: the password itself, or a "$pbkdf2-sha256$..." entry
    // The work every check against this source costs, found or not (see checkLogin): at least
    // kStandardCheckCost, and at least the cost of the source's costliest entry, so the time of
    // a failed login does not tell whether or how a user is stored.
    qint64 checkCost = kStandardCheckCost;
    // Accounts the source holds: where there are several, each may hold only a share of the
    // sessions.
    int accounts = 1;
};

// The outcome of checkLogin, with the PBKDF2 work it did (iterations of one SHA-256 block).
struct LoginCheck
{
    bool admitted = false;
    qint64 work = 0;
};

// Held by std::shared_ptr, which destroys the concrete source.
class UserInfoSource
{
public:
    virtual ~UserInfoSource() = default;

    // Throws UserInfoException when the source cannot be read.
    virtual Spectrometer::UserInfo lookup(const QByteArray &user) = 0;

    // False when no login can ever succeed, so TCP access is pointless (an empty password).
    virtual bool canAuthenticate() const { return true; }

    // What the administrator should hear once when the server starts (e.g. passwords stored in
    // the clear); empty when all is well.
    virtual QStringList startupWarnings() const { return {}; }
};

// One user with one password, e.g. "guest" and the setup's password. An empty password admits
// nobody.
class SimpleUserInfoSource final : public UserInfoSource
{
public:
    SimpleUserInfoSource(const QString &user, const QString &password);

    Spectrometer::UserInfo lookup(const QByteArray &user) override;
    bool canAuthenticate() const override { return m_valid; }

private:
    bool m_valid = false;
    QByteArray m_user;
    QByteArray m_password;
};

// True for a stored entry of the form "$pbkdf2-sha256$<iterations>$<salt>$<hash>".
bool isHashedPassword(const QByteArray &stored);

// Empty when `stored` is a well-formed hashed entry; otherwise what is wrong with it.
QString hashedPasswordProblem(const QByteArray &stored);

// The PBKDF2 work of checking a password against `stored` (iterations times SHA-256 blocks of
// the hash); 0 for a plain, empty or malformed entry.
qint64 passwordCost(const QByteArray &stored);

// True when `password` is the one `stored` describes: a hashed entry is checked by deriving the
// hash again (PBKDF2-HMAC-SHA256, salt and hash in base64), any other entry is compared byte for
// byte. An empty or malformed stored entry admits nobody. The comparison takes the same time
// wherever the bytes differ, so a client cannot guess a password byte by byte.
bool passwordMatches(const QByteArray &stored, const QByteArray &password);

// Checks `password` against the user a lookup gave (a user not found admits nobody), then does
// PBKDF2 work on a fixed input until the check has cost info.checkCost in all, so every check
// against one source takes the same time.
Spectrometer::LoginCheck checkLogin(const Spectrometer::UserInfo &info, const QByteArray &password);

} // namespace Spectrometer
