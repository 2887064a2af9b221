#include "gui/tessaro/tessaro_main_window.h"

#include "gui/tessaro/desktop_launcher.h"
#include "gui/tessaro/measurement_info_window.h"
#include "gui/tessaro/measurement_setup_form.h"
#include "gui/tessaro/parameter_adjust_window.h"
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
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"

#include "datafiles/plain_file_output.h"
#include "measurement/dataproc/dataproc.h"
#include "measurement/runtime/scriptable_instrument.h"
#include "setup/measurement_relay.h"
#include "setup/component_stopper.h"
#include "setup/measurement_setup.h"
#include "spectra/inversion_queue.h"
#include "toval/errors.h"
#include "toval/termination_signals.h"
#include "toval/time_text.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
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
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <set>
#include <utility>

using Spectrometer::InstrumentState;

namespace {

const QString kProgramName = QStringLiteral("Tessaro");
const QString kLastPathKey = QStringLiteral("lastpath");
const QString kSetupFileFilter = QStringLiteral("Measurement Setup File (*.measurementsetup)");
const QString kSectionKey = QStringLiteral("tessaro");
const QString kAdvancedKey = QStringLiteral("advancedControl");
const QString kSelectedStoreKey = QStringLiteral("selectedDatastore");
const QString kCycleIsForced = QStringLiteral("cycle_is_forced");
constexpr int kStatusTickMs = 1000;
constexpr int kCommentTickMs = 60'000;
constexpr int kInversionQuietQueue = 10;
constexpr int kStoreSelectorMinWidth = 100;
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

// The cell left of the time axis sets the browser's left margin; it widens so that the store
// selector shows its longest title whole.
void fitStoreSelectorCell(Tsb::Header *header, const QComboBox &selector)
{
    header->setLeftPaneMinimumWidth(std::max(kStoreSelectorMinWidth, selector.sizeHint().width()));
}

struct SingleModeDuration
{
    const char *text;
    int seconds;
};

const SingleModeDuration kDurations[] = {
    {"10 seconds", 10}, {"30 seconds", 30},  {"1 minute", 60},     {"2 minutes", 120},
    {"5 minutes", 300}, {"10 minutes", 600}, {"indefinitely", -1},
};

// Sets a flag for its lifetime and calls back after setting and after restoring it, so that what
// depends on the flag follows both changes.
class FlagScope final
{
public:
    FlagScope(bool &flag, std::function<void()> changed)
        : m_flag(flag), m_previous(flag), m_changed(std::move(changed))
    {
        m_flag = true;
        m_changed();
    }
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

QStringList lumivueArguments(const QString &dataFolder)
{
    QStringList arguments{QStringLiteral("--lumivue")};
    if (!dataFolder.isEmpty()) {
        arguments << QDir(dataFolder).absolutePath();
    }
    return arguments;
}

TessaroActionStates actionStates(const TessaroWindowState &state)
{
    const bool loaded = state.setupLoaded && !state.busy;
    TessaroActionStates enabled;
    // Loading needs no setup; "Disable offset mode" reaches the instrument once one is loaded,
    // and "Back to normal" is reachable only through the single-mode menu of a loaded setup.
    enabled.newSetup = true;
    enabled.openSetup = true;
    enabled.advanced = true;
    enabled.disableOffset = true;
    enabled.backToNormal = true;
    for (bool *action :
         {&enabled.modifySetup, &enabled.liveSetup, &enabled.parameters, &enabled.info,
          &enabled.lumivue, &enabled.shortcut, &enabled.runSingle, &enabled.userScript,
          &enabled.reloadMeasurementScript, &enabled.reloadDataprocScript}) {
        *action = loaded;
    }
    enabled.start = loaded && !state.measuring;
    enabled.stop = loaded && state.measuring;
    enabled.forceOffset = loaded && state.measuring;
    return enabled;
}

TessaroMainWindow::TessaroMainWindow(QWidget *parent) : MainWindowBase(parent)
{
    qRegisterMetaType<OpmodeStep>("OpmodeStep");
    setApplicationInfo(kProgramName, kAboutHtml);
    m_viewMode = 1;

    // Runs only while the resume of "latest record" counts down: an idle window wakes for
    // nothing.
    m_statusTimer.setInterval(kStatusTickMs);
    connect(&m_statusTimer, &QTimer::timeout, this, &TessaroMainWindow::updateStatus);

    initGui();

    m_reloadDataprocScriptAction->setVisible(false);
    m_reloadMeasurementScriptAction->setVisible(false);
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
    connect(&m_commitTimer, &QTimer::timeout, this, [this] {
        m_commitRequested = false;
        m_logger.log(Log::Level::Info, QStringLiteral("Shutdown cancelled."));
    });

    QMetaObject::invokeMethod(this, &TessaroMainWindow::installUnixSignalHandler,
                              Qt::QueuedConnection);
}

TessaroMainWindow::~TessaroMainWindow()
{
    setDatastore(nullptr);
    // The relay goes first: nothing the components still send may reach a half-destroyed window.
    m_relay.reset();
    // At program exit without a close: a stop still running ends here, waited for.
    m_setup.reset();
    m_stoppingSetup.reset();
    for (const QPointer<QThread> &write : std::as_const(m_setupWrites)) {
        if (!write) {
            continue;
        }
        if (write->wait(kSetupWriteWaitMs)) {
            delete write.data();
        } else {
            // Held by a disk that does not answer: the program ends without waiting for it.
            Spectrometer::ComponentStopper::leaveRunning(write.data());
        }
    }
}

void TessaroMainWindow::storeWindowSetupAside(const QString &path)
{
    const QVariantMap setup = saveWindowSetup();
    // A logger of its own: the write may outlive this window.
    auto logger = std::make_shared<Log::Logger>(Log::rootLogger(), QStringLiteral("gui"));
    QThread *write =
        QThread::create([path, setup, logger] { WindowSetupFiles(*logger).write(path, setup); });
    connect(write, &QThread::finished, write, &QObject::deleteLater);
    m_setupWrites.append(write);
    write->start();
}

void TessaroMainWindow::createStatusWidget()
{
    m_statusWidget = new TessaroStatusWidget(statusBar());
    statusBar()->addPermanentWidget(m_statusWidget, 1);
    connect(m_statusWidget, &TessaroStatusWidget::diagnosticStatusClicked, this,
            &TessaroMainWindow::raiseDiagnosticStatusDock);
}

QAction *TessaroMainWindow::action(const QString &text) const
{
    for (QAction *a : m_actions) {
        if (a->text() == text) {
            return a;
        }
    }
    return nullptr;
}

// ---- Loading and unloading ----

void TessaroMainWindow::loadConfiguration(QString filename)
{
    if (m_busy) {
        QTimer::singleShot(kBusyRetryMs, this, [this, filename] { loadConfiguration(filename); });
        return;
    }
    if (m_setup || m_stoppingSetup) {
        // The next setup ends the running measurement: asked as a close is.
        if (m_setup && !confirmStopMeasurement()) {
            return;
        }
        m_loadAfterStop = filename;
        unloadConfiguration();
        return;
    }
    const FlagScope busy(m_busy, [this] { applyActionStates(); });
    try {
        if (m_settings) {
            m_settings->setValue(kLastPathKey, QFileInfo(filename).absolutePath());
        }
        if (m_simulate) {
            m_logger.log(Log::Level::Warning,
                         QStringLiteral("Program was started in simulation mode. All data will "
                                        "be randomly generated, not measured!"));
        }
        // The window holds the setup before the rest can fail, so that a failed load releases
        // it in resetToUnloaded, after the failure is logged.
        m_setup = SetupLoad::openSetup(filename, m_simulate);
        const SetupLoad load(filename, *m_setup);

        m_setupTitle = load.title();
        setWindowTitle(QStringLiteral("%1 - %2").arg(m_setupTitle, m_displayName));
        m_uiInfo->setDataDescription(load.description());
        m_reportView->setInverters(m_setup->inverters());

        buildDatastores(load);
        connectMeasurementSetup();

        setWindowSetupPath(load.windowSetupPath());
        if (QFileInfo::exists(windowSetupPath())) {
            restoreWindowSetupFile(windowSetupPath(), kAllParts);
        } else {
            restoreWindowSetupFile(QStringLiteral(":default-window-setup"), kAllParts);
            addStarterPlots();
        }

        if (!m_setup->signatureOk()) {
            setInfoAttention(true);
        }

        m_userScriptPath = load.userScriptPath();
        m_customScript = false;
        queueToInstrument([path = m_userScriptPath](Spectrometer::AbstractInstrument &instrument) {
            if (Spectrometer::ScriptableInstrument *scripts = instrument.scriptable()) {
                scripts->setUserScript(path);
            }
        });

        m_logger.log(Log::Level::Info,
                     QStringLiteral("Measurement setup loaded from %1").arg(filename));
        m_setup->start();

        m_followLastAction->setChecked(true);
        // The records arrive at the present moment; the axis shows it, a second to a pixel, until
        // the user moves it.
        m_followNowAction->setChecked(true);
        m_browser->timeView()->updateFollowNow(kLiveTicksPerPixel);
        if (m_setupForm) {
            m_setupForm->close();
            m_setupForm->setError(QString());
        }
    } catch (const std::exception &e) {
        const QString message = Toval::errorText(e);
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Loading measurement setup failed: %1").arg(message));
        // Whatever the load had set up goes with the setup, so the window is as after unloading.
        resetToUnloaded(false);
        if (QFileInfo(filename).isFile()) {
            showFailedSetup(filename, message);
        }
    }
}

void TessaroMainWindow::buildDatastores(const SetupLoad &load)
{
    m_stores = load.stores();
    {
        // Filling the selector must not select stores one by one.
        const QSignalBlocker blocker(m_storeSelector);
        m_storeSelector->addItems(load.storeTitles());
    }
    fitStoreSelectorCell(m_browser->header(), *m_storeSelector);

    if (std::unique_ptr<CommentMap> comments = load.makeCommentMap()) {
        comments->setParent(this);
        m_commentStore = comments.release();
        setCommentMap(m_commentStore);
    }
    const int selected = load.selectedStore();
    setBrowsingEnabled(true);
    selectDatastore(selected);
    const QSignalBlocker blocker(m_storeSelector);
    m_storeSelector->setCurrentIndex(selected);
}

void TessaroMainWindow::queueToInstrument(
    std::function<void(Spectrometer::AbstractInstrument &)> call)
{
    Spectrometer::AbstractInstrument *instrument = m_setup ? m_setup->instrument() : nullptr;
    if (instrument) {
        QMetaObject::invokeMethod(
            instrument, [instrument, call = std::move(call)] { call(*instrument); },
            Qt::QueuedConnection);
    }
}

void TessaroMainWindow::connectMeasurementSetup()
{
    using Spectrometer::AbstractInstrument;
    Spectrometer::AbstractInstrument *instrument = m_setup->instrument();
    Spectrometer::Dataproc *dataproc = m_setup->dataproc();

    m_disableOffsetAction->setChecked(false);
    m_runSingleAction->setChecked(false);

    m_relay = std::make_unique<Spectrometer::MeasurementRelay>(*m_setup);
    const Spectrometer::MeasurementRelay *relay = m_relay.get();
    using Spectrometer::MeasurementRelay;

    connect(m_startAction, &QAction::triggered, instrument, &AbstractInstrument::start);
    connect(m_stopAction, &QAction::triggered, this, &TessaroMainWindow::stopMeasurement);
    connect(m_forceOffsetAction, &QAction::triggered, instrument, &AbstractInstrument::forceOffset);
    connect(m_disableOffsetAction, &QAction::toggled, instrument,
            &AbstractInstrument::setOffsetDisabled);
    connect(relay, &MeasurementRelay::instrumentStateChanged, this,
            &TessaroMainWindow::setInstrumentState);
    connect(relay, &MeasurementRelay::sequenceStatusChanged, this,
            [this](const Spectrometer::OpmodeStatus &status) {
                m_statusWidget->setSequenceStatus(status);
                // An instrument that sends no "cycle_is_forced" (Orvo) tells it by its sequence.
                if (m_stateValues.find(kCycleIsForced) == m_stateValues.end()) {
                    m_runSingleAction->setChecked(status.forced);
                }
            });
    connect(relay, &MeasurementRelay::inversionQueueStatus, this,
            [this](int length, int speed) { inversionQueueStatus(length, speed); });
    connect(relay, &MeasurementRelay::fullRecordUpdated, this,
            [this](const Spectrometer::FullRecordPointer &r) { updateFullRecord(r); });
    connect(relay, &MeasurementRelay::fullRecordAdded, this,
            [this](const Spectrometer::FullRecordPointer &r) { addFullRecord(r); });
    connect(relay, &MeasurementRelay::spectraReady, this,
            [this](const SpectMath::SpectrumRecordPointer &r) { addSpectra(r); });
    connect(relay, &MeasurementRelay::rawRecordMeasured, this,
            [this](const Spectrometer::RawRecordPointer &raw) { newRawRecord(raw); });
    connect(relay, &MeasurementRelay::stateValuesReceived, this,
            [this](const Spectrometer::StateValueList &list) { setStateValues(list); });
    connect(relay, &MeasurementRelay::deviceLogEntry, this,
            [this](const Log::Entry &entry) { newDeviceLogEntry(entry); });
    connect(relay, &MeasurementRelay::writeFailureChanged, m_statusWidget,
            &TessaroStatusWidget::setWriteFailure);
    connect(relay, &MeasurementRelay::instrumentConnectionFailed, m_statusWidget,
            [this](const QString &reason) { m_statusWidget->setConnectionFailure(reason); });

    rebuildSingleModeMenu();

    if (dataproc) {
        connect(m_reloadDataprocScriptAction, &QAction::triggered, dataproc,
                &Spectrometer::Dataproc::reloadScript);
    }
    if (Spectrometer::ScriptableInstrument *scripts = instrument->scriptable()) {
        connect(
            m_reloadMeasurementScriptAction, &QAction::triggered, instrument,
            [scripts] { scripts->reloadScript(); }, Qt::QueuedConnection);
    }
    connect(m_diagnosticView, &RecordViews::DiagnosticView::requestVariable, instrument,
            &AbstractInstrument::requestVariable);

    m_statusWidget->resetInstrument();
    m_statusWidget->setInstrumentState(InstrumentState::Stopped);
    m_measuring = false;
    applyActionStates();
    m_stateValues.clear();
}

void TessaroMainWindow::unloadConfiguration()
{
    if (!m_setup || m_busy) {
        return;
    }
    resetToUnloaded(true);
}

void TessaroMainWindow::setupStopped()
{
    m_linesLostAtStop += m_stoppingSetup->linesLostAtStop();
    m_stoppingSetup.reset();
    m_logger.log(Log::Level::Notice, QStringLiteral("Measurement setup unloaded"));
    applyActionStates();
    if (m_closeAfterStop) {
        m_closeAfterStop = false;
        m_loadAfterStop.clear();
        close();
        return;
    }
    if (!m_loadAfterStop.isEmpty()) {
        loadConfiguration(std::exchange(m_loadAfterStop, QString()));
    }
}

void TessaroMainWindow::resetToUnloaded(bool stopSetup)
{
    for (QPointer<QWidget> *window : {&m_infoWindow, &m_parameterWindow}) {
        if (*window) {
            (*window)->close();
            (*window)->deleteLater();
        }
        *window = nullptr;
    }
    setWindowTitle(m_displayName);

    for (QAction *a : {m_startAction, m_stopAction, m_forceOffsetAction}) {
        disconnect(a, &QAction::triggered, nullptr, nullptr);
    }
    disconnect(m_disableOffsetAction, &QAction::toggled, nullptr, nullptr);
    disconnect(m_reloadDataprocScriptAction, &QAction::triggered, nullptr, nullptr);
    disconnect(m_reloadMeasurementScriptAction, &QAction::triggered, nullptr, nullptr);
    if (m_setup && m_setup->instrument()) {
        disconnect(m_diagnosticView, nullptr, m_setup->instrument(), nullptr);
    }
    clearSingleModeMenu();
    m_disableOffsetAction->setChecked(false);
    m_runSingleAction->setChecked(false);

    if (stopSetup) {
        if (m_autosaveAction->isChecked() && !windowSetupPath().isEmpty()) {
            // The stop begins at once, whatever the disk of the setup's folder does.
            storeWindowSetupAside(windowSetupPath());
        }
        clearWindowSetup();
        // Queued: the window goes on from the event loop, never from inside a step of the stop.
        m_stoppingSetup = std::move(m_setup);
        connect(m_stoppingSetup.get(), &Spectrometer::MeasurementSetup::stopped, this,
                &TessaroMainWindow::setupStopped, Qt::QueuedConnection);
        m_stoppingSetup->stop();
    }
    // Deliveries still queued by the old components die with the relay.
    m_relay.reset();
    m_statusWidget->setWriteFailure(QString(), QString());
    // A setup that failed to load never ran; its destruction deletes what it had built.
    m_setup.reset();
    m_setupTitle.clear();

    setCommentMap(nullptr);
    // Nothing refers to the comment store any more.
    delete m_commentStore;
    setDatastore(nullptr);
    m_stores.clear();
    {
        const QSignalBlocker blocker(m_storeSelector);
        m_storeSelector->clear();
    }
    fitStoreSelectorCell(m_browser->header(), *m_storeSelector);
    showRecord(nullptr);
    setBrowsingEnabled(false);
    m_reportView->setInverters(SpectMath::InverterMap());
    m_uiInfo->clearDataDescription();
    setInfoAttention(false);

    m_measuring = false;
    applyActionStates();
    m_stateValues.clear();
    m_statusWidget->resetInstrument();
    m_statusWidget->setOtherStatus(QString());
}

void TessaroMainWindow::applyActionStates()
{
    const TessaroActionStates enabled =
        actionStates({m_setup != nullptr, m_measuring, m_busy || m_stoppingSetup != nullptr});
    const std::pair<QAction *, bool> actions[] = {
        {m_newSetupAction, enabled.newSetup},
        {m_openSetupAction, enabled.openSetup},
        {m_startAction, enabled.start},
        {m_stopAction, enabled.stop},
        {m_advancedAction, enabled.advanced},
        {m_userScriptAction, enabled.userScript},
        {m_forceOffsetAction, enabled.forceOffset},
        {m_runSingleAction, enabled.runSingle},
        {m_disableOffsetAction, enabled.disableOffset},
        {m_backToNormalAction, enabled.backToNormal},
        {m_infoAction, enabled.info},
        {m_parametersAction, enabled.parameters},
        {m_lumivueAction, enabled.lumivue},
        {m_shortcutAction, enabled.shortcut},
        {m_liveSetupAction, enabled.liveSetup},
        {m_modifySetupAction, enabled.modifySetup},
        {m_reloadMeasurementScriptAction, enabled.reloadMeasurementScript},
        {m_reloadDataprocScriptAction, enabled.reloadDataprocScript},
    };
    for (const auto &[action, isEnabled] : actions) {
        action->setEnabled(isEnabled);
    }
}

void TessaroMainWindow::setInfoAttention(bool attention)
{
    if (attention == m_infoAttention) {
        return;
    }
    m_infoAttention = attention;
    m_infoAction->setIcon(loadIcon(attention ? QStringLiteral("measurement-info-attention")
                                             : QStringLiteral("measurement-info")));
}

// ---- Live routing ----

bool TessaroMainWindow::isDiagnosticVariant(int variant) const
{
    const auto &metadata = m_uiInfo->description.metadata;
    return metadata && metadata->variant(variant).block;
}

std::shared_ptr<Datastore> TessaroMainWindow::storeOfVariant(int variant)
{
    std::shared_ptr<Datastore> store = datastore(variant);
    if (!store) {
        m_logger.log(
            Log::Level::Debug,
            QStringLiteral("Possible software bug: Record with invalid averaging type received"));
    }
    return store;
}

void TessaroMainWindow::addFullRecord(Spectrometer::FullRecordPointer full_record)
{
    if (!full_record || !full_record->head) {
        return;
    }
    const std::shared_ptr<Datastore> store = storeOfVariant(full_record->head->variant);
    if (!store) {
        return;
    }
    store->addFullRecord(full_record);
    if (isDiagnosticVariant(full_record->head->variant)) {
        m_diagnosticStatus->addRecord(full_record->head, full_record->data);
    }
}

void TessaroMainWindow::updateFullRecord(Spectrometer::FullRecordPointer full_record)
{
    if (!full_record || !full_record->head) {
        return;
    }
    const std::shared_ptr<Datastore> store = storeOfVariant(full_record->head->variant);
    if (!store) {
        return;
    }
    store->updateFullRecord(full_record);
    if (isDiagnosticVariant(full_record->head->variant)) {
        m_diagnosticStatus->addRecord(full_record->head, full_record->data);
    }
}

void TessaroMainWindow::addSpectra(SpectMath::SpectrumRecordPointer record)
{
    if (!record || !record->head) {
        return;
    }
    if (const std::shared_ptr<Datastore> store = storeOfVariant(record->head->variant)) {
        store->replaceSpectra(record);
    }
}

void TessaroMainWindow::newRawRecord(Spectrometer::RawRecordPointer) {}

void TessaroMainWindow::inversionQueueStatus(int length, int speed)
{
    m_statusWidget->setOtherStatus(
        length <= kInversionQuietQueue
            ? QString()
            : QStringLiteral("Inverting %1 rec/s (%2 in queue)").arg(speed).arg(length));
}

void TessaroMainWindow::setInstrumentState(Spectrometer::InstrumentState state)
{
    m_statusWidget->setInstrumentState(state);
    switch (state) {
    case InstrumentState::Stopped:
        m_measuring = false;
        m_stateValues.clear();
        break;
    case InstrumentState::Connecting:
    case InstrumentState::Paused:
    case InstrumentState::Measuring:
        m_measuring = true;
        break;
    }
    applyActionStates();
}

void TessaroMainWindow::setStateValues(Spectrometer::StateValueList list)
{
    m_statusWidget->setStateValues(list);
    const std::set<QString> names = Spectrometer::mergeStateValues(m_stateValues, list);
    if (names.count(kCycleIsForced)) {
        const auto it = m_stateValues.find(kCycleIsForced);
        m_runSingleAction->setChecked(it != m_stateValues.end() && it->second.value.toBool());
    }
}

void TessaroMainWindow::newDeviceLogEntry(Log::Entry entry)
{
    if (entry.level > Log::levelNumber(Log::Level::Notice)) {
        return;
    }
    Log::Entry forwarded;
    forwarded.level = entry.level;
    forwarded.time = entry.time;
    forwarded.source = entry.source + QStringLiteral("@device");
    forwarded.message = QStringLiteral("[%1@dev] %2").arg(entry.source, entry.message);
    m_logger.forward(forwarded);
}

void TessaroMainWindow::setDiagnosticStatus(QString message)
{
    m_statusWidget->setDiagnosticStatus(message);
}

void TessaroMainWindow::raiseDiagnosticStatusDock()
{
    m_diagnosticStatus->show();
    m_diagnosticStatus->raise();
}

void TessaroMainWindow::updateStatus()
{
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
    if (m_followLastAction->isChecked() || m_followLastCountdown > 0) {
        m_followLastCountdown = kFollowLastResumeTicks;
        m_statusTimer.start();
    }
    MainWindowBase::implicitDisableFollowLast();
}

void TessaroMainWindow::setFollowLast(bool b)
{
    MainWindowBase::setFollowLast(b);
    if (b) {
        m_followLastCountdown = -1;
        m_statusTimer.stop();
    }
}

// ---- Actions, menus, tool bar ----

void TessaroMainWindow::createActions()
{
    MainWindowBase::createActions();
    const auto make = [this](const QString &text, const char *icon) {
        auto *a =
            icon ? new QAction(loadIcon(QLatin1String(icon)), text, this) : new QAction(text, this);
        m_actions << a;
        return a;
    };

    m_newSetupAction = make(tr("New setup..."), "new-setup");
    connect(m_newSetupAction, &QAction::triggered, this, &TessaroMainWindow::newConfiguration);
    m_openSetupAction = make(tr("Open setup..."), "open-file");
    connect(m_openSetupAction, &QAction::triggered, this,
            &TessaroMainWindow::selectConfigurationFile);

    m_startAction = make(tr("Start measurement"), "run");
    m_startAction->setIconText(tr("Start"));
    m_startAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+G")));
    m_stopAction = make(tr("Stop measurement"), "stop");
    m_stopAction->setIconText(tr("Stop"));
    m_stopAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+X")));

    m_advancedAction = make(tr("Show advanced controls"), "advanced-controls");
    m_advancedAction->setCheckable(true);
    connect(m_advancedAction, &QAction::toggled, this, &TessaroMainWindow::showAdvancedControls);

    m_userScriptAction = make(tr("Execute user script"), "custom-script");
    m_userScriptAction->setIconText(tr("User script"));
    connect(m_userScriptAction, &QAction::triggered, this, &TessaroMainWindow::reloadUserScript);

    m_forceOffsetAction = make(tr("Force offset measurement"), "force-offset");
    m_forceOffsetAction->setIconText(tr("Force offset"));
    m_forceOffsetAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+F")));

    m_runSingleAction = make(tr("Run single mode"), "run-single");
    m_runSingleAction->setCheckable(true);
    m_singleModeMenu = new QMenu(this);
    m_runSingleAction->setMenu(m_singleModeMenu);
    connect(m_singleModeMenu, &QMenu::triggered, this, &TessaroMainWindow::singleOpmodeChosen);

    m_disableOffsetAction = make(tr("Disable offset mode"), "disable-offset");
    m_disableOffsetAction->setIconText(tr("Disable offset"));
    m_disableOffsetAction->setCheckable(true);

    m_backToNormalAction = make(tr("Back to normal"), "back-to-normal");

    m_infoAction = make(tr("Measurement info..."), "measurement-info");
    m_infoAction->setIconText(tr("Info"));
    connect(m_infoAction, &QAction::triggered, this, &TessaroMainWindow::showInfoWindow);
    m_parametersAction = make(tr("Adjust instrument parameters..."), "adjust-parameters");
    m_parametersAction->setIconText(tr("Parameters"));
    connect(m_parametersAction, &QAction::triggered, this,
            &TessaroMainWindow::showParameterAdjustWindow);
    m_lumivueAction = make(tr("Open Lumivue"), nullptr);
    m_lumivueAction->setIconText(tr("Lumivue"));
    connect(m_lumivueAction, &QAction::triggered, this, &TessaroMainWindow::runLumivue);
    m_shortcutAction = make(tr("Create shortcut..."), nullptr);
    connect(m_shortcutAction, &QAction::triggered, this, &TessaroMainWindow::createShortcut);
    m_liveSetupAction = make(tr("Settings..."), "measurement-setup");
    m_liveSetupAction->setIconText(tr("Settings"));
    connect(m_liveSetupAction, &QAction::triggered, this, &TessaroMainWindow::changeLiveSetup);
    m_modifySetupAction = make(tr("Modify setup..."), "measurement-setup");
    m_modifySetupAction->setIconText(tr("Modify setup"));
    connect(m_modifySetupAction, &QAction::triggered, this, &TessaroMainWindow::changeSetup);
    m_reloadMeasurementScriptAction = make(tr("Reload measurement script"), nullptr);
    m_reloadDataprocScriptAction = make(tr("Reload data processing script"), nullptr);
}

void TessaroMainWindow::createMenus()
{
    MainWindowBase::createMenus();

    QAction *quit = m_fileMenu->actions().value(0);
    m_fileMenu->insertActions(quit, {m_newSetupAction, m_openSetupAction, m_modifySetupAction});
    m_fileMenu->insertSeparator(quit);
    m_fileMenu->insertActions(quit, {m_liveSetupAction, m_parametersAction, m_infoAction,
                                     m_lumivueAction, m_shortcutAction});
    m_fileMenu->insertSeparator(quit);

    m_viewMenu->insertAction(m_viewMenuSeparator, m_diagnosticStatus->toggleViewAction());

    auto *control = new QMenu(tr("&Control"), this);
    control->addAction(m_startAction);
    control->addAction(m_stopAction);
    control->addSeparator();
    control->addAction(m_advancedAction);
    control->addSeparator();
    control->addAction(m_forceOffsetAction);
    control->addAction(m_runSingleAction);
    control->addAction(m_disableOffsetAction);
    control->addSeparator();
    control->addAction(m_userScriptAction);
    control->addAction(m_reloadMeasurementScriptAction);
    control->addAction(m_reloadDataprocScriptAction);
    menuBar()->insertMenu(m_viewMenu->menuAction(), control);
}

void TessaroMainWindow::createToolBars()
{
    MainWindowBase::createToolBars();
    m_toolBar->addAction(m_startAction);
    m_toolBar->addAction(m_stopAction);
    m_toolBar->addAction(m_runSingleAction);
    if (auto *button = qobject_cast<QToolButton *>(m_toolBar->widgetForAction(m_runSingleAction))) {
        button->setPopupMode(QToolButton::InstantPopup);
    }
    m_toolBar->addAction(m_liveSetupAction);
    m_toolBar->addAction(m_parametersAction);
    m_toolBar->addSeparator();

    auto *addPlot = new QToolButton(m_toolBar);
    addPlot->setIcon(loadIcon(QStringLiteral("add-plot")));
    addPlot->setText(tr("Add plot"));
    addPlot->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addPlot->setPopupMode(QToolButton::InstantPopup);
    m_addPlotMenu = new QMenu(addPlot);
    m_addPlotMenu->addActions(m_browser->addPlotActions());
    addPlot->setMenu(m_addPlotMenu);
    m_toolBar->addWidget(addPlot);
    m_toolBar->addAction(m_followLastAction);
}

void TessaroMainWindow::createDockWidgets()
{
    MainWindowBase::createDockWidgets();
    connect(m_diagnosticStatus, &DiagnosticStatusDockWidget::statusMessageChanged, this,
            &TessaroMainWindow::setDiagnosticStatus);
}

void TessaroMainWindow::addTimeViewActions()
{
    MainWindowBase::addTimeViewActions();
    m_storeSelector = new QComboBox(this);
    m_storeSelector->view()->setTextElideMode(Qt::ElideRight);
    // Its size hint follows the titles of the loaded setup, not those present at first show.
    m_storeSelector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(m_storeSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &TessaroMainWindow::selectDatastore);
    fitStoreSelectorCell(m_browser->header(), *m_storeSelector);
    QWidget *cell = m_browser->header()->leftPane();
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_storeSelector);
}

void TessaroMainWindow::addStarterPlots()
{
    if (!m_browser->views().isEmpty()) {
        return;
    }
    m_browser->addOpmodePlot();
    // One spectrogram per opmode with spectra: the entries of the add-plot menu's submenu.
    for (QAction *addPlot : m_browser->addPlotActions()) {
        if (addPlot->menu()) {
            const QList<QAction *> entries = addPlot->menu()->actions();
            for (QAction *entry : entries) {
                entry->trigger();
            }
        }
    }
    // The spectrograms share the browser's height once the new arrangement is laid out.
    QList<Tsb::View *> spectrograms;
    for (Tsb::View *view : m_browser->views()) {
        if (auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(view)) {
            spectrograms.append(view);
            // Their colours fit the measured values from the first spectra on and follow them.
            spectrogram->fitOnceDataArrives();
        }
    }
    QPointer<Tsb::TimeSeriesBrowser> browser(m_browser);
    QTimer::singleShot(0, this, [browser, spectrograms] {
        if (browser) {
            browser->shareFreeHeight(spectrograms);
        }
    });
}

void TessaroMainWindow::rebuildSingleModeMenu()
{
    clearSingleModeMenu();
    const auto &metadata = m_uiInfo->description.metadata;
    if (metadata) {
        for (const Spectrometer::OpmodeInfo &opmode : metadata->opmodes) {
            QMenu *submenu = m_singleModeMenu->addMenu(capitalizeFirst(opmode.name));
            for (const SingleModeDuration &duration : kDurations) {
                QAction *entry = submenu->addAction(tr(duration.text));
                entry->setData(QVariant::fromValue(OpmodeStep{duration.seconds, opmode.name}));
            }
        }
    }
    m_singleModeMenu->addSeparator();
    m_singleModeMenu->addAction(m_backToNormalAction);
}

void TessaroMainWindow::clearSingleModeMenu()
{
    // The submenus are children of the menu; clear() leaves them behind.
    const QList<QMenu *> submenus = m_singleModeMenu->findChildren<QMenu *>();
    m_singleModeMenu->clear();
    qDeleteAll(submenus);
}

void TessaroMainWindow::singleOpmodeChosen(QAction *action)
{
    if (!action) {
        return;
    }
    const QVariant stepData = action->data();
    if (stepData.isValid()) {
        const OpmodeStep step = stepData.value<OpmodeStep>();
        if (!step.opmode.isEmpty()) {
            queueToInstrument([step](Spectrometer::AbstractInstrument &instrument) {
                instrument.measureSingleMode(step.opmode, step.seconds);
            });
        }
    } else {
        queueToInstrument(
            [](Spectrometer::AbstractInstrument &instrument) { instrument.measureSequence(); });
    }
}

void TessaroMainWindow::reloadUserScript()
{
    Spectrometer::AbstractInstrument *instrument = m_setup ? m_setup->instrument() : nullptr;
    Spectrometer::ScriptableInstrument *scripts = instrument ? instrument->scriptable() : nullptr;
    if (!scripts) {
        // Kelmar instruments run no user scripts: nothing ran, so nothing is marked.
        return;
    }
    // Marked once the instrument answers that the script ran to its end; the window outlives
    // the instrument, which is deleted when the setup stops.
    QMetaObject::invokeMethod(
        instrument,
        [scripts, window = this] {
            if (scripts->runUserScript(QByteArrayLiteral("manual"))) {
                QMetaObject::invokeMethod(
                    window, [window] { window->markCustomScript(); }, Qt::QueuedConnection);
            }
        },
        Qt::QueuedConnection);
}

void TessaroMainWindow::markCustomScript()
{
    if (!m_setup) {
        return;
    }
    m_customScript = true;
    setInfoAttention(true);
}

void TessaroMainWindow::runLumivue()
{
    const QString program = QCoreApplication::applicationFilePath();
    const QString dataFolder = m_setup ? m_setup->dataFolder() : QString();
    const QString workingFolder = dataFolder.isEmpty()
                                      ? (m_setup ? m_setup->setupFolder() : QDir::currentPath())
                                      : QDir(dataFolder).absolutePath();
    if (!startDetached(program, lumivueArguments(dataFolder), workingFolder)) {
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
    m_reloadMeasurementScriptAction->setVisible(b);
    m_reloadDataprocScriptAction->setVisible(b);
}

std::shared_ptr<Datastore> TessaroMainWindow::datastore(int dpVariantId)
{
    if (dpVariantId < 0 || dpVariantId >= static_cast<int>(m_stores.size())) {
        return {};
    }
    return m_stores[static_cast<std::size_t>(dpVariantId)];
}

void TessaroMainWindow::selectDatastore(int dpVariantId)
{
    setDatastore(datastore(dpVariantId));
}

// ---- Setup dialog, tool windows and shortcut ----

MeasurementSetupForm *TessaroMainWindow::createSetupForm()
{
    if (!m_setupForm) {
        m_setupForm = new MeasurementSetupForm(this);
        m_setupForm->setSimulation(m_simulate);
        connect(m_setupForm, &MeasurementSetupForm::applySetupRequested, this,
                &TessaroMainWindow::setupWindowApply);
        connect(m_setupForm, &MeasurementSetupForm::loadSetupRequested, this,
                &TessaroMainWindow::loadConfiguration);
    }
    return m_setupForm;
}

void TessaroMainWindow::newConfiguration()
{
    MeasurementSetupForm *form = createSetupForm();
    const QString name =
        askSaveFileName(QStringLiteral("New Measurement Setup File"),
                        m_setup ? m_setup->setupFileName() : QString(), kSetupFileFilter);
    if (name.isEmpty()) {
        return;
    }
    form->setFileName(name);
    form->setError(QString());
    form->setMeasurementLive(false);
    form->loadDefaults();
    form->show();
}

void TessaroMainWindow::selectConfigurationFile()
{
    const QString name =
        askOpenFileName(QStringLiteral("Open measurement setup"),
                        m_settings ? m_settings->value(kLastPathKey).toString() : QString(),
                        QStringLiteral("Measurement setup (*.measurementsetup)\nAll files (*)"));
    if (name.isEmpty()) {
        return;
    }
    MeasurementSetupForm *form = createSetupForm();
    form->loadSetup(name);
    form->setError(QString());
    form->setMeasurementLive(false);
    form->show();
}

void TessaroMainWindow::changeSetup()
{
    MeasurementSetupForm *form = createSetupForm();
    if (m_setup) {
        form->setFileName(m_setup->setupFileName());
        form->setSetup(m_setup->setup());
    }
    form->setError(QString());
    form->setMeasurementLive(false);
    form->show();
}

void TessaroMainWindow::changeLiveSetup()
{
    if (!m_setup && m_setupForm) {
        m_setupForm->close();
        m_setupForm->deleteLater();
        m_setupForm = nullptr;
    }
    MeasurementSetupForm *form = createSetupForm();
    if (m_setup) {
        form->setFileName(m_setup->setupFileName());
        form->setSetup(m_setup->setup());
        form->setMeasurementLive(true);
        form->setError(QString());
    }
    form->show();
}

void TessaroMainWindow::setupWindowApply()
{
    if (!m_setup || !m_setupForm) {
        return;
    }
    try {
        m_setup->applySetup(m_setupForm->setup());
        // The dialog saves the file only now, so the file holds what runs.
        m_setupForm->applyAccepted();
    } catch (const Toval::Exception &e) {
        m_setupForm->applyRefused(e.message());
        m_setupForm->show();
    }
}

void TessaroMainWindow::showInfoWindow()
{
    if (m_infoWindow) {
        m_infoWindow->close();
        m_infoWindow->deleteLater();
    }
    if (m_setup) {
        m_infoWindow = new MeasurementInfoWindow(m_setup, m_userScriptPath, m_customScript, this);
        m_infoWindow->show();
    }
}

void TessaroMainWindow::showParameterAdjustWindow()
{
    if (m_parameterWindow) {
        m_parameterWindow->close();
        m_parameterWindow->deleteLater();
    }
    if (m_setup) {
        auto *window = new ParameterAdjustWindow(this);
        window->setVarStore(m_setup->varStore(), m_setup->adjustableVariables());
        m_parameterWindow = window;
        window->show();
    }
}

void TessaroMainWindow::createShortcut()
{
    if (!m_setup) {
        return;
    }
    const QString setupFile = m_setup->setupFileName();
    const QString path =
        askSaveFileName(QStringLiteral("Create Shortcut"), proposedShortcutPath(setupFile),
                        QStringLiteral("Shortcut (*.desktop)"));
    if (path.isEmpty()) {
        return;
    }
    QString error;
    if (!writeDesktopLauncher(
            path, setupShortcutFields(setupFile, QCoreApplication::applicationFilePath(), path),
            &error)) {
        m_logger.log(Log::Level::Error, error);
    }
}

void TessaroMainWindow::showFailedSetup(const QString &filename, const QString &message)
{
    MeasurementSetupForm *form = createSetupForm();
    form->loadSetup(filename);
    form->setError(message);
    form->setMeasurementLive(false);
    form->show();
}

// ---- Window setup ----

QVariantMap TessaroMainWindow::saveWindowSetup()
{
    QVariantMap setup = MainWindowBase::saveWindowSetup();
    int selected = -1;
    for (std::size_t i = 0; i < m_stores.size(); ++i) {
        if (m_stores[i] == currentDatastore()) {
            selected = static_cast<int>(i);
        }
    }
    QVariantMap section;
    section.insert(kAdvancedKey, m_advancedAction->isChecked());
    section.insert(kSelectedStoreKey, selected);
    setup.insert(kSectionKey, section);
    return setup;
}

void TessaroMainWindow::restoreWindowSetup(const QVariantMap &setup, int parts)
{
    const QVariantMap section = setup.value(kSectionKey).toMap();
    m_advancedAction->setChecked(section.value(kAdvancedKey, false).toBool());
    const int selected = section.value(kSelectedStoreKey, 1).toInt();
    MainWindowBase::restoreWindowSetup(setup, parts);
    if (selected >= 0 && selected < static_cast<int>(m_stores.size())) {
        selectDatastore(selected);
        const QSignalBlocker blocker(m_storeSelector);
        m_storeSelector->setCurrentIndex(selected);
    }
}

// ---- Closing ----

void TessaroMainWindow::closeEvent(QCloseEvent *event)
{
    storeSettings();
    if (m_busy) {
        // A dialog of a load; the close comes again once the load is done.
        event->ignore();
        QTimer::singleShot(kBusyRetryMs, this, &QWidget::close);
        return;
    }
    if (m_stoppingSetup) {
        // The window closes when the stop that runs has ended.
        m_closeAfterStop = true;
        event->ignore();
        return;
    }
    if (!m_commitRequested && !confirmStopMeasurement()) {
        event->ignore();
        return;
    }
    if (m_setup) {
        // The last records still reach the files: the window closes when the stop has ended.
        unloadConfiguration();
        m_closeAfterStop = true;
        event->ignore();
        return;
    }
    event->accept();
}

void TessaroMainWindow::stopMeasurement()
{
    // The setup may go while the question is open (a termination signal closes it).
    const std::shared_ptr<Spectrometer::MeasurementSetup> asked = m_setup;
    if (!asked || !confirmStopMeasurement(StopAsked::AlsoInSimulation) || m_setup != asked) {
        return;
    }
    queueToInstrument([](Spectrometer::AbstractInstrument &instrument) { instrument.stop(); });
}

bool TessaroMainWindow::confirmStopMeasurement(StopAsked asked)
{
    if (!m_setup || !m_measuring ||
        QCoreApplication::arguments().contains(QStringLiteral("--quickclose")) ||
        (asked == StopAsked::UnlessSimulated && m_setup->isSimulated())) {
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
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == stop;
}

void TessaroMainWindow::commitData(QSessionManager &)
{
    m_logger.log(Log::Level::Info, QStringLiteral("Shutdown requested."));
    m_commitRequested = true;
    m_commitTimer.start();
}

void TessaroMainWindow::terminateSignal()
{
    storeSettings();
    unloadConfiguration();
}

void TessaroMainWindow::installUnixSignalHandler()
{
    if (Toval::TerminationSignals *termination = Toval::TerminationSignals::instance()) {
        connect(termination, &Toval::TerminationSignals::received, this,
                &TessaroMainWindow::handleTerminationSignal, Qt::UniqueConnection);
    } else {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Termination signals cannot be caught; a stopped program "
                                    "may lose its last records."));
    }
}

void TessaroMainWindow::handleTerminationSignal(int signalNumber)
{
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Shutdown requested (signal %1).").arg(signalNumber));
    // Never cancelled: the process is asked to end.
    m_commitRequested = true;
    m_commitTimer.stop();
    // An open stop question or dialog ends first; the close runs once its loop has returned.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->close();
    }
    QTimer::singleShot(0, this, &QWidget::close);
}

#include "moc_tessaro_main_window.cpp"
