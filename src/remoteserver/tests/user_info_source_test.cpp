/*
 * Checks how a user's stored password is found and compared, for a source that reads
 * "name:password" lines from a file and for one that holds a single pair in memory. A table of
 * file contents covers the line format and both kinds of entry, plain and hashed. Further tests
 * cover the work a login check costs, files that cannot be read, and the warnings given at
 * startup. Tests that need a file write it into a temporary folder of their own, which must
 * outlive the source because lookups read the file again.
 */
#include "remoteserver/file_user_info_source.h"
#include "remoteserver/user_info_source.h"

#include "remoteserver/errors.h"
#include "support/error_message.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

using namespace Spectrometer;

// PBKDF2-HMAC-SHA256 of "secret", salt "0123456789abcdef", 1000 iterations, from Python's
// hashlib.pbkdf2_hmac.
const QByteArray kSecretHash = "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg==$"
                               "tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8=";
// The same in the unpadded form with "." for "+" that password tools also write.
const QByteArray kSecretHashDotted = "$pbkdf2-sha256$1000$MDEyMzQ1Njc4OWFiY2RlZg$"
                                     "tiKWHy4FAGCWE8gn6GtKhaxD2OeeAUUWXFT/p1aaNl8";

// Writes to the same name in the folder each time, so a second call replaces the content under the
// path an existing source already holds. The file is closed on return, before the caller can read
// it. If it cannot be opened, the path comes back empty.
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

// The rows with hashes copy constants set up at run time, so the table has to stand below them in
// this file. For the length limit, "zed:" and 995 bytes make 999, just as "u:" and 997 bytes do in
// the last row: a reader that cut the overlong line there would go on with "eve:tail" and admit
// eve.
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
    // A row may be refused because no entry is found or because the entry does not match; the
    // table does not tell these apart, so both count as not admitted.
    EXPECT_EQ(info.found && passwordMatches(info.password, c.password), c.admitted);
    if (info.found) {
        EXPECT_EQ(info.user, c.user);
    }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, UsersFile, ::testing::ValuesIn(kUsersFileCases),
                         [](const auto &p) { return std::string(p.param.name); });

// With equal work for every name, the time a login takes does not tell whether the user exists or
// how the password is stored.
TEST(FileUserInfoSource, EveryCheckCostsAsMuchAsTheCostliestEntryWhateverTheUser)
{
    QTemporaryDir dir;
    // 30,000 iterations of a 64-byte hash: two SHA-256 blocks each, 60,000 in all, the costliest
    // entry. Over the cap, an entry is malformed and costs nothing of its own.
    const QByteArray heavy = "$pbkdf2-sha256$30000$MDEy$" + QByteArray(64, 'h').toBase64();
    // The 32 bytes are a full SHA-256 block, so the iteration count, one above the cap, is what
    // makes this entry malformed.
    const QByteArray overCap = "$pbkdf2-sha256$" + QByteArray::number(kMaxHashIterations + 1) +
                               "$MDEy$" + QByteArray(32, 'h').toBase64();
    EXPECT_FALSE(hashedPasswordProblem(overCap).isEmpty());
    FileUserInfoSource source(writeFile(dir, "bob:plain\nerin:" + kSecretHash +
                                                 "\nmal:$pbkdf2-sha256$x$y$z\nheavy:" + heavy +
                                                 "\nhuge:" + overCap + "\n"));
    struct Check
    {
        const char *user;
        const char *password;
        bool admitted;
    };
    const Check checks[] = {
        {"mallory", "plain", false}, {"bob", "plain", true},      {"bob", "Plain", false},
        {"erin", "secret", true},    {"erin", "Secret", false},   {"mal", "x", false},
        {"heavy", "h", false},       {"huge", "anything", false},
    };
    for (const Check &c : checks) {
        SCOPED_TRACE(c.user);
        const UserInfo info = source.lookup(c.user);
        // The cost belongs to the whole file: bob's plain password and the unknown mallory are
        // charged for heavy's 30,000 times 2 blocks as well.
        EXPECT_EQ(info.checkCost, 60'000);
        const LoginCheck check = checkLogin(info, c.password);
        EXPECT_EQ(check.admitted, c.admitted);
        EXPECT_EQ(check.work, 60'000);
    }
    // Cheap entries alone: every check costs the standard work, the setup's password too.
    FileUserInfoSource cheap(writeFile(dir, "bob:plain\nerin:" + kSecretHash + "\n"));
    SimpleUserInfoSource simple(QStringLiteral("guest"), QStringLiteral("pw"));
    // The hash here costs 1000 iterations of one block, yet the standard cost is expected, so that
    // cost acts as a floor which only a dearer entry raises. The list holds the results by value
    // and lives as long as the loop, so the reference stays valid.
    for (const UserInfo &info : {cheap.lookup("nobody"), cheap.lookup("bob"), cheap.lookup("erin"),
                                 simple.lookup("guest"), simple.lookup("nobody")}) {
        SCOPED_TRACE(info.user.toStdString());
        EXPECT_EQ(checkLogin(info, "wrong").work, kStandardCheckCost);
    }
}

TEST(FileUserInfoSource, ReadsTheFileAnewAtEveryLookup)
{
    QTemporaryDir dir;
    FileUserInfoSource source(writeFile(dir, "ann:old\n"));
    EXPECT_TRUE(passwordMatches(source.lookup("ann").password, "old"));
    // The path is the one the source already has, so the new password must show without a new
    // source being built.
    writeFile(dir, "ann:new\n");
    EXPECT_TRUE(passwordMatches(source.lookup("ann").password, "new"));
}

TEST(FileUserInfoSource, MissingFileThrowsNamingIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("absent"));
    // Building a source on a missing file must not throw; the exception is expected from lookup(),
    // which opens the file.
    FileUserInfoSource source(path);
    EXPECT_EQ(TestSupport::messageOf<UserInfoException>([&] { source.lookup("ann"); }),
              QStringLiteral("Unable to open user-password file '%1': No such file or directory")
                  .arg(path));
}

// Only a regular file of bounded size is read, and opening never waits: a link to /dev/zero
// kept a login thread reading for ever, and a pipe blocked it in the open.
TEST(FileUserInfoSource, RefusesWhatIsNotABoundedRegularFile)
{
    QTemporaryDir dir;
    const QString zero = dir.filePath(QStringLiteral("zero"));
    // The path is a symbolic link, but the reason expected below names a device: what counts is
    // the target, not the link.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), zero));
    const QString pipe = dir.filePath(QStringLiteral("pipe"));
    // Nothing opens the other end, so an open that waits for a writer would hang this test instead
    // of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString large = writeFile(dir, "ann:plain\n" + QByteArray(1 << 20, '#') + "\n");

    struct Case
    {
        QString path;
        QString reason;
    };
    const Case cases[] = {
        {zero, QStringLiteral("it is a device, not a regular file")},
        {pipe, QStringLiteral("it is a pipe, not a regular file")},
        {folder, QStringLiteral("it is a folder, not a regular file")},
        // "ann:plain\n", 2^20 bytes and a line feed.
        {large, QStringLiteral("it holds 1048587 bytes, more than the 1048576 that may be read")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const QString message =
            QStringLiteral("Unable to open user-password file '%1': %2").arg(c.path, c.reason);
        FileUserInfoSource source(c.path);
        EXPECT_EQ(TestSupport::messageOf<UserInfoException>([&] { source.lookup("ann"); }),
                  message);
        // The same text that lookup() throws comes back here as the only warning, without an
        // exception.
        EXPECT_EQ(source.startupWarnings(), QStringList{message});
    }
}

TEST(FileUserInfoSource, WarnsOnceAboutPlainPasswordsAndPerLineAboutUnusableOnes)
{
    QTemporaryDir dir;
    const QString path =
        writeFile(dir, "a:one\nb:two\nc:" + kSecretHash + "\nd:\ne:$pbkdf2-sha256$0$MDEy$tiKW\n");
    const QStringList warnings = FileUserInfoSource(path).startupWarnings();
    // An ASSERT, because the checks below index the list up to 2.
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
    // The password is compared as UTF-8 bytes, in which "ä" takes two; a plain ASCII password
    // would not show a wrong encoding.
    EXPECT_TRUE(passwordMatches(info.password, QStringLiteral("pässword").toUtf8()));
    EXPECT_FALSE(source.lookup("Guest").found);
}

TEST(SimpleUserInfoSource, EmptyPasswordAdmitsNobody)
{
    SimpleUserInfoSource source(QStringLiteral("guest"), QString());
    EXPECT_FALSE(source.canAuthenticate());
    // The name matches, yet the user counts as not found: an empty password makes the source
    // behave as if it had no user.
    EXPECT_FALSE(source.lookup("guest").found);
}

} // namespace
