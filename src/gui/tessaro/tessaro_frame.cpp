/*
 * Builds the window's frame in steps that extend those of the base class: each override runs the
 * base step first and then adds its own part. createActions has to come before the menus and the
 * tool bar, which take their entries from m_actions. The diagnostic dock must exist before
 * createMenus and the browser before createToolBars. The actions that drive the instrument are
 * created here but connected to the controller in connectController.
 */
#include "gui/tessaro/tessaro_main_window.h"

#include "gui/tessaro/setup_dialogs.h"
#include "gui/tessaro/tessaro_actions.h"
#include "gui/common/diagnosticstatus.h"
#include "gui/icons/icons.h"
#include "gui/tsb/header.h"
#include "gui/tsb/time_series_browser.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <utility>

// The measurement window's frame: its actions, menus, tool bar, docks and the store selector
// beside the time axis.

void TessaroMainWindow::fitStoreSelectorCell(Tsb::Header *header, const QComboBox &selector)
{
    constexpr int kStoreSelectorMinWidth = 100;
    // A selector that asks for 60 pixels gets a cell of 100, one that asks for 180 gets 180, so an
    // empty selector keeps a usable width.
    header->setLeftPaneMinimumWidth(std::max(kStoreSelectorMinWidth, selector.sizeHint().width()));
}

void TessaroMainWindow::createActions()
{
    MainWindowBase::createActions();
    m_actions = std::make_unique<TessaroActions>(this);
    // Pairs of an action and the slot it runs. The slots take no argument, so the checked flag of
    // triggered is dropped.
    const std::pair<QAction *, void (TessaroMainWindow::*)()> opens[] = {
        {m_actions->newSetup, &TessaroMainWindow::newConfiguration},
        {m_actions->openSetup, &TessaroMainWindow::selectConfigurationFile},
        {m_actions->lumivue, &TessaroMainWindow::runLumivue},
        {m_actions->shortcut, &TessaroMainWindow::createShortcut},
    };
    for (const auto &[action, open] : opens) {
        connect(action, &QAction::triggered, this, open);
    }
    // These go straight to m_dialogs, which needs no file name or question from the window first.
    const std::pair<QAction *, void (SetupDialogs::*)()> shows[] = {
        {m_actions->info, &SetupDialogs::showInfo},
        {m_actions->parameters, &SetupDialogs::showParameters},
        {m_actions->liveSetup, &SetupDialogs::showLive},
        {m_actions->modifySetup, &SetupDialogs::showLoaded},
    };
    for (const auto &[action, show] : shows) {
        connect(action, &QAction::triggered, &m_dialogs, show);
    }
    connect(m_actions->advanced, &QAction::toggled, this, &TessaroMainWindow::showAdvancedControls);
    // A menu also reports the actions triggered in its submenus. One connection thus covers the
    // duration entries, which are replaced with each setup.
    connect(m_actions->singleModeMenu, &QMenu::triggered, this,
            &TessaroMainWindow::singleOpmodeChosen);
}

void TessaroMainWindow::createMenus()
{
    MainWindowBase::createMenus();

    // The first entry that the base class put into the File menu; the new ones go in front of it.
    // If there were none, value(0) would give null and the entries would be appended.
    QAction *quit = m_fileMenu->actions().value(0);
    m_fileMenu->insertActions(quit,
                              {m_actions->newSetup, m_actions->openSetup, m_actions->modifySetup});
    m_fileMenu->insertSeparator(quit);
    m_fileMenu->insertActions(quit, {m_actions->liveSetup, m_actions->parameters, m_actions->info,
                                     m_actions->lumivue, m_actions->shortcut});
    m_fileMenu->insertSeparator(quit);

    m_viewMenu->insertAction(m_viewMenuSeparator, m_diagnosticStatus->toggleViewAction());

    // Inserting before the View menu's action puts the control menu to its left in the menu bar.
    menuBar()->insertMenu(m_viewMenu->menuAction(), m_actions->makeControlMenu(this));
}

void TessaroMainWindow::createToolBars()
{
    MainWindowBase::createToolBars();
    m_toolBar->addAction(m_actions->start);
    m_toolBar->addAction(m_actions->stop);
    m_toolBar->addAction(m_actions->runSingle);
    // The tool bar makes the button itself, so it has to be fetched back. With InstantPopup a
    // click opens the duration menu and does not toggle the checkable action.
    if (auto *button =
            qobject_cast<QToolButton *>(m_toolBar->widgetForAction(m_actions->runSingle))) {
        button->setPopupMode(QToolButton::InstantPopup);
    }
    m_toolBar->addAction(m_actions->liveSetup);
    m_toolBar->addAction(m_actions->parameters);
    m_toolBar->addSeparator();

    auto *addPlot = new QToolButton(m_toolBar);
    addPlot->setIcon(loadIcon(QStringLiteral("add-plot")));
    addPlot->setText(tr("Add plot"));
    addPlot->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addPlot->setPopupMode(QToolButton::InstantPopup);
    m_addPlotMenu = new QMenu(addPlot);
    // The menu offers the browser's own actions, so choosing a plot type is handled there.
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
    // The index passed on is used as the store's number. Code that fills or empties the selector
    // blocks this signal, so that stores are not selected along the way.
    connect(m_storeSelector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &TessaroMainWindow::selectDatastore);
    // Sized here for the empty selector and again after each load and unload, when the titles have
    // changed.
    fitStoreSelectorCell(m_browser->header(), *m_storeSelector);
    QWidget *cell = m_browser->header()->leftPane();
    auto *layout = new QHBoxLayout(cell);
    // The cell's minimum width is worked out from the selector alone, so margins or spacing would
    // take room from it.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_storeSelector);
}
