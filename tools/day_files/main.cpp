// make-day-files <folder> [variant] [days] [diagnostics] [currents]: writes synthetic day files
// with the measurement program's data-file writer, for trying the viewer by hand.

#include "day_files/day_file_generator.h"

#include "toval/errors.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: make-day-files <folder> [block|10s|1s] [days] "
                             "[diagnostics] [currents]\n");
        return 2;
    }
    DayFiles::Options options;
    options.folder = args[1];
    if (args.size() > 2) {
        options.variant = args[2];
    }
    if (args.size() > 3) {
        options.seconds = 86400LL * args[3].toInt();
    }
    options.diagnostics = args.contains(QStringLiteral("diagnostics"));
    options.currents = args.contains(QStringLiteral("currents"));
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
