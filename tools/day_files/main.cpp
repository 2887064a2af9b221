// make-day-files <folder> [variant] [days] [diagnostics] [currents]: writes synthetic day files
// with the measurement program's data-file writer, for trying the viewer by hand.

#include "day_files/day_file_generator.h"

#include "toval/command_line.h"
#include "toval/errors.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

// Turns positional arguments into DayFiles::Options, runs writeDayFiles once and prints its
// totals. Arguments are checked before the generator is called, so a refused command line writes
// nothing. Exit code 2 with the help text on stderr means bad usage, 1 means that writing failed,
// and 0 means that the files were written.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("make-day-files"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes synthetic day files with the measurement program's data-file "
                       "writer, for trying the viewer by hand."));
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("Folder to write into (made when missing)."));
    parser.addPositionalArgument(QStringLiteral("variant"),
                                 QStringLiteral("block, 10s (default) or 1s."),
                                 QStringLiteral("[variant]"));
    parser.addPositionalArgument(QStringLiteral("days"),
                                 QStringLiteral("Number of days (default 1)."),
                                 QStringLiteral("[days]"));
    parser.addPositionalArgument(
        QStringLiteral("files"),
        QStringLiteral("\"diagnostics\" and \"currents\" also write those files."),
        QStringLiteral("[diagnostics] [currents]"));
    // A negative result means carry on; otherwise it is the exit code to end with. The limits 1
    // and 5 match folder, variant, days and the two file words, so args[0] below exists.
    const int parsed = Toval::parseHelperCommandLine(parser, QCoreApplication::arguments(), 1, 5);
    if (parsed >= 0) {
        return parsed;
    }
    const QStringList args = parser.positionalArguments();
    const auto refuse = [&](const QString &what) {
        std::fprintf(stderr, "make-day-files: %s\n\n%s", qPrintable(what),
                     qPrintable(parser.helpText()));
        return 2;
    };
    DayFiles::Options options;
    options.folder = args[0];
    if (args.size() > 1) {
        options.variant = args[1];
    }
    if (args.size() > 2) {
        bool ok = false;
        const int days = args[2].toInt(&ok);
        if (!ok || days < 1) {
            return refuse(QStringLiteral("invalid number of days '%1'").arg(args[2]));
        }
        // The LL suffix makes the product 64-bit: 30000 days are 2592000000 seconds, too many for
        // a 32-bit int.
        options.seconds = 86400LL * days;
    }
    // mid(3) is empty when fewer than four arguments are given. The file words may come in either
    // order, but only after variant and days: "out diagnostics" would take the word as the
    // variant.
    for (const QString &word : args.mid(3)) {
        if (word == QLatin1String("diagnostics")) {
            options.diagnostics = true;
        } else if (word == QLatin1String("currents")) {
            options.currents = true;
        } else {
            return refuse(QStringLiteral("unexpected argument '%1'").arg(word));
        }
    }
    try {
        const DayFiles::Result result = DayFiles::writeDayFiles(options);
        std::printf("%lld records, %lld spectra, %d files, %lld bytes\n",
                    static_cast<long long>(result.records), static_cast<long long>(result.spectra),
                    static_cast<int>(result.files.size()), static_cast<long long>(result.bytes));
    } catch (const Toval::TextError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
