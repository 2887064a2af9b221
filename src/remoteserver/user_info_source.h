#pragma once

// Where TCP logins of remote clients find a user's stored password, and how a sent password is
// checked against it.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Spectrometer {

// The answer of a lookup; not found is {false, empty, empty}.
struct UserInfo
{
    bool found = false;
    QByteArray user;     // UTF-8
    QByteArray password; // UTF-8: the password itself, or a "$pbkdf2-sha256$..." entry
    // For a user not found: an entry that admits nobody and costs as much to check as the
    // source's stored passwords, so the time of a failed login does not tell whether the user
    // exists.
    QByteArray decoy;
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

// An entry shaped like `stored` (the same iterations and hash size for a hashed entry) that no
// password matches; empty for an empty or malformed entry.
QByteArray decoyFor(const QByteArray &stored);

// True when `password` is the one `stored` describes: a hashed entry is checked by deriving the
// hash again (PBKDF2-HMAC-SHA256, salt and hash in base64), any other entry is compared byte for
// byte. An empty or malformed stored entry admits nobody. The comparison takes the same time
// wherever the bytes differ, so a client cannot guess a password byte by byte.
bool passwordMatches(const QByteArray &stored, const QByteArray &password);

} // namespace Spectrometer
