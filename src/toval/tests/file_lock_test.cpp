#include "toval/file_lock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdio>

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

// Another writer rewrites the file again and again, each rewrite (lock, replace by rename,
// unlock) shorter than the timeout but all of them far longer: the waiter waits them out, as
// each finished rewrite shows the other is not stuck; one that never stops is given up on.
TEST(FileLock, WaitsOutABurstOfRewritesButNotAnEndlessOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.comments"));
    const QByteArray native = QFile::encodeName(path);
    const QByteArray temporary = QFile::encodeName(dir.filePath(QStringLiteral("a.tmp")));
    const auto rewrite = [&] {
        const Toval::FileLock lock(path, 1000);
        ASSERT_TRUE(lock.isLocked());
        QFile(QString::fromLocal8Bit(temporary)).open(QIODevice::WriteOnly);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(std::rename(temporary.constData(), native.constData()), 0);
    };
    using Clock = std::chrono::steady_clock;
    for (const int burstMs : {800, 3000}) {
        SCOPED_TRACE(burstMs);
        std::atomic<bool> started{false};
        std::thread other([&] {
            const auto end = Clock::now() + std::chrono::milliseconds(burstMs);
            while (Clock::now() < end) {
                rewrite();
                started = true;
            }
        });
        while (!started) {
            std::this_thread::yield();
        }
        bool locked = false;
        bool timedOut = false;
        {
            const Toval::FileLock waiter(path, 200);
            locked = waiter.isLocked();
            timedOut = waiter.timedOut();
        }
        other.join();
        if (burstMs == 800) {
            EXPECT_TRUE(locked);
        } else {
            EXPECT_TRUE(timedOut) << "gave up before the rewrites ended";
        }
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
