#pragma once

// The command line of a helper program (simulators, file generators, signing): "--help" or "-h"
// prints the usage on stdout; an unknown option, an option without its value or a wrong number
// of arguments prints what is wrong and the usage on stderr and ends the program with code 2, so
// that a mistyped option is never taken for a folder or a file name.

#include <QCommandLineParser>
#include <QStringList>

namespace Toval {

// Adds the help option, parses `arguments` (the program name first) and checks that between
// minPositional and maxPositional (-1: any number) positional arguments remain. Returns -1 when
// the program should go on, else the exit code (0 after the usage was asked for, 2 on an error).
int parseHelperCommandLine(QCommandLineParser &parser, const QStringList &arguments,
                           int minPositional = 0, int maxPositional = 0);

} // namespace Toval
