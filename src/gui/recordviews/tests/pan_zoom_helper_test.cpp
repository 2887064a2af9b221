/*
 * Checks how turning the wheel or dragging on a plot's scale changes the range of that axis. The
 * parameterized cases run the pixel arithmetic alone on hand-made scale maps. The fixture cases
 * show a real plot, send Qt events straight to its bottom scale widget and read the range back
 * from the scale division. Both start from 0 to 100, so expected widths read as percentages.
 */
#include "gui/recordviews/pan_zoom_helper.h"

#include <gtest/gtest.h>

#include <qwt_plot.h>
#include <qwt_scale_div.h>
#include <qwt_scale_widget.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWheelEvent>

#include <cmath>

namespace {

QwtScaleMap linearMap(double s1, double s2, double p1, double p2)
{
    QwtScaleMap map;
    map.setScaleInterval(s1, s2);
    map.setPaintInterval(p1, p2);
    return map;
}

struct SpanCase
{
    // Becomes part of the test's name, so it must be unique and hold just letters, digits and
    // underscores.
    const char *name;
    double s1, s2, p1, p2; // the scale map
    // Anchor and shift are pixels. The factor scales distances from the anchor, so a value below 1
    // zooms in and 1.0 keeps the width.
    double anchor, shift, factor;
    double first, second; // worked by hand
};

// The expected ends follow from moving each end pixel p to anchor + (p - anchor) * factor - shift
// and reading its value there. In the first case pixel 0 goes to 100 - 100 * 0.9 = 10, which reads
// 5, and pixel 200 goes to 190, which reads 95.
const SpanCase kSpans[] = {
    // 0..100 over 200 pixels, anchor at pixel 100 (value 50).
    {"wheel_notch_over_the_middle", 0, 100, 0, 200, 100, 0, 0.9, 5, 95},
    // 50 pixels are 25 units: the value under the mouse follows it.
    {"shift_pans_with_the_mouse", 0, 100, 0, 200, 30, 50, 1.0, -25, 75},
    // Anchor at pixel 40 (value 20); distances to it halve.
    {"zoom_keeps_the_anchor_value", 0, 100, 0, 200, 40, 0, 0.5, 10, 60},
    // A vertical axis paints its first value at the bottom pixel.
    {"vertical_map_keeps_its_order", 0, 100, 200, 0, 100, 0, 0.9, 5, 95},
};

class PanZoomSpans : public ::testing::TestWithParam<SpanCase>
{
};

TEST_P(PanZoomSpans, MovesEachPixelEndAndReadsItBack)
{
    const SpanCase &c = GetParam();
    const PanZoomSpan span =
        panZoomSpan(linearMap(c.s1, c.s2, c.p1, c.p2), c.anchor, c.shift, c.factor);
    // One affine map there and back; 1e-9 is far above its rounding.
    EXPECT_NEAR(span.first, c.first, 1e-9);
    EXPECT_NEAR(span.second, c.second, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Cases, PanZoomSpans, ::testing::ValuesIn(kSpans),
                         [](const auto &p) { return std::string(p.param.name); });

class PanZoomOnPlot : public ::testing::Test
{
protected:
    // Pixel positions are usable once the plot is laid out, so it is shown and pending events run
    // first. The replot then brings 0 to 100 into the scale division. Setting a scale by hand also
    // turns Qwt's autoscaling off, which the autoscale tests take as their start.
    void SetUp() override
    {
        m_plot.resize(400, 300);
        m_plot.setAxisScale(QwtPlot::xBottom, 0, 100);
        m_plot.show();
        QApplication::processEvents();
        m_plot.replot();
    }

    QwtScaleWidget *axis() { return m_plot.axisWidget(QwtPlot::xBottom); }

    // A point of the bottom scale widget above the given canvas pixel.
    QPointF axisPoint(double canvasX, double y = 5)
    {
        // Canvas and scale widget are both placed in the plot's coordinates, so the difference of
        // their left edges converts one pixel position into the other.
        return QPointF(canvasX + m_plot.canvas()->x() - axis()->x(), y);
    }

    double middlePixel()
    {
        const QwtScaleMap map = m_plot.canvasMap(QwtPlot::xBottom);
        return (map.p1() + map.p2()) / 2.0;
    }

    void wheel(const QPointF &pos, int delta) { wheel(pos, QPoint(0, delta)); }

    void wheel(const QPointF &pos, const QPoint &angle)
    {
        // The turn goes in as the angle delta and the pixel delta stays empty. sendEvent delivers
        // at once, so the range can be read on return.
        QWheelEvent event(pos, axis()->mapToGlobal(pos.toPoint()), QPoint(), angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(axis(), &event);
    }

    void mouse(QEvent::Type type, const QPointF &pos, Qt::MouseButton button,
               Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, pos, axis()->mapToGlobal(pos.toPoint()), button, buttons,
                          Qt::NoModifier);
        QApplication::sendEvent(axis(), &event);
    }

    // Qwt renews the scale division on a replot, so reading it after an event also shows that the
    // axis was updated and not just given new limits.
    double lower() { return m_plot.axisScaleDiv(QwtPlot::xBottom).lowerBound(); }
    double upper() { return m_plot.axisScaleDiv(QwtPlot::xBottom).upperBound(); }

    QwtPlot m_plot;
};

TEST_F(PanZoomOnPlot, WheelOverTheMiddleZoomsAroundIt)
{
    PanZoomHelper helper(&m_plot, QwtPlot::xBottom, &m_plot);
    wheel(axisPoint(middlePixel()), 120);
    EXPECT_NEAR(lower(), 5.0, 1e-6);
    EXPECT_NEAR(upper(), 95.0, 1e-6);

    wheel(axisPoint(middlePixel()), -120);
    EXPECT_NEAR(upper() - lower(), 100.0, 1e-6);
}

// Tilt wheels and sideways swipes turn the horizontal delta: the larger direction is the turn.
TEST_F(PanZoomOnPlot, WheelZoomsByTheLargerOfItsTwoDirections)
{
    struct Case
    {
        QPoint angle;
        double span; // NaN: nothing happens
    };
    // One notch is 120. The pair (30, -240) counts as two notches out, 100 / (0.9 * 0.9) or about
    // 123.5, and the 30 sideways adds nothing.
    const Case cases[] = {
        {QPoint(0, 120), 90.0},           {QPoint(0, -120), 100.0 / 0.9},
        {QPoint(120, 0), 90.0},           {QPoint(-120, 15), 100.0 / 0.9},
        {QPoint(30, -240), 100.0 / 0.81}, {QPoint(0, 0), std::nan("")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.angle.x() << ", " << c.angle.y());
        // Each case starts from 0 to 100 again with a new helper and spy; otherwise the spans
        // would multiply and the signals add up.
        m_plot.setAxisScale(QwtPlot::xBottom, 0, 100);
        m_plot.replot();
        PanZoomHelper helper(&m_plot, QwtPlot::xBottom, nullptr);
        helper.setEmitAutoScale(true);
        QSignalSpy spy(&helper, &PanZoomHelper::setAutoScaleEnabled);
        wheel(axisPoint(middlePixel()), c.angle);
        if (std::isnan(c.span)) {
            EXPECT_EQ(spy.count(), 0);
            EXPECT_NEAR(upper() - lower(), 100.0, 1e-9);
            continue;
        }
        EXPECT_NEAR(upper() - lower(), c.span, 1e-6);
        EXPECT_NEAR((upper() + lower()) / 2, 50.0, 1e-6);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_FALSE(spy.at(0).at(0).toBool());
    }
}

TEST_F(PanZoomOnPlot, DragAcrossZoomsAndDraggingBackRestores)
{
    PanZoomHelper helper(&m_plot, QwtPlot::xBottom, &m_plot);
    const QPointF press = axisPoint(middlePixel(), 10);
    mouse(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(axis()->cursor().shape(), Qt::ClosedHandCursor);

    // 100 pixels towards the plot top.
    mouse(QEvent::MouseMove, press - QPointF(0, 100), Qt::NoButton, Qt::LeftButton);
    // Each pixel multiplies the width by 0.995, so 100 pixels leave about 60.6 units. The position
    // lies above the scale widget (y = -90), which works because the event is sent to it directly.
    EXPECT_NEAR(upper() - lower(), 100.0 * std::pow(0.995, 100), 1e-6);

    mouse(QEvent::MouseMove, press, Qt::NoButton, Qt::LeftButton);
    EXPECT_NEAR(lower(), 0.0, 1e-9);
    EXPECT_NEAR(upper(), 100.0, 1e-9);

    mouse(QEvent::MouseButtonRelease, press, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(axis()->cursor().shape(), Qt::OpenHandCursor);
    // Moving without the button held does nothing.
    mouse(QEvent::MouseMove, press + QPointF(50, 0), Qt::NoButton, Qt::NoButton);
    EXPECT_NEAR(lower(), 0.0, 1e-9);
}

TEST_F(PanZoomOnPlot, DragAlongPans)
{
    PanZoomHelper helper(&m_plot, QwtPlot::xBottom, &m_plot);
    const QwtScaleMap map = m_plot.canvasMap(QwtPlot::xBottom);
    // Taken before the drag changes the range. If the 100 units took 200 pixels, moving 40 pixels
    // to the right would give -20 to 80.
    const double unitsPerPixel = 100.0 / (map.p2() - map.p1());
    const QPointF press = axisPoint(middlePixel(), 10);
    mouse(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseMove, press + QPointF(40, 0), Qt::NoButton, Qt::LeftButton);
    EXPECT_NEAR(lower(), -40 * unitsPerPixel, 1e-9);
    EXPECT_NEAR(upper(), 100 - 40 * unitsPerPixel, 1e-9);
}

TEST_F(PanZoomOnPlot, DoubleClickAndRightReleaseSwitchToAutoscale)
{
    PanZoomHelper helper(&m_plot, QwtPlot::xBottom, &m_plot);
    const QPointF at = axisPoint(middlePixel());
    mouse(QEvent::MouseButtonDblClick, at, Qt::LeftButton, Qt::LeftButton);
    EXPECT_TRUE(m_plot.axisAutoScale(QwtPlot::xBottom));

    // Setting the scale by hand switches autoscaling off again, so the next check depends on the
    // right button's release alone.
    m_plot.setAxisScale(QwtPlot::xBottom, 0, 100);
    mouse(QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(m_plot.axisAutoScale(QwtPlot::xBottom));
}

TEST_F(PanZoomOnPlot, EmitModeReportsAutoscaleAndStillRescales)
{
    PanZoomHelper helper(&m_plot, QwtPlot::xBottom, &m_plot);
    helper.setEmitAutoScale(true);
    QSignalSpy spy(&helper, &PanZoomHelper::setAutoScaleEnabled);

    wheel(axisPoint(middlePixel()), 120);
    EXPECT_NEAR(upper() - lower(), 90.0, 1e-6);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FALSE(spy.takeFirst().at(0).toBool());

    mouse(QEvent::MouseButtonDblClick, axisPoint(middlePixel()), Qt::LeftButton, Qt::LeftButton);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.takeFirst().at(0).toBool());
    // The plot's own autoscaling stays off: the owner decides.
    EXPECT_FALSE(m_plot.axisAutoScale(QwtPlot::xBottom));
}

} // namespace
