#pragma once

// The measurement program's main window: shows the measurement its MeasurementController runs
// (the live records of one store per data-processing variant, the instrument's state), gives the
// controller the user's commands and asks the user before a measurement stops.

#include "gui/common/mainwindowbase.h"
#include "gui/tessaro/core/measurement_controller.h"
#include "gui/tessaro/setup_dialogs.h"
#include "gui/tessaro/tessaro_actions.h"
#include "toval/latest_request.h"

#include <QPointer>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

class QComboBox;
class QMenu;
class QSessionManager;
class SetupLoad;
class TessaroStatusWidget;

namespace Spectrometer {
class MeasurementSetup;
} // namespace Spectrometer

namespace Tsb {
class Header;
} // namespace Tsb

class TessaroMainWindow : public MainWindowBase
{
    Q_OBJECT

public:
    // Status ticks (1 s) after the user's last pick before the latest record is followed again.
    static constexpr int kFollowLastResumeTicks = 300;

    explicit TessaroMainWindow(QWidget *parent = nullptr);
    ~TessaroMainWindow() override;

    // Takes effect at the next loading.
    void setSimulate(bool simulate) { m_controller->setSimulate(simulate); }
    // Lines and records that stops of this window gave up on (a disk that took nothing more);
    // the program then ends with a failure status.
    [[nodiscard]] qint64 linesLostAtStop() const { return m_controller->linesLostAtStop(); }
    [[nodiscard]] MeasurementController &controller() { return *m_controller; }

    [[nodiscard]] QVariantMap saveWindowSetup() override;
    void restoreWindowSetup(const QVariantMap &setup, int parts) override;
    [[nodiscard]] std::shared_ptr<Datastore> datastore(int dpVariantId) override;

    [[nodiscard]] const std::shared_ptr<Spectrometer::MeasurementSetup> &measurementSetup() const
    {
        return m_controller->setup();
    }
    [[nodiscard]] const std::vector<std::shared_ptr<Datastore>> &datastores() const
    {
        return m_controller->stores();
    }
    [[nodiscard]] TessaroStatusWidget *statusWidget() const { return m_statusWidget; }
    [[nodiscard]] QComboBox *storeSelector() const { return m_storeSelector; }
    [[nodiscard]] QMenu *singleModeMenu() const { return m_actions->singleModeMenu; }
    [[nodiscard]] bool isMeasuring() const { return m_controller->isMeasuring(); }
    [[nodiscard]] bool isCommitRequested() const { return m_commitRequested; }
    [[nodiscard]] bool hasInfoAttention() const { return m_infoAttention; }
    [[nodiscard]] bool isCustomScriptRun() const { return m_controller->isCustomScriptRun(); }
    [[nodiscard]] const QString &userScriptPath() const { return m_controller->userScriptPath(); }
    [[nodiscard]] int followLastCountdown() const { return m_followLastCountdown; }
    // Whether the once-a-second tick runs: only while a countdown does.
    [[nodiscard]] bool isStatusTicking() const { return m_statusTimer.isActive(); }
    // A load's files are being read (loadConfiguration); setupLoadEnded() follows.
    [[nodiscard]] bool isLoadingSetup() const;
    // The action of this window with that text (the texts are unique); null when none.
    [[nodiscard]] QAction *action(const QString &text) const;

public slots:
    // A desktop shutdown request: the close that follows unloads without the stop question.
    virtual void commitData(QSessionManager &sessionManager);
    void selectDatastore(int dpVariantId) override;
    // Makes the MeasurementSetup (its files read off this thread), one store per variant, the
    // data folder's CommentMap and the window setup beside the setup file (else the built-in one
    // with starter plots), and starts the measurement; setupLoadEnded() when it is done or has
    // failed. Unloads the loaded setup first, and loads once its stop has ended.
    void loadConfiguration(QString filename);
    void selectConfigurationFile();
    void unloadConfiguration();
    void newConfiguration();
    void updateStatus();
    void inversionQueueStatus(int length, int speed);
    void showAdvancedControls(bool b);
    void singleOpmodeChosen(QAction *action);
    void raiseDiagnosticStatusDock();
    void setDiagnosticStatus(QString message);
    void runLumivue();
    void createShortcut();
    void setFollowLast(bool b) override;
    void implicitDisableFollowLast() override;

signals:
    // A load has ended, the setup measuring or the failure told.
    void setupLoadEnded();

protected:
    void closeEvent(QCloseEvent *event) override;

    void createMenus() override;
    void createActions() override;
    void createDockWidgets() override;
    void createToolBars() override;
    void addTimeViewActions() override;

    // True when the window may close or the measurement stop: asks only while a real
    // measurement runs and the command line lacks "--quickclose".
    // Closing and loading another setup ask only for a real measurement (a simulated one closes
    // without a question); a stop by key or menu asks in simulation too, since Ctrl+X lies
    // beside Ctrl+C and a slip would end the run. None asks under --quickclose.
    enum class StopAsked
    {
        UnlessSimulated,
        AlsoInSimulation,
    };
    bool confirmStopMeasurement(StopAsked asked = StopAsked::UnlessSimulated);
    // The stop question itself; true when the user chose to stop.
    virtual bool askStopMeasurement();
    // A setup file that exists but failed to load; the setup dialog takes it from here.
    virtual void showFailedSetup(const QString &filename, const QString &message);
    // Starts a detached program; false when it could not be started.
    virtual bool startDetached(const QString &program, const QStringList &arguments,
                               const QString &workingFolder);

private:
    // The status bar's words after a failed load of an existing file.
    [[nodiscard]] QString setupWindowSaysWhy() const;
    // The setup window that said why a load failed has closed: the status bar no longer points
    // at it.
    void failedSetupWindowClosed();
    // Takes the load's stores and their titles, hands the frame its comment store, and shows the
    // store the load selected.
    void buildDatastores(const SetupLoad &load);
    // The actions' commands to the controller, and what it reports to the views; once.
    void connectController();
    // "Stop measurement" (Ctrl+X, beside the copy key): asks as closing does, then stops the
    // instrument.
    void stopMeasurement();
    void createStatusWidget();
    // The controls and views as they are without a setup; `stopSetup` begins the loaded setup's
    // stop in between (unloading), else the setup is just released (a failed load, which never
    // ran).
    void resetToUnloaded(bool stopSetup);
    // The controller's answer to a load: the setup shown and started, or the failure told.
    void setupLoaded(const QString &filename, const QString &failure, bool fileExists);
    // Shows the loaded setup and starts it; throws as MeasurementController::start does.
    void applyLoad();
    // Writes the window setup on a thread of its own: the setup's folder may lie on a disk that
    // does not answer, and the stop must begin all the same.
    void storeWindowSetupAside(const QString &path);
    // Restores the loaded setup's layout from its file, read off the window's thread after what
    // the window still writes to it (the setup's folder may lie on a disk that does not answer),
    // or the default layout with starter plots where there is no such file.
    void restoreSetupLayoutLater(const QString &path);
    void restoreSetupLayout(const WindowSetupRead &found);
    // The cell left of the time axis sets the browser's left margin; it widens so that the store
    // selector shows its longest title whole.
    static void fitStoreSelectorCell(Tsb::Header *header, const QComboBox &selector);
    // The unloaded setup's stop has ended: a pending close or load follows.
    void setupStopped();
    void setInfoAttention(bool attention);
    // Enables each action as actionStates gives it for the window's present state; called
    // wherever the setup, the measuring flag or the busy flag changes.
    void applyActionStates();
    // SIGTERM, SIGINT or SIGHUP: the commit path, then a close.
    void handleTerminationSignal();

    // Runs the measurement; the destructor lets it go first, so that nothing it still reports
    // reaches a half-destroyed window.
    std::unique_ptr<MeasurementController> m_controller;
    SetupDialogs m_dialogs;
    QString m_setupTitle;
    bool m_infoAttention = false;
    int m_followLastCountdown = -1;
    bool m_commitRequested = false;
    // While a load runs; a load or close arriving from a dialog it shows waits until it is over,
    // a close while its files are being read drops it.
    bool m_busy = false;
    // What to do once the unloaded setup's stop has ended: load this file, or close the window.
    QString m_loadAfterStop;
    bool m_closeAfterStop = false;
    // The layout read of the loaded setup; the answer of one whose setup has gone since is
    // dropped. While it is open the layout has not come: the setup's unloading writes none, so
    // that the default layout never takes the place of a file that did not answer in time.
    Toval::LatestRequest m_setupLayout;
    QTimer m_statusTimer;
    QTimer m_commentTimer;
    // After a commit request the desktop either closes the window soon or has cancelled its
    // shutdown; then the stop question comes back.
    QTimer m_commitTimer;

    // Its actions are children of this window.
    std::unique_ptr<TessaroActions> m_actions;
    // Children of this window.
    QComboBox *m_storeSelector = nullptr;
    TessaroStatusWidget *m_statusWidget = nullptr;
    QMenu *m_addPlotMenu = nullptr;
    QSettings *m_ownSettings = nullptr;
    // The loaded data folder's comments, handed to the frame; deleted at unloading.
    QPointer<CommentMap> m_commentStore;
};
