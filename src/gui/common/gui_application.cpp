#include "gui/common/gui_application.h"

#include "toval/file_jobs.h"
#include "toval/safety_net.h"

GuiApplication::GuiApplication(int &argc, char **argv)
    : QApplication(argc, argv), m_logger(Log::rootLogger(), QStringLiteral("application"))
{
}

GuiApplication::~GuiApplication()
{
    // Layouts and comments stored as the windows closed are written before the program ends,
    // unless their disk does not answer: then the end is not held longer than this.
    const int left = Toval::FileJobs::waitForAll(Toval::FileJobs::kProgramEndWaitMs);
    if (left > 0) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("%1 file operation(s) had not ended when the program ended: "
                                    "their disk did not answer within %2 s. Layouts or comments "
                                    "written then may be lost.")
                         .arg(left)
                         .arg(Toval::FileJobs::kProgramEndWaitMs / 1000));
    }
}

bool GuiApplication::notify(QObject *receiver, QEvent *event)
{
    bool handled = false;
    Toval::runSafely(m_logger, "the event loop",
                     [&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

#include "moc_gui_application.cpp"
