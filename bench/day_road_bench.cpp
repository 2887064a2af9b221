// A station's month in simulated time: the headless road of the day-road test (runner, samples of
// one family, data processor, inversion queue, data-file writer) run for 31 days of 10 s samples,
// with the process's heap in use, resident memory, threads and open file descriptors at the
// start, after the first day and at the end, and the month of block files read back by the
// viewer's reader. Memory must stay flat after the first day; the per-day figures go to stderr.
// The time zone is the process's own: run it with TZ=Europe/Helsinki (a summer-time change on
// 25 October) or any other zone.
//
//   TZ=Europe/Helsinki ./day_road_bench [--days=N]

#include "integration/day_road.h"
#include "data/reader/file_reader.h"
#include "data/store/datastore.h"
#include "spectra/unit.h"
#include "measurement/runtime/abstract_instrument.h"
#include "records/full_record.h"
#include "spectra/spectrum.h"

#include <boost/signals2/connection.hpp>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

using namespace DayRoad;

int g_days = 31;

// A field of /proc/self/status in its own unit (kB for memory), -1 when absent.
long statusField(const char *name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray key = QByteArray(name) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

long openDescriptors()
{
    return long(QDir(QStringLiteral("/proc/self/fd"))
                    .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                    .size());
}

struct Figures
{
    long heapKb = 0; // heap in use, kB
    long rssKb = 0;
    long threads = 0;
    long fds = 0;
};

// Bytes in use over every allocator arena (mallinfo2 counts the main one only): what the arenas
// hold from the system, less their free chunks, plus the mapped chunks.
long heapInUseKb()
{
    char *text = nullptr;
    std::size_t size = 0;
    FILE *stream = open_memstream(&text, &size);
    if (!stream) {
        return -1;
    }
    malloc_info(0, stream);
    std::fclose(stream);
    const QByteArray xml(text, int(size));
    std::free(text);
    // The totals follow the last </heap>.
    const QByteArray totals = xml.mid(xml.lastIndexOf("</heap>"));
    const auto attribute = [&totals](const QByteArray &element) {
        const int at = totals.indexOf(element);
        if (at < 0) {
            return 0LL;
        }
        const int value = totals.indexOf("size=\"", at) + 6;
        return totals.mid(value, totals.indexOf('"', value) - value).toLongLong();
    };
    const long long system = attribute("<system type=\"current\"");
    const long long freeFast = attribute("<total type=\"fast\"");
    const long long freeRest = attribute("<total type=\"rest\"");
    const long long mapped = attribute("<total type=\"mmap\"");
    return long((system - freeFast - freeRest + mapped) / 1024);
}

Figures now()
{
    return {heapInUseKb(), statusField("VmRSS"), statusField("Threads"), openDescriptors()};
}

void monthOfStation(benchmark::State &state, Family family)
{
    for (auto _ : state) {
        QTemporaryDir output;
        const Figures start = now();
        StationConfig config;
        config.family = family;
        config.outputDir = output.path();
        auto station = std::make_unique<Station>(config);
        station->keepEmitted(false);
        const Figures built = now();

        const pt::ptime from(boost::gregorian::date(2026, 10, 10));
        const pt::ptime to = from + pt::hours(24 * g_days);
        pt::ptime nextDay = from + pt::hours(24);
        int day = 0;
        Figures firstDay;
        long peakAfterFirstDay = 0;
        long peakHeapAfterFirstDay = 0;
        // The Kelmar script host reports the Lua heap with every block record.
        std::atomic<long> luaBytes{-1};
        const boost::signals2::connection luaWatch =
            Log::rootLogger()->addListener([&luaBytes](const Log::Entry &entry) {
                if (entry.message.startsWith(QLatin1String("lua memory: "))) {
                    luaBytes = entry.message.mid(12).section(QLatin1Char(','), 0, 0).toLong();
                }
            });
        std::fprintf(stderr, "%s: day heap_kB lua_kB rss_kB threads fds\n", familyName(family));
        const auto began = std::chrono::steady_clock::now();
        station->run(from + pt::milliseconds(100), to, pt::seconds(10), [&](const pt::ptime &t) {
            if (t < nextDay) {
                return;
            }
            nextDay += pt::hours(24);
            ++day;
            station->drain();
            // Whatever was posted to this thread, as a program's event loop would take it.
            QCoreApplication::processEvents();
            const Figures f = now();
            if (day == 1) {
                firstDay = f;
            } else {
                peakAfterFirstDay = std::max(peakAfterFirstDay, f.rssKb);
            }
            if (day > 1) {
                peakHeapAfterFirstDay = std::max(peakHeapAfterFirstDay, f.heapKb);
            }
            std::fprintf(stderr, "%s: %d %ld %ld %ld %ld %ld\n", familyName(family), day, f.heapKb,
                         luaBytes.load() / 1024, f.rssKb, f.threads, f.fds);
        });
        const Figures running = now();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        station->stop();
        luaWatch.disconnect();
        const std::uint64_t samples = station->samplesFed();
        const int finals = station->finalCount();
        const int blockFinals = station->finalCount(1);
        station.reset();
        // Threads that have ended may take a moment to leave the process's list.
        for (int wait = 0; wait < 100 && now().threads > start.threads; ++wait) {
            QThread::msleep(10);
        }
        const Figures end = now();

        // The viewer's reader takes the month of block records and spectra back.
        QStringList paths;
        for (const QString &entry :
             QDir(output.path())
                 .entryList({QStringLiteral("*-block.*"), QStringLiteral("*-block-*.spectra")},
                            QDir::Files, QDir::Name)) {
            paths << QDir(output.path()).filePath(entry);
        }
        std::atomic<int> warnings{0};
        const boost::signals2::connection warningWatch = Log::rootLogger()->addListener(
            [&warnings](const Log::Entry &entry) { warnings += entry.level <= 4 ? 1 : 0; });
        const auto readBegan = std::chrono::steady_clock::now();
        std::size_t recordsRead = 0;
        {
            FileReader reader(SpectMath::standardUnits(), pt::ptime(pt::neg_infin),
                              pt::ptime(pt::pos_infin));
            reader.readFiles(paths, 2);
            reader.padRecords();
            recordsRead = reader.datastore()->records.size();
        }
        const double readSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - readBegan).count();
        warningWatch.disconnect();
        state.counters["block_records_final"] = blockFinals;
        state.counters["block_records_read"] = double(recordsRead);
        state.counters["read_warnings"] = warnings.load();
        state.counters["read_s"] = readSeconds;

        state.counters["days"] = g_days;
        state.counters["samples"] = double(samples);
        state.counters["final_records"] = finals;
        state.counters["run_s"] = seconds;
        state.counters["samples_per_s"] = double(samples) / seconds;
        state.counters["heap_day1_MB"] = double(firstDay.heapKb) / 1024.0;
        state.counters["heap_peak_after_day1_MB"] = double(peakHeapAfterFirstDay) / 1024.0;
        state.counters["heap_last_day_MB"] = double(running.heapKb) / 1024.0;
        state.counters["rss_start_MB"] = double(start.rssKb) / 1024.0;
        state.counters["rss_built_MB"] = double(built.rssKb) / 1024.0;
        state.counters["rss_day1_MB"] = double(firstDay.rssKb) / 1024.0;
        state.counters["rss_peak_after_day1_MB"] = double(peakAfterFirstDay) / 1024.0;
        state.counters["rss_last_day_MB"] = double(running.rssKb) / 1024.0;
        state.counters["rss_end_MB"] = double(end.rssKb) / 1024.0;
        state.counters["threads_start"] = double(start.threads);
        state.counters["threads_running"] = double(running.threads);
        state.counters["threads_end"] = double(end.threads);
        state.counters["fds_start"] = double(start.fds);
        state.counters["fds_running"] = double(running.fds);
        state.counters["fds_end"] = double(end.fds);
    }
}

void BM_MonthOrvo(benchmark::State &state)
{
    monthOfStation(state, Family::Orvo);
}
BENCHMARK(BM_MonthOrvo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_MonthKelmar(benchmark::State &state)
{
    monthOfStation(state, Family::Kelmar);
}
BENCHMARK(BM_MonthKelmar)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    registerRecordMetaTypes();
    Spectrometer::registerMeasurementMetaTypes();
    SpectMath::registerSpectrumMetaTypes();
    Log::registerMetaType();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--days=", 7) == 0) {
            g_days = std::max(1, std::atoi(argv[i] + 7));
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
