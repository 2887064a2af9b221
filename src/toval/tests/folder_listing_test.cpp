/*
 * Lists real folders through Toval::listFolder and checks both the entries and the way a failure
 * is told. One temporary folder holds files, a folder, links and a pipe, and is listed again as
 * hidden names, sorting and patterns are switched on. Other tests tell an empty folder from one
 * that cannot be listed, and use FaultDisk to make readdir fail once or for good. The helper kinds
 * turns a listing into a map, so these comparisons do not depend on the order in which the disk
 * returns names.
 */
#include "toval/folder_listing.h"

#include "support/fault_disk.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QMap>
#include <QTemporaryDir>

namespace {

using Kind = Toval::FolderEntry::Kind;
using TestSupport::FaultDisk;

// True only if the file opened and its single byte was accepted, so a fixture that could not be
// made stops the test at its ASSERT_TRUE.
bool writeFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
}

// Each entry's kind by name, links marked with "@".
QMap<QString, Kind> kinds(const Toval::FolderListing &listing)
{
    QMap<QString, Kind> result;
    for (const Toval::FolderEntry &entry : listing.entries) {
        // A link to a folder named d becomes the key "d@" with Kind::Folder: the mark tells of the
        // link, the kind of what it leads to.
        result.insert(entry.isLink ? entry.name + QLatin1Char('@') : entry.name, entry.kind);
    }
    return result;
}

TEST(FolderListingTest, ListsEveryKindOfEntryWithLinksFollowed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("b.inverter"))));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral(".hidden"))));
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("A")));
    // The link targets are relative and so are resolved from the folder that holds the link, not
    // from the test's working directory.
    ASSERT_TRUE(QFile::link(QStringLiteral("b.inverter"), dir.filePath(QStringLiteral("c.link"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("A"), dir.filePath(QStringLiteral("d"))));
    // Nothing named "gone" exists. The dangling link must still be listed, as Kind::Other, and not
    // dropped or taken for a failure.
    ASSERT_TRUE(QFile::link(QStringLiteral("gone"), dir.filePath(QStringLiteral("e"))));
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600),
              0);

    const Toval::FolderListing listing = Toval::listFolder(dir.path());
    ASSERT_TRUE(listing.isListed());
    EXPECT_TRUE(listing.reason().isEmpty());
    // No ".hidden" here: with default options, names that start with a dot are left out.
    const QMap<QString, Kind> expected{{"A", Kind::Folder},     {"b.inverter", Kind::File},
                                       {"c.link@", Kind::File}, {"d@", Kind::Folder},
                                       {"e@", Kind::Other},     {"pipe", Kind::Other}};
    EXPECT_EQ(kinds(listing), expected);

    // The same options object serves all the listings below, so each setting stays on for those
    // after it.
    Toval::ListOptions options;
    options.hidden = true;
    options.sorted = true;
    // Sorted by character code: "." comes before "A", and capitals before small letters. The names
    // carry no "@", which only the helper adds.
    EXPECT_EQ(Toval::listFolder(dir.path(), options).names(),
              (QStringList{".hidden", "A", "b.inverter", "c.link", "d", "e", "pipe"}));
    options.ignoreCase = true;
    // An entry needs to match just one pattern: "*.inverter" takes b.inverter and "?" takes the
    // one-letter names A, d and e, while c.link, pipe and .hidden match neither.
    options.patterns = QStringList{QStringLiteral("*.inverter"), QStringLiteral("?")};
    EXPECT_EQ(Toval::listFolder(dir.path(), options).names(),
              (QStringList{"A", "b.inverter", "d", "e"}));
    options.patterns = QStringList{QStringLiteral("*.INVERTER")};
    EXPECT_EQ(Toval::listFolder(dir.path(), options).names(), QStringList{"b.inverter"})
        << "patterns ignore case as QDir's name filters do";
    // ignoreCase is still on, yet the capitals now match nothing: how patterns compare is decided
    // by matchCase.
    options.matchCase = true;
    EXPECT_TRUE(Toval::listFolder(dir.path(), options).names().isEmpty());
}

// An empty folder is listed; one that is not there, or no folder, is a failure with the system's
// reason, told once without being tried again.
TEST(FolderListingTest, TellsAFolderThatCannotBeListedFromAnEmptyOne)
{
    QTemporaryDir dir;
    const Toval::FolderListing empty = Toval::listFolder(dir.path());
    EXPECT_TRUE(empty.isListed());
    EXPECT_TRUE(empty.entries.isEmpty());
    // The failure text is empty for a folder that was listed, even one without entries, so a
    // caller can use it as the test for an error.
    EXPECT_TRUE(empty.failure(dir.path()).isEmpty());

    const QString missing = dir.filePath(QStringLiteral("missing"));
    const Toval::FolderListing gone = Toval::listFolder(missing);
    EXPECT_FALSE(gone.isListed());
    // failure puts the path into a whole sentence, whereas reason, checked below, is the system's
    // text alone.
    EXPECT_EQ(
        gone.failure(missing),
        QStringLiteral("Could not list the folder \"%1\": No such file or directory").arg(missing));
    ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("file"))));
    EXPECT_EQ(Toval::listFolder(dir.filePath(QStringLiteral("file"))).reason(),
              QStringLiteral("Not a directory"));
}

// On a disk that fails: a readdir that fails once is tried again and the folder listed whole;
// one that keeps failing is tried kDiskAttempts times, then told as the I/O error it is.
TEST(FolderListingTest, TriesAFailedReadingAgainThenTellsIt)
{
    FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    // Files are made in the backing folder and listed through the disk's own path, so the injected
    // faults strike the listing and not the set-up.
    ASSERT_TRUE(writeFile(disk.backingPath() + QStringLiteral("/a.inverter")));
    ASSERT_TRUE(QDir(disk.backingPath()).mkdir(QStringLiteral("sub")));

    disk.inject(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1);
    const Toval::FolderListing once = Toval::listFolder(disk.path());
    EXPECT_TRUE(once.isListed()) << once.reason().toStdString();
    // Both entries must be there after the retry; a listing cut short at the failed call would
    // lack one or both.
    EXPECT_EQ(kinds(once),
              (QMap<QString, Kind>{{"a.inverter", Kind::File}, {"sub", Kind::Folder}}));

    // The rule for the single failure must go first, so that the next listing meets only the
    // lasting one.
    disk.clearRules();
    const int rule = disk.injectFrom(FaultDisk::Call::Readdir, FaultDisk::Fault::Eio, 1);
    const Toval::FolderListing broken = Toval::listFolder(disk.path());
    EXPECT_FALSE(broken.isListed());
    EXPECT_EQ(
        broken.failure(disk.path()),
        QStringLiteral("Could not list the folder \"%1\": Input/output error").arg(disk.path()));
    // The rule's count must equal the limit exactly: fewer would mean giving up early, more would
    // mean trying past it.
    EXPECT_EQ(disk.seen(rule), quint64(Toval::kDiskAttempts));
}

} // namespace
