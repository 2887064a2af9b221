// The users file of TCP logins, which an administrator edits by hand: "name:password" lines,
// passwords in the clear or as "$pbkdf2-sha256$<iterations>$<salt>$<hash>", read anew at every
// login, and the warnings the server gives about it once at its start.
#include "fuzz/fuzz_support.h"

#include "remoteserver/errors.h"
#include "remoteserver/file_user_info_source.h"

#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString path = Fuzz::scratchDir() + QStringLiteral("/users");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 0;
    }
    file.write(Fuzz::bytes(data, size));
    file.close();

    Spectrometer::FileUserInfoSource users(path);
    (void)users.startupWarnings();
    // A user the seeds name, one no line can name, and the empty name.
    for (const QByteArray &user : {QByteArray("alice"), QByteArray("nobody\n"), QByteArray()}) {
        try {
            (void)users.lookup(user);
        } catch (const Spectrometer::UserInfoException &) {
        }
    }
    return 0;
}
