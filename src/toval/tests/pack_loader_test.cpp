#include "toval/pack_loader.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <private/qzipwriter_p.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <thread>
#include <vector>

namespace {

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

QString messageOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const Toval::PackLoaderError &e) {
        return e.message();
    }
    return QStringLiteral("<no PackLoaderError>");
}

// The same three files as a folder and as a zip archive, built fresh for each test.
class BothPacks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_dirPath = m_tmp.filePath(QStringLiteral("pack"));
        writeFile(m_dirPath + QStringLiteral("/a.txt"), "alpha");
        writeFile(m_dirPath + QStringLiteral("/sub/b.txt"), "beta");
        writeFile(m_dirPath + QStringLiteral("/sub/deeper/c.txt"), "gamma");

        m_zipPath = m_tmp.filePath(QStringLiteral("pack.zip"));
        QZipWriter zip(m_zipPath);
        zip.addFile(QStringLiteral("a.txt"), QByteArray("alpha"));
        zip.addDirectory(QStringLiteral("sub"));
        zip.addFile(QStringLiteral("sub/b.txt"), QByteArray("beta"));
        zip.addFile(QStringLiteral("sub/deeper/c.txt"), QByteArray("gamma"));
        zip.close();
        ASSERT_EQ(zip.status(), QZipWriter::NoError);
    }

    std::vector<std::shared_ptr<Toval::PackLoader>> packs()
    {
        return {Toval::openPack(m_dirPath), Toval::openPack(m_zipPath)};
    }

    QTemporaryDir m_tmp;
    QString m_dirPath;
    QString m_zipPath;
};

TEST_F(BothPacks, OpenPackChoosesTheVariantFromThePath)
{
    EXPECT_NE(dynamic_cast<Toval::DirPackLoader *>(Toval::openPack(m_dirPath).get()), nullptr);
    EXPECT_NE(dynamic_cast<Toval::ZipPackLoader *>(Toval::openPack(m_zipPath).get()), nullptr);
    EXPECT_TRUE(Toval::openPack(m_dirPath)->name.isEmpty());
}

TEST_F(BothPacks, FolderAndZipReadTheSameContent)
{
    for (const auto &pack : packs()) {
        SCOPED_TRACE(typeid(*pack).name());
        EXPECT_EQ(pack->readFile(QStringLiteral("a.txt")), QByteArray("alpha"));
        EXPECT_EQ(pack->readFile(QStringLiteral("sub/b.txt")), QByteArray("beta"));
        EXPECT_EQ(pack->readFile(QStringLiteral("sub/deeper/c.txt")), QByteArray("gamma"));
        EXPECT_EQ(pack->readFile(QStringLiteral("./sub/../a.txt")), QByteArray("alpha"));
        EXPECT_TRUE(pack->exists(QStringLiteral("sub/b.txt")));
        EXPECT_FALSE(pack->exists(QStringLiteral("missing.txt")));
        EXPECT_FALSE(pack->exists(QStringLiteral("A.TXT"))) << "lookups are case-sensitive";
    }
}

TEST_F(BothPacks, MissingEntryIsAnErrorInBothAndThePackStaysUsable)
{
    auto packList = packs();
    EXPECT_EQ(messageOf([&] { packList[0]->readFile(QStringLiteral("sub/none.yaml")); }),
              QStringLiteral("File \"%1/sub/none.yaml\" does not exist").arg(m_dirPath));
    EXPECT_EQ(messageOf([&] { packList[1]->readFile(QStringLiteral("sub/none.yaml")); }),
              QStringLiteral("File \"sub/none.yaml\" does not exist"));
    for (const auto &pack : packList) {
        EXPECT_EQ(pack->readFile(QStringLiteral("a.txt")), QByteArray("alpha"));
    }
}

TEST_F(BothPacks, PathsLeavingThePackAreRefused)
{
    writeFile(m_tmp.filePath(QStringLiteral("secret.txt")), "outside");
    const QStringList escaping = {
        QStringLiteral("../secret.txt"),
        QStringLiteral("sub/../../secret.txt"),
        QStringLiteral(".."),
        QStringLiteral("/etc/passwd"),
        QStringLiteral("C:/secret.txt"),
        QStringLiteral("c:secret.txt"),
        QStringLiteral("\\\\server\\x"),
    };
    for (const auto &pack : packs()) {
        for (const QString &path : escaping) {
            SCOPED_TRACE(path.toStdString());
            const QString expected = QStringLiteral("Path \"%1\" lies outside the pack").arg(path);
            EXPECT_EQ(messageOf([&] { pack->readFile(path); }), expected);
            EXPECT_EQ(messageOf([&] { pack->exists(path); }), expected);
        }
    }
}

TEST(ConfinedPath, KeepsPathsThatStayInsideOnceCleaned)
{
    for (const char *path : {"a.lua", "./lib/a.lua", "lib/../a.lua", "lib/./b/../a.lua"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(Toval::isConfinedPath(QString::fromUtf8(path)));
    }
    // Only an ASCII letter before the colon makes a drive.
    EXPECT_TRUE(Toval::isConfinedPath(QStringLiteral("\u00e9:notes.txt")));
    EXPECT_FALSE(Toval::isConfinedPath(QStringLiteral("lib/../../a.lua")));
}

TEST_F(BothPacks, FolderListsFilesBreadthFirstWithoutFolders)
{
    writeFile(m_dirPath + QStringLiteral("/.hidden"), "x");
    const QStringList files = Toval::openPack(m_dirPath)->listFiles();
    EXPECT_EQ(files, (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"),
                                  QStringLiteral("sub/deeper/c.txt")}));
}

TEST_F(BothPacks, ZipListsEntriesInArchiveOrderWithDirectoryEntries)
{
    auto zip = Toval::openPack(m_zipPath);
    EXPECT_EQ(zip->listFiles(),
              (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/"),
                           QStringLiteral("sub/b.txt"), QStringLiteral("sub/deeper/c.txt")}));
    EXPECT_FALSE(zip->exists(QStringLiteral("sub")));
    EXPECT_TRUE(zip->exists(QStringLiteral("sub/")));
    EXPECT_TRUE(Toval::openPack(m_dirPath)->exists(QStringLiteral("sub")));
}

TEST_F(BothPacks, ZipPackServesConcurrentReaders)
{
    auto zip = Toval::openPack(m_zipPath);
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                good[t] += zip->readFile(QStringLiteral("sub/deeper/c.txt")) == "gamma" &&
                           zip->exists(QStringLiteral("a.txt"));
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good, std::vector<int>(4, 200));
}

TEST(DirPackLoader, EmptyFolderListsNothing)
{
    QTemporaryDir tmp;
    EXPECT_TRUE(Toval::openPack(tmp.path())->listFiles().isEmpty());
}

TEST(DirPackLoader, ReadingAFolderIsAnOpenError)
{
    QTemporaryDir tmp;
    QDir(tmp.path()).mkdir(QStringLiteral("sub"));
    Toval::DirPackLoader pack(tmp.path());
    EXPECT_EQ(messageOf([&] { pack.readFile(QStringLiteral("sub")); }),
              QStringLiteral("Unable to open file \"%1/sub\"").arg(tmp.path()));
}

TEST(OpenPack, MissingPathAndNonArchiveAreErrors)
{
    QTemporaryDir tmp;
    const QString missing = tmp.filePath(QStringLiteral("nothing"));
    EXPECT_EQ(messageOf([&] { Toval::openPack(missing); }),
              QStringLiteral("Could not find \"%1\"").arg(missing));

    const QString text = tmp.filePath(QStringLiteral("plain.txt"));
    writeFile(text, "just some text, not a zip archive\n");
    EXPECT_EQ(messageOf([&] { Toval::openPack(text); }),
              QStringLiteral("Unable to open pack '%1'").arg(text));
}

TEST(FileDigest, DigestOfAbcMatchesShaOneAndGitBlobId)
{
    const Toval::FileDigest d(QByteArray("abc"));
    EXPECT_EQ(d.size, 3);
    // Reference values: `printf abc | sha1sum` and `printf abc | git hash-object --stdin`.
    EXPECT_EQ(d.sha1, QByteArray("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(d.gitSha1, QByteArray("f2ba8f84ab5c1bce84a7b441cb1959cfc7093b7f"));
    EXPECT_EQ(Toval::FileDigest(QByteArray()).gitSha1,
              QByteArray("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"));
    EXPECT_TRUE(d == Toval::FileDigest(QByteArray("abc")));
    EXPECT_TRUE(d != Toval::FileDigest(QByteArray("abd")));
}

} // namespace
