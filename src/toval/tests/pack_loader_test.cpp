/*
 * Tests of pack reading: one loader interface serves a folder or a zip archive, and these tests
 * hold the two to the same results and, in the main, the same words of refusal. A test builds its
 * files in a temporary folder, opens them through openPack or a loader class, then compares
 * content, listings, sizes, digests or the exact error text. Well-formed archives come from
 * QZipWriter; archives whose headers lie come from craftZip, which takes an entry with fields the
 * test has changed. Checks fall at two moments: entry names are judged when a pack is opened,
 * sizes and data when an entry is read. Error texts are compared whole, so rewording a message in
 * the loaders means changing it here too.
 */
#include "toval/pack_loader.h"

#include "toval/errors.h"
#include "toval/folder_listing.h"

#include "support/crafted_zip.h"
#include "support/error_message.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <private/qzipwriter_p.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <zlib.h>

#include <sys/stat.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using TestSupport::CraftedEntry;
using TestSupport::craftZip;
using TestSupport::honest;

// Parent folders are made first because QFile::open does not create them. An ASSERT needs a
// function that returns void, and a failing one leaves this helper alone: the test is marked as
// failed but the caller runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// The same three files as a folder and as a zip archive, built fresh for each test.
class BothPacks : public ::testing::Test
{
protected:
    // The folder and the archive must hold the same names and bytes, since the tests below run one
    // set of expectations over both. A file added to one side has to be added to the other and to
    // the expected listings.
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
        // This gives the archive an entry "sub/" of its own. No such entry is made for
        // "sub/deeper", so that folder exists in the archive merely as part of a file's name, and
        // the listing test counts on the difference.
        zip.addDirectory(QStringLiteral("sub"));
        zip.addFile(QStringLiteral("sub/b.txt"), QByteArray("beta"));
        zip.addFile(QStringLiteral("sub/deeper/c.txt"), QByteArray("gamma"));
        // The archive's directory is written on closing, so the status is checked after it and the
        // file can be opened from here on.
        zip.close();
        ASSERT_EQ(zip.status(), QZipWriter::NoError);
    }

    // Opens new loaders on each call, the folder first and the zip second. The test of missing
    // entries picks them by that index, so the order matters.
    std::vector<std::shared_ptr<Toval::PackLoader>> packs()
    {
        return {Toval::openPack(m_dirPath), Toval::openPack(m_zipPath)};
    }

    QTemporaryDir m_tmp;
    QString m_dirPath;
    QString m_zipPath;
};

// Both kinds of pack on a disk that fails reads: a read error that passes is tried again, one
// that stays is said with the file and the system's reason, in the same words for both. The
// signature check's digest is read the same way.
TEST(PacksOnAFailingDisk, AReadErrorIsTriedAgainThenSaidWithItsReason)
{
    using TestSupport::FaultDisk;
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    // Both packs are put in place through the backing path and read back through the disk's own
    // path, where the faults are injected.
    writeFile(disk.backingPath() + QStringLiteral("/pack/sub/b.txt"), "beta");
    {
        QZipWriter zip(disk.backingPath() + QStringLiteral("/pack.zip"));
        zip.addFile(QStringLiteral("sub/b.txt"), QByteArray("beta"));
        zip.close();
        ASSERT_EQ(zip.status(), QZipWriter::NoError);
    }
    for (const char *name : {"pack", "pack.zip"}) {
        SCOPED_TRACE(name);
        const QString path = disk.path() + QLatin1Char('/') + QLatin1String(name);
        const QString pattern = QLatin1Char('/') + QLatin1String(name) + QLatin1Char('*');
        // Opened while no rule is in force, so that the injected errors meet the reads of the
        // entry and not the opening of the pack.
        const std::shared_ptr<Toval::PackLoader> pack = Toval::openPack(path);
        const QString relative = QStringLiteral("sub/b.txt");

        disk.clearRules();
        // One failing read, followed by reads that work: the content must come back as if nothing
        // had happened.
        disk.inject(FaultDisk::Call::Read, FaultDisk::Fault::Eio, 1, pattern);
        EXPECT_EQ(pack->readFile(relative), QByteArray("beta"));
        disk.clearRules();
        // One failure fewer than the number of attempts, so the last attempt gets through. This is
        // the longest run of errors that must still give a digest; one more would use up the
        // attempts.
        disk.inject(FaultDisk::Rule{FaultDisk::Call::Read, FaultDisk::Fault::Eio, 1,
                                    quint64(Toval::kDiskAttempts - 1), pattern, -1});
        EXPECT_EQ(pack->digestFile(relative), Toval::FileDigest(QByteArray("beta")));

        disk.clearRules();
        // From the first read on, the error stays, so trying again cannot help and the loader has
        // to report it.
        disk.injectFrom(FaultDisk::Call::Read, FaultDisk::Fault::Eio, 1, pattern);
        // The archive's path is followed by the entry name as if the archive were a folder, for
        // example ".../pack.zip/sub/b.txt". That is what lets one expected text serve both kinds
        // of pack.
        const QString said =
            QStringLiteral("Unable to read file \"%1/sub/b.txt\": Input/output error").arg(path);
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>([&] { pack->readFile(relative); }),
                  said);
        EXPECT_EQ(
            TestSupport::messageOf<Toval::PackLoaderError>([&] { pack->digestFile(relative); }),
            said);
        disk.clearRules();
    }
}

// The temporary shared pointer lives until the end of the full expression, so the raw pointer from
// the cast is still valid when it is compared. A pack opened this way has an empty name until
// something sets it.
TEST_F(BothPacks, OpenPackChoosesTheVariantFromThePath)
{
    EXPECT_NE(dynamic_cast<Toval::DirPackLoader *>(Toval::openPack(m_dirPath).get()), nullptr);
    EXPECT_NE(dynamic_cast<Toval::ZipPackLoader *>(Toval::openPack(m_zipPath).get()), nullptr);
    EXPECT_TRUE(Toval::openPack(m_dirPath)->name.isEmpty());
}

TEST_F(BothPacks, FolderAndZipReadTheSameContent)
{
    for (const auto &pack : packs()) {
        // The loader is bound to a reference first so that typeid gets a plain expression without
        // side effects. It still reports the dynamic type, which tells the folder's failures from
        // the archive's.
        const auto &loader = *pack;
        SCOPED_TRACE(typeid(loader).name());
        EXPECT_EQ(pack->readFile(QStringLiteral("a.txt")), QByteArray("alpha"));
        EXPECT_EQ(pack->readFile(QStringLiteral("sub/b.txt")), QByteArray("beta"));
        EXPECT_EQ(pack->readFile(QStringLiteral("sub/deeper/c.txt")), QByteArray("gamma"));
        // The path is cleaned before the lookup: "./sub/../a.txt" becomes "a.txt". An archive has
        // no entry spelled the long way, so comparing the raw text would find nothing.
        EXPECT_EQ(pack->readFile(QStringLiteral("./sub/../a.txt")), QByteArray("alpha"));
        EXPECT_TRUE(pack->exists(QStringLiteral("sub/b.txt")));
        EXPECT_FALSE(pack->exists(QStringLiteral("missing.txt")));
        EXPECT_FALSE(pack->exists(QStringLiteral("A.TXT"))) << "lookups are case-sensitive";
    }
}

TEST_F(BothPacks, MissingEntryIsAnErrorInBothAndThePackStaysUsable)
{
    // The loaders are kept in a variable because the last loop must read through the same objects
    // that have just failed. The two texts differ on purpose: the folder names the full path on
    // disk, the archive the entry name alone.
    auto packList = packs();
    EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                  [&] { packList[0]->readFile(QStringLiteral("sub/none.yaml")); }),
              QStringLiteral("File \"%1/sub/none.yaml\" does not exist").arg(m_dirPath));
    EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                  [&] { packList[1]->readFile(QStringLiteral("sub/none.yaml")); }),
              QStringLiteral("File \"sub/none.yaml\" does not exist"));
    for (const auto &pack : packList) {
        EXPECT_EQ(pack->readFile(QStringLiteral("a.txt")), QByteArray("alpha"));
    }
}

TEST_F(BothPacks, PathsLeavingThePackAreRefused)
{
    // The file lies beside the pack folder, so "../secret.txt" names something that exists. The
    // refusal must therefore come from the path itself and not from a file that could not be
    // found.
    writeFile(m_tmp.filePath(QStringLiteral("secret.txt")), "outside");
    // The second path enters a folder and climbs out twice, so it cleans to "../secret.txt". Drive
    // letters, with or without a slash after the colon, and names starting with two backslashes
    // are refused too, although Linux would take them as ordinary relative names.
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
        // The error quotes the path as the caller wrote it, not its cleaned form. Asking whether
        // such a path exists throws as well, so a caller cannot take the refusal for a plain "no".
        for (const QString &path : escaping) {
            SCOPED_TRACE(path.toStdString());
            const QString expected = QStringLiteral("Path \"%1\" lies outside the pack").arg(path);
            EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>([&] { pack->readFile(path); }),
                      expected);
            EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>([&] { pack->exists(path); }),
                      expected);
        }
    }
}

TEST(ConfinedPath, KeepsPathsThatStayInsideOnceCleaned)
{
    // A ".." is fine as long as the cleaned path stays inside: "lib/./b/../a.lua" becomes
    // "lib/a.lua".
    for (const char *path : {"a.lua", "./lib/a.lua", "lib/../a.lua", "lib/./b/../a.lua"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(Toval::isConfinedPath(QString::fromUtf8(path)));
    }
    // Only an ASCII letter before the colon makes a drive.
    EXPECT_TRUE(Toval::isConfinedPath(QStringLiteral("\u00e9:notes.txt")));
    // One step down and two up leaves "../a.lua", which is outside.
    EXPECT_FALSE(Toval::isConfinedPath(QStringLiteral("lib/../../a.lua")));
}

TEST_F(BothPacks, FolderListsFilesBreadthFirstWithoutFolders)
{
    // The hidden file is expected to be missing from the folder's listing. An archive does list
    // such names, as the test of exact entry names shows.
    writeFile(m_dirPath + QStringLiteral("/.hidden"), "x");
    const QStringList files = Toval::openPack(m_dirPath)->listFiles();
    EXPECT_EQ(files, (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub/b.txt"),
                                  QStringLiteral("sub/deeper/c.txt")}));
}

// An archive answers by its entries and a folder by the file system. "sub/" was added as an entry
// and is found with its slash, while "sub" matches none; in the folder "sub" is found.
// "sub/deeper/" is not listed because the archive has no entry for it.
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

TEST(ZipPack, KeepsEntryNamesExactly)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("dots.zip"));
    QZipWriter zip(path);
    // ".signature" and "signature" are both stored, with different content, so a reader that
    // dropped the leading dot would return the wrong bytes or report a repeated name.
    zip.addFile(QStringLiteral(".signature"), QByteArray("# signed\n"));
    zip.addFile(QStringLiteral("lib/.hidden.lua"), QByteArray("return 1\n"));
    zip.addFile(QStringLiteral("signature"), QByteArray("another file"));
    zip.close();
    ASSERT_EQ(zip.status(), QZipWriter::NoError);
    auto pack = Toval::openPack(path);
    EXPECT_EQ(pack->listFiles(),
              (QStringList{QStringLiteral(".signature"), QStringLiteral("lib/.hidden.lua"),
                           QStringLiteral("signature")}));
    EXPECT_TRUE(pack->exists(QStringLiteral(".signature")));
    EXPECT_EQ(pack->readFile(QStringLiteral(".signature")), QByteArray("# signed\n"));
    EXPECT_EQ(pack->readFile(QStringLiteral("./lib/.hidden.lua")), QByteArray("return 1\n"));
    EXPECT_EQ(pack->readFile(QStringLiteral("signature")), QByteArray("another file"));
}

// One loader is shared by four threads, so reading an entry and looking up a name must not disturb
// one another through a shared file position or buffer.
TEST_F(BothPacks, ZipPackServesConcurrentReaders)
{
    auto zip = Toval::openPack(m_zipPath);
    std::vector<std::thread> threads;
    // The counters are sized before the threads start, so the vector never moves its storage under
    // them, and each thread adds to its own element alone. Reading them is sound after the joins.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Both results must be right for the round to count as 1, so a full score is 200
                // for each thread. An exception leaving the thread would end the whole test
                // program.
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

// A folder package may be one another account writes. Each name that is no regular file of the
// package is refused at once, naming what it is: a pipe never waits for a writer, a device is
// never read, a link never brings in a file from outside the package.
TEST(DirPackLoader, NamesThatAreNoFileOfThePackAreRefusedAtOnceByWhatTheyAre)
{
    QTemporaryDir tmp;
    QTemporaryDir outside;
    const QString pack = tmp.path();
    writeFile(pack + QStringLiteral("/a.lua"), "return 1");
    writeFile(outside.filePath(QStringLiteral("secret.lua")), "return 'secret'");
    QDir(pack).mkdir(QStringLiteral("sub"));
    // Opening a pipe for reading normally waits until something opens it for writing. Nothing does
    // here, so a loader that opened it the plain way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pack + QStringLiteral("/pipe.lua")).constData(), 0600), 0);
    // Reading /dev/zero never comes to an end. The expected reason is the link leaving the folder,
    // not the device behind it, so where a link leads is judged before what it leads to.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), pack + QStringLiteral("/zero.lua")));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("secret.lua")),
                            pack + QStringLiteral("/out.lua")));
    // A relative target is resolved from the folder holding the link, so "../a.lua" inside "sub"
    // is the pack's own "a.lua" and stays within it.
    ASSERT_TRUE(QFile::link(QStringLiteral("../a.lua"), pack + QStringLiteral("/sub/in.lua")));
    struct Case
    {
        const char *name;
        const char *reason;
    };
    const Case cases[] = {
        {"sub", "it is a folder, not a regular file"},
        {"pipe.lua", "it is a pipe, not a regular file"},
        {"zero.lua", "it is a link out of the folder"},
        {"out.lua", "it is a link out of the folder"},
    };
    Toval::DirPackLoader loader(pack);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString expected =
            QStringLiteral("Unable to open file \"%1/%2\": %3")
                .arg(pack, QString::fromLatin1(c.name), QString::fromLatin1(c.reason));
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                      [&] { loader.readFile(QString::fromLatin1(c.name)); }),
                  expected);
        // Digesting must refuse with the same words as reading, or a check by digest could accept
        // a name that a read turns away.
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                      [&] { loader.digestFile(QString::fromLatin1(c.name)); }),
                  expected);
    }
    // A link that stays inside the package reads as its target.
    EXPECT_EQ(loader.readFile(QStringLiteral("sub/in.lua")), "return 1");
}

TEST(OpenPack, MissingPathAndNonArchiveAreErrors)
{
    QTemporaryDir tmp;
    const QString missing = tmp.filePath(QStringLiteral("nothing"));
    // A path that is not there and a file that is no archive get different texts, so the user can
    // tell a wrong path from a wrong file.
    EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>([&] { Toval::openPack(missing); }),
              QStringLiteral("Could not find \"%1\"").arg(missing));

    const QString text = tmp.filePath(QStringLiteral("plain.txt"));
    writeFile(text, "just some text, not a zip archive\n");
    EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>([&] { Toval::openPack(text); }),
              QStringLiteral("Unable to open pack '%1'").arg(text));
}

// A package named by a setup may be a pipe or a device by the time it is loaded: refused at once.
TEST(OpenPack, APackThatIsNoRegularFileIsRefusedAtOnce)
{
    QTemporaryDir tmp;
    // The pipe bears an archive's name, so the refusal has to come from the kind of file found and
    // not from its suffix.
    const QString pipe = tmp.filePath(QStringLiteral("pack.zip"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    EXPECT_EQ(
        TestSupport::messageOf<Toval::PackLoaderError>([&] { Toval::openPack(pipe); }),
        QStringLiteral("Unable to open pack '%1': it is a pipe, not a regular file").arg(pipe));
    // Here the device is named directly and the reason says so; inside a folder pack it was
    // reached through a link and refused as one.
    EXPECT_EQ(
        TestSupport::messageOf<Toval::PackLoaderError>(
            [&] { Toval::openPack(QStringLiteral("/dev/zero")); }),
        QStringLiteral("Unable to open pack '/dev/zero': it is a device, not a regular file"));
}

// The name is opened through the opener of outside files: a pipe never holds the caller and a
// device is never read (a reader of its tail read /dev/zero without end).
TEST(OpenPack, ZipDirectoryIsLookedForOnlyInARegularFile)
{
    QTemporaryDir tmp;
    const QString pipe = tmp.filePath(QStringLiteral("pipe.zip"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString zip = tmp.filePath(QStringLiteral("pack.zip"));
    writeFile(zip, craftZip(honest("x = 1\n")));
    const QString link = tmp.filePath(QStringLiteral("link.zip"));
    // A link to an archive counts as one here. The caller names this path itself, so there is no
    // surrounding folder that the link could lead out of.
    ASSERT_TRUE(QFile::link(zip, link));
    // This question is answered with false for a pipe, a device or a folder, where openPack throws
    // for the first two.
    EXPECT_FALSE(Toval::hasZipDirectory(pipe));
    EXPECT_FALSE(Toval::hasZipDirectory(QStringLiteral("/dev/zero")));
    EXPECT_FALSE(Toval::hasZipDirectory(tmp.path()));
    EXPECT_TRUE(Toval::hasZipDirectory(zip));
    EXPECT_TRUE(Toval::hasZipDirectory(link));
}

// Files are digested in blocks, with the same result as a digest of the whole content, in a
// folder and in an archive (stored and deflated entries) alike.
TEST(FileDigest, DigestInBlocksMatchesTheWholeContentInBothPacks)
{
    QTemporaryDir tmp;
    QByteArray large;
    // Numbers are added until the content reaches 300000 bytes: i = 1 gives "7919 ", i = 13 gives
    // 102947 modulo 100003, so "2944" and a line break. No number comes twice within this length,
    // so a block dropped, repeated or swapped would change the digest.
    for (int i = 0; large.size() < 300000; ++i) {
        large += QByteArray::number(i * 7919 % 100003) + (i % 13 == 0 ? '\n' : ' ');
    }
    const QByteArray small("x = 1\n");
    writeFile(tmp.filePath(QStringLiteral("pack/large.txt")), large);
    writeFile(tmp.filePath(QStringLiteral("pack/small.lua")), small);
    writeFile(tmp.filePath(QStringLiteral("pack/empty.txt")), QByteArray());
    const QString deflated = tmp.filePath(QStringLiteral("deflated.zip"));
    {
        // The inner scope matters: the writer's destructor closes the archive and writes its
        // directory, which must be done before openPack reads the file.
        QZipWriter zip(deflated);
        zip.addFile(QStringLiteral("large.txt"), large);
        zip.addFile(QStringLiteral("small.lua"), small);
        zip.addFile(QStringLiteral("empty.txt"), QByteArray());
    }
    const QString stored = tmp.filePath(QStringLiteral("stored.zip"));
    {
        QZipWriter zip(stored);
        // With this policy the same three files are stored as they are, so the digest is also
        // taken along the path that does no inflating.
        zip.setCompressionPolicy(QZipWriter::NeverCompress);
        zip.addFile(QStringLiteral("large.txt"), large);
        zip.addFile(QStringLiteral("small.lua"), small);
        zip.addFile(QStringLiteral("empty.txt"), QByteArray());
    }
    for (const QString &path : {tmp.filePath(QStringLiteral("pack")), deflated, stored}) {
        SCOPED_TRACE(path.toStdString());
        const auto pack = Toval::openPack(path);
        for (const auto &[name, content] :
             {std::pair<QString, QByteArray>{QStringLiteral("large.txt"), large},
              {QStringLiteral("small.lua"), small},
              {QStringLiteral("empty.txt"), QByteArray()}}) {
            SCOPED_TRACE(name.toStdString());
            const Toval::FileDigest digest = pack->digestFile(name);
            EXPECT_TRUE(digest == Toval::FileDigest(content));
            // The size is that of the content, not of the compressed data, and is 0 for the empty
            // file.
            EXPECT_EQ(digest.size, content.size());
        }
        EXPECT_THROW(pack->digestFile(QStringLiteral("missing.txt")), Toval::PackLoaderError);
    }
}

// A damaged entry has no digest: the check at its end refuses it as a read does.
TEST(ZipPack, DamagedEntryHasNoDigest)
{
    QTemporaryDir tmp;
    CraftedEntry entry = honest(QByteArray("opmodes: [ions]\n").repeated(20));
    // Flipping one bit of the recorded checksum leaves the data itself intact. It inflates without
    // complaint to the right length, so the mismatch shows only once the whole content has gone
    // through.
    entry.crc ^= 1;
    const QString path = tmp.filePath(QStringLiteral("damaged.zip"));
    writeFile(path, craftZip(entry));
    EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                  [&] { Toval::openPack(path)->digestFile(QStringLiteral("main.yaml")); }),
              QStringLiteral("Entry \"main.yaml\" of pack '%1' is damaged: its content does not "
                             "match its checksum")
                  .arg(path));
}

TEST(FileDigest, DigestOfAbcMatchesShaOneAndGitBlobId)
{
    // The two digests differ because Git hashes a header before the content: "blob 3" and a zero
    // byte, then "abc". For empty content the header alone is hashed, which gives Git's well-known
    // id of the empty blob.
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

TEST(ZipPack, HonestCraftedEntriesReadBack)
{
    QTemporaryDir tmp;
    const QByteArray content = QByteArray("key: value\n").repeated(40);
    // Method 0 is stored and 8 is deflated. That unaltered crafted archives read back is the
    // ground for the tests of damaged ones: what fails there fails because of the field that was
    // changed.
    for (quint16 method : {quint16(0), quint16(8)}) {
        const QString path = tmp.filePath(QStringLiteral("honest%1.zip").arg(method));
        writeFile(path, craftZip(honest(content, method)));
        EXPECT_EQ(Toval::openPack(path)->readFile(QStringLiteral("main.yaml")), content);
    }
}

// Each archive is read at once with an error naming the pack and the entry; none of them hangs
// or asks for the memory its headers claim.
TEST(ZipPack, EntryWhoseSizesDisagreeWithItsDataIsRefused)
{
    // 27 bytes ten times over make 270, the figure written out in the case that claims 271.
    const QByteArray content = QByteArray("opmodes: [ions, particles]\n").repeated(10);
    // A case takes an honest entry, spoils it through its function and names the reason expected.
    // The reason may hold placeholders, because the compressed size depends on zlib and cannot be
    // written as a fixed number.
    struct Case
    {
        const char *name;
        std::function<void(CraftedEntry &)> lie;
        const char *reason;
    };
    // A lie is mostly told in both headers alike, so that comparing them finds nothing and a later
    // check has to catch it. Deflate cannot grow data beyond roughly 1032 to 1, so a few hundred
    // bytes claiming 4294967280 can be refused without inflating. An offset of 4 lies inside the
    // archive but not at the start of a local header, unlike 1 << 30, which is past its end.
    const std::vector<Case> cases = {
        {"sizes_larger_than_the_file",
         [](CraftedEntry &e) {
             // Content four times the size of its data is a believable ratio, so the refusal must
             // come from 100000 bytes not fitting into an archive of under 400.
             e.centralCompressed = e.localCompressed = 100000;
             e.centralSize = e.localSize = 400000;
         },
         "its 100000 bytes of data run past the end of the archive"},
        // Qt's reader took this size as -1 and doubled its output buffer for ever.
        {"compressed_size_beyond_any_file",
         [](CraftedEntry &e) { e.centralCompressed = e.localCompressed = 0xFFFFFFFFu; },
         "its 4294967295 bytes of data run past the end of the archive"},
        {"central_size_disagrees_with_local",
         [](CraftedEntry &e) { e.centralSize = e.localSize * 2; },
         "its local header gives {c} compressed and {s} bytes, the central directory {c} and {cs}"},
        {"compressed_stream_ends_early",
         [](CraftedEntry &e) {
             // The recorded compressed sizes are shortened along with the data. The headers agree
             // and the data fits in the archive, so nothing but inflating it can show that the
             // stream stops too soon.
             e.data.chop(e.data.size() / 2);
             e.centralCompressed = e.localCompressed = quint32(e.data.size());
         },
         "its compressed data ends early"},
        {"holds_more_than_it_says", [](CraftedEntry &e) { e.centralSize = e.localSize = 7; },
         "it holds more than the 7 bytes it says"},
        {"holds_less_than_it_says",
         [&](CraftedEntry &e) { e.centralSize = e.localSize = quint32(content.size()) + 1; },
         "it holds 270 bytes, not the 271 it says"},
        {"size_no_compression_can_reach",
         [](CraftedEntry &e) { e.centralSize = e.localSize = 0xFFFFFFF0u; },
         "{c} compressed bytes cannot hold the 4294967280 it says it holds"},
        {"stored_sizes_disagree",
         [](CraftedEntry &e) {
             e.method = 0;
             // A stored entry's two sizes must be equal. The surplus of 5 is written to both
             // headers, so they agree with each other and the contradiction lies within the entry
             // itself.
             e.centralSize = e.localSize = e.centralCompressed + 5;
         },
         "it is stored with {c} bytes but says it holds {cs}"},
        {"local_header_beyond_the_end", [](CraftedEntry &e) { e.localOffset = 1u << 30; },
         "its local header lies beyond the end of the archive"},
        {"local_header_missing", [](CraftedEntry &e) { e.localOffset = 4; },
         "its local header is missing"},
        {"corrupt_stream", [](CraftedEntry &e) { e.data.fill('\xff'); },
         "its compressed data is corrupt"},
        {"wrong_checksum", [](CraftedEntry &e) { e.crc ^= 1; },
         "its content does not match its checksum"},
        {"unknown_method", [](CraftedEntry &e) { e.method = 14; },
         "compression method 14 is not supported"},
        {"local_header_names_another_file", [](CraftedEntry &e) { e.localName = "main.yamm"; },
         "its local header names it \"main.yamm\""},
    };
    QTemporaryDir tmp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CraftedEntry entry = honest(content);
        c.lie(entry);
        const QString path = tmp.filePath(QStringLiteral("%1.zip").arg(QLatin1String(c.name)));
        const QByteArray zip = craftZip(entry);
        EXPECT_LT(zip.size(), 400) << "as small as the archive that hung";
        writeFile(path, zip);
        std::shared_ptr<Toval::PackLoader> pack;
        // Opening must succeed in all of these cases: the lies come to light when the entry is
        // read, so one damaged entry does not keep the rest of a pack from being opened.
        ASSERT_NO_THROW(pack = Toval::openPack(path));
        // The numbers are taken from the entry after it was spoiled. The closing brace belongs to
        // the placeholder, so replacing "{c}" leaves "{cs}" alone and the order of the
        // replacements does not matter.
        const QString reason = QString::fromUtf8(c.reason)
                                   .replace("{c}", QString::number(entry.localCompressed))
                                   .replace("{s}", QString::number(entry.localSize))
                                   .replace("{cs}", QString::number(entry.centralSize));
        // Both sides become std::string so that a mismatch is printed as readable text.
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>([&] {
                      pack->readFile(QStringLiteral("main.yaml"));
                  }).toStdString(),
                  QStringLiteral("Entry \"main.yaml\" of pack '%1' is damaged: %2")
                      .arg(path, reason)
                      .toStdString());
    }
}

// The archive is refused as a whole, naming the entry: reading around it would give a package
// whose files differ from what a folder of the same archive holds.
TEST(ZipPack, EntryLeavingThePackOrRepeatedIsRefused)
{
    QTemporaryDir tmp;
    const QByteArray content("x = 1\n");
    // Names are judged as they stand in the archive. A backslash is refused even in "lib\x.lua",
    // which climbs nowhere, because some systems take it as a folder separator. The empty name and
    // ".." name no file in the pack.
    for (const char *name : {"../x.lua", "../../x.lua", "lib/../../x.lua", "/etc/x.lua", "C:/x.lua",
                             "c:x.lua", "lib\\x.lua", "..\\x.lua", "..", ""}) {
        SCOPED_TRACE(name);
        CraftedEntry entry = honest(content);
        entry.name = name;
        const QString path = tmp.filePath(QStringLiteral("unsafe.zip"));
        QFile::remove(path);
        writeFile(path, craftZip(entry));
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>([&] { Toval::openPack(path); }),
                  QStringLiteral("Entry \"%1\" of pack '%2' lies outside the pack")
                      .arg(QString::fromUtf8(name), path));
    }

    // Names count as repeated when they are equal once cleaned: "lib/x/../a.lua" is "lib/a.lua".
    // The contents differ, so if such an archive were accepted, the bytes a reader got would
    // depend on which entry it picked.
    const std::vector<std::pair<QString, QString>> repeats = {
        {QStringLiteral("a.lua"), QStringLiteral("a.lua")},
        {QStringLiteral("a.lua"), QStringLiteral("./a.lua")},
        {QStringLiteral("lib/a.lua"), QStringLiteral("lib/x/../a.lua")},
    };
    for (const auto &[first, second] : repeats) {
        SCOPED_TRACE(second.toStdString());
        const QString path = tmp.filePath(QStringLiteral("repeat.zip"));
        QFile::remove(path);
        QZipWriter zip(path);
        zip.addFile(first, QByteArray("return 'signed'\n"));
        zip.addFile(second, QByteArray("return 'changed'\n"));
        zip.close();
        ASSERT_EQ(zip.status(), QZipWriter::NoError);
        // The error quotes the second entry in its own spelling, which shows the user which of the
        // two to look for.
        EXPECT_EQ(
            TestSupport::messageOf<Toval::PackLoaderError>([&] { Toval::openPack(path); }),
            QStringLiteral("Entry \"%1\" of pack '%2' appears more than once").arg(second, path));
    }
}

} // namespace

// A caller that takes less than a package file may learn the size first and is refused before
// anything is read or inflated.
TEST(ZipPack, EntryLargerThanTheCallerTakesIsRefusedUnread)
{
    QTemporaryDir tmp;
    // 16 bytes 64 times over make 1024, so the limit of one byte less, 1023, is the largest that
    // must still refuse the entry.
    const QByteArray content = QByteArray("opmodes: [ions]\n").repeated(64);
    for (quint16 method : {quint16(0), quint16(8)}) {
        SCOPED_TRACE(method);
        CraftedEntry entry = honest(content, method);
        // Data no reader could inflate: a read that got as far as the data would say so.
        entry.data.fill('\xff');
        const QString path = tmp.filePath(QStringLiteral("large%1.zip").arg(method));
        writeFile(path, craftZip(entry));
        // The archive class is used directly because its read takes an entry's index and the most
        // bytes the caller accepts. The entry's size is known from the headers as soon as the
        // archive is open.
        Toval::ZipArchive archive(path);
        ASSERT_EQ(archive.entries().size(), 1);
        EXPECT_EQ(archive.entries().first().size, quint32(content.size()));
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                      [&] { archive.read(0, content.size() - 1); }),
                  QStringLiteral("Entry \"main.yaml\" of pack '%1' is damaged: it says it holds "
                                 "%2 bytes, more than the %3 such a file may")
                      .arg(path)
                      .arg(content.size())
                      .arg(content.size() - 1));
        // The size is still given although the data is ruined, so asking for it touches no data.
        EXPECT_EQ(Toval::openPack(path)->fileSize(QStringLiteral("main.yaml")), content.size());
    }
}

// A missing file gives -1 and not 0, which would be an empty file. "sub/" gives -1 as well,
// although the archive has an entry of that name, because a folder has no content to read. A path
// leaving the pack still throws.
TEST_F(BothPacks, FileSizeIsKnownBeforeReadingAndMinusOneForNoFile)
{
    for (const auto &pack : packs()) {
        EXPECT_EQ(pack->fileSize(QStringLiteral("sub/b.txt")), 4);
        EXPECT_EQ(pack->fileSize(QStringLiteral("./a.txt")), 5);
        EXPECT_EQ(pack->fileSize(QStringLiteral("missing.txt")), -1);
        EXPECT_EQ(pack->fileSize(QStringLiteral("sub/")), -1);
        EXPECT_THROW(pack->fileSize(QStringLiteral("../a.txt")), Toval::PackLoaderError);
    }
}

namespace {

// Every file a package's own code reads whole (scripts, YAML files, the signature) is judged by
// its size before a byte is read: 4 MiB, a thousand times what such a file holds. A sparse
// file, or an entry whose data no reader could inflate, shows that nothing was read.
TEST(PackFiles, AreReadWholeOnlyUpToFourMebibytesJudgedBeforeReading)
{
    QTemporaryDir tmp;
    // 4 shifted left by 20 is 4194304, the number the messages below spell out.
    constexpr qint64 kBound = qint64(4) << 20;
    const QString folder = tmp.filePath(QStringLiteral("pack"));
    struct Case
    {
        const char *name;
        qint64 size;
    };
    const Case cases[] = {{"at.lua", kBound}, {"beyond.lua", kBound + 1}, {"huge.yaml", 1 << 30}};
    for (const Case &c : cases) {
        writeFile(folder + QLatin1Char('/') + QLatin1String(c.name), QByteArray());
        QFile file(folder + QLatin1Char('/') + QLatin1String(c.name));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // Growing an empty file this way writes no content, so even the file of 1 << 30 bytes is
        // quick to make and, where the file system supports sparse files, takes next to no room.
        ASSERT_TRUE(file.resize(c.size));
    }
    Toval::DirPackLoader dir(folder);
    // The bound itself is allowed: exactly 4194304 bytes are read, and one more is refused below.
    EXPECT_EQ(dir.readFile(QStringLiteral("at.lua")).size(), kBound);
    for (const Case &c : cases) {
        if (c.size <= kBound) {
            continue;
        }
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                      [&] { dir.readFile(QLatin1String(c.name)); }),
                  QStringLiteral("Unable to open file \"%1/%2\": it holds %3 bytes, more than the "
                                 "4194304 that may be read")
                      .arg(folder, QLatin1String(c.name))
                      .arg(c.size));
    }

    for (quint16 method : {quint16(0), quint16(8)}) {
        SCOPED_TRACE(method);
        // The content is one byte over the bound. Once its data is overwritten, reading it would
        // end in another error, so an answer about the size shows that the size was judged first.
        CraftedEntry entry = honest(QByteArray(int(kBound + 1), '\0'), method);
        entry.name = "init.lua";
        entry.data.fill('\xff');
        const QString path = tmp.filePath(QStringLiteral("pack%1.zip").arg(method));
        writeFile(path, craftZip(entry));
        EXPECT_EQ(TestSupport::messageOf<Toval::PackLoaderError>(
                      [&] { Toval::openPack(path)->readFile(QStringLiteral("init.lua")); }),
                  QStringLiteral("Entry \"init.lua\" of pack '%1' is damaged: it says it holds "
                                 "4194305 bytes, more than the 4194304 such a file may")
                      .arg(path));
    }
}

} // namespace
