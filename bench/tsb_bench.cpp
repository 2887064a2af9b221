// Time-series browser drawing on the offscreen platform: an opmode strip, the time axis,
// scatter plots of one variable and of one size fraction, and a spectrogram of two kinds of 30
// points, 1920 columns wide over 10^3 to 10^6 ten-second records in view. Targets: a full
// redraw of a million records in view within 25 ms, also with other work on the machine (strip,
// scatter plots of a variable and of a fraction, spectrogram without smoothing), and a 10-column
// scroll within 1/20 of a full redraw.

#include "gui/tsb/opmode_plot.h"
#include "gui/tsb/scatter/scatter_plot.h"
#include "gui/tsb/spectrogram/spectrogram_plot.h"
#include "gui/tsb/time_view.h"

#include "data/store/datastore.h"
#include "data/store/datastore_loader.h"
#include "data/store/ui_info.h"

#include "gui/tsb/tests/tsb_fixtures.h"

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QApplication>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

// Drawing width in pixels. The fixtures below add the widget's margins to it, so that the area
// inside them is exactly this wide.
constexpr int kWidth = 1920;
// Ten seconds in microseconds, the unit the time scales here count in as well.
constexpr std::int64_t kRecordUs = 10'000'000;
const ptime kStart = boost::posix_time::time_from_string("2024-01-01 00:00:00");

// One store per record count, kept for the whole run (a million records take a while to build).
// It holds 10 % more records on each side of the view so that scrolling stays inside the data.
Datastore &storeWith(std::int64_t inView)
{
    // The benchmark library may call a benchmark function several times to settle the iteration
    // count. A static map lets those calls, and the other benchmarks with the same count, reuse a
    // filled store. The plots hold plain pointers to these stores, so an entry must not be erased
    // while a plot uses it.
    static std::map<std::int64_t, std::unique_ptr<Datastore>> stores;
    // A count seen for the first time gets a null entry here, and the reference lets the block
    // below fill it in place.
    auto &store = stores[inView];
    if (!store) {
        store = std::make_unique<Datastore>();
        store->limited = false;
        // Records share one data object; the strip only asks whether data exist.
        const auto data = std::make_shared<Spectrometer::RecordData>();
        // For 1000 records in view this makes 1200. Strip starts its view at record 100 and ends
        // it near record 1100, which leaves about 100 records on either side.
        const std::int64_t total = inView + inView / 5;
        for (std::int64_t i = 0; i < total; ++i) {
            auto record = std::make_shared<Spectrometer::FullRecord>();
            record->head = std::make_shared<Spectrometer::RecordHead>();
            // Records follow each other without gaps: record i covers the time from i * 10 s to (i
            // + 1) * 10 s.
            record->head->beginTime = kStart + microseconds(i * kRecordUs);
            record->head->endTime = record->head->beginTime + microseconds(kRecordUs);
            // Neighbours always differ in opmode, so the strip gets no long runs of one value. The
            // three values match the three names in uiInfo().
            record->head->opmode = static_cast<int>(i % 3);
            record->data = data;
            store->addFullRecord(record);
        }
    }
    return *store;
}

std::shared_ptr<UiInfo> uiInfo()
{
    // Built at the first call and shared by all strips after that.
    static std::shared_ptr<UiInfo> info =
        TsbTest::uiInfoWithOpmodes({"offset", "ions", "particles"});
    return info;
}

// One variable and one spectrum kind of 30 sizes from 1 to 40 nm.
std::shared_ptr<UiInfo> scatterUiInfo()
{
    static std::shared_ptr<UiInfo> info = [] {
        auto metadata = std::make_shared<Spectrometer::RecordMetadata>();
        for (const char *name : {"offset", "ions", "particles"}) {
            Spectrometer::OpmodeInfo opmode;
            // Taken before the append, so the indices come out as 0, 1 and 2, the values
            // scatterStoreWith gives its records.
            opmode.index = metadata->opmodes.size();
            opmode.name = QString::fromLatin1(name);
            metadata->opmodes.append(opmode);
        }
        auto variable = std::make_shared<Spectrometer::SystemVariable>();
        variable->name = QStringLiteral("flow");
        metadata->parameters.append(variable);
        SpectMath::SpectrumInfo kind;
        kind.name = QStringLiteral("particles");
        kind.x_scale = SpectMath::DistributionScale::Radius;
        for (int i = 0; i < 30; ++i) {
            // Radii in equal ratios: i = 0 gives 0.5 and i = 29 gives 0.5 * 40 = 20, thus
            // diameters from 1 to 40 nm.
            kind.radius_points.push_back(0.5 * std::pow(40.0, i / 29.0));
        }
        // Both calls come after the points are set and before the kind is copied into the const
        // object below; a later change to `kind` would not reach that copy.
        kind.updateAxes();
        kind.fillDefaults();
        UiInfo::DataDescription description;
        description.metadata = metadata;
        description.spectra.append(std::make_shared<const SpectMath::SpectrumInfo>(kind));
        auto ui = std::make_shared<UiInfo>();
        ui->setDataDescription(description);
        return ui;
    }();
    return info;
}

// Records with a variable and a spectrum following a slow wave; 64 shared data objects and
// spectra keep a million records within memory.
Datastore &scatterStoreWith(std::int64_t inView)
{
    // Kept apart from the map in storeWith(): the keys are the same counts, but these records
    // carry a parameter value and a spectrum too.
    static std::map<std::int64_t, std::unique_ptr<Datastore>> stores;
    auto &store = stores[inView];
    if (!store) {
        store = std::make_unique<Datastore>();
        store->limited = false;
        // The spectra point to the very kind object that the plot's UiInfo describes, so both
        // sides agree on its hash and points.
        const auto kind = scatterUiInfo()->description.spectra.first();
        std::vector<Spectrometer::RecordDataPointer> data;
        SpectMath::SpectrumPointerList spectra;
        for (int k = 0; k < 64; ++k) {
            // The 64 steps cover 6.3 radians, almost exactly one turn, so the wave joins up
            // smoothly where record 64 starts again at object 0. One turn lasts 640 s of data.
            const double wave = std::sin(k * 0.1);
            auto d = std::make_shared<Spectrometer::RecordData>();
            d->params.resize(1);
            // Swings between 40 and 60. The single element stands for "flow", the only parameter
            // in scatterUiInfo().
            d->params[0] = 50 + 10 * wave;
            data.push_back(d);
            auto spectrum = std::make_shared<SpectMath::Spectrum>();
            spectrum->info = kind;
            spectrum->values.resize(30);
            for (int i = 0; i < 30; ++i) {
                // A bell curve over the point index with its top at i = 15 and a standard
                // deviation of 5 points. The top moves between about 500 and 2500 with the wave,
                // and at i = 0 the curve has fallen to about 1 % of it.
                spectrum->values[i] = 1000 * (1.5 + wave) * std::exp(-0.02 * (i - 15) * (i - 15));
            }
            spectrum->status = SpectMath::Spectrum::kStatusComputed;
            spectra.append(spectrum);
        }
        const std::int64_t total = inView + inView / 5;
        DatastoreLoader load(*store);
        for (std::int64_t i = 0; i < total; ++i) {
            auto head = std::make_shared<Spectrometer::RecordHead>();
            head->beginTime = kStart + microseconds(i * kRecordUs);
            head->endTime = head->beginTime + microseconds(kRecordUs);
            head->opmode = static_cast<int>(i % 3);
            // The loader takes the middle of the record as its time, here begin + 5 s. The times
            // rise with i, so the records go in already in order.
            RecordPointer record =
                load.insertRecord(head->beginTime + microseconds(kRecordUs / 2), head);
            record->data = data[static_cast<std::size_t>(i % 64)];
            record->spectra.append(spectra[static_cast<int>(i % 64)]);
        }
        // Ends the bulk load before the store is handed to a plot.
        load.end();
    }
    return *store;
}

// A shown strip 1920 columns wide with `inView` records across it, drawn once.
struct Strip
{
    explicit Strip(std::int64_t inView)
    {
        plot.setUiInfo(uiInfo());
        const QMargins m = plot.contentsMargins();
        plot.resize(kWidth + m.left() + m.right(), plot.sizeHint().height());
        // The start lies a tenth of the view into the data. The second value is microseconds per
        // column: 1000 records give 1000 * 10,000,000 / 1920 = 5,208,333, rounded down. The lower
        // bound of 1 keeps it from becoming zero for tiny counts.
        scale = {kStart + microseconds(inView / 10 * kRecordUs),
                 std::max<std::int64_t>(inView * kRecordUs / kWidth, 1), 0};
        plot.setTimeScale(scale);
        plot.setDatastore(&storeWith(inView));
        plot.show();
        // The first paint happens once the window is exposed.
        QApplication::processEvents();
        // Without an image nothing has been painted, and the timings would mean nothing, so the
        // program stops at once.
        if (plot.image().isNull()) {
            std::abort();
        }
    }

    Tsb::OpmodePlot plot;
    // The starting scale, kept because BM_StripZoomStep derives every zoom from it.
    TimeScale scale;
};

void BM_StripFullRedraw(benchmark::State &state)
{
    Strip strip(state.range(0));
    for (auto _ : state) {
        strip.plot.requestFullRedraw();
        // repaint() paints before it returns, so the work falls inside the timed iteration;
        // update() would leave it to the event loop.
        strip.plot.repaint();
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

// Times a shift by state.range(1) columns. The store reaches about 192 columns past each edge of
// the view, so even the largest step of 100 stays over data.
void BM_StripScroll(benchmark::State &state)
{
    Strip strip(state.range(0));
    const std::int64_t columns = state.range(1);
    int direction = 1;
    for (auto _ : state) {
        // Back and forth, so the view stays over the data.
        TimeScale moved = strip.plot.timeScale();
        // Columns turned into time: with 1000 records in view, 10 columns are 52,083,330 us, about
        // five records. The arithmetic is in whole microseconds, so a step back undoes the step
        // before it exactly and nothing drifts.
        moved.origin += microseconds(direction * columns * moved.ticksPerPixel);
        direction = -direction;
        strip.plot.setTimeScale(moved);
        strip.plot.repaint();
    }
}

// Alternates between a scale zoomed by 0.9 and the starting one, so that each iteration paints at
// a scale other than the last. Both come from strip.scale rather than from the plot's present
// scale, which keeps rounding from piling up.
void BM_StripZoomStep(benchmark::State &state)
{
    Strip strip(state.range(0));
    bool in = true;
    for (auto _ : state) {
        TimeScale zoomed = strip.scale;
        if (in) {
            zoomed = Tsb::zoomedScale(strip.scale, 0.9, kWidth / 2);
        }
        in = !in;
        strip.plot.setTimeScale(zoomed);
        strip.plot.repaint();
    }
}

// Two kinds of 30 points (ions on mobilities, particles on radii), each record carrying a
// spectrum of both; 64 shared spectra per kind.
struct SpectrogramData
{
    SpectrogramData()
    {
        for (int k = 0; k < 2; ++k) {
            SpectMath::SpectrumInfo info;
            info.name = k == 0 ? QStringLiteral("ions") : QStringLiteral("particles");
            info.x_scale = k == 0 ? SpectMath::DistributionScale::Mobility
                                  : SpectMath::DistributionScale::Radius;
            std::vector<double> points;
            for (int i = 0; i < 30; ++i) {
                // Both kinds are spaced in equal ratios but run in opposite directions: mobilities
                // fall from 3.2 to 0.0032, radii rise from 0.5 to 20.
                points.push_back(k == 0 ? 3.2 * std::pow(0.001, i / 29.0)
                                        : 0.5 * std::pow(40.0, i / 29.0));
            }
            (k == 0 ? info.mobility_points : info.radius_points) = points;
            info.updateAxes();
            info.fillDefaults();
            kinds.push_back(std::make_shared<const SpectMath::SpectrumInfo>(info));
        }
    }

    // Returns the store for this count and fills it at the first request. The records go in
    // through the loader, and their spectra are attached in a second pass directly on the store.
    Datastore &storeWith(std::int64_t inView)
    {
        auto &store = stores[inView];
        if (store) {
            return *store;
        }
        store = std::make_unique<Datastore>();
        store->limited = false;
        std::vector<SpectMath::SpectrumPointer> spectra;
        for (int j = 0; j < 128; ++j) {
            auto spectrum = std::make_shared<SpectMath::Spectrum>();
            // Kinds take turns: even j is ions, odd j is particles. The lookup in the second pass
            // relies on this order.
            spectrum->info = kinds[static_cast<std::size_t>(j % 2)];
            spectrum->values.resize(30);
            // j / 2 is an integer division, so the two spectra of a pair share one phase: j = 32
            // and j = 33 both give sin(1.6).
            const double wave = std::sin(j / 2 * 0.1);
            for (int i = 0; i < 30; ++i) {
                // The peak wanders between points 6 and 18 with a standard deviation of 4 points,
                // over a floor of 10 that keeps every value positive.
                const double u = (i - 12 - 6 * wave) / 4.0;
                spectrum->values[i] = 10 + 5000 * std::exp(-0.5 * u * u);
            }
            spectrum->status = SpectMath::Spectrum::kStatusComputed;
            spectra.push_back(spectrum);
        }
        const auto data = std::make_shared<Spectrometer::RecordData>();
        const std::int64_t total = inView + inView / 5;
        DatastoreLoader load(*store);
        std::vector<RecordPointer> records;
        records.reserve(static_cast<std::size_t>(total));
        for (std::int64_t i = 0; i < total; ++i) {
            auto head = std::make_shared<Spectrometer::RecordHead>();
            head->beginTime = kStart + microseconds(i * kRecordUs);
            head->endTime = head->beginTime + microseconds(kRecordUs);
            head->opmode = 1;
            RecordPointer record =
                load.insertRecord(head->beginTime + microseconds(kRecordUs / 2), head);
            record->data = data;
            // Kept for the second pass, which needs each record again once the loader has ended.
            records.push_back(std::move(record));
        }
        // The loader has to finish first, because the loop below works on the store itself.
        load.end();
        for (std::size_t i = 0; i < records.size(); ++i) {
            for (int k = 0; k < 2; ++k) {
                // Picks the pair for the record, then the kind within it: record 65 uses pair 1,
                // spectra 2 (ions) and 3 (particles).
                const auto &spectrum = spectra[(i % 64) * 2 + static_cast<std::size_t>(k)];
                records[i]->spectra.append(spectrum);
                // The spectrum is entered twice, in the record's own list and in the store.
                store->insertSpectrum(records[i], spectrum);
            }
        }
        return *store;
    }

    std::vector<SpectMath::SpectrumInfoPointer> kinds;
    std::map<std::int64_t, std::unique_ptr<Datastore>> stores;
};

SpectrogramData &spectrogramData()
{
    // Built at the first use, then shared by all runs, so the kinds the plots are given are the
    // same objects the stored spectra point to.
    static SpectrogramData data;
    return data;
}

// The two rows of a spectrogram view, 1920 x 100 each, drawn once.
struct Spectrogram
{
    Spectrogram(std::int64_t inView, double smoothing)
    {
        SpectrogramData &data = spectrogramData();
        Datastore &store = data.storeWith(inView);
        for (std::size_t k = 0; k < 2; ++k) {
            auto &plot = plots[k];
            const QMargins m = plot.contentsMargins();
            plot.resize(kWidth + m.left() + m.right(), 100 + m.top() + m.bottom());
            plot.setTimeScale({kStart + microseconds(inView / 10 * kRecordUs),
                               std::max<std::int64_t>(inView * kRecordUs / kWidth, 1), 0});
            plot.setSpectrum(data.kinds[k], k == 0);
            plot.setColormap(Colormap::colormapByIndex(0));
            plot.setColorLimits(1, 4);
            plot.setSmoothingCoef(smoothing);
            plot.setDatastore(&store);
            plot.show();
        }
        // One round of events serves both rows, since both have been shown by now; the check below
        // wants an image from each.
        QApplication::processEvents();
        if (plots[0].image().isNull() || plots[1].image().isNull()) {
            std::abort();
        }
    }

    Tsb::SpectrogramPlot plots[2];
};

void BM_SpectrogramFullRedraw(benchmark::State &state)
{
    Spectrogram spectrogram(state.range(0), static_cast<double>(state.range(1)));
    for (auto _ : state) {
        // One iteration redraws both rows, so the reported time is that of the whole two-row view.
        for (auto &plot : spectrogram.plots) {
            plot.requestFullRedraw();
            plot.repaint();
        }
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

// A shown scatter plot 1920 x 200 with `inView` records across it, drawn once.
struct Scatter
{
    // Type 1 plots the variable and type 2 the size fraction. Name and spectrum are both set in
    // either case, and only `type` chooses between them.
    Scatter(std::int64_t inView, int type)
    {
        plot.setUiInfo(scatterUiInfo());
        const QMargins m = plot.contentsMargins();
        plot.resize(kWidth + m.left() + m.right(), 200 + m.top() + m.bottom());
        plot.setTimeScale({kStart + microseconds(inView / 10 * kRecordUs),
                           std::max<std::int64_t>(inView * kRecordUs / kWidth, 1), 0});
        Tsb::ScatterPlotSettings settings;
        settings.type = Tsb::scatterTypeFromNumber(type);
        settings.parameterName = QStringLiteral("flow");
        settings.visibleSpectra = {scatterUiInfo()->description.spectra.first()->hash};
        plot.setSettings(settings);
        plot.setDatastore(&scatterStoreWith(inView));
        // Each type needs a value range of its own: the variable lies between 40 and 60, while the
        // spectra peak between about 500 and 2500.
        plot.setScale(type == 1 ? ValueScale(30, 0.2, 0) : ValueScale(2, 0.01, 0));
        plot.show();
        QApplication::processEvents();
        if (plot.image().isNull()) {
            std::abort();
        }
    }

    Tsb::ScatterPlot plot;
};

void BM_ScatterFullRedraw(benchmark::State &state)
{
    Scatter scatter(state.range(0), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        scatter.plot.requestFullRedraw();
        scatter.plot.repaint();
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

void BM_TimeAxis(benchmark::State &state)
{
    Tsb::TimeView view;
    const QMargins m = view.contentsMargins();
    view.resize(kWidth + m.left() + m.right(), view.sizeHint().height());
    // No records are involved, so the benchmark argument is the microseconds per column itself:
    // 60,000,000 is a minute per column, and 100,000,000,000 is nearly 28 hours.
    view.setTimeScale({kStart, state.range(0), 0});
    // With the cursor on, its drawing is part of what is timed.
    view.setTimeCursor(true, 700);
    view.show();
    QApplication::processEvents();
    for (auto _ : state) {
        view.repaint();
    }
}

// Must stay above the registrations below: they read it during static initialisation, which runs
// from top to bottom within a source file.
const std::vector<std::int64_t> kCounts = {1'000, 10'000, 100'000, 1'000'000};

BENCHMARK(BM_StripFullRedraw)->ArgsProduct({kCounts})->Unit(benchmark::kMillisecond);
// Each count is combined with each step, which makes 4 * 3 = 12 runs.
BENCHMARK(BM_StripScroll)->ArgsProduct({kCounts, {1, 10, 100}})->Unit(benchmark::kMillisecond);
// Type 1: a record variable; type 2: a size fraction (a 30-point dot product per record).
BENCHMARK(BM_ScatterFullRedraw)->ArgsProduct({kCounts, {1, 2}})->Unit(benchmark::kMillisecond);
// Smoothing coefficient 0 (off) and 2.
BENCHMARK(BM_SpectrogramFullRedraw)->ArgsProduct({kCounts, {0, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripZoomStep)->ArgsProduct({kCounts})->Unit(benchmark::kMillisecond);
// One second, one minute, one hour and a day and more per column.
BENCHMARK(BM_TimeAxis)
    ->Arg(1'000'000)
    ->Arg(60'000'000)
    ->Arg(3'600'000'000)
    ->Arg(100'000'000'000)
    ->Unit(benchmark::kMillisecond);

} // namespace

// Written out instead of BENCHMARK_MAIN() because the widgets need a QApplication that exists
// before the first benchmark runs and lives until the last has ended.
int main(int argc, char **argv)
{
    // The platform is read when the QApplication is constructed, so it has to be set before that.
    // A value from the environment wins, which allows a run on a real display.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    // Comes after the QApplication, which removes the options Qt knows from argv and leaves the
    // rest for the benchmark library.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
