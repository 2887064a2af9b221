/*
 * Checks the sample containers behind the result plots and the curve that breaks at NaN.
 * ResultData pairs x with y, IntervalResultData takes n + 1 edges for n bins, and both leave out
 * entries that lack a partner. The curve is tested by its pixels: it is drawn into a small image
 * and one row is probed for ink.
 */
#include "gui/recordviews/discontinuous_plot_curve.h"
#include "gui/recordviews/result_data.h"
#include "gui/recordviews/tests/record_fixture.h"
#include "support/non_finite.h"

#include <gtest/gtest.h>

#include <qwt_scale_map.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <initializer_list>
#include <limits>

namespace RecordViews {
namespace {

using TestSupport::kInf;
using TestSupport::kNaN;

using RecordFixture::vec;

TEST(ResultData, ValueOrNanGivesNanPastTheEnd)
{
    const ResultVector v = vec({1.5, -2});
    EXPECT_EQ(valueOrNan(v, 0), 1.5);
    EXPECT_EQ(valueOrNan(v, 1), -2);
    EXPECT_TRUE(std::isnan(valueOrNan(v, 2)));
    EXPECT_TRUE(std::isnan(valueOrNan(ResultVector(), 0)));
}

TEST(ResultData, SamplesPairXWithYAndBoundsSkipNonFiniteValues)
{
    const ResultData data(vec({kNaN, 2, 5, 3}), vec({4, -kInf, 1, kNaN}));
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data.sample(2), QPointF(5, 1));
    // Each axis skips its own non-finite values: y = 4 counts although its x is NaN, and x = 2
    // counts although its y is infinite.
    EXPECT_EQ(data.boundingRect(), QRectF(QPointF(2, 1), QPointF(5, 4)));
}

TEST(ResultData, NoFiniteValueGivesAnInvalidRectangle)
{
    const ResultData data(vec({1, 2}), vec({kNaN, kInf}));
    // Finite x values alone are not enough; y has none here.
    EXPECT_FALSE(data.boundingRect().isValid());
}

TEST(ResultData, ShortYLimitsTheSamples)
{
    const ResultData data(vec({1, 2, 3}), vec({7}));
    EXPECT_EQ(data.size(), 1u);
}

TEST(IntervalResultData, BinsRunBetweenOrderedEdgesOfADescendingGrid)
{
    const IntervalResultData data(vec({30, 20, 10}), vec({1, 2}));
    ASSERT_EQ(data.size(), 2u);
    const QwtIntervalSample first = data.sample(0);
    EXPECT_EQ(first.value, 1.0);
    // Bin 0 lies between the edges 30 and 20; its ends are swapped so that the interval runs
    // upwards.
    EXPECT_EQ(first.interval.minValue(), 20.0);
    EXPECT_EQ(first.interval.maxValue(), 30.0);
    EXPECT_EQ(data.boundingRect(), QRectF(QPointF(10, 1), QPointF(30, 2)));
}

TEST(IntervalResultData, BinsWithoutBothEdgesAreLeftOut)
{
    const IntervalResultData data(vec({1, 2}), vec({5, 6, 7}));
    EXPECT_EQ(data.size(), 1u);
}

// Draws a horizontal line at y = 5 over x = 0..10 into a 110 x 20 image (10 px per unit).
QImage drawLine(const ResultVector &x, const ResultVector &y)
{
    QImage image(110, 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    DiscontinuousPlotCurve curve;
    curve.setPen(QPen(Qt::black, 2));
    // The curve takes ownership of the samples, so they are not deleted here.
    curve.setSamples(new ResultData(x, y));
    QwtScaleMap xMap;
    xMap.setScaleInterval(0, 10);
    xMap.setPaintInterval(5, 105);
    QwtScaleMap yMap;
    yMap.setScaleInterval(0, 10);
    yMap.setPaintInterval(20, 0);
    QPainter painter(&image);
    curve.draw(&painter, xMap, yMap, QRectF(0, 0, 110, 20));
    return image;
}

bool inked(const QImage &image, int x)
{
    // Row 10 is where y = 5 lands: 20 - 5 * 2.
    return qGray(image.pixel(x, 10)) < 128;
}

TEST(DiscontinuousPlotCurve, NanSampleLeavesAGap)
{
    const QImage whole = drawLine(vec({0, 2, 4, 6, 8, 10}), vec({5, 5, 5, 5, 5, 5}));
    const QImage broken = drawLine(vec({0, 2, 4, 6, 8, 10}), vec({5, 5, 5, kNaN, 5, 5}));
    // x = 5 lies between the samples at 4 and 6, x = 1 and x = 9 in untouched segments.
    EXPECT_TRUE(inked(whole, 55));
    EXPECT_FALSE(inked(broken, 55));
    // This is x = 7: the NaN at 6 removes the segment on its other side too.
    EXPECT_FALSE(inked(broken, 75));
    EXPECT_TRUE(inked(broken, 15));
    EXPECT_TRUE(inked(broken, 95));
}

} // namespace
} // namespace RecordViews
