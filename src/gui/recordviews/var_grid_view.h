#pragma once

// The "Record variables" dock: the shown record's parameters laid out by one of the instrument
// package's variable-grid layouts, chosen from the dock's context menu.

#include "gui/recordviews/record_view.h"

#include <QVariant>
#include <QVector>

class QAction;
class QActionGroup;
class QItemSelectionModel;
class QModelIndex;
class QTableView;
class VarGridViewModel;

namespace Spectrometer {
struct RecordMetadata;
}

namespace RecordViews {

class VarGridView final : public RecordView
{
    Q_OBJECT

public:
    VarGridView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent = nullptr,
                Qt::WindowFlags flags = Qt::WindowFlags());

    // Applies the layout at that index of the description; nothing when it is the applied one
    // or there is none.
    void selectLayout(int index);

    // {"selected_layout": name of the layout chosen last}.
    [[nodiscard]] QVariant saveWindowSetup() const;
    void restoreWindowSetup(const QVariant &setup);

    [[nodiscard]] QTableView *tableView() const { return m_tableView; }
    [[nodiscard]] VarGridViewModel *model() const { return m_model; }
    [[nodiscard]] const QVector<QAction *> &layoutActions() const { return m_layoutActions; }
    [[nodiscard]] int currentLayoutIndex() const { return m_currentLayoutIndex; }

public slots:
    void updateSetup() override;
    // Asks the time-series browser for a plot of each of the cell's variables.
    void activateParameter(const QModelIndex &index);
    void layoutActionTriggered(QAction *action);

protected:
    void updateView(std::shared_ptr<Record> record) override;

private:
    QTableView *m_tableView = nullptr;
    VarGridViewModel *m_model = nullptr; // child of the view
    QItemSelectionModel *m_selectionModel = nullptr;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    QActionGroup *m_layoutGroup = nullptr;
    QVector<QAction *> m_layoutActions;
    int m_currentLayoutIndex = 0;
    QString m_selectedLayoutName;
};

} // namespace RecordViews
