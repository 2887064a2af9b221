// kelmar-sim: a simulated Kelmar instrument for running a measurement without hardware. Serves
// the instrument link on TCP (and a local socket when named) and answers discovery datagrams,
// until SIGINT, SIGTERM or SIGHUP.

#include "measurement/kelmar/sim/kelmar_simulator.h"
#include "measurement/runtime/kelmar_definition.h"
#include "toval/command_line.h"
#include "toval/errors.h"
#include "toval/node.h"
#include "toval/pack_loader.h"
#include "toval/termination_signals.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMap>
#include <QTextStream>

#include <exception>

// Turns the command line into simulator settings, builds one simulator from an instrument package
// and runs the event loop until a termination signal ends it. All option values are checked before
// the package is opened, so a bad one costs no loading and opens no port. Settings start from the
// package's definition and are then overridden by the options, while the deliberate faults are set
// on the finished simulator. Wrong usage found here returns 2, a failure to start returns 1, and a
// run ended by quit() returns 0.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kelmar-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulated Kelmar instrument.\n\n"
        "Run it next to a measurement whose setup names a Kelmar instrument package:\n"
        "  kelmar-sim --package /path/to/package --port 55400\n"
        "With the setup's \"auto_discover\" on, the driver finds it through UDP discovery: the\n"
        "datagrams go to the broadcast addresses of the network interfaces, so listen on them\n"
        "with --address 0.0.0.0 (the simulator answers on port 55404 unless --udp-port says\n"
        "otherwise). With it off, give the driver the address \"127.0.0.1:<port>\", or with\n"
        "\"connection_type\" \"local\" the name given to --local.\n\n"
        "Faults for trying the driver's recovery: --greeting, --announce-size, --instrument-id."));
    const QCommandLineOption packageOption(QStringLiteral("package"),
                                           QStringLiteral("Instrument package folder or archive."),
                                           QStringLiteral("path"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port (default 55400; 0: any free)."),
                                        QStringLiteral("port"), QStringLiteral("55400"));
    const QCommandLineOption addressOption(
        QStringLiteral("address"), QStringLiteral("Address to listen on (default 127.0.0.1)."),
        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption localOption(QStringLiteral("local"),
                                         QStringLiteral("Also listen on this local socket."),
                                         QStringLiteral("name"));
    const QCommandLineOption udpOption(QStringLiteral("udp-port"),
                                       QStringLiteral("Discovery port (default 55404)."),
                                       QStringLiteral("port"), QStringLiteral("55404"));
    const QCommandLineOption periodOption(QStringLiteral("period"),
                                          QStringLiteral("Record period in ms (default 100)."),
                                          QStringLiteral("ms"), QStringLiteral("100"));
    const QCommandLineOption idOption(QStringLiteral("instrument-id"),
                                      QStringLiteral("Report this instrument id instead."),
                                      QStringLiteral("id"));
    const QCommandLineOption greetingOption(
        QStringLiteral("greeting"),
        QStringLiteral(
            "Greet wrongly: split, late (by --greeting-delay), wrong, silent, with-frame "
            "or split-with-frame."),
        QStringLiteral("fault"));
    const QCommandLineOption greetingDelayOption(
        QStringLiteral("greeting-delay"), QStringLiteral("Delay of a late greeting in ms (6000)."),
        QStringLiteral("ms"), QStringLiteral("6000"));
    const QCommandLineOption sizeOption(
        QStringLiteral("announce-size"),
        QStringLiteral("Announce another size for a variable, e.g. flow=-1 (repeatable)."),
        QStringLiteral("variable=size"));
    parser.addOptions({packageOption, portOption, addressOption, localOption, udpOption,
                       periodOption, idOption, greetingOption, greetingDelayOption, sizeOption});
    // A negative result means go on; zero or more is an exit code to return at once, before any
    // option is read.
    const int parsed = Toval::parseHelperCommandLine(parser, QCoreApplication::arguments());
    if (parsed >= 0) {
        return parsed;
    }

    QTextStream out(stdout);
    QTextStream err(stderr);
    if (!parser.isSet(packageOption)) {
        err << "kelmar-sim: --package is required\n\n" << parser.helpText();
        return 2;
    }
    // A failed toUInt() or toInt() returns 0, and 0 is a valid port here, so "--port abc" can only
    // be told from "--port 0" by these flags.
    bool portOk = false;
    bool udpOk = false;
    bool periodOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    const uint udpPort = parser.value(udpOption).toUInt(&udpOk);
    const int period = parser.value(periodOption).toInt(&periodOk);
    // Only a literal IP address parses. A host name is not resolved but leaves the address null,
    // which the check below rejects.
    const QHostAddress address(parser.value(addressOption));
    bool delayOk = false;
    const int greetingDelay = parser.value(greetingDelayOption).toInt(&delayOk);
    // The one table serves both the check of --greeting and the later lookup, so a name accepted
    // here is sure to have a fault to go with it.
    const QMap<QString, Spectrometer::GreetingFault> greetingFaults{
        {QStringLiteral("split"), Spectrometer::GreetingFault::Split},
        {QStringLiteral("late"), Spectrometer::GreetingFault::Late},
        {QStringLiteral("wrong"), Spectrometer::GreetingFault::Wrong},
        {QStringLiteral("silent"), Spectrometer::GreetingFault::Silent},
        {QStringLiteral("with-frame"), Spectrometer::GreetingFault::WithFrame},
        {QStringLiteral("split-with-frame"), Spectrometer::GreetingFault::SplitWithFrame}};
    const bool greetingOk =
        !parser.isSet(greetingOption) || greetingFaults.contains(parser.value(greetingOption));
    QMap<QString, qlonglong> sizes;
    bool sizesOk = true;
    // For "flow=-1" the sign is at index 4, giving the name "flow" and the size -1. Without a sign
    // indexOf() returns -1 and mid(0) is the whole entry, so "12" would parse as a number;
    // requiring equals > 0 rejects that, and an empty name as in "=5" too.
    for (const QString &entry : parser.values(sizeOption)) {
        const int equals = entry.indexOf(QLatin1Char('='));
        bool ok = false;
        const qlonglong size = entry.mid(equals + 1).toLongLong(&ok);
        sizesOk = sizesOk && equals > 0 && ok;
        // A bad entry is inserted as well, but sizesOk then ends the program before the map is
        // used. A variable named twice keeps its last size.
        sizes.insert(entry.left(equals), size);
    }
    // The upper bound on the ports must hold before the casts to quint16 below: 65536 would wrap
    // to 0 and quietly mean any free port.
    if (!portOk || port > 65535 || !udpOk || udpPort > 65535 || !periodOk || period < 1 ||
        address.isNull() || !delayOk || greetingDelay < 0 || !greetingOk || !sizesOk) {
        err << "kelmar-sim: invalid option value\n\n" << parser.helpText();
        return 2;
    }

    Toval::TerminationSignals *termination = Toval::TerminationSignals::instance();
    if (!termination) {
        err << "kelmar-sim: cannot catch the termination signals\n";
        return 1;
    }
    // Quitting the event loop lets main return normally, so the simulator is destroyed on the way
    // out.
    QObject::connect(termination, &Toval::TerminationSignals::received, &app,
                     &QCoreApplication::quit);

    try {
        auto pack = Toval::openPack(parser.value(packageOption));
        const Spectrometer::KelmarDefinition definition = Spectrometer::loadKelmarDefinition(
            loadYamlNode(pack, QStringLiteral("main.yaml")).toMap(), pack);
        auto settings = Spectrometer::KelmarSimSettings::fromDefinition(definition);
        settings.address = address;
        settings.tcpPort = quint16(port);
        settings.udpPort = quint16(udpPort);
        settings.recordPeriodMs = period;
        // Empty when --local is not given; the output below relies on that to leave out the
        // "local" line.
        settings.localName = parser.value(localOption);
        Spectrometer::KelmarSimulator simulator(settings);
        // The faults are in place before app.exec() starts the event loop.
        if (parser.isSet(idOption)) {
            simulator.setInstrumentId(parser.value(idOption));
        }
        if (parser.isSet(greetingOption)) {
            simulator.setGreetingFault(greetingFaults.value(parser.value(greetingOption)),
                                       greetingDelay);
        }
        for (auto it = sizes.cbegin(); it != sizes.cend(); ++it) {
            simulator.setAnnouncedSize(it.key(), it.value());
        }
        // The ports are read back from the simulator, not from the options, because with port 0
        // the number is known only once it listens.
        out << "tcp " << simulator.tcpPort() << '\n';
        out << "udp " << simulator.udpPort() << '\n';
        if (!settings.localName.isEmpty()) {
            out << "local " << simulator.localServerName() << '\n';
        }
        // app.exec() blocks until the end, so without the flush a program reading these lines
        // through a pipe could wait for them all that time.
        out.flush();
        return app.exec();
    } catch (const Toval::TextError &e) {
        err << "kelmar-sim: " << e.message() << '\n';
    } catch (const std::exception &e) {
        err << "kelmar-sim: " << e.what() << '\n';
    }
    // Reached only from the handlers above, since the try block itself ends in a return.
    return 1;
}
