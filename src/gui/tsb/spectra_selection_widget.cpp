/*
 * Shows the spectrum kinds of a UiInfo as a multi-selection list with colour swatches and keeps
 * the chosen ones as a set of hashes. That set is the lasting state: the list is rebuilt from the
 * UiInfo whenever its configuration changes, and the selection is then painted back from the set.
 * Changes travel both ways, from a caller's set into the list and from the user's clicks into the
 * set, and a flag keeps the first direction from being taken for the second.
 */
#include "gui/tsb/spectra_selection_widget.h"

#include "data/store/ui_info.h"
#include "toval/time_text.h"

#include <QHBoxLayout>
#include <QApplication>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>

#include <algorithm>

namespace Tsb {

QPixmap colorSwatch(QSize size, QColor colour)
{
    QPixmap pixmap(size);
    // A new pixmap's content is undefined, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(colour.darker(200));
    painter.setBrush(QBrush(colour, Qt::SolidPattern));
    // The one-pixel outline extends a rectangle by one pixel to the right and bottom, so an 8 by 8
    // swatch needs a 7 by 7 rectangle to keep its whole border.
    painter.drawRect(0, 0, size.width() - 1, size.height() - 1);
    return pixmap;
}

SpectraSelectionWidget::SpectraSelectionWidget(bool popup, QWidget *parent)
    : QWidget(parent, popup ? Qt::Popup : Qt::WindowFlags())
{
    qRegisterMetaType<QSet<QString>>("QSet<QString>");
    m_model = new QStandardItemModel(this);
    m_list = new QListView(this);
    m_list->setModel(m_model);
    m_list->setSelectionMode(QAbstractItemView::MultiSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setWordWrap(true);
    m_list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // Must follow setModel, which gives the view a new selection model; a connection made earlier
    // would watch the discarded one.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SpectraSelectionWidget::modelSelectionChanged);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_list);
}

// Null is accepted and empties the list. The previous object is disconnected first, since others
// may keep it alive and its updates would still rebuild this list.
void SpectraSelectionWidget::setUiInfo(std::shared_ptr<UiInfo> uiInfo)
{
    if (m_uiInfo) {
        disconnect(m_uiInfo.get(), &UiInfo::configUpdated, this,
                   &SpectraSelectionWidget::updateSpectrumList);
    }
    m_uiInfo = std::move(uiInfo);
    if (m_uiInfo) {
        connect(m_uiInfo.get(), &UiInfo::configUpdated, this,
                &SpectraSelectionWidget::updateSpectrumList);
    }
    updateSpectrumList();
}

void SpectraSelectionWidget::showBelow(QWidget *button, bool show)
{
    // A popup takes over mouse input, so the button that opened it may not see its own release and
    // would stay drawn as pressed; this hands it one.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(0, 0), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(button, &release);
    if (!show) {
        hide();
        return;
    }
    const QWidget *parent = button->parentWidget();
    // pos() is relative to the parent, which therefore does the mapping; for a button without a
    // parent it is already a screen position.
    const QPoint corner = parent ? parent->mapToGlobal(button->pos()) : button->pos();
    move(corner + QPoint(0, button->height()));
    QWidget::show();
}

void SpectraSelectionWidget::updateSpectrumList()
{
    // Resetting the model drops the view's selection without a selectionChanged signal, so
    // m_selected survives and selectFromSet can restore it below.
    m_model->clear();
    if (!m_uiInfo) {
        return;
    }
    int widest = 0;
    const QFontMetrics metrics = fontMetrics();
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (!kind) {
            continue;
        }
        auto *item = new QStandardItem(capitalizeFirst(m_uiInfo->spectrumTitle(kind)));
        item->setEditable(false);
        item->setIcon(colorSwatch(QSize(8, 8), m_uiInfo->spectrumColors.value(kind)));
        item->setData(kind->hash, kHashRole);
        const QSize hint = metrics.size(Qt::TextSingleLine, item->text()) + QSize(32, 4);
        item->setSizeHint(hint);
        widest = std::max(widest, hint.width());
        m_model->appendRow(item);
    }
    selectFromSet();
    const QMargins m = m_list->contentsMargins();
    // At most eight rows determine the height, and longer lists scroll: 12 kinds with a font
    // height of 16 give 8 * 20 = 160 pixels plus margins.
    const int rows = std::min<int>(m_uiInfo->description.spectra.size(), 8);
    setFixedSize(m.left() + m.right() + widest + 16,
                 m.top() + m.bottom() + (metrics.height() + 4) * rows);
}

void SpectraSelectionWidget::setSelectedSpectra(QSet<QString> set)
{
    // An unchanged set emits nothing, which ends the exchange when a receiver of selectionChanged
    // sets the same set again.
    if (set == m_selected) {
        return;
    }
    m_selected = set;
    selectFromSet();
    emit selectionChanged(m_selected);
}

void SpectraSelectionWidget::selectFromSet()
{
    // select() below emits selectionChanged synchronously; without the flag modelSelectionChanged
    // would treat it as a click and announce it. Hashes without a matching row stay in m_selected,
    // so their kinds are selected again once they reappear.
    m_updating = true;
    QItemSelection selection;
    // Model rows follow the kind list with empty entries left out.
    int row = 0;
    if (m_uiInfo) {
        for (const auto &kind : m_uiInfo->description.spectra) {
            if (!kind) {
                continue;
            }
            if (m_selected.contains(kind->hash)) {
                const QModelIndex index = m_model->index(row, 0);
                selection.select(index, index);
            }
            // Counted after the empty-entry check: for kinds A, empty, B, the row of B is 1
            // although its list position is 2.
            ++row;
        }
    }
    m_list->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_updating = false;
}

// Applies just the difference to the set, so hashes that have no row at the moment are left
// untouched by a click.
void SpectraSelectionWidget::modelSelectionChanged(const QItemSelection &selected,
                                                   const QItemSelection &deselected)
{
    if (m_updating) {
        return;
    }
    for (const QModelIndex &index : deselected.indexes()) {
        m_selected.remove(index.data(kHashRole).toString());
    }
    for (const QModelIndex &index : selected.indexes()) {
        m_selected.insert(index.data(kHashRole).toString());
    }
    emit selectionChanged(m_selected);
}

// Reporting from the show and hide events also covers a popup closed by a click outside it, which
// does not pass through showBelow.
void SpectraSelectionWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    emit visibilityChanged(true);
}

void SpectraSelectionWidget::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    emit visibilityChanged(false);
}

} // namespace Tsb

#include "moc_spectra_selection_widget.cpp"
