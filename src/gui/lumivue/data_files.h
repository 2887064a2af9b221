#pragma once

// Which files of a data folder the viewer reads for a data-chooser choice, and which window-setup
// file belongs to the data. No widgets: the viewer window only calls them.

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

// The paths of the folder's files ("folderName") that match the choice's family and variant and
// whose name date lies within the limits, both inclusive; in the folder's name order.
QStringList findDataFiles(const QVariantMap &choice);

// The window-setup file for data in `folder`: the single one in the folder, or the one beside
// "default.windowsetup", or "default.windowsetup" among three or more; else the same in the
// parent folder; else "default.windowsetup" in the folder, which need not exist. Each finding
// goes to the logger at level 7.
QString findWindowSetupFile(const QDir &folder, Log::Logger *logger);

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
QList<FolderVariant> folderVariants(const QDir &folder);

// The entry of `held` for the older family (`legacy`) or for the named variant; an entry with no
// days when the folder holds none of them.
FolderVariant heldFor(const QList<FolderVariant> &held, bool legacy, const QString &variant);

// The text that tells that a choice found nothing: the folder, the variant (or the older family),
// the days asked for, and what the folder holds instead. `unread` names the files that matched
// the choice but gave no record (named like day files, not data); the chosen variant is then not
// offered as held.
QString nothingFoundText(const QVariantMap &choice, const QList<FolderVariant> &held,
                         const QStringList &unread = {});
