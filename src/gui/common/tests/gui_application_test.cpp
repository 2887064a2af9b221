/*
 * Checks that an exception thrown while an event is delivered ends as an error in the log and does
 * not stop later events. A test object throws from its event handler and from a slot, reached by a
 * direct send, a posted event and a queued call. A log listener collects the messages, and a last
 * harmless event proves that delivery went on.
 */
#include "gui/common/gui_application.h"

#include "toval/errors.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QMutex>
#include <QObject>

#include <stdexcept>

#include "support/qt_print.h"

namespace {

// Throws from its event handler and from a slot, as a faulty widget would.
class Faulty : public QObject
{
    Q_OBJECT

public:
    int survivingEvents = 0;

public slots:
    void fail() { throw Toval::TextError(QStringLiteral("slot broke")); }

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::User) {
            throw std::runtime_error("handler broke");
        }
        if (event->type() == QEvent::Type(QEvent::User + 1)) {
            ++survivingEvents;
            return true;
        }
        return QObject::event(event);
    }
};

TEST(GuiApplication, ExceptionsFromHandlersAndSlotsAreLoggedAndTheLoopGoesOn)
{
    // Catching is the work of this application class; under a plain one the exceptions below would
    // reach the test itself.
    ASSERT_NE(qobject_cast<GuiApplication *>(QCoreApplication::instance()), nullptr);
    QStringList errors;
    QMutex mutex;
    auto connection = Log::rootLogger()->addListener([&](Log::Entry entry) {
        QMutexLocker lock(&mutex);
        if (entry.level == 3) {
            errors.append(entry.message);
        }
    });

    Faulty faulty;
    QEvent direct(QEvent::User);
    // An event whose handler threw is reported as not handled.
    EXPECT_FALSE(QCoreApplication::sendEvent(&faulty, &direct));
    QCoreApplication::postEvent(&faulty, new QEvent(QEvent::User));
    // Queued, the slot runs as a posted event and so passes through the application; a direct call
    // would throw straight into the test.
    QMetaObject::invokeMethod(&faulty, "fail", Qt::QueuedConnection);
    QCoreApplication::postEvent(&faulty, new QEvent(QEvent::Type(QEvent::User + 1)));
    QCoreApplication::sendPostedEvents(&faulty);
    // The listener refers to local variables, so it has to go before they do.
    connection.disconnect();

    EXPECT_EQ(errors,
              (QStringList{QStringLiteral("Unexpected error in the event loop: handler broke"),
                           QStringLiteral("Unexpected error in the event loop: handler broke"),
                           QStringLiteral("Unexpected error in the event loop: slot broke")}));
    EXPECT_EQ(faulty.survivingEvents, 1);
}

} // namespace

#include "gui_application_test.moc"
