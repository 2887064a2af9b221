#pragma once

// The measurement window's windows on its setup: the setup dialog (made on first need and kept;
// new, opened, modified, live and failed setups) and the loaded setup's information and parameter
// windows. The window asks for the file names; these fill and show the windows.

#include <QObject>
#include <QPointer>
#include <QString>

class MeasurementController;
class MeasurementSetupForm;
class QWidget;

class SetupDialogs final : public QObject
{
    Q_OBJECT

public:
    // The windows are children of `window`; both outlive this.
    SetupDialogs(QWidget *window, MeasurementController &controller);
    SetupDialogs(const SetupDialogs &) = delete;
    SetupDialogs &operator=(const SetupDialogs &) = delete;

    // The setup dialog, made on first need and kept.
    MeasurementSetupForm *form();
    // The dialog on the defaults, to be saved as `fileName`.
    void showNew(const QString &fileName);
    // The dialog on a setup file, with `error` said in it (empty: none).
    void showFile(const QString &fileName, const QString &error);
    // The dialog on the loaded setup (without one, as it was), for the next load.
    void showLoaded();
    // The dialog on the loaded setup's settings that change while it runs, applied at once;
    // without a setup, a fresh dialog.
    void showLive();
    // A load has succeeded: the dialog that asked for it closes.
    void closeForm();
    // Each made afresh on the loaded setup; nothing without one.
    void showInfo();
    void showParameters();
    // The loaded setup's tool windows close at unloading.
    void closeToolWindows();

signals:
    void loadRequested(const QString &fileName);

private:
    // The dialog's live settings, applied to the running setup before the dialog saves them.
    void apply();

    QWidget *m_window; // owns the windows
    MeasurementController &m_controller;
    QPointer<MeasurementSetupForm> m_form;
    QPointer<QWidget> m_infoWindow;
    QPointer<QWidget> m_parameterWindow;
};
