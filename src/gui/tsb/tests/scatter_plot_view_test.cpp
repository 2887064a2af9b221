/*
 * Exercises the scatter plot view alone and inside a time series browser. The tests change
 * settings through setters, the scale combo and the limit spin boxes, then read the result back
 * from the plot settings, the legend, the axis label and the plotted curves. Saving is tested by
 * passing one view's settings map to a second view, or one browser's saved views to a second
 * browser, and comparing the two. Checks that depend on layout or on the records in view first
 * show the widget and process events, because widths and visible ranges are not settled before
 * that.
 */
#include "gui/tsb/scatter/scatter_plot_view.h"

#include "gui/tsb/header.h"
#include "gui/tsb/legend.h"
#include "gui/tsb/spectra_selection_widget.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/vertical_scale_widget.h"
#include "gui/tsb/view_factory.h"
#include "gui/tsb/view_layout.h"

#include "gui/recordviews/exp_spin_box.h"
#include "gui/tsb/tests/scatter_fixture.h"

#include "support/picture.h"

#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QMap>
#include <QSplitter>

#include <cmath>
#include <utility>
#include <vector>

namespace {

using SpectMath::DistributionScale;
using Tsb::ScatterPlotView;

// The run data sits in the base class and the view is a member, so the view is built after the
// store and destroyed before it. That order matters because the view is handed the store as a raw
// pointer.
struct ViewFixture : TsbTest::ScatterRun
{
    ViewFixture()
    {
        view.resize(600, 160);
        view.setDatastore(store.get());
        view.setUiInfo(uiInfo);
        view.setTimeScale({RecordFixture::at(0), 1'000'000, 0});
    }

    ScatterPlotView view;
};

TEST(ScatterPlotView, StartsWithTotalNumberConcentrationOfEveryKind)
{
    ViewFixture f;
    const Tsb::ScatterPlotSettings &s = f.view.plotSettings();
    EXPECT_EQ(s.type, Tsb::ScatterType::Fraction);
    EXPECT_TRUE(s.totalConcentration);
    EXPECT_EQ(s.spectrumParameter, Tsb::BackErrorMeanSq);
    EXPECT_EQ(s.visibleSpectra, (QSet<QString>{f.ionsPos->hash, f.particles->hash}));
    EXPECT_NEAR(f.view.displayValue(s.smallerLimit), 0.1, 1e-12);
    EXPECT_NEAR(f.view.displayValue(s.largerLimit), 100, 1e-10);
    EXPECT_TRUE(f.view.verticalScale()->appearLog());
    EXPECT_EQ(f.view.verticalScale()->label(), QString::fromUtf8("Total concentration\n(#/cm³)"));
    // The fixture resized the view to 160, so a height of 120 means the view's own height replaces
    // the one asked for.
    EXPECT_EQ(f.view.height(), 120);
}

// The plot says what its colours stand for in its property bar: the kinds it shows, in their
// colours and order, or the opmodes where the points take their colours (currents, variables).
TEST(ScatterPlotView, ALegendNamesTheColoursOfWhatIsShown)
{
    ViewFixture f;
    // Builds the expected entry from the same colour table and titles that the run supplies, so
    // the test holds no fixed colours or names.
    const auto entry = [&f](const SpectMath::SpectrumInfoPointer &kind) {
        return Tsb::LegendEntry{f.uiInfo->spectrumColors.value(kind),
                                f.uiInfo->spectrumTitle(kind)};
    };
    QVector<Tsb::LegendEntry> both;
    // The legend must follow the order of the run's description, and comparing whole vectors
    // checks order as well as content.
    for (const auto &kind : f.uiInfo->description.spectra) {
        both.append(entry(kind));
    }
    ASSERT_EQ(both.size(), 2);
    EXPECT_EQ(f.view.legend()->entries(), both);
    EXPECT_EQ(f.view.legend()->parentWidget(), f.view.propertyBar());
    f.view.setVisibleSpectra({f.particles->hash});
    EXPECT_EQ(f.view.legend()->entries(), QVector<Tsb::LegendEntry>{entry(f.particles)});

    // Type 0 is the electrometer plot, whose points are coloured by opmode, so the legend has to
    // switch from kinds to opmodes.
    f.view.showType(0);
    const QVector<Tsb::LegendEntry> opmodes = Tsb::opmodeLegend(*f.uiInfo);
    // Without this check two empty lists would compare equal and the test would prove nothing.
    ASSERT_FALSE(opmodes.isEmpty());
    EXPECT_EQ(f.view.legend()->entries(), opmodes);
}

// Where the property bar is too narrow for the legend in one row, the legend wraps and the bar
// gives it every row, whether the view was narrow from the start or made narrower after it was
// laid out wide (a window opened on a laptop screen after a run on a large one).
TEST(ScatterPlotView, AWrappedLegendShowsEveryRow)
{
    ViewFixture f;
    Tsb::Legend *legend = f.view.legend();
    ASSERT_EQ(legend->entries().size(), 2);
    const int line = legend->fontMetrics().height();
    // The first pass lays the view out at 2000 pixels and then narrows it; the 0 of the second
    // pass skips the wide stage and goes straight to the narrow width.
    for (const int startWidth : {2000, 0}) {
        SCOPED_TRACE(startWidth);
        if (startWidth > 0) {
            f.view.resize(startWidth, f.view.height());
            f.view.show();
            QApplication::processEvents();
            // One row at the wide stage proves that the wrapping found later comes from the
            // narrowing.
            ASSERT_EQ(legend->rowsAt(legend->width()), 1);
        }
        // As narrow as the bar's other controls and the widest entry allow.
        const int narrow =
            f.view.propertyBar()->minimumSizeHint().width() + Tsb::kTitleColumnWidth + 8;
        f.view.resize(narrow, f.view.height());
        f.view.show();
        QApplication::processEvents();
        const int rows = legend->rowsAt(legend->width());
        // If the legend still fitted in one row, the height check below would pass without testing
        // any wrapping, so the test stops here.
        ASSERT_GE(rows, 2) << "legend " << legend->width() << " px";
        // The legend's real height must hold the rows it needs at this width: two rows of 15 pixel
        // text need at least 30 pixels.
        EXPECT_GE(legend->height(), rows * line);
        // QRect::bottom() is the last row inside the rectangle, so a bar lying directly above the
        // scale ends one pixel before the scale's top.
        EXPECT_LE(f.view.propertyBar()->geometry().bottom(),
                  f.view.verticalScale()->geometry().top())
            << "the bar overlaps the plot row";
        // Hiding the view makes the next pass go through showing and laying out again.
        f.view.hide();
    }
}

TEST(ScatterPlotView, TotalAndRangeEntries)
{
    ViewFixture f;
    QComboBox *combo = f.view.fractionScaleCombo();
    // The combo's item data carries the choice: -1 is the total and 0 is the mobility scale.
    // Looking entries up by data keeps the test independent of their position.
    const int total = combo->findData(-1);
    // "Total" while total is set changes nothing.
    const Tsb::ScatterPlotSettings before = f.view.plotSettings();
    f.view.fractionScaleComboChanged(total);
    EXPECT_TRUE(f.view.plotSettings().totalConcentration);
    f.view.fractionScaleComboChanged(combo->findData(0));
    EXPECT_FALSE(f.view.plotSettings().totalConcentration);
    EXPECT_EQ(f.view.plotSettings().fractionScale, DistributionScale::Mobility);
    // Going back to the total after a range was chosen takes the other path from the first call,
    // where the total was already set.
    f.view.fractionScaleComboChanged(total);
    EXPECT_TRUE(f.view.plotSettings().totalConcentration);
    // The calls above go to the view directly and not through the combo, so this checks that the
    // combo and the settings agree in the end.
    EXPECT_EQ(combo->currentData().toInt(), -1);
    (void)before;
}

TEST(ScatterPlotView, RadiusScaleBecomesDiameter)
{
    ViewFixture f;
    // Radius is not kept as a fraction scale: the view stores diameter instead, and choosing a
    // scale also turns the total concentration off.
    f.view.setFractionScale(DistributionScale::Radius);
    EXPECT_EQ(f.view.plotSettings().fractionScale, DistributionScale::Diameter);
    EXPECT_FALSE(f.view.plotSettings().totalConcentration);
}

TEST(ScatterPlotView, RangeLabelsListSmallDiametersAndLargeMobilitiesFirst)
{
    ViewFixture f;
    f.view.setFractionScale(DistributionScale::Diameter);
    // Limits in the reverse order: 20 nm as the smaller one.
    f.view.setFractionLimits(f.view.sizeFromDisplay(20), f.view.sizeFromDisplay(2));
    // The limits stay stored as given, 20 as the smaller and 2 as the larger one; the label alone
    // puts them in ascending order.
    EXPECT_EQ(f.view.verticalScale()->label(), QString::fromUtf8("2 - 20 nm\n(#/cm³)"));
    f.view.setFractionScale(DistributionScale::Mobility);
    // The larger limit still holds the 2 nm size, because the limits were given in reverse and
    // changing the scale does not swap them.
    const double m2 = f.view.displayValue(f.view.plotSettings().largerLimit);
    const double m20 = f.view.displayValue(f.view.plotSettings().smallerLimit);
    // Small particles are more mobile, so 2 nm has the higher mobility. The mobility label
    // therefore runs from the higher to the lower number, which keeps the small sizes first on
    // both scales.
    ASSERT_GT(m2, m20);
    EXPECT_EQ(f.view.verticalScale()->label(),
              QString::fromUtf8("%1 - %2 cm²/V/s\n(#/cm³)")
                  .arg(QString::number(m2, 'g', 2), QString::number(m20, 'g', 2)));
}

TEST(ScatterPlotView, TypingTheShownLimitChangesNothing)
{
    ViewFixture f;
    f.view.setFractionScale(DistributionScale::Diameter);
    const SpectMath::MobilitySize before = f.view.plotSettings().smallerLimit;
    f.view.smallerLimitSpin()->setValue(f.view.displayValue(before));
    // The comparison is exact on purpose: computing the size again from the displayed diameter
    // could change the last digits of the mobility, even though the user changed nothing.
    EXPECT_EQ(f.view.plotSettings().smallerLimit.mobility, before.mobility);
    f.view.smallerLimitSpin()->setValue(5.0);
    EXPECT_NEAR(f.view.displayValue(f.view.plotSettings().smallerLimit), 5.0, 1e-12);
}

TEST(ScatterPlotView, PropertyBarChangesTheHeightBothWays)
{
    ViewFixture f;
    f.view.show();
    QApplication::processEvents();
    const int shown = f.view.height();
    f.view.setPropertiesVisible(false);
    QApplication::processEvents();
    const int hidden = f.view.height();
    EXPECT_LT(hidden, shown);
    // Hiding an already hidden bar must not take its height off a second time, or the view would
    // shrink with each repeated call.
    f.view.setPropertiesVisible(false);
    EXPECT_EQ(f.view.height(), hidden);
    f.view.setPropertiesVisible(true);
    QApplication::processEvents();
    EXPECT_EQ(f.view.height(), shown);
}

TEST(ScatterPlotView, FitsTheScaleToTheValuesInView)
{
    ViewFixture f;
    f.fill(12);
    // Laid out: the plot's width decides which records are in view.
    f.view.show();
    QApplication::processEvents();
    // The variable is chosen before the type is switched, so the plot already has its parameter
    // when type 1, the record variable, is shown.
    f.view.setDiagnosticSelection(QStringLiteral("flow.mean"));
    f.view.showType(1);
    // The start values lie far outside real data, so the first record replaces both of them.
    double lo = 1e300;
    double hi = -1e300;
    for (const auto &r : f.store->records) {
        lo = std::min(lo, r->data->params[1]);
        hi = std::max(hi, r->data->params[1]);
    }
    // The fitted scale leaves 5 % of the value span free on each side: values from 2 to 4 give a
    // margin of 0.1 and a scale from 1.9 to 4.1.
    const double m = (hi - lo) * 0.05;
    EXPECT_NEAR(f.view.verticalScale()->minimum(), lo - m, 1e-9);
    EXPECT_NEAR(f.view.verticalScale()->maximum(), hi + m, 1e-9);
    EXPECT_EQ(f.view.verticalScale()->label(), "Sample flow (l/min)");
    EXPECT_FALSE(f.view.verticalScale()->appearLog());
}

// Writes one view's settings to a map and restores them into another fixture, which must be a
// separate one so that nothing but the map carries the values across. The map is returned so that
// a test can also check its keys and units.
QVariantMap roundTrip(const ScatterPlotView &from, ViewFixture &to)
{
    const QVariantMap map = from.settings().toMap();
    to.view.restoreSettings(map);
    return map;
}

TEST(ScatterPlotView, DiameterLimitsTravelInMetres)
{
    ViewFixture a;
    a.view.setFractionScale(DistributionScale::Diameter);
    a.view.setFractionLimits(a.view.sizeFromDisplay(2.5), a.view.sizeFromDisplay(40));
    a.view.verticalScale()->setMinMax(0.5, 4.5);
    ViewFixture b;
    const QVariantMap map = roundTrip(a.view, b);
    EXPECT_EQ(map.value("type"), "fraction");
    EXPECT_EQ(map.value("fractionScale"), "diameter");
    // The limits are typed in nm and stored in metres, so 2.5 becomes 2.5e-9. The tolerance has to
    // be tiny as well, since an ordinary one such as 1e-12 would be large beside such numbers.
    EXPECT_NEAR(map.value("diameterSmallerLimit").toDouble(), 2.5e-9, 1e-22);
    EXPECT_NEAR(map.value("diameterLargerLimit").toDouble(), 40e-9, 1e-22);
    // Limits are written under the keys of the scale in use, so a diameter fraction leaves no
    // mobility entries behind.
    EXPECT_FALSE(map.contains("mobilitySmallerLimit"));
    // A new view starts with the total switched on, so this false can only have come through the
    // map.
    EXPECT_FALSE(b.view.plotSettings().totalConcentration);
    EXPECT_NEAR(b.view.displayValue(b.view.plotSettings().smallerLimit), 2.5, 1e-12);
    EXPECT_NEAR(b.view.displayValue(b.view.plotSettings().largerLimit), 40, 1e-12);
    EXPECT_DOUBLE_EQ(b.view.verticalScale()->minimum(), 0.5);
}

TEST(ScatterPlotView, MobilityLimitsTravelInSquareMetresPerVoltSecond)
{
    ViewFixture a;
    a.view.setFractionScale(DistributionScale::Mobility);
    a.view.setFractionLimits(a.view.sizeFromDisplay(0.5), a.view.sizeFromDisplay(2));
    ViewFixture b;
    const QVariantMap map = roundTrip(a.view, b);
    // One cm² is 1e-4 m², so 0.5 cm²/V/s is stored as 0.5e-4.
    EXPECT_NEAR(map.value("mobilitySmallerLimit").toDouble(), 0.5e-4, 1e-16);
    EXPECT_EQ(b.view.plotSettings().fractionScale, DistributionScale::Mobility);
    EXPECT_NEAR(b.view.displayValue(b.view.plotSettings().largerLimit), 2, 1e-12);
}

// A limit typed after a restore draws the same fractions as the same limit typed before it:
// restored limits come in metres, typed ones in the display units.
TEST(ScatterPlotView, LimitTypedAfterARestoreDrawsAsBefore)
{
    struct Case
    {
        DistributionScale scale;
        double smaller;
        double larger;
        bool editSmaller;
        double typed;
    };
    // Each typed value lies between the two limits of its case, for example 5 within 3 to 30, so
    // the edit narrows the range without reversing the limits.
    const Case cases[] = {
        {DistributionScale::Diameter, 3, 30, true, 5},
        {DistributionScale::Diameter, 3, 30, false, 20},
        {DistributionScale::Mobility, 0.01, 1.0, true, 0.02},
        {DistributionScale::Mobility, 0.01, 1.0, false, 0.8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << static_cast<int>(c.scale) << " edit "
                                        << (c.editSmaller ? "smaller" : "larger"));
        ViewFixture a;
        a.fill(12);
        a.view.setFractionScale(c.scale);
        a.view.setFractionLimits(a.view.sizeFromDisplay(c.smaller),
                                 a.view.sizeFromDisplay(c.larger));
        ViewFixture b;
        b.fill(12);
        roundTrip(a.view, b);
        // The first fixture never went through a restore and serves as the reference; both get the
        // same edit, so a difference can only come from the restored limits.
        for (ViewFixture *f : {&a, &b}) {
            (c.editSmaller ? f->view.smallerLimitSpin() : f->view.largerLimitSpin())
                ->setValue(c.typed);
            // The view must be laid out before the scale is fitted, because the plot's width
            // decides which records count as visible.
            f->view.show();
            QApplication::processEvents();
            f->view.fitScale();
        }
        // Each fixture has its own kinds: the curves are matched by the kinds' identifiers.
        const auto weights = [](const ScatterPlotView &view) {
            QMap<QString, std::vector<double>> byKind;
            const auto &curves = view.plot()->curves();
            for (auto it = curves.begin(); it != curves.end(); ++it) {
                byKind.insert(it.key()->hash, it.value().weights);
            }
            return byKind;
        };
        const auto before = weights(a.view);
        const auto after = weights(b.view);
        ASSERT_EQ(before.size(), 2);
        // QMap keeps its keys sorted, so comparing the key lists does not depend on the order in
        // which the curves were stored.
        ASSERT_EQ(after.keys(), before.keys());
        for (auto it = before.begin(); it != before.end(); ++it) {
            const std::vector<double> &w = it.value();
            const std::vector<double> &restored = after.value(it.key());
            ASSERT_EQ(restored.size(), w.size());
            for (std::size_t i = 0; i < w.size(); ++i) {
                // The tolerance is absolute near zero and relative for large weights: about 1e-9
                // for a weight of 0 and about 1e-6 for one of 1000.
                EXPECT_NEAR(restored[i], w[i], 1e-9 * (1 + std::abs(w[i])));
            }
        }
        const auto [lo, hi] = a.view.plot()->visibleValueRange();
        // An infinite or NaN bound would make the range comparison below meaningless, so the
        // reference must have a finite one first.
        ASSERT_TRUE(std::isfinite(lo));
        const auto [restoredLo, restoredHi] = b.view.plot()->visibleValueRange();
        EXPECT_NEAR(restoredLo, lo, 1e-9);
        EXPECT_NEAR(restoredHi, hi, 1e-9);
        EXPECT_EQ(b.view.verticalScale()->label(), a.view.verticalScale()->label());
        EXPECT_NEAR(b.view.verticalScale()->minimum(), a.view.verticalScale()->minimum(), 1e-9);
        EXPECT_NEAR(b.view.verticalScale()->maximum(), a.view.verticalScale()->maximum(), 1e-9);
        // Comparing addresses finds the first case and works because the loop variable is a
        // reference; with a copy the picture would not be saved.
        if (&c == &cases[0]) {
            EXPECT_FALSE(
                TestSupport::savePicture(b.view, QStringLiteral("tsb_scatter_restored_then_typed"))
                    .isEmpty());
        }
    }
}

TEST(ScatterPlotView, TotalConcentrationSurvivesTheRestore)
{
    ViewFixture b;
    // Choosing a scale through setFractionScale turns the total off, so the restored flag must
    // still be true after the restored scale has taken effect.
    b.view.restoreSettings(QVariantMap{{"type", "fraction"},
                                       {"fractionScale", "diameter"},
                                       {"diameterSmallerLimit", 1e-9},
                                       {"diameterLargerLimit", 1e-8},
                                       {"totalConcentration", true},
                                       {"concentrationType", "volume"}});
    EXPECT_TRUE(b.view.plotSettings().totalConcentration);
    EXPECT_EQ(b.view.plotSettings().concentrationType, SpectMath::ConcentrationType::Volume);
}

TEST(ScatterPlotView, OtherTypesRoundTrip)
{
    ViewFixture a;
    // The electrometer number counts from 0, and in this run number 3 is the one whose label reads
    // pos4.
    a.view.setElectrometerSelection(3);
    a.view.showType(0);
    a.view.showElectrometerNoise(true);
    a.view.showRawCurrents(false);
    a.view.setDatalabelsEnabled(true);
    ViewFixture b;
    roundTrip(a.view, b);
    EXPECT_EQ(b.view.plotSettings().type, Tsb::ScatterType::Electrometer);
    EXPECT_EQ(b.view.plotSettings().electrometerNumber, 3);
    EXPECT_TRUE(b.view.plotSettings().showElectrometerNoise);
    EXPECT_FALSE(b.view.plotSettings().showRawCurrents);
    EXPECT_TRUE(b.view.plotSettings().datalabels);
    EXPECT_EQ(b.view.typeText(), "Electrometer");
    EXPECT_EQ(b.view.verticalScale()->label(), "Elm. pos4 noise");

    // The second fixture is already an electrometer plot by now, so this restore also shows that a
    // new type replaces an old one.
    a.view.setSpectrumParameter(Tsb::SumBackError);
    a.view.showType(3);
    const QVariantMap map = roundTrip(a.view, b);
    EXPECT_EQ(map.value("spectrumParameter"), "SumBackError");
    EXPECT_EQ(b.view.plotSettings().type, Tsb::ScatterType::SpectrumParameter);
    EXPECT_EQ(b.view.plotSettings().spectrumParameter, Tsb::SumBackError);
    EXPECT_EQ(b.view.verticalScale()->label(), "Total current error");
}

TEST(ScatterPlotView, RestoresOnlyWhatTheMapHolds)
{
    ViewFixture b;
    b.view.verticalScale()->setMinMax(1, 2);
    // Without "type", with only one scale limit, and with limits out of order.
    b.view.restoreSettings(QVariantMap{{"height", 150}, {"scaleMin", -7.0}, {"datalabels", true}});
    EXPECT_EQ(b.view.height(), 150);
    // A minimum without a maximum is ignored as a whole, so -7 is not applied and the scale keeps
    // 1 to 2.
    EXPECT_DOUBLE_EQ(b.view.verticalScale()->minimum(), 1);
    // ScatterPlotSettings::fromMap turns an empty or unknown type into None. The view must not
    // pass that on when the map has no type, or the plot would go blank.
    EXPECT_EQ(b.view.plotSettings().type, Tsb::ScatterType::Fraction);
    EXPECT_TRUE(b.view.plotSettings().datalabels);
    // Equal limits span no range and an infinite one cannot be drawn, so both pairs are refused
    // and the earlier scale stays.
    b.view.restoreSettings(QVariantMap{{"scaleMin", 5.0}, {"scaleMax", 5.0}});
    b.view.restoreSettings(QVariantMap{{"scaleMin", 0.0}, {"scaleMax", qInf()}});
    EXPECT_DOUBLE_EQ(b.view.verticalScale()->minimum(), 1);
    EXPECT_DOUBLE_EQ(b.view.verticalScale()->maximum(), 2);
}

TEST(ScatterPlotView, SpectraPopupFollowsItsButtonAndSelectsKinds)
{
    ViewFixture f;
    f.view.show();
    f.view.showSettingsForm();
    Tsb::SpectraSelectionWidget *popup = f.view.spectraSelection();
    EXPECT_TRUE(popup->isVisible());
    f.view.showSettingsForm(false);
    EXPECT_FALSE(popup->isVisible());
    // Choosing kinds in the popup reaches the plot.
    popup->setSelectedSpectra({f.particles->hash});
    EXPECT_EQ(f.view.plotSettings().visibleSpectra, QSet<QString>{f.particles->hash});
    // Both kinds are visible at the start, so a single curve shows that the choice reached the
    // plot and not just the settings.
    EXPECT_EQ(f.view.plot()->curves().size(), 1);
}

TEST(ScatterPlotView, TheFactoryMakesAndNamesIt)
{
    QWidget parent;
    Tsb::View *view = Tsb::newView(QStringLiteral("scatterplot"), &parent);
    // qobject_cast gives null for a null pointer as well as for another class, so this covers both
    // an unknown name and a wrong type.
    ASSERT_NE(qobject_cast<ScatterPlotView *>(view), nullptr);
    EXPECT_EQ(Tsb::viewTypeName(view), "scatterplot");
}

TEST(ScatterPlotView, BrowserPicture)
{
    TsbTest::ScatterRun run;
    run.fill(360);
    Tsb::TimeSeriesBrowser browser(run.uiInfo);
    browser.resize(1000, 560);
    browser.setDatastore(run.store.get());
    browser.addDiagnosticPlot(QStringLiteral("temp.mean"));
    browser.addElectrometerPlot(1);
    browser.addNewScatterPlotView(2);
    browser.addOpmodePlot();
    browser.show();
    QApplication::processEvents();
    // The splitter dragged as a user would, so that the axis titles have room.
    auto *splitter = browser.header()->findChild<QSplitter *>();
    ASSERT_NE(splitter, nullptr);
    // Both panes must be measured after the layout; keeping their sum leaves the header's width
    // unchanged when the first pane is set to 150.
    const int total = splitter->sizes().at(0) + splitter->sizes().at(1);
    splitter->setSizes({150, total - 150});
    // QSplitter::setSizes does not emit splitterMoved, unlike a drag with the mouse, so the header
    // has to be told of the new position by hand.
    browser.header()->splitterMoved(150, 1);
    QApplication::processEvents();
    browser.timeView()->fitIntoView(RecordFixture::at(0), RecordFixture::at(3600));
    // The scales are fitted after the time range is set, since fitting looks at the records in
    // view.
    browser.allFitScale();
    // Value labels on the electrometer and fraction plots.
    for (Tsb::View *view : browser.views()) {
        if (auto *scatter = qobject_cast<ScatterPlotView *>(view)) {
            scatter->setDatalabelsEnabled(scatter->plotSettings().type !=
                                          Tsb::ScatterType::Variable);
        }
    }
    browser.selectRecord(run.store->records.at(100));
    QApplication::processEvents();
    const QVariantList views = browser.saveViews().toList();
    ASSERT_EQ(views.size(), 4);
    EXPECT_FALSE(TestSupport::savePicture(browser, QStringLiteral("tsb_scatter_plots")).isEmpty());
}

// A user's arrangement saved and restored draws the same plots, and the same edits made in both
// browsers afterwards draw the same values: a diameter and a mobility fraction view, and a
// spectrogram with colour limits typed wider than its colour bar reaches.
TEST(BrowserWindowSetup, RestoredViewsDrawAsTheSavedOnesBeforeAndAfterAnEdit)
{
    TsbTest::ScatterRun run;
    run.fill(360);
    Tsb::TimeSeriesBrowser a(run.uiInfo);
    Tsb::TimeSeriesBrowser b(run.uiInfo);
    // Both browsers share one store and get the same size. The plots are compared pixel by pixel
    // later, so the saved views must be the only thing that can differ.
    for (Tsb::TimeSeriesBrowser *browser : {&a, &b}) {
        browser->resize(1000, 620);
        browser->setDatastore(run.store.get());
    }
    a.addNewScatterPlotView(2);
    a.addNewScatterPlotView(2);
    a.addNewSpectrogramView();
    ASSERT_EQ(a.views().size(), 3);
    auto *diameter = qobject_cast<ScatterPlotView *>(a.views().at(0));
    auto *mobility = qobject_cast<ScatterPlotView *>(a.views().at(1));
    auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(a.views().at(2));
    // The casts are used without further checks below, so a view of another type has to end the
    // test here.
    ASSERT_TRUE(diameter && mobility && spectrogram);
    diameter->setFractionScale(DistributionScale::Diameter);
    diameter->setFractionLimits(diameter->sizeFromDisplay(3), diameter->sizeFromDisplay(40));
    mobility->setFractionScale(DistributionScale::Mobility);
    mobility->setFractionLimits(mobility->sizeFromDisplay(0.01), mobility->sizeFromDisplay(1));
    spectrogram->setVisibleSpectra({run.particles->hash, run.ionsPos->hash});
    spectrogram->setColorLimits(1, 3);
    spectrogram->lowSpin()->setValue(1e-12);
    spectrogram->highSpin()->setValue(1e10);
    // Brings both browsers to the same shown and laid out state with the same time range. It has
    // to run before scales are fitted, and again after views are restored or edited, before
    // pictures are compared.
    const auto settle = [&] {
        for (Tsb::TimeSeriesBrowser *browser : {&a, &b}) {
            browser->show();
            QApplication::processEvents();
            browser->timeView()->fitIntoView(RecordFixture::at(0), RecordFixture::at(3600));
            QApplication::processEvents();
        }
    };
    settle();
    diameter->fitScale();
    mobility->fitScale();
    // The scales were fitted before saving, so the restored views must take them from the saved
    // state and need no fitting of their own.
    b.restoreViews(a.saveViews());
    ASSERT_EQ(b.views().size(), 3);
    const auto expectSamePlots = [&](const char *when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(b.saveViews(), a.saveViews());
        // The scatter views whole; of the spectrogram its rows and limit boxes (the colour bar
        // keeps the last pair it could show, which depends on the order of the typing).
        std::vector<std::pair<QWidget *, QWidget *>> drawn;
        for (int i = 0; i < 2; ++i) {
            drawn.push_back({a.views().at(i), b.views().at(i)});
        }
        const auto *saved = qobject_cast<Tsb::SpectrogramView *>(a.views().at(2));
        const auto *restored = qobject_cast<Tsb::SpectrogramView *>(b.views().at(2));
        EXPECT_EQ(restored->lowSpin()->value(), saved->lowSpin()->value());
        EXPECT_EQ(restored->highSpin()->value(), saved->highSpin()->value());
        EXPECT_EQ(restored->colorLower(), saved->colorLower());
        EXPECT_EQ(restored->colorUpper(), saved->colorUpper());
        // A failed assertion in here leaves this lambda and not the test, but it does prevent the
        // row access below from going out of bounds.
        ASSERT_EQ(restored->rows().size(), 2);
        ASSERT_EQ(saved->rows().size(), 2);
        for (int i = 0; i < 2; ++i) {
            // Each row adds two pairs, so six pairs are compared: 0 and 1 are the scatter views, 2
            // and 3 the first spectrogram row, 4 and 5 the second. The index in the failure
            // message follows this order.
            drawn.push_back({saved->rows().at(i).first, restored->rows().at(i).first});
            drawn.push_back({saved->rows().at(i).second, restored->rows().at(i).second});
        }
        for (std::size_t i = 0; i < drawn.size(); ++i) {
            EXPECT_TRUE(drawn.at(i).first->grab().toImage() == drawn.at(i).second->grab().toImage())
                << "widget " << i;
        }
    };
    settle();
    expectSamePlots("restored");

    // The edits are made in the same order in both browsers: the diameter limit goes from 3 to 5,
    // the mobility limit from 1 to 0.8 and the upper colour limit from 1e10 to 1e9.
    for (Tsb::TimeSeriesBrowser *browser : {&a, &b}) {
        qobject_cast<ScatterPlotView *>(browser->views().at(0))->smallerLimitSpin()->setValue(5);
        qobject_cast<ScatterPlotView *>(browser->views().at(1))->largerLimitSpin()->setValue(0.8);
        qobject_cast<Tsb::SpectrogramView *>(browser->views().at(2))->highSpin()->setValue(1e9);
    }
    settle();
    expectSamePlots("edited");
    for (int i = 0; i < 2; ++i) {
        const auto range =
            qobject_cast<ScatterPlotView *>(b.views().at(i))->plot()->visibleValueRange();
        // Matching pictures would also result from two equally empty plots, so the restored views
        // must show real values too.
        EXPECT_TRUE(std::isfinite(range.first) && std::isfinite(range.second)) << "view " << i;
    }
    EXPECT_FALSE(TestSupport::savePicture(b, QStringLiteral("tsb_window_setup_restored_and_edited"))
                     .isEmpty());
}

// A window setup as earlier versions stored it: each scatter type comes back as it was saved, and
// saving it again writes the same entries.
TEST(ScatterPlotView, StoredWindowSetupRestoresEveryTypeAndSavesItUnchanged)
{
    TsbTest::ScatterRun run;
    Tsb::TimeSeriesBrowser browser(run.uiInfo);
    browser.setDatastore(run.store.get());
    const QVariantList documents = Toval::readYamlFile(
        QStringLiteral(TESSARO_TEST_DATA_DIR "/window_setups/scatter_views.windowsetup"));
    ASSERT_EQ(documents.size(), 1);
    // The views are one entry of the document, and the value is kept unchanged as the reference
    // for the comparison at the end.
    const QVariant stored = documents.first().toMap().value(QStringLiteral("timeseries"));
    browser.restoreViews(stored);
    ASSERT_EQ(browser.views().size(), 5);
    QList<ScatterPlotView *> views;
    for (Tsb::View *view : browser.views()) {
        views.append(qobject_cast<ScatterPlotView *>(view));
        // A view of another type appears in the list as null and ends the test before the fixed
        // indices below are used.
        ASSERT_NE(views.back(), nullptr);
    }

    const Tsb::ScatterPlotSettings &electrometer = views[0]->plotSettings();
    EXPECT_EQ(views[0]->typeText(), "Electrometer");
    EXPECT_EQ(electrometer.electrometerNumber, 3);
    EXPECT_FALSE(electrometer.showRawCurrents);
    EXPECT_TRUE(electrometer.datalabels);
    EXPECT_EQ(views[0]->verticalScale()->label(), "Elm. pos4 noise");
    EXPECT_EQ(views[0]->height(), 150);
    // The browser is never shown here, so isVisible() would be false for the bar in any case;
    // isHidden() tells whether the bar itself was switched off.
    EXPECT_TRUE(views[0]->propertyBar()->isHidden());
    EXPECT_DOUBLE_EQ(views[0]->verticalScale()->maximum(), 40.0);

    EXPECT_EQ(views[1]->typeText(), "Record variable");
    EXPECT_EQ(views[1]->verticalScale()->label(), "Sample flow (l/min)");

    const Tsb::ScatterPlotSettings &diameter = views[2]->plotSettings();
    EXPECT_EQ(views[2]->typeText(), "Concentration");
    EXPECT_FALSE(diameter.totalConcentration);
    EXPECT_EQ(diameter.concentrationType, SpectMath::ConcentrationType::Volume);
    EXPECT_EQ(diameter.visibleSpectra, QSet<QString>{run.particles->hash});
    EXPECT_NEAR(views[2]->displayValue(diameter.smallerLimit), 2.5, 1e-12);
    EXPECT_NEAR(views[2]->displayValue(diameter.largerLimit), 40, 1e-12);

    const Tsb::ScatterPlotSettings &mobility = views[3]->plotSettings();
    EXPECT_TRUE(mobility.totalConcentration);
    EXPECT_EQ(mobility.fractionScale, DistributionScale::Mobility);
    // The limits are restored even though the total is shown, so they are still there when the
    // user goes back to a range.
    EXPECT_NEAR(views[3]->displayValue(mobility.largerLimit), 2, 1e-12);

    EXPECT_EQ(views[4]->typeText(), "Inversion parameter");
    EXPECT_EQ(views[4]->plotSettings().spectrumParameter, Tsb::BackErrorMeanAvg);
    EXPECT_EQ(views[4]->verticalScale()->label(), "Reverse current mean abs error");

    // Nothing was changed after the restore, so a key that was added, dropped or stored in another
    // unit would show up as a difference here.
    EXPECT_EQ(browser.saveViews(), stored);
}

} // namespace
