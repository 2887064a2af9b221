#pragma once

// Users of TCP logins read from a users file: one "name:password" line per user, where the
// password may be a "$pbkdf2-sha256$..." hash. The file is read anew at every lookup, so edits
// take effect at the next login.

#include "remoteserver/user_info_source.h"

namespace Spectrometer {

class FileUserInfoSource final : public UserInfoSource
{
public:
    // Longest line read, line end included; a longer line is skipped whole.
    static constexpr int kMaxLineBytes = 999;
    // Largest users file read: thousands of entries. Anything else at the name (a larger file,
    // a pipe, a device) is refused as the file not opened.
    static constexpr qint64 kMaxFileBytes = 1 << 20;

    explicit FileUserInfoSource(const QString &fileName);

    // The first line whose name equals `user` byte for byte; lines without exactly one colon
    // are skipped; every entry counts as an account. Throws UserInfoException when the file cannot
    // be opened or is not a regular file of at most kMaxFileBytes.
    Spectrometer::UserInfo lookup(const QByteArray &user) override;

    // Plain passwords (one text for the whole file), malformed hashes and empty passwords.
    QStringList startupWarnings() const override;

private:
    QString m_fileName;
};

} // namespace Spectrometer
