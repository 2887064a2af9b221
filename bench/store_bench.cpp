// Record store throughput and memory: live in-order insertion with trimming, unlimited stores
// filled in order with spectra attached afterwards, and the viewer's reading order (spectra files
// before records files).

#include "data/store/datastore.h"
#include "data/store/datastore_loader.h"

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <malloc.h>

#include <memory>
#include <vector>

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

const ptime kStart = boost::posix_time::time_from_string("2024-03-05 00:00:00");

SpectMath::SpectrumInfoPointer makeKind(const char *name)
{
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = QString::fromLatin1(name);
    info->hash = QStringLiteral("P") + info->name;
    return info;
}

const SpectMath::SpectrumInfoPointer kPos = makeKind("ions pos");
const SpectMath::SpectrumInfoPointer kNeg = makeKind("ions neg");
const SpectMath::SpectrumInfoPointer kParticlesPos = makeKind("particles pos");
const SpectMath::SpectrumInfoPointer kParticlesNeg = makeKind("particles neg");

Spectrometer::RecordHeadPointer makeHead(int i, int opmode = 0)
{
    auto head = std::make_shared<Spectrometer::RecordHead>();
    head->beginTime = kStart + seconds(i);
    head->endTime = head->beginTime + seconds(1);
    head->variant = 1;
    head->opmode = opmode;
    return head;
}

// A data set the size of a Kelmar record: 32 electrometers, 40 parameters.
constexpr int kElectrometers = 32;
constexpr int kParameters = 40;
constexpr int kPoints = 20;

Spectrometer::RecordDataPointer makeData()
{
    auto data = std::make_shared<Spectrometer::RecordData>();
    for (auto *v : {&data->volt, &data->cur, &data->curvar, &data->rawcur}) {
        v->resize(kElectrometers);
        std::fill(v->begin(), v->end(), 1.0);
    }
    data->params.resize(kParameters);
    std::fill(data->params.begin(), data->params.end(), 2.0);
    return data;
}

SpectMath::SpectrumPointer makeSpectrum(const SpectMath::SpectrumInfoPointer &kind)
{
    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->info = kind;
    spectrum->values.resize(kPoints);
    spectrum->covariance = SpectMath::Spectrum::BandedMatrix(kPoints, kPoints, 1, 1);
    spectrum->status = SpectMath::Spectrum::kStatusComputed;
    return spectrum;
}

// Inputs shared by many records: the store's own cost is what is measured.
struct Inputs
{
    explicit Inputs(int n)
    {
        const auto data = makeData();
        const SpectMath::SpectrumPointerList spectra = {makeSpectrum(kPos), makeSpectrum(kNeg)};
        full.reserve(n);
        spectrumRecords.reserve(n);
        for (int i = 0; i < n; ++i) {
            auto record = std::make_shared<Spectrometer::FullRecord>();
            record->head = makeHead(i);
            record->data = data;
            full.push_back(record);
            auto s = std::make_shared<SpectMath::SpectrumRecord>();
            s->head = record->head;
            s->spectra = spectra;
            spectrumRecords.push_back(s);
        }
    }

    std::vector<Spectrometer::FullRecordPointer> full;
    std::vector<SpectMath::SpectrumRecordPointer> spectrumRecords;
};

// The live road: each record, then its spectra, into a store of the last 2000.
void BM_LiveInOrderLimited(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const Inputs inputs(n);
    for (auto _ : state) {
        Datastore store;
        store.maxRecords = 2000;
        for (int i = 0; i < n; ++i) {
            store.addFullRecord(inputs.full[i]);
            store.replaceSpectra(inputs.spectrumRecords[i]);
        }
        benchmark::DoNotOptimize(store.records.size());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LiveInOrderLimited)->Arg(100'000)->Unit(benchmark::kMillisecond);

// An unlimited store filled in order, spectra attached afterwards.
void BM_UnlimitedInOrderThenSpectra(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const Inputs inputs(n);
    for (auto _ : state) {
        auto store = std::make_unique<Datastore>();
        store->limited = false;
        for (int i = 0; i < n; ++i) {
            store->addFullRecord(inputs.full[i]);
        }
        for (int i = 0; i < n; ++i) {
            store->addSpectra(inputs.spectrumRecords[i]);
        }
        benchmark::DoNotOptimize(store->records.size());
        state.PauseTiming();
        store.reset(); // freeing a million records is not part of filling the store
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UnlimitedInOrderThenSpectra)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The viewer's reader: the record of a row is found by its middle time or inserted there.
RecordPointer recordForRow(Datastore &store, const Spectrometer::RecordHeadPointer &head)
{
    const ptime middle = recordMidTime(head->beginTime, head->endTime);
    const auto position = store.lowerBound(middle);
    if (position != store.records.end() && (*position)->time == middle) {
        return *position;
    }
    return *store.insertRecord(position, middle, head);
}

// The same through a loader.
RecordPointer recordForRow(DatastoreLoader &load, const Spectrometer::RecordHeadPointer &head)
{
    const ptime middle = recordMidTime(head->beginTime, head->endTime);
    RecordPointer found = load.find(middle);
    if (found) {
        return found;
    }
    return load.insertRecord(middle, head);
}

// One day of 1-s records read as the viewer sorts the files: the spectra file of each opmode
// (each with two kinds of its own), then the records file. With two opmodes taking turns, the
// second spectra file puts every record between two of the first. Second argument: bulk load.
void BM_ReaderDay(benchmark::State &state)
{
    const int n = 86'400;
    const int opmodes = static_cast<int>(state.range(0));
    const bool bulk = state.range(1) != 0;
    std::vector<Spectrometer::RecordHeadPointer> heads;
    for (int i = 0; i < n; ++i) {
        heads.push_back(makeHead(i, i % opmodes));
    }
    const SpectMath::SpectrumPointerList spectra[2] = {
        {makeSpectrum(kPos), makeSpectrum(kNeg)},
        {makeSpectrum(kParticlesPos), makeSpectrum(kParticlesNeg)}};
    const auto data = makeData();
    for (auto _ : state) {
        auto store = std::make_unique<Datastore>();
        store->limited = false;
        const auto read = [&](auto &target) {
            for (int opmode = 0; opmode < opmodes; ++opmode) {
                for (int i = opmode; i < n; i += opmodes) {
                    const RecordPointer record = recordForRow(target, heads[i]);
                    for (const auto &spectrum : spectra[opmode]) {
                        record->spectra.append(spectrum);
                        target.insertSpectrum(record, spectrum);
                    }
                }
            }
            for (int i = 0; i < n; ++i) {
                recordForRow(target, heads[i])->data = data;
            }
        };
        if (bulk) {
            DatastoreLoader load(*store);
            read(load);
        } else {
            read(*store);
        }
        benchmark::DoNotOptimize(store->records.size());
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(QStringLiteral("%1 opmode(s)%2")
                       .arg(opmodes)
                       .arg(bulk ? QStringLiteral(", bulk load") : QString())
                       .toStdString());
}
BENCHMARK(BM_ReaderDay)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

// Heap bytes per stored record, each with its own data and two spectra, against the bytes of
// the numbers it holds (data vectors, spectrum values and stored covariance diagonals).
void BM_MemoryPerRecord(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    double perRecord = 0;
    for (auto _ : state) {
        const std::size_t before = mallinfo2().uordblks;
        {
            Datastore store;
            store.limited = false;
            for (int i = 0; i < n; ++i) {
                auto full = std::make_shared<Spectrometer::FullRecord>();
                full->head = makeHead(i);
                full->data = makeData();
                store.addFullRecord(full);
                auto spectra = std::make_shared<SpectMath::SpectrumRecord>();
                spectra->head = full->head;
                spectra->spectra = {makeSpectrum(kPos), makeSpectrum(kNeg)};
                store.addSpectra(spectra);
            }
            perRecord = double(mallinfo2().uordblks - before) / n;
            benchmark::DoNotOptimize(store.records.size());
        }
    }
    const double numbers = 8.0 * (4 * kElectrometers + kParameters + 2 * (kPoints + 3 * kPoints));
    state.counters["bytes_per_record"] = perRecord;
    state.counters["number_bytes"] = numbers;
    state.counters["ratio"] = perRecord / numbers;
}
BENCHMARK(BM_MemoryPerRecord)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
