#include "gui/tsb/scatter/scatter_plot.h"

#include "gui/tsb/tests/scatter_fixture.h"

#include "support/picture.h"
#include "support/non_finite.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cmath>
#include <limits>

namespace {

using Tsb::ScatterPlot;
using Tsb::ScatterPlotSettings;

using TestSupport::kNaN;

// A plot 200 x 100 px inside its frame, one second per column from the run's start, values
// 0..100 over the height (a value v at row 100 - v).
struct PlotFixture : TsbTest::ScatterRun
{
    PlotFixture()
    {
        const int fw = plot.frameWidth();
        plot.resize(200 + 2 * fw, 100 + 2 * fw);
        plot.setUiInfo(uiInfo);
        plot.setDatastore(store.get());
        plot.setTimeScale({RecordFixture::at(0), 1'000'000, 0});
        plot.setScale(ValueScale(0, 1, 0));
    }

    // Variable "flow.mean" (index 1) with the given values, one record per value.
    void variableRecords(std::initializer_list<double> values)
    {
        int i = 0;
        for (double v : values) {
            auto d = RecordFixture::data();
            d->params[1] = v;
            add(i++, d);
        }
        ScatterPlotSettings s;
        s.type = Tsb::ScatterType::Variable;
        s.parameterName = QStringLiteral("flow.mean");
        plot.setSettings(s);
    }

    // `count` records of the run, their total-concentration fractions of positive ions and
    // particles shown as log10 of 0..5 over the height.
    void fractionRecords(int count)
    {
        fill(count);
        ScatterPlotSettings s;
        s.type = Tsb::ScatterType::Fraction;
        s.visibleSpectra = {ionsPos->hash, particles->hash};
        plot.setSettings(s);
        plot.setScale(ValueScale(0, 0.05, 0));
    }

    // The plot's contents as drawn.
    QImage picture()
    {
        const QImage image = plot.grab().toImage();
        const int fw = plot.frameWidth();
        return image.copy(fw, fw, 200, 100);
    }

    // Expects a plot given this one's store, settings and scales afresh to draw `drawn` and to
    // find the same range in view.
    void expectAFreshPlotDraws(const QImage &drawn, const char *when)
    {
        PlotFixture fresh;
        fresh.store = store;
        fresh.plot.setUiInfo(uiInfo);
        fresh.plot.setDatastore(store.get());
        fresh.plot.setSettings(plot.settings());
        fresh.plot.setScale(plot.scale());
        fresh.plot.setTimeScale(plot.timeScale());
        EXPECT_EQ(drawn, fresh.picture()) << when;
        EXPECT_EQ(plot.visibleValueRange(), fresh.plot.visibleValueRange()) << when;
    }

    ScatterPlot plot;
};

QColor opmodeColour(const UiInfo &info, int opmode)
{
    return info.opmodeColors.at(opmode);
}

TEST(ScatterPlot, DrawsHollowMarkersAndArrowsAtTheEdges)
{
    PlotFixture f;
    // Middles at columns 5, 15, 25, 35 (opmode 0): inside, above, below, NaN.
    f.variableRecords({50, 150, -10, kNaN});
    const QImage image = f.picture();
    const QColor c = opmodeColour(*f.uiInfo, 0);
    // The eight pixels around (5, 50) and a white centre.
    for (const QPoint &p : {QPoint(4, 49), QPoint(5, 49), QPoint(6, 49), QPoint(4, 50),
                            QPoint(6, 50), QPoint(4, 51), QPoint(5, 51), QPoint(6, 51)}) {
        EXPECT_EQ(image.pixelColor(p), c) << p.x() << "," << p.y();
    }
    EXPECT_EQ(image.pixelColor(5, 50), QColor(Qt::white));
    // The upward arrow at the top edge.
    for (const QPoint &p : {QPoint(15, 0), QPoint(14, 1), QPoint(15, 1), QPoint(16, 1)}) {
        EXPECT_EQ(image.pixelColor(p), c) << p.x() << "," << p.y();
    }
    EXPECT_EQ(image.pixelColor(14, 0), QColor(Qt::white));
    // The downward arrow at the bottom edge.
    for (const QPoint &p : {QPoint(25, 99), QPoint(24, 98), QPoint(25, 98), QPoint(26, 98)}) {
        EXPECT_EQ(image.pixelColor(p), c) << p.x() << "," << p.y();
    }
    // Nothing for the NaN record.
    for (int y = 0; y < 100; ++y) {
        EXPECT_EQ(image.pixelColor(35, y), QColor(Qt::white)) << y;
    }
}

TEST(ScatterPlot, ValuesOnTheEdgesAreWholeMarkersNotArrows)
{
    PlotFixture f;
    // Middles at columns 5 and 15: 0 on the lower edge (row 100), 100 on the upper one (row 0).
    f.variableRecords({0, 100});
    const QImage image = f.picture();
    const QColor c = opmodeColour(*f.uiInfo, 0);
    const struct
    {
        int x, y; // the ring's centre, moved inside
    } rings[] = {{5, 98}, {15, 1}};
    for (const auto &r : rings) {
        for (int dx = -1; dx <= 1; ++dx) {
            for (int dy = -1; dy <= 1; ++dy) {
                EXPECT_EQ(image.pixelColor(r.x + dx, r.y + dy),
                          dx == 0 && dy == 0 ? QColor(Qt::white) : c)
                    << r.x + dx << "," << r.y + dy;
            }
        }
    }
}

// A variable's series is drawn from values kept beside the store, which follow its announced
// changes: records added at the end and in the middle, new data for a stored record, the oldest
// record trimmed from a full store. The plot then draws what a plot given the store afresh draws.
TEST(ScatterPlot, VariableSeriesFollowsAnnouncedChangesAsAFreshPlotDraws)
{
    PlotFixture f;
    f.variableRecords({50, 20, 80});
    f.picture();
    const auto withValue = [](double v) {
        auto d = RecordFixture::data();
        d->params[1] = v;
        return d;
    };
    f.add(4, withValue(70));
    f.add(3, withValue(30));
    auto update = std::make_shared<Spectrometer::FullRecord>();
    update->head = std::make_shared<Spectrometer::RecordHead>(*f.store->records[1]->head);
    update->data = withValue(90);
    f.store->upsertFullRecord(update);
    f.store->maxRecords = static_cast<int>(f.store->records.size());
    f.add(5, withValue(40));
    ASSERT_EQ(f.store->records.front()->head->beginTime, RecordFixture::at(10))
        << "the oldest record trimmed";
    f.plot.requestFullRedraw();
    const QImage followed = f.picture();

    PlotFixture fresh;
    fresh.store = f.store;
    fresh.plot.setDatastore(f.store.get());
    fresh.plot.setSettings(f.plot.settings());
    EXPECT_EQ(followed, fresh.picture());

    const QColor c = opmodeColour(*f.uiInfo, 0);
    for (int y = 0; y < 100; ++y) {
        EXPECT_EQ(followed.pixelColor(5, y), QColor(Qt::white)) << "trimmed, row " << y;
    }
    EXPECT_EQ(followed.pixelColor(15, 9), c) << "new data";
    EXPECT_EQ(followed.pixelColor(35, 69), c) << "added in the middle";
    EXPECT_EQ(followed.pixelColor(45, 29), c) << "added at the end";
    EXPECT_EQ(followed.pixelColor(55, 59), c) << "added to a full store";
}

// Fractions are drawn from values kept beside the store, which follow its announced changes:
// records added at the end and in the middle, spectra added to a record that had none, spectra
// replaced by a reinversion (also by a zero and by a failed one), a record with more spectra
// drawn than the values kept per record, the oldest record trimmed from a full store, a kind
// removed. The plot then draws, and finds the range in view, as a plot given the store afresh;
// so it does after the limits change.
TEST(ScatterPlot, FractionSeriesFollowsAnnouncedChangesAsAFreshPlotDraws)
{
    PlotFixture f;
    f.fractionRecords(8);
    f.picture();

    const auto replace = [&](int index, const SpectMath::SpectrumPointerList &spectra) {
        auto result = std::make_shared<SpectMath::SpectrumRecord>();
        result->head = f.store->records.at(static_cast<std::size_t>(index))->head;
        result->spectra = spectra;
        f.store->replaceSpectra(result);
    };
    const auto atEnd = RecordFixture::spectrum(f.particles, 400);
    f.add(10, RecordFixture::data(), {atEnd});
    const RecordPointer middle = f.add(9, RecordFixture::data());
    const auto late = RecordFixture::spectrum(f.ionsPos, 50);
    f.attach(middle, {late});
    const auto reinverted = RecordFixture::spectrum(f.particles, 70);
    replace(2, {reinverted});
    auto failed = RecordFixture::spectrum(f.ionsPos, 1000);
    failed->status = 1;
    replace(4, {RecordFixture::spectrum(f.particles, 0), failed});
    // Ions, particles and ions again: three points.
    const auto third = RecordFixture::spectrum(f.ionsPos, 30);
    f.attach(f.store->records.at(3), {third});
    f.store->maxRecords = static_cast<int>(f.store->records.size());
    f.store->limited = true;
    f.add(11, RecordFixture::data(), {RecordFixture::spectrum(f.ionsPos, 1e9)});
    ASSERT_EQ(f.store->records.front()->head->beginTime, RecordFixture::at(10))
        << "the oldest record trimmed";

    const auto matchesAFreshPlot = [&](const char *when) {
        f.plot.requestFullRedraw();
        const QImage followed = f.picture();
        f.expectAFreshPlotDraws(followed, when);
        return followed;
    };
    const QImage followed = matchesAFreshPlot("after the store's changes");

    // The row of a fraction's marker centre on the scale above.
    const auto rowOf = [&](const SpectMath::SpectrumPointer &spectrum) {
        const std::vector<double> &w = f.plot.curves().value(spectrum->info.get()).weights;
        double sum = 0;
        for (std::size_t i = 0; i < w.size(); ++i) {
            sum += w[i] * spectrum->values[i];
        }
        return static_cast<int>(100 - std::log10(sum) / 0.05);
    };
    const QColor ions = f.uiInfo->spectrumColors.value(f.ionsPos);
    const QColor particles = f.uiInfo->spectrumColors.value(f.particles);
    for (int y = 0; y < 100; ++y) {
        EXPECT_EQ(followed.pixelColor(5, y), QColor(Qt::white)) << "trimmed, row " << y;
    }
    EXPECT_EQ(followed.pixelColor(105, rowOf(atEnd) - 1), particles) << "added at the end";
    EXPECT_EQ(followed.pixelColor(95, rowOf(late) - 1), ions) << "spectra for a new record";
    EXPECT_EQ(followed.pixelColor(25, rowOf(reinverted) - 1), particles) << "reinverted";
    EXPECT_EQ(followed.pixelColor(35, rowOf(third) - 1), ions) << "a third spectrum";
    EXPECT_EQ(followed.pixelColor(45, 96), particles) << "a zero fraction's cross";
    EXPECT_EQ(followed.pixelColor(115, 0), ions) << "added to a full store, above the axis";

    ScatterPlotSettings s = f.plot.settings();
    s.totalConcentration = false;
    const SpectMath::MobilityConverter converter;
    s.smallerLimit = converter.fromDiameter(2, SpectMath::Units::nm());
    s.largerLimit = converter.fromDiameter(10, SpectMath::Units::nm());
    f.plot.setSettings(s);
    EXPECT_NE(matchesAFreshPlot("with new limits"), followed);

    f.store->removeSpectrum(f.ionsPos);
    const QImage withoutIons = matchesAFreshPlot("without the ions");
    for (int y = 0; y < 100; ++y) {
        EXPECT_NE(withoutIons.pixelColor(95, y), ions) << "row " << y;
    }
}

// A reinversion's run of spectra, announced at once, redraws the fractions of its records in view
// with no full redraw; the plot then draws what a plot given the store afresh draws, also once
// records of the run that were out of view scroll in and after the oldest record is trimmed.
TEST(ScatterPlot, FractionsFollowARunOfSpectraAsAFreshPlotDraws)
{
    PlotFixture f;
    f.fractionRecords(24);
    const QImage before = f.picture();

    QVector<SpectMath::SpectrumRecordPointer> run;
    for (const int i : {1, 3, 22}) {
        auto result = std::make_shared<SpectMath::SpectrumRecord>();
        result->head = f.store->records.at(static_cast<std::size_t>(i))->head;
        result->spectra = {RecordFixture::spectrum(f.ionsPos, 1e4)};
        run.push_back(result);
    }
    f.store->addSpectraBatch(run);
    const auto matchesAFreshPlot = [&](const char *when) {
        const QImage followed = f.picture();
        f.expectAFreshPlotDraws(followed, when);
        return followed;
    };
    EXPECT_NE(matchesAFreshPlot("after the run"), before);

    // Records 10 to 29 in view: record 22 of the run comes into it.
    f.plot.setTimeScale({RecordFixture::at(100), 1'000'000, 0});
    matchesAFreshPlot("scrolled");
    f.store->maxRecords = static_cast<int>(f.store->records.size());
    f.store->limited = true;
    f.add(24, RecordFixture::data(), {RecordFixture::spectrum(f.particles, 2e4)});
    f.store->addSpectraBatch(run);
    f.plot.setTimeScale({RecordFixture::at(60), 1'000'000, 0});
    matchesAFreshPlot("trimmed and run again");
}

TEST(ScatterPlot, DrawsNothingForAnUnknownVariableOrElectrometer)
{
    PlotFixture f;
    f.variableRecords({50});
    ScatterPlotSettings s = f.plot.settings();
    s.parameterName = QStringLiteral("nope");
    f.plot.setSettings(s);
    EXPECT_TRUE(std::isnan(f.plot.visibleValueRange().first));
    s.type = Tsb::ScatterType::Electrometer;
    s.electrometerNumber = 8;
    f.plot.setSettings(s);
    EXPECT_TRUE(std::isnan(f.plot.visibleValueRange().first));
    const QImage image = f.picture();
    EXPECT_EQ(image.pixelColor(4, 49), QColor(Qt::white));
}

TEST(ScatterPlot, FractionsAreTheWeightedSumsOfTheSpectrumOnALogAxis)
{
    PlotFixture f;
    const auto spectrum = RecordFixture::spectrum(f.particles, 500);
    f.add(0, RecordFixture::data(), {spectrum});
    ScatterPlotSettings s;
    s.type = Tsb::ScatterType::Fraction;
    s.totalConcentration = false;
    const SpectMath::MobilityConverter converter;
    s.smallerLimit = converter.fromDiameter(4, SpectMath::Units::nm());
    s.largerLimit = converter.fromDiameter(20, SpectMath::Units::nm());
    s.visibleSpectra = {f.particles->hash};
    f.plot.setSettings(s);
    const std::vector<double> weights =
        f.particles->fractionWeights(s.smallerLimit, s.largerLimit, s.concentrationType);
    double expected = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        expected += weights[i] * spectrum->values[i];
    }
    ASSERT_GT(expected, 0);
    const auto [lo, hi] = f.plot.visibleValueRange();
    EXPECT_NEAR(lo, std::log10(expected), 1e-12); // one dot product, rounding only
    EXPECT_EQ(lo, hi);
    // Limits in the reverse order give the same weights.
    const std::vector<double> forward = f.plot.curves().value(f.particles.get()).weights;
    std::swap(s.smallerLimit, s.largerLimit);
    f.plot.setSettings(s);
    EXPECT_EQ(f.plot.curves().value(f.particles.get()).weights, forward);
    // The kind that is not visible has no curve.
    EXPECT_FALSE(f.plot.curves().contains(f.ionsPos.get()));
}

// A total of zero or below has no place on the logarithmic axis: it is marked by a cross just
// above the lower edge, not by the arrow there that says a value lies below the view.
TEST(ScatterPlot, ZeroOrNegativeFractionIsMarkedApartFromTheLowerArrow)
{
    for (const double value : {0.0, -5.0}) {
        PlotFixture f;
        f.add(0, RecordFixture::data(), {RecordFixture::spectrum(f.particles, value)});
        ScatterPlotSettings s;
        s.type = Tsb::ScatterType::Fraction;
        s.visibleSpectra = {f.particles->hash};
        f.plot.setSettings(s);
        const QImage image = f.picture();
        const QColor c = f.uiInfo->spectrumColors.value(f.particles);
        const QColor white(Qt::white);
        // The cross around (5, 96).
        for (const QPoint &p :
             {QPoint(3, 94), QPoint(4, 95), QPoint(5, 96), QPoint(6, 97), QPoint(7, 98),
              QPoint(7, 94), QPoint(6, 95), QPoint(4, 97), QPoint(3, 98)}) {
            EXPECT_EQ(image.pixelColor(p), c) << value << " at " << p.x() << "," << p.y();
        }
        for (const QPoint &p : {QPoint(5, 94), QPoint(4, 96), QPoint(6, 96), QPoint(5, 98),
                                QPoint(5, 99), QPoint(4, 98) /* the arrow's */}) {
            EXPECT_EQ(image.pixelColor(p), white) << value << " at " << p.x() << "," << p.y();
        }
        // The range to fit to takes no value from it.
        const auto [lo, hi] = f.plot.visibleValueRange();
        EXPECT_TRUE(std::isnan(lo) && std::isnan(hi)) << value;
    }
}

// Raw and processed currents of records in three opmodes by turns: every point changes the pen,
// six pens in all, and each marker keeps its own pen's colour.
TEST(ScatterPlot, PointsByTurnsKeepTheirOwnPens)
{
    PlotFixture f;
    const int opmodes[] = {0, 1, 0, 1, 2, 0};
    for (int i = 0; i < 6; ++i) {
        auto full = std::make_shared<Spectrometer::FullRecord>();
        full->head = std::make_shared<Spectrometer::RecordHead>();
        full->head->beginTime = RecordFixture::at(10.0 * i);
        full->head->endTime = RecordFixture::at(10.0 * i + 10);
        full->head->opmode = opmodes[i];
        full->data = RecordFixture::data();
        f.store->addFullRecord(full);
    }
    ScatterPlotSettings s;
    s.type = Tsb::ScatterType::Electrometer;
    s.electrometerNumber = 0;
    f.plot.setSettings(s);
    const QImage image = f.picture();
    ASSERT_GE(f.uiInfo->opmodeColors.size(), 3);
    for (int i = 0; i < 6; ++i) {
        const QColor c = opmodeColour(*f.uiInfo, opmodes[i]);
        const QColor light(static_cast<int>(c.red() * 0.5 + 127),
                           static_cast<int>(c.green() * 0.5 + 127),
                           static_cast<int>(c.blue() * 0.5 + 127));
        // Raw 14 (rows 85-87) drawn first, processed 12.5 (rows 86-88) over it.
        EXPECT_EQ(image.pixelColor(10 * i + 4, 85), light) << "record " << i;
        EXPECT_EQ(image.pixelColor(10 * i + 4, 88), c) << "record " << i;
        EXPECT_EQ(image.pixelColor(10 * i + 4, 86), c) << "record " << i;
    }
}

TEST(ScatterPlot, NoiseReplacesTheCurrents)
{
    PlotFixture f;
    auto d = RecordFixture::data();
    f.add(0, d);
    ScatterPlotSettings s;
    s.type = Tsb::ScatterType::Electrometer;
    s.electrometerNumber = 2;
    f.plot.setSettings(s);
    // Raw 57.5 and processed 55.125.
    EXPECT_EQ(f.plot.visibleValueRange(), std::make_pair(55.125, 57.5));
    s.showElectrometerNoise = true;
    f.plot.setSettings(s);
    // sqrt(16).
    EXPECT_EQ(f.plot.visibleValueRange(), std::make_pair(4.0, 4.0));

    // A record averaged before the offsets were known gives no noise level.
    auto unknown = RecordFixture::data();
    unknown->curvar[2] = 1e10 / 11;
    unknown->offsetsUnknown = true;
    f.add(1, unknown);
    f.plot.setSettings(s);
    EXPECT_EQ(f.plot.visibleValueRange(), std::make_pair(4.0, 4.0));
}

TEST(ScatterPlot, LabelsTheCurrentRecord)
{
    PlotFixture f;
    auto d = RecordFixture::data();
    const RecordPointer record = f.add(0, d);
    ScatterPlotSettings s;
    s.type = Tsb::ScatterType::Electrometer;
    s.electrometerNumber = 2;
    s.datalabels = true;
    f.plot.setSettings(s);
    f.plot.setCurrentRecord(record);
    EXPECT_EQ(f.plot.currentLabelText(), "55.1 (57.5)");
    s.showProcessedCurrents = false;
    f.plot.setSettings(s);
    EXPECT_EQ(f.plot.currentLabelText(), "57.5");
    // Without a raw current there is no electrometer label.
    d->rawcur[2] = kNaN;
    s.showProcessedCurrents = true;
    f.plot.setSettings(s);
    EXPECT_EQ(f.plot.currentLabelText(), "");
    s.type = Tsb::ScatterType::Variable;
    s.parameterName = QStringLiteral("temp.mean");
    f.plot.setSettings(s);
    EXPECT_EQ(f.plot.currentLabelText(), "21.46");
}

TEST(ScatterPlot, FractionLabelListsVisibleKindsInKindOrder)
{
    PlotFixture f;
    const auto ions = RecordFixture::spectrum(f.ionsPos, 100);
    const auto particles = RecordFixture::spectrum(f.particles, 200);
    const RecordPointer record = f.add(0, RecordFixture::data(), {particles, ions});
    ScatterPlotSettings s;
    s.type = Tsb::ScatterType::Fraction;
    s.datalabels = true;
    s.visibleSpectra = {f.ionsPos->hash, f.particles->hash};
    f.plot.setSettings(s);
    f.plot.setCurrentRecord(record);
    const QStringList lines = f.plot.currentLabelText().split(QStringLiteral("<br>"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("ions pos"), Qt::CaseInsensitive))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("<font color='#"))) << lines[0].toStdString();
    s.visibleSpectra = {f.particles->hash};
    f.plot.setSettings(s);
    EXPECT_EQ(f.plot.currentLabelText().count(QStringLiteral("<br>")), 0);
}

TEST(LabelNumberFormat, KeepsAboutNSignificantDigits)
{
    EXPECT_EQ(Tsb::formatLabelNumber(21.456, 4), "21.46");
    EXPECT_EQ(Tsb::formatLabelNumber(0, 3), "0");
    // 2 - log10(0.012345) = 3.9: three decimals.
    EXPECT_EQ(Tsb::formatLabelNumber(0.012345, 2), "0.012");
    EXPECT_EQ(Tsb::formatLabelNumber(1.5e7, 3), "1.500e+07");
}

struct DirtyCase
{
    const char *name;
    int type;
    int flags;
    bool dirty;
};

const DirtyCase kDirty[] = {
    {"added_variable", 1, Datastore::kAdded, true},
    {"data_variable", 1, Datastore::kDataChanged, true},
    {"spectra_variable", 1, Datastore::kSpectraChanged, false},
    {"data_fraction", 2, Datastore::kDataChanged, false},
    {"spectra_fraction", 2, Datastore::kSpectraChanged, true},
    {"spectra_parameter", 3, Datastore::kSpectraChanged, true},
    {"data_parameter", 3, Datastore::kDataChanged, true},
    {"data_electrometer", 0, Datastore::kDataChanged, true},
    {"spectra_electrometer", 0, Datastore::kSpectraChanged, false},
    {"added_unknown", 7, Datastore::kAdded, true},
    {"spectra_unknown", 7, Datastore::kSpectraChanged, false},
};

class DirtyRange : public ::testing::TestWithParam<DirtyCase>
{
};

TEST_P(DirtyRange, FollowsWhatTheTypeDraws)
{
    PlotFixture f;
    const RecordPointer record = f.add(1, RecordFixture::data());
    ScatterPlotSettings s;
    s.type = Tsb::scatterTypeFromNumber(GetParam().type);
    f.plot.setSettings(s);
    const Tsb::PixelInterval r = f.plot.dirtyRange(0, record, GetParam().flags);
    if (GetParam().dirty) {
        // Columns 10..20 with a margin of 2.
        EXPECT_EQ(r, Tsb::PixelInterval(8, 23));
    } else {
        EXPECT_TRUE(r.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, DirtyRange, ::testing::ValuesIn(kDirty),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(ScatterPlot, VisibleRangeCoversOnlyRecordsInView)
{
    PlotFixture f;
    // Column 5, 15 and 305: the last lies beyond the 200 columns.
    auto d = RecordFixture::data();
    for (int i : {0, 1, 30}) {
        auto di = std::make_shared<Spectrometer::RecordData>(*d);
        di->params[1] = i;
        f.add(i, di);
    }
    ScatterPlotSettings s;
    s.type = Tsb::ScatterType::Variable;
    s.parameterName = QStringLiteral("flow.mean");
    f.plot.setSettings(s);
    EXPECT_EQ(f.plot.visibleValueRange(), std::make_pair(0.0, 1.0));
    f.plot.setDatastore(nullptr);
    EXPECT_TRUE(std::isnan(f.plot.visibleValueRange().second));
}

// A series keeps its values beside the store only while it is shown: changes announced while
// another series is shown are drawn when it is shown again.
TEST(ScatterPlot, ASeriesShownAgainDrawsChangesMadeMeanwhile)
{
    PlotFixture f;
    f.variableRecords({50, 20, 80});
    f.picture();
    const ScatterPlotSettings variable = f.plot.settings();
    ScatterPlotSettings fractions;
    fractions.type = Tsb::ScatterType::Fraction;
    fractions.visibleSpectra = {f.ionsPos->hash};
    f.plot.setSettings(fractions);
    f.picture();
    auto update = std::make_shared<Spectrometer::FullRecord>();
    update->head = std::make_shared<Spectrometer::RecordHead>(*f.store->records[1]->head);
    update->data = RecordFixture::data();
    update->data->params[1] = 90;
    f.store->upsertFullRecord(update);
    f.plot.setSettings(variable);
    const QImage shown = f.picture();
    EXPECT_EQ(shown.pixelColor(15, 9), opmodeColour(*f.uiInfo, 0)) << "the new value";
    EXPECT_EQ(shown.pixelColor(15, 79), QColor(Qt::white)) << "the old value";
    f.expectAFreshPlotDraws(shown, "shown again");
}

// The range that fits the scale holds every point drawn, and only those, in each series.
TEST(ScatterPlot, VisibleRangeHoldsEveryPointDrawn)
{
    PlotFixture f;
    auto d = RecordFixture::data();
    d->cur[2] = 40;
    d->rawcur[2] = 45;
    d->curvar[2] = 16;
    auto errors = std::make_shared<SpectMath::Spectrum>(*RecordFixture::spectrum(f.ionsPos, 1));
    errors->current_rms_error = 7;
    // A computed spectrum without values still has its errors drawn.
    auto bare = std::make_shared<SpectMath::Spectrum>(*RecordFixture::spectrum(f.particles, 1));
    bare->values.resize(0);
    bare->current_rms_error = 30;
    f.add(0, d, {errors, bare});

    struct Case
    {
        const char *name;
        int type;
        bool noise;
        bool raw;
        std::pair<double, double> range;
    };
    const Case cases[] = {
        {"currents", 0, false, true, {40, 45}},
        {"processed_only", 0, false, false, {40, 40}},
        // The noise level is the square root of the variance: 4.
        {"noise", 0, true, true, {4, 4}},
        {"inversion_errors", 3, false, true, {7, 30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScatterPlotSettings s;
        s.type = Tsb::scatterTypeFromNumber(c.type);
        s.electrometerNumber = 2;
        s.showElectrometerNoise = c.noise;
        s.showRawCurrents = c.raw;
        s.visibleSpectra = {f.ionsPos->hash, f.particles->hash};
        f.plot.setSettings(s);
        EXPECT_EQ(f.plot.visibleValueRange(), c.range);
        const QImage drawn = f.picture();
        for (const double v : {c.range.first, c.range.second}) {
            // A marker around column 5 and row 100 - v leaves its centre blank.
            const int row = static_cast<int>(100 - v);
            EXPECT_NE(drawn.pixelColor(5, row - 1), QColor(Qt::white)) << "value " << v;
            EXPECT_EQ(drawn.pixelColor(5, row), QColor(Qt::white)) << "value " << v;
        }
    }
}

} // namespace
