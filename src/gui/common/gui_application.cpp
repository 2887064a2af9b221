/*
 * Passes each event delivery through Toval::runSafely, which stops an exception before it reaches
 * Qt's event loop.
 */
#include "gui/common/gui_application.h"

#include "toval/safety_net.h"

GuiApplication::GuiApplication(int &argc, char **argv)
    : QApplication(argc, argv), m_logger(Log::rootLogger(), QStringLiteral("application"))
{
}

GuiApplication::~GuiApplication() = default;

bool GuiApplication::notify(QObject *receiver, QEvent *event)
{
    // Stays false when the delivery throws before its result is assigned.
    bool handled = false;
    Toval::runSafely(m_logger, "the event loop",
                     [&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

#include "moc_gui_application.cpp"
