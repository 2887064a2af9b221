/*
 * Checks how the currents and variances of a record become points, error bands and curves over
 * channel numbers, with and without correction coefficients. The first tests call
 * currentPlotSamples and parseCoefficients on plain data, without a widget. The fixture tests then
 * drive one visible plot through showRecord, setCoefficients and setUseCorrection and read back
 * curves, titles, axes and marker, so the order of these calls is part of what they check. The
 * dialog test needs a helper that answers from a timer, because showEditCoefficients does not
 * return while its dialog is open.
 */
#include "gui/recordviews/electrometers_plot.h"

#include "gui/recordviews/result_plot.h"

#include "record_fixture.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "support/non_finite.h"

#include <gtest/gtest.h>

#include <qwt_text_label.h>

#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_intervalcurve.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_div.h>
#include <qwt_scale_widget.h>
#include <qwt_text_label.h>

#include <QApplication>
#include <QInputDialog>
#include <QPointer>
#include <QTimer>
#include <QMouseEvent>
#include <QSignalSpy>

#include <cmath>
#include <limits>

namespace RecordViews {
namespace {

using namespace RecordFixture;

using TestSupport::kNaN;

TEST(CurrentPlotSamples, ChannelsStartAtOneAndTheBandIsTwoSigma)
{
    const auto d = data();
    const CurrentPlotSamples s = currentPlotSamples(*d, false, {});
    ASSERT_EQ(s.current.size(), 8);
    // The x value is the vector index plus one: index 0 lies at 1 and index 7 at 8.
    EXPECT_EQ(s.current.at(0), QPointF(1, 12.5));
    EXPECT_EQ(s.rawCurrent.at(7), QPointF(8, -10.5));
    // Variance 9 at index 1: sigma 3.
    EXPECT_EQ(s.band.at(1).value, 2.0);
    // The band lies around zero, not around the current: twice sigma 3 gives -6 to 6.
    EXPECT_EQ(s.band.at(1).interval.minValue(), -6.0);
    EXPECT_EQ(s.band.at(1).interval.maxValue(), 6.0);
    // An empty coefficient list does not fit eight channels, but that counts as a mismatch only
    // while the correction is on.
    EXPECT_FALSE(s.mismatch);
}

TEST(CurrentPlotSamples, CorrectionMultipliesValuesAndVarianceByTheCoefficient)
{
    auto d = data();
    d->cur[3] = -4;
    const CurrentPlotSamples s = currentPlotSamples(*d, true, QVector<double>(8, 2.0));
    // A coefficient of 2 turns 12.5 into 25, the raw 14 into 28 and the -4 set above into -8, so
    // the sign of the current is kept.
    EXPECT_EQ(s.current.at(0).y(), 25.0);
    EXPECT_EQ(s.rawCurrent.at(0).y(), 28.0);
    EXPECT_EQ(s.current.at(3).y(), -8.0);
    // Variance 4 becomes 8: the half-width grows by sqrt(2), from 4 to 4 sqrt(2).
    EXPECT_DOUBLE_EQ(s.band.at(0).interval.maxValue(), 4.0 * std::sqrt(2.0));

    // A negative coefficient flips the currents; its variance has no square root.
    QVector<double> flip(8, 1.0);
    // Variance 4 times -1 is -4. The band must become infinite here, since the NaN of the square
    // root would not say that the error is unknown.
    flip[0] = -1.0;
    const CurrentPlotSamples negative = currentPlotSamples(*d, true, flip);
    EXPECT_EQ(negative.current.at(0).y(), -12.5);
    EXPECT_TRUE(std::isinf(negative.band.at(0).interval.maxValue()));
}

TEST(CurrentPlotSamples, WrongCoefficientCountIsNotApplied)
{
    // Two coefficients for eight channels: not even the first two channels are scaled, so the
    // current stays 12.5 instead of becoming 25.
    const CurrentPlotSamples s = currentPlotSamples(*data(), true, {2.0, 2.0});
    EXPECT_TRUE(s.mismatch);
    EXPECT_EQ(s.current.at(0).y(), 12.5);
}

TEST(CurrentPlotSamples, NanVarianceGivesAnUnboundedBand)
{
    auto d = data();
    d->curvar[2] = kNaN;
    // Leaves variances for indexes 0 to 4, so the NaN at index 2 survives while 5 to 7 have none.
    // Both cases must end in an infinite band.
    d->curvar.resize(5);
    const CurrentPlotSamples s = currentPlotSamples(*d, false, {});
    EXPECT_TRUE(std::isinf(s.band.at(2).interval.maxValue()));
    EXPECT_TRUE(std::isinf(s.band.at(2).interval.minValue()));
    EXPECT_TRUE(std::isinf(s.band.at(6).interval.maxValue())); // beyond the short vector
}

TEST(CurrentPlotSamples, UnknownOffsetsGiveAnUnboundedBandAndKeepTheCurrents)
{
    auto d = data();
    d->curvar[0] = 1e10 / 3; // the placeholder variance over the weights
    // The flag decides, not the size of the variance. 1e10 / 3 is finite and would give a
    // half-width of about 115470, and the other channels still have their ordinary variances.
    d->offsetsUnknown = true;
    const CurrentPlotSamples s = currentPlotSamples(*d, false, {});
    for (const QwtIntervalSample &band : s.band) {
        EXPECT_TRUE(std::isinf(band.interval.maxValue()));
    }
    EXPECT_EQ(s.current.at(0), QPointF(1, 12.5));
}

TEST(CurrentPlotSamples, AllNanCurrentsAreReported)
{
    auto d = data();
    for (auto &c : d->cur) {
        c = kNaN;
    }
    const CurrentPlotSamples s = currentPlotSamples(*d, false, {});
    // The two flags are independent: raw currents may still be worth drawing when no evaluated
    // current is a number.
    EXPECT_FALSE(s.anyCurrent);
    EXPECT_TRUE(s.anyRawCurrent);
}

TEST(ParseCoefficients, SplitsAtCommasAndWhiteSpace)
{
    // Starts with an entry so that the check below also shows that parsing replaces the list and
    // does not append to it.
    QVector<double> coefficients{9};
    QString bad;
    // Commas and spaces may be mixed, and the two spaces in a row do not produce an empty part.
    ASSERT_TRUE(parseCoefficients(QStringLiteral("1.5,2  3e-1"), coefficients, bad));
    EXPECT_EQ(coefficients, (QVector<double>{1.5, 2, 0.3}));
    // Text without any part is valid input and empties the list; it is not reported as a bad
    // number.
    ASSERT_TRUE(parseCoefficients(QStringLiteral("  "), coefficients, bad));
    EXPECT_TRUE(coefficients.isEmpty());

    coefficients = {7};
    // The 1 before the bad part is readable, but a failure must leave the caller's list as it was,
    // here {7}, and hand back the part that could not be read.
    EXPECT_FALSE(parseCoefficients(QStringLiteral("1, two, 3"), coefficients, bad));
    EXPECT_EQ(bad, QStringLiteral("two"));
    EXPECT_EQ(coefficients, (QVector<double>{7}));
}

class ElectrometersPlotTest : public ::testing::Test
{
protected:
    ElectrometersPlotTest() : view(fixture.uiInfo)
    {
        // The setup is applied before the widget is shown, so the tests start from a plot that is
        // already set up.
        view.updateSetup();
        view.resize(480, 320);
        view.show();
        // Handles the pending show and resize events, so that the tests find a plot that has been
        // laid out.
        QApplication::processEvents();
    }

    // Must stay above view: members are constructed in this order, and view takes uiInfo from the
    // fixture. Destruction runs the other way round, so the view goes first.
    Measurement fixture;
    ElectrometersPlot view;
};

TEST_F(ElectrometersPlotTest, CurvesFollowTheRecord)
{
    auto d = data();
    for (auto &c : d->cur) {
        c = kNaN;
    }
    view.showRecord(fixture.addRecord(d));
    EXPECT_TRUE(view.band()->isVisible());
    // With NaN in all currents this curve is hidden, while the raw curve and the band stay.
    EXPECT_FALSE(view.currentCurve()->isVisible());
    EXPECT_TRUE(view.rawCurrentCurve()->isVisible());
    EXPECT_EQ(view.rawCurrentCurve()->sample(0), QPointF(1, 14));

    // A record without data, shown after one with data, must hide what the earlier record left
    // visible.
    view.showRecord(fixture.addRecord(nullptr, 0, at(600)));
    EXPECT_FALSE(view.band()->isVisible());
    EXPECT_FALSE(view.rawCurrentCurve()->isVisible());
}

TEST_F(ElectrometersPlotTest, UnboundedBandStaysOutOfTheAutoscale)
{
    auto d = data();
    // Gives channel 5 an infinite band, which would ruin the axis if it took part in the
    // autoscale.
    d->curvar[4] = kNaN;
    view.showRecord(fixture.addRecord(d));
    // Qwt recalculates autoscaled axes in replot, so the scale division is read after it.
    view.plot()->replot();
    const QwtScaleDiv &left = view.plot()->axisScaleDiv(QwtPlot::yLeft);
    EXPECT_TRUE(std::isfinite(left.lowerBound()));
    EXPECT_TRUE(std::isfinite(left.upperBound()));
    // Largest finite half-width: 2 sqrt(16) = 8; the currents reach 55.125 and -40.75.
    EXPECT_LE(left.lowerBound(), -40.75);
    EXPECT_GE(left.upperBound(), 55.125);
    EXPECT_LT(left.upperBound(), 1000);
}

TEST_F(ElectrometersPlotTest, CorrectionSwitchesTitlesAndEmitsOnlyOnChange)
{
    QSignalSpy changed(&view, &ElectrometersPlot::useCorrectionChanged);
    view.showRecord(fixture.addRecord(data()));
    // Two coefficients do not fit eight channels, so switching the correction on next must bring
    // up the notice.
    view.setCoefficients({2.0, 2.0});
    view.setUseCorrection(true);
    // The axis title follows the switch and not the outcome: it says corrected although the curve
    // below keeps its 12.5.
    EXPECT_EQ(view.plot()->axisTitle(QwtPlot::yLeft).text(),
              QStringLiteral("<b>Corrected current</b> (fA)"));
    EXPECT_EQ(view.plot()->title().text(),
              QStringLiteral(
                  "<font color='darkred'>Correction not used! Vector size does not match.</font>"));
    EXPECT_EQ(view.currentCurve()->sample(0).y(), 12.5);

    // A fitting list set while the correction is on takes effect at once, without another
    // showRecord: 12.5 becomes 25 and the notice goes.
    view.setCoefficients(QVector<double>(8, 2.0));
    EXPECT_EQ(view.currentCurve()->sample(0).y(), 25.0);
    EXPECT_TRUE(view.plot()->title().text().isEmpty());

    // The correction is already on, so the count stays at 1. Switching it off is the second
    // change.
    view.setUseCorrection(true);
    EXPECT_EQ(changed.count(), 1);
    view.setUseCorrection(false);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(view.plot()->axisTitle(QwtPlot::yLeft).text(), QStringLiteral("Current (fA)"));
    EXPECT_EQ(view.currentCurve()->sample(0).y(), 12.5);
}

// The notice that the correction is not used is wider than the canvas of a docked plot: Qwt
// centred it over the canvas alone and cut both its ends. It reads whole where the plot is as
// wide as the notice.
TEST_F(ElectrometersPlotTest, CorrectionNoticeWiderThanTheCanvasReadsWhole)
{
    view.showRecord(fixture.addRecord(data()));
    view.setCoefficients({2.0, 2.0});
    view.setUseCorrection(true);
    QwtPlot *plot = view.plot();
    const double needed = wholeTitleWidth(*plot);
    ASSERT_GT(needed, 0.0);
    // Rounding up before the cast keeps the view from ending below the needed width: 400.3 becomes
    // 401, where the bare cast would give 400.
    view.resize(static_cast<int>(std::ceil(needed)) + 24, 320);
    QApplication::processEvents();
    // Without this the test would prove nothing: a canvas as wide as the notice would show it
    // whole even when centred over the canvas alone.
    ASSERT_LT(plot->canvas()->width(), needed);
    const QRect title = plot->titleLabel()->geometry();
    EXPECT_GE(title.width(), needed);
    EXPECT_TRUE(plot->contentsRect().contains(title)) << title.x() << "+" << title.width();
}

TEST_F(ElectrometersPlotTest, WindowSetupRoundTripsAndBadEntriesEmptyTheList)
{
    view.setCoefficients({1.25, 0.5});
    view.setUseCorrection(true);
    const QVariantMap saved = view.saveWindowSetup().toMap();
    // The coefficients are saved as a list of texts, not of numbers.
    EXPECT_EQ(saved.value(QStringLiteral("coefficients")).toList(),
              (QVariantList{QStringLiteral("1.25"), QStringLiteral("0.5")}));
    EXPECT_TRUE(saved.value(QStringLiteral("useCoefficients")).toBool());

    // One unreadable entry drops the whole list, the readable 3 included. The map has no
    // useCoefficients entry either, and the correction that was on ends up off.
    view.restoreWindowSetup(QVariantMap{
        {QStringLiteral("coefficients"), QVariantList{QStringLiteral("3"), QStringLiteral("x")}}});
    EXPECT_TRUE(view.coefficients().isEmpty());
    EXPECT_FALSE(view.useCorrection());

    // The list is empty and the correction off at this point, so both values can only come from
    // the saved map.
    view.restoreWindowSetup(saved);
    EXPECT_EQ(view.coefficients(), (QVector<double>{1.25, 0.5}));
    EXPECT_TRUE(view.useCorrection());
}

// Answers the modal input dialogs that open one after another, in order: with the text, or by
// cancelling when the text is null. Keeps each dialog's label and offered text.
class DialogScript
{
public:
    // One expected dialog. The test fills in the answer and leaves the other two empty; tick()
    // sets them when the dialog appears.
    struct Step
    {
        // Null cancels, but an empty text that is not null is still entered and accepted.
        QString answer;
        QString label;
        QString offered;
    };

    // Create the script before the call that opens the dialog. That call blocks, but the event
    // loop of the modal dialog keeps firing the zero timer, and so tick() gets its turn.
    explicit DialogScript(QVector<Step> steps) : m_steps(std::move(steps))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this]() { tick(); });
        m_timer.start(0);
    }

    const Step &step(int i) const { return m_steps.at(i); }
    [[nodiscard]] bool finished() const { return m_next == m_steps.size(); }

private:
    void tick()
    {
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        // Ticks also arrive when no dialog is open or when the answered one has not gone yet;
        // these must not use up a step. A dialog beyond the last step is left open, so a script
        // needs a step for each dialog.
        if (!dialog || !dialog->isVisible() || dialog == m_answered || finished()) {
            return;
        }
        m_answered = dialog;
        Step &step = m_steps[m_next++];
        // Label and offered text are read before the answer is entered, since setTextValue would
        // replace the offered text.
        step.label = dialog->labelText();
        step.offered = dialog->textValue();
        if (step.answer.isNull()) {
            dialog->reject();
        } else {
            dialog->setTextValue(step.answer);
            dialog->accept();
        }
    }

    QVector<Step> m_steps;
    int m_next = 0;
    // Becomes null when the dialog is deleted, so a later dialog created at the same address is
    // not taken for the answered one.
    QPointer<QInputDialog> m_answered;
    // Declared last and so destroyed first: no tick can reach the other members after they are
    // gone.
    QTimer m_timer;
};

TEST_F(ElectrometersPlotTest, CoefficientDialogAsksAgainUntilEveryPartIsANumber)
{
    view.setCoefficients({1.5});
    DialogScript script(
        {{QStringLiteral("2, 3  zwei"), {}, {}}, {QStringLiteral("2,3  4"), {}, {}}});
    view.showEditCoefficients();
    ASSERT_TRUE(script.finished());
    EXPECT_EQ(script.step(0).label, QStringLiteral("Correction coefficients:"));
    EXPECT_EQ(script.step(0).offered, QStringLiteral("1.5"));
    EXPECT_EQ(script.step(1).label, QStringLiteral("<b>\"zwei\" is not a number. Please fix!</b> "
                                                   "<br>Correction coefficients:"));
    // The rejected text is offered again as typed, so that the user can correct it instead of
    // starting over.
    EXPECT_EQ(script.step(1).offered, QStringLiteral("2, 3  zwei"));
    EXPECT_EQ(view.coefficients(), (QVector<double>{2, 3, 4}));

    // The first script is still alive and its timer still fires, but being finished it leaves this
    // dialog alone.
    DialogScript cancel({{QString(), {}, {}}});
    view.showEditCoefficients();
    ASSERT_TRUE(cancel.finished());
    // The list is offered joined by spaces, whatever separators were typed before.
    EXPECT_EQ(cancel.step(0).offered, QStringLiteral("2 3 4"));
    EXPECT_EQ(view.coefficients(), (QVector<double>{2, 3, 4}));
}

TEST_F(ElectrometersPlotTest, MarkerNamesTheChannelUnderTheMouse)
{
    view.showRecord(fixture.addRecord(data()));
    view.plot()->replot();
    QWidget *canvas = view.plot()->canvas();
    const auto moveTo = [&](double channel) {
        // The channel is turned into a canvas pixel through the axis scale, which is why the plot
        // is redrawn first.
        const QPointF pos(view.plot()->transform(QwtPlot::xBottom, channel), 20);
        QMouseEvent move(QEvent::MouseMove, pos, canvas->mapToGlobal(pos.toPoint()), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(canvas, &move);
    };
    // The marker snaps to the nearest channel: 3.2 gives 3, and the label is that electrometer's
    // name.
    moveTo(3.2);
    EXPECT_TRUE(view.marker()->isVisible());
    EXPECT_EQ(view.marker()->xValue(), 3.0);
    EXPECT_EQ(view.marker()->label().text(), QStringLiteral("pos3"));

    // 8.6 rounds to 9, beyond the eight channels, so the marker is hidden and not held at the last
    // one.
    moveTo(8.6);
    EXPECT_FALSE(view.marker()->isVisible());

    // Brings the marker back first, so that the leave event is what hides it.
    moveTo(8.0);
    EXPECT_TRUE(view.marker()->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(canvas, &leave);
    EXPECT_FALSE(view.marker()->isVisible());
}

// Counts the layout requests that reach a widget.
class LayoutRequestCounter final : public QObject
{
public:
    int count = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        count += event->type() == QEvent::LayoutRequest ? 1 : 0;
        // Lets the event go on to the plot; returning true would swallow the layout request and
        // change what is being measured.
        return false;
    }
};

// A docked plot may be held at its minimum size or a little above it, with any font. Each
// layout must settle; a plot whose layout asks for another one keeps the GUI thread busy.
TEST_F(ElectrometersPlotTest, LayoutSettlesAtSmallSizesWithAnyFont)
{
    QwtPlot *plot = view.plot();
    LayoutRequestCounter counter;
    plot->installEventFilter(&counter);
    QStringList unsettled;
    for (const int points : {8, 9, 10, 12}) {
        for (const int width : {100, 105, 110, 120}) {
            for (const int height : {100, 105, 110, 120}) {
                plot->setAxisFont(QwtPlot::yLeft, QFont(QStringLiteral("DejaVu Sans"), points));
                plot->setAxisFont(QwtPlot::xBottom, QFont(QStringLiteral("DejaVu Sans"), points));
                // Fixes minimum and maximum at once, so the layout cannot escape by growing the
                // plot.
                plot->setFixedSize(width, height);
                // These rounds let the plot react to the new fonts and size; their requests are
                // not counted.
                for (int i = 0; i < 10; ++i) {
                    QApplication::processEvents();
                }
                counter.count = 0;
                for (int i = 0; i < 20; ++i) {
                    QApplication::processEvents();
                }
                // Up to two late requests are tolerated. A layout that asked again in each of the
                // 20 rounds would come to about 20.
                if (counter.count > 2) {
                    unsettled
                        << QStringLiteral("%1 pt at %2x%3").arg(points).arg(width).arg(height);
                }
            }
        }
    }
    // Collected over all 64 combinations, so a failure lists the bad ones, for example 9 pt at
    // 105x110.
    EXPECT_EQ(unsettled, QStringList());
}

TEST_F(ElectrometersPlotTest, Picture)
{
    auto d = data();
    // Puts one unbounded band, at channel 7, into the picture.
    d->curvar[6] = kNaN;
    view.showRecord(fixture.addRecord(d));
    view.plot()->replot();
    EXPECT_FALSE(TestSupport::savePicture(view, QStringLiteral("electrometers_plot")).isEmpty());
}

} // namespace
} // namespace RecordViews
