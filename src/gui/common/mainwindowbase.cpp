#include "gui/common/mainwindowbase.h"

#include "gui/common/comment_view.h"
#include "gui/common/diagnosticstatus.h"
#include "gui/common/inversion_statistics.h"
#include "gui/common/log_dock.h"
#include "gui/common/record_form.h"

#include "gui/recordviews/diagnostic_view.h"
#include "gui/recordviews/electrometers_plot.h"
#include "gui/recordviews/electrometers_view.h"
#include "gui/recordviews/report_view.h"
#include "gui/recordviews/spectra_view.h"
#include "gui/recordviews/spectra_view_dialog.h"
#include "gui/recordviews/var_grid_view.h"

#include "gui/tsb/header.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/view.h"

#include "data/store/comment_map.h"
#include "data/store/datastore.h"
#include "gui/icons/icons.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include "toval/file_jobs.h"
#include "version/software_version.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionDockWidget>
#include <QStandardItemModel>
#include <QResizeEvent>
#include <QTimer>
#include <QTabBar>
#include <QToolBar>

#include <algorithm>
#include <optional>
#include <tuple>

namespace {

// The width a docked dock needs for its whole title beside its buttons, as the style lays out
// its title bar.
int wholeTitleWidth(const QDockWidget &dock)
{
    constexpr int kProbeWidth = 1000;
    QStyleOptionDockWidget option;
    option.initFrom(&dock);
    option.rect = QRect(0, 0, kProbeWidth, dock.fontMetrics().height());
    option.title = dock.windowTitle();
    option.closable = dock.features().testFlag(QDockWidget::DockWidgetClosable);
    option.movable = dock.features().testFlag(QDockWidget::DockWidgetMovable);
    option.floatable = dock.features().testFlag(QDockWidget::DockWidgetFloatable);
    const QRect text =
        dock.style()->subElementRect(QStyle::SE_DockWidgetTitleBarText, &option, &dock);
    return kProbeWidth - text.width() + dock.fontMetrics().horizontalAdvance(option.title);
}

const QString kDefaultWindowSetup = QStringLiteral(":default-window-setup");
constexpr int kAlertMs = 5000;
// Long enough to be read after a window has opened.
constexpr int kLayoutNoticeMs = 15000;
// A restored browser keeping this share of the width the built-in arrangement gives it still
// fits: a user may have widened a side column a little.
constexpr int kLayoutFitPercent = 90;
constexpr std::int64_t kInitialTicksPerPixel = 10'000'000;
constexpr std::int64_t kInitialOriginPixel = 10;

qint64 utcOffsetUs(const Record &record)
{
    return record.head ? record.head->beginUtcOffset.total_microseconds() : 0;
}

} // namespace

void registerViewerMetaTypes()
{
    qRegisterMetaType<std::shared_ptr<Record>>("std::shared_ptr<Record>");
    qRegisterMetaType<std::shared_ptr<Spectrometer::RecordMetadata>>(
        "std::shared_ptr<Spectrometer::RecordMetadata>");
}

MainWindowBase::MainWindowBase(QWidget *parent, Qt::WindowFlags flags)
    : QMainWindow(parent, flags), m_logger(Log::rootLogger(), QStringLiteral("gui")),
      m_uiInfo(std::make_shared<UiInfo>())
{
    QFont::insertSubstitution(QStringLiteral("Monospace"), QStringLiteral("Consolas"));
    QFont::insertSubstitution(QStringLiteral("Monospace"), QStringLiteral("Lucida Console"));

    setObjectName(QStringLiteral("MainWindow"));
    setDockNestingEnabled(true);
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);

    // Icons of the docks and actions come from the bundle.
    initResources();
    createLogDock();

    m_browser = new Tsb::TimeSeriesBrowser(m_uiInfo, this);
    setCentralWidget(m_browser);
    connect(m_browser, &Tsb::TimeSeriesBrowser::recordChosen, this, &MainWindowBase::showRecord);
    connect(m_browser->timeView(), &Tsb::TimeView::doubleClicked, this,
            &MainWindowBase::fitTimescale);

    createRecordShortcuts();
}

MainWindowBase::~MainWindowBase()
{
    m_logger.log(Log::Level::Notice, QStringLiteral("Finished"));
}

void MainWindowBase::createLogDock()
{
    m_logDock = new LogDock(this);
    m_logDock->setWindowTitle(tr("Log"));
    m_logDock->setObjectName(QStringLiteral("logDock"));
    m_logDock->toggleViewAction()->setIcon(loadIcon(QStringLiteral("log")));
    // Entries come from every thread; without the type they would be dropped.
    Log::registerMetaType();
    Log::rootLogger()->connectQueued(m_logDock, &LogDock::addEntry);
    Log::rootLogger()->connectQueued(this, &MainWindowBase::addLogEntry);
}

void MainWindowBase::createRecordShortcuts()
{
    const struct
    {
        QKeySequence key;
        int command;
    } shortcuts[] = {
        {QKeySequence(Qt::Key_Left), RecordFollower::kPreviousRecord},
        {QKeySequence(Qt::Key_Right), RecordFollower::kNextRecord},
        {QKeySequence(Qt::CTRL | Qt::Key_Left), RecordFollower::kPreviousInOpmode},
        {QKeySequence(Qt::CTRL | Qt::Key_Right), RecordFollower::kNextInOpmode},
    };
    for (const auto &entry : shortcuts) {
        auto *shortcut = new QShortcut(entry.key, this);
        shortcut->setContext(Qt::WindowShortcut);
        const int command = entry.command;
        connect(shortcut, &QShortcut::activated, this, [this, command] { jumpRecord(command); });
    }
}

void MainWindowBase::setApplicationInfo(const QString &name, const QString &aboutHtml)
{
    m_displayName = name;
    m_titleBase = name;
    setWindowTitle(name);
    m_aboutText =
        QStringLiteral("<h1>%1</h1><p>version: %2<br>revision: %3<br>build date: %4</p>%5")
            .arg(name, Spectrometer::softwareVersion(), Spectrometer::softwareRevision(),
                 Spectrometer::softwareBuildTime(), aboutHtml);
}

void MainWindowBase::initGui()
{
    createActions();
    addTimeViewActions();
    createDockWidgets();
    createToolBars();
    createMenus();
    m_followLastAction->setEnabled(false);
    m_browser->setEnabled(false);
    for (RecordViews::RecordView *view : qAsConst(m_recordViews)) {
        view->setMode(m_viewMode);
    }
    // The tool tip of a cut message goes with it.
    connect(statusBar(), &QStatusBar::messageChanged, this, [this](const QString &message) {
        if (message.isEmpty()) {
            statusBar()->setToolTip(QString());
        }
    });
    // Until a saved geometry says otherwise, the window opens at most of its screen.
    applyDefaultGeometry();
}

void MainWindowBase::showStatusMessage(const QString &text, int timeoutMs)
{
    // The room the status bar paints a message in starts 6 px from its left edge.
    QStatusBar *bar = statusBar();
    const int room = statusMessageRight() - 6;
    // A status bar not yet laid out has no room to measure.
    const QString shown = bar->isVisible() && room > 0
                              ? bar->fontMetrics().elidedText(text, Qt::ElideMiddle, room)
                              : text;
    bar->showMessage(shown, timeoutMs);
    bar->setToolTip(shown == text ? QString() : text);
}

int MainWindowBase::statusMessageRight() const
{
    return statusBar()->width() - 12;
}

void MainWindowBase::createActions()
{
    m_aboutAction = new QAction(tr("About %1...").arg(m_displayName), this);
    connect(m_aboutAction, &QAction::triggered, this, &MainWindowBase::showAboutBox);

    m_followLastAction =
        new QAction(loadIcon(QStringLiteral("go-last")), tr("Select latest record"), this);
    m_followLastAction->setIconText(tr("Latest record"));
    m_followLastAction->setShortcut(QKeySequence(Qt::Key_End));
    m_followLastAction->setCheckable(true);
    m_followLastAction->setChecked(false);
    connect(m_followLastAction, &QAction::toggled, this, &MainWindowBase::setFollowLast);

    Tsb::TimeView *timeView = m_browser->timeView();
    m_followNowAction = new QAction(tr("Follow current moment"), this);
    m_followNowAction->setIconText(tr("Time flies"));
    m_followNowAction->setCheckable(true);
    m_followNowAction->setChecked(timeView->followNow());
    connect(m_followNowAction, &QAction::toggled, timeView, &Tsb::TimeView::setFollowNow);
    connect(timeView, &Tsb::TimeView::followNowChanged, m_followNowAction, &QAction::setChecked);

    m_fitTimescaleAction =
        new QAction(loadIcon(QStringLiteral("fit-time")), tr("Fit timescale"), this);
    m_fitTimescaleAction->setIconText(tr("Fit timescale"));
    connect(m_fitTimescaleAction, &QAction::triggered, this, &MainWindowBase::fitTimescale);

    m_storeGuiAction = new QAction(tr("Save layout"), this);
    connect(m_storeGuiAction, &QAction::triggered, this, &MainWindowBase::storeGuiNow);
    m_storeGuiCopyAction = new QAction(tr("Save layout copy..."), this);
    connect(m_storeGuiCopyAction, &QAction::triggered, this, &MainWindowBase::storeGuiCopy);
    m_restoreGuiAction = new QAction(tr("Restore layout..."), this);
    connect(m_restoreGuiAction, &QAction::triggered, this, &MainWindowBase::restoreGuiAskFile);
    m_restoreDefaultGuiAction = new QAction(tr("Restore default layout"), this);
    connect(m_restoreDefaultGuiAction, &QAction::triggered, this,
            &MainWindowBase::restoreDefaultGui);
    m_autosaveAction = new QAction(tr("Autosave layout"), this);
    m_autosaveAction->setCheckable(true);
    m_autosaveAction->setChecked(false);
    m_inversionStatsAction = new QAction(tr("Show inversion statistics"), this);
    connect(m_inversionStatsAction, &QAction::triggered, this, &MainWindowBase::showInversionStats);
}

void MainWindowBase::addTimeViewActions()
{
    m_browser->header()->addAction(m_fitTimescaleAction);
    m_browser->header()->addAction(m_followLastAction);
}

void MainWindowBase::createDockWidgets()
{
    m_recordFormDock = new QDockWidget(tr("Selected record"), this);
    m_recordFormDock->setObjectName(QStringLiteral("currentrecordform"));
    m_recordForm = new RecordForm(m_uiInfo, m_recordFormDock);
    m_recordFormDock->setWidget(m_recordForm);
    // The dock area shares a change of height among its expanding docks in proportion to their
    // heights: the form keeps the height it has (the user may still drag it) and the docks
    // beside it take the change.
    m_recordFormDock->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    m_recordFormDock->toggleViewAction()->setIcon(loadIcon(QStringLiteral("current-record")));
    connect(m_recordForm, &RecordForm::editStarted, this, &MainWindowBase::disableRecordChange);
    connect(m_recordForm, &RecordForm::editEnded, this, &MainWindowBase::enableRecordChange);

    const auto setUpView = [this](RecordViews::RecordView *view, const char *objectName,
                                  const char *icon) {
        view->setObjectName(QLatin1String(objectName));
        if (icon) {
            view->toggleViewAction()->setIcon(loadIcon(QLatin1String(icon)));
        }
        view->hide();
        m_recordViews.append(view);
    };
    m_diagnosticView = new RecordViews::DiagnosticView(m_uiInfo, this);
    setUpView(m_diagnosticView, "diagnosticsView", "diagnostics");
    m_varGridView = new RecordViews::VarGridView(m_uiInfo, this);
    setUpView(m_varGridView, "varGridView", "diagnostics");
    m_reportView = new RecordViews::ReportView(m_uiInfo, this);
    setUpView(m_reportView, "reportView", nullptr);
    m_electrometersView = new RecordViews::ElectrometersView(m_uiInfo, this);
    setUpView(m_electrometersView, "electrometersView", "electrometer-signals");
    m_electrometersPlot = new RecordViews::ElectrometersPlot(m_uiInfo, this);
    setUpView(m_electrometersPlot, "electrometersPlotView", "electrometer-signals-plot");
    m_spectraView = new RecordViews::SpectraView(m_uiInfo, this);
    setUpView(m_spectraView, "spectraView", "distribution-plot");
    m_spectraView->show();

    m_commentDock = new QDockWidget(tr("Comment list"), this);
    m_commentDock->setObjectName(QStringLiteral("commentList"));
    m_commentView = new CommentView(m_commentDock);
    m_commentDock->setWidget(m_commentView);
    m_commentDock->toggleViewAction()->setIcon(loadIcon(QStringLiteral("comment-list")));
    connect(m_commentView, &CommentView::commentSelected, this, &MainWindowBase::commentSelected);
    m_commentDock->hide();

    m_diagnosticStatus = new DiagnosticStatusDockWidget(m_uiInfo, this);
    m_diagnosticStatus->setObjectName(QStringLiteral("diagnosticStatus"));
    m_diagnosticStatus->toggleViewAction()->setIcon(loadIcon(QStringLiteral("diagnostic-status")));
    m_diagnosticStatus->hide();

    addDockWidget(Qt::LeftDockWidgetArea, m_electrometersView);
    splitDockWidget(m_electrometersView, m_diagnosticView, Qt::Vertical);
    addDockWidget(Qt::RightDockWidgetArea, m_recordFormDock);
    splitDockWidget(m_recordFormDock, m_spectraView, Qt::Vertical);
    addDockWidget(Qt::BottomDockWidgetArea, m_logDock);
    tabifyDockWidget(m_logDock, m_commentDock);
    tabifyDockWidget(m_logDock, m_reportView);
    tabifyDockWidget(m_logDock, m_varGridView);
    tabifyDockWidget(m_electrometersView, m_electrometersPlot);
    addDockWidget(Qt::BottomDockWidgetArea, m_diagnosticStatus);
    tabifyDockWidget(m_logDock, m_diagnosticStatus);
}

void MainWindowBase::createMenus()
{
    m_fileMenu = menuBar()->addMenu(tr("&File"));
    QAction *quit = m_fileMenu->addAction(loadIcon(QStringLiteral("exit")), tr("&Quit"));
    // The desktop's keys for quitting, and Ctrl+Q where its scheme has none (as the Windows
    // scheme, which offscreen and some themes use); closing asks what closing asks.
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    const QKeySequence ctrlQ(Qt::CTRL | Qt::Key_Q);
    if (!quitKeys.contains(ctrlQ)) {
        quitKeys.append(ctrlQ);
    }
    quit->setShortcuts(quitKeys);
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu *timeseries = menuBar()->addMenu(tr("&Timeseries"));
    timeseries->addAction(m_followLastAction);
    timeseries->addAction(m_followNowAction);
    timeseries->addAction(m_fitTimescaleAction);
    timeseries->addSeparator();
    timeseries->addActions(m_browser->addPlotActions());
    timeseries->addSeparator();
    timeseries->addActions(m_browser->plotActions());

    m_viewMenu = menuBar()->addMenu(tr("&View"));
    m_viewMenu->addAction(m_logDock->toggleViewAction());
    m_viewMenu->addAction(m_commentDock->toggleViewAction());
    m_viewMenuSeparator = m_viewMenu->addSeparator();
    m_viewMenu->addAction(m_recordFormDock->toggleViewAction());
    m_viewMenu->addAction(m_diagnosticView->toggleViewAction());
    m_viewMenu->addAction(m_varGridView->toggleViewAction());
    m_viewMenu->addAction(m_electrometersView->toggleViewAction());
    m_viewMenu->addAction(m_electrometersPlot->toggleViewAction());
    m_viewMenu->addAction(m_spectraView->toggleViewAction());
    m_viewMenu->addAction(m_reportView->toggleViewAction());

    QMenu *window = menuBar()->addMenu(tr("&Window"));
    window->addAction(m_storeGuiAction);
    window->addAction(m_storeGuiCopyAction);
    window->addAction(m_restoreGuiAction);
    window->addAction(m_restoreDefaultGuiAction);
    window->addAction(m_autosaveAction);

    QMenu *help = menuBar()->addMenu(tr("&Help"));
    help->addAction(m_aboutAction);
}

void MainWindowBase::createToolBars()
{
    m_toolBar = addToolBar(tr("Toolbar"));
    m_toolBar->setObjectName(QStringLiteral("toolBar"));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
}

void MainWindowBase::addLogEntry(Log::Entry entry)
{
    if (entry.level > Log::levelNumber(Log::Level::Error)) {
        return;
    }
    m_logDock->show();
    m_logDock->raise();
    QApplication::alert(this, kAlertMs);
}

void MainWindowBase::showAboutBox()
{
    QMessageBox::about(this, tr("About %1").arg(m_displayName), m_aboutText);
}

void MainWindowBase::closeEvent(QCloseEvent *event)
{
    storeSettings();
    event->accept();
}

void MainWindowBase::setBrowsingEnabled(bool b)
{
    m_followLastAction->setEnabled(b);
    m_browser->setEnabled(b);
}

void MainWindowBase::disableRecordChange() {}

void MainWindowBase::enableRecordChange() {}

// ---- Record selection and following ----

void MainWindowBase::setDatastore(std::shared_ptr<Datastore> store)
{
    const std::shared_ptr<Datastore> old = m_follower.datastore();
    if (store == old) {
        return;
    }
    if (old) {
        disconnect(old.get(), &Datastore::updated, this, &MainWindowBase::recordUpdated);
        disconnect(old.get(), &Datastore::recordsUpdated, this, &MainWindowBase::recordsUpdated);
        disconnect(old.get(), &Datastore::removed, this, &MainWindowBase::recordRemoved);
    }
    m_follower.setDatastore(std::move(store));
    const std::shared_ptr<Datastore> &current = m_follower.datastore();
    m_browser->setDatastore(current.get());
    if (!current) {
        return;
    }
    if (!old && !current->records.empty() && current->records.front()->head) {
        // The first data at the left edge of the axis.
        TimeScale scale;
        scale.origin = current->records.front()->head->beginTime;
        scale.ticksPerPixel = kInitialTicksPerPixel;
        scale.originPixel = kInitialOriginPixel;
        m_browser->timeView()->setTimeScale(scale);
    }
    connect(current.get(), &Datastore::updated, this, &MainWindowBase::recordUpdated);
    connect(current.get(), &Datastore::recordsUpdated, this, &MainWindowBase::recordsUpdated);
    connect(current.get(), &Datastore::removed, this, &MainWindowBase::recordRemoved);
}

void MainWindowBase::recordUpdated(int, std::shared_ptr<Record> record, int flags)
{
    const RecordFollower::Answer answer = m_follower.recordChanged(record, flags);
    if (answer.show) {
        showFollowedRecord(answer.show);
    }
    if (answer.redraw) {
        scheduleRecordViewsUpdate();
    }
}

void MainWindowBase::recordsUpdated(const QVector<int> &indices, int flags)
{
    const std::shared_ptr<Datastore> &store = m_follower.datastore();
    if (!store) {
        return;
    }
    // The rest of a reinversion's run passes by without a word to the follower.
    const Datastore::RecordList &records = store->records;
    for (const int index : indices) {
        if (index < 0 || static_cast<std::size_t>(index) >= records.size()) {
            continue;
        }
        const RecordPointer &record = records[static_cast<std::size_t>(index)];
        if (m_follower.concerns(record, flags)) {
            recordUpdated(index, record, flags);
        }
    }
}

void MainWindowBase::recordRemoved(int, std::shared_ptr<Record>)
{
    // A record dropped from the front of a limited store stays shown until another one is.
}

void MainWindowBase::showRecord(std::shared_ptr<Record> record)
{
    if (!m_insideRecordUpdate) {
        implicitDisableFollowLast();
    }
    const std::shared_ptr<Record> &shown = m_follower.shownRecord();
    if (record == shown) {
        return;
    }
    if (record && (!shown || utcOffsetUs(*record) != utcOffsetUs(*shown))) {
        m_browser->timeView()->setTimeOffset(utcOffsetUs(*record));
    }
    m_follower.setShownRecord(record);
    // Its recordChosen comes back to showRecord, which stops at the shown record.
    m_browser->selectRecord(record);
    scheduleRecordViewsUpdate();
}

void MainWindowBase::showFollowedRecord(std::shared_ptr<Record> record)
{
    QScopedValueRollback<bool> inside(m_insideRecordUpdate, true);
    showRecord(std::move(record));
}

void MainWindowBase::clearShownRecord()
{
    m_follower.clear();
    m_pendingRecord.reset();
    m_browser->selectRecord(nullptr);
    // Times of the next data are written in UTC until one of its records is shown.
    m_browser->timeView()->setTimeOffset(0);
    // At once, not queued: a comment edit in progress ends on the record it began with, and
    // nothing paints the old record in between.
    m_recordForm->clearEditFocus();
    updateRecordViewsNow();
}

void MainWindowBase::showRecordDelayed(std::shared_ptr<Record> record)
{
    if (record != m_pendingRecord) {
        m_pendingRecord = record;
        QMetaObject::invokeMethod(this, &MainWindowBase::updateShownRecord, Qt::QueuedConnection);
    } else if (record != m_follower.shownRecord()) {
        LOG_TRACE() << "skipped record show" << static_cast<const void *>(record.get());
    }
}

void MainWindowBase::updateShownRecord()
{
    showRecord(m_pendingRecord);
}

void MainWindowBase::scheduleRecordViewsUpdate()
{
    if (m_recordViewUpdateQueued) {
        return;
    }
    m_recordViewUpdateQueued = true;
    QMetaObject::invokeMethod(this, &MainWindowBase::updateRecordViewsNow, Qt::QueuedConnection);
}

void MainWindowBase::updateRecordViewsNow()
{
    // Cleared first: a change while the views draw queues its own update.
    m_recordViewUpdateQueued = false;
    const std::shared_ptr<Record> &shown = m_follower.shownRecord();
    m_recordForm->showRecord(shown);
    // No shown record empties the views too: they never keep a record of data that is gone.
    // A per-sample record leaves them on the averaged record they show.
    if (!shown || (shown->head && !shown->head->perSample)) {
        for (RecordViews::RecordView *view : qAsConst(m_recordViews)) {
            view->showRecord(shown);
        }
    }
}

void MainWindowBase::setFollowLast(bool b)
{
    if (std::shared_ptr<Record> last = m_follower.setFollowing(b)) {
        showFollowedRecord(std::move(last));
    }
}

void MainWindowBase::implicitDisableFollowLast()
{
    m_followLastAction->setChecked(false);
}

void MainWindowBase::selectDatastore(int) {}

std::shared_ptr<Datastore> MainWindowBase::datastore(int)
{
    return {};
}

void MainWindowBase::jumpRecord(int cmd)
{
    if (std::shared_ptr<Record> next = m_follower.jump(cmd)) {
        showRecord(std::move(next));
    }
}

void MainWindowBase::fitTimescale()
{
    const std::shared_ptr<Datastore> &store = m_follower.datastore();
    if (!store || store->records.empty()) {
        return;
    }
    const auto &first = store->records.front()->head;
    const auto &last = store->records.back()->head;
    if (!first || !last) {
        return;
    }
    const boost::posix_time::ptime begin = first->beginTime;
    const boost::posix_time::ptime end = effectiveEnd(*last);
    if (begin != end) {
        m_browser->timeView()->fitIntoView(begin, end);
    }
}

void MainWindowBase::commentSelected(int index)
{
    if (!m_commentMap || index < 0 || index >= m_commentMap->keys().size()) {
        return;
    }
    const CommentMap::Key key = m_commentMap->keys().at(index);
    const std::shared_ptr<Datastore> store = datastore(key.variant);
    if (!store) {
        return;
    }
    const int recordIndex = store->indexOfTimes(key.begin, key.end);
    if (recordIndex < 0) {
        return;
    }
    const std::shared_ptr<Record> record = store->records.at(static_cast<std::size_t>(recordIndex));
    selectDatastore(key.variant);
    m_browser->selectRecord(record);
}

void MainWindowBase::removeOrphanedComments()
{
    if (!m_commentMap) {
        return;
    }
    const QList<CommentMap::Key> keys = m_commentMap->keys();
    for (const CommentMap::Key &key : keys) {
        const std::shared_ptr<Datastore> store = datastore(key.variant);
        if (!store || store->indexOfTimes(key.begin, key.end) < 0) {
            m_commentMap->forgetComment(key);
        }
    }
}

void MainWindowBase::setCommentMap(CommentMap *commentMap)
{
    m_commentMap = commentMap;
    m_recordForm->setCommentMap(commentMap);
    m_commentView->setCommentModel(commentMap ? commentMap->model() : nullptr);
}

// ---- Window setups and settings ----

QVariantMap MainWindowBase::saveWindowSetup()
{
    // Sections of the other program and of later versions survive.
    QVariantMap setup = m_lastWindowSetup;
    setup.insert(QStringLiteral("version"), WindowSetupFiles::kWindowSetupVersion);
    setup.insert(QStringLiteral("timeseries"), m_browser->saveViews());
    // The kinds the plots were arranged for: a kind the data brings later gets a plot where this
    // setup is restored, one the user chose not to plot does not.
    QStringList kinds;
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (kind) {
            kinds.append(kind->hash);
        }
    }
    kinds.sort();
    setup.insert(QStringLiteral("spectrumKinds"), kinds);
    setup.insert(QStringLiteral("electrometersview"), m_electrometersView->saveWindowSetup());
    setup.insert(QStringLiteral("diagnosticview"), m_diagnosticView->saveWindowSetup());
    setup.insert(QStringLiteral("electrometersplot"), m_electrometersPlot->saveWindowSetup());
    setup.insert(QStringLiteral("spectraView"), m_spectraView->saveWindowSetup());
    setup.insert(QStringLiteral("vargridview"), m_varGridView->saveWindowSetup());
    WindowSetupFiles::MainWindowSection mainWindow;
    mainWindow.geometry = saveGeometry();
    mainWindow.state = saveState(WindowSetupFiles::kWindowSetupVersion);
    mainWindow.maximized = isMaximized();
    // A layout fitted to a smaller window is kept as it was arranged for the larger one.
    setup.insert(QStringLiteral("mainwindow"), m_unfittedMainWindow
                                                   ? *m_unfittedMainWindow
                                                   : WindowSetupFiles::toVariant(mainWindow));
    setup.insert(QStringLiteral("autosavesettings"), m_autosaveAction->isChecked());
    return setup;
}

void MainWindowBase::restoreWindowSetup(const QVariantMap &setup, int parts)
{
    m_lastWindowSetup = setup;
    if (WindowSetupFiles::isTooOld(setup)) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("User-interface configuration file is too old."));
        return;
    }
    if (parts & kTimeSeriesPart) {
        m_browser->restoreViews(setup.value(QStringLiteral("timeseries")));
        // A setup without plots (the built-in one) leaves the window to make its own.
        if (setup.contains(QStringLiteral("timeseries"))) {
            completeRestoredPlots(setup);
        }
    }
    if (parts & kRecordViewsPart) {
        m_electrometersView->restoreWindowSetup(setup.value(QStringLiteral("electrometersview")));
        m_diagnosticView->restoreWindowSetup(setup.value(QStringLiteral("diagnosticview")));
        m_electrometersPlot->restoreWindowSetup(setup.value(QStringLiteral("electrometersplot")));
        m_spectraView->restoreWindowSetup(setup.value(QStringLiteral("spectraView")));
        m_varGridView->restoreWindowSetup(setup.value(QStringLiteral("vargridview")));
    }
    const WindowSetupFiles::MainWindowSection mainWindow =
        WindowSetupFiles::mainWindowSection(setup);
    if (parts & kGeometryPart) {
        restoreGeometryOnScreen(mainWindow.geometry);
    }
    if (parts & kStatePart) {
        // The restored columns have widths of their own.
        m_unfittedMainWindow.reset();
        m_leftWidthBeforeShrink = 0;
        m_rightWidthBeforeShrink = 0;
        if (!restoreState(mainWindow.state, WindowSetupFiles::kWindowSetupVersion)) {
            m_logger.log(Log::Level::Debug, QStringLiteral("Failed to restore window state. "));
        }
    }
    if (parts & kAutosavePart) {
        m_autosaveAction->setChecked(WindowSetupFiles::autosave(setup));
    }
    if ((parts & kStatePart) && !m_restoringDefault) {
        // After the main-window layout has given the restored docks their place.
        m_layoutFitPending = true;
        QTimer::singleShot(0, this, &MainWindowBase::fitRestoredLayout);
    }
    // A new arrangement may have moved the log.
    m_logDock->scrollToBottom();
}

namespace {

// The hashes of the spectrum kinds a window setup was arranged for: those it lists (setups of
// this version), else those its plots name. Null when it names none: an arrangement without
// plots of spectra, which is left as it is.
std::optional<QSet<QString>> kindsKnownTo(const QVariantMap &setup)
{
    const QString listKey = QStringLiteral("spectrumKinds");
    if (setup.contains(listKey)) {
        const QStringList listed = setup.value(listKey).toStringList();
        return QSet<QString>(listed.begin(), listed.end());
    }
    QSet<QString> named;
    for (const QVariant &plot : setup.value(QStringLiteral("timeseries")).toList()) {
        const QVariantMap settings = plot.toMap().value(QStringLiteral("settings")).toMap();
        for (const char *key : {"spectra", "visibleSpectra"}) {
            const QStringList kinds = settings.value(QLatin1String(key)).toStringList();
            named.unite(QSet<QString>(kinds.begin(), kinds.end()));
        }
    }
    return named.isEmpty() ? std::nullopt : std::optional<QSet<QString>>(named);
}

} // namespace

void MainWindowBase::completeRestoredPlots(const QVariantMap &setup)
{
    const std::optional<QSet<QString>> known = kindsKnownTo(setup);
    const QSet<QString> shown = m_browser->kindsInSpectrograms();
    QSet<QString> unshown;
    QStringList names;
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (known && kind && !shown.contains(kind->hash) && !known->contains(kind->hash)) {
            unshown.insert(kind->hash);
            names.append(m_uiInfo->spectrumTitle(kind));
        }
    }
    QList<Tsb::SpectrogramView *> toFit;
    for (Tsb::View *view : m_browser->views()) {
        auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(view);
        if (spectrogram && !spectrogram->colorLimitsSetByHand()) {
            toFit.append(spectrogram);
        }
    }
    if (!unshown.isEmpty()) {
        const QList<Tsb::View *> added = m_browser->addSpectrogramsFor(unshown);
        for (Tsb::View *view : added) {
            toFit.append(qobject_cast<Tsb::SpectrogramView *>(view));
        }
        // Once laid out, the new ones share the height the others leave free, each at least
        // high enough to show its row names whole.
        QList<QPointer<Tsb::View>> guarded(added.begin(), added.end());
        QTimer::singleShot(0, m_browser, [browser = m_browser, guarded] {
            QList<Tsb::View *> alive;
            for (const QPointer<Tsb::View> &view : guarded) {
                if (view) {
                    alive.append(view);
                }
            }
            browser->shareFreeHeight(alive);
            // In sight, as a plot added by hand is: below a full column it would show only its
            // tool row.
            if (!alive.isEmpty()) {
                browser->ensureViewVisible(alive.first());
            }
        });
        m_logger.log(Log::Level::Info,
                     QStringLiteral("The window setup has no plot of %1: spectrograms added.")
                         .arg(names.join(QStringLiteral(", "))));
    }
    toFit.removeAll(nullptr);
    fitRestoredColorScales(toFit);
}

void MainWindowBase::fitRestoredColorScales(const QList<Tsb::SpectrogramView *> &spectrograms)
{
    for (Tsb::SpectrogramView *spectrogram : spectrograms) {
        spectrogram->fitOnceDataArrives();
    }
}

bool MainWindowBase::storeWindowSetupFile(const QString &path)
{
    return m_windowSetupFiles.write(path, saveWindowSetup());
}

bool MainWindowBase::restoreWindowSetupFile(const QString &path, int parts)
{
    QVariantMap setup;
    if (!m_windowSetupFiles.read(path, &setup)) {
        return false;
    }
    m_restoringDefault = path == kDefaultWindowSetup;
    restoreWindowSetup(setup, parts);
    m_restoringDefault = false;
    if (path == kDefaultWindowSetup && (parts & kStatePart)) {
        // Dock sizes of the built-in arrangement are relative to the window it opens in.
        arrangeDefaultDocks();
    }
    return true;
}

void MainWindowBase::storeWindowSetupFileLater(const QString &path)
{
    const QVariantMap setup = saveWindowSetup();
    StoredSetup &stored = m_storedSetups[path];
    stored.setup = setup;
    stored.store = ++m_setupStores;
    ++stored.writing;
    // Its failure is logged by the write itself: the window may have gone by then (a layout
    // stored as the program ends).
    Toval::FileJobs::post(
        this, windowSetupLane(path),
        [path, setup] {
            QString warning;
            if (!WindowSetupFiles::writeFile(path, setup, &warning)) {
                Log::Logger(Log::rootLogger(), QStringLiteral("gui"))
                    .log(Log::Level::Warning, warning);
            }
        },
        [this, path] { --m_storedSetups[path].writing; });
}

MainWindowBase::SetupStoreMark MainWindowBase::setupStoreMark() const
{
    SetupStoreMark mark;
    mark.stores = m_setupStores;
    for (auto it = m_storedSetups.cbegin(); it != m_storedSetups.cend(); ++it) {
        if (it->writing > 0) {
            mark.writing.insert(it.key());
        }
    }
    return mark;
}

const QVariantMap *MainWindowBase::setupStoredSince(const QString &path,
                                                    const SetupStoreMark &mark) const
{
    const auto stored = m_storedSetups.constFind(path);
    if (stored == m_storedSetups.cend() ||
        (stored->store <= mark.stores && !mark.writing.contains(path))) {
        return nullptr;
    }
    return &stored->setup;
}

void MainWindowBase::storeGuiNow()
{
    if (!m_windowSetupPath.isEmpty()) {
        storeWindowSetupFileLater(m_windowSetupPath);
    }
}

void MainWindowBase::storeGuiCopy()
{
    const QString path =
        askSaveFileName(tr("Backup window setup"), WindowSetupFiles::lastFolder(m_settings),
                        WindowSetupFiles::fileFilter());
    if (path.isEmpty()) {
        return;
    }
    WindowSetupFiles::setLastFolder(m_settings, path);
    // A copy only: autosave keeps writing to the setup's own file.
    storeWindowSetupFileLater(path);
}

QString MainWindowBase::windowSetupLane(const QString &path)
{
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

void MainWindowBase::restoreGuiAskFile()
{
    const QString path =
        askOpenFileName(tr("Restore window setup"), WindowSetupFiles::lastFolder(m_settings),
                        WindowSetupFiles::fileFilter());
    if (path.isEmpty()) {
        return;
    }
    WindowSetupFiles::setLastFolder(m_settings, path);
    // Read off the GUI thread, after what this window is still writing to the file; the layout
    // changes when it has answered.
    const quint64 request = ++m_restoreRequest;
    readWindowSetupLater(
        path, [this, request](const WindowSetupRead &found) { restoreAskedFile(request, found); });
}

void MainWindowBase::readWindowSetupLater(const QString &path,
                                          std::function<void(const WindowSetupRead &)> answer)
{
    Toval::FileJobs::post<WindowSetupRead>(
        this, windowSetupLane(path),
        [path] {
            WindowSetupRead found;
            found.read = WindowSetupFiles::readFile(path, &found.setup, &found.warning);
            found.missing = !found.read && !QFileInfo::exists(path);
            return found;
        },
        std::move(answer));
}

void MainWindowBase::restoreAskedFile(quint64 request, const WindowSetupRead &found)
{
    if (request != m_restoreRequest) {
        return;
    }
    // The file is read and checked before any plot goes, so a bad pick loses nothing.
    if (!found.read) {
        m_logger.log(Log::Level::Warning, found.warning);
        return;
    }
    const QVariantMap &setup = found.setup;
    if (WindowSetupFiles::isTooOld(setup)) {
        restoreWindowSetup(setup, kAllParts);
        return;
    }
    m_autosaveAction->setChecked(true);
    m_browser->deleteAllViews();
    restoreWindowSetup(setup, kAllParts);
}

void MainWindowBase::restoreDefaultGui()
{
    // A window too small to use or larger than its screen gets the default size as well.
    if (!isMaximized() && !isFullScreen() &&
        !WindowGeometry::fits(frameGeometry(), availableScreenGeometry())) {
        applyDefaultGeometry();
    }
    restoreWindowSetupFile(kDefaultWindowSetup, kDefaultLayoutParts);
}

void MainWindowBase::arrangeDefaultDocks()
{
    if (isVisible()) {
        arrangeDefaultDocksNow();
    } else {
        QTimer::singleShot(0, this, &MainWindowBase::arrangeDefaultDocksNow);
    }
}

QDockWidget *MainWindowBase::shownDockIn(Qt::DockWidgetArea area, QDockWidget *besides) const
{
    const QList<QDockWidget *> docks =
        findChildren<QDockWidget *>(QString(), Qt::FindDirectChildrenOnly);
    QDockWidget *first = nullptr;
    for (QDockWidget *dock : docks) {
        if (dock != besides && !dock->isHidden() && !dock->isFloating() &&
            dockWidgetArea(dock) == area && tabifiedDockWidgets(dock).indexOf(besides) < 0) {
            // A dock behind another tab of its group is parked outside the window with the size
            // it had when it was last in front: the column's width is the front dock's.
            if (dock->geometry().intersects(rect())) {
                return dock;
            }
            first = first ? first : dock;
        }
    }
    return first;
}

void MainWindowBase::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    if (!event->oldSize().isValid() || event->size().width() == event->oldSize().width()) {
        return;
    }
    // After the main-window layout has given the docks their place in the new size.
    if (event->size().width() < event->oldSize().width()) {
        QTimer::singleShot(0, this, &MainWindowBase::keepBrowserShare);
    } else {
        QTimer::singleShot(0, this, &MainWindowBase::widenNarrowedColumns);
    }
}

void MainWindowBase::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_layoutFitPending) {
        QTimer::singleShot(0, this, &MainWindowBase::fitRestoredLayout);
    }
}

void MainWindowBase::fitRestoredLayout()
{
    if (!m_layoutFitPending || !isVisible() || centralWidget() == nullptr) {
        return;
    }
    m_layoutFitPending = false;
    const int width = this->width();
    const bool twoColumnsInANarrowWindow = WindowGeometry::oneSideColumn(width) &&
                                           shownDockIn(Qt::LeftDockWidgetArea) != nullptr &&
                                           shownDockIn(Qt::RightDockWidgetArea) != nullptr;
    // Where the built-in arrangement itself leaves the browser less than its share (two
    // columns on a laptop screen), a layout whose browser is about as wide as that one's fits
    // too.
    const WindowGeometry::SideColumnWidths arranged = WindowGeometry::sideColumnWidths(
        width, leftColumnContentWidth(), shownDockIn(Qt::RightDockWidgetArea) != nullptr);
    const int separators =
        2 * style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, this);
    const int arrangedBrowser = width - arranged.left - arranged.right - separators;
    const int browser = centralWidget()->width();
    if (!twoColumnsInANarrowWindow && (WindowGeometry::browserKeepsShare(browser, width) ||
                                       browser * 100 >= arrangedBrowser * kLayoutFitPercent)) {
        return;
    }
    m_fittingLayout = true;
    arrangeDefaultDocksNow();
    m_fittingLayout = false;
    // The plots' heights of the larger screen come down too, once the docks have their place.
    QTimer::singleShot(0, m_browser, &Tsb::TimeSeriesBrowser::shrinkViewsToHeight);
    m_unfittedMainWindow = m_lastWindowSetup.value(QStringLiteral("mainwindow"));
    const QList<QDockWidget *> docks =
        findChildren<QDockWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QDockWidget *dock : docks) {
        connect(dock, &QDockWidget::dockLocationChanged, this, &MainWindowBase::docksArrangedByUser,
                Qt::UniqueConnection);
        connect(dock, &QDockWidget::topLevelChanged, this, &MainWindowBase::docksArrangedByUser,
                Qt::UniqueConnection);
    }
    const QString said =
        tr("The saved layout was made for a larger window and was fitted to this one. "
           "Window > Restore default layout gives the built-in arrangement.");
    m_logger.log(Log::Level::Notice, said);
    // The same said short enough for the status bar of a window on a 1024 px screen.
    showStatusMessage(tr("Layout fitted to this smaller window (Window > Restore default layout "
                         "gives the built-in one)."),
                      kLayoutNoticeMs);
}

void MainWindowBase::docksArrangedByUser()
{
    if (!m_fittingLayout) {
        m_unfittedMainWindow.reset();
    }
}

void MainWindowBase::keepBrowserShare()
{
    const int width = this->width();
    if (centralWidget() == nullptr ||
        WindowGeometry::browserKeepsShare(centralWidget()->width(), width)) {
        return;
    }
    // No wider than the default arrangement makes them at this width.
    const WindowGeometry::SideColumnWidths arranged = WindowGeometry::sideColumnWidths(
        width, leftColumnContentWidth(), shownDockIn(Qt::RightDockWidgetArea) != nullptr);
    QList<QDockWidget *> columns;
    QList<int> columnWidths;
    for (const auto &[area, most, before] :
         {std::make_tuple(Qt::LeftDockWidgetArea, arranged.left, &m_leftWidthBeforeShrink),
          std::make_tuple(Qt::RightDockWidgetArea, arranged.right, &m_rightWidthBeforeShrink)}) {
        QDockWidget *dock = shownDockIn(area);
        if (dock != nullptr && dock->width() > most) {
            // Over a shrink in several steps, the width before the first.
            *before = std::max(*before, dock->width());
            columns.append(dock);
            columnWidths.append(most);
        }
    }
    if (!columns.isEmpty()) {
        resizeDocks(columns, columnWidths, Qt::Horizontal);
    }
}

void MainWindowBase::widenNarrowedColumns()
{
    if (m_leftWidthBeforeShrink == 0 && m_rightWidthBeforeShrink == 0) {
        return;
    }
    const WindowGeometry::SideColumnWidths arranged = WindowGeometry::sideColumnWidths(
        width(), leftColumnContentWidth(), shownDockIn(Qt::RightDockWidgetArea) != nullptr);
    QList<QDockWidget *> columns;
    QList<int> columnWidths;
    for (const auto &[area, most, before] :
         {std::make_tuple(Qt::LeftDockWidgetArea, arranged.left, &m_leftWidthBeforeShrink),
          std::make_tuple(Qt::RightDockWidgetArea, arranged.right, &m_rightWidthBeforeShrink)}) {
        QDockWidget *dock = shownDockIn(area);
        if (dock == nullptr || *before == 0) {
            *before = 0;
            continue;
        }
        const int wanted = std::min(*before, most);
        if (dock->width() < wanted) {
            columns.append(dock);
            columnWidths.append(wanted);
        }
        if (wanted == *before) {
            *before = 0;
        }
    }
    if (!columns.isEmpty()) {
        resizeDocks(columns, columnWidths, Qt::Horizontal);
    }
}

void MainWindowBase::gatherSideDocksOnTheLeft()
{
    const auto dockedIn = [this](QDockWidget *dock, Qt::DockWidgetArea area) {
        return !dock->isHidden() && !dock->isFloating() && dockWidgetArea(dock) == area;
    };
    if (!dockedIn(m_diagnosticView, Qt::LeftDockWidgetArea) ||
        !dockedIn(m_logDock, Qt::BottomDockWidgetArea)) {
        return;
    }
    // They take the place of the record variable list below the electrometer docks.
    bool moved = false;
    for (QDockWidget *dock : {m_recordFormDock, static_cast<QDockWidget *>(m_spectraView)}) {
        if (dockedIn(dock, Qt::RightDockWidgetArea)) {
            tabifyDockWidget(m_diagnosticView, dock);
            moved = true;
        }
    }
    if (!moved) {
        return;
    }
    // The record variable list stays in this group: behind the log its least height (a few
    // rows to choose from) would set the bottom docks' height, which a low screen needs for the
    // plots.
    // The latest spectrum is what a user watches there.
    if (dockedIn(m_spectraView, Qt::LeftDockWidgetArea)) {
        m_spectraView->raise();
    }
}

int MainWindowBase::leftColumnContentWidth() const
{
    int width = 0;
    const QList<QDockWidget *> docks =
        findChildren<QDockWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QDockWidget *dock : docks) {
        if (dock->isHidden() || dock->isFloating() ||
            dockWidgetArea(dock) != Qt::LeftDockWidgetArea) {
            continue;
        }
        width = std::max(width, wholeTitleWidth(*dock));
        // The whole titles of its tab group, measured on a tab bar of its own: the window's tab
        // bars may not be laid out yet.
        QTabBar probe;
        probe.setFont(font());
        probe.setElideMode(Qt::ElideNone);
        probe.setShape(QTabBar::RoundedSouth);
        probe.addTab(dock->windowTitle());
        const QList<QDockWidget *> tabbed = tabifiedDockWidgets(dock);
        for (const QDockWidget *other : tabbed) {
            if (!other->isHidden()) {
                probe.addTab(other->windowTitle());
            }
        }
        if (probe.count() > 1) {
            width = std::max(width, WindowGeometry::tabGroupWidth(probe.sizeHint().width()));
        }
    }
    if (!m_electrometersView->isHidden() && !m_electrometersView->isFloating() &&
        dockWidgetArea(m_electrometersView) == Qt::LeftDockWidgetArea) {
        width = std::max(width, m_electrometersView->wholeTableWidth());
    }
    return width;
}

void MainWindowBase::arrangeDefaultDocksNow()
{
    m_leftWidthBeforeShrink = 0;
    m_rightWidthBeforeShrink = 0;
    const int width = this->width();
    const int height = this->height();
    if (WindowGeometry::oneSideColumn(width)) {
        gatherSideDocksOnTheLeft();
    }
    QList<QDockWidget *> columns;
    QList<int> columnWidths;
    const WindowGeometry::SideColumnWidths arranged = WindowGeometry::sideColumnWidths(
        width, leftColumnContentWidth(), shownDockIn(Qt::RightDockWidgetArea) != nullptr);
    if (QDockWidget *left = shownDockIn(Qt::LeftDockWidgetArea)) {
        columns.append(left);
        columnWidths.append(arranged.left);
    }
    if (QDockWidget *right = shownDockIn(Qt::RightDockWidgetArea)) {
        columns.append(right);
        columnWidths.append(arranged.right);
    }
    if (!columns.isEmpty()) {
        resizeDocks(columns, columnWidths, Qt::Horizontal);
    }
    // The form holds a few lines; the plot below it takes the rest of the column.
    if (!m_recordFormDock->isHidden() && !m_recordFormDock->isFloating() &&
        tabifiedDockWidgets(m_recordFormDock).isEmpty()) {
        if (QDockWidget *below = shownDockIn(dockWidgetArea(m_recordFormDock), m_recordFormDock)) {
            // The column the two share as laid out now; the window's height before it is.
            const int column = m_recordFormDock->height() + below->height();
            const int formHeight = WindowGeometry::recordFormHeight(
                m_recordFormDock->minimumSizeHint().height(),
                m_recordFormDock->fontMetrics().lineSpacing(), column > 0 ? column : height);
            resizeDocks({m_recordFormDock, below}, {formHeight, height - formHeight}, Qt::Vertical);
        }
    }
    if (QDockWidget *bottom = shownDockIn(Qt::BottomDockWidgetArea)) {
        resizeDocks({bottom}, {WindowGeometry::bottomDockHeight(height)}, Qt::Vertical);
    }
}

QRect MainWindowBase::availableScreenGeometry() const
{
    QScreen *shown = QGuiApplication::screenAt(frameGeometry().center());
    if (!shown) {
        shown = screen();
    }
    return shown ? shown->availableGeometry() : QRect();
}

void MainWindowBase::applyDefaultGeometry()
{
    const QRect available = availableScreenGeometry();
    if (!available.isValid()) {
        return;
    }
    setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
    setGeometry(WindowGeometry::defaultGeometry(available));
}

bool MainWindowBase::restoreGeometryOnScreen(const QByteArray &geometry)
{
    if (geometry.isEmpty()) {
        return false;
    }
    if (!restoreGeometry(geometry)) {
        // Saved on a screen of another size: Qt keeps none of it.
        m_logger.log(Log::Level::Debug, QStringLiteral("Failed to restore window geometry."));
        applyDefaultGeometry();
        return false;
    }
    if (!isMaximized() && !isFullScreen() &&
        !WindowGeometry::fits(frameGeometry(), availableScreenGeometry())) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Saved window geometry does not fit the screen; the window "
                                    "opens at its default size."));
        applyDefaultGeometry();
        return false;
    }
    return true;
}

void MainWindowBase::clearWindowSetup()
{
    m_autosaveAction->setChecked(true);
    m_browser->deleteAllViews();
}

QString MainWindowBase::askSaveFileName(const QString &title, const QString &folder,
                                        const QString &filter)
{
    return QFileDialog::getSaveFileName(this, title, folder, filter);
}

QString MainWindowBase::askOpenFileName(const QString &title, const QString &folder,
                                        const QString &filter)
{
    return QFileDialog::getOpenFileName(this, title, folder, filter);
}

void MainWindowBase::storeSettings()
{
    if (!m_settings) {
        return;
    }
    WindowSetupFiles::storeGeometry(*m_settings, saveGeometry());
}

void MainWindowBase::restoreSettings(bool restoreGeometryToo)
{
    if (m_settings) {
        WindowSetupFiles::discardOutdated(*m_settings);
        if (restoreGeometryToo) {
            restoreGeometryOnScreen(WindowSetupFiles::storedGeometry(*m_settings));
        }
    }
    setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
}

// ---- Inversion statistics ----

void MainWindowBase::showInversionStats()
{
    if (const std::shared_ptr<Datastore> &store = m_follower.datastore()) {
        m_logger.log(Log::Level::Info, inversionStatisticsReport(*store));
    }
}

#include "moc_mainwindowbase.cpp"
