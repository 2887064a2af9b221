#pragma once

// Which titles of a main window's docks the user sees cut: on their tab bars and on their title
// bars, measured against the room the style leaves for the text.

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDockWidget>
#include <QMainWindow>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionDockWidget>
#include <QStyleOptionTab>
#include <QTabBar>

#include <algorithm>

struct DockTabs
{
    QStringList titles; // of every tab on a visible tab bar, sorted
    QStringList elided; // those the tab bar cannot show whole, sorted
};

inline DockTabs dockTabs(const QMainWindow &window)
{
    DockTabs tabs;
    for (QTabBar *bar : window.findChildren<QTabBar *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!bar->isVisible()) {
            continue;
        }
        for (int i = 0; i < bar->count(); ++i) {
            // The room the style leaves for the title inside the tab, as the tab bar paints it.
            QStyleOptionTab option;
            option.initFrom(bar);
            option.rect = bar->tabRect(i);
            option.shape = bar->shape();
            option.documentMode = bar->documentMode();
            option.text = bar->tabText(i);
            option.icon = bar->tabIcon(i);
            option.iconSize = bar->iconSize();
            const QRect textRect =
                bar->style()->subElementRect(QStyle::SE_TabBarTabText, &option, bar);
            tabs.titles << option.text;
            if (bar->fontMetrics().horizontalAdvance(option.text) > textRect.width() ||
                !bar->rect().contains(option.rect)) {
                tabs.elided << option.text;
            }
        }
    }
    tabs.titles.sort();
    tabs.elided.sort();
    return tabs;
}

// The titles of the window's docked docks that their title bars cannot show whole. Each dock
// of a tab group is raised in turn, so a title behind another tab counts as well.
inline QStringList elidedDockTitles(QMainWindow &window)
{
    QStringList elided;
    for (QDockWidget *dock :
         window.findChildren<QDockWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (dock->isHidden() || dock->isFloating()) {
            continue;
        }
        dock->raise();
        QCoreApplication::processEvents();
        // The title bar spans the docked dock's width with its buttons at the end.
        const auto *close =
            dock->findChild<QAbstractButton *>(QStringLiteral("qt_dockwidget_closebutton"));
        QStyleOptionDockWidget option;
        option.initFrom(dock);
        option.rect = QRect(0, 0, dock->width(),
                            std::max(close ? close->height() : 0, dock->fontMetrics().height()));
        option.title = dock->windowTitle();
        option.closable = dock->features().testFlag(QDockWidget::DockWidgetClosable);
        option.movable = dock->features().testFlag(QDockWidget::DockWidgetMovable);
        option.floatable = dock->features().testFlag(QDockWidget::DockWidgetFloatable);
        const QRect text =
            dock->style()->subElementRect(QStyle::SE_DockWidgetTitleBarText, &option, dock);
        if (dock->fontMetrics().horizontalAdvance(option.title) > text.width()) {
            elided << option.title;
        }
    }
    elided.sort();
    return elided;
}
