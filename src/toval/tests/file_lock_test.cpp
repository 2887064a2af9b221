#include "toval/file_lock.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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

TEST(FileLock, MissingFolderIsAnOpenFailure)
{
    QTemporaryDir dir;
    const Toval::FileLock lock(dir.filePath(QStringLiteral("missing/a.comments")), 0);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(lock.timedOut());
    EXPECT_FALSE(lock.errorString().isEmpty());
}

} // namespace
