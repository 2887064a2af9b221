#include "toval/file_lock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

TEST(FileLock, CreatesTheFileAndRefusesASecondHolderUntilReleased)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.comments"));
    {
        const Toval::FileLock first(path, 0);
        ASSERT_TRUE(first.isLocked());
        EXPECT_TRUE(first.createdFile());
        EXPECT_TRUE(QFile::exists(path));

        const Toval::FileLock second(path, 20);
        EXPECT_FALSE(second.isLocked());
        EXPECT_TRUE(second.timedOut());
        EXPECT_FALSE(second.createdFile());
    }
    const Toval::FileLock again(path, 0);
    EXPECT_TRUE(again.isLocked());
    EXPECT_FALSE(again.createdFile());
}

TEST(FileLock, ReplacedFileIsLockedAnew)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.comments"));
    const QString other = dir.filePath(QStringLiteral("b.tmp"));
    const Toval::FileLock old(path, 0);
    ASSERT_TRUE(old.isLocked());
    // A writer renames its new version over the locked file: the old lock no longer guards it.
    QFile(other).open(QIODevice::WriteOnly);
    ASSERT_EQ(::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()),
              0);
    const Toval::FileLock fresh(path, 0);
    EXPECT_TRUE(fresh.isLocked());
}

// Another writer rewrites the file again and again for longer than the timeout, each new version
// locked before it is renamed into place, so that the file at the path is never free while it
// writes: the waiter waits out a burst, as each finished rewrite shows the other is not stuck,
// but gives up on one that does not end.
TEST(FileLock, WaitsOutABurstOfRewritesButNotAnEndlessOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.comments"));
    const QByteArray native = QFile::encodeName(path);
    const QByteArray temporary = QFile::encodeName(dir.filePath(QStringLiteral("a.tmp")));
    using Clock = std::chrono::steady_clock;
    struct Case
    {
        int burstMs;
        int timeoutMs;
        bool locked;
    };
    // The endless burst outlasts ten timeouts; the other is three timeouts long.
    for (const Case c : {Case{1500, 500, true}, Case{3000, 100, false}}) {
        SCOPED_TRACE(c.burstMs);
        std::atomic<bool> started{false};
        std::thread other([&] {
            const auto end = Clock::now() + std::chrono::milliseconds(c.burstMs);
            int held = -1;
            while (Clock::now() < end) {
                const int fd = ::open(temporary.constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::flock(fd, LOCK_EX), 0);
                ASSERT_EQ(std::rename(temporary.constData(), native.constData()), 0);
                if (held >= 0) {
                    ::close(held);
                }
                held = fd;
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ::close(held);
        });
        while (!started) {
            std::this_thread::yield();
        }
        const Toval::FileLock waiter(path, c.timeoutMs);
        other.join();
        EXPECT_EQ(waiter.isLocked(), c.locked);
        EXPECT_EQ(waiter.timedOut(), !c.locked);
    }
}

TEST(FileLock, MissingFolderIsAnOpenFailure)
{
    QTemporaryDir dir;
    const Toval::FileLock lock(dir.filePath(QStringLiteral("missing/a.comments")), 0);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(lock.timedOut());
    EXPECT_FALSE(lock.errorString().isEmpty());
}

} // namespace
