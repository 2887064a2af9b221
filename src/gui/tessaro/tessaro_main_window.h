#pragma once

// The measurement program's main window: loads a measurement setup file and runs it, routes the
// live records and spectra into one record store per data-processing variant, drives the
// instrument from its actions and stops the measurement when it is closed.

#include "gui/common/mainwindowbase.h"

#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "records/raw_record.h"
#include "spectra/spectrum.h"
#include "toval/logger.h"

#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QComboBox;
class QMenu;
class QSessionManager;
class MeasurementSetupForm;
class SetupLoad;
class TessaroStatusWidget;

namespace Spectrometer {
class MeasurementRelay;
class MeasurementSetup;
} // namespace Spectrometer

// The data of each duration entry of the single-mode menu.
struct OpmodeStep
{
    int seconds = 0; // -1: until told otherwise
    QString opmode;
};

Q_DECLARE_METATYPE(OpmodeStep)

// What the enabled states of the measurement window's actions depend on.
struct TessaroWindowState
{
    bool setupLoaded = false;
    // The instrument's last reported state is connecting, paused or measuring.
    bool measuring = false;
    // A load or an unload is in progress.
    bool busy = false;
};

// Which of the measurement window's actions are enabled. Check marks and the visibility of the
// reload actions are set elsewhere.
struct TessaroActionStates
{
    bool newSetup = false;
    bool openSetup = false;
    bool start = false;
    bool stop = false;
    bool advanced = false;
    bool userScript = false;
    bool forceOffset = false;
    bool runSingle = false;
    bool disableOffset = false;
    bool backToNormal = false;
    bool info = false;
    bool parameters = false;
    bool lumivue = false;
    bool shortcut = false;
    bool liveSetup = false;
    bool modifySetup = false;
    bool reloadMeasurementScript = false;
    bool reloadDataprocScript = false;
};

// A setup that is being loaded or unloaded gives the states of none: its controls come when the
// load is complete and go when the unload begins, so that states its stopping instrument still
// reports enable nothing.
[[nodiscard]] TessaroActionStates actionStates(const TessaroWindowState &state);

class TessaroMainWindow : public MainWindowBase
{
    Q_OBJECT

public:
    // Status ticks (1 s) after the user's last pick before the latest record is followed again.
    static constexpr int kFollowLastResumeTicks = 300;
    // How long the window's end waits for a window setup still being written.
    static constexpr int kSetupWriteWaitMs = 2000;

    explicit TessaroMainWindow(QWidget *parent = nullptr);
    ~TessaroMainWindow() override;

    // Takes effect at the next loading.
    void setSimulate(bool simulate) { m_simulate = simulate; }
    // Lines and records that stops of this window gave up on (a disk that took nothing more);
    // the program then ends with a failure status.
    [[nodiscard]] qint64 linesLostAtStop() const { return m_linesLostAtStop; }

    [[nodiscard]] QVariantMap saveWindowSetup() override;
    void restoreWindowSetup(const QVariantMap &setup, int parts) override;
    [[nodiscard]] std::shared_ptr<Datastore> datastore(int dpVariantId) override;

    [[nodiscard]] const std::shared_ptr<Spectrometer::MeasurementSetup> &measurementSetup() const
    {
        return m_setup;
    }
    [[nodiscard]] const std::vector<std::shared_ptr<Datastore>> &datastores() const
    {
        return m_stores;
    }
    [[nodiscard]] TessaroStatusWidget *statusWidget() const { return m_statusWidget; }
    [[nodiscard]] QComboBox *storeSelector() const { return m_storeSelector; }
    [[nodiscard]] QMenu *singleModeMenu() const { return m_singleModeMenu; }
    [[nodiscard]] bool isMeasuring() const { return m_measuring; }
    [[nodiscard]] bool isCommitRequested() const { return m_commitRequested; }
    [[nodiscard]] bool hasInfoAttention() const { return m_infoAttention; }
    [[nodiscard]] bool isCustomScriptRun() const { return m_customScript; }
    [[nodiscard]] const QString &userScriptPath() const { return m_userScriptPath; }
    [[nodiscard]] int followLastCountdown() const { return m_followLastCountdown; }
    // Whether the once-a-second tick runs: only while a countdown does.
    [[nodiscard]] bool isStatusTicking() const { return m_statusTimer.isActive(); }
    // The action of this window with that text (the texts are unique); null when none.
    [[nodiscard]] QAction *action(const QString &text) const;

public slots:
    // A desktop shutdown request: the close that follows unloads without the stop question.
    virtual void commitData(QSessionManager &sessionManager);
    void terminateSignal();
    void selectDatastore(int dpVariantId) override;
    // Makes the MeasurementSetup, one store per variant, the data folder's CommentMap and the
    // window setup beside the setup file (else the built-in one with starter plots), and starts
    // the measurement. Unloads the loaded setup first, and loads once its stop has ended.
    void loadConfiguration(QString filename);
    void selectConfigurationFile();
    void unloadConfiguration();
    void newConfiguration();
    void setInstrumentState(Spectrometer::InstrumentState state);
    void setStateValues(Spectrometer::StateValueList list);
    void updateStatus();
    void inversionQueueStatus(int length, int speed);
    void addFullRecord(Spectrometer::FullRecordPointer full_record);
    void updateFullRecord(Spectrometer::FullRecordPointer full_record);
    void addSpectra(SpectMath::SpectrumRecordPointer record);
    void newRawRecord(Spectrometer::RawRecordPointer raw);
    void showAdvancedControls(bool b);
    void singleOpmodeChosen(QAction *action);
    void reloadUserScript();
    void showInfoWindow();
    void showParameterAdjustWindow();
    void raiseDiagnosticStatusDock();
    void setDiagnosticStatus(QString message);
    void changeLiveSetup();
    void changeSetup();
    void setupWindowApply();
    void runLumivue();
    void createShortcut();
    void installUnixSignalHandler();
    void newDeviceLogEntry(Log::Entry entry);
    void setFollowLast(bool b) override;
    void implicitDisableFollowLast() override;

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
    // The setup dialog, made on first need and kept.
    MeasurementSetupForm *createSetupForm();
    // Starts a detached program; false when it could not be started.
    virtual bool startDetached(const QString &program, const QStringList &arguments,
                               const QString &workingFolder);

private:
    // Takes the load's stores and their titles, hands the frame its comment store, and shows the
    // store the load selected.
    void buildDatastores(const SetupLoad &load);
    void connectMeasurementSetup();
    // "Stop measurement" (Ctrl+X, beside the copy key): asks as closing does, then stops the
    // instrument.
    void stopMeasurement();
    void createStatusWidget();
    // A setup without a window setup of its own starts with the opmode strip and a spectrogram
    // per opmode with spectra, so a first run shows its data at once.
    void addStarterPlots();
    void rebuildSingleModeMenu();
    void clearSingleModeMenu();
    // The controls and views as they are without a setup; `stopSetup` begins the loaded setup's
    // stop in between (unloading), else the setup is just released (a failed load, which never
    // ran).
    void resetToUnloaded(bool stopSetup);
    // Writes the window setup on a thread of its own: the setup's folder may lie on a disk that
    // does not answer, and the stop must begin all the same.
    void storeWindowSetupAside(const QString &path);
    // The unloaded setup's stop has ended: a pending close or load follows.
    void setupStopped();
    void setInfoAttention(bool attention);
    // Enables each action as actionStates gives it for the window's present state; called
    // wherever the setup, the measuring flag or the busy flag changes.
    void applyActionStates();
    // The instrument has run the user script.
    void markCustomScript();
    // SIGTERM, SIGINT or SIGHUP: the commit path, then a close.
    void handleTerminationSignal(int signalNumber);
    // Queues call into the instrument's thread; nothing without a setup, and dropped when the
    // instrument is deleted first.
    void queueToInstrument(std::function<void(Spectrometer::AbstractInstrument &)> call);
    std::shared_ptr<Datastore> storeOfVariant(int variant);
    bool isDiagnosticVariant(int variant) const;

    std::shared_ptr<Spectrometer::MeasurementSetup> m_setup;
    QString m_setupTitle;
    bool m_simulate = false;
    bool m_customScript = false;
    QString m_userScriptPath;
    bool m_infoAttention = false;
    bool m_measuring = false;
    std::map<QString, Spectrometer::StateValue> m_stateValues;
    std::vector<std::shared_ptr<Datastore>> m_stores;
    int m_followLastCountdown = -1;
    bool m_commitRequested = false;
    // While a load runs; a load or close arriving from a dialog it shows waits until it is over.
    bool m_busy = false;
    // The unloaded setup until its stop has ended: a load waits for it (the next setup takes the
    // same socket and data folder), and so does the close.
    std::shared_ptr<Spectrometer::MeasurementSetup> m_stoppingSetup;
    // What to do once that stop has ended: load this file, or close the window.
    QString m_loadAfterStop;
    bool m_closeAfterStop = false;
    qint64 m_linesLostAtStop = 0;
    // Window setups being written on threads of their own; deleted as each ends.
    QList<QPointer<QThread>> m_setupWrites;
    QTimer m_statusTimer;
    QTimer m_commentTimer;
    // After a commit request the desktop either closes the window soon or has cancelled its
    // shutdown; then the stop question comes back.
    QTimer m_commitTimer;

    // Receives everything the loaded setup's components send and forwards it to this window's
    // slots; deleted at unloading (and after a failed load) before the setup and the stores, so
    // deliveries still queued for an old setup never reach the next one's stores.
    std::unique_ptr<Spectrometer::MeasurementRelay> m_relay;

    // Children of this window.
    QComboBox *m_storeSelector = nullptr;
    TessaroStatusWidget *m_statusWidget = nullptr;
    QMenu *m_singleModeMenu = nullptr;
    QMenu *m_addPlotMenu = nullptr;
    QAction *m_newSetupAction = nullptr;
    QAction *m_openSetupAction = nullptr;
    QAction *m_startAction = nullptr;
    QAction *m_stopAction = nullptr;
    QAction *m_advancedAction = nullptr;
    QAction *m_userScriptAction = nullptr;
    QAction *m_forceOffsetAction = nullptr;
    QAction *m_runSingleAction = nullptr;
    QAction *m_disableOffsetAction = nullptr;
    QAction *m_backToNormalAction = nullptr;
    QAction *m_infoAction = nullptr;
    QAction *m_parametersAction = nullptr;
    QAction *m_lumivueAction = nullptr;
    QAction *m_shortcutAction = nullptr;
    QAction *m_liveSetupAction = nullptr;
    QAction *m_modifySetupAction = nullptr;
    QAction *m_reloadMeasurementScriptAction = nullptr;
    QAction *m_reloadDataprocScriptAction = nullptr;
    QList<QAction *> m_actions;
    QSettings *m_ownSettings = nullptr;
    // The loaded data folder's comments, handed to the frame; deleted at unloading.
    QPointer<CommentMap> m_commentStore;
    // The tool windows of the loaded setup; closed at unloading.
    QPointer<QWidget> m_infoWindow;
    QPointer<QWidget> m_parameterWindow;
    // Lives from its first use to the window's end; unloading leaves it alone.
    QPointer<MeasurementSetupForm> m_setupForm;
};

// The arguments of the viewer copy started by "Open Lumivue": the data folder as an absolute
// path of its own, none without one.
QStringList lumivueArguments(const QString &dataFolder);
