// dravik-sim: a simulated controller board on a pseudo-terminal pair. Prints the device path to
// open as the serial port, then answers there until SIGINT or SIGTERM.

#include "measurement/dravik/sim/board_simulator.h"
#include "toval/command_line.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>

#include <QCoreApplication>
#include <QCommandLineParser>
#include <QTextStream>

#include <exception>
#include <mutex>

#include <signal.h>

// Turns the command line into board settings, runs one simulated board with them and sleeps until
// a stop signal arrives. On a normal run it writes just the device path to stdout, so a parent
// process can read it as the first line, while log entries and errors go to stderr. The stop
// signals must be blocked before the board exists, and the board lives only inside the try block.
// Exit code 2 means a bad option value, 1 an exception while the board was set up or running.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dravik-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated Dravik controller board"));
    const QCommandLineOption levelOption(QStringLiteral("level"),
                                         QStringLiteral("Firmware level 1 to 5 (default 5)."),
                                         QStringLiteral("level"), QStringLiteral("5"));
    const QCommandLineOption clockOption(QStringLiteral("clock"),
                                         QStringLiteral("Clock frequency in Hz (default 640000)."),
                                         QStringLiteral("hz"), QStringLiteral("640000"));
    const QCommandLineOption periodOption(QStringLiteral("period"),
                                          QStringLiteral("Result period in ms (default 100)."),
                                          QStringLiteral("ms"), QStringLiteral("100"));
    const QCommandLineOption nameOption(QStringLiteral("name"),
                                        QStringLiteral("Board name at level 4 (default ORVO-SIM)."),
                                        QStringLiteral("name"), QStringLiteral("ORVO-SIM"));
    const QCommandLineOption baudOption(
        QStringLiteral("baud"),
        QStringLiteral("Carry bytes both ways no faster than a serial line at this baud rate "
                       "(default 0: at once)."),
        QStringLiteral("baud"), QStringLiteral("0"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"),
                                         QStringLiteral("Do not report processed commands."));
    parser.addOptions(
        {levelOption, clockOption, periodOption, nameOption, baudOption, quietOption});
    // A negative result means carry on; zero or more is the exit code to end with.
    const int parsed = Toval::parseHelperCommandLine(parser, QCoreApplication::arguments());
    if (parsed >= 0) {
        return parsed;
    }

    QTextStream out(stdout);
    QTextStream err(stderr);
    Dravik::BoardSettings settings;
    bool levelOk = false;
    bool clockOk = false;
    bool periodOk = false;
    bool baudOk = false;
    settings.firmwareLevel = parser.value(levelOption).toUInt(&levelOk);
    settings.clockFrequency = parser.value(clockOption).toUInt(&clockOk);
    settings.resultPeriodMs = parser.value(periodOption).toInt(&periodOk);
    settings.name = parser.value(nameOption).toLatin1();
    const int baud = parser.value(baudOption).toInt(&baudOk);
    // A start bit, 8 data bits and a stop bit per byte.
    settings.lineBytesPerSecond = baud / 10;
    // The division above rounds down: 9600 baud gives 960 bytes per second, but 1 to 9 baud would
    // give 0, which means an unpaced line, so they are refused while 0 itself is accepted.
    if (!levelOk || !clockOk || !periodOk || !baudOk || settings.resultPeriodMs < 1 || baud < 0 ||
        (baud > 0 && baud < 10)) {
        err << "dravik-sim: invalid option value\n\n" << parser.helpText();
        return 2;
    }

    // The console is this program's log sink.
    Log::Logger logger(Log::rootLogger(), QStringLiteral("board"));
    // Declared outside the try block, like err and logger, so that all three outlive the board and
    // anything its thread logs while stopping.
    std::mutex errMutex;
    if (!parser.isSet(quietOption)) {
        // The board's thread and this one both log.
        Log::rootLogger()->addListener([&err, &errMutex](const Log::Entry &entry) {
            const std::lock_guard<std::mutex> lock(errMutex);
            err << entry.source << ": " << entry.message << '\n';
            err.flush();
        });
    }

    // Blocked before the board's thread starts, so only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Threads inherit this mask from their creator. A signal that comes before sigwait is reached
    // stays pending, so the wait then returns at once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        Dravik::BoardSimulator board(settings, &logger);
        out << board.slavePath() << '\n';
        // Without the flush the path could sit in the stream's buffer while sigwait blocks,
        // leaving a reader on a pipe waiting.
        out.flush();
        int received = 0;
        // Either signal ends the block normally, so the board's destructor runs before main
        // returns 0.
        sigwait(&stopSignals, &received);
    } catch (const std::exception &e) {
        err << "dravik-sim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
