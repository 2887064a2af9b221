/*
 * Shows the parameter table with a filter line above it and offers plotting, copying and value
 * requests for its rows. Setup changes and filter edits both end in applyFilter(), which
 * recomputes the visible parameter indices, hands them to the model and restores the selection.
 * The view keeps its own copy of those indices to translate selected rows back to parameters, so
 * it must stay in step with the model's. Records go straight to the model, and plot and value
 * requests leave as signals.
 */
#include "gui/recordviews/diagnostic_view.h"

#include "gui/recordviews/diagnostic_model.h"
#include "gui/icons/icons.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QStyle>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace RecordViews {

namespace {

const QString kSelectedVariable = QStringLiteral("diagview_selected_parameter");
const QString kMeanSuffix = QStringLiteral(".mean");

} // namespace

DiagnosticView::DiagnosticView(std::shared_ptr<UiInfo> uiInfo, QWidget *parent,
                               Qt::WindowFlags flags)
    : RecordView(std::move(uiInfo), parent, flags), m_model(new DiagnosticModel(this))
{
    setWindowTitle(QStringLiteral("Record variable list"));
    auto *inner = new QWidget(this);

    m_treeView = new QTreeView(inner);
    m_treeView->setRootIsDecorated(false);
    m_treeView->setModel(m_model);
    m_treeView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_treeView->setAllColumnsShowFocus(true);
    m_treeView->header()->resizeSection(0, 200);
    m_treeView->header()->resizeSection(1, 30);
    m_treeView->header()->setMinimumSectionSize(10);
    // A width change of the name column that fitNameColumn() did not make counts as the user's,
    // and from then on automatic fitting stops. The initial widths are set before this connection,
    // so they do not count.
    connect(m_treeView->header(), &QHeaderView::sectionResized, this, [this](int column) {
        m_namesSizedByHand = m_namesSizedByHand || (column == 0 && !m_fittingNames);
    });
    // setModel() installs a new selection model, so this pointer must be fetched after it.
    m_selectionModel = m_treeView->selectionModel();
    connect(m_selectionModel, &QItemSelectionModel::currentChanged, this,
            &DiagnosticView::selectParameter);
    connect(m_treeView, &QTreeView::doubleClicked, this, &DiagnosticView::activateParameter);

    m_filterEdit = new QLineEdit(inner);
    m_filterEdit->setPlaceholderText(QStringLiteral("Filter by name"));
    m_filterEdit->installEventFilter(this);
    connect(m_filterEdit, &QLineEdit::textChanged, this, &DiagnosticView::setFilter);

    auto *clearAction =
        new QAction(loadIcon(QStringLiteral("clear-text")), QStringLiteral("Clear filter"), this);
    connect(clearAction, &QAction::triggered, this, &DiagnosticView::clearFilter);
    m_clearButton = new QToolButton(inner);
    m_clearButton->setDefaultAction(clearAction);
    m_clearButton->setAutoRaise(true);
    // An ignored vertical size hint keeps the button from making the filter row taller than the
    // line edit.
    m_clearButton->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    m_clearButton->hide();

    auto *plotAction = new QAction(loadIcon(QStringLiteral("add-plot")),
                                   QStringLiteral("Plot selected parameters"), this);
    connect(plotAction, &QAction::triggered, this, &DiagnosticView::showSelectedPlots);
    addAction(plotAction);
    m_copyAction = new QAction(loadIcon(QStringLiteral("clipboard-copy")),
                               QStringLiteral("Copy selected values to clipboard"), this);
    m_copyAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
    // Limits Ctrl+C to when the focus is in this view or its children, so it does not take the
    // shortcut from the rest of the window.
    m_copyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_copyAction->setEnabled(false);
    connect(m_copyAction, &QAction::triggered, this, &DiagnosticView::copyParameterValues);
    addAction(m_copyAction);
    m_requestAction = new QAction(QStringLiteral("Request variable value..."), this);
    connect(m_requestAction, &QAction::triggered, this, &DiagnosticView::showRequestVariable);
    addAction(m_requestAction);
    setContextMenuPolicy(Qt::ActionsContextMenu);

    auto *filterRow = new QHBoxLayout;
    filterRow->addWidget(m_filterEdit);
    filterRow->addWidget(m_clearButton);
    auto *layout = new QVBoxLayout(inner);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(filterRow);
    layout->addWidget(m_treeView);
    setWidget(inner);
    // The header and five whole rows at least: a low dock still lists something to choose.
    const int row = std::max(m_treeView->fontMetrics().height() + 4,
                             m_treeView->style()->pixelMetric(QStyle::PM_SmallIconSize));
    // For example, a row of 20 pixels and a frame of 1 give 2 + 120 = 122 pixels.
    m_treeView->setMinimumHeight(2 * m_treeView->frameWidth() + 6 * row);

    // Comes last because it uses the filter edit, the clear button, the tree and the selection
    // model.
    setFilter(QString());
}

void DiagnosticView::setMode(int mode)
{
    m_requestAction->setVisible(mode == 1);
}

void DiagnosticView::updateSetup()
{
    // The metadata is held here as well, so that later filter edits work on the same object the
    // model was given.
    m_metadata = uiInfo() ? uiInfo()->description.metadata : nullptr;
    applyFilter();
}

void DiagnosticView::resizeEvent(QResizeEvent *event)
{
    RecordView::resizeEvent(event);
    fitNameColumn();
}

// Gives the name column the width its contents ask for, but leaves room for a value, and never
// goes below 60 pixels. With names needing 180 and values 90, a viewport of 300 leaves 210 and the
// column gets 180; a viewport of 200 leaves 110, so it gets 110; one of 120 leaves 30, so it gets
// 60.
void DiagnosticView::fitNameColumn()
{
    if (m_namesSizedByHand) {
        return;
    }
    // QTreeView makes sizeHintForColumn() protected while the base class has it public, hence the
    // cast.
    const int names = static_cast<QAbstractItemView *>(m_treeView)->sizeHintForColumn(0);
    if (names <= 0) {
        return;
    }
    const int value = fontMetrics().horizontalAdvance(QStringLiteral("-0000.0000")) + 12;
    const int room = m_treeView->viewport()->width() - value;
    // Tells the sectionResized handler that this change is not the user's; without it the first
    // fit would also be the last.
    m_fittingNames = true;
    m_treeView->header()->resizeSection(0, std::max(std::min(names, room), 60));
    m_fittingNames = false;
}

void DiagnosticView::updateView(std::shared_ptr<Record> record)
{
    m_model->setRecord(record);
    // The model may still refuse this record or drop it later, so copyParameterValues() checks
    // again what is shown.
    m_copyAction->setEnabled(record != nullptr);
}

void DiagnosticView::setFilter(const QString &filter)
{
    // When the user types, the text already matches and is left alone, which keeps the cursor in
    // place. For a filter set from code, the blocker stops textChanged from calling this method a
    // second time.
    if (m_filterEdit->text() != filter) {
        const QSignalBlocker blocker(m_filterEdit);
        m_filterEdit->setText(filter);
    }
    m_filter = filter;
    m_clearButton->setVisible(!filter.isEmpty());
    applyFilter();
}

void DiagnosticView::applyFilter()
{
    const QVector<int> visible = filterParameters(m_metadata.get(), m_filter);

    // Selected rows are turned into parameter indices while m_visible still describes the old
    // rows, and before the model reset discards the selection. With old indices {0, 2, 5} and rows
    // 1 and 2 selected, parameters 2 and 5 are remembered; if the new list is {2, 7}, row 0 is
    // selected again and parameter 5 drops out.
    QVector<int> selectedParameters;
    for (const QModelIndex &index : m_selectionModel->selectedRows()) {
        if (index.row() < m_visible.size()) {
            selectedParameters.append(m_visible.at(index.row()));
        }
    }
    m_model->setMetadata(m_metadata, visible);
    m_selectionModel->clear();
    for (const int parameter : qAsConst(selectedParameters)) {
        const int row = visible.indexOf(parameter);
        if (row >= 0) {
            m_selectionModel->select(m_model->index(row, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }
    m_visible = visible;
    fitNameColumn();
}

void DiagnosticView::clearFilter()
{
    setFilter(QString());
}

// Clearing the selection model also clears the current index, and this then runs with an invalid
// index; the model answers with an empty QVariant, which is what gets stored.
void DiagnosticView::selectParameter(const QModelIndex &newindex, const QModelIndex &)
{
    if (uiInfo()) {
        uiInfo()->setVariable(kSelectedVariable, m_model->data(newindex, Qt::UserRole));
    }
}

void DiagnosticView::activateParameter(const QModelIndex &index)
{
    const QString name = m_model->data(index, Qt::UserRole).toString();
    // An index the model cannot resolve yields a null string, so no plot is requested.
    if (!name.isNull() && uiInfo()) {
        emit uiInfo()->requestVariableScatterplot(name);
    }
}

// Ctrl+Return in the filter line requests a plot for each parameter the filter has kept, selected
// or not. The modifiers must be exactly Ctrl, and the event still goes on to the base class.
bool DiagnosticView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_filterEdit && event->type() == QEvent::KeyPress && uiInfo() &&
        uiInfo()->description.metadata) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Return && key->modifiers() == Qt::ControlModifier) {
            const auto &parameters = uiInfo()->description.metadata->parameters;
            for (const int p : qAsConst(m_visible)) {
                if (const auto parameter = parameters.value(p)) {
                    emit uiInfo()->requestVariableScatterplot(parameter->name);
                }
            }
        }
    }
    return RecordView::eventFilter(watched, event);
}

void DiagnosticView::showSelectedPlots()
{
    const auto metadata = uiInfo() ? uiInfo()->description.metadata : nullptr;
    if (metadata) {
        for (const QModelIndex &index : m_selectionModel->selectedRows()) {
            if (index.row() >= m_visible.size()) {
                continue;
            }
            if (const auto parameter = metadata->parameters.value(m_visible.at(index.row()))) {
                emit uiInfo()->requestVariableScatterplot(parameter->name);
            }
        }
    }
    m_selectionModel->clear();
}

// Writes one line per selected row: name, unit and value separated by tabs. A NaN or absent value
// leaves the last field empty but keeps its tab, so the columns stay aligned when pasted. Numbers
// use the same five digits as the table.
void DiagnosticView::copyParameterValues()
{
    const std::shared_ptr<Record> &shown = m_model->record();
    if (!shown || !m_metadata) {
        return;
    }
    QString text;
    for (const QModelIndex &index : m_selectionModel->selectedRows()) {
        if (index.row() >= m_visible.size()) {
            continue;
        }
        const int p = m_visible.at(index.row());
        const auto parameter = m_metadata->parameters.value(p);
        if (!parameter) {
            continue;
        }
        QString value;
        if (shown->data && static_cast<std::size_t>(p) < shown->data->params.size()) {
            const double number = shown->data->params[static_cast<std::size_t>(p)];
            if (!std::isnan(number)) {
                value = QString::number(number, 'g', 5);
            }
        }
        text += parameter->desc + QLatin1Char('\t') + parameter->unit + QLatin1Char('\t') + value +
                QLatin1Char('\n');
    }
    QApplication::clipboard()->setText(text);
}

// Works on the current row, not on the selection, and only for keys ending in the mean suffix. The
// suffix is cut off for the request, so "temp.mean" asks for "temp".
void DiagnosticView::showRequestVariable()
{
    const QModelIndex current = m_selectionModel->currentIndex();
    if (!current.isValid() || current.row() >= m_visible.size() || !m_metadata) {
        return;
    }
    const auto parameter = m_metadata->parameters.value(m_visible.at(current.row()));
    if (!parameter || !parameter->name.endsWith(kMeanSuffix)) {
        return;
    }
    const QString name = parameter->name.chopped(kMeanSuffix.size());
    auto *dialog = new QInputDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setInputMode(QInputDialog::DoubleInput);
    dialog->setLabelText(
        QStringLiteral("Enter the requested value for variable \"%1\":").arg(parameter->desc));
    dialog->setWindowTitle(QStringLiteral("Tessaro"));
    dialog->setDoubleRange(-1e12, 1e12);
    dialog->setDoubleDecimals(6);
    // show() returns at once and the dialog deletes itself on closing, so the name is captured by
    // value to outlive this call.
    connect(dialog, &QInputDialog::doubleValueSelected, this, [this, name](double value) {
        emit requestVariable(name, QVariant(QVariantList{value}));
    });
    dialog->show();
}

// Only the header's state goes into the setup; the filter text and the selection are not part of
// it.
QVariant DiagnosticView::saveWindowSetup() const
{
    return saveHeaderState(*m_treeView->header());
}

void DiagnosticView::restoreWindowSetup(const QVariant &setup)
{
    restoreHeaderState(*m_treeView->header(), setup);
}

} // namespace RecordViews

#include "moc_diagnostic_view.cpp"
