/*
 * Builds the viewer's own actions and places them in the menus and tool bar the base class has
 * made, then adds the rate label and the handling of termination signals. Each create method calls
 * its base version first and adds to the result. createActions has to run before createMenus and
 * createToolBars, which insert the action pointers it sets. Afterwards the enabled states follow
 * the data: setDataActionsEnabled switches them when data is installed or closed, and the start
 * and end of a reinversion adjust them in between.
 */
#include "gui/lumivue/lumivue_main_window.h"

#include "gui/icons/icons.h"
#include "gui/tsb/time_series_browser.h"

#include "data/store/ui_info.h"
#include "toval/termination_signals.h"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>

// The viewer window's frame: its actions, menus, tool bar and status label, and the signals that
// close it.

void LumivueMainWindow::createActions()
{
    MainWindowBase::createActions();
    // An empty icon name gives a text-only action. The window is the parent and so deletes the
    // actions.
    const auto makeAction = [this](const QString &text, const QString &icon) {
        auto *action =
            icon.isEmpty() ? new QAction(text, this) : new QAction(loadIcon(icon), text, this);
        return action;
    };
    m_openFolderAction = makeAction(tr("Open data folder..."), QStringLiteral("open-folder"));
    m_openFolderAction->setIconText(tr("Open folder"));
    m_openFolderAction->setShortcut(QKeySequence::Open);
    // showDataDirChoice is overloaded; qOverload<> picks the one without arguments, which starts
    // from the choice stored in the settings.
    connect(m_openFolderAction, &QAction::triggered, this,
            qOverload<>(&LumivueMainWindow::showDataDirChoice));
    m_pickFilesAction =
        makeAction(tr("Manually select data files..."), QStringLiteral("open-many-files"));
    m_pickFilesAction->setIconText(tr("Manually select files"));
    connect(m_pickFilesAction, &QAction::triggered, this, &LumivueMainWindow::showDataFileChoice);
    m_reinvertAction = makeAction(tr("Reinvert..."), QStringLiteral("reinvert"));
    connect(m_reinvertAction, &QAction::triggered, this, &LumivueMainWindow::reinvert);
    m_cancelReinversionAction = makeAction(tr("Cancel reinversion"), QString());
    connect(m_cancelReinversionAction, &QAction::triggered, this,
            &LumivueMainWindow::cancelReinvert);
    m_saveDataAction = makeAction(tr("Save data..."), QStringLiteral("save-data"));
    connect(m_saveDataAction, &QAction::triggered, this, &LumivueMainWindow::saveData);
    m_exportDataAction = makeAction(tr("Export data..."), QStringLiteral("export-data"));
    connect(m_exportDataAction, &QAction::triggered, this, &LumivueMainWindow::showExportData);
    m_spectraInfoAction = makeAction(tr("Spectra info"), QStringLiteral("measurement-info"));
    m_spectraInfoAction->setIconText(tr("Spectra"));
    connect(m_spectraInfoAction, &QAction::triggered, this, &LumivueMainWindow::showInfoWindow);

    // These need loaded data, or for the cancel action a running reinversion, and neither exists
    // yet.
    for (QAction *action :
         {m_reinvertAction, m_cancelReinversionAction, m_saveDataAction, m_exportDataAction}) {
        action->setEnabled(false);
    }
    m_followLastAction->setVisible(false);
    connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &LumivueMainWindow::uiSetupUpdated);
}

void LumivueMainWindow::createMenus()
{
    MainWindowBase::createMenus();
    m_spectraMenu = new QMenu(tr("Spectra"), this);
    const QList<QAction *> bar = menuBar()->actions();
    // Puts the menu in second place: File, View, Help becomes File, Spectra, View, Help. With
    // fewer than two menus the null position appends it.
    menuBar()->insertMenu(bar.size() > 1 ? bar.at(1) : nullptr, m_spectraMenu);
    m_spectraMenu->addAction(m_reinvertAction);
    m_spectraMenu->addAction(m_cancelReinversionAction);
    m_spectraMenu->addAction(m_inversionStatsAction);

    // Taken before anything is inserted. Each insertion lands directly before this entry, so the
    // new ones end up in call order above the old ones; in an empty menu the null position appends
    // them.
    QAction *first = m_fileMenu->actions().value(0);
    m_fileMenu->insertAction(first, m_openFolderAction);
    m_fileMenu->insertAction(first, m_pickFilesAction);
    m_fileMenu->insertSeparator(first);
    m_fileMenu->insertAction(first, m_exportDataAction);
    m_fileMenu->insertAction(first, m_saveDataAction);
    m_fileMenu->insertSeparator(first);
}

void LumivueMainWindow::createToolBars()
{
    MainWindowBase::createToolBars();
    QAction *first = m_toolBar->actions().value(0);
    m_toolBar->insertActions(first, {m_openFolderAction, m_spectraInfoAction, m_reinvertAction,
                                     m_saveDataAction, m_exportDataAction});
    // The separator divides the new actions from the existing ones, so an empty bar gets none.
    if (first) {
        m_toolBar->insertSeparator(first);
    }
    m_toolBar->addSeparator();
    auto *addPlot = new QToolButton(m_toolBar);
    addPlot->setText(tr("Add plot"));
    addPlot->setIcon(loadIcon(QStringLiteral("add-plot")));
    addPlot->setPopupMode(QToolButton::InstantPopup);
    addPlot->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto *menu = new QMenu(addPlot);
    // The menu takes the actions the browser offers at this moment, so the browser must exist by
    // now. Adding them does not transfer ownership.
    menu->addActions(m_browser->addPlotActions());
    addPlot->setMenu(menu);
    m_toolBar->addWidget(addPlot);
}

void LumivueMainWindow::createStatusLabel()
{
    m_rateLabel = new QLabel(statusBar());
    m_rateLabel->setSizePolicy(QSizePolicy::Maximum, m_rateLabel->sizePolicy().verticalPolicy());
    m_rateLabel->setAlignment(Qt::AlignRight | Qt::AlignHCenter | Qt::AlignVCenter);
    // Reserves room for a four-digit rate, so that going from 5 to 1500 records/s does not shift
    // the status bar.
    m_rateLabel->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("0000 records/s")));
    m_rateLabel->setToolTip(
        tr("Data inversion rate in records per second\n(optionally also inversion queue length)"));
    statusBar()->addPermanentWidget(m_rateLabel, 1);
}

// Ends the room for messages 2 pixels left of the visible rate label: with a base limit of 900 and
// the label at x = 780 the result is 778. The base limit must be in status bar coordinates, as x()
// is.
int LumivueMainWindow::statusMessageRight() const
{
    const int right = MainWindowBase::statusMessageRight();
    return m_rateLabel && m_rateLabel->isVisible() ? std::min(right, m_rateLabel->x() - 2) : right;
}

void LumivueMainWindow::installTerminationSignals()
{
    if (Toval::TerminationSignals *termination = Toval::TerminationSignals::instance()) {
        // The unique connection keeps a repeated call from closing the window twice per signal.
        connect(termination, &Toval::TerminationSignals::received, this,
                &LumivueMainWindow::handleTerminationSignal, Qt::UniqueConnection);
    } else {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Termination signals cannot be caught; a stopped viewer "
                                    "stores no layout."));
    }
}

void LumivueMainWindow::handleTerminationSignal(int signalNumber)
{
    m_logger.log(Log::Level::Info,
                 QStringLiteral("Shutdown requested (signal %1).").arg(signalNumber));
    // An open dialog ends first; the window closes once its loop has returned.
    if (QWidget *modal = QApplication::activeModalWidget()) {
        modal->close();
    }
    // Bound to this window, the timer does not fire if the window is destroyed first.
    QTimer::singleShot(0, this, &QWidget::close);
}

void LumivueMainWindow::setDataActionsEnabled(bool enabled)
{
    m_spectraInfoAction->setEnabled(enabled);
    m_reinvertAction->setEnabled(enabled);
    m_saveDataAction->setEnabled(enabled);
    m_exportDataAction->setEnabled(enabled);
    // Off in both cases: data that has just been installed or closed has no reinversion running.
    // startReinversion turns it on.
    m_cancelReinversionAction->setEnabled(false);
}
