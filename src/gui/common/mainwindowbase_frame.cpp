/*
 * Creates the docks, actions, menus, tool bar and record shortcuts of the window and connects them
 * to its slots. The steps build on each other through the member pointers they fill: the actions
 * need the display name and an existing browser, the browser's header and the menus need the
 * actions, and the menus also need the docks for their toggle actions. User input runs from a
 * shortcut, action or form signal to a slot of the window, except that following the current
 * moment goes straight to the time view. Menus and header share the same QAction objects, so one
 * checked state serves both.
 */
#include "gui/common/mainwindowbase.h"

#include "gui/common/comment_view.h"
#include "gui/common/diagnosticstatus.h"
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
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"

#include "gui/icons/icons.h"

#include <QAction>
#include <QDockWidget>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QToolBar>

// The frame's parts: the log dock, the record shortcuts, the actions, the docks of the record
// views, the menus and the tool bar, made in the order initGui calls them.

void MainWindowBase::createLogDock()
{
    m_logDock = new LogDock(this);
    m_logDock->setWindowTitle(tr("Log"));
    // QMainWindow's saved state identifies docks by object name, not by title. With another name,
    // the position in layouts saved earlier would no longer be found for this dock.
    m_logDock->setObjectName(QStringLiteral("logDock"));
    m_logDock->toggleViewAction()->setIcon(loadIcon(QStringLiteral("log")));
    // Entries come from every thread; without the type they would be dropped.
    Log::registerMetaType();
    // Two receivers for the same entries: the dock lists them, while the window's own addLogEntry
    // decides whether an entry must bring the dock to the front.
    Log::rootLogger()->connectQueued(m_logDock, &LogDock::addEntry);
    Log::rootLogger()->connectQueued(this, &MainWindowBase::addLogEntry);
}

// Binds the arrow keys to RecordFollower jump commands, all through the one slot jumpRecord.
// Ctrl+Right, for example, takes the fourth row and calls jumpRecord with kNextInOpmode, while
// Right alone steps with kNextRecord.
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
        // The key works wherever the focus is within the active window, unless the focused widget
        // claims it for itself.
        shortcut->setContext(Qt::WindowShortcut);
        // Copied by value into the lambda, because the table is local and is gone by the time a
        // key is pressed.
        const int command = entry.command;
        connect(shortcut, &QShortcut::activated, this, [this, command] { jumpRecord(command); });
    }
}

void MainWindowBase::createActions()
{
    m_aboutAction = new QAction(tr("About %1...").arg(m_displayName), this);
    connect(m_aboutAction, &QAction::triggered, this, &MainWindowBase::showAboutBox);

    m_followLastAction =
        new QAction(loadIcon(QStringLiteral("go-last")), tr("Select latest record"), this);
    // Menus show the action's text; a tool button that displays text uses this shorter icon text
    // instead.
    m_followLastAction->setIconText(tr("Latest record"));
    m_followLastAction->setShortcut(QKeySequence(Qt::Key_End));
    m_followLastAction->setCheckable(true);
    m_followLastAction->setChecked(false);
    connect(m_followLastAction, &QAction::toggled, this, &MainWindowBase::setFollowLast);

    Tsb::TimeView *timeView = m_browser->timeView();
    m_followNowAction = new QAction(tr("Follow current moment"), this);
    m_followNowAction->setIconText(tr("Time flies"));
    m_followNowAction->setCheckable(true);
    // The initial state is taken from the time view before toggled is connected, so this does not
    // call back into setFollowNow.
    m_followNowAction->setChecked(timeView->followNow());
    connect(m_followNowAction, &QAction::toggled, timeView, &Tsb::TimeView::setFollowNow);
    // The two connections keep action and view in step in both directions. They do not loop: a
    // click gives toggled(true), setFollowNow(true) and perhaps followNowChanged(true), but
    // setChecked(true) on an action already checked emits nothing.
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

// Must run after createActions, since it hands over the action pointers made there.
void MainWindowBase::addTimeViewActions()
{
    m_browser->header()->addAction(m_fitTimescaleAction);
    m_browser->header()->addAction(m_followLastAction);
}

// Creates the docks first and places them at the end, where the sequence of calls defines the
// built-in arrangement. The log dock is not made here but takes part in the placing, so
// createLogDock has to come before.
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
    // The selected record is held while the user edits it in the form, and released once editing
    // ends.
    connect(m_recordForm, &RecordForm::editStarted, this, &MainWindowBase::disableRecordChange);
    connect(m_recordForm, &RecordForm::editEnded, this, &MainWindowBase::enableRecordChange);

    // Common setup of a record view: name, optional icon (null leaves the toggle action without
    // one), hidden at first. It also appends to m_recordViews, so the order of the calls below is
    // the order of that list.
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
    // Undoes the hide in setUpView, the only record view for which this is done. While the window
    // itself is not shown, this just marks the view to appear together with it.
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

    // Hidden docks are placed as well, so that switching one on later opens it at its place. Left:
    // electrometers above diagnostics; right: the record form above the spectra; bottom: one tab
    // group around the log.
    addDockWidget(Qt::LeftDockWidgetArea, m_electrometersView);
    splitDockWidget(m_electrometersView, m_diagnosticView, Qt::Vertical);
    addDockWidget(Qt::RightDockWidgetArea, m_recordFormDock);
    splitDockWidget(m_recordFormDock, m_spectraView, Qt::Vertical);
    addDockWidget(Qt::BottomDockWidgetArea, m_logDock);
    tabifyDockWidget(m_logDock, m_commentDock);
    tabifyDockWidget(m_logDock, m_reportView);
    tabifyDockWidget(m_logDock, m_varGridView);
    // Has to follow the vertical split of the left column: splitting a dock that is already tabbed
    // would add the diagnostic view as another tab instead of below it.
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
    // A scheme that already has Ctrl+Q keeps its list unchanged, so the key is not bound twice; an
    // empty list becomes just Ctrl+Q.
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
    // The menu takes the actions the browser has at this moment; ones it creates later are not
    // added by this call.
    timeseries->addActions(m_browser->addPlotActions());
    timeseries->addSeparator();
    timeseries->addActions(m_browser->plotActions());

    m_viewMenu = menuBar()->addMenu(tr("&View"));
    m_viewMenu->addAction(m_logDock->toggleViewAction());
    m_viewMenu->addAction(m_commentDock->toggleViewAction());
    // Kept in a member, so a derived window can insert its own entries before this point of the
    // menu.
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
    // Tool bars, like docks, are found by object name when a saved window state is restored.
    m_toolBar->setObjectName(QStringLiteral("toolBar"));
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
}
