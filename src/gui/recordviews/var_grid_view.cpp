/*
 * Shows the current record in a table whose layout is picked from the context menu. updateSetup
 * builds one checkable action per layout of the description and then applies the remembered one
 * through selectLayout, which hands the layout to the model and sets the column widths. Menu
 * clicks and restored window setups end in selectLayout as well. Records arrive through
 * updateView, which passes them to the model and widens columns where needed. The chosen layout is
 * remembered by name, since its index may differ in the next description.
 */
#include "gui/recordviews/var_grid_view.h"

#include "gui/recordviews/var_grid_view_model.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include <QAction>
#include <QActionGroup>
#include <QFontMetrics>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QTableView>
#include <QVBoxLayout>

namespace RecordViews {

VarGridView::VarGridView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent, Qt::WindowFlags flags)
    : RecordView(std::move(uiInfo), parent, flags), m_model(new VarGridViewModel(this))
{
    setWindowTitle(QStringLiteral("Record variables"));
    auto *container = new QWidget(this);
    auto *layout = new QVBoxLayout(container);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    m_tableView = new QTableView(container);
    layout->addWidget(m_tableView);
    m_tableView->setModel(m_model);
    m_tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tableView->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_tableView->setShowGrid(false);
    m_tableView->setCornerButtonEnabled(false);
    QHeaderView *vertical = m_tableView->verticalHeader();
    vertical->setSectionsClickable(false);
    vertical->setSectionResizeMode(QHeaderView::Fixed);
    // Rows get one and a half text lines of height: a line spacing of 16 gives 24 pixels.
    vertical->setDefaultSectionSize(static_cast<int>(QFontMetrics(font()).lineSpacing() * 1.5));
    m_selectionModel = new QItemSelectionModel(m_model, this);
    m_tableView->setSelectionModel(m_selectionModel);
    connect(m_tableView, &QTableView::doubleClicked, this, &VarGridView::activateParameter);
    setWidget(container);

    m_layoutGroup = new QActionGroup(this);
    m_layoutGroup->setExclusive(true);
    // With this policy the context menu consists of the actions that updateSetup adds to the
    // widget.
    setContextMenuPolicy(Qt::ActionsContextMenu);
    connect(m_layoutGroup, &QActionGroup::triggered, this, &VarGridView::layoutActionTriggered);

    // Comes last because it adds actions to the group and sets up the table, so both must exist.
    updateSetup();
}

void VarGridView::updateSetup()
{
    m_metadata = uiInfo() ? uiInfo()->description.metadata : nullptr;
    for (QAction *action : qAsConst(m_layoutActions)) {
        // Deleting an action also takes it out of the widget's menu and out of the group.
        delete action;
    }
    m_layoutActions.clear();
    // Forces selectLayout to apply the layout below. Without it, a new description whose chosen
    // layout has the same index as before would leave the old cells in the model.
    m_currentLayoutIndex = -1;

    int chosen = 0;
    if (uiInfo()) {
        const auto &layouts = uiInfo()->description.varGridLayouts;
        for (int i = 0; i < layouts.size(); ++i) {
            // An empty layout pointer still gets an action, so that positions in m_layoutActions
            // and in the description stay equal.
            const QString name = layouts.at(i) ? layouts.at(i)->name : QString();
            auto *action = new QAction(name, this);
            action->setCheckable(true);
            action->setData(i);
            m_layoutGroup->addAction(action);
            m_layoutActions.append(action);
            addAction(action);
            if (name == m_selectedLayoutName) {
                chosen = i;
            }
        }
    }
    selectLayout(chosen);
}

void VarGridView::selectLayout(int index)
{
    if (index == m_currentLayoutIndex || !uiInfo()) {
        return;
    }
    const auto &layouts = uiInfo()->description.varGridLayouts;
    // value() gives an empty pointer for an index outside the list, so a negative or too large
    // index changes nothing.
    const std::shared_ptr<VarGridLayout> layout = layouts.value(index);
    if (!layout) {
        return;
    }
    m_selectedLayoutName = layout->name;
    if (index >= 0 && index < m_layoutActions.size()) {
        // Checking an action does not emit the group's triggered signal, so this does not call
        // back into layoutActionTriggered.
        m_layoutActions.at(index)->setChecked(true);
    }
    // The model must have its new columns before widths can be set on them.
    m_model->setLayout(m_metadata, layout, font());
    m_tableView->verticalHeader()->setVisible(layout->firstColumnIsHeader);

    const int header = layout->firstColumnIsHeader ? 1 : 0;
    const QFontMetrics metrics(font());
    for (int i = 0; i + header < layout->cols.size(); ++i) {
        // With a header, table column i is layout column i + 1. A sample string takes precedence
        // over the number, and when the result is 0 the column keeps the width it has.
        const VarGridColumn &column = layout->cols.at(i + header);
        const int width =
            column.widthStr.isEmpty() ? column.width : metrics.horizontalAdvance(column.widthStr);
        if (width != 0) {
            m_tableView->setColumnWidth(i, width);
        }
    }
    m_currentLayoutIndex = index;
}

void VarGridView::updateView(std::shared_ptr<Record> record)
{
    // The model takes the record first, because the widths below are measured from the new texts.
    m_model->setRecord(record);
    // Values are never elided: a column grows to what it shows (and stays so, so that it does
    // not jump with every record).
    for (int i = 0; i < m_model->columnCount(); ++i) {
        const int before = m_tableView->columnWidth(i);
        m_tableView->resizeColumnToContents(i);
        if (m_tableView->columnWidth(i) < before) {
            // A column 90 wide whose contents need 70 goes back to 90; one that needs 120 stays at
            // 120.
            m_tableView->setColumnWidth(i, before);
        }
    }
}

void VarGridView::activateParameter(const QModelIndex &index)
{
    // An invalid index has row and column -1, for which the model returns no cell.
    const std::shared_ptr<VarGridViewCell> cell = m_model->cell(index.row(), index.column());
    if (!cell || !uiInfo()) {
        return;
    }
    for (const auto &variable : cell->variables) {
        if (variable) {
            emit uiInfo()->requestVariableScatterplot(variable->name);
        }
    }
}

void VarGridView::layoutActionTriggered(QAction *action)
{
    selectLayout(action->data().toInt());
}

QVariant VarGridView::saveWindowSetup() const
{
    return QVariantMap{{QStringLiteral("selected_layout"), m_selectedLayoutName}};
}

void VarGridView::restoreWindowSetup(const QVariant &setup)
{
    // The name is kept even when no present layout carries it, so a later updateSetup can still
    // apply it once a description offers it.
    m_selectedLayoutName = setup.toMap().value(QStringLiteral("selected_layout")).toString();
    if (m_selectedLayoutName.isEmpty()) {
        selectLayout(0);
        return;
    }
    if (!uiInfo()) {
        return;
    }
    const auto &layouts = uiInfo()->description.varGridLayouts;
    for (int i = 0; i < layouts.size(); ++i) {
        if (layouts.at(i) && layouts.at(i)->name == m_selectedLayoutName) {
            selectLayout(i);
            return;
        }
    }
}

} // namespace RecordViews

#include "moc_var_grid_view.cpp"
