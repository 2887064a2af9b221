/*
 * Drives FileLock on real files in temporary folders and checks its three results, Locked, Busy
 * and Failed, with the error text that goes with them. Competition comes from a second FileLock in
 * the same process or from OtherWriter, which takes flock on a descriptor of its own. A waiter
 * told Busy can compare busyFileId between tries to see whether the path now names another file.
 * The tables of cases give each path a fresh FileLock and the exact message expected. The last
 * test repeats such refusals with the file access of another account and is skipped where that
 * cannot be had.
 */
#include "toval/file_lock.h"

#include "support/foreign_account.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Toval::FileLock;

// Another writer's lock: its own open file, as another program's would be.
class OtherWriter
{
public:
    explicit OtherWriter(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT, 0644))
    {
        // LOCK_NB makes flock fail at once when the file is taken, so a test cannot hang here. If
        // the open failed, flock is not called and the result stays false.
        m_locked = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    // Closing the only descriptor of this open file also drops its flock, so the lock lasts as
    // long as the object.
    ~OtherWriter() { ::close(m_fd); }
    // A copy would hold the same descriptor number, and whichever object died first would close it
    // and end the lock for both.
    OtherWriter(const OtherWriter &) = delete;
    OtherWriter &operator=(const OtherWriter &) = delete;
    [[nodiscard]] bool isLocked() const { return m_locked; }

private:
    int m_fd = -1;
    bool m_locked = false;
};

TEST(FileLock, CreatesTheFileAndFindsItBusyWhileAnotherWriterHoldsIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.comments"));
    {
        // The inner block ends the life of both locks before the last try, which then meets an
        // existing file that nobody holds.
        FileLock first;
        ASSERT_EQ(first.tryLock(path), FileLock::Result::Locked);
        EXPECT_TRUE(first.createdFile());
        EXPECT_TRUE(QFile::exists(path));

        FileLock second;
        EXPECT_EQ(second.tryLock(path), FileLock::Result::Busy);
        EXPECT_FALSE(second.isLocked());
        // The file was there already when the second lock tried, so the second must not claim to
        // have made it.
        EXPECT_FALSE(second.createdFile());
        EXPECT_EQ(second.errorString(), QStringLiteral("the file stays locked by another writer"));
    }
    FileLock again;
    EXPECT_EQ(again.tryLock(path), FileLock::Result::Locked);
    // The file outlives the lock that made it: this try gets the lock but finds the file in place.
    EXPECT_FALSE(again.createdFile());
}

TEST(FileLock, ReadsTheLockedFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.comments"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 100,000 bytes plus the 5 of the ending make 100,005, so a reading that stops after one small
    // block would lose the "end" line and fail the comparison.
    const QByteArray content = QByteArray(100'000, 'x') + "\nend\n";
    file.write(content);
    // QFile buffers its writes; closing puts the whole content on disk before the lock reads it.
    file.close();
    FileLock lock;
    ASSERT_EQ(lock.tryLock(path), FileLock::Result::Locked);
    bool ok = false;
    EXPECT_EQ(lock.readAll(&ok), content);
    EXPECT_TRUE(ok);
}

// A writer renames its new version over the file it holds: the old lock no longer guards the
// path, and a busy new version is told from the old one still held.
TEST(FileLock, ANewVersionOfTheFileIsToldFromTheOldOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.comments"));
    const QString other = dir.filePath(QStringLiteral("b.tmp"));
    // rename swaps the name over in one step. The file replaced loses its name but lives on while
    // a descriptor is open on it.
    const auto replace = [&] {
        return ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData());
    };
    // Held to the end of the test, so the old file's inode cannot be freed and given to a newer
    // file, which could make two versions look alike.
    const OtherWriter old(path);
    ASSERT_TRUE(old.isLocked());
    FileLock waiter;
    ASSERT_EQ(waiter.tryLock(path), FileLock::Result::Busy);
    const QByteArray oldId = waiter.busyFileId();
    // A second try on the unchanged file must give the same id, or a waiter would take each retry
    // for a new version.
    ASSERT_EQ(waiter.tryLock(path), FileLock::Result::Busy);
    EXPECT_EQ(waiter.busyFileId(), oldId);

    // flock belongs to the open file, not to its name: once b.tmp is renamed over the path, this
    // lock guards the path.
    const OtherWriter next(other);
    ASSERT_TRUE(next.isLocked());
    ASSERT_EQ(replace(), 0);
    ASSERT_EQ(waiter.tryLock(path), FileLock::Result::Busy);
    EXPECT_NE(waiter.busyFileId(), oldId);

    // The last rename freed the name b.tmp, so this makes a new file that nobody locks. Renamed
    // over the path, it can be locked although both other writers still hold theirs.
    QFile(other).open(QIODevice::WriteOnly);
    ASSERT_EQ(replace(), 0);
    EXPECT_EQ(waiter.tryLock(path), FileLock::Result::Locked);
}

TEST(FileLock, OnlyAPlainFileIsLockedAndNoOpenBlocks)
{
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("precious"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("kept");
    file.close();
    ASSERT_TRUE(QFile::link(target, dir.filePath(QStringLiteral("link.comments"))));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("folder.comments")));
    // A plain open of a FIFO for reading or writing alone waits for the other end, and none ever
    // comes here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.comments"))).constData(),
                       0600),
              0);
    struct Case
    {
        const char *name;
        const char *file;
        const char *error;
    };
    // The last case shows that tryLock makes a missing file but not a missing folder.
    const Case cases[] = {
        {"symbolic_link", "link.comments", "it is a link, not a regular file"},
        {"folder", "folder.comments", "it is a folder, not a regular file"},
        {"fifo", "fifo.comments", "it is a pipe, not a regular file"},
        {"missing_folder", "missing/a.comments", "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileLock lock;
        EXPECT_EQ(lock.tryLock(dir.filePath(QLatin1String(c.file))), FileLock::Result::Failed);
        EXPECT_FALSE(lock.isLocked());
        EXPECT_EQ(lock.errorString(), QLatin1String(c.error));
    }
    // The link pointed at this file, so unchanged content shows that nothing was written or
    // truncated through the link.
    QFile kept(target);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("kept"));
}

// Faults met by a viewer of an ordinary account (nobody here) in a folder of another one.
TEST(FileLock, ForeignFilesAreRefusedAtOnceWithTheFirstReason)
{
    const QString unavailable = TestSupport::foreignAccountUnavailable();
    if (!unavailable.isEmpty()) {
        GTEST_SKIP() << unavailable.toStdString();
    }
    QTemporaryDir dir;
    // QTemporaryDir makes its folder for the owner alone. With 0755 the other account can reach
    // the names inside but cannot create any.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // Mode 0644 gives the other account no right to write, yet the expected reason is the pipe and
    // not the missing permission.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("fifo.comments"))).constData(),
                       0644),
              0);
    struct Case
    {
        const char *name;
        const char *file;
        const char *error;
    };
    const Case cases[] = {
        {"fifo_of_another_account", "fifo.comments", "it is a pipe, not a regular file"},
        {"missing_in_a_folder_it_cannot_write", "new.comments", "Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no case expects, so a callback that never ran cannot pass for a
        // refusal.
        FileLock::Result result = FileLock::Result::Locked;
        QString error;
        const QString path = dir.filePath(QLatin1String(c.file));
        const bool returned = TestSupport::runWithFileAccessOf(TestSupport::kNobody, [&] {
            FileLock lock;
            result = lock.tryLock(path);
            error = lock.errorString();
        });
        // Checked before the result and the text, which mean something only if the callback
        // finished.
        ASSERT_TRUE(returned) << "tryLock blocked";
        EXPECT_EQ(result, FileLock::Result::Failed);
        EXPECT_EQ(error, QLatin1String(c.error));
    }
}

} // namespace
