/*
 * Checks how day files, window setups and inverters are found in a data folder, and the exact
 * wording of the notices shown when something is missing. Most tests lay out empty files in a
 * temporary folder, call one function and compare its answer with a table of cases; the ones on
 * paths, histories and notices often need no files at all. Two tests mount a disk that can be told
 * to fail, to keep a failed listing apart from an empty folder. As texts are compared whole, a
 * change of wording or order in the code under test must be made here as well.
 */
#include "gui/lumivue/core/data_files.h"

#include "toval/logger.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <vector>

#include "support/fault_disk.h"
#include "support/qt_print.h"

namespace {

// Creates an empty file with the folders above it, which is enough where only names are looked at.
// Opening for writing truncates, so a file already there loses its content. The assertion leaves
// only this helper: the calling test is marked as failed but runs on.
void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

// Strips the folders but keeps the order, so that a comparison with an expected list checks the
// sorting of the result as well.
QStringList names(const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths) {
        out.append(QFileInfo(path).fileName());
    }
    return out;
}

// Midnight at the start of the day. Used as an end limit it still has to let that day's files in,
// because the limits are compared by date and include both ends.
QDateTime day(int y, int m, int d)
{
    return QDateTime(QDate(y, m, d), QTime(0, 0));
}

// One data-chooser choice with the file names it should find. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct FindCase
{
    const char *name;
    QVariantMap choice; // folderName is added by the test
    QStringList expected;
};

// The names lie close to each other on purpose of the cases: "2015-03-01.qvt" lacks the middle
// part that "2015-03-01.x.qvt" has and is not found, and "20150303-block.records.bak" shows that
// the whole name must match, not just its beginning.
const QStringList kFolderFiles = {
    QStringLiteral("20150228-block.records"),
    QStringLiteral("20150301-block.records"),
    QStringLiteral("20150301-10s.records"),
    QStringLiteral("20150301-block-ions.spectra"),
    QStringLiteral("notes.txt"),
    QStringLiteral("2015-03-01.sig"),
    QStringLiteral("2015-03-01.log"),
    QStringLiteral("2015-03-01.x.qvt"),
    QStringLiteral("2015-03-01.qvt"),
    QStringLiteral("20150302-a+b.records"),
    QStringLiteral("20150302-aab.records"),
    QStringLiteral("20150303-block.records.bak"),
    // Side files the writer keeps next to day files (torn lines it set aside) are no data.
    QStringLiteral("20150301-block.records.torn"),
    QStringLiteral("20150301-block-ions.spectra.torn"),
    QStringLiteral("20150301-raw.rawdata.torn"),
    QStringLiteral("20150301.log.torn"),
    QStringLiteral("2015-03-01.sig.torn"),
    QStringLiteral("2015-03-01.log.torn"),
    QStringLiteral("2015-03-01.x.qvt.torn"),
};

std::vector<FindCase> findCases()
{
    const QString block = QStringLiteral("block");
    // Keys left out of a choice count as off. In the case with limits off, the dates would shut
    // out everything if they were used (begin 2030, end 2000), yet all three block files are
    // expected. The variant "a+b" read as a pattern would match "aab" and miss "a+b"; taken
    // literally it finds just the file with the plus sign.
    return {
        {"block_without_limits",
         {{"variant", block}},
         {"20150228-block.records", "20150301-block-ions.spectra", "20150301-block.records"}},
        {"block_from_first_march",
         {{"variant", block}, {"limitBegin", true}, {"beginTime", day(2015, 3, 1)}},
         {"20150301-block-ions.spectra", "20150301-block.records"}},
        {"one_day_both_limits_inclusive",
         {{"variant", block},
          {"limitBegin", true},
          {"beginTime", day(2015, 2, 28)},
          {"limitEnd", true},
          {"endTime", day(2015, 2, 28)}},
         {"20150228-block.records"}},
        {"begin_after_end_finds_nothing",
         {{"variant", block},
          {"limitBegin", true},
          {"beginTime", day(2015, 3, 2)},
          {"limitEnd", true},
          {"endTime", day(2015, 3, 1)}},
         {}},
        {"limits_off_keep_their_dates_unused",
         {{"variant", block}, {"beginTime", day(2030, 1, 1)}, {"endTime", day(2000, 1, 1)}},
         {"20150228-block.records", "20150301-block-ions.spectra", "20150301-block.records"}},
        {"ten_seconds", {{"variant", "10s"}}, {"20150301-10s.records"}},
        {"legacy_ignores_variant",
         {{"variant", block}, {"legacyFiles", true}},
         {"2015-03-01.log", "2015-03-01.sig", "2015-03-01.x.qvt"}},
        {"variant_is_literal_not_a_pattern", {{"variant", "a+b"}}, {"20150302-a+b.records"}},
    };
}

class FindDataFiles : public ::testing::TestWithParam<FindCase>
{
};

TEST_P(FindDataFiles, MatchesFamilyVariantAndDates)
{
    QTemporaryDir dir;
    for (const QString &name : kFolderFiles) {
        touch(dir.filePath(name));
    }
    // A folder among the files, named almost like a day file; it must not turn up in the result.
    QDir(dir.path()).mkdir(QStringLiteral("20150301-block.records.d"));
    QVariantMap choice = GetParam().choice;
    choice.insert(QStringLiteral("folderName"), dir.path());
    QStringList expected = GetParam().expected;
    // The result comes in the folder's name order without regard to case, so the expected names
    // are sorted the same way. For example "20150301-block-ions.spectra" precedes
    // "20150301-block.records", because "-" sorts before ".".
    expected.sort(Qt::CaseInsensitive);
    const QStringList found = findDataFiles(choice);
    EXPECT_EQ(names(found), expected);
    // The names alone would not show a wrong folder, so each path is checked to lie directly in
    // the one searched.
    for (const QString &path : found) {
        EXPECT_EQ(QFileInfo(path).path(), dir.path());
    }
}

INSTANTIATE_TEST_SUITE_P(Choices, FindDataFiles, ::testing::ValuesIn(findCases()),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// A folder whose listing fails (a failing disk or share) is no empty folder: nothing is found,
// and the failure names the folder and the system's reason.
TEST(FindDataFilesOnAFailingDisk, AFailedListingIsSaidNotTakenForNoFiles)
{
    TestSupport::FaultDisk disk;
    // Without the mount there is no way to make a listing fail, so the test is skipped rather than
    // failed on such a machine.
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    // The file is written to the folder behind the mount and then looked for through disk.path(),
    // where the faults are injected.
    touch(disk.backingPath() + QStringLiteral("/20150301-block.records"));
    const QVariantMap choice{{QStringLiteral("folderName"), disk.path()},
                             {QStringLiteral("variant"), QStringLiteral("block")}};
    QString failure;
    // First without a fault: this proves that the file is visible through the mount, so that the
    // empty result further down can only come from the failing listing.
    EXPECT_EQ(names(findDataFiles(choice, &failure)), QStringList{"20150301-block.records"});
    EXPECT_EQ(failure, QString());
    // A listing that fails once is tried again.
    disk.inject(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Eio, 1);
    EXPECT_EQ(names(findDataFiles(choice, &failure)), QStringList{"20150301-block.records"});
    EXPECT_EQ(failure, QString());
    // The rule for a single failure is removed before the lasting one is set, so the two do not
    // mix.
    disk.clearRules();
    // From the first listing on each one fails now, so trying again does not help. The result must
    // be empty and the failure filled, which is how a caller tells this from a folder without
    // matching files.
    disk.injectFrom(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Eio, 1);
    EXPECT_EQ(findDataFiles(choice, &failure), QStringList());
    EXPECT_EQ(
        failure,
        QStringLiteral("Could not list the folder \"%1\": Input/output error").arg(disk.path()));
}

// The window setup and the inverters of data on a folder that cannot be listed: the failure is
// said, not taken for a folder without them.
TEST(FindDataFilesOnAFailingDisk, SetupsAndInvertersOfAnUnlistableFolderAreSaid)
{
    TestSupport::FaultDisk disk;
    if (!disk.isMounted()) {
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";
    }
    touch(disk.backingPath() + QStringLiteral("/data/mine.windowsetup"));
    touch(disk.backingPath() + QStringLiteral("/data/x.records"));
    const QString data = disk.path() + QStringLiteral("/data");
    // The fault is bound to "/data", so the parent folder can still be listed. The search for a
    // window setup therefore goes on past the failing folder into the parent, which holds none.
    disk.injectFrom(TestSupport::FaultDisk::Call::Readdir, TestSupport::FaultDisk::Fault::Eio, 1,
                    QStringLiteral("/data"));
    const QString failure =
        QStringLiteral("Could not list the folder \"%1\": Input/output error").arg(data);
    // Said once as a warning, not once per attempt; what was found on the way stays at level 7.
    Log::Logger logger(QStringLiteral("setups"));
    std::vector<Log::Entry> said;
    // The listener keeps each entry with its level, so that warnings can be counted apart from the
    // findings.
    const boost::signals2::connection listening =
        logger.addListener([&said](Log::Entry entry) { said.push_back(entry); });
    // "mine.windowsetup" is there but cannot be seen, so the answer is the last resort: the
    // default name in the data folder, which need not exist.
    EXPECT_EQ(findWindowSetupFile(QDir(data), &logger),
              data + QStringLiteral("/default.windowsetup"));
    listening.disconnect();
    int warnings = 0;
    for (const Log::Entry &entry : said) {
        // A lower number is a graver level: entries up to 4 are counted, and the findings at level
        // 7 pass by. Exactly one may be counted although the listing is attempted more than once.
        if (entry.level <= 4) {
            ++warnings;
            EXPECT_EQ(entry.level, 4);
            EXPECT_EQ(entry.message, failure);
        }
    }
    EXPECT_EQ(warnings, 1);
    // The inverter search returns the same sentence in its result instead of logging it, again as
    // a single entry.
    EXPECT_EQ(findDataInverters(QDir(data), {QStringLiteral("a.inverter")}).failures,
              QStringList{failure});
    // The counterpart without faults: the same folder now gives its single setup file, and neither
    // search reports a failure. This shows that the failures above came from the injected fault
    // and not from the layout.
    disk.clearRules();
    QStringList findings;
    QStringList failures;
    EXPECT_EQ(findWindowSetupFile(QDir(data), &findings, &failures),
              data + QStringLiteral("/mine.windowsetup"));
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_TRUE(findDataInverters(QDir(data), {QStringLiteral("a.inverter")}).failures.isEmpty());
}

// File names to lay out in a data folder and in its parent, with the setup file that should be
// picked from them.
struct SetupCase
{
    const char *name;
    QStringList inData;
    QStringList inParent;
    // Relative to the parent folder of the data folder "data".
    QString expected;
};

class FindWindowSetup : public ::testing::TestWithParam<SetupCase>
{
};

TEST_P(FindWindowSetup, PicksTheFileByTheRules)
{
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    // Made explicitly because a case may put no file into the data folder, and then no call of
    // touch would create it.
    QDir().mkpath(data);
    for (const QString &name : GetParam().inData) {
        touch(QDir(data).filePath(name));
    }
    for (const QString &name : GetParam().inParent) {
        touch(dir.filePath(name));
    }
    Log::Logger logger(QStringLiteral("test"));
    const QString found = findWindowSetupFile(QDir(data), &logger);
    // The temporary path differs from run to run, so the result is compared relative to the
    // parent: "p.windowsetup" is the parent's file, "data/a.windowsetup" one in the data folder.
    EXPECT_EQ(QDir(dir.path()).relativeFilePath(found), GetParam().expected);
}

// The cases follow the order of the rules. One file wins, and of two the one that is not the
// default wins. With three the default wins. Two without a default decide nothing, so the parent
// is asked; when the parent has two such files as well, the answer falls back to the default name
// in the data folder, present or not.
const SetupCase kSetupCases[] = {
    {"single_file", {"a.windowsetup"}, {}, "data/a.windowsetup"},
    {"two_with_default", {"default.windowsetup", "a.windowsetup"}, {}, "data/a.windowsetup"},
    {"three_with_default",
     {"default.windowsetup", "a.windowsetup", "b.windowsetup"},
     {},
     "data/default.windowsetup"},
    {"too_many_then_parent",
     {"a.windowsetup", "b.windowsetup"},
     {"p.windowsetup"},
     "p.windowsetup"},
    {"none_anywhere", {"notes.txt"}, {}, "data/default.windowsetup"},
    {"none_in_data_two_in_parent",
     {},
     {"p.windowsetup", "q.windowsetup"},
     "data/default.windowsetup"},
};

INSTANTIATE_TEST_SUITE_P(Folders, FindWindowSetup, ::testing::ValuesIn(kSetupCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// What a folder holds is told by variant with its days; the choice's own words come back.
TEST(NothingFound, NamesFolderVariantSpanAndWhatTheFolderHolds)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("data"));
    // The four "10s" files make three days, since the records and the spectra of 1 March share
    // one. "a-b" keeps its inner hyphen as part of the variant. The lone flags file and the text
    // file add no entry, so three entries remain: "10s", "a-b" and the older family.
    for (const char *name :
         {"20240301-10s.records", "20240301-10s-ions.spectra", "20240303-10s.records",
          "20240302-10s.records", "20240305-a-b.records", "2023-12-31.sig", "2023-12-31.log",
          "20240306-1min.flags", "notes.txt"}) {
        touch(QDir(folder).filePath(QString::fromLatin1(name)));
    }
    const QList<FolderVariant> held = folderVariants(QDir(folder));
    // Asserted rather than expected, because the at() calls below need the three entries to exist.
    ASSERT_EQ(held.size(), 3);
    EXPECT_EQ(held.at(0).name, QStringLiteral("10s"));
    EXPECT_EQ(held.at(0).days, 3);
    EXPECT_EQ(held.at(0).first, QDate(2024, 3, 1));
    EXPECT_EQ(held.at(0).last, QDate(2024, 3, 3));
    EXPECT_EQ(held.at(1).name, QStringLiteral("a-b"));
    EXPECT_TRUE(held.at(2).legacy);

    // The ending shared by the cases below. An entry of several days shows its span and their
    // number, an entry of one day just its date.
    const QString holds = QStringLiteral(
        "\nThe folder holds: \"10s\" (2024-03-01 to 2024-03-03, 3 days), \"a-b\" (2024-03-05), "
        "old-style sig/log/qvt files (2023-12-31).");
    // Each case pairs a choice with the wording for its limits: two different days give "from ...
    // to", the same day twice gives "on", a lone begin "from ... on" and a lone end "up to". For
    // the older family the variant is left out of the text, even when the choice carries one.
    const struct
    {
        QVariantMap choice;
        QString said;
    } cases[] = {
        {{{"variant", "block"}}, "for variant \"block\"."},
        {{{"variant", "10s"},
          {"limitBegin", true},
          {"beginTime", day(2024, 4, 1)},
          {"limitEnd", true},
          {"endTime", day(2024, 4, 7)}},
         "for variant \"10s\" from 2024-04-01 to 2024-04-07."},
        {{{"variant", "10s"},
          {"limitBegin", true},
          {"beginTime", day(2024, 4, 1)},
          {"limitEnd", true},
          {"endTime", day(2024, 4, 1)}},
         "for variant \"10s\" on 2024-04-01."},
        {{{"variant", "10s"}, {"limitBegin", true}, {"beginTime", day(2024, 4, 1)}},
         "for variant \"10s\" from 2024-04-01 on."},
        {{{"variant", "10s"}, {"limitEnd", true}, {"endTime", day(2023, 1, 1)}},
         "for variant \"10s\" up to 2023-01-01."},
        {{{"legacyFiles", true}, {"variant", "10s"}}, "for old-style sig/log/qvt files."},
    };
    for (const auto &c : cases) {
        QVariantMap choice = c.choice;
        choice.insert(QStringLiteral("folderName"), folder);
        EXPECT_EQ(nothingFoundText(choice, held, PathKind::Folder),
                  QStringLiteral("Nothing found ") + c.said +
                      QStringLiteral("\nFolder: %1").arg(folder) + holds);
    }
    // The temporary folder itself holds only the subfolder "data" at this point. Day files below
    // it do not count, so the folder is said to hold no data files.
    EXPECT_EQ(nothingFoundText({{"folderName", dir.path()}, {"variant", "10s"}},
                               folderVariants(QDir(dir.path())), pathKind(dir.path())),
              QStringLiteral("Nothing found for variant \"10s\".\nFolder: %1\nThe folder holds "
                             "no data files.")
                  .arg(dir.path()));
    // A file given as the folder (a setup file, say) is called a file; a folder that is not
    // there is said to be missing.
    const QString file = dir.filePath(QStringLiteral("demo.measurementsetup"));
    // A path that is a file gives an empty list of variants just as an empty folder does; only the
    // kind of path passed along makes the two notices differ.
    touch(file);
    EXPECT_EQ(nothingFoundText({{"folderName", file}, {"variant", "block"}},
                               folderVariants(QDir(file)), pathKind(file)),
              QStringLiteral("Nothing found for variant \"block\".\nFolder: %1\nThis is a file, "
                             "not a folder: choose the folder that holds the data files.")
                  .arg(file));
    // Only the name is formed here and nothing is created, so pathKind finds nothing at this path.
    const QString missing = dir.filePath(QStringLiteral("data-sim"));
    EXPECT_EQ(nothingFoundText({{"folderName", missing}, {"variant", "block"}},
                               folderVariants(QDir(missing)), pathKind(missing)),
              QStringLiteral("Nothing found for variant \"block\".\nFolder: %1\nThe folder does "
                             "not exist.")
                  .arg(missing));
}

// Files of the choice that gave no record are named, and their variant is not offered as held:
// the notice never says that a folder holds what could not be read.
TEST(NothingFound, NamesTheFilesThatHoldNoData)
{
    QTemporaryDir dir;
    for (const char *name : {"20261214-block.records", "20261215-block.records",
                             "20261214-10s.records", "2026-12-01.sig"}) {
        touch(dir.filePath(QString::fromLatin1(name)));
    }
    // Held in name order, "10s" before "block", with the older family last; the end of this test
    // relies on that order.
    const QList<FolderVariant> held = folderVariants(QDir(dir.path()));
    // The %1 stays open in this text, and each case fills in what was looked for.
    const QString head = QStringLiteral("Nothing found for %1.\nFolder: ") + dir.path();
    QStringList many;
    // Ten names with the day padded to two digits, from "20261201-block.records" to
    // "20261210-block.records". They are not created on the disk: the notice is built from the
    // names it is given.
    for (int day = 1; day <= 10; ++day) {
        many.append(QStringLiteral("202612%1-block.records").arg(day, 2, 10, QLatin1Char('0')));
    }
    // One unread file stands on the same line as its sentence, several follow below it one to a
    // line. After eight names the rest is counted, so ten names end with "and 2 more". The family
    // or variant that was asked for is missing from the "also holds" part, even though the folder
    // lists its files.
    const struct
    {
        const char *name;
        QVariantMap choice;
        QStringList unread;
        QString said;
    } cases[] = {
        {"two_files_beside_other_variants",
         {{"variant", "block"}},
         {"20261214-block.records", "20261215-block.records"},
         head.arg("variant \"block\"") +
             "\nThese 2 files could not be read as data:\n20261214-block.records\n"
             "20261215-block.records\nThe folder also holds: \"10s\" (2026-12-14), old-style "
             "sig/log/qvt files (2026-12-01)."},
        {"one_file",
         {{"variant", "10s"}},
         {"20261214-10s.records"},
         head.arg("variant \"10s\"") +
             "\nThis file could not be read as data: 20261214-10s.records\nThe folder also "
             "holds: \"block\" (2026-12-14 to 2026-12-15, 2 days), old-style sig/log/qvt files "
             "(2026-12-01)."},
        {"old_style_files",
         {{"legacyFiles", true}, {"variant", "block"}},
         {"2026-12-01.sig"},
         head.arg("old-style sig/log/qvt files") +
             "\nThis file could not be read as data: 2026-12-01.sig\nThe folder also holds: "
             "\"10s\" (2026-12-14), \"block\" (2026-12-14 to 2026-12-15, 2 days)."},
        {"more_than_eight_are_counted",
         {{"variant", "block"}},
         many,
         head.arg("variant \"block\"") + "\nThese 10 files could not be read as data:\n" +
             many.mid(0, 8).join("\n") +
             "\nand 2 more\nThe folder also holds: \"10s\" (2026-12-14), old-style "
             "sig/log/qvt files (2026-12-01)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap choice = c.choice;
        choice.insert(QStringLiteral("folderName"), dir.path());
        EXPECT_EQ(nothingFoundText(choice, held, PathKind::Folder, c.unread), c.said);
    }
    // Nothing else held: no "also" line.
    const QList<FolderVariant> onlyBlock = {held.at(1)};
    // Makes sure that the entry taken by its position is the block one; with another entry the
    // notice below would rightly gain an "also holds" line.
    ASSERT_EQ(onlyBlock.front().name, QStringLiteral("block"));
    EXPECT_EQ(nothingFoundText({{"folderName", dir.path()}, {"variant", "block"}}, onlyBlock,
                               PathKind::Folder, {QStringLiteral("20261214-block.records")}),
              head.arg("variant \"block\"") +
                  "\nThis file could not be read as data: 20261214-block.records");
}

} // namespace

// The chooser offers what a folder holds, in one order whatever the names' sort order.
TEST(PathChoice, ADayFileStandsForItsFolderAndVariant)
{
    // No file is created for these paths, as the choice is read from the text alone. In
    // "20261218-20s-particles neg.spectra" the variant ends at the second hyphen and the rest
    // names the kind of spectra. A program log gives its folder but no variant, and "notes.txt",
    // not being a day file, is taken as the folder itself.
    const struct
    {
        const char *name;
        QString path, variant;
        QString folder, chosen; // chosen: empty for none
        bool legacy;
    } cases[] = {
        {"folder", "/d/data-sim", "", "/d/data-sim", "", false},
        {"folder_and_variant", "/d/data-sim", "20s", "/d/data-sim", "20s", false},
        {"records", "/d/data-sim/20261218-block.records", "", "/d/data-sim", "block", false},
        {"period_records", "/d/x/20261218-20s.records", "", "/d/x", "20s", false},
        {"spectra", "/d/x/20261218-20s-particles neg.spectra", "", "/d/x", "20s", false},
        {"flags", "/d/x/20261218-block.flags", "", "/d/x", "block", false},
        {"given_variant_wins", "/d/x/20261218-block.records", "20s", "/d/x", "20s", false},
        {"program_log", "/d/x/20261218.log", "", "/d/x", "", false},
        {"older_family", "/d/x/2024-03-05.sig", "", "/d/x", "", true},
        {"other_file_is_a_folder", "/d/x/notes.txt", "", "/d/x/notes.txt", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The variant is empty in most cases, which counts as none given, so that the file name
        // decides; a variant that is given beats the one in the name.
        const QVariantMap choice = choiceForPath(c.path, c.variant);
        EXPECT_EQ(choice.value(QStringLiteral("folderName")).toString(), c.folder);
        EXPECT_EQ(choice.value(QStringLiteral("variant")).toString(), c.chosen);
        EXPECT_EQ(choice.value(QStringLiteral("legacyFiles")).toBool(), c.legacy);
    }
    EXPECT_EQ(choiceForPath(QStringLiteral("data-sim/20261218-block.records"))
                  .value(QStringLiteral("folderName"))
                  .toString(),
              QDir::current().absoluteFilePath(QStringLiteral("data-sim")))
        << "a relative path is made absolute";
}

TEST(FolderChoice, OffersTheFolderVariantsBlockFirstThenLongestPeriods)
{
    // Builds an entry of the current family with a single day; the offer depends on the names, so
    // the date is the same for all.
    const auto variant = [](const char *name) {
        FolderVariant v;
        v.name = QString::fromLatin1(name);
        v.days = 1;
        v.first = v.last = QDate(2024, 3, 1);
        return v;
    };
    // The older family has no variant name. It must not appear among the offered variants, nor
    // keep the usual three from being offered when it is all that the folder holds.
    FolderVariant older;
    older.legacy = true;
    older.days = 2;
    // Periods are ordered by their length and not as text: 300, 60, 10 and 1 seconds, although
    // "1s" sorts before "300s". "block" goes ahead of them, and "raw", which is no period, comes
    // after them.
    const struct
    {
        const char *name;
        QList<FolderVariant> held;
        QStringList offered;
    } cases[] = {
        {"nothing", {}, {"block", "10s", "1s"}},
        {"only_old_style_files", {older}, {"block", "10s", "1s"}},
        {"only_10s", {variant("10s")}, {"10s"}},
        // folderVariants lists them in name order: "10s" < "1s" < "300s" < "60s" < "block".
        {"periods_by_length",
         {variant("10s"), variant("1s"), variant("300s"), variant("60s"), variant("block"),
          variant("raw"), older},
         {"block", "300s", "60s", "10s", "1s", "raw"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offeredVariants(c.held), c.offered);
    }
}

// A folder of 10-s files opened with the usual "block" shows "10s"; what the folder holds is
// never replaced.
TEST(FolderChoice, AVariantTheFolderLacksBecomesOneItHolds)
{
    QTemporaryDir dir;
    const QString tenSeconds = dir.filePath(QStringLiteral("ten"));
    const QString both = dir.filePath(QStringLiteral("both"));
    const QString oldStyle = dir.filePath(QStringLiteral("old"));
    const QString empty = dir.filePath(QStringLiteral("empty"));
    touch(QDir(tenSeconds).filePath(QStringLiteral("20240301-10s.records")));
    touch(QDir(both).filePath(QStringLiteral("20240301-1s.records")));
    touch(QDir(both).filePath(QStringLiteral("20240301-block.records")));
    touch(QDir(both).filePath(QStringLiteral("2023-12-31.sig")));
    touch(QDir(oldStyle).filePath(QStringLiteral("2023-12-31.sig")));
    ASSERT_TRUE(QDir().mkpath(empty));
    // In the folder "both", a lacking "60s" becomes "block", the first variant offered there.
    // Asking for the older family in a folder without it switches back to the current one and
    // gives "10s". With only old-style files the older family is switched on while the variant
    // "block" stays in the choice, and an empty folder changes nothing.
    const struct
    {
        const char *name;
        QString folder;
        VariantChoice asked;
        VariantChoice shown;
    } cases[] = {
        {"block_in_a_10s_folder", tenSeconds, {"block", false}, {"10s", false}},
        {"old_style_in_a_10s_folder", tenSeconds, {"block", true}, {"10s", false}},
        {"held_variant_stays", both, {"1s", false}, {"1s", false}},
        {"held_old_style_stays", both, {"block", true}, {"block", true}},
        {"lacking_variant_becomes_block", both, {"60s", false}, {"block", false}},
        {"only_old_style_files", oldStyle, {"block", false}, {"block", true}},
        {"empty_folder_keeps_the_choice", empty, {"60s", false}, {"60s", false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The entries come from a real listing, so this also checks that folderVariants and
        // choiceForFolder fit together.
        const VariantChoice shown = choiceForFolder(folderVariants(QDir(c.folder)), c.asked);
        EXPECT_EQ(shown.variant, c.shown.variant);
        EXPECT_EQ(shown.legacy, c.shown.legacy);
    }
}

TEST(FolderChoice, LastDaysCountBackFromTheFolderLastDay)
{
    // The data end in March 2024 while today is set in December 2026, so a count that wrongly
    // started from today could not pass unnoticed.
    FolderVariant held;
    held.name = QStringLiteral("10s");
    held.days = 31;
    held.first = QDate(2024, 3, 1);
    held.last = QDate(2024, 3, 31);
    const QDate today(2026, 12, 15);
    // The first day is the last day less the number asked for: 31 March less 7 days is 24 March,
    // and less 30 days it is 1 March.
    const DaySpan week = lastDays(held, 7, today);
    EXPECT_EQ(week.first, QDate(2024, 3, 24));
    EXPECT_EQ(week.last, QDate(2024, 3, 31));
    EXPECT_EQ(lastDays(held, 30, today).first, QDate(2024, 3, 1));
    // A folder without the chosen files counts back from today.
    const DaySpan none = lastDays(FolderVariant(), 7, today);
    // An entry without days has no last day to count from, so 15 December 2026 less 7 days gives 8
    // December.
    EXPECT_EQ(none.first, QDate(2026, 12, 8));
    EXPECT_EQ(none.last, today);
}

// The data of a setup live below it ("data", "data-sim"): its inverters are found from there.
TEST(DataInverters, FoundThroughTheSetupBesideTheData)
{
    QTemporaryDir dir;
    const QDir root(dir.path());
    // Writes a setup with content: touch makes the folders and an empty file, which is then opened
    // again and filled. The file closes when the lambda returns, so the text is on the disk before
    // the search reads it.
    const auto write = [&](const QString &path, const QByteArray &text) {
        touch(root.filePath(path));
        QFile file(root.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    // The folder "invs" is given relative to the setup file, so it means "a/invs", whether the
    // search starts in "a" or in "a/data-sim".
    write(QStringLiteral("a/demo.measurementsetup"), "spectrometer: pkg\ninverters: invs\n");
    touch(root.filePath(QStringLiteral("a/invs/ions_pos.inverter")));
    touch(root.filePath(QStringLiteral("a/invs/other.inverter")));
    touch(root.filePath(QStringLiteral("a/data-sim/20240301-block.records")));
    // A broken setup and a setup naming a pack file.
    write(QStringLiteral("b/broken.measurementsetup"), "inverters: [unclosed\n");
    // Beside the broken setup in the same folder: the search has to pass over that one and still
    // reach this one. The pack is then the file to offer, although the name asked for is a
    // different one.
    write(QStringLiteral("b/packed.measurementsetup"), "inverters: set.zip\n");
    touch(root.filePath(QStringLiteral("b/set.zip")));
    touch(root.filePath(QStringLiteral("b/data/x.records")));
    // No setup, an "inverters" folder beside the data without the names.
    touch(root.filePath(QStringLiteral("c/inverters/new.inverter")));
    touch(root.filePath(QStringLiteral("c/data/x.records")));
    // Neither a setup nor an "inverters" folder is near this data, so the search must come back
    // with an empty folder.
    touch(root.filePath(QStringLiteral("d/data/x.records")));

    // Only names that exist in the folder found are returned, so "gone.inverter" is dropped. The
    // "inverters" folder in "c" has none of the names and is still returned, with an empty list of
    // files, because it is the first place found.
    const struct
    {
        const char *name;
        QString data;
        QStringList names;
        QString folder;
        QStringList files;
    } cases[] = {
        {"setup_in_the_parent",
         "a/data-sim",
         {"ions_pos.inverter", "gone.inverter"},
         "a/invs",
         {"ions_pos.inverter"}},
        {"setup_in_the_data_folder", "a", {"other.inverter"}, "a/invs", {"other.inverter"}},
        {"setup_naming_a_pack", "b/data", {"ions_pos.inverter"}, "b", {"set.zip"}},
        {"inverters_folder_without_the_names", "c/data", {"ions_pos.inverter"}, "c/inverters", {}},
        {"nothing_beside", "d/data", {"ions_pos.inverter"}, "", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const DataInverters found = findDataInverters(QDir(root.filePath(c.data)), c.names);
        // An empty expected folder is kept empty, since filePath of an empty name would give the
        // root folder instead.
        EXPECT_EQ(found.folder, c.folder.isEmpty() ? QString() : root.filePath(c.folder));
        EXPECT_EQ(found.files, c.files);
    }
}

// Files picked by hand are read only when named as day files; the rest are named, with the
// folder they are in.
TEST(ChosenFiles, OnlyDayFileNamesAreReadAndTheOthersAreNamed)
{
    // The whole name decides: the date must stand at the front, which rules out
    // "export-20240301.txt", and nothing may follow the ending, which rules out ".torn". A variant
    // may contain a space.
    const struct
    {
        const char *name;
        bool data;
    } names[] = {
        {"20240301-block.records", true},
        {"20240301-10s-ions.spectra", true},
        {"20240301-my variant.diagnostics", true},
        {"2024-03-01.sig", true},
        {"2024-03-01.ions.qvt", true},
        {"spectrogram.png", false},
        {"export-20240301.txt", false},
        {"20240301-block.records.torn", false},
        {"20240301-block.rawdata", false},
    };
    QStringList paths;
    QStringList data;
    for (const auto &c : names) {
        EXPECT_EQ(isDataFileName(QLatin1String(c.name)), c.data) << c.name;
        paths.append(QStringLiteral("/d/") + QLatin1String(c.name));
        if (c.data) {
            data.append(paths.back());
        }
    }
    // The day files keep the order in which they were picked. Of the nine names five are data, so
    // the notice speaks of four, also in the order given.
    const ChosenFiles chosen = sortOutDataFiles(paths);
    EXPECT_EQ(chosen.data, data);
    EXPECT_EQ(chosen.notDataText,
              QStringLiteral("These 4 files are not data files and were not read:\n"
                             "spectrogram.png\nexport-20240301.txt\n20240301-block.records.torn\n"
                             "20240301-block.rawdata\nFolder: /d"));
    // With nothing left over the text is empty, which a caller can take as nothing to say.
    EXPECT_TRUE(sortOutDataFiles({QStringLiteral("/d/2024-03-01.sig")}).notDataText.isEmpty());
    EXPECT_EQ(notDataFilesText({QStringLiteral("a.png")}, QStringLiteral("/data/x")),
              QStringLiteral("This file is not a data file and was not read:\na.png\nFolder: "
                             "/data/x"));
    // This notice names six files and counts the rest, so eight names end with "and 2 more".
    EXPECT_EQ(notDataFilesText({"1", "2", "3", "4", "5", "6", "7", "8"}, QStringLiteral("/d")),
              QStringLiteral("These 8 files are not data files and were not read:\n1\n2\n3\n4\n5"
                             "\n6\nand 2 more\nFolder: /d"));
}

// Hand-picked files may lie in several folders: each is named, never only the first.
TEST(ChosenFiles, TextsNameEveryFolderTheyAreIn)
{
    // "/d/b" occurs twice among the paths and once in the result, and "/d/a" comes first although
    // it was picked later.
    EXPECT_EQ(foldersOf({"/d/b/1.records", "/d/a/2.records", "/d/b/3.spectra"}),
              (QStringList{"/d/a", "/d/b"}));
    EXPECT_EQ(notDataFilesText({"a.png", "b.png"}, QStringList{"/d/a", "/d/b"}),
              QStringLiteral("These 2 files are not data files and were not read:\na.png\nb.png\n"
                             "Folders:\n/d/a\n/d/b"));
    // The number of files and the list of folders are passed separately. One folder is quoted
    // within the sentence, while several are counted and listed below it. Beyond six folders the
    // rest is only counted: of eight, "/7" and "/8" become "and 2 more".
    const struct
    {
        const char *name;
        int files;
        QStringList folders;
        const char *said;
    } cases[] = {
        {"one_file", 1, {"/d/a"}, "Nothing found in the chosen file in \"/d/a\"."},
        {"files_in_one_folder", 3, {"/d/a"}, "Nothing found in the 3 chosen files in \"/d/a\"."},
        {"files_in_two_folders",
         2,
         {"/d/a", "/d/b"},
         "Nothing found in the 2 chosen files in 2 folders:\n/d/a\n/d/b"},
        {"files_in_eight_folders",
         8,
         {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8"},
         "Nothing found in the 8 chosen files in 8 folders:\n/1\n/2\n/3\n/4\n/5\n/6\nand 2 more"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nothingInChosenFilesText(c.files, c.folders), QString::fromUtf8(c.said));
    }
}

// The chooser's history: the folder chosen comes first, once; a new one pushes the oldest out.
TEST(FolderChoice, TheHistoryKeepsTheLatestFolderFirstOnce)
{
    const QStringList history{"/c", "/b", "/a"};
    // Choosing a folder already in the history moves it to the front and loses nothing. A new one
    // makes four entries, so a length of 3 drops "/a", the oldest, while a length of 5 keeps them
    // all.
    EXPECT_EQ(withFolderFirst(history, "/b", 3), (QStringList{"/b", "/c", "/a"}));
    EXPECT_EQ(withFolderFirst(history, "/d", 3), (QStringList{"/d", "/c", "/b"}));
    EXPECT_EQ(withFolderFirst(history, "/d", 5), (QStringList{"/d", "/c", "/b", "/a"}));
    EXPECT_EQ(withFolderFirst({}, "/a"), QStringList{"/a"});
}
