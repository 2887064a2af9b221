/*
 * Sorts a helper program's command line into go on, usage shown, or error. Parse errors are tested
 * before the help option, so an unknown option next to "--help" ends with 2, not 0.
 */
#include "toval/command_line.h"

#include <QFileInfo>
#include <QTextStream>

namespace Toval {

int parseHelperCommandLine(QCommandLineParser &parser, const QStringList &arguments,
                           int minPositional, int maxPositional)
{
    parser.addHelpOption();
    const QString program =
        arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    QTextStream err(stderr);
    QString error;
    if (!parser.parse(arguments)) {
        error = parser.errorText();
    } else if (parser.isSet(QStringLiteral("help")) ||
               parser.optionNames().contains(QStringLiteral("help-all"))) {
        QTextStream(stdout) << parser.helpText();
        return 0;
    } else {
        const int count = int(parser.positionalArguments().size());
        if (count < minPositional) {
            error = QStringLiteral("Missing arguments.");
        } else if (maxPositional >= 0 && count > maxPositional) {
            // The maximum doubles as the index of the first surplus argument: with maxPositional 2
            // and three arguments, at(2) names the third. The count test keeps that index in
            // range.
            error = QStringLiteral("Unexpected argument '%1'.")
                        .arg(parser.positionalArguments().at(maxPositional));
        }
    }
    if (error.isEmpty()) {
        return -1;
    }
    err << program << ": " << error << "\n\n" << parser.helpText();
    return 2;
}

} // namespace Toval
