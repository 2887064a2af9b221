/*
 * Shows the adjustable variables in a two-column table and writes the user's edits to the variable
 * store. updateModel builds a row per variable and puts the store key into both cells, so a
 * selected or activated cell leads back to its variable through variableAt. An edit goes to the
 * store alone; the cell changes when the store's signal comes back through valueChanged to
 * showValue. setVarStore supplies the store and the variables, and until then the table has
 * headers but no rows.
 */
#include "gui/tessaro/parameter_adjust_window.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QShortcut>
#include <QStandardItemModel>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// Item data role of the store key. Roles from Qt::UserRole on are free for the application, so the
// key does not collide with the text that the view draws.
constexpr int kKeyRole = Qt::UserRole + 1;

} // namespace

void ParameterAdjustForm::setupUi(QWidget *form)
{
    form->resize(668, 368);
    form->setWindowTitle(QStringLiteral("Form"));
    auto *layout = new QVBoxLayout(form);
    treeView = new QTreeView(form);
    treeView->setObjectName(QStringLiteral("treeView"));
    layout->addWidget(treeView);
    auto *row = new QHBoxLayout;
    setButton = new QPushButton(QStringLiteral("Set value..."), form);
    setButton->setObjectName(QStringLiteral("setButton"));
    clearButton = new QPushButton(QStringLiteral("Clear value"), form);
    clearButton->setObjectName(QStringLiteral("clearButton"));
    closeButton = new QPushButton(QStringLiteral("Close"), form);
    closeButton->setObjectName(QStringLiteral("closeButton"));
    row->addWidget(setButton);
    row->addWidget(clearButton);
    row->addStretch();
    row->addWidget(closeButton);
    layout->addLayout(row);
}

QString parameterValueText(const QVariant &value)
{
    // Values are kept as lists. [1234567] gives "1.23457e+06", while [1, 2] and a bare number
    // outside a list both fall through to "unknown".
    if (value.type() == QVariant::List || value.type() == QVariant::StringList) {
        const QVariantList list = value.toList();
        if (list.isEmpty()) {
            return QStringLiteral("not set");
        }
        if (list.size() == 1) {
            return QString::number(list.first().toDouble(), 'g', 6);
        }
    }
    return QStringLiteral("unknown");
}

ParameterAdjustWindow::ParameterAdjustWindow(QWidget *parent) : QWidget(parent, Qt::Dialog)
{
    m_form.setupUi(this);
    setWindowTitle(QStringLiteral("Adjust parameters"));
    m_model = new QStandardItemModel(this);
    m_selectionModel = new QItemSelectionModel(m_model, this);
    QTreeView *view = m_form.treeView;
    view->setModel(m_model);
    // setModel gives the view a selection model of its own, so ours has to be set after it. It
    // must work on the same model as the view, or Qt refuses it.
    view->setSelectionModel(m_selectionModel);
    view->setRootIsDecorated(false);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setAllColumnsShowFocus(true);
    view->header()->setSectionResizeMode(QHeaderView::ResizeToContents);

    connect(m_selectionModel, &QItemSelectionModel::selectionChanged, this,
            &ParameterAdjustWindow::selectionChanged);
    connect(m_form.closeButton, &QPushButton::clicked, this, &QWidget::close);
    connect(m_form.setButton, &QPushButton::clicked, this, &ParameterAdjustWindow::setValue);
    connect(m_form.clearButton, &QPushButton::clicked, this, &ParameterAdjustWindow::clearValue);
    connect(view, &QTreeView::activated, this, &ParameterAdjustWindow::itemActivated);
    // The window context lets Del work while a button has the focus. The shortcut does not depend
    // on the Clear button being enabled, so clearValue checks the selection itself.
    auto *del = new QShortcut(QKeySequence(QStringLiteral("del")), view);
    del->setContext(Qt::WindowShortcut);
    connect(del, &QShortcut::activated, this, &ParameterAdjustWindow::clearValue);
    // This is a plain QWidget with a dialog flag, not a QDialog, so Esc closes nothing unless it
    // is connected here.
    auto *esc = new QShortcut(QKeySequence(QStringLiteral("esc")), this);
    connect(esc, &QShortcut::activated, this, &QWidget::close);

    // Without a store this sets the headers and no rows; the call after it then disables both edit
    // buttons, as nothing is selected.
    updateModel();
    selectionChanged();
}

void ParameterAdjustWindow::setVarStore(std::shared_ptr<Spectrometer::VarStore> store,
                                        const QVector<Variable> &adjustableVariables)
{
    m_store = std::move(store);
    if (adjustableVariables != m_adjustableVariables) {
        m_adjustableVariables = adjustableVariables;
    }
    if (m_store) {
        // Automatic: changes from the data processing's thread arrive queued.
        connect(m_store.get(), &Spectrometer::VarStore::valueChanged, this,
                &ParameterAdjustWindow::valueChanged);
    }
    // The rows need both the store and the variable list, so the rebuild follows both assignments.
    updateModel();
    // Clearing the model resets the selection without a selectionChanged signal, so the buttons
    // are brought up to date by hand.
    selectionChanged();
}

ParameterAdjustWindow::Variable ParameterAdjustWindow::variableAt(const QModelIndex &index) const
{
    // An invalid index yields an invalid variant and so an empty key, which ends in the empty
    // result below.
    const QString key = index.data(kKeyRole).toString();
    if (key.isEmpty()) {
        return {};
    }
    for (const Variable &variable : m_adjustableVariables) {
        if (variable.first == key) {
            return variable;
        }
    }
    return {};
}

ParameterAdjustWindow::Variable ParameterAdjustWindow::selectedVariable() const
{
    // An empty result without a store is what lets clearValue use m_store after checking the key
    // alone.
    if (!m_store) {
        return {};
    }
    // A selected row lists an index for each of its columns. Both carry the key, so the first one
    // is enough.
    const QModelIndexList selected = m_selectionModel->selectedIndexes();
    return selected.isEmpty() ? Variable() : variableAt(selected.first());
}

void ParameterAdjustWindow::editVariable(const Variable &variable)
{
    if (variable.first.isEmpty() || !m_store) {
        return;
    }
    const QVariant current = m_store->value(variable.first);
    auto *dialog = new QInputDialog(this);
    // The dialog is shown without blocking and outlives this call, so it deletes itself when
    // closed. As a child of this window it also goes with the window.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setInputMode(QInputDialog::DoubleInput);
    dialog->setLabelText(
        QStringLiteral("Enter the requested value for variable \"%1\":").arg(variable.second));
    dialog->setWindowTitle(QStringLiteral("Tessaro"));
    // The range and decimals are set before the value, because the input field fits a value to the
    // limits in force when it is set.
    dialog->setDoubleRange(-1e12, 1e12);
    dialog->setDoubleDecimals(6);
    // Only a single-element list gives a starting number. For [], a missing value or several
    // elements the dialog keeps its own initial value.
    if (current.isValid() && current.canConvert<QVariantList>() && current.toList().size() == 1) {
        dialog->setDoubleValue(current.toList().first().toDouble());
    }
    // Copied for the lambda: `variable` refers to an object of the caller, which may be gone when
    // the user accepts.
    const QString key = variable.first;
    connect(dialog, &QInputDialog::doubleValueSelected, this, [this, key](double x) {
        if (m_store) {
            m_store->set(key, QVariantList{x});
        }
    });
    dialog->show();
}

void ParameterAdjustWindow::setValue()
{
    editVariable(selectedVariable());
}

void ParameterAdjustWindow::clearValue()
{
    const Variable variable = selectedVariable();
    if (!variable.first.isEmpty()) {
        // An empty list is a value ("not set"), not a removal.
        m_store->set(variable.first, QVariantList());
    }
}

void ParameterAdjustWindow::updateModel()
{
    // clear() deletes the items and the header labels. The labels are therefore set again, and
    // m_valueItems is emptied so that valueChanged cannot reach a deleted item.
    m_model->clear();
    m_model->setHorizontalHeaderLabels({QStringLiteral("Variable"), QStringLiteral("Value")});
    m_valueItems.clear();
    if (!m_store) {
        return;
    }
    const QVariantMap values = m_store->values();
    for (const Variable &variable : m_adjustableVariables) {
        auto *titleItem = new QStandardItem(variable.second);
        auto *valueItem = new QStandardItem;
        // A key the store does not hold gives an invalid variant here and shows as "unknown",
        // unlike a cleared one, which shows as "not set".
        showValue(values.value(variable.first), valueItem);
        for (QStandardItem *item : {titleItem, valueItem}) {
            // Without the editable flag, activating a cell opens no editor in place; itemActivated
            // opens the value dialog instead.
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            item->setData(variable.first, kKeyRole);
        }
        m_valueItems.insert(variable.first, valueItem);
        m_model->appendRow({titleItem, valueItem});
    }
}

void ParameterAdjustWindow::selectionChanged()
{
    // Single selection of whole rows: any selection is one row.
    const bool selected = m_selectionModel->hasSelection();
    m_form.setButton->setEnabled(selected);
    m_form.clearButton->setEnabled(selected);
}

void ParameterAdjustWindow::valueChanged(QString name, QVariant value)
{
    // The store also reports variables that have no row here; for those the lookup gives null and
    // nothing changes.
    if (QStandardItem *item = m_valueItems.value(name)) {
        showValue(value, item);
    }
}

void ParameterAdjustWindow::itemActivated(QModelIndex index)
{
    editVariable(variableAt(index));
}

void ParameterAdjustWindow::showValue(const QVariant &value, QStandardItem *item)
{
    item->setText(parameterValueText(value));
}

#include "moc_parameter_adjust_window.cpp"
