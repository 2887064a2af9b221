#include "remoteserver/file_user_info_source.h"

#include "remoteserver/errors.h"
#include "toval/regular_file.h"

#include <QFile>

#include <algorithm>
#include <functional>

namespace Spectrometer {

namespace {

QString openFailure(const QString &fileName, const QString &reason)
{
    return QStringLiteral("Unable to open user-password file '%1': %2").arg(fileName, reason);
}

// Opens the users file for reading; the failure's text when it cannot be read. The open never
// waits (a pipe at the name would block it until a writer came), and only a regular file of a
// bounded size is read: a device such as /dev/zero never ends and would hold the login's thread.
QString openUsersFile(QFile &file, const QString &fileName)
{
    file.setFileName(fileName);
    Toval::OpenOptions options;
    options.maxBytes = FileUserInfoSource::kMaxFileBytes;
    Toval::RegularFile opened = Toval::openRegularFile(fileName, options);
    if (!opened.isOpen() || !opened.moveInto(file, QIODevice::ReadOnly)) {
        return openFailure(fileName, opened.reason());
    }
    return {};
}

// Calls `visit` with each whole line of the file, trimmed, with its 1-based number. Lines longer
// than the limit are skipped whole, never read in pieces: a piece could look like an entry.
// Stops when `visit` returns false.
void forEachLine(QFile &file, const std::function<bool(const QByteArray &, int)> &visit)
{
    int number = 0;
    bool skipping = false;
    // A file that grows while it is read is read no further than the size allowed.
    while (file.pos() <= FileUserInfoSource::kMaxFileBytes) {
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
    QFile file;
    if (const QString failure = openUsersFile(file, m_fileName); !failure.isEmpty()) {
        throw UserInfoException(failure);
    }
    UserInfo info;
    info.accounts = 0;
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
        ++info.accounts;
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
    QFile file;
    if (const QString failure = openUsersFile(file, m_fileName); !failure.isEmpty()) {
        return {failure};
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
