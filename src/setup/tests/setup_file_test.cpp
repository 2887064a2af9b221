/*
 * Checks how measurement setups are read and written: YAML text to a map, a file to a map, a setup
 * file to a NodeMap that names its settings, and a map back to a file. The tests that need files
 * put them into a temporary folder of their own, so they share no state and can run in any order.
 * Many error messages are compared word for word, so a changed wording in the reading or writing
 * code has to be changed here too. The last suite saves a setup over names already taken by
 * something other than a regular file.
 */
#include "setup/setup_file.h"

#include "support/error_message.h"
#include "support/not_a_file.h"
#include "support/qt_print.h"
#include "toval/errors.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Spectrometer;

// The QFile closes, and so flushes, when it goes out of scope at the return, so the caller can
// read the whole text from the returned path at once.
QString writeInDir(const QTemporaryDir &dir, const QString &name, const QByteArray &text)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // would not compile in a function that returns a QString.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
    return path;
}

TEST(ReadYamlMap, GivesTheFirstDocumentOnlyWhenItIsAMap)
{
    // Text that parses but holds no map (nothing, a list, a scalar) gives an empty map and no
    // exception; only broken syntax, as in the last check, throws.
    EXPECT_TRUE(readYamlMap(QByteArray()).isEmpty());
    EXPECT_TRUE(readYamlMap("- a\n- b\n").isEmpty());
    EXPECT_TRUE(readYamlMap("just text\n").isEmpty());
    // The second document, b: 2, is dropped without an error here, while readSetupDocument refuses
    // the same text in the case two_documents below.
    const QVariantMap map = readYamlMap("a: 1\n---\nb: 2\n");
    EXPECT_EQ(map, (QVariantMap{{"a", 1}}));
    EXPECT_THROW(readYamlMap("a: [1, 2\n"), Toval::YamlError);
}

TEST(ReadYamlFile, ReadsAMapAndReportsAMissingFile)
{
    QTemporaryDir dir;
    const QString path = writeInDir(dir, QStringLiteral("s.measurementsetup"), "spectrometer: p\n");
    // The namespace is spelled out because Toval has a function of the same name, used further
    // down, that returns a list of documents instead of one map.
    EXPECT_EQ(Spectrometer::readYamlFile(path), (QVariantMap{{"spectrometer", "p"}}));
    EXPECT_THROW(Spectrometer::readYamlFile(dir.filePath(QStringLiteral("none"))),
                 Toval::YamlError);
}

TEST(ResolveRelativePath, JoinsOnlyRelativePaths)
{
    EXPECT_EQ(resolveRelativePath(QStringLiteral("pkg"), QStringLiteral("/m/setups")),
              QStringLiteral("/m/setups/pkg"));
    // The ".." stays in the result: the paths are joined as text and not normalised.
    EXPECT_EQ(resolveRelativePath(QStringLiteral("../inv/a.inverter"), QStringLiteral("/m/s")),
              QStringLiteral("/m/s/../inv/a.inverter"));
    EXPECT_EQ(resolveRelativePath(QStringLiteral("/abs/pkg"), QStringLiteral("/m/setups")),
              QStringLiteral("/abs/pkg"));
}

// These texts are all valid YAML, so the refusal comes from the check of the structure and not
// from the parser. The message gives the file name without its folder.
TEST(ReadSetupDocument, RefusesAnythingButOneMap)
{
    struct Case
    {
        const char *name;
        QByteArray text;
    };
    const Case cases[] = {
        {"empty_file", ""},
        {"two_documents", "a: 1\n---\nb: 2\n"},
        {"list_root", "- spectrometer\n- inverters\n"},
        {"text_root", "spectrometer\n"},
    };
    QTemporaryDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes to the same name; the truncating open in writeInDir keeps the text of
        // the case before from showing through.
        const QString path = writeInDir(dir, QStringLiteral("bad.measurementsetup"), c.text);
        EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { readSetupDocument(path); }),
                  QStringLiteral("File 'bad.measurementsetup' has bad structure"));
    }
}

// A path that names nothing, or a file that is no text (a picture, an archive), is said as such
// with the path; a setup with a YAML mistake keeps the reader's message with its place. The
// setup dialog's reading says the same.
TEST(ReadSetupDocument, SaysWhatIsAtThePathInsteadOfTheReadersError)
{
    QTemporaryDir dir;
    struct Case
    {
        const char *name;
        const char *fileName;
        QByteArray content;  // none: the file does not exist
        const char *message; // %1: the path
    };
    // The picture's bytes contain zeros, so its length, 20, is given explicitly; without it the
    // QByteArray would end at the first zero. The bytes 1 to 3 of the last case are valid UTF-8,
    // yet control characters get the same refusal.
    const Case cases[] = {
        {"missing", "missing.measurementsetup", QByteArray(),
         "Measurement setup file '%1' does not exist"},
        {"picture", "photo.png", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\x04\0", 20),
         "File '%1' is not a measurement setup file: it is not UTF-8 text"},
        {"latin1_text", "notes.measurementsetup", QByteArray("spectrometer: M\xfcnchen\n"),
         "File '%1' is not a measurement setup file: it is not UTF-8 text"},
        {"control_characters", "data.bin", QByteArray("a: 1\n\x01\x02\x03\n"),
         "File '%1' is not a measurement setup file: it is not UTF-8 text"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A null QByteArray means that no file is written, which differs from an empty but not
        // null one, for which an empty file would be made.
        const QString path = c.content.isNull()
                                 ? dir.filePath(QString::fromLatin1(c.fileName))
                                 : writeInDir(dir, QString::fromLatin1(c.fileName), c.content);
        const QString expected = QString::fromLatin1(c.message).arg(path);
        EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { readSetupDocument(path); }),
                  expected);
        // The two readers throw different exception types, but the text must be the same.
        EXPECT_EQ(
            TestSupport::messageOf<Toval::YamlError>([&] { Spectrometer::readYamlFile(path); }),
            expected);
    }

    const QString broken = writeInDir(dir, QStringLiteral("broken.measurementsetup"), "a: [1\n");
    const QString message =
        TestSupport::messageOf<ConfigurationError>([&] { readSetupDocument(broken); });
    EXPECT_TRUE(message.startsWith(
        QStringLiteral("File '%1' is not a measurement setup file (YAML error at line 2")
            .arg(broken)))
        << message.toStdString();

    // A text of another kind: said to be no setup, with the reader's problem at its place (the
    // first line runs on as a plain text into the second, whose colon at column 5 starts a
    // mapping inside it).
    const QString notes = writeInDir(dir, QStringLiteral("notes.txt"),
                                     "Meeting notes\nTime: ten\nPlace: lab: room 5\n");
    const QString expected =
        QStringLiteral("File '%1' is not a measurement setup file (YAML error at line 2, column "
                       "5: mapping values are not allowed in this context)")
            .arg(notes);
    EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { readSetupDocument(notes); }),
              expected);
    EXPECT_EQ(TestSupport::messageOf<Toval::YamlError>([&] { Spectrometer::readYamlFile(notes); }),
              expected);
}

TEST(ReadSetupDocument, NamesSettingsByTheFileName)
{
    QTemporaryDir dir;
    const QString path = writeInDir(dir, QStringLiteral("day.measurementsetup"), "remote: {}\n");
    const NodeMap setup = readSetupDocument(path);
    // Access by [] to a setting that is not there throws, and the message takes the place from the
    // map's own path, whose root is the file name.
    EXPECT_EQ(
        TestSupport::messageOf<NodeMissingError>([&] { setup[QStringLiteral("spectrometer")]; }),
        QStringLiteral("'spectrometer' was not found at day.measurementsetup"));
    EXPECT_EQ(setup.value(QStringLiteral("remote")).path(),
              QStringLiteral("day.measurementsetup → remote"));
}

TEST(WriteMeasurementSetupFile, WritesOneDocumentThatReadsBack)
{
    QTemporaryDir dir;
    const QString path = writeInDir(dir, QStringLiteral("s.measurementsetup"), "old: true\n");
    // The QVariant around the inner list keeps it a list within a list; without it the braces
    // could be taken as a copy of the inner list, and one level would be lost.
    const QVariantMap setup{
        {"spectrometer", "pkg"},
        {"averaging_periods", QVariantList{10, 60}},
        {"measurement", QVariantMap{{"sequence", QVariantList{QVariant(QVariantList{"ions", 10})}},
                                    {"serial_port", "1"}}},
        {"output", QVariantMap{{"save_raw", true}}},
    };
    writeMeasurementSetupFile(setup, path);
    const QVariantList documents = Toval::readYamlFile(path);
    // Fatal, because first() below must not be called on an empty list. One document, equal to the
    // setup, also shows that "old: true" was replaced and not added to.
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(documents.first().toMap(), setup);
    // The port "1" stays a text, so the driver gets what the dialog wrote.
    EXPECT_EQ(
        documents.first().toMap().value("measurement").toMap().value("serial_port").userType(),
        QMetaType::QString);
}

TEST(WriteMeasurementSetupFile, FailuresLeaveTheOldFileAndSayWhy)
{
    EXPECT_EQ(TestSupport::messageOf<Toval::Exception>([] {
                  writeMeasurementSetupFile({{"a", 1}}, QString());
              }),
              QStringLiteral("Empty measurement setup file name!"));

    QTemporaryDir dir;
    // Missing parent folders are not created by the writer; the open fails instead.
    EXPECT_EQ(TestSupport::messageOf<Toval::Exception>([&] {
                  writeMeasurementSetupFile({{"a", 1}},
                                            dir.filePath(QStringLiteral("no/such/folder/s.x")));
              }),
              QStringLiteral("Failed to open measurement setup file for writing!"));

    // A value YAML cannot hold makes the writer fail; the setup that was there stays whole.
    const QString path = writeInDir(dir, QStringLiteral("s.measurementsetup"), "kept: 1\n");
    EXPECT_EQ(TestSupport::messageOf<Toval::Exception>([&] {
                  writeMeasurementSetupFile({{"a", QVariant()}}, path);
              }),
              QStringLiteral("Failed to write measurement setup file!"));
    EXPECT_EQ(Spectrometer::readYamlFile(path), (QVariantMap{{"kept", 1}}));
}

using TestSupport::NotAFileCase;

// Has no state of its own and only binds the parameter: a case that puts something at a path and
// knows the reason expected in the message.
class SetupSavedOverNotAFile : public ::testing::TestWithParam<NotAFileCase>
{
};

// What stands at the name stays as it was, and the user is told what it is.
TEST_P(SetupSavedOverNotAFile, IsRefusedNamingWhatIsThere)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("s.measurementsetup"));
    ASSERT_TRUE(GetParam().make(path));
    const QFileInfo before(path);
    // QDir::System makes the listing include broken links, sockets, FIFOs and devices, which it
    // would otherwise leave out. A new QDir for each call reads the folder afresh.
    const auto entries = [&dir] {
        return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
    };
    const QStringList entriesBefore = entries();
    EXPECT_EQ(TestSupport::messageOf<Toval::Exception>([&] {
                  writeMeasurementSetupFile({{"a", 1}}, path);
              }),
              QStringLiteral("Failed to open measurement setup file for writing! Cannot open "
                             "'%1': %2")
                  .arg(path, QLatin1String(GetParam().reason)));
    const QFileInfo after(path);
    EXPECT_EQ(after.isSymLink(), before.isSymLink());
    EXPECT_EQ(after.isDir(), before.isDir());
    // QFileInfo follows links, so this also fails if a link now leads to a regular file.
    EXPECT_FALSE(after.isFile());
    // No temporary is left beside it, and a device behind the link is still one.
    EXPECT_EQ(entries(), entriesBefore);
    // For something that is no link the target is empty, and the check holds by itself.
    EXPECT_FALSE(QFileInfo(after.symLinkTarget()).isFile());
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SetupSavedOverNotAFile,
                         ::testing::ValuesIn(TestSupport::kNotAFileCases),
                         [](const auto &param) { return std::string(param.param.name); });

} // namespace
