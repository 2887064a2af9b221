#pragma once

// Which files of a data folder the viewer reads for a data-chooser choice, and which window-setup
// file belongs to the data. No widgets: the viewer window only calls them.

#include "data/store/comment_map.h"
#include "toval/logger.h"

#include <QDate>
#include <QDir>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The whole-name pattern of the day files: groups 1 to 3 are year, month and day, group 4 the
// kind of file. The variant is taken literally: it comes from the user and names files.
QRegularExpression dataFilePattern(bool legacyFiles, const QString &variant);

// Whether `name` (a file name without folder) is that of a day file of either family, of any
// variant.
bool isDataFileName(const QString &name);

// The folders of the paths, absolute, each once and sorted: hand-picked files may come from
// several (the file dialog's recent files, names typed with their folders).
QStringList foldersOf(const QStringList &paths);

// What the viewer says of chosen files that are not day files and so are not read: their names
// (the first few) and the folder they are in, or the folders.
QString notDataFilesText(const QStringList &names, const QStringList &folders);
QString notDataFilesText(const QStringList &names, const QString &folder);

// Hand-picked files sorted out: the day files among them, read as data, and what the viewer
// says of the others (a picture, an export), which are named, not read; empty when there are none.
struct ChosenFiles
{
    QStringList data;
    QString notDataText;
};
ChosenFiles sortOutDataFiles(const QStringList &paths);

// The data choice that a path given on the command line makes, read from its text alone (its disk
// may not answer): a day file's name stands for its folder with its variant chosen (the older
// family for its files, none for a program log); any other path is the folder itself. A
// `variant` given as well wins. Keys "folderName" (absolute), "variant", "legacyFiles".
QVariantMap choiceForPath(const QString &path, const QString &variant = QString());

// The data chooser's folder history with `folder` first, each folder once, at most `length`.
QStringList withFolderFirst(QStringList history, const QString &folder, int length = 20);

// What the viewer says when none of `files` hand-picked files gave a record: how many, and the
// folder they are in, or the folders.
QString nothingInChosenFilesText(int files, const QStringList &folders);

// The paths of the folder's files ("folderName") that match the choice's family and variant and
// whose name date lies within the limits, both inclusive; in the folder's name order. A folder
// that cannot be listed (a failing disk or share) finds nothing, with *failure (when given)
// naming the folder and the system's reason: a part of a listing is no choice of files.
QStringList findDataFiles(const QVariantMap &choice, QString *failure = nullptr);

// The window-setup file for data in `folder`: the single one in the folder, or the one beside
// "default.windowsetup", or "default.windowsetup" among three or more; else the same in the
// parent folder; else "default.windowsetup" in the folder, which need not exist. A folder that
// cannot be listed is looked past as one without a window setup, and said ("Could not list the
// folder ...", once per listing) as a warning. Each finding goes to the logger at level 7 and
// each failure at level 4, or into *findings and *failures (one line each) for a logger on
// another thread.
QString findWindowSetupFile(const QDir &folder, Log::Logger *logger);
QString findWindowSetupFile(const QDir &folder, QStringList *findings, QStringList *failures);

// What a path names: nothing, a file (or anything else that is no folder), or a folder.
enum class PathKind
{
    Missing,
    File,
    Folder,
};
PathKind pathKind(const QString &path);

// The day files one variant has in a folder; the older family is one entry with `legacy` set.
struct FolderVariant
{
    QString name;
    bool legacy = false;
    QDate first;
    QDate last;
    int days = 0;
};

// What the folder holds, current-family variants by name, then the older family when present.
// Nothing for a folder that cannot be listed; *failure (when given) then says why ("Could not list
// the folder "<folder>": <the system's reason>"), and is emptied otherwise.
QList<FolderVariant> folderVariants(const QDir &folder, QString *failure = nullptr);
// The same from the names of a folder's files.
QList<FolderVariant> folderVariants(const QStringList &fileNames);

// The entry of `held` for the older family (`legacy`) or for the named variant; an entry with no
// days when the folder holds none of them.
FolderVariant heldFor(const QList<FolderVariant> &held, bool legacy, const QString &variant);

// The averaging variants to offer for a folder: those it holds in the current family, "block"
// first, then the periods from the longest to the shortest ("60s", "10s", "1s"), then any other
// name in name order. The usual "block", "10s", "1s" when it holds none.
QStringList offeredVariants(const QList<FolderVariant> &held);

// What the chooser shows for a folder: the variant or the older family asked for when the folder
// holds it, else the first variant the folder offers, else the older family when the folder holds
// only old-style files, else the choice unchanged (a folder of nothing, or not yet chosen).
struct VariantChoice
{
    QString variant;
    bool legacy = false;
};
VariantChoice choiceForFolder(const QList<FolderVariant> &held, const VariantChoice &asked);

// The first and last day of "the last `days` days" of the data: counted back from the folder's
// last day of the chosen files, or from `today` when the folder holds none.
struct DaySpan
{
    QDate first;
    QDate last;
};
DaySpan lastDays(const FolderVariant &held, int days, const QDate &today);

// Where the inverters that made a folder's spectra are likely kept: the "inverters" of a
// measurement setup in the data folder or in its parent (the setup writes its data below
// itself), else an "inverters" folder there. `files` are the names among `names` (inverter file
// names, as the spectra headers give them) found in that folder, or the pack file the setup
// names. The first place holding any of them wins, else the first place found; an empty folder
// when there is none. Unreadable setups are passed over.
struct DataInverters
{
    QString folder;
    QStringList files;
    // "Could not list the folder ...": a folder that could not be read, told apart from one
    // without setups.
    QStringList failures;
};
DataInverters findDataInverters(const QDir &dataFolder, const QStringList &names);

// The text that tells that a choice found nothing: the folder, the variant (or the older family),
// the days asked for, and what the folder holds instead, or, when it holds nothing, what the
// folder's path names (`folderKind`). `unread` names the files that matched the choice but gave
// no record (named like day files, not data); the chosen variant is then not offered as held.
QString nothingFoundText(const QVariantMap &choice, const QList<FolderVariant> &held,
                         PathKind folderKind, const QStringList &unread = {});

// What the viewer needs of the disk before it reads data, looked up in one go off the window's
// thread (a data folder may be on a share that does not answer): the day files of a choice with
// what the folder holds besides, and the window-setup file of the data with its content.
struct DataLookup
{
    // The files of the choice; empty for hand-picked files, which need no listing.
    QStringList files;
    // The folder could not be listed: what the viewer says (no files were chosen then).
    QString failure;
    QList<FolderVariant> held;
    PathKind folderKind = PathKind::Missing;

    QString setupFile;
    // The findings on the way to it, for the log at level 7.
    QStringList setupFindings;
    // The folders that could not be listed on the way, for the log at level 4.
    QStringList setupFailures;
    bool setupExists = false;
    // Whether it was read; the warning that says why not.
    bool setupRead = false;
    QVariantMap setup;
    QString setupWarning;

    // The comments of the folder's files of the variant read, read with the rest.
    CommentMap::Comments comments;
};
// The files of a data-chooser choice (findDataFiles) and the window setup of its folder.
DataLookup lookUpChosenData(const QVariantMap &choice);
// The window setup for hand-picked files in `folder`.
DataLookup lookUpWindowSetup(const QDir &folder);
