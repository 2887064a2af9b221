/*
 * Checks the plot of inversion results, from the range and tick arithmetic to what a shown widget
 * draws. The table cases test the range function, which also changes the values it is given. The
 * fixture cases add spectra, call rescale or redraw and compare axes, titles and curves. Plot and
 * test share one options object, so options are changed first and take effect with the addSpectrum
 * or redraw that follows. An axis the user has moved is left alone by rescale until a double click
 * gives it back.
 */
#include "gui/recordviews/result_plot.h"

#include "gui/recordviews/discontinuous_plot_curve.h"
#include "record_fixture.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/non_finite.h"

#include <gtest/gtest.h>

#include <qwt_plot_histogram.h>
#include <qwt_scale_div.h>
#include <qwt_scale_widget.h>
#include <qwt_text_label.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTextBoundaryFinder>
#include <QWheelEvent>

#include <cmath>
#include <limits>

namespace RecordViews {
namespace {

using namespace RecordFixture;
using SpectMath::DistributionScale;
using SpectMath::DistributionType;

using TestSupport::kNaN;
constexpr double kEpsilon = 2.220446049250313e-16;

struct RangeCase
{
    const char *name;
    std::vector<double> values, uncertainties;
    bool log;
    DistributionType type;
    // The range function rewrites its values argument; these are the contents expected after the
    // call.
    std::vector<double> valuesAfter; // NaN compares by isnan
    double min, max;                 // by hand
};

// On a log axis the minimum is the smallest positive uncertainty and the maximum the largest
// number among values and uncertainties. A value under a thousandth of its uncertainty is
// replaced: 0.001 is below 2 / 1000 = 0.002, so it turns into NaN for a density and epsilon for a
// fraction. On a linear axis just the finite values count, and the data stay as they were.
const RangeCase kRanges[] = {
    {"log_density_hides_values_below_a_thousandth_of_their_uncertainty",
     {100, 0.001, 50},
     {10, 2, 5},
     true,
     DistributionType::Density,
     {100, kNaN, 50},
     2,
     100},
    {"log_fraction_puts_them_at_epsilon",
     {100, 0.001},
     {10, 2},
     true,
     DistributionType::Fraction,
     {100, kEpsilon},
     2,
     100},
    {"log_minimum_ignores_zero_and_nan_uncertainties",
     {100, 80, 60},
     {0, kNaN, 4},
     true,
     DistributionType::Density,
     {100, 80, 60},
     4,
     100},
    {"log_maximum_may_come_from_an_uncertainty",
     {1, 2},
     {30, 0.5},
     true,
     DistributionType::Density,
     {1, 2},
     0.5,
     30},
    {"linear_spans_finite_values",
     {-5, kNaN, 7, std::numeric_limits<double>::infinity()},
     {1, 1, 1, 1},
     false,
     DistributionType::Density,
     {-5, kNaN, 7, std::numeric_limits<double>::infinity()},
     -5,
     7},
};

class DistributionRanges : public ::testing::TestWithParam<RangeCase>
{
};

TEST_P(DistributionRanges, GapsAndBounds)
{
    const RangeCase &c = GetParam();
    ResultVector values(c.values.size());
    std::copy(c.values.begin(), c.values.end(), values.begin());
    ResultVector uncertainties(c.uncertainties.size());
    std::copy(c.uncertainties.begin(), c.uncertainties.end(), uncertainties.begin());

    const ValueRange range = distributionRange(values, uncertainties, c.log, c.type);
    EXPECT_EQ(range.min, c.min);
    EXPECT_EQ(range.max, c.max);
    for (std::size_t i = 0; i < c.valuesAfter.size(); ++i) {
        // NaN is unequal to itself, so EXPECT_EQ would fail on an expected gap.
        if (std::isnan(c.valuesAfter[i])) {
            EXPECT_TRUE(std::isnan(values[i])) << "value " << i;
        } else {
            EXPECT_EQ(values[i], c.valuesAfter[i]) << "value " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DistributionRanges, ::testing::ValuesIn(kRanges),
                         [](const auto &p) { return std::string(p.param.name); });

class ResultPlotTest : public ::testing::Test
{
protected:
    // options is declared before plot because the plot is built from it. uiInfo can be set
    // afterwards since both sides hold the same object.
    ResultPlotTest() : options(std::make_shared<PlotOptions>()), plot(options)
    {
        options->uiInfo = fixture.uiInfo;
        plot.resize(480, 320);
    }

    double axisLower(int axis) { return plot.axisScaleDiv(axis).lowerBound(); }
    double axisUpper(int axis) { return plot.axisScaleDiv(axis).upperBound(); }

    Measurement fixture;
    std::shared_ptr<PlotOptions> options;
    ResultPlot plot;
};

// The title as read, without the word joiners that hold its parts together.
QString readTitle(const QwtText &title)
{
    return title.text().remove(QChar(0x2060));
}

TEST(AxisTitleText, BreaksOnlyBetweenQuantityAndUnit)
{
    for (const auto &[quantity, unit] :
         {std::pair{"dn/dlogD", "cm^-3"}, std::pair{"mobility", "cm^2/s/V"},
          std::pair{"n", "1e+06/m^3"}}) {
        QString title = axisTitleText(QString::fromLatin1(quantity), QString::fromLatin1(unit));
        // remove changes title itself, which is why the text is built a second time below, with
        // its joiners in place, for the line breaks.
        EXPECT_EQ(title.remove(QChar(0x2060)),
                  QStringLiteral("%1 (%2)").arg(QString::fromLatin1(quantity),
                                                QString::fromLatin1(unit)));
        // Where Qt may break a line of the title: its end, and the start of "(unit)".
        const QString shown =
            axisTitleText(QString::fromLatin1(quantity), QString::fromLatin1(unit));
        QTextBoundaryFinder lines(QTextBoundaryFinder::Line, shown);
        QList<int> breaks;
        // The search begins at 0, which is not reported, and -1 ends it. A slash inside a unit, as
        // in "cm^2/s/V", could add a break if the joiners did not hold it.
        for (int at = lines.toNextBoundary(); at >= 0; at = lines.toNextBoundary()) {
            breaks.append(at);
        }
        EXPECT_EQ(breaks, (QList<int>{static_cast<int>(shown.indexOf(QLatin1Char('('))),
                                      static_cast<int>(shown.size())}))
            << quantity << " " << unit;
    }
}

TEST_F(ResultPlotTest, TitlesFollowTheKindAndTheOptions)
{
    plot.addSpectrum(spectrum(fixture.particles, 1000));
    EXPECT_EQ(plot.title().text(), QStringLiteral("particles"));
    // A radius-defined kind is shown on the diameter axis.
    EXPECT_EQ(readTitle(plot.axisTitle(QwtPlot::xBottom)), QStringLiteral("diameter (nm)"));
    EXPECT_EQ(readTitle(plot.axisTitle(QwtPlot::yLeft)), QStringLiteral("dn/dlogD (cm^-3)"));
    EXPECT_TRUE(plot.verticalLogEngine());

    plot.clear();
    plot.addSpectrum(spectrum(fixture.ionsPos, 1000));
    EXPECT_EQ(readTitle(plot.axisTitle(QwtPlot::xBottom)), QStringLiteral("mobility (cm^2/s/V)"));
    EXPECT_EQ(readTitle(plot.axisTitle(QwtPlot::yLeft)), QStringLiteral("dn/dlogZ (cm^-3)"));

    options->distributionType = DistributionType::Fraction;
    options->verticalScaleLog = false;
    plot.redraw();
    EXPECT_EQ(readTitle(plot.axisTitle(QwtPlot::yLeft)), QStringLiteral("n (cm^-3)"));
    EXPECT_FALSE(plot.verticalLogEngine());
}

// Qwt centres a title over the canvas alone and cut one wider than the canvas at both ends
// ("articles ne" of "particles neg" in a docked plot). A title that fits the plot's width reads
// whole, inside the plot, centred over the canvas where it fits there.
TEST_F(ResultPlotTest, TitleWiderThanTheCanvasReadsWholeInsideThePlot)
{
    plot.show();
    for (const char *name : {"ions neg", "particles neg", "particles neg, losses corrected"}) {
        SCOPED_TRACE(name);
        ResultPlot small(options);
        small.addSpectrum(spectrum(kind(name, "C"), 1000));
        small.rescale();
        const double needed = wholeTitleWidth(small);
        // With a needed width of 0 the width check below would pass even for a title that was cut.
        ASSERT_GT(needed, 0.0);
        const QMargins margins = small.contentsMargins();
        // At least 180, else the title rounded up, the margins and 2 spare pixels: a title needing
        // 210.3 in a plot without margins gives 213.
        const int width = std::max(180, static_cast<int>(std::ceil(needed)) + margins.left() +
                                            margins.right() + 2);
        small.resize(width, 200);
        small.show();
        QApplication::processEvents();
        const QRect title = small.titleLabel()->geometry();
        EXPECT_GE(title.width(), needed) << title.width() << " of " << width;
        EXPECT_TRUE(small.contentsRect().contains(title)) << title.x() << "+" << title.width();
        const QRect canvas = small.canvas()->geometry();
        // For a title wider than the canvas, just its width and its place inside the plot are
        // checked.
        if (needed <= canvas.width()) {
            EXPECT_NEAR(title.center().x(), canvas.center().x(), 1);
        }
    }
}

// Falling points run on the same axis as rising ones: from the smallest point to the largest.
TEST_F(ResultPlotTest, DescendingPointsAreDrawnAscendingOnAnAxisFromSmallToLarge)
{
    options->horizontalQuantityAuto = false;
    options->horizontalQuantity = DistributionScale::Mobility;
    const auto s = spectrum(fixture.particles, 1000);
    plot.addSpectrum(s);
    plot.rescale();

    const std::vector<double> mobility = fixture.particles->mobility_points;
    // Guards the case itself: the radii rise, so the mobilities must fall.
    ASSERT_GT(mobility.front(), mobility.back());
    EXPECT_EQ(axisLower(QwtPlot::xBottom), mobility.back());
    EXPECT_EQ(axisUpper(QwtPlot::xBottom), mobility.front());
    EXPECT_EQ(plot.horizontalRange().min, mobility.back());
    EXPECT_EQ(plot.horizontalRange().max, mobility.front());

    ASSERT_EQ(plot.entries().size(), 1);
    const auto &curve = *plot.entries().front().valueCurve;
    ASSERT_EQ(curve.dataSize(), 10u);
    EXPECT_EQ(curve.sample(0).x(), mobility.back());
    // The last drawn point is the first value: reversed together with its x.
    EXPECT_EQ(curve.sample(9).y(), s->values[0]);
}

TEST_F(ResultPlotTest, TwoSpectraWidenTheAutoscaledRange)
{
    plot.addSpectrum(spectrum(fixture.particles, 1000));
    const ValueRange first = plot.verticalRange();
    plot.addSpectrum(spectrum(fixture.particles, 50000));
    plot.rescale();
    const ValueRange both = plot.verticalRange();
    // The fixture's uncertainty grows with the height, from about 18 at the lowest point for 1000
    // to about 900 for 50000, so the second spectrum raises just the top.
    EXPECT_EQ(both.min, first.min);
    EXPECT_GT(both.max, first.max);
    // The bottom of a log axis is a decade below the smallest uncertainty.
    EXPECT_DOUBLE_EQ(axisLower(QwtPlot::yLeft), both.min * 0.1);
    // Its top leaves room above the peak: a factor of two.
    EXPECT_DOUBLE_EQ(axisUpper(QwtPlot::yLeft), both.max * 2);
    EXPECT_EQ(plot.entries().size(), 2);
}

TEST(VerticalAxisTop, LeavesRoomAboveThePeak)
{
    EXPECT_DOUBLE_EQ(verticalAxisTop(1e-3, 4e2, true), 8e2);
    // Linear: 5 % of the range from -10 to 30 above 30.
    EXPECT_DOUBLE_EQ(verticalAxisTop(-10, 30, false), 32);
    // An empty range adds no room: 5 % of 0 is 0.
    EXPECT_DOUBLE_EQ(verticalAxisTop(5, 5, false), 5);
}

TEST_F(ResultPlotTest, InvalidSpectraAreNotDrawn)
{
    auto failed = spectrum(fixture.particles, 1000);
    failed->status = 2;
    plot.addSpectrum(failed);
    plot.addSpectrum(nullptr);
    EXPECT_FALSE(plot.hasEntries());
    EXPECT_TRUE(std::isnan(plot.verticalRange().max));
}

TEST_F(ResultPlotTest, FractionModeDrawsOneBinLessThanPoints)
{
    options->distributionType = DistributionType::Fraction;
    plot.addSpectrum(spectrum(fixture.particles, 1000));
    ASSERT_EQ(plot.entries().size(), 1);
    const ResultPlot::Entry &entry = plot.entries().front();
    // Fractions belong to the bins between neighbouring points, so 10 points give 9 bars and a
    // histogram takes the curve's place.
    EXPECT_EQ(entry.valueCurve, nullptr);
    ASSERT_NE(entry.valueHistogram, nullptr);
    EXPECT_EQ(entry.valueHistogram->dataSize(), 9u);
    // A log axis has no zero, so the bars stand on a tiny positive number.
    EXPECT_EQ(entry.valueHistogram->baseline(), 1e-100);
    EXPECT_EQ(entry.uncertaintyHistogram->pen().style(), Qt::DotLine);
}

TEST_F(ResultPlotTest, SmoothingTransformsTheValues)
{
    const auto s = spectrum(fixture.particles, 1000);
    options->smoothingCoef = 1.5;
    plot.addSpectrum(s);
    // On the diameter axis the fixture's points already rise, so sample i is still value i and no
    // reversal has to be undone.
    const Inversion::Matrix m = Inversion::smoothingMatrix(10, 1.5);
    const ResultVector expected = boost::numeric::ublas::prod(m, s->values);
    const auto &curve = *plot.entries().front().valueCurve;
    for (std::size_t i = 0; i < 10; ++i) {
        // Same product, same order of terms.
        EXPECT_DOUBLE_EQ(curve.sample(i).y(), expected[i]) << i;
    }

    options->smoothingCoef = 0.0;
    plot.redraw();
    // Coefficient 0 gives back the original value exactly, so redraw has to start from the stored
    // spectrum and not from the smoothed one.
    EXPECT_EQ(plot.entries().front().valueCurve->sample(4).y(), s->values[4]);
}

TEST_F(ResultPlotTest, PanningStopsAutoscaleAndADoubleClickRestoresIt)
{
    plot.show();
    QApplication::processEvents();
    plot.addSpectrum(spectrum(fixture.particles, 1000));
    plot.rescale();
    const double top = axisUpper(QwtPlot::yLeft);

    QwtScaleWidget *left = plot.axisWidget(QwtPlot::yLeft);
    const QPointF middle(left->width() / 2.0, left->height() / 2.0);
    QWheelEvent wheel(middle, left->mapToGlobal(middle.toPoint()), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(left, &wheel);
    EXPECT_FALSE(plot.verticalAutoscale());
    EXPECT_TRUE(plot.horizontalAutoscale());
    const double zoomed = axisUpper(QwtPlot::yLeft);
    EXPECT_LT(zoomed, top);

    // New data leaves a user's axis alone.
    plot.addSpectrum(spectrum(fixture.particles, 50000));
    // rescale would fit the axis to the 50 times larger peak if the wheel had not ended
    // autoscaling.
    plot.rescale();
    EXPECT_EQ(axisUpper(QwtPlot::yLeft), zoomed);

    QMouseEvent click(QEvent::MouseButtonDblClick, middle, left->mapToGlobal(middle.toPoint()),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(left, &click);
    EXPECT_TRUE(plot.verticalAutoscale());
    // The double click alone refits the axis, with no call to rescale, and to the current data
    // range instead of the one before the zoom.
    EXPECT_DOUBLE_EQ(axisUpper(QwtPlot::yLeft), plot.verticalRange().max * 2);
}

TEST_F(ResultPlotTest, BothAxesReadAtTwoLabelledTicksAtLeast)
{
    plot.addSpectrum(spectrum(fixture.particles, 1000));
    plot.addSpectrum(spectrum(fixture.ionsPos, 1000));
    plot.rescale();
    for (const int axis : {QwtPlot::xBottom, QwtPlot::yLeft}) {
        SCOPED_TRACE(axis);
        const QwtScaleDiv &division = plot.axisScaleDiv(axis);
        int inside = 0;
        for (const double tick : division.ticks(QwtScaleDiv::MajorTick)) {
            // Just the ticks between the bounds count, since one beyond them cannot be read on the
            // axis.
            inside += division.contains(tick) ? 1 : 0;
        }
        EXPECT_GE(inside, 2) << division.lowerBound() << ".." << division.upperBound();
    }
}

// Dragging on the canvas draws no crosshair: the row and the column of the mouse stay white
// away from the tracker text next to the mouse.
TEST_F(ResultPlotTest, DraggingOnTheCanvasDrawsNoCrosshair)
{
    plot.setAxisScale(QwtPlot::xBottom, 1, 100);
    plot.setAxisScale(QwtPlot::yLeft, 0, 10);
    plot.show();
    QApplication::processEvents();
    plot.replot();
    QWidget *canvas = plot.canvas();
    const QPoint press(canvas->width() / 2, canvas->height() / 2);
    const QPoint to(press + QPoint(20, 15));
    const auto send = [&](QEvent::Type type, const QPoint &pos, Qt::MouseButton button,
                          Qt::MouseButtons buttons) {
        QMouseEvent event(type, pos, canvas->mapToGlobal(pos), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(canvas, &event);
    };
    // A plain move, a press and a move with the button held make up the drag. The release waits
    // until the picture is taken, so the drag is still going on then.
    send(QEvent::MouseMove, press, Qt::NoButton, Qt::NoButton);
    send(QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
    QApplication::processEvents();
    const QImage image = canvas->grab().toImage();
    // A grabbed picture is in device pixels, so widget coordinates are multiplied by the ratio:
    // with a ratio of 2, x = 100 is column 200.
    const qreal ratio = image.devicePixelRatio();
    const auto white = [&](int x, int y) {
        return QColor(image.pixel(int(x * ratio), int(y * ratio))) == QColor(Qt::white);
    };
    int dark = 0;
    // Scans the row left of the mouse and then the column below it. The 5 pixels at the canvas
    // edge and the 10 next to the mouse are left out, so that neither the border nor the tracker
    // text counts as a line.
    for (int x = 5; x < to.x() - 10; ++x) {
        dark += white(x, to.y()) ? 0 : 1;
    }
    for (int y = to.y() + 10; y < canvas->height() - 5; ++y) {
        dark += white(to.x(), y) ? 0 : 1;
    }
    EXPECT_EQ(dark, 0);
    send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// Asks that a picture was saved for each mode; its content is not compared. The second picture
// reuses both spectra, redrawn with the new options.
TEST_F(ResultPlotTest, Picture)
{
    plot.addSpectrum(spectrum(fixture.particles, 1000));
    plot.addSpectrum(spectrum(fixture.particles, 3000));
    plot.rescale();
    EXPECT_FALSE(TestSupport::savePicture(plot, QStringLiteral("result_plot_density")).isEmpty());

    options->distributionType = DistributionType::Fraction;
    options->verticalScaleLog = false;
    plot.redraw();
    EXPECT_FALSE(TestSupport::savePicture(plot, QStringLiteral("result_plot_fraction")).isEmpty());
}

} // namespace
} // namespace RecordViews

namespace RecordViews {
namespace {

// QList compares its doubles exactly, so the ticks have to be the very numbers the literals give.
// An empty list stands both for a range with decades enough and for one without usable ticks.
TEST(ShortLogAxisTicks, ARangeOfFewerThanTwoDecadesReadsAtTwoTicksAtLeast)
{
    EXPECT_TRUE(shortLogAxisTicks(0.01, 10).isEmpty()) << "decades enough";
    // Ticks step through 1, 2 and 5 in each decade: 0.5, 1 and 2 lie within 0.3 to 3.
    EXPECT_EQ(shortLogAxisTicks(0.3, 3), (QList<double>{0.5, 1, 2}));
    EXPECT_EQ(shortLogAxisTicks(3, 40), (QList<double>{5, 10, 20}));
    EXPECT_EQ(shortLogAxisTicks(1.1, 1.9), QList<double>{}) << "nothing whole inside";
    // Neither 2 nor 5 lies between 2.5 and 4.5, so the other whole digits fill in.
    EXPECT_EQ(shortLogAxisTicks(2.5, 4.5), (QList<double>{3, 4}));
    // 0 has no logarithm, and the next line swaps the ends; both give no ticks.
    EXPECT_TRUE(shortLogAxisTicks(0, 3).isEmpty());
    EXPECT_TRUE(shortLogAxisTicks(3, 1).isEmpty());
    // A short axis holds fewer labels: 1, 2 and 5 would stack five of them here.
    EXPECT_EQ(shortLogAxisTicks(0.0002, 0.005, 3), (QList<double>{0.0005, 0.001, 0.005}));
    // The third argument caps the labels. 1, 2 and 5 would give four here; without the 2s, 0.0005
    // and 0.001 remain, and 0.005 is now outside.
    EXPECT_EQ(shortLogAxisTicks(0.0002, 0.004, 3), (QList<double>{0.0005, 0.001}));
    EXPECT_TRUE(shortLogAxisTicks(1, std::numeric_limits<double>::infinity()).isEmpty());
}

} // namespace
} // namespace RecordViews
