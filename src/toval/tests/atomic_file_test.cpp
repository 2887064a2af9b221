#include "toval/atomic_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>

#include <sys/resource.h>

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

    // A file-size limit cuts the write short, for root as well; a buffered QSaveFile would
    // commit the first 16 bytes.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved;
    tiny.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    QString error;
    const bool written = Toval::writeFileAtomically(path, QByteArray(100, 'x'), &error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(written);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contentOf(path), "old\n");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("state.yaml")});
}

TEST(AtomicFile, MissingFolderFails)
{
    QTemporaryDir dir;
    QString error;
    EXPECT_FALSE(Toval::writeFileAtomically(dir.filePath(QStringLiteral("no/state.yaml")), "x",
                                            &error));
    EXPECT_FALSE(error.isEmpty());
}

} // namespace
