/*
 * Turns a setup file, a program file and some options into a Desktop Entry launcher on disk.
 * setupShortcutFields gathers the values, desktopEntryText checks and renders them, and
 * writeDesktopLauncher puts the result in place and makes it executable. Rendering has two layers:
 * the arguments are first quoted into a command line, and that line is then escaped as a string
 * value like the other fields. proposedShortcutPath stands apart and only suggests where the
 * launcher might go.
 */
#include "gui/tessaro/desktop_launcher.h"

#include "gui/tessaro/core/relative_to_folder.h"
#include "toval/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

bool hasForbiddenControl(const QString &text)
{
    // Newline, tab and CR pass because desktopStringValue has an escape for each; it would write
    // other control characters raw into the file.
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\n') && c != QLatin1Char('\t') &&
                c != QLatin1Char('\r')) ||
               c.unicode() == 0x7f;
    });
}

} // namespace

QString proposedShortcutPath(const QString &setupFile, const QString &desktopFolder,
                             const QString &homeFolder)
{
    const QFileInfo info(setupFile);
    const auto isFolder = [](const QString &path) {
        return !path.isEmpty() && QFileInfo(path).isDir();
    };
    // The conditions are tried in order, and an empty path counts as no folder. The last choice,
    // the setup's own folder, is taken without a look at the disk.
    const QString folder = isFolder(desktopFolder) ? desktopFolder
                           : isFolder(homeFolder)  ? homeFolder
                                                   : info.absolutePath();
    return QDir(folder).filePath(QStringLiteral("Run %1.desktop").arg(info.baseName()));
}

LauncherFields setupShortcutFields(const QString &setupFile, const QString &programFile,
                                   const QString &launcherPath, const QStringList &options)
{
    const QFileInfo setup(setupFile);
    LauncherFields fields;
    fields.target = QFileInfo(programFile).absoluteFilePath();
    fields.workingDirectory = setup.absolutePath();
    fields.arguments = options;
    // Relative to the working folder set above, so that assignment must come first. It goes after
    // the options: "--simulate" and "a.measurementsetup" give those two arguments in that order.
    fields.arguments.append(relativeToFolder(fields.workingDirectory, setupFile));
    // Strips just the last suffix, so "Run a.b.desktop" is named "Run a.b".
    fields.name = QFileInfo(launcherPath).completeBaseName();
    return fields;
}

QString desktopExecArguments(const QStringList &argv)
{
    QStringList quoted;
    for (const QString &argument : argv) {
        QString text;
        text.reserve(argument.size() + 2);
        text += QLatin1Char('"');
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') ||
                c == QLatin1Char('\\')) {
                text += QLatin1Char('\\');
            }
            text += c;
            // A lone '%' starts a field code in an Exec line, so "50%" becomes "50%%" to reach the
            // program as one percent sign.
            if (c == QLatin1Char('%')) {
                text += c;
            }
        }
        text += QLatin1Char('"');
        quoted.append(text);
    }
    return quoted.join(QLatin1Char(' '));
}

QString desktopStringValue(const QString &text)
{
    QString value;
    value.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\')) {
            value += QLatin1String("\\\\");
        } else if (c == QLatin1Char('\n')) {
            value += QLatin1String("\\n");
        } else if (c == QLatin1Char('\t')) {
            value += QLatin1String("\\t");
        } else if (c == QLatin1Char('\r')) {
            value += QLatin1String("\\r");
        } else if (c == QLatin1Char(' ') && i == 0) {
            // Readers trim the blanks after "=".
            value += QLatin1String("\\s");
        } else {
            value += c;
        }
    }
    return value;
}

QByteArray desktopEntryText(const LauncherFields &fields, QString *error)
{
    const QStringList all =
        QStringList{fields.target, fields.workingDirectory, fields.name, fields.description} +
        fields.arguments;
    // The check covers the raw fields before anything is rendered, so a refused launcher yields no
    // partial text.
    if (std::any_of(all.cbegin(), all.cend(), hasForbiddenControl)) {
        if (error) {
            *error = QStringLiteral("A launcher cannot hold control characters");
        }
        return QByteArray();
    }
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\nVersion=1.0\n");
    text += QStringLiteral("Name=%1\n").arg(desktopStringValue(fields.name));
    if (!fields.description.isEmpty()) {
        text += QStringLiteral("Comment=%1\n").arg(desktopStringValue(fields.description));
    }
    // Quoting comes first and string escaping second, since a reader undoes them in reverse. The
    // argument a\b is quoted as "a\\b" and lands in the file as "a\\\\b".
    text += QStringLiteral("Exec=%1\n")
                .arg(desktopStringValue(
                    desktopExecArguments(QStringList{fields.target} + fields.arguments)));
    text += QStringLiteral("Path=%1\n").arg(desktopStringValue(fields.workingDirectory));
    text += QStringLiteral("Terminal=false\n");
    return text.toUtf8();
}

bool writeDesktopLauncher(const QString &path, const LauncherFields &fields, QString *error)
{
    QString reason;
    const QByteArray text = desktopEntryText(fields, &reason);
    // Empty text means the fields were refused; the write is then skipped and a file already at
    // the path stays as it was.
    bool ok = !text.isEmpty() && Toval::writeFileAtomically(path, text, &reason);
    if (ok) {
        QFile file(path);
        // Adds the execute bits to those the file has, after the write, because the file must
        // exist by then.
        ok = file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
        if (!ok) {
            reason = file.errorString();
        }
    }
    if (!ok && error) {
        *error = QStringLiteral("Failed to write shortcut file '%1': %2").arg(path, reason);
    }
    return ok;
}
