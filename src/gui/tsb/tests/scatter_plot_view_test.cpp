#include "gui/tsb/scatter_plot_view.h"

#include "gui/tsb/header.h"
#include "gui/tsb/spectra_selection_widget.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/vertical_scale_widget.h"
#include "gui/tsb/view_factory.h"

#include "gui/recordviews/exp_spin_box.h"
#include "gui/tsb/tests/scatter_fixture.h"

#include "support/picture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QSplitter>

#include <cmath>

namespace {

using SpectMath::DistributionScale;
using Tsb::ScatterPlotView;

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
    EXPECT_EQ(s.type, 2);
    EXPECT_TRUE(s.totalConcentration);
    EXPECT_EQ(s.spectrumParameter, Tsb::BackErrorMeanSq);
    EXPECT_EQ(s.visibleSpectra, (QSet<QString>{f.ionsPos->hash, f.particles->hash}));
    EXPECT_NEAR(f.view.displayValue(s.smallerLimit), 0.1, 1e-12);
    EXPECT_NEAR(f.view.displayValue(s.largerLimit), 100, 1e-10);
    EXPECT_TRUE(f.view.verticalScale()->appearLog());
    EXPECT_EQ(f.view.verticalScale()->label(), QString::fromUtf8("Total concentration\n(#/cm³)"));
    EXPECT_EQ(f.view.height(), 120);
}

TEST(ScatterPlotView, TotalAndRangeEntries)
{
    ViewFixture f;
    QComboBox *combo = f.view.fractionScaleCombo();
    const int total = combo->findData(-1);
    // "Total" while total is set changes nothing.
    const Tsb::ScatterPlotSettings before = f.view.plotSettings();
    f.view.fractionScaleComboChanged(total);
    EXPECT_TRUE(f.view.plotSettings().totalConcentration);
    f.view.fractionScaleComboChanged(combo->findData(0));
    EXPECT_FALSE(f.view.plotSettings().totalConcentration);
    EXPECT_EQ(f.view.plotSettings().fractionScale, DistributionScale::Mobility);
    f.view.fractionScaleComboChanged(total);
    EXPECT_TRUE(f.view.plotSettings().totalConcentration);
    EXPECT_EQ(combo->currentData().toInt(), -1);
    (void)before;
}

TEST(ScatterPlotView, RadiusScaleBecomesDiameter)
{
    ViewFixture f;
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
    EXPECT_EQ(f.view.verticalScale()->label(), QString::fromUtf8("2 - 20 nm\n(#/cm³)"));
    f.view.setFractionScale(DistributionScale::Mobility);
    const double m2 = f.view.displayValue(f.view.plotSettings().largerLimit);
    const double m20 = f.view.displayValue(f.view.plotSettings().smallerLimit);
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
    f.view.setDiagnosticSelection(QStringLiteral("flow.mean"));
    f.view.showType(1);
    double lo = 1e300;
    double hi = -1e300;
    for (const auto &r : f.store->records) {
        lo = std::min(lo, r->data->params[1]);
        hi = std::max(hi, r->data->params[1]);
    }
    const double m = (hi - lo) * 0.05;
    EXPECT_NEAR(f.view.verticalScale()->minimum(), lo - m, 1e-9);
    EXPECT_NEAR(f.view.verticalScale()->maximum(), hi + m, 1e-9);
    EXPECT_EQ(f.view.verticalScale()->label(), "Sample flow (l/min)");
    EXPECT_FALSE(f.view.verticalScale()->appearLog());
}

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
    EXPECT_NEAR(map.value("diameterSmallerLimit").toDouble(), 2.5e-9, 1e-22);
    EXPECT_NEAR(map.value("diameterLargerLimit").toDouble(), 40e-9, 1e-22);
    EXPECT_FALSE(map.contains("mobilitySmallerLimit"));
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
    EXPECT_NEAR(map.value("mobilitySmallerLimit").toDouble(), 0.5e-4, 1e-16);
    EXPECT_EQ(b.view.plotSettings().fractionScale, DistributionScale::Mobility);
    EXPECT_NEAR(b.view.displayValue(b.view.plotSettings().largerLimit), 2, 1e-12);
}

TEST(ScatterPlotView, TotalConcentrationSurvivesTheRestore)
{
    ViewFixture b;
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
    a.view.setElectrometerSelection(3);
    a.view.showType(0);
    a.view.showElectrometerNoise(true);
    a.view.showRawCurrents(false);
    a.view.setDatalabelsEnabled(true);
    ViewFixture b;
    roundTrip(a.view, b);
    EXPECT_EQ(b.view.plotSettings().type, 0);
    EXPECT_EQ(b.view.plotSettings().electrometerNumber, 3);
    EXPECT_TRUE(b.view.plotSettings().showElectrometerNoise);
    EXPECT_FALSE(b.view.plotSettings().showRawCurrents);
    EXPECT_TRUE(b.view.plotSettings().datalabels);
    EXPECT_EQ(b.view.typeText(), "Electrometer");
    EXPECT_EQ(b.view.verticalScale()->label(), "Elm. pos4 noise");

    a.view.setSpectrumParameter(Tsb::SumBackError);
    a.view.showType(3);
    const QVariantMap map = roundTrip(a.view, b);
    EXPECT_EQ(map.value("spectrumParameter"), "SumBackError");
    EXPECT_EQ(b.view.plotSettings().type, 3);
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
    EXPECT_DOUBLE_EQ(b.view.verticalScale()->minimum(), 1);
    EXPECT_EQ(b.view.plotSettings().type, 2);
    EXPECT_TRUE(b.view.plotSettings().datalabels);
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
    EXPECT_EQ(f.view.plot()->curves().size(), 1);
}

TEST(ScatterPlotView, TheFactoryMakesAndNamesIt)
{
    QWidget parent;
    Tsb::View *view = Tsb::newView(QStringLiteral("scatterplot"), &parent);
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
    const int total = splitter->sizes().at(0) + splitter->sizes().at(1);
    splitter->setSizes({150, total - 150});
    browser.header()->splitterMoved(150, 1);
    QApplication::processEvents();
    browser.timeView()->fitIntoView(RecordFixture::at(0), RecordFixture::at(3600));
    browser.allFitScale();
    // Value labels on the electrometer and fraction plots.
    for (Tsb::View *view : browser.views()) {
        if (auto *scatter = qobject_cast<ScatterPlotView *>(view)) {
            scatter->setDatalabelsEnabled(scatter->plotSettings().type != 1);
        }
    }
    browser.selectRecord(run.store->records.at(100));
    QApplication::processEvents();
    const QVariantList views = browser.saveViews().toList();
    ASSERT_EQ(views.size(), 4);
    EXPECT_FALSE(TestSupport::savePicture(browser, QStringLiteral("tsb_scatter_plots")).isEmpty());
}

} // namespace
