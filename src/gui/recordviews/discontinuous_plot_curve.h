#pragma once

// A curve whose line breaks wherever a sample is NaN, so missing values leave gaps instead of
// being bridged.

#include <qwt_plot_curve.h>

namespace RecordViews {

class DiscontinuousPlotCurve final : public QwtPlotCurve
{
public:
    DiscontinuousPlotCurve();

protected:
    void drawCurve(QPainter *painter, int style, const QwtScaleMap &xMap, const QwtScaleMap &yMap,
                   const QRectF &canvasRect, int from, int to) const override;
};

} // namespace RecordViews
