/*
 * Drives the loading, unloading and closing of measurement setups and keeps the window in step
 * with the controller. loadConfiguration starts a load that comes back in setupLoaded, which
 * either applies it or resets the window and shows the reason. A setup that still runs is stopped
 * first; setupStopped then carries on with the waiting close or load. m_busy covers a load from
 * its request to its end, and applyActionStates has to follow each change that affects the
 * controls. Loads and closes that arrive while busy try again by timer.
 */
#include "gui/tessaro/tessaro_main_window.h"

#include "gui/tessaro/core/measurement_controller.h"
#include "gui/tessaro/desktop_launcher.h"
#include "gui/tessaro/measurement_info_window.h"
#include "gui/tessaro/measurement_setup_form.h"
#include "gui/tessaro/setup_dialogs.h"
#include "gui/tessaro/core/setup_load.h"
#include "gui/tessaro/tessaro_status_widget.h"

#include "gui/common/diagnosticstatus.h"
#include "gui/common/window_setup/window_setup_files.h"
#include "gui/recordviews/diagnostic_view.h"
#include "gui/recordviews/report_view.h"
#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "gui/icons/icons.h"
#include "data/store/ui_info.h"
#include "gui/tsb/header.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"

#include "setup/measurement_setup.h"
#include "toval/errors.h"
#include "toval/file_jobs.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSessionManager>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <utility>

using Spectrometer::InstrumentState;

namespace {

const QString kProgramName = QStringLiteral("Tessaro");
const QString kLastPathKey = QStringLiteral("lastpath");
const QString kSetupFileFilter = QStringLiteral("Measurement Setup File (*.measurementsetup)");
const QString kSectionKey = QStringLiteral("tessaro");
const QString kAdvancedKey = QStringLiteral("advancedControl");
const QString kSelectedStoreKey = QStringLiteral("selectedDatastore");
constexpr int kStatusTickMs = 1000;
constexpr int kCommentTickMs = 60'000;
constexpr int kInversionQuietQueue = 10;
// One second per pixel: an opmode of 20 s is 20 pixels wide, the last minutes are in view.
constexpr qlonglong kLiveTicksPerPixel = 1'000'000;
// A desktop that asked for a commit and still has not closed the window after this long has
// cancelled its shutdown.
constexpr int kCommitValidMs = 60'000;
// A load or close that arrives from a dialog shown while loading tries again then.
constexpr int kBusyRetryMs = 100;

const QString kAboutHtml = QStringLiteral(
    "<p>Program for conducting measurements with aerosol and ion spectrometers built by Vandrel "
    "Ltd.: KAV, ORVO and PELT.</p><br><p><small>This program uses some widgets of the "
    "<a href=\"https://qwt.sourceforge.io/\">Qwt project</a>; its icons are drawn for it in the "
    "colours of the Tango palette.</small></p>");

// Sets a flag for its lifetime and calls back after setting and after restoring it, so that what
// depends on the flag follows both changes.
class FlagScope final
{
public:
    // The old value is kept before the flag is set, so a scope inside another gives back true and
    // does not end the outer one.
    FlagScope(bool &flag, std::function<void()> changed)
        : m_flag(flag), m_previous(flag), m_changed(std::move(changed))
    {
        m_flag = true;
        m_changed();
    }
    // Runs when an exception leaves the scope too. The callback must not throw here, since an
    // exception out of a destructor ends the program.
    ~FlagScope()
    {
        m_flag = m_previous;
        m_changed();
    }
    FlagScope(const FlagScope &) = delete;
    FlagScope &operator=(const FlagScope &) = delete;

private:
    bool &m_flag; // owned by the caller, who outlives the scope
    bool m_previous;
    std::function<void()> m_changed;
};

} // namespace

// m_dialogs takes a reference to the controller, so m_controller has to be declared before it:
// members are initialised in the order of their declaration.
TessaroMainWindow::TessaroMainWindow(QWidget *parent)
    : MainWindowBase(parent), m_controller(std::make_unique<MeasurementController>()),
      m_dialogs(this, *m_controller)
{
    qRegisterMetaType<OpmodeStep>("OpmodeStep");
    setApplicationInfo(kProgramName, kAboutHtml);
    m_viewMode = 1;

    // Runs only while the resume of "latest record" counts down: an idle window wakes for
    // nothing.
    m_statusTimer.setInterval(kStatusTickMs);
    connect(&m_statusTimer, &QTimer::timeout, this, &TessaroMainWindow::updateStatus);

    // Makes the widgets and actions that the rest of the constructor uses; m_actions is null
    // before it.
    initGui();

    m_actions->reloadDataprocScript->setVisible(false);
    m_actions->reloadMeasurementScript->setVisible(false);
    applyActionStates();

    setDatastore(nullptr);
    createStatusWidget();

    m_ownSettings = new QSettings(
        programSettingsPath(QCoreApplication::applicationDirPath(), QStringLiteral("tessaro.conf")),
        QSettings::IniFormat, this);
    setSettings(m_ownSettings);

    connect(&m_commentTimer, &QTimer::timeout, this, &MainWindowBase::removeOrphanedComments);
    m_commentTimer.start(kCommentTickMs);

    m_commitTimer.setSingleShot(true);
    m_commitTimer.setInterval(kCommitValidMs);
    // The desktop asked for a commit but no close followed in time. From here on closing asks
    // about a running measurement again.
    connect(&m_commitTimer, &QTimer::timeout, this, [this] {
        m_commitRequested = false;
        m_logger.log(Log::Level::Info, QStringLiteral("Shutdown cancelled."));
    });

    // Comes after the steps that make the actions, the views and the status widget, as it connects
    // to all of these.
    connectController();
    // Queued, so the handler is installed once the event loop runs and the window is complete.
    QMetaObject::invokeMethod(m_controller.get(), &MeasurementController::installUnixSignalHandler,
                              Qt::QueuedConnection);
}

TessaroMainWindow::~TessaroMainWindow()
{
    // The views let go of the store before the controller, which hands out the stores, is
    // destroyed.
    setDatastore(nullptr);
    // Nothing the components still send may reach a half-destroyed window.
    disconnect(m_controller.get(), nullptr, this, nullptr);
    // Destroyed here, while the widgets and the other members still exist, and not at its turn
    // among the members. m_dialogs still refers to it and must not use it afterwards.
    m_controller.reset();
}

void TessaroMainWindow::storeWindowSetupAside(const QString &path)
{
    // Collected before the job starts, because widgets may be read on the GUI thread only. The job
    // then works on copies of the path and the layout.
    const QVariantMap setup = saveWindowSetup();
    // A logger of its own: the write may outlive this window.
    auto logger = std::make_shared<Log::Logger>(Log::rootLogger(), QStringLiteral("gui"));
    m_controller->runAside([path, setup, logger] { WindowSetupFiles(*logger).write(path, setup); });
}

void TessaroMainWindow::restoreSetupLayoutLater(const QString &path)
{
    // The number ties the answer to this request. resetToUnloaded drops an open request, so a
    // layout read for a setup that has gone is not laid over the next one.
    const quint64 request = m_setupLayout.begin();
    readWindowSetupLater(path, [this, request](const WindowSetupRead &found) {
        if (m_setupLayout.end(request)) {
            restoreSetupLayout(found);
        }
    });
}

void TessaroMainWindow::restoreSetupLayout(const WindowSetupRead &found)
{
    // A missing file is an ordinary case and logs nothing: the window takes the layout built into
    // the program's resources, with starter plots.
    if (found.missing) {
        restoreWindowSetupFile(QStringLiteral(":default-window-setup"), kAllParts);
        m_browser->addStarterPlots();
        return;
    }
    // A file that cannot be read leaves the layout as it is.
    if (!found.read) {
        m_logger.log(Log::Level::Warning, found.warning);
        return;
    }
    restoreWindowSetup(found.setup, kAllParts);
}

void TessaroMainWindow::createStatusWidget()
{
    m_statusWidget = new TessaroStatusWidget(statusBar());
    // A permanent widget is not covered by the temporary messages of the status bar; the stretch
    // gives it the free width.
    statusBar()->addPermanentWidget(m_statusWidget, 1);
    connect(m_statusWidget, &TessaroStatusWidget::diagnosticStatusClicked, this,
            &TessaroMainWindow::raiseDiagnosticStatusDock);
}

bool TessaroMainWindow::isLoadingSetup() const
{
    return m_controller->isLoading();
}

QAction *TessaroMainWindow::action(const QString &text) const
{
    // Null as well before createActions has run, not just for an unknown text.
    return m_actions ? m_actions->byText(text) : nullptr;
}

// ---- Loading and unloading ----

void TessaroMainWindow::loadConfiguration(QString filename)
{
    // The name is copied into the timer's lambda, and the call repeats every 100 ms until the
    // window is free. The timer is bound to this window, so none fires after its end.
    if (m_busy) {
        QTimer::singleShot(kBusyRetryMs, this, [this, filename] { loadConfiguration(filename); });
        return;
    }
    // While a stop is under way there may be no setup left to ask about or unload. The new name
    // then just replaces a waiting one, and the last request wins.
    if (m_controller->hasSetup() || m_controller->isStopping()) {
        // The next setup ends the running measurement: asked as a close is.
        if (m_controller->hasSetup() && !confirmStopMeasurement()) {
            return;
        }
        // Set before the unloading begins, so that setupStopped finds it however soon it comes.
        m_loadAfterStop = filename;
        unloadConfiguration();
        return;
    }
    // Stays set until setupLoaded or an abandoned load in closeEvent clears it.
    m_busy = true;
    applyActionStates();
    if (m_settings) {
        m_settings->setValue(kLastPathKey, QFileInfo(filename).absolutePath());
    }
    // Read on a thread of its own: a setup on a share that does not answer holds only its load.
    m_statusWidget->setOtherStatus(tr("Loading the measurement setup %1").arg(filename));
    m_controller->loadLater(filename);
}

void TessaroMainWindow::setupLoaded(const QString &filename, const QString &failure,
                                    bool fileExists)
{
    m_statusWidget->setOtherStatus(QString());
    // Cleared before the scope below takes over. The scope restores what it finds, so without this
    // line the window would stay busy for good.
    m_busy = false;
    {
        const FlagScope busy(m_busy, [this] { applyActionStates(); });
        QString message = failure;
        if (message.isEmpty()) {
            // A throw halfway through applyLoad becomes a message like one from the controller, so
            // both kinds of failure take the same path.
            try {
                applyLoad();
            } catch (const std::exception &e) {
                message = Toval::errorText(e);
            }
        }
        if (!message.isEmpty()) {
            m_logger.log(Log::Level::Error,
                         QStringLiteral("Loading measurement setup failed: %1").arg(message));
            // Whatever the load had set up goes with the setup, so the window is as after
            // unloading.
            resetToUnloaded(false);
            // Said where the user looks, not only in a log line that a small window cuts: the
            // status bar says that it failed (after the reset, which clears it), the setup window
            // below shows the reason whole.
            m_statusWidget->setOtherStatus(fileExists
                                               ? setupWindowSaysWhy()
                                               : tr("Setup not loaded: the file does not exist"));
            // For a missing file the status text already says all; otherwise the dialog opens on
            // the file with the reason.
            if (fileExists) {
                showFailedSetup(filename, message);
            }
        }
    }
    // Sent after the scope has ended, so a receiver finds the window no longer busy and the
    // controls settled.
    emit setupLoadEnded();
}

void TessaroMainWindow::applyLoad()
{
    const SetupLoad &load = m_controller->loaded();
    const std::shared_ptr<Spectrometer::MeasurementSetup> &setup = m_controller->setup();

    m_setupTitle = load.title();
    setWindowTitle(QStringLiteral("%1 - %2").arg(m_setupTitle, m_displayName));
    // Set before the single-mode menu is built below, which takes its opmodes from this
    // description.
    m_uiInfo->setDataDescription(load.description());
    m_reportView->setInverters(setup->inverters());

    // The stores come before the layout, since restoring a layout selects one of them by index.
    buildDatastores(load);
    m_actions->disableOffset->setChecked(false);
    m_actions->runSingle->setChecked(false);
    m_actions->rebuildSingleModeMenu(m_uiInfo->description.metadata.get());
    m_statusWidget->resetInstrument();
    m_statusWidget->setInstrumentState(InstrumentState::Stopped);
    applyActionStates();

    // The path is kept as well as read from: resetToUnloaded stores the layout there when autosave
    // is on.
    setWindowSetupPath(load.windowSetupPath());
    restoreSetupLayoutLater(windowSetupPath());

    if (!setup->signatureOk()) {
        setInfoAttention(true);
    }
    // Started once the stores and the views are in place. An exception from here still counts as a
    // failed load in setupLoaded.
    m_controller->start();

    m_followLastAction->setChecked(true);
    // The records arrive at the present moment; the axis shows it, a second to a pixel, until
    // the user moves it.
    m_followNowAction->setChecked(true);
    m_browser->timeView()->updateFollowNow(kLiveTicksPerPixel);
    // Reached on success only, so a dialog that asked for a load that failed stays open.
    m_dialogs.closeForm();
}

void TessaroMainWindow::buildDatastores(const SetupLoad &load)
{
    {
        // Filling the selector must not select stores one by one.
        const QSignalBlocker blocker(m_storeSelector);
        m_storeSelector->addItems(load.storeTitles());
    }
    fitStoreSelectorCell(m_browser->header(), *m_storeSelector);

    // A load may give no comment map. Otherwise the window owns it as its parent, and
    // resetToUnloaded deletes it early; a deleted QObject leaves its parent's list, so it is not
    // deleted again.
    if (std::unique_ptr<CommentMap> comments = load.makeCommentMap()) {
        comments->setParent(this);
        m_commentStore = comments.release();
        setCommentMap(m_commentStore);
    }
    const int selected = load.selectedStore();
    setBrowsingEnabled(true);
    // Called directly, not left to the selector: adding titles to an empty combo box makes index 0
    // current already, so choosing 0 would send no signal. The selector then follows with its
    // signals blocked, and the store is set once.
    selectDatastore(selected);
    const QSignalBlocker blocker(m_storeSelector);
    m_storeSelector->setCurrentIndex(selected);
}

// Connects once for the window's life, not per setup: commands run from the actions to the
// controller, reports from the controller to the window and its widgets.
void TessaroMainWindow::connectController()
{
    const MeasurementController *controller = m_controller.get();
    connect(m_actions->start, &QAction::triggered, controller,
            &MeasurementController::startInstrument);
    // Goes through the window and not straight to the controller, because stopping asks the user
    // first.
    connect(m_actions->stop, &QAction::triggered, this, &TessaroMainWindow::stopMeasurement);
    connect(m_actions->forceOffset, &QAction::triggered, controller,
            &MeasurementController::forceOffset);
    // Uses toggled and not triggered, so the controller also follows when code clears the check
    // mark.
    connect(m_actions->disableOffset, &QAction::toggled, controller,
            &MeasurementController::setOffsetDisabled);
    connect(m_actions->reloadDataprocScript, &QAction::triggered, controller,
            &MeasurementController::reloadDataprocScript);
    connect(m_actions->reloadMeasurementScript, &QAction::triggered, controller,
            &MeasurementController::reloadMeasurementScript);
    connect(m_actions->userScript, &QAction::triggered, controller,
            &MeasurementController::runUserScript);
    connect(m_diagnosticView, &RecordViews::DiagnosticView::requestVariable, controller,
            &MeasurementController::requestVariable);

    connect(controller, &MeasurementController::instrumentStateChanged, this,
            [this](InstrumentState state) {
                m_statusWidget->setInstrumentState(state);
                // Stopped, nothing new arrives: the axis rests where it is.
                m_browser->timeView()->setFollowPaused(state == InstrumentState::Stopped);
                applyActionStates();
            });
    connect(controller, &MeasurementController::sequenceStatusChanged, m_statusWidget,
            &TessaroStatusWidget::setSequenceStatus);
    // Sets the mark from what the instrument does. No slot is connected to this action's toggled
    // signal here, so the report does not come back as a command.
    connect(controller, &MeasurementController::singleModeChanged, m_actions->runSingle,
            &QAction::setChecked);
    connect(controller, &MeasurementController::inversionQueueStatus, this,
            &TessaroMainWindow::inversionQueueStatus);
    connect(controller, &MeasurementController::stateValuesReceived, m_statusWidget,
            &TessaroStatusWidget::setStateValues);
    connect(controller, &MeasurementController::diagnosticRecord, m_diagnosticStatus,
            &DiagnosticStatusDockWidget::addRecord);
    connect(controller, &MeasurementController::writeFailureChanged, m_statusWidget,
            &TessaroStatusWidget::setWriteFailure);
    connect(controller, &MeasurementController::instrumentConnectionFailed, m_statusWidget,
            [this](const QString &reason) { m_statusWidget->setConnectionFailure(reason); });
    connect(controller, &MeasurementController::customScriptRan, this,
            [this] { setInfoAttention(true); });
    connect(controller, &MeasurementController::remoteListeningChanged, this,
            [this](const Spectrometer::RemoteListening &listening) {
                const RemoteClientsProblem problem = remoteClientsProblem(listening);
                m_statusWidget->setRemoteProblem(problem.text, problem.details);
                // An empty text takes the problem out of the status bar but leaves the attention
                // mark, which stays until the setup is unloaded.
                if (!problem.text.isEmpty()) {
                    setInfoAttention(true);
                }
            });
    connect(&m_dialogs, &SetupDialogs::loadRequested, this, &TessaroMainWindow::loadConfiguration);
    connect(controller, &MeasurementController::loadEnded, this, &TessaroMainWindow::setupLoaded);
    connect(controller, &MeasurementController::setupStopped, this,
            &TessaroMainWindow::setupStopped);
    connect(controller, &MeasurementController::terminationRequested, this,
            &TessaroMainWindow::handleTerminationSignal);
}

void TessaroMainWindow::unloadConfiguration()
{
    if (!m_controller->hasSetup() || m_busy) {
        return;
    }
    resetToUnloaded(true);
}

void TessaroMainWindow::setupStopped()
{
    applyActionStates();
    // A waiting close outweighs a waiting load, which is forgotten. close() comes back to
    // closeEvent, which now finds the stop ended.
    if (m_closeAfterStop) {
        m_closeAfterStop = false;
        m_loadAfterStop.clear();
        close();
        return;
    }
    if (!m_loadAfterStop.isEmpty()) {
        // The member is emptied before the call, since loadConfiguration may itself put a name
        // there.
        loadConfiguration(std::exchange(m_loadAfterStop, QString()));
    }
}

// Used both to unload a setup that runs and to undo a load that failed. The first stores the
// layout and has the controller stop the setup, which setupStopped reports later; the second just
// releases what was loaded.
void TessaroMainWindow::resetToUnloaded(bool stopSetup)
{
    m_dialogs.closeToolWindows();
    setWindowTitle(m_displayName);

    m_actions->clearSingleModeMenu();
    // A layout still on its way is for the setup that goes.
    const bool layoutCame = !m_setupLayout.isOpen();
    m_setupLayout.drop();

    if (stopSetup) {
        if (m_autosaveAction->isChecked() && !windowSetupPath().isEmpty() && layoutCame) {
            // The stop begins at once, whatever the disk of the setup's folder does.
            storeWindowSetupAside(windowSetupPath());
        }
        // Follows the storing above, which needs the layout still in place.
        clearWindowSetup();
        m_controller->unload();
    } else {
        m_controller->release();
    }
    // No setup takes these any more.
    m_actions->disableOffset->setChecked(false);
    m_actions->runSingle->setChecked(false);
    m_statusWidget->setWriteFailure(QString(), QString());
    m_statusWidget->setRemoteProblem(QString(), QString());
    m_setupTitle.clear();

    // Detached from the views before it is deleted below; the other order would leave them with a
    // dangling pointer.
    setCommentMap(nullptr);
    // Nothing refers to the comment store any more.
    delete m_commentStore;
    setDatastore(nullptr);
    {
        const QSignalBlocker blocker(m_storeSelector);
        // Emptying the selector would otherwise report index -1 and have selectDatastore look up a
        // store of that number.
        m_storeSelector->clear();
    }
    fitStoreSelectorCell(m_browser->header(), *m_storeSelector);
    showRecord(nullptr);
    setBrowsingEnabled(false);
    m_reportView->setInverters(SpectMath::InverterMap());
    m_uiInfo->clearDataDescription();
    setInfoAttention(false);

    applyActionStates();
    m_statusWidget->resetInstrument();
    m_statusWidget->setOtherStatus(QString());
}

void TessaroMainWindow::applyActionStates()
{
    // The three flags are given by position: loaded, measuring, busy. They are all bool, so a
    // swapped pair would still compile. A stop under way counts as busy.
    m_actions->apply(actionStates({m_controller->hasSetup(), m_controller->isMeasuring(),
                                   m_busy || m_controller->isStopping()}));
}

void TessaroMainWindow::setInfoAttention(bool attention)
{
    // Called for each report, so an unchanged state returns early and the icon is not loaded
    // again.
    if (attention == m_infoAttention) {
        return;
    }
    m_infoAttention = attention;
    m_actions->info->setIcon(loadIcon(attention ? QStringLiteral("measurement-info-attention")
                                                : QStringLiteral("measurement-info")));
}

// ---- Status ----

void TessaroMainWindow::inversionQueueStatus(int length, int speed)
{
    // A queue of 10 or fewer gives an empty text. With 11 waiting at a speed of 4 the line reads
    // "Inverting 4 rec/s (11 in queue)".
    m_statusWidget->setOtherStatus(
        length <= kInversionQuietQueue
            ? QString()
            : QStringLiteral("Inverting %1 rec/s (%2 in queue)").arg(speed).arg(length));
}

void TessaroMainWindow::setDiagnosticStatus(QString message)
{
    m_statusWidget->setDiagnosticStatus(message);
}

void TessaroMainWindow::raiseDiagnosticStatusDock()
{
    m_diagnosticStatus->show();
    // raise() brings the dock to the front of a tabbed group, which show() alone does not do.
    m_diagnosticStatus->raise();
}

void TessaroMainWindow::updateStatus()
{
    // One tick a second. From 3, the third tick reaches 0 and turns following the latest record on
    // again; -1 stands for no countdown and is never counted down.
    if (m_followLastCountdown > 0 && --m_followLastCountdown == 0) {
        m_followLastCountdown = -1;
        m_followLastAction->setChecked(true);
    }
    if (m_followLastCountdown <= 0) {
        m_statusTimer.stop();
    }
}

void TessaroMainWindow::implicitDisableFollowLast()
{
    // Following now, or already counting: either way the count starts afresh, so each move by the
    // user puts the return off. If the user had switched following off, neither holds and it stays
    // off. Tested before the base call, which may change the check mark.
    if (m_followLastAction->isChecked() || m_followLastCountdown > 0) {
        m_followLastCountdown = kFollowLastResumeTicks;
        m_statusTimer.start();
    }
    MainWindowBase::implicitDisableFollowLast();
}

void TessaroMainWindow::setFollowLast(bool b)
{
    MainWindowBase::setFollowLast(b);
    // Following has been turned on, so a countdown still running has nothing left to do.
    if (b) {
        m_followLastCountdown = -1;
        m_statusTimer.stop();
    }
}

void TessaroMainWindow::singleOpmodeChosen(QAction *action)
{
    if (!action) {
        return;
    }
    const QVariant stepData = action->data();
    // "Back to normal" carries no data and leads to the sequence. The duration entries carry a
    // step, whose -1 for "indefinitely" is passed on unchanged.
    if (stepData.isValid()) {
        const OpmodeStep step = stepData.value<OpmodeStep>();
        if (!step.opmode.isEmpty()) {
            m_controller->measureSingleMode(step.opmode, step.seconds);
        }
    } else {
        m_controller->measureSequence();
    }
}

void TessaroMainWindow::runLumivue()
{
    // The viewer is this same program file, started with the arguments and the folder that the
    // controller gives.
    const QString program = QCoreApplication::applicationFilePath();
    const MeasurementController::ViewerStart viewer = m_controller->viewerStart();
    if (!startDetached(program, viewer.arguments, viewer.workingFolder)) {
        m_logger.log(Log::Level::Error, QStringLiteral("Failed to start Lumivue: %1").arg(program));
    }
}

bool TessaroMainWindow::startDetached(const QString &program, const QStringList &arguments,
                                      const QString &workingFolder)
{
    return QProcess::startDetached(program, arguments, workingFolder);
}

void TessaroMainWindow::showAdvancedControls(bool b)
{
    // Changes visibility only. Whether the two can be used is still decided by applyActionStates.
    m_actions->reloadMeasurementScript->setVisible(b);
    m_actions->reloadDataprocScript->setVisible(b);
}

std::shared_ptr<Datastore> TessaroMainWindow::datastore(int dpVariantId)
{
    return m_controller->store(dpVariantId);
}

void TessaroMainWindow::selectDatastore(int dpVariantId)
{
    // The selector's index serves as the store's number, so the titles have to be added in the
    // order of the stores.
    setDatastore(datastore(dpVariantId));
}

// ---- Setup dialog, tool windows and shortcut ----

void TessaroMainWindow::newConfiguration()
{
    m_dialogs.form();
    const QString name = askSaveFileName(
        QStringLiteral("New Measurement Setup File"),
        measurementSetup() ? measurementSetup()->setupFileName() : QString(), kSetupFileFilter);
    if (!name.isEmpty()) {
        m_dialogs.showNew(name);
    }
}

void TessaroMainWindow::selectConfigurationFile()
{
    const QString name =
        askOpenFileName(QStringLiteral("Open measurement setup"),
                        m_settings ? m_settings->value(kLastPathKey).toString() : QString(),
                        QStringLiteral("Measurement setup (*.measurementsetup)\nAll files (*)"));
    if (!name.isEmpty()) {
        // Opening a file only shows it in the dialog. The load follows when the dialog asks for
        // it, through loadRequested.
        m_dialogs.showFile(name, QString());
    }
}

void TessaroMainWindow::createShortcut()
{
    if (!measurementSetup()) {
        return;
    }
    const QString setupFile = measurementSetup()->setupFileName();
    const QString path = askSaveFileName(
        QStringLiteral("Create Shortcut"),
        proposedShortcutPath(setupFile,
                             QStandardPaths::writableLocation(QStandardPaths::DesktopLocation),
                             QDir::homePath()),
        QStringLiteral("Shortcut (*.desktop)"));
    if (path.isEmpty()) {
        return;
    }
    // The launcher starts the program as this one was started.
    const QStringList options =
        m_controller->isSimulating() ? QStringList{QStringLiteral("--simulate")} : QStringList();
    QString error;
    if (!writeDesktopLauncher(
            path,
            setupShortcutFields(setupFile, QCoreApplication::applicationFilePath(), path, options),
            &error)) {
        m_logger.log(Log::Level::Error, error);
        return;
    }
    m_logger.log(Log::Level::Info, tr("Shortcut written: %1").arg(QDir::toNativeSeparators(path)));
    m_statusWidget->setOtherStatus(tr("Shortcut written: %1").arg(QFileInfo(path).fileName()));
}

void TessaroMainWindow::showFailedSetup(const QString &filename, const QString &message)
{
    m_dialogs.showFile(filename, message);
    // The dialog is kept from one failure to the next. A unique connection stops repeated failures
    // from adding the same slot again.
    connect(m_dialogs.form(), &QDialog::finished, this, &TessaroMainWindow::failedSetupWindowClosed,
            Qt::UniqueConnection);
}

QString TessaroMainWindow::setupWindowSaysWhy() const
{
    // Written to the status bar in setupLoaded and compared in failedSetupWindowClosed, so both
    // have to take the text from here.
    return tr("Setup not loaded: the setup window says why");
}

void TessaroMainWindow::failedSetupWindowClosed()
{
    // Only its own words: a later load or a write failure may have said something since.
    if (m_statusWidget->otherStatus() == setupWindowSaysWhy()) {
        m_statusWidget->setOtherStatus(QString());
    }
}

// ---- Window setup ----

QVariantMap TessaroMainWindow::saveWindowSetup()
{
    QVariantMap setup = MainWindowBase::saveWindowSetup();
    // -1 stands for no current store among the list; restoreWindowSetup passes over it.
    int selected = -1;
    for (std::size_t i = 0; i < datastores().size(); ++i) {
        if (datastores()[i] == currentDatastore()) {
            selected = static_cast<int>(i);
        }
    }
    QVariantMap section;
    section.insert(kAdvancedKey, m_actions->advanced->isChecked());
    section.insert(kSelectedStoreKey, selected);
    setup.insert(kSectionKey, section);
    return setup;
}

void TessaroMainWindow::restoreWindowSetup(const QVariantMap &setup, int parts)
{
    // This window's values sit in a map under a key of their own, apart from the entries of the
    // base class.
    const QVariantMap section = setup.value(kSectionKey).toMap();
    m_actions->advanced->setChecked(section.value(kAdvancedKey, false).toBool());
    // A layout without this entry selects index 1. With a single store that is out of range, and
    // the selection stays as it is.
    const int selected = section.value(kSelectedStoreKey, 1).toInt();
    MainWindowBase::restoreWindowSetup(setup, parts);
    // The layout may come from a setup with more stores: a saved 2 is ignored when there are only
    // stores 0 and 1.
    if (selected >= 0 && selected < static_cast<int>(datastores().size())) {
        selectDatastore(selected);
        const QSignalBlocker blocker(m_storeSelector);
        m_storeSelector->setCurrentIndex(selected);
    }
}

// ---- Closing ----

void TessaroMainWindow::closeEvent(QCloseEvent *event)
{
    // A close can pass through here several times. It is ignored while a load, a stop or a setup
    // stands in the way, and each of these calls close() again when it is done, so the settings
    // are stored on each pass.
    storeSettings();
    if (m_controller->isLoading()) {
        // A setup whose files have not answered yet: it goes when they do, never started.
        m_controller->abandonLoad();
        m_statusWidget->setOtherStatus(QString());
        m_busy = false;
        applyActionStates();
    }
    if (m_busy) {
        // A dialog of a load; the close comes again once the load is done.
        event->ignore();
        QTimer::singleShot(kBusyRetryMs, this, &QWidget::close);
        return;
    }
    if (m_controller->isStopping()) {
        // The window closes when the stop that runs has ended.
        m_closeAfterStop = true;
        event->ignore();
        return;
    }
    // After a commit or a termination request nobody may be there to answer, so the question is
    // left out.
    if (!m_commitRequested && !confirmStopMeasurement()) {
        event->ignore();
        return;
    }
    if (m_controller->hasSetup()) {
        // The last records still reach the files: the window closes when the stop has ended.
        unloadConfiguration();
        m_closeAfterStop = true;
        event->ignore();
        return;
    }
    // Reached with no setup left, as on the second pass, when setupStopped has called close()
    // again.
    event->accept();
}

void TessaroMainWindow::stopMeasurement()
{
    // The setup may go while the question is open (a termination signal closes it).
    const std::shared_ptr<Spectrometer::MeasurementSetup> asked = m_controller->setup();
    // Holding the shared pointer keeps the setup alive, so its address cannot be taken by another.
    // If a different setup or none is there after the answer, the answer does not apply to it.
    if (!asked || !confirmStopMeasurement(StopAsked::AlsoInSimulation) ||
        m_controller->setup() != asked) {
        return;
    }
    // Stops the instrument but keeps the setup loaded, so that it can be started again.
    m_controller->stopInstrument();
}

bool TessaroMainWindow::confirmStopMeasurement(StopAsked asked)
{
    // No question when nothing is measured or the program was started with --quickclose. A
    // simulated setup is asked about only when the caller says so, as the stop command does.
    if (!m_controller->hasSetup() || !m_controller->isMeasuring() ||
        QCoreApplication::arguments().contains(QStringLiteral("--quickclose")) ||
        (asked == StopAsked::UnlessSimulated && m_controller->isSimulatedSetup())) {
        return true;
    }
    return askStopMeasurement();
}

bool TessaroMainWindow::askStopMeasurement()
{
    QMessageBox box(QMessageBox::Question, tr("Stop Measurement"),
                    tr("Do you want to stop the measurement?"), QMessageBox::NoButton, this);
    QPushButton *stop = box.addButton(tr("Stop measurement"), QMessageBox::DestructiveRole);
    QPushButton *keep = box.addButton(tr("Continue measurement"), QMessageBox::RejectRole);
    box.setDefaultButton(stop);
    // Esc, or closing the box in another way, counts as continuing. So when
    // handleTerminationSignal closes the box the answer is no, and the close it has queued does
    // the stopping.
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == stop;
}

void TessaroMainWindow::commitData(QSessionManager &)
{
    m_logger.log(Log::Level::Info, QStringLiteral("Shutdown requested."));
    // Lets closeEvent skip its question until the timer runs out; a second request starts the time
    // anew.
    m_commitRequested = true;
    m_commitTimer.start();
}

void TessaroMainWindow::handleTerminationSignal()
{
    // Never cancelled: the process is asked to end.
    m_commitRequested = true;
    // A timeout from an earlier commit would clear the flag again and bring the question back.
    m_commitTimer.stop();
    // An open stop question or dialog ends first; the close runs once its loop has returned.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->close();
    }
    QTimer::singleShot(0, this, &QWidget::close);
}

#include "moc_tessaro_main_window.cpp"
