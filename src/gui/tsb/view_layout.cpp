/*
 * Lays out a title column at the left and rows beside it, each with an optional left and right
 * item. setGeometry gives a row that shows only a left item the height it needs and shares the
 * rest among rows with a right item; minimumLeftMargin and heightForRowHeight invert that
 * arithmetic, so the three must change together. Items are numbered title first, then row by row,
 * left before right, and m_itemCount must match the items held.
 */
#include "gui/tsb/view_layout.h"

#include <QWidget>
#include <QWidgetItem>

#include <algorithm>

namespace Tsb {

namespace {

// A QWidgetItem is empty while its widget is explicitly hidden, so a row of hidden widgets takes
// up neither height nor spacing.
bool isShown(const QLayoutItem *item)
{
    return item && !item->isEmpty();
}

// A left item alone in its row spans the row: as high as it needs at the row's width, where
// its height depends on its width (a legend that wraps into more lines when narrower).
int spanningHeight(const QLayoutItem &item, int width)
{
    if (item.hasHeightForWidth() && width > 0) {
        return std::max(item.heightForWidth(width), item.minimumSize().height());
    }
    return item.sizeHint().height();
}

} // namespace

ViewLayout::ViewLayout(QWidget *parent) : QLayout(parent) {}

ViewLayout::~ViewLayout()
{
    // QLayout leaves its items to the subclass to delete; the widgets belong to the parent widget
    // and survive this.
    delete m_title;
    for (const Row &row : m_rows) {
        delete row.left;
        delete row.right;
    }
}

void ViewLayout::setTitleWidget(QWidget *widget)
{
    if (m_title) {
        delete m_title;
        m_title = nullptr;
        --m_itemCount;
    }
    if (widget) {
        addChildWidget(widget);
        m_title = new QWidgetItem(widget);
        ++m_itemCount;
    }
    invalidate();
}

void ViewLayout::addRow(QWidget *left, QWidget *right)
{
    insertRow(m_rows.size(), left, right);
}

void ViewLayout::insertRow(int index, QWidget *left, QWidget *right)
{
    if (index < 0 || index > m_rows.size()) {
        return;
    }
    Row row;
    if (left) {
        addChildWidget(left);
        row.left = new QWidgetItem(left);
        ++m_itemCount;
    }
    if (right) {
        addChildWidget(right);
        row.right = new QWidgetItem(right);
        ++m_itemCount;
    }
    m_rows.insert(index, row);
    invalidate();
}

void ViewLayout::removeRow(int index)
{
    if (index < 0 || index >= m_rows.size()) {
        return;
    }
    const Row row = m_rows.takeAt(index);
    m_itemCount -= (row.left ? 1 : 0) + (row.right ? 1 : 0);
    delete row.left;
    delete row.right;
    invalidate();
}

int ViewLayout::rowCount() const
{
    return m_rows.size();
}

// Takes effect at the next layout pass, which the caller has to bring about.
void ViewLayout::setLeftMargin(int width)
{
    m_leftMargin = width;
}

// Gives 0 when no row shows both items. With spacing 2 and a widest left item of 40 the result is
// the title column plus 44, from which setGeometry takes the title column, 2 and 2 again and is
// left with 40.
int ViewLayout::minimumLeftMargin() const
{
    int widest = -1;
    for (const Row &row : m_rows) {
        if (isShown(row.left) && isShown(row.right)) {
            widest = std::max(widest, row.left->minimumSize().width());
        }
    }
    // The inverse of the left item's width in setGeometry.
    return widest < 0 ? 0 : kTitleColumnWidth + 2 * spacing() + widest;
}

int ViewLayout::heightForRowHeight(int rowHeight) const
{
    // The inverse of the row heights in setGeometry, at the present width.
    const int sp = spacing();
    // The widget's, as the layout lays out its rows in it: the layout's own geometry is empty
    // from an invalidation to the next pass.
    const int w = parentWidget() ? parentWidget()->contentsRect().width() : geometry().width();
    const int fullW = std::max(0, w - std::min(w, kTitleColumnWidth + sp));
    int stretchRows = 0;
    int fixed = 0;
    for (const Row &row : m_rows) {
        if (isShown(row.right)) {
            ++stretchRows;
        } else if (isShown(row.left)) {
            fixed += sp + spanningHeight(*row.left, fullW);
        }
    }
    // Each row brings one spacing and the last needs none. Three stretching rows of 50 at spacing
    // 2, plus a left-only row of 20, need 3 * 52 + 22 - 2 = 176.
    return std::max(0, stretchRows * (rowHeight + sp) + fixed - sp);
}

void ViewLayout::addItem(QLayoutItem *item)
{
    // An item added through the plain QLayout interface gets a row of its own on the right side,
    // so it stretches.
    m_rows.append({nullptr, item});
    ++m_itemCount;
    invalidate();
}

// Qt searches with itemAt and removes with takeAt when a child widget goes away, so both must
// number the items alike.
QLayoutItem *ViewLayout::itemAt(int index) const
{
    if (index < 0) {
        return nullptr;
    }
    if (m_title) {
        if (index == 0) {
            return m_title;
        }
        --index;
    }
    for (const Row &row : m_rows) {
        for (QLayoutItem *item : {row.left, row.right}) {
            // An absent side uses up no index, as the decrement is reached for existing items
            // alone: with a title and rows (left, right) and (none, right), index 3 is the second
            // row's right item.
            if (item && index-- == 0) {
                return item;
            }
        }
    }
    return nullptr;
}

QLayoutItem *ViewLayout::takeAt(int index)
{
    if (index < 0) {
        return nullptr;
    }
    if (m_title) {
        if (index == 0) {
            QLayoutItem *taken = m_title;
            m_title = nullptr;
            --m_itemCount;
            invalidate();
            return taken;
        }
        --index;
    }
    for (int r = 0; r < m_rows.size(); ++r) {
        Row &row = m_rows[r];
        if (row.left && index-- == 0) {
            QLayoutItem *taken = row.left;
            row.left = nullptr;
            if (!row.right) {
                m_rows.removeAt(r);
            }
            --m_itemCount;
            invalidate();
            return taken;
        }
        if (row.right && index-- == 0) {
            QLayoutItem *taken = row.right;
            row.right = nullptr;
            --m_itemCount;
            invalidate();
            return taken;
        }
    }
    return nullptr;
}

int ViewLayout::count() const
{
    return m_itemCount;
}

QSize ViewLayout::sizeHint() const
{
    return {100, 10};
}

void ViewLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    const int sp = spacing();
    const int w = rect.width();
    const int h = rect.height();
    const int ox = rect.x();
    const int oy = rect.y();

    const int t = std::min(w, kTitleColumnWidth);
    if (m_title) {
        m_title->setGeometry(QRect(ox, oy, t, h));
    }
    const int x0 = std::min(t + sp, w);
    const int leftW = std::max(0, std::min(m_leftMargin - x0 - sp, w - x0));
    // Where there is room, this comes to exactly m_leftMargin, as x0 and sp cancel out, so right
    // items start at the same place in each row.
    const int xR = std::min(x0 + leftW + sp, w);
    const int rightW = std::max(0, w - xR);
    const int fullW = std::max(0, w - x0);

    int visible = 0;
    int stretchRows = 0;
    int fixed = 0;
    for (const Row &row : m_rows) {
        if (!isShown(row.left) && !isShown(row.right)) {
            continue;
        }
        ++visible;
        if (isShown(row.right)) {
            ++stretchRows;
        } else {
            fixed += sp + spanningHeight(*row.left, fullW);
        }
    }
    if (visible == 0) {
        return;
    }
    int remaining = std::max(0, h + sp - fixed);
    int k = stretchRows;
    int y = 0;
    for (const Row &row : m_rows) {
        if (!isShown(row.left) && !isShown(row.right)) {
            continue;
        }
        int rowHeight = 0;
        if (isShown(row.right)) {
            // Dividing what is left by the rows left spreads the rounding: height 101 with three
            // rows at spacing 2 starts from 103 and yields 34, 34 and 35, so rows of 32, 32 and
            // 33, which with two gaps fill 101 exactly.
            rowHeight = remaining / k - sp;
            remaining -= remaining / k;
            --k;
            if (isShown(row.left)) {
                row.left->setGeometry(QRect(ox + x0, oy + y, leftW, rowHeight));
            }
            row.right->setGeometry(QRect(ox + xR, oy + y, rightW, rowHeight));
        } else {
            rowHeight = spanningHeight(*row.left, fullW);
            row.left->setGeometry(QRect(ox + x0, oy + y, fullW, rowHeight));
        }
        y += rowHeight + sp;
    }
}

} // namespace Tsb

#include "moc_view_layout.cpp"
