#include "gui/common/mainwindowbase.h"

#include "gui/common/comment_view.h"
#include "gui/common/following/comment_records.h"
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
#include <utility>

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
    // The span on screen, where the keys start while no record has been chosen.
    const Tsb::TimeView *view = m_browser->timeView();
    const TimeScale scale = view->timeScale();
    std::int64_t beginUs = 0;
    std::int64_t endUs = -1;
    if (scale.isValid()) {
        beginUs = microsSinceEpoch(scale.timeAt(0));
        endUs = microsSinceEpoch(scale.timeAt(view->contentsRect().width()));
    }
    if (std::shared_ptr<Record> next = m_follower.jump(cmd, beginUs, endUs)) {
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
    if (!m_commentMap) {
        return;
    }
    const CommentedRecord found =
        commentedRecord(*m_commentMap, index, [this](int variant) { return datastore(variant); });
    if (found.record) {
        selectDatastore(found.variant);
        m_browser->selectRecord(found.record);
    }
}

void MainWindowBase::removeOrphanedComments()
{
    if (m_commentMap) {
        forgetOrphanedComments(*m_commentMap, [this](int variant) { return datastore(variant); });
    }
}

void MainWindowBase::setCommentMap(CommentMap *commentMap)
{
    m_commentMap = commentMap;
    m_recordForm->setCommentMap(commentMap);
    m_commentView->setCommentModel(commentMap ? commentMap->model() : nullptr);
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

bool MainWindowBase::event(QEvent *event)
{
    // The window itself gets the presses on the separators between its docks, and moves them.
    if (event->type() == QEvent::MouseButtonPress && m_unfittedMainWindow) {
        m_stateAtPress = saveState();
    }
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::MouseButtonRelease && !m_stateAtPress.isEmpty() &&
        std::exchange(m_stateAtPress, QByteArray()) != saveState()) {
        docksArrangedByUser();
    }
    return handled;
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
        // Docks a lower or narrower window squeezed to fit are no choice of the user's: until
        // the user arranges them, the layout is saved as it was arranged, and a larger window
        // opens it so again.
        const QSize arrangedIn = WindowSetupFiles::mainWindowSection(m_lastWindowSetup).size;
        if (arrangedIn.isValid() &&
            (arrangedIn.width() > width || arrangedIn.height() > this->height())) {
            m_unfittedMainWindow = m_lastWindowSetup.value(QStringLiteral("mainwindow"));
            m_unfittedPlotHeights.clear();
            watchDocksArrangedByUser();
        }
        return;
    }
    m_fittingLayout = true;
    arrangeDefaultDocksNow();
    m_fittingLayout = false;
    // The plots' heights of the larger screen come down too, once the docks have their place.
    QTimer::singleShot(0, m_browser, &Tsb::TimeSeriesBrowser::shrinkViewsToHeight);
    m_unfittedMainWindow = m_lastWindowSetup.value(QStringLiteral("mainwindow"));
    m_unfittedPlotHeights.clear();
    for (const QVariant &plot : m_lastWindowSetup.value(QStringLiteral("timeseries")).toList()) {
        const QVariantMap map = plot.toMap();
        const QVariant height = map.value(QStringLiteral("settings")).toMap().value(kPlotHeightKey);
        m_unfittedPlotHeights.append(
            {map.value(QStringLiteral("type")).toString(), height.isValid() ? height.toInt() : -1});
    }
    watchDocksArrangedByUser();
    const QString said =
        tr("The saved layout was made for a larger window and was fitted to this one. "
           "Window > Restore default layout gives the built-in arrangement.");
    m_logger.log(Log::Level::Notice, said);
    // The same said short enough for the status bar of a window on a 1024 px screen.
    showStatusMessage(tr("Layout fitted to this smaller window (Window > Restore default layout "
                         "gives the built-in one)."),
                      kLayoutNoticeMs);
}

void MainWindowBase::watchDocksArrangedByUser()
{
    const QList<QDockWidget *> docks =
        findChildren<QDockWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QDockWidget *dock : docks) {
        connect(dock, &QDockWidget::dockLocationChanged, this, &MainWindowBase::docksArrangedByUser,
                Qt::UniqueConnection);
        connect(dock, &QDockWidget::topLevelChanged, this, &MainWindowBase::docksArrangedByUser,
                Qt::UniqueConnection);
    }
}

void MainWindowBase::arrangeBuiltInDocks(bool growPlots)
{
    if (isVisible()) {
        arrangeBuiltInDocksNow(growPlots);
    } else {
        QTimer::singleShot(0, this, [this, growPlots] { arrangeBuiltInDocksNow(growPlots); });
    }
}

void MainWindowBase::arrangeBuiltInDocksNow(bool growPlots)
{
    m_fittingLayout = true;
    arrangeDefaultDocksNow();
    m_fittingLayout = false;
    if (growPlots) {
        // Once the docks have their place, the browser's height is known.
        QTimer::singleShot(0, m_browser, &Tsb::TimeSeriesBrowser::fitViewsToHeight);
    }
    if (WindowGeometry::oneSideColumn(width())) {
        // Fitted to this narrow window as a larger layout would be: what is saved is the
        // built-in arrangement, which a larger screen arranges for itself, never this fit.
        m_unfittedMainWindow = builtInMainWindowSection();
        m_unfittedPlotHeights.clear();
        watchDocksArrangedByUser();
    }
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

// ---- Inversion statistics ----

void MainWindowBase::showInversionStats()
{
    if (const std::shared_ptr<Datastore> &store = m_follower.datastore()) {
        m_logger.log(Log::Level::Info, inversionStatisticsReport(*store));
    }
}

#include "moc_mainwindowbase.cpp"
