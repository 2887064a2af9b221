/*
 * Draws a curve as separate polylines: neighbouring samples with finite pixel positions are
 * collected into one piece, and a sample without such a position ends it, so its two sides are not
 * joined.
 */
#include "gui/recordviews/discontinuous_plot_curve.h"

#include <qwt_painter.h>
#include <qwt_scale_map.h>

#include <QPainter>
#include <QPolygonF>

#include <cmath>

namespace RecordViews {

DiscontinuousPlotCurve::DiscontinuousPlotCurve() : QwtPlotCurve(QString()) {}

void DiscontinuousPlotCurve::drawCurve(QPainter *painter, int, const QwtScaleMap &xMap,
                                       const QwtScaleMap &yMap, const QRectF &, int from,
                                       int to) const
{
    // Pixels of the piece in progress; empty right after a break, so several gaps in a row draw
    // nothing.
    QPolygonF line;
    const auto flush = [&]() {
        if (!line.isEmpty()) {
            QwtPainter::drawPolyline(painter, line);
            line.clear();
        }
    };
    for (int i = from; i <= to; ++i) {
        const QPointF point = sample(static_cast<size_t>(i));
        const double px = xMap.transform(point.x());
        const double py = yMap.transform(point.y());
        // A log map turns values <= 0 into non-finite pixels; they break the line as NaN does.
        if (!std::isfinite(px) || !std::isfinite(py)) {
            flush();
            continue;
        }
        line << QPointF(px, py);
    }
    // The last piece has no gap behind it that would draw it.
    flush();
}

} // namespace RecordViews
