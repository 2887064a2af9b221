#include "remoteserver/file_user_info_source.h"

#include "remoteserver/errors.h"

#include <QFile>

#include <algorithm>
#include <functional>

namespace Spectrometer {

namespace {

// Calls `visit` with each whole line of the file, trimmed, with its 1-based number. Lines longer
// than the limit are skipped whole, never read in pieces: a piece could look like an entry.
// Stops when `visit` returns false.
void forEachLine(QFile &file, const std::function<bool(const QByteArray &, int)> &visit)
{
    int number = 0;
    bool skipping = false;
    while (true) {
        QByteArray line = file.readLine(FileUserInfoSource::kMaxLineBytes + 1);
        if (line.isEmpty()) {
            return;
        }
        bool whole = line.endsWith('\n') || file.atEnd();
        if (!whole) {
            // A line that fits exactly, its end still unread.
            const QByteArray next = file.peek(2);
            if (next.startsWith('\n') || next == "\r\n") {
                file.read(next.startsWith('\n') ? 1 : 2);
                whole = true;
            }
        }
        if (skipping) {
            skipping = !whole;
            continue;
        }
        ++number;
        if (!whole) {
            skipping = true;
            continue;
        }
        if (!visit(line.trimmed(), number)) {
            return;
        }
    }
}

} // namespace

FileUserInfoSource::FileUserInfoSource(const QString &fileName) : m_fileName(fileName) {}

UserInfo FileUserInfoSource::lookup(const QByteArray &user)
{
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UserInfoException(QStringLiteral("Unable to open user-password file '%1': %2")
                                    .arg(m_fileName, file.errorString()));
    }
    UserInfo info;
    // The whole file every time, found or not, so the time taken does not tell where (or
    // whether) the user is in it.
    forEachLine(file, [&](const QByteArray &line, int) {
        if (line.isEmpty()) {
            return true;
        }
        const QList<QByteArray> parts = line.split(':');
        if (parts.size() != 2) {
            return true;
        }
        if (!info.found && parts[0] == user) {
            info.found = true;
            info.user = parts[0];
            info.password = parts[1];
        }
        // Every check costs as much as the costliest entry, so no user takes longer to check
        // than a stranger and no stranger longer than a user.
        info.checkCost = std::max(info.checkCost, passwordCost(parts[1]));
        return true;
    });
    return info;
}

QStringList FileUserInfoSource::startupWarnings() const
{
    QFile file(m_fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        return {QStringLiteral("Unable to open user-password file '%1': %2")
                    .arg(m_fileName, file.errorString())};
    }
    QStringList warnings;
    bool plain = false;
    forEachLine(file, [&](const QByteArray &line, int number) {
        const QList<QByteArray> parts = line.split(':');
        if (line.isEmpty() || parts.size() != 2) {
            return true;
        }
        const QByteArray &password = parts[1];
        if (password.isEmpty()) {
            warnings << QStringLiteral("User-password file '%1', line %2: the password is empty, "
                                       "so this user cannot log in")
                            .arg(m_fileName)
                            .arg(number);
        } else if (isHashedPassword(password)) {
            const QString problem = hashedPasswordProblem(password);
            if (!problem.isEmpty()) {
                warnings << QStringLiteral("User-password file '%1', line %2: malformed password "
                                           "hash (%3), so this user cannot log in")
                                .arg(m_fileName)
                                .arg(number)
                                .arg(problem);
            }
        } else {
            plain = true;
        }
        return true;
    });
    if (plain) {
        warnings.prepend(
            QStringLiteral(
                "User-password file '%1' holds passwords in plain text. Replace each password "
                "with \"$pbkdf2-sha256$<iterations>$<salt>$<hash>\" (PBKDF2-HMAC-SHA256, salt and "
                "hash in base64), e.g. the output of: python3 -c 'import base64,hashlib,os,sys; "
                "s=os.urandom(16); n=20000; b=lambda x: base64.b64encode(x).decode(); "
                "print(\"$pbkdf2-sha256$%d$%s$%s\" % (n, b(s), "
                "b(hashlib.pbkdf2_hmac(\"sha256\", sys.argv[1].encode(), s, n))))' PASSWORD")
                .arg(m_fileName));
    }
    return warnings;
}

} // namespace Spectrometer
