/*
 * Lists the spectrum kinds of the shared UiInfo in a sortable table and lets the user recolour,
 * comment or discard the selected ones. updateModel rebuilds the whole table each time UiInfo
 * signals a change. Every row carries a key made from its kind's address, and m_kinds turns that
 * key back into the kind, which is how selectedSpectra serves the buttons and how the selection
 * survives a rebuild. The view shows a sorting proxy, so its row numbers differ from the model's
 * and have to be mapped.
 */
#include "gui/lumivue/lumivue_info_window.h"

#include "data/store/ui_info.h"
#include "gui/tsb/spectra_selection_widget.h"
#include "toval/time_text.h"

#include <algorithm>

#include <QColorDialog>
#include <QHeaderView>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSpacerItem>
#include <QStandardItemModel>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

constexpr int kKeyRole = Qt::UserRole + 1;
constexpr int kIdLength = 6;

// An integer fits into item data and serves as a hash key, where the typed pointer would need
// registering. It identifies the object and not its content: two equal kinds at different
// addresses get different keys.
quint64 keyOf(const SpectMath::SpectrumInfo *kind)
{
    return static_cast<quint64>(reinterpret_cast<quintptr>(kind));
}

QPushButton *makeButton(const QString &name, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(name);
    return button;
}

} // namespace

LumivueInfoWindow::LumivueInfoWindow(std::shared_ptr<UiInfo> uiInfo, QWidget *parent)
    : QWidget(parent, Qt::Dialog), m_uiInfo(std::move(uiInfo))
{
    setObjectName(QStringLiteral("LumivueInfoForm"));
    // Closing deletes the window, so whoever keeps a pointer to it must notice that it has gone.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("Spectrum information"));
    resize(668, 368);

    auto *layout = new QVBoxLayout(this);
    layout->setObjectName(QStringLiteral("verticalLayout"));
    m_treeView = new QTreeView(this);
    m_treeView->setObjectName(QStringLiteral("treeView"));
    m_treeView->setRootIsDecorated(false);
    m_treeView->setIndentation(10);
    m_treeView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_treeView->setAllColumnsShowFocus(true);
    m_treeView->setSortingEnabled(true);
    layout->addWidget(m_treeView);
    auto *buttons = new QHBoxLayout;
    buttons->setObjectName(QStringLiteral("horizontalLayout_2"));
    m_renameButton = makeButton(QStringLiteral("renameButton"), tr("Change comment"), this);
    m_colorButton = makeButton(QStringLiteral("colorButton"), tr("Change color..."), this);
    m_deleteButton = makeButton(QStringLiteral("deleteButton"), tr("Discard"), this);
    m_closeButton = makeButton(QStringLiteral("closeButton"), tr("Close"), this);
    buttons->addWidget(m_renameButton);
    buttons->addWidget(m_colorButton);
    buttons->addWidget(m_deleteButton);
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttons->addWidget(m_closeButton);
    layout->addLayout(buttons);

    m_model = new QStandardItemModel(0, 4, this);
    m_proxy = new QSortFilterProxyModel(this);
    // Rows are sorted as they arrive, so a row's place in the proxy can change with each one
    // added.
    m_proxy->setDynamicSortFilter(true);
    m_proxy->setSourceModel(m_model);
    m_treeView->setModel(m_proxy);
    // The selection model must be built on the proxy, the model the view shows, and be set after
    // setModel, which installs a selection model of its own.
    m_selection = new QItemSelectionModel(m_proxy, this);
    m_treeView->setSelectionModel(m_selection);

    connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &LumivueInfoWindow::updateModel);
    connect(m_selection, &QItemSelectionModel::selectionChanged, this,
            &LumivueInfoWindow::selectionChanged);
    connect(m_closeButton, &QPushButton::clicked, this, &QWidget::close);
    // A tool window closes on Esc as a dialog does.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
    connect(m_deleteButton, &QPushButton::clicked, this, &LumivueInfoWindow::deleteSpectrum);
    connect(m_renameButton, &QPushButton::clicked, this, &LumivueInfoWindow::renameSpectrum);
    connect(m_colorButton, &QPushButton::clicked, this, &LumivueInfoWindow::changeSpectrumColor);
    updateModel();
    // Called by hand because no selection signal has come yet: it disables the three editing
    // buttons until a row is selected.
    selectionChanged();
}

QList<SpectMath::SpectrumInfoPointer> LumivueInfoWindow::selectedSpectra() const
{
    QList<SpectMath::SpectrumInfoPointer> kinds;
    // These are proxy indexes, but the proxy passes the key role on to the model, so no mapping is
    // needed. Only fully selected rows count, which is why updateModel selects whole rows.
    const QModelIndexList rows = m_selection->selectedRows(0);
    for (const QModelIndex &index : rows) {
        const quint64 key = index.data(kKeyRole).toULongLong();
        const auto found = m_kinds.constFind(key);
        if (found != m_kinds.cend()) {
            kinds.append(found.value());
        }
    }
    return kinds;
}

void LumivueInfoWindow::updateModel()
{
    // Must be read before the model is cleared, as the keys are in its items. A kind that has
    // since left the description may be in this list, but it gets no new row and so is not
    // reselected.
    const QList<SpectMath::SpectrumInfoPointer> remembered = selectedSpectra();
    // clear() removes the header along with the rows, so the labels are set again each time.
    m_model->clear();
    m_model->setHorizontalHeaderLabels({tr("Spectrum"), tr("Comment"), tr("Id"), tr("Inverter")});
    m_selection->clearSelection();
    QList<int> reselect;
    for (const SpectMath::SpectrumInfoPointer &kind : qAsConst(m_uiInfo->description.spectra)) {
        const quint64 key = keyOf(kind.get());
        // Entries are added or overwritten here and not taken out, so the keys of the old rows can
        // still be resolved at the next rebuild.
        m_kinds.insert(key, kind);
        const auto partial = m_partial.find(kind);
        const QString name = partial == m_partial.end()
                                 ? kind->name
                                 : tr("%1 (partly reinverted: %2 of %3)")
                                       .arg(kind->name)
                                       .arg(partial->second.records)
                                       .arg(countText(partial->second.of, QStringLiteral("record"),
                                                      QStringLiteral("records")));
        const QList<QStandardItem *> row{
            new QStandardItem(
                QIcon(Tsb::colorSwatch(QSize(8, 8), m_uiInfo->spectrumColors.value(kind))), name),
            new QStandardItem(m_uiInfo->spectrumComments.value(kind)),
            new QStandardItem(kind->hash.left(kIdLength)),
            new QStandardItem(kind->inverter_name),
        };
        for (QStandardItem *item : qAsConst(row)) {
            // Without the editable flag a double click opens no editor; changes go through the
            // buttons, which write to UiInfo and not to the table.
            item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
            item->setData(key, kKeyRole);
        }
        if (partial != m_partial.end()) {
            for (QStandardItem *item : qAsConst(row)) {
                item->setForeground(QColor(0xa0, 0x30, 0x00));
                item->setToolTip(tr("A cancelled reinversion gave this kind to %1 of the %2 "
                                    "records meant for it; reinvert again to make it whole.")
                                     .arg(partial->second.records)
                                     .arg(partial->second.of));
            }
        }
        if (remembered.contains(kind)) {
            // The row is appended just below, so the present count is its index in the model:
            // after two rows the next one is row 2.
            reselect.append(m_model->rowCount());
        }
        m_model->appendRow(row);
    }
    // Whole names and comments: kinds that differ only at the end must not look the same.
    for (int column = 0; column < m_model->columnCount(); ++column) {
        m_treeView->resizeColumnToContents(column);
    }
    fitWidthToColumns();
    // Selected only now that all rows are in and sorted; mapFromSource finds where each one ended
    // up. Select without a clear adds to the rows already chosen, and each step updates the
    // buttons through selectionChanged.
    for (int row : qAsConst(reselect)) {
        m_selection->select(m_proxy->mapFromSource(m_model->index(row, 0)),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// Replaces the earlier marks instead of adding to them: a kind missing from `kinds` loses its
// mark, so the caller passes the complete set.
void LumivueInfoWindow::setPartialKinds(const PartialKinds &kinds)
{
    m_partial = kinds;
    updateModel();
}

void LumivueInfoWindow::fitWidthToColumns()
{
    // The columns' contents, not their shown widths: the last column stretches over whatever
    // room the window has, and a window not laid out yet has no widths to go by.
    int columns = 0;
    // Public in the base class; the tree's own measure answers.
    const QAbstractItemView *view = m_treeView;
    for (int column = 0; column < m_model->columnCount(); ++column) {
        // The header counts too, so a column of short values still shows its whole title.
        columns += std::max(view->sizeHintForColumn(column),
                            m_treeView->header()->sectionSizeHint(column));
    }
    const QMargins margins = layout()->contentsMargins();
    // Room for the vertical scroll bar is always included, so its appearance does not cover part
    // of the last column.
    const int wanted = columns + 2 * m_treeView->frameWidth() + margins.left() + margins.right() +
                       m_treeView->verticalScrollBar()->sizeHint().width();
    // Never wider than the screen (a horizontal scroll bar takes the rest), never narrower than
    // its buttons.
    int fitted = std::max(wanted, minimumSizeHint().width());
    // Applied after the least width, so the screen wins if the two conflict. On a screen 1920
    // pixels wide the limit is 1728.
    if (const QScreen *screen = this->screen()) {
        fitted = std::min(fitted, screen->availableGeometry().width() * 9 / 10);
    }
    // A shown window only grows: the user may have made it wider on purpose.
    if (!isVisible() || fitted > width()) {
        resize(fitted, height());
    }
}

// The limits match the slots: a comment or a discard applies to every selected kind, a colour to
// exactly one.
void LumivueInfoWindow::selectionChanged()
{
    const int n = selectedSpectra().size();
    m_renameButton->setEnabled(n >= 1);
    m_colorButton->setEnabled(n == 1);
    m_deleteButton->setEnabled(n >= 1);
}

void LumivueInfoWindow::deleteSpectrum()
{
    // A copy of the selection, because a receiver may rebuild the table during the loop. This
    // method removes no row itself; the row goes with the next rebuild after the kind has left the
    // shared description.
    const QList<SpectMath::SpectrumInfoPointer> kinds = selectedSpectra();
    for (const SpectMath::SpectrumInfoPointer &kind : kinds) {
        emit requestSpectrumRemove(kind.get());
    }
}

QColor LumivueInfoWindow::askColor(const QColor &current, const QString &title)
{
    return QColorDialog::getColor(current, this, title);
}

QString LumivueInfoWindow::askComment(const QString &proposed, bool *ok)
{
    return QInputDialog::getText(this, tr("Spectrum comment"), tr("Enter comment for spectrum"),
                                 QLineEdit::Normal, proposed, ok);
}

void LumivueInfoWindow::changeSpectrumColor()
{
    const QList<SpectMath::SpectrumInfoPointer> kinds = selectedSpectra();
    if (kinds.size() != 1) {
        return;
    }
    // Refers into the local list, so it stays valid if the table is rebuilt while the colour
    // dialog is open.
    const SpectMath::SpectrumInfoPointer &kind = kinds.front();
    const QColor current = m_uiInfo->spectrumColors.value(kind);
    const QColor chosen =
        askColor(current, tr("Select color for %1").arg(m_uiInfo->spectrumTitle(kind)));
    // A cancelled dialog gives an invalid colour; that and an unchanged one leave UiInfo
    // untouched.
    if (chosen.isValid() && chosen != current) {
        m_uiInfo->setSpectrumColor(kind, chosen);
    }
}

void LumivueInfoWindow::renameSpectrum()
{
    const QList<SpectMath::SpectrumInfoPointer> kinds = selectedSpectra();
    if (kinds.isEmpty()) {
        return;
    }
    // The first comment is the proposal if all selected kinds share it: "dry" and "dry" propose
    // "dry", while "dry" and "wet" count as mixed and propose an empty text.
    QString proposed = m_uiInfo->spectrumComments.value(kinds.front());
    bool mixed = false;
    for (const SpectMath::SpectrumInfoPointer &kind : kinds) {
        if (m_uiInfo->spectrumComments.value(kind) != proposed) {
            mixed = true;
        }
    }
    if (mixed) {
        proposed.clear();
    }
    bool ok = false;
    const QString text = askComment(proposed, &ok);
    // With mixed comments an accepted empty text is a real answer and clears them all. With a
    // common comment, the same text again means there is nothing to do.
    if (!ok || (!mixed && text == proposed)) {
        return;
    }
    for (const SpectMath::SpectrumInfoPointer &kind : kinds) {
        m_uiInfo->setSpectrumComment(kind, text);
    }
    // Once, after all comments are set, so a change to several kinds costs a single rebuild.
    m_uiInfo->rebuild();
}

#include "moc_lumivue_info_window.cpp"
