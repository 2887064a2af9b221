/*
 * Checks the free functions behind the setup form: parsing of sequences and averaging periods,
 * discovery of packages and inverters, the look at a whole setup folder, and the naming, masking
 * and shortening of what is shown. Inputs are plain values or a temporary folder that the test
 * fills through placeFile or QZipWriter, so no test relies on files left by another. Result lists
 * are compared whole, which makes their order part of the checked behaviour. The look at a folder
 * joins the other rules, so a change in discovery or connection kind shows up there as well.
 */
#include "gui/tessaro/core/setup_form_rules.h"

#include "gui/tessaro/core/relative_to_folder.h"
#include "toval/pack_loader.h"

#include <gtest/gtest.h>

#include <private/qzipwriter_p.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/qt_print.h"

namespace {

// Parent folders are made first, as QFile creates a missing file but not a missing folder. A
// failed ASSERT returns from this helper only: the calling test is marked failed but runs on. The
// destructor closes the file on return, so the content is on disk for the next reader.
void placeFile(const QString &path, const QByteArray &content = QByteArray("x"))
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Returned as a QVariant so that the pair stays one nested element of the expected list:
// {pair("ions", 120)} is a list holding a single list of two values.
QVariant pair(const QString &opmode, int seconds)
{
    return QVariantList{opmode, seconds};
}

struct SequenceCase
{
    const char *name;
    QString text;
    QStringList validOpmodes;
    QVariantList pairs; // empty when invalid
    // Compared for valid rows too, where it must be empty. Some invalid rows also expect an empty
    // text, so the error alone does not tell whether a text was accepted.
    QString error;
};

class Sequences : public ::testing::TestWithParam<SequenceCase>
{
};

TEST_P(Sequences, ParseToPairsOrError)
{
    const SequenceCase &c = GetParam();
    const SequenceParse parsed = parseSequenceText(c.text, c.validOpmodes);
    // Validity is derived from the expected pairs, so a row cannot describe a text that is
    // accepted but yields nothing.
    EXPECT_EQ(parsed.valid, !c.pairs.isEmpty());
    EXPECT_EQ(parsed.pairs, c.pairs);
    EXPECT_EQ(parsed.error, c.error);
}

// The last blank parts opmode and seconds, so "dry air 30" gives "dry air" and 30. One bad item
// discards the good ones before it: "ions 120," leaves no pairs. Parsing ends at the first bad
// item, which is why "bad" hides the wrong duration in "offset x" and the error stays empty. An
// empty list of valid opmodes accepts any name; otherwise case counts, and "Offset" is refused
// beside "offset".
const SequenceCase kSequences[] = {
    {"three_items",
     "ions 120, particles 120, offset 60",
     {},
     {pair("ions", 120), pair("particles", 120), pair("offset", 60)},
     ""},
    {"blanks_around_items",
     "ions   120 ,  offset 60",
     {},
     {pair("ions", 120), pair("offset", 60)},
     ""},
    {"no_blank_after_comma",
     "ions  120 ,offset 60",
     {},
     {pair("ions", 120), pair("offset", 60)},
     ""},
    {"zero_and_negative_durations",
     "ions 0, offset -5",
     {},
     {pair("ions", 0), pair("offset", -5)},
     ""},
    {"opmode_with_space", "dry air 30", {}, {pair("dry air", 30)}, ""},
    {"empty", "  ", {}, {}, "Sequence is empty"},
    {"empty_last_item", "ions 120,", {}, {}, ""},
    {"no_duration", "ions", {}, {}, ""},
    {"stops_at_first_bad_item", "ions 120, bad, offset x", {}, {}, ""},
    {"duration_not_integer", "ions 2m", {}, {}, "Invalid duration: 2m"},
    {"unknown_opmode", "ions 120, Offset 60", {"ions", "offset"}, {}, "Invalid opmode: Offset"},
    {"known_opmodes",
     "ions 120, offset 60",
     {"ions", "offset"},
     {pair("ions", 120), pair("offset", 60)},
     ""},
};

// The row's name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Texts, Sequences, ::testing::ValuesIn(kSequences),
                         [](const auto &param) { return std::string(param.param.name); });

// From "10, x, 10, 60" the x goes as no integer and the second 10 as a repeat; what is left keeps
// the order of the text.
TEST(AveragingPeriods, DropsNonIntegersAndRepeatsInOrder)
{
    EXPECT_EQ(parseAveragingPeriods(QStringLiteral("10, x, 10, 60")), (QVariantList{10, 60}));
    EXPECT_EQ(parseAveragingPeriods(QString()), QVariantList());
}

// Stored periods come first and a box pairs a period with its checked state. An unchecked box
// removes its period, a checked one adds it only if it is not there yet.
TEST(SaveAverages, MergesBoxesKeepingPeriodsWithoutBox)
{
    // Periods 10 and 60 shown, both unchecked; 300 has no box and stays.
    EXPECT_EQ(mergeSaveAverages({10, 300}, {{10, false}, {60, false}}), QVariantList{300});
    // Stored as texts by an older writer, still matched as numbers; 60 appended once.
    EXPECT_EQ(mergeSaveAverages({QStringLiteral("10"), 10, 60}, {{10, false}, {60, true}}),
              QVariantList{60});
    // With nothing stored, the checked periods are appended in the order of their boxes.
    EXPECT_EQ(mergeSaveAverages({}, {{10, true}, {60, true}}), (QVariantList{10, 60}));
}

// Sorting by character code would put "C_INSTRUMENT.ZIP" and "Zeta-instrument" ahead of
// "a_instrument". The capital ".ZIP" also shows that the pattern itself ignores case, while the
// ".tar" with a fitting stem is left out.
TEST(PackageDiscovery, FindsTheFourPatternsSortedIgnoringCase)
{
    QTemporaryDir dir;
    for (const char *folder : {"b.instrument", "Zeta-instrument", "a_instrument", "plain"}) {
        QDir(dir.path()).mkdir(QLatin1String(folder));
    }
    for (const char *file : {"C_INSTRUMENT.ZIP", "x_instrument.tar", "readme.txt"}) {
        placeFile(dir.filePath(QLatin1String(file)));
    }
    EXPECT_EQ(findInstrumentPackages(dir.path()),
              (QStringList{"a_instrument", "b.instrument", "C_INSTRUMENT.ZIP", "Zeta-instrument"}));
}

TEST(InverterDiscovery, ListsFolderFilesAndThePackInvertersOfAZip)
{
    QTemporaryDir dir;
    for (const char *file : {"b.kvix", "A.inverter", "m.invmap", "notes.txt"}) {
        placeFile(dir.filePath(QLatin1String(file)));
    }
    // A folder rather than a file; the expected list leaves it out, as it does notes.txt.
    QDir(dir.path()).mkdir(QStringLiteral("folder.kvip"));
    const QString zipPath = dir.filePath(QStringLiteral("x_instrument.zip"));
    {
        // The archive has to be complete before openPack reads it: close() writes the zip's
        // directory of entries, and the status is read after it so that a failed write ends the
        // test here.
        QZipWriter zip(zipPath);
        zip.addFile(QStringLiteral("main.yaml"), QByteArray("instrument_type: kelmar\n"));
        zip.addDirectory(QStringLiteral("inverters"));
        zip.addFile(QStringLiteral("inverters/a.kvix"), QByteArray("a"));
        // A folder below inverters/ is offered as one candidate, "inverters/set"; b.kvix and
        // c.kvix in it are not listed singly.
        zip.addDirectory(QStringLiteral("inverters/set"));
        zip.addFile(QStringLiteral("inverters/set/b.kvix"), QByteArray("b"));
        zip.addFile(QStringLiteral("inverters/set/c.kvix"), QByteArray("c"));
        zip.close();
        ASSERT_EQ(zip.status(), QZipWriter::NoError);
    }
    const auto pack = Toval::openPack(zipPath);
    EXPECT_EQ(findInverterCandidates(dir.path(), pack, QStringLiteral("x_instrument.zip")),
              (QStringList{"A.inverter", "b.kvix", "m.invmap", "x_instrument.zip",
                           "x_instrument.zip/inverters/a.kvix", "x_instrument.zip/inverters/set"}));
    EXPECT_EQ(connectionKindOf(pack), ConnectionKind::NetworkAddress);
}

// SerialPort is the fallback whenever no known type can be read: main.yaml missing, malformed, not
// a map, without the key or with an unknown value. Reading the kind therefore must not throw on a
// broken package.
TEST(ConnectionKind, FollowsTheInstrumentTypeOfMainYaml)
{
    struct Case
    {
        const char *name;
        QByteArray mainYaml; // empty: no main.yaml
        ConnectionKind kind;
    };
    const Case cases[] = {
        {"no_main_yaml", "", ConnectionKind::SerialPort},
        {"malformed", "instrument_type: [kelmar\n", ConnectionKind::SerialPort},
        {"not_a_map", "- kelmar\n", ConnectionKind::SerialPort},
        {"unknown_type", "instrument_type: pelt\n", ConnectionKind::SerialPort},
        {"no_type", "name: x\n", ConnectionKind::SerialPort},
        {"kelmar", "instrument_type: kelmar\n", ConnectionKind::NetworkAddress},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // Keeps the folder from being empty in the row that has no main.yaml.
        placeFile(dir.filePath(QStringLiteral("other.yaml")));
        if (!c.mainYaml.isEmpty()) {
            placeFile(dir.filePath(QStringLiteral("main.yaml")), c.mainYaml);
        }
        EXPECT_EQ(connectionKindOf(Toval::openPack(dir.path())), c.kind);
    }
    // A look that opened no package has a null pack, so the kind must be obtainable from null too.
    EXPECT_EQ(connectionKindOf(nullptr), ConnectionKind::SerialPort);
}

// The name does not decide, the content does: "pkg" passes for its main.yaml, while
// "fake_instrument.zip" fails because it is no archive. The temporary folder itself fails as its
// main.yaml lies one level deeper.
TEST(PackagePath, OnlyFoldersWithMainYamlAndZipArchives)
{
    QTemporaryDir dir;
    placeFile(dir.filePath(QStringLiteral("pkg/main.yaml")));
    placeFile(dir.filePath(QStringLiteral("fake_instrument.zip")), "not a zip");
    const QString zipPath = dir.filePath(QStringLiteral("real_instrument.zip"));
    {
        // No close() is needed here: the writer's destructor finishes the archive at the end of
        // this scope, before the path is checked.
        QZipWriter zip(zipPath);
        zip.addFile(QStringLiteral("main.yaml"), QByteArray());
    }
    EXPECT_TRUE(isInstrumentPackagePath(dir.filePath(QStringLiteral("pkg"))));
    EXPECT_TRUE(isInstrumentPackagePath(zipPath));
    EXPECT_FALSE(isInstrumentPackagePath(QStringLiteral("/")));
    EXPECT_FALSE(isInstrumentPackagePath(dir.path()));
    EXPECT_FALSE(isInstrumentPackagePath(dir.filePath(QStringLiteral("fake_instrument.zip"))));
    EXPECT_FALSE(isInstrumentPackagePath(dir.filePath(QStringLiteral("missing"))));
}

// What the dialog shows of a setup folder: the first package picked only for an empty field,
// a typed text kept, and the package's inverters and kind from a pack of the look's own.
TEST(SetupFolderLook, PicksTheFirstPackageOnlyForAnEmptyField)
{
    QTemporaryDir dir;
    placeFile(dir.filePath(QStringLiteral("a_instrument/main.yaml")), "instrument_type: kelmar\n");
    placeFile(dir.filePath(QStringLiteral("a_instrument/inverters/x.kvix")));
    placeFile(dir.filePath(QStringLiteral("b_instrument/main.yaml")), "instrument_type: orvodaq\n");
    placeFile(dir.filePath(QStringLiteral("local.inverter")));

    // The second argument asks for the list of packages, the last one allows the first of them to
    // be picked for an empty text.
    const SetupFolderLook picked = lookAtSetupFolder(dir.path(), true, QString(), true);
    EXPECT_EQ(picked.packages, (QStringList{"a_instrument", "b_instrument"}));
    EXPECT_EQ(picked.packageText, QStringLiteral("a_instrument"));
    ASSERT_NE(picked.pack, nullptr);
    // The pack carries the full path, while packageText stays relative to the setup folder.
    EXPECT_EQ(picked.pack->name, dir.filePath(QStringLiteral("a_instrument")));
    // The folder's own files come before those of the package, so this is not one sorted list.
    // Unlike a zip, the package folder is not offered as an inverter candidate itself.
    EXPECT_EQ(picked.inverters, (QStringList{"local.inverter", "a_instrument/inverters/x.kvix"}));
    EXPECT_EQ(picked.connectionKind, ConnectionKind::NetworkAddress);

    // The typed package is opened although no list was asked for. SerialPort shows that the kelmar
    // type of a_instrument was not used.
    const SetupFolderLook typed =
        lookAtSetupFolder(dir.path(), false, QStringLiteral("b_instrument"), true);
    EXPECT_TRUE(typed.packages.isEmpty());
    EXPECT_EQ(typed.packageText, QStringLiteral("b_instrument"));
    EXPECT_EQ(typed.connectionKind, ConnectionKind::SerialPort);

    // "/" and an empty field without picking open nothing.
    for (const QString &text : {QStringLiteral("/"), QString()}) {
        const SetupFolderLook none = lookAtSetupFolder(dir.path(), true, text, false);
        EXPECT_EQ(none.pack, nullptr) << text.toStdString();
        EXPECT_EQ(none.packageText, text);
    }
}

// A folder that cannot be listed is no folder without packages or inverters: the look says
// why, once for the one folder.
TEST(SetupFolderLook, SaysAFolderThatCannotBeListed)
{
    QTemporaryDir dir;
    // An existing folder without content reports no failure, so empty lists alone do not tell it
    // from an unreadable one; failures does.
    EXPECT_TRUE(lookAtSetupFolder(dir.path(), true, QString(), true).failures.isEmpty());
    const QString missing = dir.filePath(QStringLiteral("missing"));
    const SetupFolderLook look = lookAtSetupFolder(missing, true, QString(), true);
    EXPECT_TRUE(look.packages.isEmpty());
    EXPECT_TRUE(look.inverters.isEmpty());
    EXPECT_EQ(look.failures,
              QStringList{QStringLiteral("Could not list the folder \"%1\": No such file or "
                                         "directory")
                              .arg(missing)});
}

TEST(DefaultSetup, NamesRemoteAccessAndAbsoluteOutputWithPasswordsMasked)
{
    // Remote access that is switched off and a relative output path are not worth a warning.
    const QVariantMap safe{{"remote", QVariantMap{{"enable", false}}},
                           {"output", QVariantMap{{"path", "data"}}}};
    EXPECT_TRUE(riskyDefaultSettings(safe).isEmpty());
    EXPECT_TRUE(riskyDefaultSettings({}).isEmpty());

    // The password is written first here but expected second, since a QVariantMap iterates in key
    // order. Its value must not reach the text shown to the user.
    const QVariantMap risky{{"remote", QVariantMap{{"password", "secret"}, {"address", "0.0.0.0"}}},
                            {"output", QVariantMap{{"path", "/srv/share"}}}};
    EXPECT_EQ(riskyDefaultSettings(risky),
              (QStringList{"remote → address: 0.0.0.0", "remote → password: ********",
                           "output → path: /srv/share"}));
}

// "Password" and "db_password" show that case is ignored and that the key may have a prefix. Lists
// are walked as well as maps, and other values keep their type: the port is still the number 6666.
TEST(MaskedPasswords, MasksEveryPasswordKeyAtAnyDepth)
{
    const QVariantMap tree{{"remote", QVariantMap{{"Password", "a"}, {"port", 6666}}},
                           {"list", QVariantList{QVariantMap{{"db_password", "b"}}}}};
    const QVariantMap masked = maskedPasswords(tree).toMap();
    EXPECT_EQ(masked["remote"].toMap()["Password"], QVariant("********"));
    EXPECT_EQ(masked["remote"].toMap()["port"], QVariant(6666));
    EXPECT_EQ(masked["list"].toList()[0].toMap()["db_password"], QVariant("********"));
}

// With the folder "/tmp/x", the path "/tmp/x-other/x" begins with the same characters but lies
// outside, so it must come back whole. Case counts too, and a path that is not below the folder is
// returned unchanged.
TEST(RelativeToFolder, CutsTheFolderOnlyAtAPathBoundary)
{
    QTemporaryDir dir;
    const QString folder = dir.path();
    struct Case
    {
        const char *name;
        QString path;
        QString expected;
    };
    const Case cases[] = {
        {"inside", folder + "/a/b.kvix", "a/b.kvix"},
        {"folder_with_trailing_slash", folder + "/x", "x"},
        {"sibling_with_same_prefix", folder + "-other/x", folder + "-other/x"},
        {"case_differs", folder.toUpper() + "/x", folder.toUpper() + "/x"},
        {"already_relative_stays", "../elsewhere/x", "../elsewhere/x"},
        {"outside", "/etc/passwd", "/etc/passwd"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the row of this name gets a base ending in a slash, so renaming the row would
        // silently drop that check. The result must be "x" with or without the slash.
        const QString base = QString(c.name) == QLatin1String("folder_with_trailing_slash")
                                 ? folder + QLatin1Char('/')
                                 : folder;
        EXPECT_EQ(relativeToFolder(base, c.path), c.expected);
    }
}

} // namespace
