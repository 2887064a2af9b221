/*
 * Sorts the arguments into flags and names in one pass, then picks the start setup from those
 * names.
 */
#include "app/command_line.h"

#include <QFileInfo>

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine commandLine;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        // A lone "-" counts as an option and is dropped, while an empty argument is kept as a
        // name.
        if (!argument.startsWith(QLatin1Char('-'))) {
            commandLine.positional << argument;
        } else if (argument == QLatin1String("--lumivue")) {
            commandLine.viewerMode = true;
        } else if (argument == QLatin1String("--tessaro")) {
            commandLine.viewerMode = false;
        } else if (argument == QLatin1String("--simulate")) {
            commandLine.simulate = true;
        }
    }
    return commandLine;
}

QString initialSetupFile(const CommandLine &commandLine, const QDir &workingFolder)
{
    if (!commandLine.positional.isEmpty()) {
        return commandLine.positional.first();
    }
    const QString fallback = QStringLiteral("default.measurementsetup");
    // Returns the bare name, not the path checked, so the caller must still resolve it against
    // `workingFolder`.
    return QFileInfo(workingFolder.filePath(fallback)).isFile() ? fallback : QString();
}
