// The measurement program. "--lumivue" turns it into the viewer, which "Open Lumivue" uses.

#include "app/command_line.h"
#include "app/console_sink.h"
#include "app/program_entry.h"
#include "gui/lumivue/lumivue_main_window.h"
#include "gui/common/gui_application.h"
#include "gui/tessaro/tessaro_main_window.h"
#include "measurement/runtime/abstract_instrument.h"
#include "toval/logger.h"
#include "toval/program_end.h"

#include <QDir>

#include <memory>

// Brings up the application object, the process-wide steps, the logger and the console sink in
// that order, then lets the command line choose between the viewer window and the measurement
// window. Both go through one tail: show, arm the screenshot, run the event loop, destroy the
// window. The exit status is what ProgramEnd::run returns, given the lines the measuring window
// lost, which stay 0 for the viewer.
int main(int argc, char **argv)
{
    GuiApplication app(argc, argv);
    prepareProcess(&Spectrometer::registerMeasurementMetaTypes);
    Log::Logger logger(Log::rootLogger(), QStringLiteral("main"));
    attachConsoleSink();
    logger.log(Log::Level::Notice, QStringLiteral("Program started"));

    const CommandLine commandLine = parseCommandLine(QCoreApplication::arguments());
    QApplication::setWindowIcon(programIcon(commandLine.viewerMode ? QStringLiteral("lumivue")
                                                                   : QStringLiteral("tessaro")));

    std::unique_ptr<MainWindowBase> window;
    // Owned by `window` when measuring.
    const TessaroMainWindow *measuring = nullptr;
    if (commandLine.viewerMode) {
        auto viewer = std::make_unique<LumivueMainWindow>();
        viewer->handleArguments(commandLine.positional);
        window = std::move(viewer);
    } else {
        auto measurement = std::make_unique<TessaroMainWindow>();
        measurement->setSimulate(commandLine.simulate);
        // A direct connection finishes commitData before the signal's emission returns; queued, it
        // would run only after the session's request had been answered.
        QObject::connect(&app, &QGuiApplication::commitDataRequest, measurement.get(),
                         &TessaroMainWindow::commitData, Qt::DirectConnection);
        const QString setupFile = initialSetupFile(commandLine, QDir::current());
        if (setupFile.isEmpty()) {
            measurement->restoreSettings(true);
        } else {
            // The queued call waits for the event loop, so show() and armScreenshot() come first.
            // The lambda holds a raw pointer because ownership moves to the outer `window` below,
            // which leaves the object where it is.
            QMetaObject::invokeMethod(
                measurement.get(),
                [window = measurement.get(), setupFile] { window->loadConfiguration(setupFile); },
                Qt::QueuedConnection);
        }
        // Taken before the move, which leaves `measurement` null.
        measuring = measurement.get();
        window = std::move(measurement);
    }
    window->show();
    armScreenshot(window.get());
    QApplication::exec();
    // A service manager or script sees from the status that lines were lost at the stop.
    const qint64 lost = measuring ? measuring->linesLostAtStop() : 0;
    // `measuring` dangles from here on, so the count is read above. The window goes while the
    // application object still exists, as widgets need.
    window.reset();
    return Toval::ProgramEnd::run(0, lost, logger);
}
