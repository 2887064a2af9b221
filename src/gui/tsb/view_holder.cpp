/*
 * Reorders stacked views by mouse. A press takes the view's item out of the box layout and puts a
 * placeholder of equal height there, moves shift the view freely and the placeholder to the slot
 * it would drop into, and the release puts the view back in. m_currentIndex is the placeholder's
 * index during a drag and -1 otherwise, which is how the three handlers know whether a drag runs.
 */
#include "gui/tsb/view_holder.h"

#include "gui/tsb/view.h"

#include <QFrame>
#include <QMouseEvent>
#include <QStyle>
#include <QVBoxLayout>

namespace Tsb {

ViewHolder::ViewHolder(QWidget *parent) : QWidget(parent)
{
    const int frameWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    m_layout = new QVBoxLayout(this);
    m_layout->setSpacing(frameWidth);
    m_layout->setContentsMargins(frameWidth, frameWidth, frameWidth, frameWidth);
    m_placeholder = new QFrame(this);
    m_placeholder->hide();
}

int ViewHolder::viewItemCount() const
{
    return std::max(0, m_layout->count() - m_trailingCount);
}

void ViewHolder::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_currentIndex >= 0) {
        QWidget::mousePressEvent(event);
        return;
    }
    // childAt gives the deepest widget, so climb to the holder's direct child, the level at which
    // views sit in the layout.
    QWidget *child = childAt(event->pos());
    while (child && child->parentWidget() != this) {
        child = child->parentWidget();
    }
    auto *view = qobject_cast<View *>(child);
    if (!view) {
        return;
    }
    int index = -1;
    for (int i = 0; i < viewItemCount(); ++i) {
        if (m_layout->itemAt(i)->widget() == view) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        return;
    }
    m_startIndex = index;
    m_currentIndex = index;
    // Disabled so that no layout pass runs while the slot is vacant. takeAt hands over the item,
    // not the widget, so deleting it leaves the view alive.
    m_layout->setEnabled(false);
    m_placeholder->setFixedHeight(view->height());
    delete m_layout->takeAt(index);
    m_layout->insertWidget(index, m_placeholder);
    m_placeholder->show();
    m_layout->setEnabled(true);
    m_layout->activate();

    m_pressPos = event->pos();
    m_viewPos = view->pos();
    m_dragged = view;
    view->setAutoFillBackground(true);
    view->raise();
}

void ViewHolder::mouseMoveEvent(QMouseEvent *event)
{
    if (m_currentIndex < 0 || !m_dragged) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    const int y = m_viewPos.y() + event->pos().y() - m_pressPos.y();
    m_dragged->move(m_viewPos.x(), y);

    // The placeholder moves past an item once the dragged view's top passes the item's middle;
    // items below the placeholder are measured as if it were gone.
    int target = 0;
    int placeholderHeight = 0;
    for (int i = 0; i < viewItemCount(); ++i) {
        if (i == m_currentIndex) {
            placeholderHeight = m_placeholder->height() + m_layout->spacing();
            continue;
        }
        const QRect g = m_layout->itemAt(i)->geometry();
        if (g.y() + g.height() / 2 - placeholderHeight >= y) {
            break;
        }
        // The target counts as if the placeholder were already taken out, so items below it have
        // moved up one. With views 100 high, spacing 4 and tops at 0, 104 and 208, dragging the
        // first to y 60 passes 104 + 50 - 104 = 50 but not 154, giving 1; the neighbour then lies
        // at 0 with its middle at 50, so the target stays 1.
        target = m_currentIndex < i ? i : i + 1;
    }
    if (target != m_currentIndex) {
        movePlaceholder(target);
    }
}

void ViewHolder::movePlaceholder(int index)
{
    m_layout->setEnabled(false);
    delete m_layout->takeAt(m_currentIndex);
    m_layout->insertWidget(index, m_placeholder);
    m_layout->setEnabled(true);
    m_layout->activate();
    m_currentIndex = index;
}

void ViewHolder::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_currentIndex < 0) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    m_layout->setEnabled(false);
    delete m_layout->takeAt(m_currentIndex);
    // A view closed while it was dragged leaves only its placeholder to remove.
    if (m_dragged) {
        m_layout->insertWidget(m_currentIndex, m_dragged);
        m_dragged->setAutoFillBackground(false);
    }
    m_placeholder->hide();
    m_layout->setEnabled(true);
    m_layout->activate();
    m_dragged = nullptr;
    m_startIndex = -1;
    m_currentIndex = -1;
}

} // namespace Tsb

#include "moc_view_holder.cpp"
