/*
 * Filters the mouse events of one axis scale widget and turns them into a new span for that axis.
 * Drags and wheel turns are reduced to an anchor pixel, a shift and a zoom factor, from which
 * panZoomSpan computes the new ends and rescale applies them. A drag depends on the state stored
 * at the button press, while a wheel turn takes the current map.
 */
#include "gui/recordviews/pan_zoom_helper.h"

#include <qwt_plot.h>
#include <qwt_scale_widget.h>

#include <QWidget>

#include <QMouseEvent>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>

namespace {

// One pixel of drag across the axis scales the span by this factor.
constexpr double kDragZoomPerPixel = 0.995;
// One wheel notch (120 units of angle delta) zooms in by 10 percent.
constexpr double kWheelZoomPerNotch = 0.9;

} // namespace

// With ends at pixels 0 and 400, anchor 100, shift 0 and factor 0.9, the new ends are read at
// pixels 10 and 370, and the value at pixel 100 stays in place. Working in pixels lets the map's
// own transformation handle scales that are not linear.
PanZoomSpan panZoomSpan(const QwtScaleMap &map, double anchor, double shift, double factor)
{
    const auto moved = [&](double pixel) {
        return map.invTransform((pixel - anchor - shift) * factor + anchor);
    };
    return {moved(map.p1()), moved(map.p2())};
}

PanZoomHelper::PanZoomHelper(QwtPlot *plot, int axis, QObject *parent)
    : QObject(parent), m_plot(plot), m_axis(axis),
      m_vertical(axis == QwtPlot::yLeft || axis == QwtPlot::yRight),
      m_axisWidget(plot->axisWidget(axis))
{
    m_axisWidget->installEventFilter(this);
    m_axisWidget->setCursor(Qt::OpenHandCursor);
}

double PanZoomHelper::zoomCoordinate(const QPointF &pos) const
{
    // Rightward on a vertical axis and upward on a horizontal one count as positive, which zooms
    // in. The minus sign is there because Qt's y grows downwards.
    return m_vertical ? pos.x() : -pos.y();
}

double PanZoomHelper::panCoordinate(const QPointF &pos) const
{
    return m_vertical ? pos.y() + m_canvasOffset.y() : pos.x() + m_canvasOffset.x();
}

void PanZoomHelper::updateCanvasOffset()
{
    m_canvasOffset = m_plot->canvas()->mapFrom(m_plot, m_axisWidget->mapTo(m_plot, QPoint(0, 0)));
}

void PanZoomHelper::rescale(const QwtScaleMap &map, double anchor, double shift, double factor)
{
    const PanZoomSpan span = panZoomSpan(map, anchor, shift, factor);
    // The signal goes out before the new span is set, so a receiver that reacts to it directly
    // does so before the span is applied.
    if (m_emitAutoScale) {
        emit setAutoScaleEnabled(false);
    }
    m_plot->setAxisScale(m_axis, span.first, span.second, 0.0);
    m_plot->replot();
}

void PanZoomHelper::autoScale()
{
    // In this mode neither the axis nor the plot is touched here; the receiver of the signal has
    // to do both.
    if (m_emitAutoScale) {
        emit setAutoScaleEnabled(true);
        return;
    }
    m_plot->setAxisAutoScale(m_axis, true);
    m_plot->replot();
}

bool PanZoomHelper::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_axisWidget) {
        return QObject::eventFilter(watched, event);
    }
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            m_dragging = true;
            m_axisWidget->setCursor(Qt::ClosedHandCursor);
            // Each move is computed from this map and the total distance since the press. Using
            // the current map instead would apply the earlier part of the drag again on every
            // move.
            m_startMap = m_plot->canvasMap(m_axis);
            // Kept for the whole drag: the layout may move the scale while its labels change.
            updateCanvasOffset();
            m_zoomStart = zoomCoordinate(mouse->localPos());
            m_panStart = panCoordinate(mouse->localPos());
        }
        break;
    }
    case QEvent::MouseMove: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (m_dragging && (mouse->buttons() & Qt::LeftButton)) {
            const double dz = zoomCoordinate(mouse->localPos()) - m_zoomStart;
            const double dp = panCoordinate(mouse->localPos()) - m_panStart;
            // 100 pixels inwards give 0.995^100, about 0.61 of the span; 100 pixels the other way
            // give the inverse, about 1.65.
            double factor = std::pow(kDragZoomPerPixel, std::abs(dz));
            if (dz < 0) {
                factor = 1.0 / factor;
            }
            rescale(m_startMap, m_panStart, dp, factor);
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            m_axisWidget->setCursor(Qt::OpenHandCursor);
            m_dragging = false;
        } else if (mouse->button() == Qt::RightButton) {
            autoScale();
        }
        break;
    }
    // Qt sends this event in place of the second press, so m_dragging stays false and moving the
    // mouse before the release does not pan.
    case QEvent::MouseButtonDblClick:
        autoScale();
        break;
    case QEvent::Wheel: {
        const auto *wheel = static_cast<QWheelEvent *>(event);
        // A tilt wheel or a sideways swipe turns the horizontal delta only: the larger of the
        // two directions is the wheel's turn. An event without a turn leaves the axis (and its
        // autoscaling) alone.
        const QPoint angle = wheel->angleDelta();
        const int delta = std::abs(angle.x()) > std::abs(angle.y()) ? angle.x() : angle.y();
        if (delta == 0) {
            break;
        }
        // Angle deltas are in eighths of a degree and a notch is 15 degrees: 240 gives 2 notches
        // and a factor of 0.81, -120 gives -1 and about 1.11.
        const double notches = delta / 8.0 / 15.0;
        // No press comes before a wheel turn, so the offset is refreshed here.
        updateCanvasOffset();
        rescale(m_plot->canvasMap(m_axis), panCoordinate(wheel->position()), 0.0,
                std::pow(kWheelZoomPerNotch, notches));
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

#include "moc_pan_zoom_helper.cpp"
