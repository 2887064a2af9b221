/*
 * Turns a vertical mouse drag into a fixed height for a target widget and paints itself as the
 * style's splitter control. A press stores the pointer position and the target's height, each move
 * computes the height anew from those two, and a release ends the drag. The hover and drag flags
 * only feed the painted state.
 */
#include "gui/tsb/resizer.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace Tsb {

Resizer::Resizer(QWidget *parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::SplitVCursor);
}

QSize Resizer::sizeHint() const
{
    const int e = style()->pixelMetric(QStyle::PM_SplitterWidth, nullptr, this);
    QStyleOption option;
    option.initFrom(this);
    return style()
        ->sizeFromContents(QStyle::CT_Splitter, &option, QSize(e, e), this)
        .expandedTo(QApplication::globalStrut())
        .expandedTo(QSize(6, 6));
}

void Resizer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    QStyleOption option;
    option.rect = rect();
    option.palette = palette();
    // A handle between widgets stacked top to bottom.
    option.state = QStyle::State_None;
    if (m_hovered) {
        option.state |= QStyle::State_MouseOver;
    }
    if (m_dragging) {
        option.state |= QStyle::State_Sunken;
    }
    if (isEnabled()) {
        option.state |= QStyle::State_Enabled;
    }
    style()->drawControl(QStyle::CE_Splitter, &option, &painter, this);
}

void Resizer::enterEvent(QEvent *)
{
    m_hovered = true;
    update();
}

void Resizer::leaveEvent(QEvent *)
{
    m_hovered = false;
    update();
}

void Resizer::mousePressEvent(QMouseEvent *event)
{
    m_dragging = true;
    m_pressPos = event->globalPos();
    if (m_target) {
        m_startHeight = m_target->height();
    }
    update();
}

void Resizer::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging || !m_target) {
        return;
    }
    // Global positions are used because the handle itself may move as the target grows. A press at
    // y 500 on a target 200 high, moved to y 320, gives 20, which the limits below raise to at
    // least 32.
    int h = m_startHeight + (event->globalPos().y() - m_pressPos.y());
    h = std::max(h, m_target->minimumSizeHint().height());
    h = std::max(h, m_minimumHeight);
    // Applied last, so a maximum smaller than a minimum wins.
    if (m_maximumHeight >= 1) {
        h = std::min(h, m_maximumHeight);
    }
    m_target->setFixedHeight(h);
}

void Resizer::mouseReleaseEvent(QMouseEvent *)
{
    m_dragging = false;
    update();
}

} // namespace Tsb

#include "moc_resizer.cpp"
