#include "gui/tsb/vertical_scale_widget.h"

#include "gui/tsb/tests/input_events.h"
#include "support/non_finite.h"
#include "support/picture.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <cmath>
#include <limits>

// Only for QSignalSpy: the program passes scales by direct connections.
Q_DECLARE_METATYPE(ValueScale)

namespace {

using Tsb::VerticalScaleWidget;
using TsbTest::sendMouse;
using TsbTest::sendWheel;

using TestSupport::kInf;
using TestSupport::kNaN;

// The pixels of the axis' title alone: where a twin axis with the same size, label and icon but
// no range (so no ticks) draws something other than its background.
std::vector<QPoint> titlePixels(const VerticalScaleWidget &axis)
{
    VerticalScaleWidget twin;
    twin.resize(axis.size());
    twin.setLabel(axis.label());
    twin.setIcon(axis.icon());
    twin.setMinMax(kNaN, kNaN);
    const QImage image = twin.grab().toImage();
    const QRect r = twin.contentsRect();
    const QColor background = image.pixelColor(r.right() - 1, r.bottom() - 1);
    std::vector<QPoint> pixels;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            if (image.pixelColor(x, y) != background) {
                pixels.emplace_back(x, y);
            }
        }
    }
    return pixels;
}

// The read-out shown for a cursor at row y meets that row; the title's pixels outside it are as
// drawn without a cursor, and those under its text-free left margin are covered, not shown
// through it.
void expectReadOutOnItsRow(VerticalScaleWidget &axis, const QImage &bare,
                           const std::vector<QPoint> &titleDrawn, int y)
{
    const QImage image = axis.grab().toImage();
    const QRect band = axis.cursorReadout();
    ASSERT_FALSE(band.isEmpty());
    EXPECT_TRUE(band.top() <= y && y <= band.bottom())
        << "band rows " << band.top() << ".." << band.bottom();
    const QRect margin(band.left(), band.top(), 3, band.height());
    const QColor window = axis.palette().color(QPalette::Window);
    for (const QPoint &p : titleDrawn) {
        if (!band.contains(p)) {
            ASSERT_EQ(image.pixelColor(p), bare.pixelColor(p))
                << "title pixel " << p.x() << "," << p.y();
        } else if (margin.contains(p)) {
            ASSERT_EQ(image.pixelColor(p), window)
                << "under the read-out " << p.x() << "," << p.y();
        }
    }
}

// A widget whose drawing area is 200 px high, with limits 0..100.
struct Axis
{
    Axis()
    {
        qRegisterMetaType<ValueScale>("ValueScale");
        w.resize(80, 200 + w.frameWidth() * 2);
        // Shown, so that the resize reaches the widget.
        w.show();
        w.setMinMax(0, 100);
    }
    int contentsHeight() const { return w.contentsRect().height(); }

    VerticalScaleWidget w;
};

TEST(VerticalScaleWidget, BuildsTheScaleFromTheLimitsAndBack)
{
    Axis a;
    ASSERT_EQ(a.contentsHeight(), 200);
    EXPECT_EQ(a.w.scale(), ValueScale(0, 0.5, 0));
    QSignalSpy limits(&a.w, &VerticalScaleWidget::minMaxChanged);
    a.w.setScale(ValueScale(10, 0.25, 0));
    ASSERT_EQ(limits.count(), 1);
    EXPECT_DOUBLE_EQ(a.w.minimum(), 10.0);
    EXPECT_DOUBLE_EQ(a.w.maximum(), 60.0);
}

TEST(VerticalScaleWidget, EmitsOnlyForChanges)
{
    Axis a;
    QSignalSpy limits(&a.w, &VerticalScaleWidget::minMaxChanged);
    QSignalSpy scales(&a.w, &VerticalScaleWidget::scaleChanged);
    a.w.setMinMax(0, 100);
    a.w.setScale(a.w.scale());
    EXPECT_EQ(limits.count(), 0);
    EXPECT_EQ(scales.count(), 0);
    // Without updateScale the limits change and are announced, the scale stays.
    a.w.setMinMax(-5, 5, false);
    EXPECT_EQ(limits.count(), 1);
    EXPECT_EQ(scales.count(), 0);
    EXPECT_EQ(a.w.scale(), ValueScale(0, 0.5, 0));
}

TEST(VerticalScaleWidget, RefusesLimitsAndScalesThatCannotBeDrawn)
{
    Axis a;
    QSignalSpy limits(&a.w, &VerticalScaleWidget::minMaxChanged);
    QSignalSpy scales(&a.w, &VerticalScaleWidget::scaleChanged);
    a.w.setMinMax(3, 3);
    a.w.setMinMax(0, kInf);
    a.w.setScale(ValueScale(0, 0, 0));
    a.w.setScale(ValueScale(kNaN, 1, 0));
    EXPECT_EQ(limits.count(), 0);
    EXPECT_EQ(scales.count(), 0);
    EXPECT_EQ(a.w.scale(), ValueScale(0, 0.5, 0));
    // NaN limits mark the range invalid: the scale is not rebuilt from them.
    a.w.setMinMax(kNaN, 1);
    EXPECT_EQ(limits.count(), 1);
    EXPECT_EQ(a.w.scale(), ValueScale(0, 0.5, 0));
}

TEST(VerticalScaleWidget, LimitsInReverseMakeValuesFallUpwards)
{
    Axis a;
    a.w.setMinMax(2, 1);
    EXPECT_EQ(a.w.scale(), ValueScale(2, -1.0 / 200, 0));
}

TEST(VerticalScaleWidget, ZeroHeightGivesAnInvalidScale)
{
    VerticalScaleWidget w;
    w.resize(80, w.frameWidth() * 2);
    w.show();
    w.setMinMax(1, 2);
    EXPECT_FALSE(w.scale().valid);
}

TEST(VerticalScaleWidget, DraggingRightZoomsInAndVerticallyPans)
{
    Axis a;
    const ValueScale before = a.w.scale();
    sendMouse(a.w, QEvent::MouseButtonPress, {40, 100}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(a.w, QEvent::MouseMove, {140, 90}, Qt::NoButton, Qt::LeftButton);
    EXPECT_NEAR(a.w.scale().valuePerPixel, before.valuePerPixel * std::pow(0.99, 100), 1e-12);
    // The press point, 100 px from the bottom (value 50), moved 10 px up with the cursor.
    const int fw = a.w.frameWidth();
    const double b = fw + 200 - 100;
    EXPECT_DOUBLE_EQ(a.w.scale().value, before.valueAt(b));
    EXPECT_DOUBLE_EQ(a.w.scale().pixel, b + 10);
    // A double click does not end the drag; the release does.
    sendMouse(a.w, QEvent::MouseButtonDblClick, {140, 90}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(a.w, QEvent::MouseMove, {40, 100}, Qt::NoButton, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(a.w.scale().valuePerPixel, before.valuePerPixel);
    sendMouse(a.w, QEvent::MouseButtonRelease, {40, 100}, Qt::LeftButton, Qt::NoButton);
    const ValueScale released = a.w.scale();
    sendMouse(a.w, QEvent::MouseMove, {0, 0}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(a.w.scale(), released);
}

TEST(VerticalScaleWidget, DropsADragWhoseZoomOverflows)
{
    Axis a;
    a.w.setScale(ValueScale(0, 1e306, 0));
    const ValueScale accepted = a.w.scale();
    QSignalSpy scales(&a.w, &VerticalScaleWidget::scaleChanged);
    sendMouse(a.w, QEvent::MouseButtonPress, {40, 100}, Qt::LeftButton, Qt::LeftButton);
    // 0.99^-100000 overflows: the candidate is infinite.
    sendMouse(a.w, QEvent::MouseMove, {-99960, 100}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(scales.count(), 0);
    EXPECT_EQ(a.w.scale(), accepted);
}

TEST(VerticalScaleWidget, WheelNotchZoomsByNinetyPercent)
{
    Axis a;
    const double before = a.w.scale().valuePerPixel;
    sendWheel(a.w, {40, 50}, 120);
    EXPECT_NEAR(a.w.scale().valuePerPixel, before * 0.9, 1e-12);
    sendWheel(a.w, {40, 50}, -120);
    EXPECT_NEAR(a.w.scale().valuePerPixel, before, 1e-12);
}

TEST(VerticalScaleWidget, ReadOnlyStillAsksForAutoscale)
{
    Axis a;
    a.w.setReadOnly(true);
    QSignalSpy autoscale(&a.w, &VerticalScaleWidget::requestAutoscale);
    QSignalSpy scales(&a.w, &VerticalScaleWidget::scaleChanged);
    sendMouse(a.w, QEvent::MouseButtonPress, {40, 100}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(a.w, QEvent::MouseMove, {140, 90}, Qt::NoButton, Qt::LeftButton);
    sendWheel(a.w, {40, 50}, 120);
    sendMouse(a.w, QEvent::MouseButtonDblClick, {40, 100}, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(scales.count(), 0);
    EXPECT_EQ(autoscale.count(), 1);
}

TEST(VerticalScaleWidget, PaintsTicksLabelsAndTheCursor)
{
    Axis a;
    a.w.setAppearLog(true);
    a.w.setMinMax(-1, 3);
    a.w.setLabel(QStringLiteral("Elm. 1"));
    a.w.showCursor(true, 60);
    const QImage image = a.w.grab().toImage();
    // A black tick at the right edge of the contents for decade 1 (row 100 of 200).
    const int fw = a.w.frameWidth();
    const QRect r = a.w.contentsRect();
    EXPECT_EQ(image.pixelColor(r.right() - 1, fw + 100), QColor(Qt::black));
    // The cursor's mark at the right edge.
    EXPECT_EQ(image.pixelColor(r.right() - 2, 60), QColor(Qt::black));
}

// The read-out of the value under the mouse cursor stays on the cursor's row over the whole
// height, over the axis' title too ("ions neg (cm^2/s/V)" of a spectrogram row): the title gives
// way under the read-out alone, which is opaque there, and the cursor's mark stays on its row.
TEST(VerticalScaleWidget, CursorReadOutStaysOnItsRowOverTheTitle)
{
    Axis a;
    // Wide enough that the tick labels ("1e-05") end right of the title's column.
    a.w.resize(150, a.w.height());
    a.w.setAppearLog(true);
    a.w.setMinMax(-9, -5);
    a.w.setLabel(QStringLiteral("ions negative polarity (cm^2/s/V)"));
    const QImage bare = a.w.grab().toImage();
    // Where the title is drawn: 5 px in, wrapped into 70 % of the contents less 5 px.
    const QRect r = a.w.contentsRect();
    const int column = static_cast<int>(r.width() * 0.7 - 5);
    const QRect title =
        a.w.fontMetrics()
            .boundingRect(QRect(0, 0, column, 10'000), Qt::TextWordWrap, a.w.label())
            .translated(r.left() + 5, r.top() + 5);
    ASSERT_GT(title.height(), 2 * a.w.fontMetrics().height()) << "a title of three lines";
    // The title's own pixels; beside its short lines the read-out may stand.
    const std::vector<QPoint> titleDrawn = titlePixels(a.w);
    ASSERT_GT(titleDrawn.size(), 100u);
    for (int y = r.top() + 1; y <= title.bottom() + 4; y += 3) {
        SCOPED_TRACE(y);
        a.w.showCursor(true, y);
        expectReadOutOnItsRow(a.w, bare, titleDrawn, y);
        EXPECT_EQ(a.w.grab().toImage().pixelColor(r.right() - 2, y), QColor(Qt::black));
    }
    a.w.showCursor(true, title.center().y());
    TestSupport::savePicture(a.w, QStringLiteral("vertical_scale_read_out_over_the_title"));
}

// The total concentrations' title, "Total", "concentration", "(#/cm³)" on an axis as wide as
// its longest word needs: near the top the read-out sat about 38 px below the cursor's row. It
// stays on the row there too.
TEST(VerticalScaleWidget, CursorReadOutStaysOnItsRowBesideATallTitle)
{
    Axis a;
    a.w.setAppearLog(true);
    a.w.setMinMax(-6, -1);
    a.w.setLabel(QString::fromUtf8("Total concentration\n(#/cm³)"));
    a.w.resize(a.w.minimumSizeHint().width(), a.w.height());
    const QImage bare = a.w.grab().toImage();
    const QRect r = a.w.contentsRect();
    const std::vector<QPoint> titleDrawn = titlePixels(a.w);
    ASSERT_GT(titleDrawn.size(), 100u);
    const int lines = 3;
    for (int y = r.top() + 2; y <= r.top() + lines * a.w.fontMetrics().height() + 8; y += 2) {
        SCOPED_TRACE(y);
        a.w.showCursor(true, y);
        expectReadOutOnItsRow(a.w, bare, titleDrawn, y);
    }
    a.w.showCursor(true, r.top() + a.w.fontMetrics().height() + 12);
    TestSupport::savePicture(a.w, QStringLiteral("vertical_scale_read_out_on_a_tall_title"));
}

} // namespace
