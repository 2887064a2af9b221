#include "gui/tsb/spectrogram/spectrogram_view.h"

#include "gui/tsb/spectrogram/colorbar.h"
#include "gui/tsb/header.h"
#include "gui/tsb/time_series_browser.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/vertical_scale_widget.h"
#include "gui/tsb/view_factory.h"

#include "gui/recordviews/exp_spin_box.h"
#include "gui/recordviews/tests/record_fixture.h"
#include "gui/tsb/tests/input_events.h"
#include "gui/tsb/tests/scale_labels.h"

#include "support/picture.h"
#include "support/non_finite.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>

#include <cmath>
#include <limits>

namespace {

using Tsb::SpectrogramPlot;
using Tsb::SpectrogramView;

using TestSupport::kNaN;

// The record views' measurement ("ions pos" on rising mobilities, "particles" on rising radii)
// with a falling-mobility kind, a falling-radius kind and a one-point kind added.
struct Kinds : RecordFixture::Measurement
{
    Kinds()
    {
        fallingMobility =
            kind("falling mobility", SpectMath::DistributionScale::Mobility, {3.2, 1.0, 0.32});
        fallingRadius = kind("falling radius", SpectMath::DistributionScale::Radius, {20, 5, 1});
        onePoint = kind("one point", SpectMath::DistributionScale::Radius, {3});
        UiInfo::DataDescription description = uiInfo->description;
        description.spectra =
            UiInfo::sortedSpectra({particles, ionsPos, fallingMobility, fallingRadius, onePoint});
        uiInfo->setDataDescription(description);
        view.resize(700, 300);
        view.setUiInfo(uiInfo);
        view.setDatastore(store.get());
        view.setTimeScale({RecordFixture::at(0), 1'000'000, 0});
    }

    static SpectMath::SpectrumInfoPointer kind(const char *name, SpectMath::DistributionScale scale,
                                               std::vector<double> points)
    {
        SpectMath::SpectrumInfo info;
        info.name = QString::fromLatin1(name);
        info.x_scale = scale;
        (scale == SpectMath::DistributionScale::Mobility ? info.mobility_points
                                                         : info.radius_points) = points;
        info.updateAxes();
        info.fillDefaults();
        return std::make_shared<const SpectMath::SpectrumInfo>(info);
    }

    QStringList rowKinds() const
    {
        QStringList names;
        for (const auto &row : view.rows()) {
            names.append(row.second->spectrum() ? row.second->spectrum()->name : QString());
        }
        return names;
    }

    SpectMath::SpectrumInfoPointer fallingMobility;
    SpectMath::SpectrumInfoPointer fallingRadius;
    SpectMath::SpectrumInfoPointer onePoint;
    SpectrogramView view;
};

TEST(SpectrogramView, RowsFollowTheKindOrderNotTheOrderOfShowing)
{
    Kinds k;
    EXPECT_FALSE(k.view.emptyFrame()->isHidden());
    k.view.showSpectrum(k.particles);
    k.view.showSpectrum(k.ionsPos);
    k.view.setVisibleSpectra(k.view.visibleSpectra() + QSet<QString>{"Pnothing"});
    EXPECT_EQ(k.rowKinds(), (QStringList{"ions pos", "particles"}));
    EXPECT_TRUE(k.view.emptyFrame()->isHidden());
    k.view.setVisibleSpectra({QStringLiteral("Pnothing")});
    EXPECT_TRUE(k.view.rows().isEmpty());
    EXPECT_FALSE(k.view.emptyFrame()->isHidden());
}

TEST(SpectrogramView, AxesShowSizeGrowingUpwards)
{
    Kinds k;
    for (const auto &kind : {k.ionsPos, k.particles, k.fallingMobility, k.fallingRadius}) {
        k.view.showSpectrum(kind);
    }
    k.view.showSpectrum(k.onePoint);
    ASSERT_EQ(k.view.rows().size(), 5);
    for (const auto &row : k.view.rows()) {
        const auto kind = row.second->spectrum();
        if (!kind) {
            EXPECT_EQ(row.first->label(), "Invalid spectrum");
            EXPECT_EQ(row.first->minimum(), 0);
            EXPECT_EQ(row.first->maximum(), 1);
            continue;
        }
        SCOPED_TRACE(kind->name.toStdString());
        if (kind == k.ionsPos) {
            // Rising mobilities: reversed, the largest mobility at the bottom.
            EXPECT_TRUE(row.second->isReversed());
            EXPECT_NEAR(row.first->minimum(), std::log10(3.2), 1e-12);
        } else if (kind == k.fallingMobility) {
            EXPECT_FALSE(row.second->isReversed());
            EXPECT_NEAR(row.first->maximum(), std::log10(0.32), 1e-12);
        } else if (kind == k.particles) {
            EXPECT_FALSE(row.second->isReversed());
            // Radii 1..20 nm are diameters 2..40 nm.
            EXPECT_NEAR(row.first->minimum(), std::log10(2.0), 1e-12);
        } else if (kind == k.fallingRadius) {
            EXPECT_TRUE(row.second->isReversed());
            EXPECT_NEAR(row.first->maximum(), std::log10(40.0), 1e-12);
        }
        EXPECT_TRUE(row.first->label().endsWith(QStringLiteral(")")));
    }
}

TEST(SpectrogramView, ColormapsByExactName)
{
    Kinds k;
    k.view.showSpectrum(k.particles);
    SpectrogramPlot *plot = k.view.rows().first().second;
    EXPECT_EQ(k.view.colormapName(), "jet");
    k.view.setColormap(QStringLiteral("Jet"));
    k.view.setColormap(QStringLiteral("nope"));
    EXPECT_EQ(k.view.colormapName(), "jet");
    k.view.setColormap(QStringLiteral("hot"));
    EXPECT_EQ(k.view.colormapName(), "hot");
    EXPECT_FALSE(plot->isHidden());
}

TEST(SpectrogramView, LimitBoxesTakeOnlyOrderedPositiveValues)
{
    Kinds k;
    k.view.showSpectrum(k.particles);
    QSignalSpy requests(&k.view, &SpectrogramView::requestColorLimits);
    // From the start the boxes show the limits in force, those of the bar.
    EXPECT_DOUBLE_EQ(k.view.colorLower(), k.view.colorbar()->lower());
    EXPECT_DOUBLE_EQ(k.view.colorUpper(), k.view.colorbar()->upper());
    EXPECT_DOUBLE_EQ(k.view.lowSpin()->value(), 10);
    EXPECT_DOUBLE_EQ(k.view.highSpin()->value(), 1000);
    k.view.lowSpinBoxChanged(10);
    k.view.setColorLimits(1, 3);
    EXPECT_EQ(requests.count(), 0) << "the limits in force already";
    k.view.setColorLimits(1, 2);
    k.view.setColorLimits(1, 3);
    ASSERT_EQ(requests.count(), 2);
    requests.clear();
    for (double bad : {1000.0, 5000.0, 0.0, -1.0, kNaN}) {
        k.view.lowSpinBoxChanged(bad);
    }
    for (double bad : {10.0, 1.0, 0.0, -1.0, std::numeric_limits<double>::infinity()}) {
        k.view.highSpinBoxChanged(bad);
    }
    EXPECT_EQ(requests.count(), 0);
    // Typed into the box: "-1" and "0" never become a limit.
    for (const char *typed : {"-1", "0", "nan", "inf"}) {
        k.view.lowSpin()->textEdited(QString::fromLatin1(typed));
    }
    EXPECT_EQ(requests.count(), 0);
    EXPECT_DOUBLE_EQ(k.view.colorLower(), 1);
    k.view.lowSpinBoxChanged(100);
    EXPECT_DOUBLE_EQ(k.view.colorLower(), 2);
    EXPECT_DOUBLE_EQ(k.view.colorbar()->lower(), 2);
    EXPECT_DOUBLE_EQ(k.view.rows().first().second->colorLower(), 2);
    // Non-finite limits never reach the view or its plots.
    k.view.setColorLimits(-std::numeric_limits<double>::infinity(), 3);
    EXPECT_DOUBLE_EQ(k.view.colorLower(), 2);
}

TEST(SpectrogramView, FitsTheCentralPercentiles)
{
    const auto fit = [](std::initializer_list<std::pair<int, int>> counts) {
        std::vector<std::int64_t> total(4002, 0);
        for (const auto &[bin, n] : counts) {
            total[static_cast<std::size_t>(bin)] = n;
        }
        return Tsb::fittedColorLimits(total);
    };
    // Three adjacent bins k - 1, k, k + 1 with k = 2200.
    const auto [lower, upper] = fit({{2199, 100}, {2200, 100}, {2201, 100}});
    EXPECT_NEAR(lower, 2199 * 0.01 - 20, 1e-9);
    EXPECT_NEAR(upper, 2200 * 0.01 - 20, 1e-9);
    const auto one = fit({{2200, 100}});
    EXPECT_GE(one.first, one.second);
    const auto two = fit({{2200, 100}, {2201, 100}});
    EXPECT_GE(two.first, two.second);
    EXPECT_TRUE(std::isnan(fit({}).first));
}

TEST(SpectrogramView, FitScaleUsesTheValuesInView)
{
    Kinds k;
    k.view.show();
    QApplication::processEvents();
    k.view.showSpectrum(k.particles);
    auto record = k.addRecord(RecordFixture::data());
    k.attach(record, {RecordFixture::spectrum(k.particles, 1000)});
    k.view.fitScale();
    EXPECT_LT(k.view.colorLower(), 3.0);
    EXPECT_GT(k.view.colorUpper(), 2.0);
    EXPECT_DOUBLE_EQ(k.view.colorbar()->upper(), k.view.colorUpper());
}

TEST(SpectrogramView, NewViewFitsItsColoursOnceTheFirstSpectraArrive)
{
    Kinds k;
    k.view.show();
    QApplication::processEvents();
    k.view.showSpectrum(k.particles);
    k.view.fitOnceDataArrives(10);
    QSignalSpy requests(&k.view, &SpectrogramView::requestColorLimits);
    // Nothing to fit yet: the check goes on.
    QTest::qWait(50);
    EXPECT_TRUE(k.view.fitPending());
    EXPECT_EQ(requests.count(), 0);
    auto record = k.addRecord(RecordFixture::data());
    k.attach(record, {RecordFixture::spectrum(k.particles, 1000)});
    EXPECT_TRUE(requests.wait(10'000));
    // It goes on following the data in view.
    EXPECT_TRUE(k.view.fitPending());
    EXPECT_LT(k.view.colorLower(), 3.0);
    EXPECT_GT(k.view.colorUpper(), 2.0);
    // With nothing new its checks rest (an idle program does not wake for them); new data or a
    // moved time scale makes one due.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !k.view.fitCheckDue(); }, 10'000));
    EXPECT_TRUE(k.view.fitPending());
    k.attach(k.addRecord(RecordFixture::data()), {RecordFixture::spectrum(k.particles, 1e5)});
    EXPECT_TRUE(k.view.fitCheckDue());
    EXPECT_TRUE(QTest::qWaitFor([&] { return k.view.colorUpper() > 4.5; }, 10'000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !k.view.fitCheckDue(); }, 10'000));
    k.view.setTimeScale({RecordFixture::at(0), 123'457, 10});
    EXPECT_TRUE(k.view.fitCheckDue());

    // A limit typed before the data comes is the user's: no fit overrides it.
    Kinds typed;
    typed.view.fitOnceDataArrives(10);
    typed.view.highSpinBoxChanged(50'000);
    EXPECT_FALSE(typed.view.fitPending());
}

// The measurement program feeds its store as the demo does: a block's record comes first with no
// spectra, then with provisional spectra, and only once the next offsets are measured, a block
// or two later, with the final ones; the ions are measured first and the particles a block
// later.
TEST(SpectrogramView, FirstFitFollowsEachKindsFirstSpectraThenItsFinalOnes)
{
    Kinds k;
    k.view.show();
    QApplication::processEvents();
    k.view.showSpectrum(k.ionsPos);
    k.view.showSpectrum(k.particles);
    k.view.fitOnceDataArrives(10);
    QSignalSpy requests(&k.view, &SpectrogramView::requestColorLimits);
    const auto block = [&](double begin, double end) {
        auto full = std::make_shared<Spectrometer::FullRecord>();
        full->head = std::make_shared<Spectrometer::RecordHead>();
        full->head->beginTime = RecordFixture::at(begin);
        full->head->endTime = RecordFixture::at(end);
        full->head->variant = 0;
        full->data = RecordFixture::data();
        k.store->addFullRecord(full);
        return full->head;
    };
    const auto spectra = [&](const Spectrometer::RecordHeadPointer &head,
                             const SpectMath::SpectrumInfoPointer &kind, double height,
                             bool provisional) {
        auto result = std::make_shared<SpectMath::SpectrumRecord>();
        result->head = head;
        result->spectra = {RecordFixture::spectrum(kind, height)};
        result->skip = provisional;
        k.store->replaceSpectra(result);
    };
    const auto checksPass = [] { QTest::qWait(100); };

    // The ions block: no spectra yet, then provisional values of the noise around zero that a
    // block gives before its offsets are known, then provisional values the colours follow
    // until the final ones come.
    const auto ions = block(0, 100);
    checksPass();
    auto zero = RecordFixture::spectrum(k.ionsPos, 1e-12);
    for (std::size_t i = 0; i < zero->values.size(); ++i) {
        zero->covariance(i, i) = std::pow(4 * zero->values[i], 2);
    }
    auto result = std::make_shared<SpectMath::SpectrumRecord>();
    result->head = ions;
    result->spectra = {zero};
    result->skip = true;
    k.store->replaceSpectra(result);
    checksPass();
    EXPECT_EQ(requests.count(), 0);
    spectra(ions, k.ionsPos, 1e-6, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return k.view.colorUpper() < -5.5; }, 10'000));
    EXPECT_TRUE(k.view.fitPending());

    // The particles' provisional spectra come before the ions' final ones.
    const auto particles = block(100, 200);
    spectra(particles, k.particles, 1e6, true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return k.view.colorUpper() > 5.5; }, 10'000));
    EXPECT_LT(k.view.colorLower(), -5.5);

    spectra(ions, k.ionsPos, 1000, false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return k.view.colorLower() > 0.5; }, 10'000));
    EXPECT_GT(k.view.colorUpper(), 5.5);
    // The particles' final spectra replace their provisional ones in the fit.
    spectra(particles, k.particles, 1e5, false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return k.view.colorUpper() < 5.5; }, 10'000));
    EXPECT_TRUE(k.view.fitPending());
    EXPECT_GT(k.view.colorLower(), 0.5);
    EXPECT_LT(k.view.colorLower(), 3.5);
    EXPECT_GT(k.view.colorUpper(), 4.5);
    EXPECT_LT(k.view.colorUpper(), 5.5);
    EXPECT_DOUBLE_EQ(k.view.rows().first().second->colorUpper(), k.view.colorUpper());
    EXPECT_DOUBLE_EQ(k.view.lowSpin()->value(), std::pow(10.0, k.view.colorLower()));

    // Final values all below half their uncertainty, as the demo's noise often gives: the fit
    // follows them rather than keep the default range.
    Kinds noisy;
    noisy.view.show();
    QApplication::processEvents();
    noisy.view.showSpectrum(noisy.particles);
    noisy.view.fitOnceDataArrives(10);
    auto noise = RecordFixture::spectrum(noisy.particles, 1e-3);
    for (std::size_t i = 0; i < noise->values.size(); ++i) {
        noise->covariance(i, i) = std::pow(4 * noise->values[i], 2);
    }
    noisy.attach(noisy.addRecord(RecordFixture::data()), {noise});
    EXPECT_TRUE(QTest::qWaitFor([&] { return noisy.view.colorUpper() < -2.5; }, 10'000));

    // A fit the user asks for, or limits restored from a setup, end the wait as typing does.
    Kinds asked;
    asked.view.showSpectrum(asked.particles);
    asked.view.fitOnceDataArrives(10);
    asked.view.setColorLimits(0, 4);
    EXPECT_FALSE(asked.view.fitPending());
}

TEST(SpectrogramView, ShownValuesAreFittedWhenFewAreWellAboveTheirUncertainty)
{
    // Histograms over [-20, 20] in 0.01 decades: bin 2000 + 100 d holds 10^d.
    const auto histogram = [](std::initializer_list<std::pair<int, int>> counts) {
        std::vector<std::int64_t> h(4002, 0);
        for (const auto &[bin, n] : counts) {
            h[static_cast<std::size_t>(bin)] += n;
        }
        return h;
    };
    const auto certain = histogram({{2299, 10}, {2300, 10}, {2301, 10}});
    struct Case
    {
        const char *name;
        std::vector<std::int64_t> shown;
        double lower, upper; // worked by hand from the 2.5 % and 97.5 % bins
    };
    const Case cases[] = {
        // Ten uncertain values beside thirty certain ones: the certain ones set the range.
        {"mostly_certain", histogram({{2299, 10}, {2300, 10}, {2301, 10}, {1800, 10}}), 2.99, 3.0},
        // Thirty certain values among ninety shown: all shown values set the range.
        {"mostly_noise",
         histogram({{2299, 10}, {2300, 10}, {2301, 10}, {1799, 20}, {1800, 20}, {1801, 20}}), -2.01,
         3.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [lower, upper] = Tsb::shownColorLimits(certain, c.shown);
        EXPECT_NEAR(lower, c.lower, 1e-9);
        EXPECT_NEAR(upper, c.upper, 1e-9);
    }
    EXPECT_TRUE(std::isnan(Tsb::shownColorLimits(histogram({}), histogram({})).first));

    // An automatic fit replaces limits only when an end moves by more than a factor of two.
    EXPECT_FALSE(Tsb::colorLimitsMoved({1, 3}, {1.3, 2.75}));
    EXPECT_TRUE(Tsb::colorLimitsMoved({1, 3}, {0.6, 3}));
    EXPECT_TRUE(Tsb::colorLimitsMoved({1, 3}, {1, 3.4}));
    EXPECT_TRUE(Tsb::colorLimitsMoved({kNaN, kNaN}, {1, 3}));
}

// The demo's measurement: the first block, measured before any offsets, is 10 to 100 times the
// later ones, whose values lie mostly within their uncertainty. Every block must show in colour,
// after the automatic fit and after a fit on request.
TEST(SpectrogramView, LaterBlocksFarBelowTheFirstStayInTheColourRange)
{
    Kinds k;
    k.view.show();
    QApplication::processEvents();
    k.view.showSpectrum(k.particles);
    k.view.fitOnceDataArrives(10);
    const auto block = [&](double begin, double height, double uncertaintyFactor) {
        auto full = std::make_shared<Spectrometer::FullRecord>();
        full->head = std::make_shared<Spectrometer::RecordHead>();
        full->head->beginTime = RecordFixture::at(begin);
        full->head->endTime = RecordFixture::at(begin + 60);
        full->head->variant = 0;
        full->data = RecordFixture::data();
        k.store->addFullRecord(full);
        auto values = RecordFixture::spectrum(k.particles, height);
        for (std::size_t i = 0; i < values->values.size(); ++i) {
            values->covariance(i, i) = std::pow(uncertaintyFactor * values->values[i], 2);
        }
        auto result = std::make_shared<SpectMath::SpectrumRecord>();
        result->head = full->head;
        result->spectra = {values};
        k.store->replaceSpectra(result);
    };
    block(0, 1000, 0.1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return k.view.colorUpper() > 2.5; }, 10'000));
    for (int i = 1; i <= 9; ++i) {
        block(60.0 * i, 10, 4.0);
    }
    // The later blocks' peaks (10) and most of their values lie inside the range.
    EXPECT_TRUE(QTest::qWaitFor([&] { return k.view.colorLower() < 0.0; }, 10'000));
    EXPECT_GT(k.view.colorUpper(), 1.5);
    EXPECT_TRUE(k.view.fitPending());
    EXPECT_FALSE(
        TestSupport::savePicture(k.view, QStringLiteral("spectrogram_level_drop")).isEmpty());

    // Asked for after limits that show only the first block, the fit covers the later ones too.
    k.view.setColorLimits(2, 3);
    EXPECT_FALSE(k.view.fitPending());
    k.view.fitScale();
    EXPECT_LT(k.view.colorLower(), 0.0);
    EXPECT_GT(k.view.colorUpper(), 1.5);
    EXPECT_DOUBLE_EQ(k.view.rows().first().second->colorLower(), k.view.colorLower());
}

TEST(SpectrogramView, MarkingAValueHighlightsAndClearingRestores)
{
    Kinds k;
    k.view.showSpectrum(k.particles);
    k.view.setColorLimits(0, 4);
    k.view.highlightValue(2);
    EXPECT_DOUBLE_EQ(k.view.colorbar()->markedValue(), 2);
    k.view.highlightValue(kNaN);
    EXPECT_TRUE(std::isnan(k.view.colorbar()->markedValue()));
}

TEST(SpectrogramView, SettingsRoundTrip)
{
    Kinds a;
    a.view.showSpectrum(a.particles);
    a.view.setColorLimits(0.5, 3.5);
    a.view.setColormap(QStringLiteral("viridis"));
    a.view.setSmoothingEnabled(true);
    const QVariantMap map = a.view.settings().toMap();
    EXPECT_EQ(map.value("spectra").toStringList(), QStringList{a.particles->hash});
    Kinds b;
    b.view.restoreSettings(map);
    EXPECT_EQ(b.rowKinds(), QStringList{"particles"});
    EXPECT_DOUBLE_EQ(b.view.colorLower(), 0.5);
    EXPECT_DOUBLE_EQ(b.view.colorUpper(), 3.5);
    EXPECT_EQ(b.view.colormapName(), "viridis");
    EXPECT_EQ(b.view.settings().toMap().value("smoothingEnabled"), true);
    // One limit alone, or limits out of order, leave the colours alone.
    b.view.restoreSettings(QVariantMap{{"spectra", map.value("spectra")}, {"colorLower", -3.0}});
    b.view.restoreSettings(
        QVariantMap{{"spectra", map.value("spectra")}, {"colorLower", 3.0}, {"colorUpper", 1.0}});
    EXPECT_DOUBLE_EQ(b.view.colorLower(), 0.5);
}

// Limits the user typed or moved on the colour bar are kept with the window setup and mark it,
// so that other data opened with it keeps them; fits and defaults are no choice.
TEST(SpectrogramView, LimitsChosenByHandAreMarkedAsSuch)
{
    Kinds k;
    k.view.show();
    QApplication::processEvents();
    k.view.showSpectrum(k.particles);
    const auto chosen = [](const SpectrogramView &view) {
        return view.settings().toMap().value(QStringLiteral("colorLimitsByHand")).toBool();
    };
    EXPECT_FALSE(k.view.colorLimitsSetByHand());
    k.view.setColorLimits(1, 2);
    EXPECT_FALSE(chosen(k.view)) << "set by the program";

    k.view.lowSpin()->textEdited(QStringLiteral("5"));
    EXPECT_DOUBLE_EQ(k.view.colorLower(), std::log10(5.0));
    EXPECT_TRUE(chosen(k.view));
    Kinds restored;
    restored.view.restoreSettings(k.view.settings());
    EXPECT_TRUE(restored.view.colorLimitsSetByHand());
    EXPECT_DOUBLE_EQ(restored.view.colorLower(), std::log10(5.0));

    // A fit on request puts the limits back into the data's hands.
    k.attach(k.addRecord(RecordFixture::data()), {RecordFixture::spectrum(k.particles, 1000)});
    k.view.fitScale();
    EXPECT_FALSE(chosen(k.view));

    // Dragging the bar's upper half to the left.
    Tsb::Colorbar *bar = k.view.colorbar();
    const QRect r = bar->contentsRect();
    const QPoint press(r.left() + r.width() * 3 / 4, r.center().y());
    const double upper = k.view.colorUpper();
    TsbTest::sendMouse(*bar, QEvent::MouseButtonPress, press, Qt::LeftButton, Qt::LeftButton);
    TsbTest::sendMouse(*bar, QEvent::MouseMove, press - QPoint(20, 0), Qt::NoButton,
                       Qt::LeftButton);
    TsbTest::sendMouse(*bar, QEvent::MouseButtonRelease, press - QPoint(20, 0), Qt::LeftButton,
                       Qt::NoButton);
    EXPECT_NE(k.view.colorUpper(), upper);
    EXPECT_TRUE(chosen(k.view));

    // A setup saved before the mark existed: its limits count as fitted ones.
    QVariantMap older = k.view.settings().toMap();
    older.remove(QStringLiteral("colorLimitsByHand"));
    restored.view.restoreSettings(older);
    EXPECT_FALSE(restored.view.colorLimitsSetByHand());
    EXPECT_DOUBLE_EQ(restored.view.colorUpper(), k.view.colorUpper());
}

// The colours' unit stands beside the colour bar: the kinds' concentration unit, once.
TEST(SpectrogramView, TheColourBarNamesTheUnitOfItsKinds)
{
    Kinds k;
    EXPECT_EQ(k.view.colorUnitText(), QString());
    k.view.showSpectrum(k.particles);
    k.view.showSpectrum(k.ionsPos);
    const QString unit = k.particles->yunit.toString();
    ASSERT_EQ(unit, k.ionsPos->yunit.toString());
    ASSERT_FALSE(unit.isEmpty());
    EXPECT_EQ(k.view.colorUnitText(), unit);
    QStringList shown;
    for (QLabel *l : k.view.findChildren<QLabel *>()) {
        if (!l->isHidden()) {
            shown.append(l->text());
        }
    }
    EXPECT_TRUE(shown.contains(unit)) << shown.join(" | ").toStdString();
    k.view.setVisibleSpectra({});
    EXPECT_EQ(k.view.colorUnitText(), QString());
}

TEST(SpectrogramView, LimitsTypedBeyondTheBarRangeAreTheOnesSaved)
{
    // 1e-12 to 1e10 is 22 decades: the colour bar refuses the pair, the plots take it.
    Kinds a;
    a.view.showSpectrum(a.particles);
    a.view.setColorLimits(1, 3);
    a.view.lowSpinBoxChanged(1e-12);
    a.view.highSpinBoxChanged(1e10);
    ASSERT_DOUBLE_EQ(a.view.rows().first().second->colorLower(), -12);
    ASSERT_DOUBLE_EQ(a.view.rows().first().second->colorUpper(), 10);
    // A row added afterwards draws with the same limits as the others.
    a.view.showSpectrum(a.ionsPos);
    ASSERT_EQ(a.view.rows().size(), 2);
    for (const auto &row : a.view.rows()) {
        EXPECT_DOUBLE_EQ(row.second->colorLower(), -12);
        EXPECT_DOUBLE_EQ(row.second->colorUpper(), 10);
    }
    const QVariantMap map = a.view.settings().toMap();
    EXPECT_DOUBLE_EQ(map.value("colorLower").toDouble(), -12);
    EXPECT_DOUBLE_EQ(map.value("colorUpper").toDouble(), 10);

    Kinds b;
    b.view.restoreSettings(map);
    ASSERT_EQ(b.view.rows().size(), 2);
    for (const auto &row : b.view.rows()) {
        EXPECT_DOUBLE_EQ(row.second->colorLower(), -12);
        EXPECT_DOUBLE_EQ(row.second->colorUpper(), 10);
    }
    EXPECT_DOUBLE_EQ(b.view.lowSpin()->value(), 1e-12);
    EXPECT_DOUBLE_EQ(b.view.highSpin()->value(), 1e10);
    EXPECT_EQ(b.view.settings().toMap().value("colorLower"), map.value("colorLower"));
    EXPECT_EQ(b.view.settings().toMap().value("colorUpper"), map.value("colorUpper"));

    // Before any limit is set the saved pair is the bar's, which the plots draw with.
    Kinds c;
    c.view.showSpectrum(c.particles);
    const QVariantMap fresh = c.view.settings().toMap();
    EXPECT_DOUBLE_EQ(fresh.value("colorLower").toDouble(), c.view.colorbar()->lower());
    EXPECT_DOUBLE_EQ(fresh.value("colorUpper").toDouble(), c.view.colorbar()->upper());
    EXPECT_DOUBLE_EQ(c.view.rows().first().second->colorLower(), c.view.colorbar()->lower());
}

TEST(SpectrogramView, TheFactoryMakesAndNamesIt)
{
    QWidget parent;
    Tsb::View *view = Tsb::newView(QStringLiteral("spectrogram"), &parent);
    ASSERT_NE(qobject_cast<SpectrogramView *>(view), nullptr);
    EXPECT_EQ(Tsb::viewTypeName(view), "spectrogram");
}

TEST(SpectrogramPlot, FindsRecordsOfItsKindOnly)
{
    Kinds k;
    k.view.showSpectrum(k.particles);
    SpectrogramPlot *plot = k.view.rows().first().second;
    // Records at 0-300 s; the second without spectra.
    auto first = k.addRecord(RecordFixture::data());
    k.attach(first, {RecordFixture::spectrum(k.particles, 100)});
    EXPECT_EQ(plot->findRecord(RecordFixture::at(1000), 0), first);
    EXPECT_EQ(plot->findRecord(RecordFixture::at(1000), -1), first);
    EXPECT_EQ(plot->findRecord(RecordFixture::at(1000), 1), nullptr);
    EXPECT_EQ(plot->findRecord(RecordFixture::at(-10), 1), first);
    // One second per column: [-1, 302) with the margins.
    EXPECT_EQ(plot->recordPixelRange(first), Tsb::PixelInterval(-1, 302));
    EXPECT_EQ(plot->dirtyRange(0, first, Datastore::kDataChanged), Tsb::PixelInterval());
    EXPECT_EQ(plot->dirtyRange(0, first, Datastore::kSpectraChanged), Tsb::PixelInterval(-1, 302));
}

// A reinversion's run of spectra is announced once; the plot redraws the columns of the records
// of its kind in it and then shows what a plot given the store afresh shows. The run holds
// records in view and out of it, another kind, and a record that had spectra already.
TEST(SpectrogramPlot, RunOfSpectraDrawsAsAFreshPlot)
{
    Kinds k;
    k.view.setTimeScale({RecordFixture::at(0), 10'000'000, 0});
    k.view.showSpectrum(k.particles);
    std::vector<RecordPointer> records;
    for (int i = 0; i < 30; ++i) {
        auto full = std::make_shared<Spectrometer::FullRecord>();
        full->head = std::make_shared<Spectrometer::RecordHead>();
        full->head->beginTime = RecordFixture::at(300.0 * i);
        full->head->endTime = RecordFixture::at(300.0 * i + 300.0);
        full->data = RecordFixture::data();
        k.store->addFullRecord(full);
        records.push_back(k.store->records.back());
    }
    k.attach(records[0], {RecordFixture::spectrum(k.particles, 100)});
    k.attach(records[1], {RecordFixture::spectrum(k.particles, 100)});
    k.view.show();
    SpectrogramPlot *plot = k.view.rows().first().second;
    const auto drawn = [](SpectrogramPlot *p) {
        QApplication::processEvents();
        p->repaint();
        return p->image().copy();
    };
    const QImage before = drawn(plot);

    QVector<SpectMath::SpectrumRecordPointer> run;
    const auto result = [&](int i, const SpectMath::SpectrumPointerList &spectra) {
        auto r = std::make_shared<SpectMath::SpectrumRecord>();
        r->head = records[static_cast<std::size_t>(i)]->head;
        r->spectra = spectra;
        run.push_back(r);
    };
    result(1, {RecordFixture::spectrum(k.particles, 5000)});
    result(3, {RecordFixture::spectrum(k.particles, 1000)});
    result(4, {RecordFixture::spectrum(k.ionsPos, 1000)});
    result(6, {RecordFixture::spectrum(k.particles, 3000)});
    result(29, {RecordFixture::spectrum(k.particles, 3000)});
    k.store->addSpectraBatch(run);
    EXPECT_EQ(plot->batchDirtyRange({3, 4, 6}, Datastore::kSpectraChanged),
              Tsb::PixelInterval(89, 212))
        << "records 3 and 6 of the kind, a column of margin each side";
    EXPECT_EQ(plot->batchDirtyRange({4}, Datastore::kSpectraChanged), Tsb::PixelInterval());
    EXPECT_EQ(plot->batchDirtyRange({3}, Datastore::kDataChanged), Tsb::PixelInterval());
    const QImage followed = drawn(plot);
    EXPECT_NE(followed, before);
    EXPECT_NE(followed.pixel(105, 10), before.pixel(105, 10)) << "record 3 drawn";

    SpectrogramView fresh;
    fresh.resize(k.view.size());
    fresh.setUiInfo(k.uiInfo);
    fresh.setDatastore(k.store.get());
    fresh.setTimeScale({RecordFixture::at(0), 10'000'000, 0});
    fresh.showSpectrum(k.particles);
    fresh.setColorLimits(k.view.colorLower(), k.view.colorUpper());
    fresh.show();
    EXPECT_EQ(followed, drawn(fresh.rows().first().second));
}

} // namespace

namespace {

// A synthetic day of 10-minute records of one kind (30 radii, 0.5 to 40 nm): a background mode
// near 80 nm all day, and from 09:00 a new mode appearing at 3 nm and growing to 30 nm by the
// evening, fading as it grows: the "banana" of a new-particle formation event.
// Drags the header's splitter as a user would, so that the axis titles have room.
void widenLabels(Tsb::TimeSeriesBrowser &browser)
{
    auto *splitter = browser.header()->findChild<QSplitter *>();
    ASSERT_NE(splitter, nullptr);
    const int total = splitter->sizes().at(0) + splitter->sizes().at(1);
    splitter->setSizes({150, total - 150});
    browser.header()->splitterMoved(150, 1);
    QApplication::processEvents();
}

struct BananaDay
{
    BananaDay()
    {
        SpectMath::SpectrumInfo info;
        info.name = QStringLiteral("particles");
        info.inverter_name = QStringLiteral("v1");
        info.x_scale = SpectMath::DistributionScale::Radius;
        for (int i = 0; i < 30; ++i) {
            info.radius_points.push_back(0.5 * std::pow(80.0, i / 29.0));
        }
        info.yunit = RecordFixture::perCubicCentimetre();
        info.updateAxes();
        info.fillDefaults();
        kind = std::make_shared<const SpectMath::SpectrumInfo>(info);
        // Small ions on falling mobilities (3.2 to 0.5 cm²/V/s): drawn unreversed, the largest
        // mobility (the smallest ion) at the bottom.
        SpectMath::SpectrumInfo ionInfo;
        ionInfo.name = QStringLiteral("ions");
        ionInfo.x_scale = SpectMath::DistributionScale::Mobility;
        for (int i = 0; i < 16; ++i) {
            ionInfo.mobility_points.push_back(3.2 * std::pow(0.5 / 3.2, i / 15.0));
        }
        ionInfo.yunit = RecordFixture::perCubicCentimetre();
        ionInfo.updateAxes();
        ionInfo.fillDefaults();
        ions = std::make_shared<const SpectMath::SpectrumInfo>(ionInfo);
        UiInfo::DataDescription description;
        description.metadata = RecordFixture::metadata();
        description.spectra = {ions, kind};
        uiInfo->setDataDescription(description);
        for (int r = 0; r < 144; ++r) {
            const double hour = r / 6.0;
            auto full = std::make_shared<Spectrometer::FullRecord>();
            full->head = std::make_shared<Spectrometer::RecordHead>();
            full->head->beginTime = RecordFixture::at(r * 600.0 - 36'000);
            full->head->endTime = RecordFixture::at(r * 600.0 - 36'000 + 540);
            full->head->opmode = 1;
            full->data = RecordFixture::data();
            store.addFullRecord(full);
            auto s = std::make_shared<SpectMath::Spectrum>();
            s->info = kind;
            s->values.resize(30);
            s->covariance = SpectMath::Spectrum::BandedMatrix(30, 30, 1, 1);
            s->covariance.clear();
            const double growth = std::clamp((hour - 9) / 9, 0.0, 1.5);
            const double mode = 3 * std::pow(10.0, growth);
            const double strength = hour < 9 ? 0 : 2e4 * std::exp(-growth * 1.2);
            for (int i = 0; i < 30; ++i) {
                const double d = 2 * info.radius_points[static_cast<std::size_t>(i)];
                const auto bump = [d](double centre, double width) {
                    const double u = std::log(d / centre) / width;
                    return std::exp(-0.5 * u * u);
                };
                s->values[i] = 1500 * bump(80, 0.5) + strength * bump(mode, 0.3) + 20;
            }
            s->status = SpectMath::Spectrum::kStatusComputed;
            auto ion = std::make_shared<SpectMath::Spectrum>();
            ion->info = ions;
            ion->values.resize(16);
            for (int i = 0; i < 16; ++i) {
                // A small-ion peak near 1.3 cm²/V/s, stronger by day.
                const double u = (i - 6.0) / 2.5;
                ion->values[i] = 50 + 400 * (1.2 + std::sin((hour - 6) / 24 * 2 * M_PI)) *
                                          std::exp(-0.5 * u * u);
            }
            ion->status = SpectMath::Spectrum::kStatusComputed;
            auto result = std::make_shared<SpectMath::SpectrumRecord>();
            result->head = full->head;
            result->spectra = {s, ion};
            store.addSpectra(result);
        }
    }

    std::shared_ptr<UiInfo> uiInfo = std::make_shared<UiInfo>();
    Datastore store;
    SpectMath::SpectrumInfoPointer kind;
    SpectMath::SpectrumInfoPointer ions;
};

TEST(SpectrogramView, BrowserAddsOneFromItsMenu)
{
    BananaDay day;
    Tsb::TimeSeriesBrowser browser(day.uiInfo);
    browser.setDatastore(&day.store);
    // The menu's entry for the particles opmode lists only that kind.
    QAction particles;
    particles.setData(QStringList{day.kind->hash});
    browser.addNewSpectrogramView(&particles);
    const QVariantList views = browser.saveViews().toList();
    ASSERT_EQ(views.size(), 1);
    const QVariantMap entry = views.first().toMap();
    EXPECT_EQ(entry.value("type"), "spectrogram");
    EXPECT_EQ(entry.value("settings").toMap().value("spectra").toStringList(),
              QStringList{day.kind->hash});
}

TEST(SpectrogramView, BananaPicture)
{
    BananaDay day;
    Tsb::TimeSeriesBrowser browser(day.uiInfo);
    browser.resize(1000, 480);
    browser.setDatastore(&day.store);
    const QStringList spectra{day.kind->hash, day.ions->hash};
    browser.restoreViews(QVariantList{
        QVariantMap{{"type", "spectrogram"},
                    {"settings", QVariantMap{{"height", 330}, {"spectra", spectra}}}},
        QVariantMap{{"type", "opmode"}, {"settings", QVariantMap{{"type", "opmode"}}}}});
    browser.show();
    QApplication::processEvents();
    widenLabels(browser);
    browser.timeView()->fitIntoView(RecordFixture::at(-36'000), RecordFixture::at(50'400));
    browser.allFitScale();
    QApplication::processEvents();
    const auto *view = browser.findChild<SpectrogramView *>();
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->rows().size(), 2);
    // The ions row comes first (the kinds' order) on an unreversed, falling mobility axis.
    EXPECT_FALSE(view->rows().at(0).second->isReversed());
    EXPECT_LT(view->colorLower(), view->colorUpper());
    EXPECT_EQ(TsbTest::cutScaleLabels(browser), QStringList()) << "each unit on one line";
    EXPECT_FALSE(
        TestSupport::savePicture(browser, QStringLiteral("tsb_spectrogram_banana")).isEmpty());
}

} // namespace
