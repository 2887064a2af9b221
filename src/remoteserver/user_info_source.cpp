/*
 * Checks the password of a login against a stored one, which is either plain text or a PBKDF2
 * entry, and brings each check up to the cost its source asks for. A lookup gives the stored
 * password and that cost; checkLogin compares through passwordMatches, learns from passwordCost
 * what the comparison took and fills the gap with further PBKDF2 work. The comparison, the cost
 * and the problem report all go through parseHashed, so they agree on which entries are usable.
 */
#include "remoteserver/user_info_source.h"

#include "remoteserver/pbkdf2.h"

#include <QCryptographicHash>
#include <QList>

#include <algorithm>

namespace Spectrometer {

namespace {

const QByteArray kHashPrefix = QByteArrayLiteral("$pbkdf2-sha256$");
constexpr int kMaxHashBytes = 64;
// Bytes of one SHA-256 block of PBKDF2 output.
constexpr int kBlockBytes = 32;

struct HashedEntry
{
    int iterations = 0;
    QByteArray salt;
    QByteArray hash;
    QString problem; // empty when the entry is usable
};

// Accepts standard base64 and the variant with "." for "+" that some password tools write;
// padding is optional.
bool decodeBase64(QByteArray text, QByteArray &out)
{
    // Standard base64 has no ".", so this leaves text already in that form unchanged.
    text.replace('.', '+');
    const auto result =
        QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    out = result.decoded;
    return result.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
}

HashedEntry parseHashed(const QByteArray &stored)
{
    HashedEntry entry;
    // Without its prefix an entry such as "1000$c2FsdA$aGFzaA" gives three parts. Base64 has no
    // "$", so a further one means a malformed entry.
    const QList<QByteArray> parts = stored.mid(kHashPrefix.size()).split('$');
    if (parts.size() != 3) {
        entry.problem = QStringLiteral("expected iterations, salt and hash after \"%1\"")
                            .arg(QString::fromLatin1(kHashPrefix));
        return entry;
    }
    bool ok = false;
    const qint64 iterations = parts[0].toLongLong(&ok);
    // Parsed as 64 bits and checked before the narrowing to int below, so a count such as
    // 5000000000 is refused instead of wrapping.
    if (!ok || iterations < 1 || iterations > kMaxHashIterations) {
        entry.problem = QStringLiteral("the iteration count must be a number from 1 to %1")
                            .arg(kMaxHashIterations);
        return entry;
    }
    entry.iterations = int(iterations);
    if (!decodeBase64(parts[1], entry.salt)) {
        entry.problem = QStringLiteral("the salt is not base64");
        return entry;
    }
    // sameBytes holds two empty arrays equal, so an empty hash must be refused here.
    if (!decodeBase64(parts[2], entry.hash) || entry.hash.isEmpty() ||
        entry.hash.size() > kMaxHashBytes) {
        entry.problem =
            QStringLiteral("the hash must be 1 to %1 bytes in base64").arg(kMaxHashBytes);
        return entry;
    }
    return entry;
}

// Equal-length inputs compared without an early exit.
bool sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i) {
        // A bit once set stays set, so one differing byte anywhere leaves the result nonzero.
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

} // namespace

bool isHashedPassword(const QByteArray &stored)
{
    return stored.startsWith(kHashPrefix);
}

QString hashedPasswordProblem(const QByteArray &stored)
{
    return parseHashed(stored).problem;
}

qint64 passwordCost(const QByteArray &stored)
{
    if (!isHashedPassword(stored)) {
        return 0;
    }
    const HashedEntry entry = parseHashed(stored);
    if (!entry.problem.isEmpty()) {
        return 0;
    }
    // Rounds up to whole blocks: a 32-byte hash counts as 1 and a 33-byte or 64-byte one as 2, so
    // 10000 iterations with a 64-byte hash cost 20000.
    return qint64(entry.iterations) * ((entry.hash.size() + kBlockBytes - 1) / kBlockBytes);
}

bool passwordMatches(const QByteArray &stored, const QByteArray &password)
{
    // Without this an empty stored password would match an empty one sent, as their digests are
    // equal.
    if (stored.isEmpty()) {
        return false;
    }
    if (isHashedPassword(stored)) {
        const HashedEntry entry = parseHashed(stored);
        // A malformed entry ends here and does not fall through to the plain comparison, where its
        // own text would be the password.
        if (!entry.problem.isEmpty()) {
            return false;
        }
        const QByteArray derived =
            pbkdf2Sha256(password, entry.salt, entry.iterations, int(entry.hash.size()));
        return sameBytes(derived, entry.hash);
    }
    // Digests of equal length, so neither the length nor the first differing byte shows in the
    // time taken.
    return sameBytes(QCryptographicHash::hash(stored, QCryptographicHash::Sha256),
                     QCryptographicHash::hash(password, QCryptographicHash::Sha256));
}

LoginCheck checkLogin(const UserInfo &info, const QByteArray &password)
{
    LoginCheck check;
    if (info.found) {
        check.admitted = passwordMatches(info.password, password);
        check.work = passwordCost(info.password);
    }
    // With a cost of 20000, a 32-byte hash at 12000 iterations leaves 8000 to pad; a plain
    // password or an unknown user leaves all 20000.
    const qint64 padding = info.checkCost - check.work;
    if (padding > 0) {
        // One block, so the work is exactly the iteration count; the result is not used.
        (void)pbkdf2Sha256(password, QByteArrayLiteral("login check padding"), int(padding),
                           kBlockBytes);
        check.work += padding;
    }
    return check;
}

SimpleUserInfoSource::SimpleUserInfoSource(const QString &user, const QString &password)
    : m_user(user.toUtf8()), m_password(password.toUtf8())
{
    m_valid = !m_password.isEmpty();
}

UserInfo SimpleUserInfoSource::lookup(const QByteArray &user)
{
    UserInfo info;
    // Set before the name is compared, so a wrong name gets the same cost as the right one.
    info.checkCost = std::max(kStandardCheckCost, passwordCost(m_password));
    if (user == m_user) {
        // With an empty password even the right name is reported as not found.
        info.found = m_valid;
        info.user = m_user;
        info.password = m_password;
    }
    return info;
}

} // namespace Spectrometer
