// The measurement program. "--lumivue" turns it into the viewer, which "Open Lumivue" uses.

#include "app/command_line.h"
#include "app/console_sink.h"
#include "app/program_entry.h"
#include "gui/lumivue/lumivue_main_window.h"
#include "gui/common/gui_application.h"
#include "gui/tessaro/tessaro_main_window.h"
#include "measurement/runtime/abstract_instrument.h"
#include "setup/component_stopper.h"
#include "toval/logger.h"

#include <QDir>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

#include <memory>

namespace {

// The exit status when the stop gave up on lines a disk did not take, or on a file output that
// did not end.
constexpr int kExitLinesLost = 1;

} // namespace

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
        QObject::connect(&app, &QGuiApplication::commitDataRequest, measurement.get(),
                         &TessaroMainWindow::commitData, Qt::DirectConnection);
        const QString setupFile = initialSetupFile(commandLine, QDir::current());
        if (setupFile.isEmpty()) {
            measurement->restoreSettings(true);
        } else {
            QMetaObject::invokeMethod(
                measurement.get(),
                [window = measurement.get(), setupFile] { window->loadConfiguration(setupFile); },
                Qt::QueuedConnection);
        }
        measuring = measurement.get();
        window = std::move(measurement);
    }
    window->show();
    armScreenshot(window.get());
    QApplication::exec();
    // A service manager or script sees from the status that lines were lost at the stop.
    const qint64 lost = measuring ? measuring->linesLostAtStop() : 0;
    window.reset();
    // A thread a stop gave up on (a file output inside a write or a close the disk does not
    // finish, whatever it still held; an instrument writing its state file there) cannot be
    // waited for: should the disk answer while the process tears down, it would write and log
    // into loggers already destroyed. Its files may lack what it wrote last, so the status says
    // so too.
    const int leftRunning = Spectrometer::ComponentStopper::threadsLeftRunning();
    if (lost > 0 || leftRunning > 0) {
        QStringList why;
        if (lost > 0) {
            why << QStringLiteral("%1 lines and records were not written").arg(lost);
        }
        if (leftRunning > 0) {
            why << QStringLiteral("the stop gave up on components that did not end, so what they "
                                  "wrote last may not be on the disk");
        }
        logger.log(Log::Level::Error,
                   QStringLiteral("Program finished; %1").arg(why.join(QStringLiteral("; "))));
        if (leftRunning > 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(kExitLinesLost);
        }
        return kExitLinesLost;
    }
    logger.log(Log::Level::Notice, QStringLiteral("Program finished"));
    return 0;
}
