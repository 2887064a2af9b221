#pragma once

// The launcher that starts the measurement program on a setup with one click: a Desktop Entry
// (".desktop") file, written directly and atomically. The program reads the setup file, given
// relative to the working folder, as its first argument.

#include <QByteArray>
#include <QString>
#include <QStringList>

struct LauncherFields
{
    // The program file, absolute.
    QString target;
    QStringList arguments;
    QString workingDirectory;
    QString name;
    // Left out of the file when empty.
    QString description;
};

// "Run station.desktop" for "station.measurementsetup": "Run " and the setup's name up to its
// first dot, in desktopFolder where that is an existing folder (where users look for a
// launcher), else in homeFolder where that is one (an account without a desktop folder), else
// beside the setup.
QString proposedShortcutPath(const QString &setupFile, const QString &desktopFolder = QString(),
                             const QString &homeFolder = QString());

// Starts programFile in the setup's folder with `options` (those the running program was started
// with, such as "--simulate") and the setup's file name; named after the launcher file.
LauncherFields setupShortcutFields(const QString &setupFile, const QString &programFile,
                                   const QString &launcherPath,
                                   const QStringList &options = QStringList());

// The Exec value before string escaping: every argument in double quotes with '"', '`', '$' and
// '\' escaped by a backslash, and '%' doubled.
QString desktopExecArguments(const QStringList &argv);
// A string value: '\', newline, tab and CR escaped; a leading space as "\s".
QString desktopStringValue(const QString &text);

// The whole file. Empty, with *error set, when a field holds a control character other than
// newline, tab or CR, which a Desktop Entry cannot carry.
QByteArray desktopEntryText(const LauncherFields &fields, QString *error = nullptr);

// Writes the launcher atomically and makes it executable for its owner, which desktops ask of
// launchers outside the menu folders. False with *error set on failure; an old file then stays.
bool writeDesktopLauncher(const QString &path, const LauncherFields &fields,
                          QString *error = nullptr);
