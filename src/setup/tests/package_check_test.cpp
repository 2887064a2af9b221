#include "setup/package_check.h"

#include "support/crafted_zip.h"
#include "support/qt_print.h"
#include "toval/pack_loader.h"

#include <gtest/gtest.h>

#include <private/qzipwriter_p.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

using namespace Spectrometer;

// "hello\n": its SHA-1 and the id git gives it (`git hash-object`), worked out with those tools.
const QByteArray kHelloSha1 = "f572d396fae9206628714fb2ce00f72e94f2258f";
const QByteArray kHelloBlob = "ce013625030ba8dba906f756967f9e9ca394464a";

class PackageCheckTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        write(QStringLiteral("main.yaml"), "hello\n");
        write(QStringLiteral("scripts/init.lua"), "-- nothing\n");
    }

    void write(const QString &name, const QByteArray &content)
    {
        const QString path = m_dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    std::shared_ptr<Toval::PackLoader> pack() const { return Toval::openPack(m_dir.path()); }

    // The package folder as a zip archive, with the directory entries zip tools write.
    std::shared_ptr<Toval::PackLoader> zipPack()
    {
        const QString path = m_zipDir.filePath(QStringLiteral("package.zip"));
        QFile::remove(path);
        QZipWriter zip(path);
        zip.addDirectory(QStringLiteral("scripts"));
        // A folder pack does not list hidden files such as ".signature".
        QStringList files = pack()->listFiles();
        files << QStringLiteral(".signature");
        for (const QString &file : files) {
            QFile content(m_dir.filePath(file));
            EXPECT_TRUE(content.open(QIODevice::ReadOnly));
            zip.addFile(file, content.readAll());
        }
        zip.close();
        EXPECT_EQ(zip.status(), QZipWriter::NoError);
        return Toval::openPack(path);
    }

    // Signs the package as it is now.
    void sign(const QStringList &header = {QStringLiteral("Release 5")})
    {
        write(QStringLiteral(".signature"), makePackageSignature(pack(), header));
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_zipDir;
};

TEST_F(PackageCheckTest, WithoutSignatureListsEveryFileAndVouchesForNothing)
{
    const PackageCheck check = checkPackageSignatures(pack());
    EXPECT_EQ(check.report,
              QStringLiteral("ce013625      6 main.yaml\n") +
                  QStringLiteral("%1     11 scripts/init.lua")
                      .arg(QString::fromLatin1(Toval::FileDigest("-- nothing\n").gitSha1.left(8))));
    EXPECT_TRUE(check.header.isEmpty());
    EXPECT_FALSE(check.ok);
}

TEST_F(PackageCheckTest, SignedPackageChecksOk)
{
    sign({QStringLiteral("Release 5"), QStringLiteral("two lines")});
    const PackageCheck check = checkPackageSignatures(pack());
    EXPECT_TRUE(check.ok) << check.report.toStdString();
    EXPECT_EQ(check.header, QStringLiteral(" Release 5\n two lines"));
    const QStringList lines = check.report.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], QStringLiteral("ok       ce013625      6 main.yaml"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("ok       "))) << lines[1].toStdString();
}

TEST_F(PackageCheckTest, ZipPackageIsCheckedAsTheSameFolderIs)
{
    sign();
    const PackageCheck signedZip = checkPackageSignatures(zipPack());
    EXPECT_TRUE(signedZip.ok) << signedZip.report.toStdString();
    EXPECT_EQ(signedZip.header, QStringLiteral(" Release 5"));
    EXPECT_EQ(signedZip.report, checkPackageSignatures(pack()).report);

    write(QStringLiteral("scripts/init.lua"), "os.exit()\n");
    const PackageCheck changed = checkPackageSignatures(zipPack());
    EXPECT_FALSE(changed.ok);
    EXPECT_EQ(changed.report, checkPackageSignatures(pack()).report);
    EXPECT_TRUE(changed.report.contains(QStringLiteral("expected ")))
        << changed.report.toStdString();
}

TEST_F(PackageCheckTest, SignatureLinesCarryBothDigestsAndTheSize)
{
    const QByteArray text = makePackageSignature(pack(), {});
    EXPECT_TRUE(text.startsWith(kHelloSha1 + ' ' + kHelloBlob + " 6 main.yaml\n"))
        << text.toStdString();
}

TEST_F(PackageCheckTest, ReportsChangedMissingUnreadableAndUnknownFiles)
{
    sign();
    write(QStringLiteral("main.yaml"), "hellO\n");
    QFile::remove(m_dir.filePath(QStringLiteral("scripts/init.lua")));
    write(QStringLiteral("extra.txt"), "x");
    const PackageCheck check = checkPackageSignatures(pack());
    EXPECT_FALSE(check.ok);
    const QString found = QString::fromLatin1(Toval::FileDigest("hellO\n").gitSha1.left(8));
    const QString extra = QString::fromLatin1(Toval::FileDigest("x").gitSha1.left(8));
    const QStringList lines = check.report.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4) << check.report.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("expected ce013625      6 main.yaml"));
    EXPECT_EQ(lines[1], QStringLiteral("found    %1      6 main.yaml").arg(found));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("missing  ")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" scripts/init.lua")));
    EXPECT_EQ(lines[3], QStringLiteral("unknown  %1      1 extra.txt").arg(extra));
}

// Every load logs the report: thousands of stray files must not make it thousands of lines.
TEST_F(PackageCheckTest, NamesTwentyStrayFilesOfEachKindAndCountsTheRest)
{
    for (int i = 0; i < 60; ++i) {
        write(QStringLiteral("extra/%1.txt").arg(i, 2, 10, QLatin1Char('0')), "x");
    }
    const QStringList plain = checkPackageSignatures(pack()).report.split(QLatin1Char('\n'));
    ASSERT_EQ(plain.size(), 21);
    EXPECT_TRUE(plain[0].endsWith(QStringLiteral(" extra/00.txt"))) << plain[0].toStdString();
    EXPECT_EQ(plain[20], QStringLiteral("and 42 more files"));

    QByteArray signature = makePackageSignature(pack(), {});
    for (int i = 0; i < 25; ++i) {
        signature += "da39a3ee5e6b4b0d3255bfef95601890afd80709 "
                     "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391 0 gone/" +
                     QByteArray::number(i) + ".txt\n";
    }
    write(QStringLiteral(".signature"), signature);
    write(QStringLiteral("late.txt"), "y");
    const PackageCheck check = checkPackageSignatures(pack());
    const QStringList lines = check.report.split(QLatin1Char('\n'));
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^ok  "))).size(), 62);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^missing  "))).size(), 20);
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^unknown  "))).size(), 1);
    EXPECT_TRUE(lines.contains(QStringLiteral("and 5 more missing files")))
        << check.report.toStdString();
    EXPECT_EQ(lines.size(), 62 + 20 + 1 + 1);
}

TEST_F(PackageCheckTest, OnlyAMissingFileStillFailsTheCheck)
{
    sign();
    QFile::remove(m_dir.filePath(QStringLiteral("scripts/init.lua")));
    EXPECT_FALSE(checkPackageSignatures(pack()).ok);
}

TEST_F(PackageCheckTest, AnUnknownFileAloneKeepsTheCheckOk)
{
    sign();
    write(QStringLiteral("notes.txt"), "added later");
    const PackageCheck atTheBound = checkPackageSignatures(pack());
    EXPECT_TRUE(atTheBound.ok) << atTheBound.report.toStdString();
}

TEST_F(PackageCheckTest, ParsesEntriesLikeTheReleaseTool)
{
    struct Case
    {
        const char *name;
        QByteArray signature;
        bool ok;
        QString firstLine;
    };
    const QByteArray entry = kHelloSha1 + ' ' + kHelloBlob + " 6 main.yaml";
    const QByteArray wrongContentDigest = QByteArray(40, 'a') + ' ' + kHelloBlob + " 6 main.yaml";
    const QString ok = QStringLiteral("ok       ce013625      6 main.yaml");
    const Case cases[] = {
        // Spaces and tabs around the fields do not matter; a later entry replaces an earlier one.
        {"padded", "#h\n\n  " + entry + " \t\n", true, ok},
        {"later_entry_wins", "#h\n" + wrongContentDigest + '\n' + entry + '\n', true, ok},
        {"crlf", "#h\r\n" + entry + "\r\n", true, ok},
        // Digests are texts: upper case is a difference, as is a wrong content digest alone.
        {"upper_case", "#h\n" + kHelloSha1.toUpper() + ' ' + kHelloBlob + " 6 main.yaml\n", false,
         QStringLiteral("expected ce013625      6 main.yaml")},
        {"content_digest_only", "#h\n" + wrongContentDigest + '\n', false,
         QStringLiteral("expected ce013625      6 main.yaml")},
        {"wrong_size", "#h\n" + kHelloSha1 + ' ' + kHelloBlob + " 7 main.yaml\n", false,
         QStringLiteral("expected ce013625      7 main.yaml")},
        // Lines of fewer than four words are skipped; "#" only counts before the first entry.
        {"short_line_skipped", "#h\nrandom words here\n" + entry + '\n', true, ok},
        {"late_comment_is_an_entry", "#h\n" + entry + "\n# four or more words\n", false, ok},
    };
    write(QStringLiteral("scripts/init.lua"), QByteArray());
    QFile::remove(m_dir.filePath(QStringLiteral("scripts/init.lua")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(QStringLiteral(".signature"), c.signature);
        const PackageCheck check = checkPackageSignatures(pack());
        EXPECT_EQ(check.ok, c.ok) << check.report.toStdString();
        EXPECT_EQ(check.report.split(QLatin1Char('\n')).first(), c.firstLine);
    }
}

TEST_F(PackageCheckTest, ALargeSizeIsPrintedInFull)
{
    write(QStringLiteral("big.bin"), QByteArray(1234567, 'x'));
    EXPECT_TRUE(checkPackageSignatures(pack()).report.contains(QStringLiteral(" 1234567 big.bin")));
}

TEST_F(PackageCheckTest, AnEntryNamingTheSignatureItselfIsMissing)
{
    sign();
    QFile file(m_dir.filePath(QStringLiteral(".signature")));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(kHelloSha1 + ' ' + kHelloBlob + " 6 .signature\n");
    file.close();
    const PackageCheck check = checkPackageSignatures(pack());
    EXPECT_TRUE(check.report.startsWith(QStringLiteral("missing  ce013625      6 .signature")))
        << check.report.toStdString();
}

} // namespace

// A package of two files needs at most (2 + 256) lines of 4224 bytes; a larger signature is
// refused before it is read, so a huge one costs neither memory nor time, and nothing vouches for
// the package.
TEST_F(PackageCheckTest, SignatureLargerThanThePackageCanNeedIsRefusedUnread)
{
    const qint64 maxBytes = (2 + 256) * 4224;
    const QString refusedBySize = QStringLiteral(".signature: it holds %1 bytes, more than the "
                                                 "%2 a signature of 2 files can need; it was not "
                                                 "read");

    // Sparse: 5 GiB that read whole would not even fit a byte array.
    {
        QFile file(m_dir.filePath(QStringLiteral(".signature")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(qint64(5) << 30));
    }
    PackageCheck check = checkPackageSignatures(pack());
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(check.header.isEmpty());
    EXPECT_EQ(check.report.split(QLatin1Char('\n')).first(),
              refusedBySize.arg(qint64(5) << 30).arg(maxBytes));

    // A zip entry is judged by the size its directory gives; its 400 MB are never inflated.
    QFile::remove(m_dir.filePath(QStringLiteral(".signature")));
    const QString zipPath = m_zipDir.filePath(QStringLiteral("huge.zip"));
    {
        QZipWriter zip(zipPath);
        zip.addFile(QStringLiteral("main.yaml"), QByteArray("hello\n"));
        zip.addFile(QStringLiteral("scripts/init.lua"), QByteArray("-- nothing\n"));
        zip.addFile(QStringLiteral(".signature"), QByteArray(1024, ' '));
        zip.close();
    }
    QFile zipFile(zipPath);
    ASSERT_TRUE(zipFile.open(QIODevice::ReadWrite));
    QByteArray bytes = zipFile.readAll();
    // The sizes of the last entry in its local header and in the central directory.
    const qint64 hugeSize = qint64(400) << 20;
    const auto putSize = [&](qint64 at) {
        for (int i = 0; i < 4; ++i) {
            bytes[int(at) + i] = char((hugeSize >> (8 * i)) & 0xFF);
        }
    };
    const int local = bytes.lastIndexOf(QByteArray("PK\x03\x04", 4));
    const int central = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
    ASSERT_GT(local, 0);
    ASSERT_GT(central, 0);
    putSize(local + 22);
    putSize(central + 24);
    zipFile.seek(0);
    zipFile.write(bytes);
    zipFile.close();
    check = checkPackageSignatures(Toval::openPack(zipPath));
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.report.split(QLatin1Char('\n')).first(),
              refusedBySize.arg(hugeSize).arg(maxBytes));
}

// Within the size a package of two files may need, still no more lines than it can need and no
// line longer than a path and two digests.
TEST_F(PackageCheckTest, SignatureWithMoreOrLongerLinesThanThePackageCanNeedIsRefused)
{
    struct Case
    {
        const char *name;
        QByteArray signature;
        QString line;
    };
    const std::vector<Case> cases = {
        {"many_lines", QByteArray("x\n").repeated(2 + 256 + 1),
         QStringLiteral(".signature: it holds more than the 258 lines a signature of 2 files can "
                        "need")},
        {"long_line", kHelloSha1 + ' ' + kHelloBlob + " 6 " + QByteArray(4200, 'a') + '\n',
         QStringLiteral(".signature: its line 1 holds 4284 bytes, more than the 4224 a signature "
                        "line can need")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(QStringLiteral(".signature"), c.signature);
        const PackageCheck check = checkPackageSignatures(pack());
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.report.split(QLatin1Char('\n')).first(), c.line);
    }
    // At the bound a signature is still read: 258 lines of which the last is empty.
    sign({});
    QFile file(m_dir.filePath(QStringLiteral(".signature")));
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write(QByteArray("\n").repeated(255));
    file.close();
    EXPECT_TRUE(checkPackageSignatures(pack()).ok)
        << checkPackageSignatures(pack()).report.toStdString();
}

namespace {

// A file of `size` bytes that takes no room on the disk.
void makeSparse(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

struct BoundCase
{
    const char *name;
    int files;         // added to the signed package's two files (17 bytes)
    qint64 bytesEach;  // sparse
    QString firstLine; // empty: checked
};

// A package holds at most 4096 files of 67108864 bytes in all (64 MiB, thousands of times what an
// instrument package holds); beyond either its files are not digested, nothing vouches for them,
// and the check still gives the signature's header. Within both, they are checked as ever.
TEST_F(PackageCheckTest, APackageBeyondItsBoundsIsNotCheckedAndVouchesForNothing)
{
    const BoundCase cases[] = {
        {"nine_sparse_gibibytes", 9, qint64(1) << 30,
         QStringLiteral("Files not checked: the package's files hold 9663676433 bytes, more than "
                        "the 67108864 a package may hold")},
        {"at_the_byte_bound", 1, (qint64(64) << 20) - 17, QString()},
        {"a_byte_beyond", 1, (qint64(64) << 20) - 16,
         QStringLiteral("Files not checked: the package's files hold 67108865 bytes, more than "
                        "the 67108864 a package may hold")},
        {"at_the_file_bound", 4094, 0, QString()},
        {"a_file_beyond", 4095, 0,
         QStringLiteral("Files not checked: the package holds 4097 files, more than the 4096 a "
                        "package may hold")},
    };
    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_dir.filePath(QStringLiteral("added"))).removeRecursively();
        sign();
        for (int i = 0; i < c.files; ++i) {
            makeSparse(m_dir.filePath(QStringLiteral("added/%1.bin").arg(i)), c.bytesEach);
        }
        const PackageCheck check = checkPackageSignatures(pack());
        EXPECT_EQ(check.header, QStringLiteral(" Release 5"));
        const QStringList lines = check.report.split(QLatin1Char('\n'));
        if (c.firstLine.isEmpty()) {
            EXPECT_TRUE(check.ok) << check.report.toStdString();
            EXPECT_TRUE(lines.first().startsWith(QStringLiteral("ok       ")));
        } else {
            EXPECT_FALSE(check.ok);
            EXPECT_EQ(lines, QStringList{c.firstLine});
        }
    }
}

// Entries that hold nothing, as many as a zip directory can name.
QByteArray zipOfEmptyEntries(int count, const QByteArray &signature)
{
    using TestSupport::putU16;
    using TestSupport::putU32;
    QByteArray zip;
    QByteArray directory;
    const auto add = [&](const QByteArray &name, const QByteArray &content) {
        const quint32 offset = quint32(zip.size());
        const quint32 crc = TestSupport::crcOf(content);
        for (QByteArray *out : {&zip, &directory}) {
            const bool central = out == &directory;
            putU32(*out, central ? 0x02014b50 : 0x04034b50);
            if (central) {
                putU16(*out, 20);
            }
            putU16(*out, 20);
            putU16(*out, 0);
            putU16(*out, 0); // stored
            putU32(*out, 0);
            putU32(*out, crc);
            putU32(*out, quint32(content.size()));
            putU32(*out, quint32(content.size()));
            putU16(*out, quint32(name.size()));
            putU16(*out, 0);
            if (central) {
                putU16(*out, 0);
                putU16(*out, 0);
                putU16(*out, 0);
                putU32(*out, 0);
                putU32(*out, offset);
            }
            *out += name;
        }
        zip += content;
    };
    add("main.yaml", "hello\n");
    add(".signature", signature);
    for (int i = 2; i < count; ++i) {
        add("f/" + QByteArray::number(i), QByteArray());
    }
    const quint32 start = quint32(zip.size());
    zip += directory;
    putU32(zip, 0x06054b50);
    putU16(zip, 0);
    putU16(zip, 0);
    putU16(zip, quint32(count));
    putU16(zip, quint32(count));
    putU32(zip, quint32(directory.size()));
    putU32(zip, start);
    putU16(zip, 0);
    return zip;
}

// A zip of 65,000 empty entries may not buy itself a signature of one line per entry: a
// signature is read whole only up to 4 MiB, whatever the package holds, and the entries are
// more than a package may hold.
TEST_F(PackageCheckTest, ASignatureIsNotBoughtByThePackagesOwnFileCount)
{
    QByteArray signature = "# Release 5\n";
    const QByteArray line = kHelloSha1 + ' ' + kHelloBlob + " 6 " + QByteArray(4100, 'p') + '\n';
    while (signature.size() <= (qint64(4) << 20)) {
        signature += line;
    }
    const QString path = m_zipDir.filePath(QStringLiteral("many.zip"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(zipOfEmptyEntries(65000, signature));
    file.close();
    const PackageCheck check = checkPackageSignatures(Toval::openPack(path));
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(check.header.isEmpty());
    EXPECT_EQ(check.report.split(QLatin1Char('\n')),
              (QStringList{QStringLiteral(".signature: it holds %1 bytes, more than the 4194304 "
                                          "a signature may hold; it was not read")
                               .arg(signature.size()),
                           QStringLiteral("Files not checked: the package holds 64999 files, more "
                                          "than the 4096 a package may hold")}));
}

// Asked to stop (the program is ending), the check stops within the block it is digesting, in a
// folder and in a zip package alike, and says so.
TEST_F(PackageCheckTest, StopsWithinAFileWhenAskedTo)
{
    makeSparse(m_dir.filePath(QStringLiteral("big.bin")), qint64(32) << 20);
    const QString zipPath = m_zipDir.filePath(QStringLiteral("big.zip"));
    {
        QZipWriter zip(zipPath);
        zip.addFile(QStringLiteral("big.bin"), QByteArray(32 << 20, '\0'));
    }
    for (const auto &package : {pack(), Toval::openPack(zipPath)}) {
        int asked = 0;
        const PackageCheck check = checkPackageSignatures(package, [&] { return ++asked >= 3; });
        EXPECT_TRUE(check.stopped);
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(asked, 3);
        EXPECT_FALSE(checkPackageSignatures(package).stopped);
    }
}

} // namespace
