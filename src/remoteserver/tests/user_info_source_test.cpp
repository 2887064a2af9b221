#include "remoteserver/file_user_info_source.h"
#include "remoteserver/user_info_source.h"

#include "remoteserver/errors.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

using namespace Spectrometer;

// PBKDF2-HMAC-SHA256 of "secret", salt "0123456789abcdef", 1000 iterations, from Python's
// hashlib.pbkdf2_hmac.
const QByteArray kSecretHash = "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$"
                               "tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8=";
// The same in the unpadded form with "." for "+" that password tools also write.
const QByteArray kSecretHashDotted = "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$"
                                     "tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8";

QString writeFile(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("users"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return {};
    }
    file.write(content);
    return path;
}

struct UsersFileCase
{
    const char *name;
    QByteArray content;
    QByteArray user;
    QByteArray password;
    bool admitted;
};

const UsersFileCase kUsersFileCases[] = {
    {"plain_with_windows_line_end", "alice:s3cret\r\n", "alice", "s3cret", true},
    {"line_end_is_not_part_of_password", "alice:s3cret\r\n", "alice", "s3cret\r", false},
    {"names_compare_byte_for_byte", "alice:s3cret\n", "Alice", "s3cret", false},
    {"spaces_next_to_colon_stay", "bob :pw\n", "bob ", "pw", true},
    {"two_colons_skipped_later_line_matches", "bob:a:b\nbob:right\n", "bob", "right", true},
    {"two_colons_never_match", "bob:a:b\n", "bob", "a:b", false},
    {"first_of_two_lines_counts", "carol:first\ncarol:second\n", "carol", "first", true},
    {"second_of_two_lines_ignored", "carol:first\ncarol:second\n", "carol", "second", false},
    {"blank_lines_do_not_end_search", "x:y\n\n   \r\ndave:pw", "dave", "pw", true},
    {"empty_password_admits_nobody", "guest:\n", "guest", "", false},
    {"colon_alone_admits_nobody", ":\n", "", "", false},
    {"double_colon_skipped", "::\n", "", ":", false},
    {"hashed", "erin:" + kSecretHash + "\n", "erin", "secret", true},
    {"hashed_wrong_password", "erin:" + kSecretHash + "\n", "erin", "Secret", false},
    {"hashed_is_not_compared_as_text", "erin:" + kSecretHash + "\n", "erin", kSecretHash, false},
    {"hashed_dotted_unpadded", "erin:" + kSecretHashDotted + "\n", "erin", "secret", true},
    {"malformed_hash_admits_nobody", "erin:$pbkdf2-sha256$many$MDEy$tiKW\n", "erin", "secret",
     false},
    // The part after the limit would read as a line of its own if the line were cut.
    {"overlong_line_skipped_whole",
     QByteArray("zed:") + QByteArray(995, 'x') + "eve:tail\nfrank:ok\n", "eve", "tail", false},
    {"line_after_overlong_line_read", QByteArray("zed:") + QByteArray(1995, 'x') + "\nfrank:ok\n",
     "frank", "ok", true},
    {"line_of_exactly_the_limit_read", "u:" + QByteArray(997, 'p') + "\r\n", "u",
     QByteArray(997, 'p'), true},
};

class UsersFile : public ::testing::TestWithParam<UsersFileCase>
{
};

TEST_P(UsersFile, AdmitsOnlyTheStoredPassword)
{
    const UsersFileCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FileUserInfoSource source(writeFile(dir, c.content));
    const UserInfo info = source.lookup(c.user);
    EXPECT_EQ(info.found && passwordMatches(info.password, c.password), c.admitted);
    if (info.found) {
        EXPECT_EQ(info.user, c.user);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, UsersFile, ::testing::ValuesIn(kUsersFileCases),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(FileUserInfoSource, UnknownUserGetsADecoyThatCostsAsMuchAndAdmitsNobody)
{
    QTemporaryDir dir;
    FileUserInfoSource plain(writeFile(dir, "bob:plain\n"));
    const UserInfo unknown = plain.lookup("mallory");
    EXPECT_FALSE(unknown.found);
    EXPECT_TRUE(unknown.password.isEmpty());
    // Plain text is hashed once, whatever it is, so any plain decoy costs the same.
    EXPECT_EQ(unknown.decoy, QByteArray("-"));
    // The costliest entry of the file sets the decoy.
    FileUserInfoSource hashed(writeFile(dir, "bob:plain\nerin:" + kSecretHash + "\nx:y\n"));
    const QByteArray decoy = hashed.lookup("mallory").decoy;
    // The same iterations and hash size as the stored entry.
    const QList<QByteArray> stored = kSecretHash.split('$');
    const QList<QByteArray> parts = decoy.split('$');
    ASSERT_EQ(parts.size(), stored.size());
    EXPECT_EQ(parts[2], stored[2]);
    EXPECT_EQ(QByteArray::fromBase64(parts[4]).size(), QByteArray::fromBase64(stored[4]).size());
    EXPECT_TRUE(hashedPasswordProblem(decoy).isEmpty());
    for (const QByteArray &password : {QByteArray(), QByteArray("Secret"), QByteArray("secret")}) {
        EXPECT_FALSE(passwordMatches(decoy, password));
    }
    EXPECT_TRUE(hashed.lookup("erin").decoy.isEmpty());
    EXPECT_FALSE(SimpleUserInfoSource(QStringLiteral("guest"), QStringLiteral("pw"))
                     .lookup("nobody")
                     .decoy.isEmpty());
}

TEST(FileUserInfoSource, ReadsTheFileAnewAtEveryLookup)
{
    QTemporaryDir dir;
    FileUserInfoSource source(writeFile(dir, "ann:old\n"));
    EXPECT_TRUE(passwordMatches(source.lookup("ann").password, "old"));
    writeFile(dir, "ann:new\n");
    EXPECT_TRUE(passwordMatches(source.lookup("ann").password, "new"));
}

TEST(FileUserInfoSource, MissingFileThrowsNamingIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("absent"));
    FileUserInfoSource source(path);
    try {
        source.lookup("ann");
        FAIL() << "no exception";
    } catch (const UserInfoException &e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Unable to open user-password file '%1': No such file or "
                                 "directory")
                      .arg(path));
    }
}

TEST(FileUserInfoSource, WarnsOnceAboutPlainPasswordsAndPerLineAboutUnusableOnes)
{
    QTemporaryDir dir;
    const QString path =
        writeFile(dir, "a:one\nb:two\nc:" + kSecretHash + "\nd:\ne:$pbkdf2-sha256$0$MDEy$tiKW\n");
    const QStringList warnings = FileUserInfoSource(path).startupWarnings();
    ASSERT_EQ(warnings.size(), 3) << warnings.join('\n').toStdString();
    EXPECT_TRUE(warnings[0].startsWith(
        QStringLiteral("User-password file '%1' holds passwords in plain text.").arg(path)));
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("$pbkdf2-sha256$<iterations>$<salt>$<hash>")));
    EXPECT_EQ(warnings[1], QStringLiteral("User-password file '%1', line 4: the password is "
                                          "empty, so this user cannot log in")
                               .arg(path));
    EXPECT_TRUE(warnings[2].startsWith(
        QStringLiteral("User-password file '%1', line 5: malformed password hash").arg(path)));

    EXPECT_TRUE(
        FileUserInfoSource(writeFile(dir, "c:" + kSecretHash + "\n")).startupWarnings().isEmpty());
}

TEST(SimpleUserInfoSource, KnowsOneUserByExactName)
{
    SimpleUserInfoSource source(QStringLiteral("guest"), QStringLiteral("pässword"));
    EXPECT_TRUE(source.canAuthenticate());
    const UserInfo info = source.lookup("guest");
    EXPECT_TRUE(info.found);
    EXPECT_TRUE(passwordMatches(info.password, QStringLiteral("pässword").toUtf8()));
    EXPECT_FALSE(source.lookup("Guest").found);
}

TEST(SimpleUserInfoSource, EmptyPasswordAdmitsNobody)
{
    SimpleUserInfoSource source(QStringLiteral("guest"), QString());
    EXPECT_FALSE(source.canAuthenticate());
    EXPECT_FALSE(source.lookup("guest").found);
}

} // namespace
