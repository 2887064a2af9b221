#include "toval/atomic_file.h"

#include "support/fault_disk.h"
#include "support/file_size_limit.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(AtomicFile, ReplacesTheWholeContent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.yaml"));
    ASSERT_TRUE(Toval::writeFileAtomically(path, "first version, longer\n"));
    ASSERT_TRUE(Toval::writeFileAtomically(path, "second\n"));
    EXPECT_EQ(contentOf(path), "second\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("state.yaml")});
}

TEST(AtomicFile, ShortWriteKeepsTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("state.yaml"));
    ASSERT_TRUE(Toval::writeFileAtomically(path, "old\n"));

    // A buffered QSaveFile would commit the first 16 bytes.
    QString error;
    bool written = true;
    {
        const TestSupport::FileSizeLimit limit(16);
        ASSERT_TRUE(limit.isActive());
        written = Toval::writeFileAtomically(path, QByteArray(100, 'x'), &error);
    }

    EXPECT_FALSE(written);
    // The write's own reason (as a full disk's would be), not that of the cancel after it.
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(contentOf(path), "old\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("state.yaml")});
}

// A disk that takes the bytes and then fails to keep them: its sync, its close (a share reports
// a write it lost there) or the rename fails. The old file stays whole and the reason is said.
TEST(AtomicFile, AFailedSyncCloseOrRenameKeepsTheOldFile)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    const QString path = disk.path() + QStringLiteral("/values.state");
    const QString behind = disk.backingPath() + QStringLiteral("/values.state");
    ASSERT_TRUE(Toval::writeFileAtomically(path, "old\n"));
    for (const FaultDisk::Call call :
         {FaultDisk::Call::Fsync, FaultDisk::Call::Flush, FaultDisk::Call::Rename}) {
        SCOPED_TRACE(FaultDisk::callName(call));
        disk.clearRules();
        const int rule = disk.inject(call, FaultDisk::Fault::Eio, 1);
        QString error;
        EXPECT_FALSE(Toval::writeFileAtomically(path, "new and longer\n", &error));
        EXPECT_GE(disk.seen(rule), 1U);
        EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(EIO)));
        EXPECT_EQ(contentOf(behind), "old\n");
        EXPECT_EQ(QDir(disk.backingPath()).entryList(QDir::Files),
                  QStringList{QStringLiteral("values.state")});
    }
    disk.clearRules();
    EXPECT_TRUE(Toval::writeFileAtomically(path, "new\n"));
    EXPECT_EQ(contentOf(behind), "new\n");
}

TEST(AtomicFile, MissingFolderFails)
{
    QTemporaryDir dir;
    QString error;
    EXPECT_FALSE(
        Toval::writeFileAtomically(dir.filePath(QStringLiteral("no/state.yaml")), "x", &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST(AtomicFile, ReplacesNothingButARegularFile)
{
    QTemporaryDir dir;
    const QString pipe = dir.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = dir.filePath(QStringLiteral("folder"));
    ASSERT_TRUE(QDir().mkdir(folder));
    // A link to a device: the writer would put its file where the device stands. Root may write
    // in /dev, so there the test's own device stands in for the system's.
    const QString device = dir.filePath(QStringLiteral("zero"));
    if (::geteuid() == 0) {
        ASSERT_EQ(::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 5)), 0);
    } else {
        ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), device));
    }
    const QString linkToDevice = dir.filePath(QStringLiteral("state"));
    ASSERT_TRUE(QFile::link(device, linkToDevice));

    const struct
    {
        QString path;
        const char *reason;
    } cases[] = {{pipe, "it is a pipe, not a regular file"},
                 {folder, "it is a folder, not a regular file"},
                 {linkToDevice, "it is a device, not a regular file"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        struct stat before = {};
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &before), 0);
        QString error;
        EXPECT_FALSE(Toval::writeFileAtomically(c.path, "x\n", &error));
        EXPECT_EQ(error, QLatin1String(c.reason));
        struct stat after = {};
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }

    // A link to a regular file is followed, as before: the file it points to is replaced.
    const QString target = dir.filePath(QStringLiteral("target"));
    ASSERT_TRUE(Toval::writeFileAtomically(target, "old\n"));
    const QString link = dir.filePath(QStringLiteral("link"));
    ASSERT_TRUE(QFile::link(target, link));
    ASSERT_TRUE(Toval::writeFileAtomically(link, "new\n"));
    EXPECT_EQ(contentOf(target), "new\n");
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);
}

} // namespace
