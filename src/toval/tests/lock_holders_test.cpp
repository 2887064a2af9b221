/*
 * Checks how an entry's kind and a lock holder's right to write to it are judged, and that the
 * kernel's lock list leads back to this process. The first test makes real entries in a temporary
 * folder, takes each one's lstat result and then replaces owner, group and permission bits in
 * memory only, so every row of its table runs without chown or root. The second takes a real flock
 * and looks it up by device and inode.
 */
#include "toval/lock_holders.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Toval::LockHolder;

// A holder known from its status, of uid 1000 and gid 1000 with one more group, 2000.
LockHolder holderOf1000()
{
    LockHolder holder;
    holder.pid = 4711;
    holder.known = true;
    holder.uid = 1000;
    holder.gid = 1000;
    holder.groups = {2000};
    return holder;
}

TEST(LockHolders, KindAndWriteJudgementForEachKindOfEntry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("file"));
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    const QString link = dir.filePath(QStringLiteral("link"));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    QFile plain(file);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    ASSERT_TRUE(QFile::link(file, link));
    ASSERT_TRUE(QDir().mkdir(folder));

    const struct
    {
        QString path;
        const char *kind;
    } entries[] = {
        {file, "regular file"},
        {fifo, "named pipe"},
        {link, "symbolic link"},
        {folder, "directory"},
    };
    // Whose the entry is, its write bits, and what the holder of uid 1000 may do.
    const struct
    {
        const char *name;
        uid_t owner;
        gid_t group;
        mode_t bits;
        // Only the first class that fits the holder counts: owner, then group, then others. An
        // entry owned by 1000 with just the group and others bits is refused, although the
        // holder's group matches too.
        bool mayWrite;
    } cases[] = {
        {"owner_with_write_bit", 1000, 0, S_IWUSR, true},
        {"owner_without_write_bit", 1000, 1000, S_IWGRP | S_IWOTH, false},
        {"primary_group_with_write_bit", 0, 1000, S_IWGRP, true},
        {"other_group_with_write_bit", 0, 2000, S_IWGRP, true},
        {"group_member_with_only_others_bit", 0, 2000, S_IWUSR | S_IWOTH, false},
        {"stranger_with_group_bit", 0, 3000, S_IWUSR | S_IWGRP, false},
        {"stranger_with_others_bit", 0, 3000, S_IWOTH, true},
        {"no_write_bit", 0, 3000, 0, false},
    };
    for (const auto &entry : entries) {
        SCOPED_TRACE(entry.kind);
        struct stat info
        {
        };
        // lstat, not stat: following the link would report its target, a regular file.
        ASSERT_EQ(::lstat(QFile::encodeName(entry.path).constData(), &info), 0);
        EXPECT_EQ(Toval::fileKindName(info.st_mode), QString::fromLatin1(entry.kind));
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            info.st_uid = c.owner;
            info.st_gid = c.group;
            // Keeps the entry's type and drops the bits of the case before. The first row gives
            // 0444 with 0200 added, that is 0644.
            info.st_mode = (info.st_mode & S_IFMT) | S_IRUSR | S_IRGRP | S_IROTH | c.bits;
            LockHolder holder = holderOf1000();
            EXPECT_EQ(Toval::mayWrite(holder, info, false), c.mayWrite);
            // The benefit of the doubt: an access list, root, CAP_DAC_OVERRIDE, an unknown
            // holder.
            EXPECT_TRUE(Toval::mayWrite(holder, info, true));
            holder.capabilities = std::uint64_t(1) << 1;
            EXPECT_TRUE(Toval::mayWrite(holder, info, false));
            // Starts from a fresh holder, so that the capability set above cannot be what lets uid
            // 0 write.
            holder = holderOf1000();
            holder.uid = 0;
            EXPECT_TRUE(Toval::mayWrite(holder, info, false));
            EXPECT_TRUE(Toval::mayWrite(LockHolder{}, info, false));
        }
    }
    // Bare type bits are enough here, so no socket or device node has to be made.
    EXPECT_EQ(Toval::fileKindName(S_IFSOCK), QStringLiteral("socket"));
    EXPECT_EQ(Toval::fileKindName(S_IFCHR), QStringLiteral("character device"));
    EXPECT_EQ(Toval::fileKindName(S_IFBLK), QStringLiteral("block device"));
}

TEST(LockHolders, TheKernelNamesThisProcessAsTheHolderWithItsIds)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("held")));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct stat info
    {
    };
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_TRUE(Toval::flockHolders(info.st_dev, info.st_ino).empty());

    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // Asked while the descriptor is open, since closing it drops the lock. It is closed before the
    // assertions, so a failing one leaves no descriptor behind.
    const std::vector<LockHolder> holders = Toval::flockHolders(info.st_dev, info.st_ino);
    ::close(fd);
    ASSERT_EQ(holders.size(), 1U);
    EXPECT_EQ(holders.front().pid, qint64(::getpid()));
    ASSERT_TRUE(holders.front().known);
    EXPECT_EQ(holders.front().uid, ::geteuid());
    EXPECT_EQ(holders.front().gid, ::getegid());
}

} // namespace
