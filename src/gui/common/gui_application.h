#pragma once

// The application object of both programs. No exception may leave an event handler or a slot of
// the GUI thread: one that does is logged and dropped here, and the program goes on.

#include "toval/logger.h"

#include <QApplication>

class GuiApplication final : public QApplication
{
    Q_OBJECT

public:
    // argc must outlive the application, as QApplication requires.
    GuiApplication(int &argc, char **argv);
    // The files the windows still write are waited for before, by the program's end
    // (Toval::ProgramEnd).
    ~GuiApplication() override;

    // An exception from the delivery is logged at level 3 as "Unexpected error in the event
    // loop: <text>"; the event then counts as not handled.
    bool notify(QObject *receiver, QEvent *event) override;

private:
    Log::Logger m_logger;
};
