#include "toval/pack_copy.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <private/qzipwriter_p.h>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <optional>
#include <vector>

namespace {

using Toval::PackCopy;
using Toval::PackLoader;

void writePackFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// What a pack answers for one path: the content or the error, whether it exists, its size.
struct Answer
{
    QByteArray bytes;
    QString error;
    bool exists = false;
    qint64 size = -1;
    std::optional<Toval::FileDigest> digest;
    QString digestError;
};

Answer ask(PackLoader &pack, const QString &path)
{
    Answer answer;
    try {
        answer.bytes = pack.readFile(path);
    } catch (const Toval::PackLoaderError &e) {
        answer.error = e.message();
    }
    try {
        answer.exists = pack.exists(path);
        answer.size = pack.fileSize(path);
    } catch (const Toval::PackLoaderError &e) {
        answer.exists = false;
    }
    try {
        answer.digest = pack.digestFile(path, Toval::kMaxPackBytes, {});
    } catch (const Toval::PackLoaderError &e) {
        answer.digestError = e.message();
    }
    return answer;
}

// One package as a folder and as a zip archive: scripts in folders, a hidden signature, a file
// too large to be read whole.
class PackCopyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        m_dirPath = m_tmp.filePath(QStringLiteral("pack"));
        m_zipPath = m_tmp.filePath(QStringLiteral("pack.zip"));
        QZipWriter zip(m_zipPath);
        for (const auto &[name, content] : files()) {
            writePackFile(m_dirPath + QLatin1Char('/') + name, content);
            zip.addFile(name, content);
        }
        zip.close();
        ASSERT_EQ(zip.status(), QZipWriter::NoError);
        // A package in a working copy: its history is no part of it.
        writePackFile(m_dirPath + QStringLiteral("/.git/objects/pack.bin"),
                      QByteArray(int(Toval::kMaxPackFileBytes), 'g'));
    }

    static std::vector<std::pair<QString, QByteArray>> files()
    {
        return {{QStringLiteral("measurement_init.lua"), "return 1"},
                {QStringLiteral(".signature"), "# signed\n"},
                {QStringLiteral("lib/a.lua"), "return 'a'"},
                {QStringLiteral("lib/sub/b.lua"), "return 'b'"},
                {QStringLiteral("huge.bin"), QByteArray(int(Toval::kMaxPackFileBytes) + 1, 'x')}};
    }

    QTemporaryDir m_tmp;
    QString m_dirPath;
    QString m_zipPath;
};

// Whatever a script or the setup asks, the copy answers as the package did: the same content,
// the same error texts, the same sizes and digests.
TEST_F(PackCopyTest, AnswersAsThePackageItWasTakenFrom)
{
    const QStringList paths{QStringLiteral("measurement_init.lua"),
                            QStringLiteral(".signature"),
                            QStringLiteral("lib/a.lua"),
                            QStringLiteral("./lib/sub/../a.lua"),
                            QStringLiteral("lib/sub/b.lua"),
                            QStringLiteral("lib/missing.lua"),
                            QStringLiteral("missing.lua"),
                            QStringLiteral("lib"),
                            QStringLiteral("huge.bin"),
                            QStringLiteral("../outside.lua"),
                            QStringLiteral("/etc/passwd")};
    for (const QString &location : {m_dirPath, m_zipPath}) {
        SCOPED_TRACE(location.toStdString());
        const std::shared_ptr<PackLoader> source = Toval::openPack(location);
        const std::shared_ptr<PackCopy> copy = PackCopy::take(source);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->location, location);
        EXPECT_EQ(copy->listFiles(), source->listFiles());
        for (const QString &path : paths) {
            SCOPED_TRACE(path.toStdString());
            const Answer fromSource = ask(*source, path);
            const Answer fromCopy = ask(*copy, path);
            EXPECT_EQ(fromCopy.bytes, fromSource.bytes);
            EXPECT_EQ(fromCopy.error, fromSource.error);
            EXPECT_EQ(fromCopy.exists, fromSource.exists);
            EXPECT_EQ(fromCopy.size, fromSource.size);
            EXPECT_EQ(fromCopy.digest.has_value(), fromSource.digest.has_value());
            if (fromCopy.digest && fromSource.digest) {
                EXPECT_EQ(*fromCopy.digest, *fromSource.digest);
            }
            EXPECT_EQ(fromCopy.digestError, fromSource.digestError);
        }
        // The large file is refused, never held, nor is a hidden folder read.
        EXPECT_LT(copy->bytesHeld(), 100);

        // Sent to another process, the copy answers the same, but for the digest of the file
        // it does not hold.
        QByteArray message;
        {
            QDataStream out(&message, QIODevice::WriteOnly);
            out << copy->toVariant();
        }
        QVariant received;
        QDataStream in(message);
        in >> received;
        const std::shared_ptr<PackCopy> there = PackCopy::fromVariant(received);
        ASSERT_NE(there, nullptr);
        EXPECT_EQ(there->location, location);
        EXPECT_EQ(there->listFiles(), source->listFiles());
        for (const QString &path : paths) {
            SCOPED_TRACE(path.toStdString());
            const Answer fromSource = ask(*source, path);
            const Answer fromThere = ask(*there, path);
            EXPECT_EQ(fromThere.bytes, fromSource.bytes);
            EXPECT_EQ(fromThere.error, fromSource.error);
            EXPECT_EQ(fromThere.exists, fromSource.exists);
            EXPECT_EQ(fromThere.size, fromSource.size);
            if (path != QLatin1String("huge.bin")) {
                EXPECT_EQ(fromThere.digest.has_value(), fromSource.digest.has_value());
                EXPECT_EQ(fromThere.digestError, fromSource.digestError);
            }
        }
        EXPECT_EQ(PackCopy::fromVariant(QVariant(location)), nullptr);
        EXPECT_EQ(PackCopy::fromVariant(QVariantMap{{QStringLiteral("kind"), 1}}), nullptr);
    }
}

// Once taken, the copy reads no disk: the package may change or go; a copy taken anew reads
// it as it is then.
TEST_F(PackCopyTest, HoldsTheContentOfItsTimeAndIsTakenAnewForAReload)
{
    const std::shared_ptr<PackCopy> copy = PackCopy::take(Toval::openPack(m_dirPath));
    writePackFile(m_dirPath + QStringLiteral("/lib/a.lua"), "return 'changed'");
    writePackFile(m_dirPath + QStringLiteral("/lib/new.lua"), "return 'new'");
    EXPECT_EQ(copy->readFile(QStringLiteral("lib/a.lua")), QByteArray("return 'a'"));
    EXPECT_EQ(copy->readFile(QStringLiteral("lib/sub/b.lua")), QByteArray("return 'b'"));

    const std::shared_ptr<PackCopy> again = PackCopy::retake(copy);
    EXPECT_EQ(again->source(), copy->source());
    EXPECT_EQ(again->readFile(QStringLiteral("lib/a.lua")), QByteArray("return 'changed'"));
    EXPECT_EQ(again->readFile(QStringLiteral("lib/new.lua")), QByteArray("return 'new'"));

    ASSERT_TRUE(QDir(m_dirPath).removeRecursively());
    EXPECT_EQ(copy->readFile(QStringLiteral("lib/a.lua")), QByteArray("return 'a'"));
    EXPECT_EQ(again->readFile(QStringLiteral("lib/new.lua")), QByteArray("return 'new'"));
}

// A package whose files would take more memory than any package needs is refused at once,
// naming the file that passes the bound; one asked to stop gives nothing.
TEST(PackCopy, ABoundOnTheBytesHeldAndAStop)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString folder = tmp.filePath(QStringLiteral("big"));
    const QByteArray fourMebibytes(int(Toval::kMaxPackFileBytes), 'x');
    const int whole = int(Toval::kMaxPackCopyBytes / Toval::kMaxPackFileBytes);
    for (int i = 0; i < whole; ++i) {
        writePackFile(folder + QStringLiteral("/part%1.dat").arg(i), fourMebibytes);
    }
    const std::shared_ptr<PackLoader> source = Toval::openPack(folder);
    ASSERT_NE(PackCopy::take(source), nullptr);
    EXPECT_EQ(PackCopy::take(source)->bytesHeld(), Toval::kMaxPackCopyBytes);

    writePackFile(folder + QStringLiteral("/zz.lua"), "return 1");
    try {
        (void)PackCopy::take(source);
        ADD_FAILURE() << "taken";
    } catch (const Toval::PackLoaderError &e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("Unable to read pack '%1' into memory: its file \"zz.lua\" (8 "
                                 "bytes) takes it past the %2 bytes that the files of a package "
                                 "may hold")
                      .arg(folder)
                      .arg(Toval::kMaxPackCopyBytes));
    }

    int asked = 0;
    EXPECT_EQ(PackCopy::take(source, [&] { return ++asked > 2; }), nullptr);
    EXPECT_EQ(asked, 3);
}

} // namespace
