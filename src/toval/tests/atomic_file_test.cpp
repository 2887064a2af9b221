#include "toval/atomic_file.h"

#include "support/file_size_limit.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>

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

TEST(AtomicFile, MissingFolderFails)
{
    QTemporaryDir dir;
    QString error;
    EXPECT_FALSE(
        Toval::writeFileAtomically(dir.filePath(QStringLiteral("no/state.yaml")), "x", &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
