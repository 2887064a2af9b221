#pragma once

// The command line of both programs: which window to open, simulation, and the files named.

#include <QDir>
#include <QString>
#include <QStringList>

struct CommandLine
{
    // "--lumivue" and "--tessaro" switch it; the last one wins.
    bool viewerMode = false;
    bool simulate = false;
    // Every argument that does not begin with "-", in order.
    QStringList positional;
};

// `arguments` as the program got them, its own name first. Options never take the argument after
// them; unknown ones are dropped.
CommandLine parseCommandLine(const QStringList &arguments);

// The setup the measurement window loads at start: the first positional argument, else
// "default.measurementsetup" when that file exists in `workingFolder`; empty for none.
QString initialSetupFile(const CommandLine &commandLine, const QDir &workingFolder);
