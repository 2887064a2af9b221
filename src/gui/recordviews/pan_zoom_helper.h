#pragma once

// Pans and zooms one axis of a QwtPlot with the mouse on that axis's scale widget: dragging
// along the axis pans, dragging across it zooms, the wheel zooms around the mouse, and a double
// click or a right-button release returns the axis to autoscaling.

#include <qwt_scale_map.h>

#include <QObject>
#include <QPoint>

class QwtPlot;
class QWidget;

// The new ends of an axis after panning and zooming: each pixel end P of the map goes to
// (P - anchor - shift) * factor + anchor, read back as a value. first belongs to the map's s1.
struct PanZoomSpan
{
    double first = 0.0;
    double second = 0.0;
};
[[nodiscard]] PanZoomSpan panZoomSpan(const QwtScaleMap &map, double anchor, double shift,
                                      double factor);

class PanZoomHelper final : public QObject
{
    Q_OBJECT

public:
    // Watches the plot's scale widget of the axis (a QwtPlot::Axis value).
    PanZoomHelper(QwtPlot *plot, int axis, QObject *parent);

    // When set, autoscale changes go out through setAutoScaleEnabled instead of switching the
    // plot's axis; panning and zooming still rescale the axis directly.
    void setEmitAutoScale(bool on) { m_emitAutoScale = on; }

    // Never consumes an event.
    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void setAutoScaleEnabled(bool b);

private:
    // The coordinate across the axis (zoom) and along it (pan, in canvas pixels) of a point of
    // the scale widget.
    [[nodiscard]] double zoomCoordinate(const QPointF &pos) const;
    [[nodiscard]] double panCoordinate(const QPointF &pos) const;
    // Scale maps count pixels on the canvas, which the scale widget overhangs.
    void updateCanvasOffset();
    void rescale(const QwtScaleMap &map, double anchor, double shift, double factor);
    void autoScale();

    QwtPlot *m_plot = nullptr; // owned by the caller; outlives the helper
    int m_axis = 0;
    bool m_dragging = false;
    bool m_vertical = false;
    double m_zoomStart = 0.0;
    double m_panStart = 0.0;
    QWidget *m_axisWidget = nullptr; // owned by the plot
    QwtScaleMap m_startMap;
    // Position of the scale widget's origin on the canvas.
    QPoint m_canvasOffset;
    bool m_emitAutoScale = false;
};
