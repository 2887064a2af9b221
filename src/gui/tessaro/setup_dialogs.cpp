/*
 * Makes, fills and shows the windows that work on the measurement setup. form() creates one setup
 * dialog and connects its requests; the show methods refill that dialog and set whether it edits a
 * running setup. A live change goes from the dialog to apply, on to the controller, and back to
 * the dialog as accepted or refused. The information and parameter windows are replaced at each
 * showing instead. The windows are held by QPointer, so one that has been deleted reads as null.
 */
#include "gui/tessaro/setup_dialogs.h"

#include "gui/tessaro/core/measurement_controller.h"
#include "gui/tessaro/measurement_info_window.h"
#include "gui/tessaro/measurement_setup_form.h"
#include "gui/tessaro/parameter_adjust_window.h"

#include "setup/measurement_setup.h"
#include "toval/errors.h"

#include <QWidget>

SetupDialogs::SetupDialogs(QWidget *window, MeasurementController &controller)
    : m_window(window), m_controller(controller)
{
}

MeasurementSetupForm *SetupDialogs::form()
{
    // The connections are made together with the dialog, so each dialog gets them once, including
    // a fresh one made after showLive has dropped the old.
    if (!m_form) {
        m_form = new MeasurementSetupForm(m_window);
        m_form->setSimulation(m_controller.isSimulating());
        connect(m_form, &MeasurementSetupForm::applySetupRequested, this, &SetupDialogs::apply);
        connect(m_form, &MeasurementSetupForm::loadSetupRequested, this,
                &SetupDialogs::loadRequested);
    }
    return m_form;
}

void SetupDialogs::showNew(const QString &fileName)
{
    MeasurementSetupForm *dialog = form();
    dialog->setFileName(fileName);
    // The dialog is reused, so an error and a live mark from its last showing have to be taken
    // away.
    dialog->setError(QString());
    dialog->setMeasurementLive(false);
    dialog->loadDefaults();
    dialog->show();
}

void SetupDialogs::showFile(const QString &fileName, const QString &error)
{
    MeasurementSetupForm *dialog = form();
    dialog->loadSetup(fileName);
    dialog->setError(error);
    dialog->setMeasurementLive(false);
    dialog->show();
}

void SetupDialogs::showLoaded()
{
    MeasurementSetupForm *dialog = form();
    if (const auto &setup = m_controller.setup()) {
        dialog->setFileName(setup->setupFileName());
        dialog->setSetup(setup->setup());
    }
    dialog->setError(QString());
    dialog->setMeasurementLive(false);
    dialog->show();
}

void SetupDialogs::showLive()
{
    const auto &setup = m_controller.setup();
    if (!setup && m_form) {
        m_form->close();
        m_form->deleteLater();
        // deleteLater waits for the event loop, and until then the QPointer would still give the
        // old dialog. Setting it to null makes form() build a new one at once.
        m_form = nullptr;
    }
    MeasurementSetupForm *dialog = form();
    if (setup) {
        dialog->setFileName(setup->setupFileName());
        dialog->setSetup(setup->setup());
        dialog->setMeasurementLive(true);
        dialog->setError(QString());
    }
    dialog->show();
}

void SetupDialogs::closeForm()
{
    if (m_form) {
        m_form->close();
        m_form->setError(QString());
    }
}

void SetupDialogs::apply()
{
    // The request can arrive when the setup has already gone; there is then nothing to apply it
    // to.
    if (!m_controller.hasSetup() || !m_form) {
        return;
    }
    try {
        m_controller.applySetup(m_form->setup());
        // The dialog saves the file only now, so the file holds what runs.
        m_form->applyAccepted();
    } catch (const Toval::Exception &e) {
        // A refusal arrives as an exception, which skips applyAccepted. The dialog is shown again
        // so that the reason is seen even if it was closed.
        m_form->applyRefused(e.message());
        m_form->show();
    }
}

void SetupDialogs::showInfo()
{
    // The window gets its setup in the constructor, so a new showing needs a new window, not a
    // refill.
    if (m_infoWindow) {
        m_infoWindow->close();
        m_infoWindow->deleteLater();
    }
    if (m_controller.hasSetup()) {
        m_infoWindow =
            new MeasurementInfoWindow(m_controller.setup(), m_controller.userScriptPath(),
                                      m_controller.isCustomScriptRun(), m_window);
        m_infoWindow->show();
    }
}

void SetupDialogs::showParameters()
{
    if (m_parameterWindow) {
        m_parameterWindow->close();
        m_parameterWindow->deleteLater();
    }
    if (const auto &setup = m_controller.setup()) {
        // A local pointer of the full type is needed for setVarStore, since the member is only a
        // QPointer to QWidget.
        auto *window = new ParameterAdjustWindow(m_window);
        window->setVarStore(setup->varStore(), setup->adjustableVariables());
        m_parameterWindow = window;
        window->show();
    }
}

void SetupDialogs::closeToolWindows()
{
    // Looping over the addresses of the members lets the loop set them to null, not copies of
    // them. The windows themselves are deleted later, by the event loop.
    for (QPointer<QWidget> *window : {&m_infoWindow, &m_parameterWindow}) {
        if (*window) {
            (*window)->close();
            (*window)->deleteLater();
        }
        *window = nullptr;
    }
}
