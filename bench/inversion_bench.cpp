// Inversion speed: one record through one inverter on one core, and a batch of records through
// the inversion queue on every core.
//
// The instrument is synthetic: electrometers with log-normal transfer functions over a
// log-spaced mobility grid, 30 signals and 30 intermediate points per inverter, with a
// post-transform onto 30 output points. Records are chosen so that three negative points are
// removed, the upper end of a typical record.
//
// BM_NumpyBatch runs the same algorithm batched with numpy (bench/numpy_inversion.py) on a batch
// of the benchmark record in the same run; one core should invert at least 5x as many records
// per second, and at least 80,000.

#include "spectra/inversion_queue.h"
#include "spectra/inverter.h"
#include "toval/cpu_level.h"
#include "toval/vector_dispatch.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryFile>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kSignals = 30;
constexpr int kPoints = 30;
constexpr int kOutputs = 30;
constexpr int kBatch = 10000;
constexpr double kMinMobility = 0.003; // cm^2/s/V
constexpr double kMaxMobility = 3.2;   // cm^2/s/V

std::vector<double> logGrid(int n)
{
    std::vector<double> z(n);
    const double lo = std::log(kMinMobility);
    const double hi = std::log(kMaxMobility);
    for (int j = 0; j < n; ++j) {
        z[j] = std::exp(lo + (hi - lo) * j / (n - 1));
    }
    return z;
}

Inversion::Matrix instrumentMatrix()
{
    const std::vector<double> z = logGrid(kPoints);
    const double lo = std::log(kMinMobility);
    const double spacing = (std::log(kMaxMobility) - lo) / (kSignals - 1);
    Inversion::Matrix a(kSignals, kPoints);
    for (int i = 0; i < kSignals; ++i) {
        for (int j = 0; j < kPoints; ++j) {
            const double u = (std::log(z[j]) - (lo + spacing * i)) / (1.2 * spacing);
            a(i, j) = 0.02 * std::exp(-0.5 * u * u);
        }
    }
    return a;
}

// Linear interpolation in log mobility between the two grids.
Inversion::Matrix posttransform()
{
    const std::vector<double> in = logGrid(kPoints);
    const std::vector<double> out = logGrid(kOutputs);
    Inversion::Matrix t(kPoints, kOutputs);
    t.clear();
    for (int k = 0; k < kOutputs; ++k) {
        const double x = std::log(out[k]);
        int j = 0;
        while (j + 2 < kPoints && std::log(in[j + 1]) < x) {
            ++j;
        }
        const double f = std::min(
            1.0, std::max(0.0, (x - std::log(in[j])) / (std::log(in[j + 1]) - std::log(in[j]))));
        t(j, k) += 1.0 - f;
        t(j + 1, k) += f;
    }
    return t;
}

std::shared_ptr<SpectMath::Inverter> makeInverter(const QString &name, const QString &group)
{
    Inversion::Parameters par;
    par.instrument_matrix = instrumentMatrix();
    par.posttransform = posttransform();
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = name;
    info->opmode = QStringLiteral("ions");
    info->electrometer_group = group;
    info->mobility_points = logGrid(kOutputs);
    info->radius_points = logGrid(kOutputs);
    return std::make_shared<SpectMath::Inverter>(par, info);
}

int removedPoints(const SpectMath::Inverter &inverter, const Inversion::Vector &cur,
                  const Inversion::Vector &var)
{
    QString report;
    inverter.invert(cur, var, &report);
    int removed = 0;
    while (report.contains(QStringLiteral("<tr><th>%1</th>").arg(removed + 1))) {
        ++removed;
    }
    return removed;
}

// Currents of a two-mode distribution with random deviations of the size of their standard
// deviation; the first seed whose inversion removes exactly `removed` points.
struct Record
{
    Inversion::Vector cur;
    Inversion::Vector var;
};

Record typicalRecord(const SpectMath::Inverter &inverter, int removed)
{
    const Inversion::Matrix a = instrumentMatrix();
    const std::vector<double> z = logGrid(kPoints);
    std::vector<double> truth(kPoints);
    for (int j = 0; j < kPoints; ++j) {
        const double u1 = (std::log(z[j]) - std::log(0.02)) / 0.5;
        const double u2 = (std::log(z[j]) - std::log(1.0)) / 0.3;
        truth[j] = 800 * std::exp(-0.5 * u1 * u1) + 300 * std::exp(-0.5 * u2 * u2);
    }
    for (unsigned seed = 0;; ++seed) {
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0.0, 1.0);
        Record r{Inversion::Vector(kSignals), Inversion::Vector(kSignals)};
        for (int i = 0; i < kSignals; ++i) {
            double y = 0;
            for (int j = 0; j < kPoints; ++j) {
                y += a(i, j) * truth[j];
            }
            const double sigma = 0.03 * y + 0.5;
            r.cur(i) = y + 2.0 * sigma * noise(random);
            r.var(i) = sigma * sigma;
        }
        if (removedPoints(inverter, r.cur, r.var) == removed) {
            return r;
        }
    }
}

struct Fixture
{
    Fixture()
    {
        pos = makeInverter(QStringLiteral("ions pos"), QStringLiteral("pos"));
        neg = makeInverter(QStringLiteral("ions neg"), QStringLiteral("neg"));
        record = typicalRecord(*pos, 3);
        inverters.insert(QStringLiteral("ions"), pos);
        inverters.insert(QStringLiteral("ions"), neg);
        auto meta = std::make_shared<Spectrometer::RecordMetadata>();
        meta->totalElectrometers = 2 * kSignals;
        meta->opmodes = {{0, QStringLiteral("ions"), false}};
        meta->electrometerGroups.insert(QStringLiteral("pos"), {0, kSignals});
        meta->electrometerGroups.insert(QStringLiteral("neg"), {kSignals, 2 * kSignals});
        metadata = meta;
        // Both polarities see the same typical record.
        auto data = std::make_shared<Spectrometer::RecordData>();
        data->cur = Inversion::Vector(2 * kSignals);
        data->curvar = Inversion::Vector(2 * kSignals);
        for (int i = 0; i < kSignals; ++i) {
            data->cur(i) = data->cur(i + kSignals) = record.cur(i);
            data->curvar(i) = data->curvar(i + kSignals) = record.var(i);
        }
        for (int k = 0; k < kBatch; ++k) {
            auto job = std::make_shared<Spectrometer::FullRecord>();
            job->head = std::make_shared<Spectrometer::RecordHead>();
            job->head->opmode = 0;
            job->data = data;
            jobs.push_back(job);
        }
    }

    std::shared_ptr<SpectMath::Inverter> pos;
    std::shared_ptr<SpectMath::Inverter> neg;
    Record record;
    SpectMath::InverterMap inverters;
    std::shared_ptr<const Spectrometer::RecordMetadata> metadata;
    std::vector<Spectrometer::FullRecordPointer> jobs;
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void BM_InvertOneRecord(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.pos->invert(f.record.cur, f.record.var));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["removed_points"] = removedPoints(*f.pos, f.record.cur, f.record.var);
}
BENCHMARK(BM_InvertOneRecord);

// One record at a time at each processor level this processor runs (0 baseline, 1 AVX2,
// 2 AVX-512): the reference the runs side by side below must at least match at every level.
void BM_InvertOneRecordByLevel(benchmark::State &state)
{
    const Toval::CpuLevel levels[] = {Toval::CpuLevel::Baseline, Toval::CpuLevel::X86_64_V3,
                                      Toval::CpuLevel::X86_64_V4};
    const Toval::CpuLevel level = levels[state.range(0)];
    if (level > Toval::detectedCpuLevel()) {
        state.SkipWithError("this processor lacks the level");
        return;
    }
    const Toval::ScopedCpuLevelCap cap(level);
    const Fixture &f = fixture();
    Inversion::Result result;
    for (auto _ : state) {
        f.pos->model.invertRecord(f.record.cur, f.record.var, result);
        benchmark::DoNotOptimize(result.values.data().begin());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvertOneRecordByLevel)->Arg(0)->Arg(1)->Arg(2);

// Runs of the queue's length through one inverter with the records side by side in vector
// lanes, as the queue's workers invert them; the same record throughout, as above.
void BM_InvertRunTogether(benchmark::State &state)
{
    const Fixture &f = fixture();
    const std::size_t run = SpectMath::InversionQueue::kMaxRunLength;
    const std::vector<const Inversion::Vector *> cur(run, &f.record.cur);
    const std::vector<const Inversion::Vector *> var(run, &f.record.var);
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.pos->invertMany(cur.data(), var.data(), run));
    }
    state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_InvertRunTogether);

// The kernel level the benchmark's argument names (0 baseline, 1 AVX2, 2 AVX-512); false, with
// the benchmark skipped, where this processor lacks it.
bool levelOfArgument(benchmark::State &state, Toval::CpuLevel &level)
{
    const Toval::CpuLevel ofArgument[] = {Toval::CpuLevel::Baseline, Toval::CpuLevel::X86_64_V3,
                                          Toval::CpuLevel::X86_64_V4};
    level = ofArgument[state.range(0)];
    const std::vector<Toval::CpuLevel> levels = Toval::entryLevels();
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) {
        state.SkipWithError("this processor lacks the level");
        return false;
    }
    return true;
}

// The same with each kernel version this processor runs (0 baseline, 1 AVX2, 2 AVX-512), the
// results left in the inversion's own form.
void BM_InvertRunTogetherByLevel(benchmark::State &state)
{
    Toval::CpuLevel level;
    if (!levelOfArgument(state, level)) {
        return;
    }
    const Fixture &f = fixture();
    const std::size_t run = SpectMath::InversionQueue::kMaxRunLength;
    const std::vector<const Inversion::Vector *> cur(run, &f.record.cur);
    const std::vector<const Inversion::Vector *> var(run, &f.record.var);
    std::vector<Inversion::Result> results(run);
    for (auto _ : state) {
        f.pos->model.invertRecords(cur.data(), var.data(), results.data(), run, level);
        benchmark::DoNotOptimize(results.data());
    }
    state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_InvertRunTogetherByLevel)->Arg(0)->Arg(1)->Arg(2);

// A run of one record, as the queue's workers meet it when records come one at a time: the
// same work as one record alone, at each processor level.
void BM_InvertLoneRecordTogetherByLevel(benchmark::State &state)
{
    Toval::CpuLevel level;
    if (!levelOfArgument(state, level)) {
        return;
    }
    const Fixture &f = fixture();
    const Inversion::Vector *cur = &f.record.cur;
    const Inversion::Vector *var = &f.record.var;
    Inversion::Result result;
    for (auto _ : state) {
        f.pos->model.invertRecords(&cur, &var, &result, 1, level);
        benchmark::DoNotOptimize(result.values.data().begin());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InvertLoneRecordTogetherByLevel)->Arg(0)->Arg(1)->Arg(2);

// The batch's work on this thread alone: the reference for the queue's scaling.
void BM_BatchOnOneCore(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        for (const auto &job : f.jobs) {
            benchmark::DoNotOptimize(f.pos->invert(job->data->cur, job->data->curvar, 0, kSignals));
            benchmark::DoNotOptimize(
                f.neg->invert(job->data->cur, job->data->curvar, kSignals, 2 * kSignals));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BatchOnOneCore)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchThroughQueue(benchmark::State &state)
{
    Fixture &f = fixture();
    SpectMath::InversionQueue queue(f.inverters, f.metadata);
    int results = 0;
    QObject::connect(&queue, &SpectMath::InversionQueue::resultReady,
                     [&results](const SpectMath::SpectrumRecordPointer &) { ++results; });
    for (auto _ : state) {
        QEventLoop loop;
        QObject::connect(&queue, &SpectMath::InversionQueue::finished, &loop, &QEventLoop::quit);
        for (const auto &job : f.jobs) {
            queue.addJob(job);
        }
        loop.exec();
    }
    if (results != state.iterations() * kBatch) {
        state.SkipWithError("results missing");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["workers"] = queue.workerCount();
}
BENCHMARK(BM_BatchThroughQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes the model and the record in the script's input layout.
bool writeNumpyInput(QFile &file, const Inversion::Model &model, const Record &record, int records)
{
    const Inversion::Parameters &par = model.parameters();
    QTextStream out(&file);
    out.setRealNumberPrecision(17);
    out << par.instrument_matrix.size1() << ' ' << par.instrument_matrix.size2() << ' '
        << par.posttransform.size2() << ' ' << records << ' ' << par.neg_remove_iterations << ' '
        << par.initial_regul_coef << ' ' << par.next_regul_coef << '\n';
    const auto matrix = [&out](const Inversion::Matrix &m) {
        for (std::size_t i = 0; i < m.size1(); ++i) {
            for (std::size_t j = 0; j < m.size2(); ++j) {
                out << m(i, j) << ' ';
            }
            out << '\n';
        }
    };
    matrix(par.instrument_matrix);
    matrix(par.posttransform);
    matrix(model.regulSmoothing());
    for (const Inversion::Vector *v : {&record.cur, &record.var}) {
        for (std::size_t i = 0; i < v->size(); ++i) {
            out << (*v)(i) << ' ';
        }
        out << '\n';
    }
    out.flush();
    return out.status() == QTextStream::Ok;
}

// The batch through numpy, timed inside the script (interpreter start, import and reading the
// input excluded).
void BM_NumpyBatch(benchmark::State &state)
{
    const Fixture &f = fixture();
    QTemporaryFile input;
    if (!input.open() || !writeNumpyInput(input, f.pos->model, f.record, kBatch)) {
        state.SkipWithError("cannot write the script's input");
        return;
    }
    input.close();
    const QString script = QStringLiteral(TESSARO_BENCH_DIR "/numpy_inversion.py");
    // Debian's interpreter, which sees Debian's numpy, before any other on the path.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                               ? QStringLiteral("/usr/bin/python3")
                               : QStringLiteral("python3");
    for (auto _ : state) {
        QProcess process;
        process.start(python, {script, input.fileName()});
        process.waitForFinished(-1);
        if (process.exitCode() == 3) {
            state.SkipWithError("numpy is not installed (apt-get install python3-numpy)");
            return;
        }
        const QList<QByteArray> parts = process.readAllStandardOutput().trimmed().split(' ');
        if (process.exitCode() != 0 || parts.size() != 2) {
            state.SkipWithError("numpy_inversion.py failed");
            return;
        }
        state.SetIterationTime(parts[0].toDouble());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_NumpyBatch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    SpectMath::registerSpectrumMetaTypes();
    Spectrometer::registerRecordMetaTypes();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
