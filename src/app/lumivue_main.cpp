// The viewer program: always the viewer window; the options are read but change nothing.

#include "app/command_line.h"
#include "app/console_sink.h"
#include "app/program_entry.h"
#include "gui/lumivue/lumivue_main_window.h"
#include "gui/common/gui_application.h"
#include "toval/logger.h"
#include "toval/program_end.h"

int main(int argc, char **argv)
{
    GuiApplication app(argc, argv);
    // Has to follow the application object: on Unix, Qt's constructor sets the C locale from the
    // environment and would overwrite the "C" categories set here.
    prepareProcess(nullptr);
    Log::Logger logger(Log::rootLogger(), QStringLiteral("main"));
    attachConsoleSink();
    logger.log(Log::Level::Notice, QStringLiteral("Program started"));

    const CommandLine commandLine = parseCommandLine(QCoreApplication::arguments());
    QApplication::setWindowIcon(programIcon(QStringLiteral("lumivue")));
    {
        // The inner scope destroys the window before ProgramEnd::run, while the application object
        // it needs still exists.
        LumivueMainWindow window;
        window.handleArguments(commandLine.positional);
        window.show();
        armScreenshot(&window);
        QApplication::exec();
    }
    return Toval::ProgramEnd::run(0, 0, logger);
}
