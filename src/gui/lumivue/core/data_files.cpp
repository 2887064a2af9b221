/*
 * Works out what a chosen folder or set of files offers: the data files to read, the variants and
 * days held, the window setup and the inverters that belong to the data. It also words the notices
 * for when nothing fits. A choice travels as a QVariantMap with keys such as "folderName",
 * "variant" and "legacyFiles", and dataFilePattern turns it into the file names that count. The
 * lookups keep no state between calls beyond constant patterns, and hand failures back as text
 * beside their results.
 */
#include "gui/lumivue/core/data_files.h"

#include "gui/common/window_setup/window_setup_files.h"

#include "toval/errors.h"
#include "toval/folder_listing.h"
#include "toval/regular_file.h"
#include "toval/yaml.h"

#include <algorithm>

#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QMap>

namespace {

const QString kDefaultSetup = QStringLiteral("default.windowsetup");
// Unreadable files named in a notice; the rest are counted.
constexpr int kNamedFiles = 8;

QString dateText(const QDate &date)
{
    return date.toString(QStringLiteral("yyyy-MM-dd"));
}

// One day reads as "10s" (2024-03-01). A longer span adds the number of days, which is smaller
// than the span suggests when days in between have no file.
QString heldText(const FolderVariant &variant)
{
    const QString name = variant.legacy ? QStringLiteral("old-style sig/log/qvt files")
                                        : QStringLiteral("\"%1\"").arg(variant.name);
    if (variant.first == variant.last) {
        return QStringLiteral("%1 (%2)").arg(name, dateText(variant.first));
    }
    return QStringLiteral("%1 (%2 to %3, %4 days)")
        .arg(name, dateText(variant.first), dateText(variant.last))
        .arg(variant.days);
}

} // namespace

// Captures 1 to 3 are year, month and day in both forms; chosenFiles builds its date from them.
// The variant is escaped, so that a dot in it matches only a dot, and the whole name has to match:
// for variant "10s", "20240301-10s.records" fits and "20240301-110s.records" does not.
QRegularExpression dataFilePattern(bool legacyFiles, const QString &variant)
{
    const QString pattern =
        legacyFiles
            ? QStringLiteral(R"((\d{4})-(\d{2})-(\d{2})(\.sig|\.log|\..*\.qvt))")
            : QStringLiteral(
                  R"((\d{4})(\d{2})(\d{2})-%1(\.diagnostics|\.currents|\.flags|\.records|-.*\.spectra))")
                  .arg(QRegularExpression::escape(variant));
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

// Judges a name without knowing the variant, so any text may stand between the date and the kind
// of file. The digits are not checked against the calendar: "20241399-block.flags" counts as a
// data file.
bool isDataFileName(const QString &name)
{
    static const QRegularExpression current(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(\d{8}-.+(\.diagnostics|\.currents|\.flags|\.records|-.*\.spectra))")));
    static const QRegularExpression legacy = dataFilePattern(true, QString());
    return current.match(name).hasMatch() || legacy.match(name).hasMatch();
}

QVariantMap choiceForPath(const QString &path, const QString &variant)
{
    // The variant runs up to the kind of file; a spectra file's spectrum name follows the
    // variant after a hyphen, and variant names hold none.
    static const QRegularExpression current(QRegularExpression::anchoredPattern(QStringLiteral(
        R"(\d{8}-(?:([^-]+)-.*\.spectra|(.+)(?:\.diagnostics|\.currents|\.flags|\.records)))")));
    // Eight bare digits, as in "20240301.log". The legacy pattern wants hyphens within the date,
    // so no name fits both; a log of this form tells only the folder.
    static const QRegularExpression programLog(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(\d{8}\.log)")));
    const QFileInfo info(path);
    const QString name = info.fileName();
    QVariantMap choice;
    // A path whose name fits none of the patterns is taken as the folder itself, even when it is
    // some other file; nothingFoundText has words for that case.
    QString folder = path;
    QString chosen = variant;
    // Only one of the two captures is filled: "20240301-10s-sum.spectra" gives "10s" through the
    // first, "20240301-10s.flags" through the second. A variant passed in by the caller wins over
    // the one in the name.
    if (const QRegularExpressionMatch match = current.match(name); match.hasMatch()) {
        folder = info.path();
        if (chosen.isEmpty()) {
            chosen = match.captured(1).isEmpty() ? match.captured(2) : match.captured(1);
        }
    } else if (dataFilePattern(true, QString()).match(name).hasMatch()) {
        folder = info.path();
        choice.insert(QStringLiteral("legacyFiles"), true);
    } else if (programLog.match(name).hasMatch()) {
        folder = info.path();
    }
    choice.insert(QStringLiteral("folderName"), QDir(folder).absolutePath());
    if (!chosen.isEmpty()) {
        choice.insert(QStringLiteral("variant"), chosen);
    }
    return choice;
}

namespace {

// At most this many names or folders are listed; the rest are counted.
constexpr int kListed = 6;

// One a line: a notice wraps a long line at the hyphens inside the names.
QString listed(const QStringList &items)
{
    QStringList shown = items.mid(0, kListed);
    // Eight items give six lines and then "and 2 more".
    if (items.size() > kListed) {
        shown.append(QStringLiteral("and %1 more").arg(items.size() - kListed));
    }
    return shown.join(QLatin1Char('\n'));
}

QStringList nativePaths(const QStringList &folders)
{
    QStringList native;
    for (const QString &folder : folders) {
        native.append(QDir::toNativeSeparators(folder));
    }
    return native;
}

} // namespace

QStringList foldersOf(const QStringList &paths)
{
    QStringList folders;
    for (const QString &path : paths) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!folders.contains(folder)) {
            folders.append(folder);
        }
    }
    // In the order the files are read in.
    folders.sort();
    return folders;
}

QString notDataFilesText(const QStringList &names, const QStringList &folders)
{
    const QString head =
        names.size() == 1 ? QStringLiteral("This file is not a data file and was not read:")
                          : QStringLiteral("These %1 files are not data files and were not read:")
                                .arg(names.size());
    // An empty `folders` takes the plural branch, so front() is reached only with exactly one
    // entry.
    const QString where = folders.size() == 1
                              ? QStringLiteral("Folder: %1").arg(nativePaths(folders).front())
                              : QStringLiteral("Folders:\n%1").arg(listed(nativePaths(folders)));
    return QStringLiteral("%1\n%2\n%3").arg(head, listed(names), where);
}

QString notDataFilesText(const QStringList &names, const QString &folder)
{
    return notDataFilesText(names, QStringList{folder});
}

QString nothingInChosenFilesText(int files, const QStringList &folders)
{
    if (folders.size() > 1) {
        return QStringLiteral("Nothing found in the %1 chosen files in %2 folders:\n%3")
            .arg(files)
            .arg(folders.size())
            .arg(listed(nativePaths(folders)));
    }
    // value(0) gives an empty text for an empty list, where front() would need an entry.
    const QString folder = nativePaths(folders).value(0);
    // QString::arg fills the lowest-numbered marker first, so in the plural text the folder goes
    // to %1 and the count to %2, although %2 stands earlier in the sentence.
    return files == 1 ? QStringLiteral("Nothing found in the chosen file in \"%1\".").arg(folder)
                      : QStringLiteral("Nothing found in the %2 chosen files in \"%1\".")
                            .arg(folder)
                            .arg(files);
}

namespace {

// The paths of the files named in `names` (the folder's files) that the choice reads.
QStringList chosenFiles(const QVariantMap &choice, const QStringList &names)
{
    const QDir folder(choice.value(QStringLiteral("folderName")).toString());
    const QRegularExpression pattern =
        dataFilePattern(choice.value(QStringLiteral("legacyFiles")).toBool(),
                        choice.value(QStringLiteral("variant")).toString());
    // A key missing from the choice reads as false, so without the two limit flags a name passes
    // whatever its date.
    const bool limitBegin = choice.value(QStringLiteral("limitBegin")).toBool();
    const bool limitEnd = choice.value(QStringLiteral("limitEnd")).toBool();
    // Only the dates of the limits count, and both ends are included: with an end of 2024-03-05
    // 00:00 the file of 5 March is still read, because its date is not after the end.
    const QDate begin = choice.value(QStringLiteral("beginTime")).toDateTime().date();
    const QDate end = choice.value(QStringLiteral("endTime")).toDateTime().date();
    QStringList paths;
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch()) {
            continue;
        }
        const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                         match.captured(3).toInt());
        // An impossible date in a name compares as invalid: it passes no limit that is set.
        if ((limitBegin && (!date.isValid() || date < begin)) ||
            (limitEnd && (!date.isValid() || date > end))) {
            continue;
        }
        paths.append(folder.filePath(name));
    }
    return paths;
}

// The folder's file names; false with *failure set when it cannot be listed.
bool listChosenFolder(const QVariantMap &choice, QStringList *names, QString *failure)
{
    const QString folder = choice.value(QStringLiteral("folderName")).toString();
    QString reason;
    // QDir turns an empty folder name into ".", so a choice without a folder lists the working
    // directory.
    if (Toval::listFiles(QDir(folder).path(), names, &reason)) {
        return true;
    }
    *failure = QStringLiteral("Could not list the folder \"%1\": %2")
                   .arg(QDir::toNativeSeparators(QDir(folder).path()), reason);
    return false;
}

// The search may give a fallback name at which there is no file. setupExists tells that apart from
// a file that is there but could not be read, where setupRead is false and setupWarning holds the
// reason.
void lookUpSetupInto(const QDir &folder, DataLookup *lookup)
{
    lookup->setupFile = findWindowSetupFile(folder, &lookup->setupFindings, &lookup->setupFailures);
    lookup->setupExists = QFileInfo::exists(lookup->setupFile);
    if (lookup->setupExists) {
        lookup->setupRead =
            WindowSetupFiles::readFile(lookup->setupFile, &lookup->setup, &lookup->setupWarning);
    }
}

} // namespace

// An empty result means either that no file fits or that the folder could not be listed. Only
// `failure` tells the two apart, and it is left untouched on success, so it should be empty before
// the call.
QStringList findDataFiles(const QVariantMap &choice, QString *failure)
{
    QStringList names;
    QString reason;
    if (!listChosenFolder(choice, &names, &reason)) {
        if (failure) {
            *failure = reason;
        }
        return {};
    }
    return chosenFiles(choice, names);
}

// One listing serves both `files` and `held`, so the two describe the same state of the folder.
// When the listing fails, only `failure` is filled: the folder's kind stays unset and no window
// setup is looked for.
DataLookup lookUpChosenData(const QVariantMap &choice)
{
    DataLookup lookup;
    const QString folder = choice.value(QStringLiteral("folderName")).toString();
    QStringList names;
    if (!listChosenFolder(choice, &names, &lookup.failure)) {
        return lookup;
    }
    lookup.files = chosenFiles(choice, names);
    lookup.held = folderVariants(names);
    // It could be listed.
    lookup.folderKind = PathKind::Folder;
    lookUpSetupInto(QDir(folder), &lookup);
    return lookup;
}

// Fills only the window-setup part and the kind of folder. The kind is set without asking the
// disk, so the caller answers for `folder` being one.
DataLookup lookUpWindowSetup(const QDir &folder)
{
    DataLookup lookup;
    lookup.folderKind = PathKind::Folder;
    lookUpSetupInto(folder, &lookup);
    return lookup;
}

// Both lists are gathered before anything is logged, so the warnings come first, even where a
// finding arose earlier. Every search leaves at least one finding, so `logger` must not be null.
QString findWindowSetupFile(const QDir &folder, Log::Logger *logger)
{
    QStringList findings;
    QStringList failures;
    const QString found = findWindowSetupFile(folder, &findings, &failures);
    for (const QString &failure : qAsConst(failures)) {
        logger->log(Log::Level::Warning, failure);
    }
    for (const QString &finding : qAsConst(findings)) {
        logger->log(Log::Level::Debug, finding);
    }
    return found;
}

// Looks in the folder and then in its parent, and stops at the first that settles the choice: a
// single setup, the other one of two when one is the default, or the default among several.
// Several setups without a default settle nothing, and the search moves on. When neither folder
// settles it, the result is the default name in the starting folder, where there need not be a
// file.
QString findWindowSetupFile(const QDir &folder, QStringList *findings, QStringList *failures)
{
    const QString fallback = folder.filePath(kDefaultSetup);
    QDir dir = folder;
    Toval::ListOptions options;
    options.patterns = QStringList{QStringLiteral("*.windowsetup")};
    options.sorted = true;
    options.ignoreCase = true;
    for (int step = 0; step < 2; ++step) {
        const Toval::FolderListing listing = Toval::listFolder(dir.path(), options);
        QStringList found;
        for (const Toval::FolderEntry &entry : listing.entries) {
            if (entry.isFile()) {
                found.append(entry.name);
            }
        }
        if (!listing.isListed()) {
            // Not taken for a folder without one: said, and the parent looked at as for none.
            failures->append(listing.failure(dir.path()));
            found.clear();
        }
        const bool hasDefault = found.contains(kDefaultSetup);
        // A single file is taken whatever its name, the default included; the tests after this one
        // deal with two or more files, or with none.
        if (found.size() == 1) {
            findings->append(QStringLiteral("Found a single window setup file in '%1'. Using it.")
                                 .arg(dir.path()));
            return dir.filePath(found.front());
        }
        if (hasDefault && found.size() == 2) {
            findings->append(QStringLiteral("Found two window setup files in '%1'. Using the one "
                                            "that is not 'default.windowsetup'.")
                                 .arg(dir.path()));
            return dir.filePath(found.front() == kDefaultSetup ? found.back() : found.front());
        }
        if (hasDefault) {
            findings->append(QStringLiteral("Found several window setup files in '%1'. Using "
                                            "'default.windowsetup'.")
                                 .arg(dir.path()));
            return dir.filePath(kDefaultSetup);
        }
        findings->append(
            found.isEmpty()
                ? QStringLiteral("Found no window setup files in '%1'").arg(dir.path())
                : QStringLiteral("Found too many window setup files in '%1'").arg(dir.path()));
        // Climbs only after the first pass, so that `dir` is the parent in the second. At a root
        // there is nothing to climb to, and the search ends with the fallback.
        if (step == 0 && !dir.cdUp()) {
            break;
        }
    }
    return fallback;
}

// Links are followed, so one whose target is gone counts as Missing. Whatever exists and is not a
// folder counts as File.
PathKind pathKind(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        return PathKind::Missing;
    }
    return info.isDir() ? PathKind::Folder : PathKind::File;
}

// The list is empty both for a folder without data and for one that could not be listed. *failure
// is cleared on success, so a caller can use the same text again and tell the two apart by it.
QList<FolderVariant> folderVariants(const QDir &folder, QString *failure)
{
    QStringList names;
    QString reason;
    if (!listChosenFolder({{QStringLiteral("folderName"), folder.path()}}, &names, &reason)) {
        if (failure) {
            *failure = reason;
        }
        return {};
    }
    if (failure) {
        failure->clear();
    }
    return folderVariants(names);
}

QList<FolderVariant> folderVariants(const QStringList &names)
{
    // The records file names the variant of a day; every reading needs it. Made for each call:
    // the lookups run on threads of their own.
    const QRegularExpression current(QStringLiteral(R"(^(\d{4})(\d{2})(\d{2})-(.+)\.records$)"));
    // Only the .sig file counts a legacy day; counting the .log and .qvt files of the same day as
    // well would add it several times.
    const QRegularExpression legacy(QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})\.sig$)"));
    // The map puts the variants in order of name, and the legacy entry is appended after them, so
    // the result does not depend on the order of `names`.
    QMap<QString, FolderVariant> byName;
    FolderVariant older;
    older.legacy = true;
    // The dates may come in any order: 5, 2 and 9 March give a first day of 2 March, a last day of
    // 9 March and 3 days. An impossible date changes nothing.
    const auto count = [](FolderVariant &variant, const QDate &date) {
        if (!date.isValid()) {
            return;
        }
        variant.first = variant.first.isValid() ? std::min(variant.first, date) : date;
        variant.last = variant.last.isValid() ? std::max(variant.last, date) : date;
        ++variant.days;
    };
    for (const QString &name : names) {
        if (const QRegularExpressionMatch match = current.match(name); match.hasMatch()) {
            FolderVariant &variant = byName[match.captured(4)];
            variant.name = match.captured(4);
            count(variant, QDate(match.captured(1).toInt(), match.captured(2).toInt(),
                                 match.captured(3).toInt()));
        } else if (const QRegularExpressionMatch old = legacy.match(name); old.hasMatch()) {
            count(older,
                  QDate(old.captured(1).toInt(), old.captured(2).toInt(), old.captured(3).toInt()));
        }
    }
    QList<FolderVariant> held;
    for (const FolderVariant &variant : qAsConst(byName)) {
        // The entry is made as soon as a name matches, before its date is checked, so a variant
        // seen only with impossible dates is still in the map and is dropped here.
        if (variant.days > 0) {
            held.append(variant);
        }
    }
    if (older.days > 0) {
        held.append(older);
    }
    return held;
}

// All legacy files share one entry, so `variant` is not compared for them. When nothing matches,
// the result carries what was asked for and no days; callers test days > 0 to see whether the
// folder holds it.
FolderVariant heldFor(const QList<FolderVariant> &held, bool legacy, const QString &variant)
{
    for (const FolderVariant &entry : held) {
        if (entry.legacy == legacy && (legacy || entry.name == variant)) {
            return entry;
        }
    }
    FolderVariant none;
    none.name = variant;
    none.legacy = legacy;
    return none;
}

// Builds the notice from the top: what was asked for and its span, the folder, then the reason.
// Unreadable files come first as a reason, with other variants named after them; otherwise the
// notice lists what the folder holds. `folderKind` matters only when there are neither unreadable
// files nor variants to name.
QString nothingFoundText(const QVariantMap &choice, const QList<FolderVariant> &held,
                         PathKind folderKind, const QStringList &unread)
{
    const QString folder = choice.value(QStringLiteral("folderName")).toString();
    const bool legacyFiles = choice.value(QStringLiteral("legacyFiles")).toBool();
    const bool limitBegin = choice.value(QStringLiteral("limitBegin")).toBool();
    const bool limitEnd = choice.value(QStringLiteral("limitEnd")).toBool();
    const QDate begin = choice.value(QStringLiteral("beginTime")).toDateTime().date();
    const QDate end = choice.value(QStringLiteral("endTime")).toDateTime().date();

    const QString what = legacyFiles ? QStringLiteral("old-style sig/log/qvt files")
                                     : QStringLiteral("variant \"%1\"")
                                           .arg(choice.value(QStringLiteral("variant")).toString());
    QString span;
    // Two limits on the same day read as " on 2024-03-01". Without any limit the span stays empty
    // and the sentence ends after the variant.
    if (limitBegin && limitEnd) {
        span = begin == end ? QStringLiteral(" on %1").arg(dateText(begin))
                            : QStringLiteral(" from %1 to %2").arg(dateText(begin), dateText(end));
    } else if (limitBegin) {
        span = QStringLiteral(" from %1 on").arg(dateText(begin));
    } else if (limitEnd) {
        span = QStringLiteral(" up to %1").arg(dateText(end));
    }
    // The folder on a line of its own: a long path wraps at its separators, not in the sentence.
    QString text = QStringLiteral("Nothing found for %1%2.\nFolder: %3")
                       .arg(what, span, QDir::toNativeSeparators(folder));
    QStringList items;
    for (const FolderVariant &variant : held) {
        // Files of the choice that held no data are no alternative to it.
        const bool chosen =
            variant.legacy == legacyFiles &&
            (legacyFiles || variant.name == choice.value(QStringLiteral("variant")).toString());
        // Without unreadable files the chosen variant is listed too, since its days may lie
        // outside the limits: nothing on 9 March, but the folder holds "10s" from 1 to 5 March.
        if (unread.isEmpty() || !chosen) {
            items.append(heldText(variant));
        }
    }
    if (!unread.isEmpty()) {
        // Ten unreadable files give eight names and "and 2 more", while the sentence above them
        // still says 10.
        QStringList named = unread.mid(0, kNamedFiles);
        if (unread.size() > kNamedFiles) {
            named.append(QStringLiteral("and %1 more").arg(unread.size() - kNamedFiles));
        }
        // One name a line: a notice wraps a long line at the hyphens inside the names.
        text += unread.size() == 1
                    ? QStringLiteral("\nThis file could not be read as data: %1").arg(named.front())
                    : QStringLiteral("\nThese %1 files could not be read as data:\n%2")
                          .arg(unread.size())
                          .arg(named.join(QStringLiteral("\n")));
        if (!items.isEmpty()) {
            text += QStringLiteral("\nThe folder also holds: %1.")
                        .arg(items.join(QStringLiteral(", ")));
        }
        return text;
    }
    if (items.isEmpty()) {
        // A setup or data file given where a folder belongs is named for what it is.
        if (folderKind == PathKind::File) {
            text += QStringLiteral("\nThis is a file, not a folder: choose the folder that holds "
                                   "the data files.");
        } else if (folderKind == PathKind::Missing) {
            text += QStringLiteral("\nThe folder does not exist.");
        } else {
            text += QStringLiteral("\nThe folder holds no data files.");
        }
        return text;
    }
    text += QStringLiteral("\nThe folder holds: %1.").arg(items.join(QStringLiteral(", ")));
    return text;
}

// Puts "block" first, then the periods from longest to shortest, then other names by text: "1s",
// "daily", "10s" and "block" come out as "block", "10s", "1s", "daily". Legacy entries have no
// variant name and are passed over. The result always has an entry, because three standard names
// stand in when no current variant is held; choiceForFolder takes its first.
QStringList offeredVariants(const QList<FolderVariant> &held)
{
    static const QRegularExpression period(QStringLiteral(R"(^(\d+)s$)"));
    struct Offered
    {
        int rank; // 0 block, 1 a period, 2 any other name
        qint64 seconds;
        QString name;
    };
    QList<Offered> offered;
    for (const FolderVariant &variant : held) {
        if (variant.legacy) {
            continue;
        }
        if (variant.name == QLatin1String("block")) {
            offered.append({0, 0, variant.name});
        } else if (const QRegularExpressionMatch m = period.match(variant.name); m.hasMatch()) {
            // The length is compared as a number, so "10s" comes before "9s", which comparing the
            // texts the same way round would reverse.
            offered.append({1, m.captured(1).toLongLong(), variant.name});
        } else {
            offered.append({2, 0, variant.name});
        }
    }
    if (offered.isEmpty()) {
        return {QStringLiteral("block"), QStringLiteral("10s"), QStringLiteral("1s")};
    }
    std::sort(offered.begin(), offered.end(), [](const Offered &a, const Offered &b) {
        if (a.rank != b.rank) {
            return a.rank < b.rank;
        }
        // Names outside the periods all carry 0 seconds and fall through to the comparison by
        // name, as do periods of equal length such as "1s" and "01s".
        if (a.seconds != b.seconds) {
            return a.seconds > b.seconds;
        }
        return a.name < b.name;
    });
    QStringList names;
    for (const Offered &o : qAsConst(offered)) {
        names.append(o.name);
    }
    return names;
}

// Keeps what was asked for when the folder has at least one day of it. Otherwise a current variant
// goes before legacy files: asked for "1s" where "block" and "10s" are held, it gives "block".
// With only legacy files it switches to those and keeps the asked name; with nothing held it
// changes nothing.
VariantChoice choiceForFolder(const QList<FolderVariant> &held, const VariantChoice &asked)
{
    if (heldFor(held, asked.legacy, asked.variant).days > 0) {
        return asked;
    }
    // folderVariants drops entries without days, so being in its list at all is enough here. It
    // also means that offeredVariants gives a held name below and not one of its standard ones.
    const bool hasCurrent =
        std::any_of(held.cbegin(), held.cend(), [](const FolderVariant &v) { return !v.legacy; });
    if (hasCurrent) {
        return {offeredVariants(held).front(), false};
    }
    if (heldFor(held, true, QString()).days > 0) {
        return {asked.variant, true};
    }
    return asked;
}

// Counts back from the last day held, so that old data is still found; `today` serves only when
// nothing is held. A last day of 2024-03-10 and 7 days give 2024-03-03 as the first.
DaySpan lastDays(const FolderVariant &held, int days, const QDate &today)
{
    const QDate last = held.days > 0 && held.last.isValid() ? held.last : today;
    return {last.addDays(-days), last};
}

// Gathers the possible places in order of preference: what the measurement setups of the data
// folder name, then those of its parent, then an "inverters" folder in each of the two. The first
// place with at least one file wins, else the first place of all, else the result is empty.
// Folders that could not be listed are reported in each case.
DataInverters findDataInverters(const QDir &dataFolder, const QStringList &names)
{
    QList<DataInverters> places;
    const auto addFolder = [&](const QString &path) {
        const QDir folder(path);
        // The empty path has to be ruled out, since QDir takes it for the working directory, which
        // exists.
        if (!path.isEmpty() && folder.exists()) {
            DataInverters place{folder.absolutePath(), {}, {}};
            for (const QString &name : names) {
                if (!name.isEmpty() && QFileInfo(folder.filePath(name)).isFile()) {
                    place.files.append(name);
                }
            }
            // Added even when it holds none of the files, so that it can still serve when no other
            // place has one.
            places.append(place);
        }
    };
    QDir parent = dataFolder;
    // At a root there is no parent, and only the data folder itself is searched.
    const bool hasParent = parent.cdUp();
    QList<QDir> homes{dataFolder};
    if (hasParent) {
        homes.append(parent);
    }
    QStringList failures;
    Toval::ListOptions options;
    options.patterns = QStringList{QStringLiteral("*.measurementsetup")};
    options.sorted = true;
    for (const QDir &home : qAsConst(homes)) {
        const Toval::FolderListing listing = Toval::listFolder(home.path(), options);
        if (!listing.isListed()) {
            failures.append(listing.failure(home.path()));
        }
        for (const Toval::FolderEntry &entry : listing.entries) {
            if (!entry.isFile()) {
                continue;
            }
            const QString &setup = entry.name;
            QVariantList documents;
            // A setup that cannot be read is passed over without a message, as the next one may
            // still name the inverters; `failures` is for folders that could not be listed.
            try {
                documents = Toval::readYamlFile(home.filePath(setup));
            } catch (const Toval::Exception &) {
                continue;
            }
            // Only the first document counts. One that is not a map converts to an empty map, and
            // so reads as naming no inverters.
            const QString named =
                documents.isEmpty()
                    ? QString()
                    : documents.front().toMap().value(QStringLiteral("inverters")).toString();
            if (named.isEmpty()) {
                continue;
            }
            // A relative name starts from the folder of the setup, not from the working directory:
            // "../inv" in a setup of /data/run means /data/inv.
            const QFileInfo target(QDir::isAbsolutePath(named) ? named : home.filePath(named));
            if (target.isDir()) {
                addFolder(target.absoluteFilePath());
            } else if (target.isFile()) {
                // A pack file or an inverter map: choosing it again chooses the same inverters.
                places.append({target.absolutePath(), {target.fileName()}, {}});
            }
        }
    }
    for (const QDir &home : qAsConst(homes)) {
        addFolder(home.filePath(QStringLiteral("inverters")));
    }
    DataInverters found = places.isEmpty() ? DataInverters() : places.front();
    // A file named by a setup carries its own name in `files`, whether or not it is among `names`,
    // and so wins over an earlier folder that holds none of them.
    for (const DataInverters &place : qAsConst(places)) {
        if (!place.files.isEmpty()) {
            found = place;
            break;
        }
    }
    found.failures = failures;
    return found;
}

// Goes by the names alone and opens no file. The data paths keep their order, and the notice is
// written only when at least one path is not a data file.
ChosenFiles sortOutDataFiles(const QStringList &paths)
{
    ChosenFiles chosen;
    QStringList others;
    QStringList otherPaths;
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        if (isDataFileName(name)) {
            chosen.data.append(path);
        } else {
            // The two lists grow together: the notice shows the bare names, while their folders
            // are worked out from the full paths.
            others.append(name);
            otherPaths.append(path);
        }
    }
    if (!others.isEmpty()) {
        chosen.notDataText = notDataFilesText(others, foldersOf(otherPaths));
    }
    return chosen;
}

// With a length of 3, adding "d" to a, b, c gives d, a, b, and adding "b" gives b, a, c. Only a
// new folder pushes out the oldest, since moving one that is already there does not lengthen the
// list. `length` must be at least 1, because the loop makes room by cutting down to one entry
// less.
QStringList withFolderFirst(QStringList history, const QString &folder, int length)
{
    if (history.contains(folder)) {
        history.removeAll(folder);
    } else {
        while (history.size() > length - 1) {
            history.removeLast();
        }
    }
    history.prepend(folder);
    return history;
}
