// Time-series browser drawing on the offscreen platform: an opmode strip and the time axis
// 1920 columns wide over 10^3 to 10^6 ten-second records in view. Targets: a full redraw of a
// million records in view within 50 ms, and a 10-column scroll within 1/20 of a full redraw.

#include "gui/tsb/opmode_plot.h"
#include "gui/tsb/time_view.h"

#include "gui/store/datastore.h"
#include "gui/store/ui_info.h"

#include "gui/tsb/tests/tsb_fixtures.h"

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QApplication>

#include <cstdlib>
#include <map>
#include <memory>

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

constexpr int kWidth = 1920;
constexpr std::int64_t kRecordUs = 10'000'000;
const ptime kStart = boost::posix_time::time_from_string("2024-01-01 00:00:00");

// One store per record count, kept for the whole run (a million records take a while to build).
// It holds 10 % more records on each side of the view so that scrolling stays inside the data.
Datastore &storeWith(std::int64_t inView)
{
    static std::map<std::int64_t, std::unique_ptr<Datastore>> stores;
    auto &store = stores[inView];
    if (!store) {
        store = std::make_unique<Datastore>();
        store->limited = false;
        // Records share one data object; the strip only asks whether data exist.
        const auto data = std::make_shared<Spectrometer::RecordData>();
        const std::int64_t total = inView + inView / 5;
        for (std::int64_t i = 0; i < total; ++i) {
            auto record = std::make_shared<Spectrometer::FullRecord>();
            record->head = std::make_shared<Spectrometer::RecordHead>();
            record->head->beginTime = kStart + microseconds(i * kRecordUs);
            record->head->endTime = record->head->beginTime + microseconds(kRecordUs);
            record->head->opmode = static_cast<int>(i % 3);
            record->data = data;
            store->addFullRecord(record);
        }
    }
    return *store;
}

std::shared_ptr<UiInfo> uiInfo()
{
    static std::shared_ptr<UiInfo> info =
        TsbTest::uiInfoWithOpmodes({"offset", "ions", "particles"});
    return info;
}

// A shown strip 1920 columns wide with `inView` records across it, drawn once.
struct Strip
{
    explicit Strip(std::int64_t inView)
    {
        plot.setUiInfo(uiInfo());
        const QMargins m = plot.contentsMargins();
        plot.resize(kWidth + m.left() + m.right(), plot.sizeHint().height());
        scale = {kStart + microseconds(inView / 10 * kRecordUs),
                 std::max<std::int64_t>(inView * kRecordUs / kWidth, 1), 0};
        plot.setTimeScale(scale);
        plot.setDatastore(&storeWith(inView));
        plot.show();
        // The first paint happens once the window is exposed.
        QApplication::processEvents();
        if (plot.image().isNull()) {
            std::abort();
        }
    }

    Tsb::OpmodePlot plot;
    TimeScale scale;
};

void BM_StripFullRedraw(benchmark::State &state)
{
    Strip strip(state.range(0));
    for (auto _ : state) {
        strip.plot.requestFullRedraw();
        strip.plot.repaint();
    }
    state.counters["records"] = static_cast<double>(state.range(0));
}

void BM_StripScroll(benchmark::State &state)
{
    Strip strip(state.range(0));
    const std::int64_t columns = state.range(1);
    int direction = 1;
    for (auto _ : state) {
        // Back and forth, so the view stays over the data.
        TimeScale moved = strip.plot.timeScale();
        moved.origin += microseconds(direction * columns * moved.ticksPerPixel);
        direction = -direction;
        strip.plot.setTimeScale(moved);
        strip.plot.repaint();
    }
}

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

void BM_TimeAxis(benchmark::State &state)
{
    Tsb::TimeView view;
    const QMargins m = view.contentsMargins();
    view.resize(kWidth + m.left() + m.right(), view.sizeHint().height());
    view.setTimeScale({kStart, state.range(0), 0});
    view.setTimeCursor(true, 700);
    view.show();
    QApplication::processEvents();
    for (auto _ : state) {
        view.repaint();
    }
}

const std::vector<std::int64_t> kCounts = {1'000, 10'000, 100'000, 1'000'000};

BENCHMARK(BM_StripFullRedraw)->ArgsProduct({kCounts})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripScroll)->ArgsProduct({kCounts, {1, 10, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripZoomStep)->ArgsProduct({kCounts})->Unit(benchmark::kMillisecond);
// One second, one minute, one hour and a day and more per column.
BENCHMARK(BM_TimeAxis)
    ->Arg(1'000'000)
    ->Arg(60'000'000)
    ->Arg(3'600'000'000)
    ->Arg(100'000'000'000)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
