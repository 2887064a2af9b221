/*
 * Shows a comment model through a sorting proxy and reports the row the user picks. Clicks and
 * activations arrive in itemActivated, moves of the current row in currentChanged, and both map
 * the proxy index back to the comment model before emitting. One click on a new row can thus
 * report it more than once, so receivers must accept repeats.
 */
#include "gui/common/comment_view.h"

#include <QHeaderView>
#include <QSortFilterProxyModel>

CommentView::CommentView(QWidget *parent)
    : QTreeView(parent), m_proxy(new QSortFilterProxyModel(this))
{
    m_proxy->setDynamicSortFilter(true);
    setModel(m_proxy);
    setRootIsDecorated(false);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setWordWrap(true);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    setSortingEnabled(true);
    connect(this, &QAbstractItemView::activated, this, &CommentView::itemActivated);
    connect(this, &QAbstractItemView::clicked, this, &CommentView::itemActivated);
}

void CommentView::setCommentModel(QAbstractItemModel *model)
{
    m_sourceModel = model;
    m_proxy->setSourceModel(model);
}

void CommentView::itemActivated(QModelIndex index)
{
    if (index.isValid()) {
        emit commentSelected(m_proxy->mapToSource(index).row());
    }
}

void CommentView::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    if (current.isValid()) {
        emit commentSelected(m_proxy->mapToSource(current).row());
    }
    QTreeView::currentChanged(current, previous);
}

void CommentView::rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end)
{
    // Cleared first, so the selection model does not move the current row onto a neighbour,
    // which would report a comment the user never picked.
    const QModelIndex current = currentIndex();
    // The range and the current index are both in proxy rows, so they compare directly. Clearing
    // reaches currentChanged with an invalid index, which emits nothing.
    if (current.isValid() && current.parent() == parent && current.row() >= start &&
        current.row() <= end) {
        selectionModel()->clearCurrentIndex();
    }
    QTreeView::rowsAboutToBeRemoved(parent, start, end);
}

#include "moc_comment_view.cpp"
