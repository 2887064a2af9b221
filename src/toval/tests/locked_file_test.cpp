/*
 * Exercises Toval::LockedFile on real files: one writer at a time, truncation only under the lock,
 * the reasons given for failures, and whether the open file still stands at its name. Each test
 * gets a fresh temporary folder and one path in it. What was written is read back through a
 * separate QFile, so the checks see what reached the file and not what the writer still buffers.
 * Competing writers are two objects in one process, so the lock has to work between them and not
 * just between processes.
 */
#include "toval/locked_file.h"

#include "support/file_size_limit.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

class LockedFileTest : public ::testing::Test
{
protected:
    // An unreadable file yields a marker text, so that a comparison fails visibly and is not
    // mistaken for an empty file.
    QByteArray contents() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
    }

    // A failed ASSERT leaves only this helper; the calling test goes on.
    void writeContents(const QByteArray &data) const
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(data), data.size());
    }

    // Must stay declared before path, whose initialiser uses it: members are initialised in order
    // of declaration.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("20240305.rawdata"));
};

TEST_F(LockedFileTest, AppendsFlushedLines)
{
    writeContents("# Tessaro raw data\n");
    Toval::LockedFile file;
    QString error;
    ASSERT_TRUE(file.open(path, QIODevice::Append | QIODevice::Text, &error))
        << error.toStdString();
    EXPECT_TRUE(file.isOpen());
    EXPECT_EQ(file.fileName(), path);
    ASSERT_TRUE(file.write("line 1\n"));
    ASSERT_TRUE(file.flush());
    EXPECT_EQ(contents(), "# Tessaro raw data\nline 1\n");
    EXPECT_EQ(file.size(), 26);
}

TEST_F(LockedFileTest, SecondWriterInTheSameProcessIsRefused)
{
    Toval::LockedFile first;
    ASSERT_TRUE(first.open(path, QIODevice::Append));

    Toval::LockedFile second;
    QString error;
    EXPECT_FALSE(second.open(path, QIODevice::Append, &error));
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(error, path + QStringLiteral(" is in use by another writer"));
    EXPECT_EQ(second.lastFailure(), Toval::LockedFile::Failure::Locked);
    EXPECT_FALSE(second.write("lost\n"));
}

TEST_F(LockedFileTest, RefusedTruncatingWriterLeavesTheContent)
{
    Toval::LockedFile first;
    ASSERT_TRUE(first.open(path, QIODevice::Append));
    ASSERT_TRUE(first.write("kept\n"));
    ASSERT_TRUE(first.flush());

    Toval::LockedFile second;
    // WriteOnly empties a file in Qt as it opens it. Here that has to wait for the lock, or the
    // refused writer would wipe what the first one wrote.
    EXPECT_FALSE(second.open(path, QIODevice::WriteOnly));
    EXPECT_EQ(contents(), "kept\n");
}

TEST_F(LockedFileTest, CloseReleasesTheLock)
{
    Toval::LockedFile first;
    ASSERT_TRUE(first.open(path, QIODevice::Append));
    ASSERT_TRUE(first.write("one\n"));
    // No flush() came before, so close() must also bring the buffered line to the file.
    first.close();
    EXPECT_FALSE(first.isOpen());

    Toval::LockedFile second;
    ASSERT_TRUE(second.open(path, QIODevice::Append));
    ASSERT_TRUE(second.write("two\n"));
    second.close();
    EXPECT_EQ(contents(), "one\ntwo\n");
}

TEST_F(LockedFileTest, DestructionReleasesTheLock)
{
    {
        // Never closed by hand: the end of this scope alone has to free the lock.
        Toval::LockedFile first;
        ASSERT_TRUE(first.open(path, QIODevice::Append));
    }
    Toval::LockedFile second;
    EXPECT_TRUE(second.open(path, QIODevice::Append));
}

TEST_F(LockedFileTest, WriteOnlyTruncatesOnceLocked)
{
    writeContents("old content\n");
    Toval::LockedFile file;
    ASSERT_TRUE(file.open(path, QIODevice::WriteOnly));
    // Shorter than the old text (4 bytes against 12), so a file merely overwritten from its start
    // would show a leftover tail.
    ASSERT_TRUE(file.write("new\n"));
    file.close();
    EXPECT_EQ(contents(), "new\n");
}

TEST_F(LockedFileTest, MissingFolderIsAnErrorNamingThePath)
{
    const QString missing = dir.filePath(QStringLiteral("no/such/file.log"));
    Toval::LockedFile file;
    QString error;
    EXPECT_FALSE(file.open(missing, QIODevice::Append, &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Cannot open ") + missing + QStringLiteral(": ")))
        << error.toStdString();
    EXPECT_EQ(file.lastFailure(), Toval::LockedFile::Failure::Open);
    EXPECT_EQ(file.reason(), QStringLiteral("No such file or directory"));
}

TEST_F(LockedFileTest, ShortWriteFailsWithTheSystemsReasonAndCanBeCutBack)
{
    writeContents("# Tessaro raw data\n");
    Toval::LockedFile file;
    // Unbuffered, so that the system's refusal comes back from write() itself and not from a later
    // flush.
    ASSERT_TRUE(file.open(path, QIODevice::Append | QIODevice::Unbuffered));
    {
        // Room for 4 of the 10 bytes: the system takes part of the line, then refuses the rest.
        const TestSupport::FileSizeLimit limit(23);
        ASSERT_TRUE(limit.isActive());
        EXPECT_FALSE(file.write("0123456789"));
    }
    EXPECT_EQ(file.reason(), QStringLiteral("File too large"));
    EXPECT_EQ(contents(), "# Tessaro raw data\n0123");

    // Cuts off the partial "0123" so that the next line follows the header. The size limit has to
    // be gone by now: 19 + 5 bytes make 24, one more than it allowed.
    ASSERT_TRUE(file.truncate(19));
    ASSERT_TRUE(file.write("line\n"));
    EXPECT_EQ(contents(), "# Tessaro raw data\nline\n");
}

} // namespace

namespace {

TEST_F(LockedFileTest, NamesThatAreNoRegularFileAreRefusedByWhatTheyAre)
{
    // Never created, so the link dangles. An open for appending that followed it would create this
    // file, which the check after the opens would notice.
    const QString target = dir.filePath(QStringLiteral("target"));
    struct Case
    {
        const char *name;
        // Run inside the loop, because the three entries take turns at the same path.
        std::function<bool()> make;
        QString reason;
    };
    const Case cases[] = {
        {"link", [&] { return QFile::link(target, path); }, "it is a link, not a regular file"},
        {"named_pipe", [&] { return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0; },
         "it is a pipe, not a regular file"},
        {"folder", [&] { return QDir().mkdir(path); }, "it is a folder, not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        // A plain write-only open of a pipe without a reader can block, while a read-write open on
        // Linux does not, so both ways in must end in the refusal.
        for (const QIODevice::OpenMode mode :
             {QIODevice::OpenMode(QIODevice::Append), QIODevice::ReadWrite | QIODevice::Append}) {
            Toval::LockedFile file;
            QString error;
            EXPECT_FALSE(file.open(path, mode, &error));
            EXPECT_EQ(file.lastFailure(), Toval::LockedFile::Failure::NotRegular);
            EXPECT_EQ(error, QStringLiteral("Cannot open %1: %2").arg(path, c.reason));
        }
        EXPECT_FALSE(QFile::exists(target));
        // remove() takes away the link or the pipe but fails on a folder, which rmdir() then
        // removes.
        ASSERT_TRUE(QFile::remove(path) || QDir().rmdir(path));
    }
}

TEST_F(LockedFileTest, KnowsWhenItsNameNoLongerNamesIt)
{
    Toval::LockedFile file;
    ASSERT_TRUE(file.open(path, QIODevice::ReadWrite | QIODevice::Append));
    ASSERT_TRUE(file.write("line\n"));
    EXPECT_EQ(file.place(), Toval::LockedFile::Place::AtPath);
    QByteArray read;
    // Asks for 10 bytes from offset 1 of a 5-byte file: the 4 that are there count as success.
    ASSERT_TRUE(file.readAt(1, 10, &read));
    EXPECT_EQ(read, "ine\n");

    ASSERT_TRUE(QFile::rename(path, path + QStringLiteral(".old")));
    EXPECT_EQ(file.place(), Toval::LockedFile::Place::Gone);
    // A link at the name to the very file is not the file at its name either.
    ASSERT_TRUE(QFile::link(path + QStringLiteral(".old"), path));
    EXPECT_EQ(file.place(), Toval::LockedFile::Place::Gone);
    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::rename(path + QStringLiteral(".old"), path));
    // The answer is worked out anew at each call: having been Gone is not remembered once the file
    // is back.
    EXPECT_EQ(file.place(), Toval::LockedFile::Place::AtPath);
    ASSERT_TRUE(QFile::remove(path));
    EXPECT_EQ(file.place(), Toval::LockedFile::Place::Gone);
}

} // namespace
