#pragma once

// The list of record comments beside the time-series browser.

#include <QModelIndex>
#include <QPointer>
#include <QTreeView>

class QAbstractItemModel;
class QSortFilterProxyModel;

// A flat, sortable view over the comment model; picking a comment (click, activation or moving
// the current row) reports its row in the comment model, whatever the sort order on screen.
class CommentView : public QTreeView
{
    Q_OBJECT

public:
    explicit CommentView(QWidget *parent = nullptr);

    // A null model empties the view.
    void setCommentModel(QAbstractItemModel *model);

signals:
    void commentSelected(int index);

public slots:
    void itemActivated(QModelIndex index);

protected:
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;
    void rowsAboutToBeRemoved(const QModelIndex &parent, int start, int end) override;

private:
    // Owned by the comment map.
    QPointer<QAbstractItemModel> m_sourceModel;
    QSortFilterProxyModel *m_proxy = nullptr; // child of this view
};
