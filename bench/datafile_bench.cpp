// Data-file writing speed: records lines of 30 electrometers and 12 parameters, and spectra
// lines of 4 kinds of 30 points, each line flushed as in the measurement program. A day of
// 1-second records (86,400 lines) should take well under 2 s. sameBytesOneWrite writes the bytes
// of one records line with one write() per line, the floor a records line is measured against
// (target: within 1.5x of it). recordsLineText is the line's text alone; numberCells and
// numberRuns the numbers of one line, written one by one and made a run at a time on the
// processor's widest path (numberRuns/1) or the portable one (numberRuns/0). Run them side by side
// with main's binary, one core each (taskset), alternating: the machine's load moves every figure.

#include "datafiles/datafile_format.h"
#include "datafiles/plain_file_output.h"
#include "toval/six_digit_text.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <memory>

using namespace Spectrometer;

namespace {

constexpr int kElectrometers = 30;
constexpr int kParameters = 12;
constexpr int kKinds = 4;
constexpr int kPoints = 30;

std::shared_ptr<RecordMetadata> makeMetadata()
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->instrumentConfiguration = QStringLiteral("bench");
    metadata->totalElectrometers = kElectrometers;
    for (int i = 0; i < kElectrometers; ++i) {
        metadata->electrometerNames.append(QStringLiteral("e%1").arg(i));
    }
    addNumberedParameters(*metadata, kParameters);
    metadata->opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false}};
    return metadata;
}

boost::numeric::ublas::vector<double> values(int count, double scale)
{
    boost::numeric::ublas::vector<double> result(count);
    for (int i = 0; i < count; ++i) {
        result[i] = scale * std::sin(1.0 + i) * (i % 7 == 3 ? NAN : 1.0);
    }
    return result;
}

RecordData recordData()
{
    RecordData data;
    data.cur = values(kElectrometers, 1.234e-14);
    data.curvar = values(kElectrometers, 3.2e-30);
    data.rawcur = values(kElectrometers, 2.5e-14);
    data.volt = values(kElectrometers, 0.0123);
    data.params = values(kParameters, 1013.25);
    return data;
}

PlainFileOutput::Settings settingsFor(const QString &folder,
                                      const QList<SpectMath::SpectrumInfoPointer> &kinds)
{
    PlainFileOutput::Settings settings;
    settings.path = folder;
    settings.saveLog = false;
    settings.metadata = makeMetadata();
    PlainFileOutput::VariantSettings variant;
    variant.name = QStringLiteral("1s");
    settings.variants.insert(0, variant);
    for (const auto &kind : kinds) {
        settings.spectra.insert(QStringLiteral("ions"), kind);
    }
    return settings;
}

RecordHead headAt(std::int64_t second)
{
    RecordHead head;
    head.beginTime = boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5)) +
                     boost::posix_time::seconds(second % 86400);
    head.endTime = head.beginTime + boost::posix_time::seconds(1);
    head.beginUtcOffset = boost::posix_time::hours(2);
    head.endUtcOffset = head.beginUtcOffset;
    head.variant = 0;
    head.opmode = 0;
    return head;
}

void recordsLines(benchmark::State &state)
{
    QTemporaryDir dir;
    PlainFileOutput writer(settingsFor(dir.path(), {}));
    RecordData data = recordData();
    data.flags = {std::make_shared<RecordFlag>(QStringLiteral("{type: note, message: bench}"))};
    std::int64_t second = 0;
    for (auto _ : state) {
        writer.writeRecords(headAt(second++), data);
    }
    state.SetItemsProcessed(state.iterations());
}

void sameBytesOneWrite(benchmark::State &state)
{
    QTemporaryDir dir;
    const auto metadata = makeMetadata();
    RecordData data = recordData();
    QByteArray line = DataFile::recordsLine(headAt(0), data, *metadata,
                                            QStringLiteral("%Y-%m-%d %H:%M:%s"), "!0");
    line += '\n';
    const QByteArray name = dir.filePath(QStringLiteral("same.records")).toLocal8Bit();
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    for (auto _ : state) {
        if (::write(fd, line.constData(), std::size_t(line.size())) != line.size()) {
            state.SkipWithError("write failed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

// The text of a records line alone, built into a reused buffer: what the writer adds to the
// write itself.
void recordsLineText(benchmark::State &state)
{
    const auto metadata = makeMetadata();
    const RecordData data = recordData();
    const QString timeFormat = QStringLiteral("%Y-%m-%d %H:%M:%s");
    QByteArray line;
    std::int64_t second = 0;
    for (auto _ : state) {
        line.resize(0);
        DataFile::appendRecordsLine(line, headAt(second++), data, *metadata, timeFormat, "!0");
        benchmark::DoNotOptimize(line.constData());
    }
    state.SetItemsProcessed(state.iterations());
}

// The number cells of one records line, appended to a reused line: the formatting part of a
// records line, per number.
void numberCells(benchmark::State &state)
{
    const RecordData data = recordData();
    std::vector<double> numbers;
    for (const auto *vector : {&data.cur, &data.curvar, &data.rawcur, &data.volt, &data.params}) {
        numbers.insert(numbers.end(), vector->begin(), vector->end());
    }
    QByteArray line;
    line.reserve(4096);
    for (auto _ : state) {
        line.resize(0);
        for (const double number : numbers) {
            DataFile::appendNumberCell(line, number);
        }
        benchmark::DoNotOptimize(line.constData());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(numbers.size()));
}

// The same numbers' texts made a run at a time, on the processor's widest path (argument 1) or
// the portable one (0).
void numberRuns(benchmark::State &state)
{
    const RecordData data = recordData();
    std::vector<double> numbers;
    for (const auto *vector : {&data.cur, &data.curvar, &data.rawcur, &data.volt, &data.params}) {
        numbers.insert(numbers.end(), vector->begin(), vector->end());
    }
    const auto make = state.range(0) != 0 ? SixDigitText::makeRun : SixDigitText::makeRunPortable;
    SixDigitText::Run run;
    for (auto _ : state) {
        for (std::size_t first = 0; first < numbers.size(); first += SixDigitText::kRunSize) {
            make(run, numbers.data() + first,
                 int(std::min<std::size_t>(SixDigitText::kRunSize, numbers.size() - first)));
            benchmark::DoNotOptimize(run);
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(numbers.size()));
}

void spectraLines(benchmark::State &state)
{
    QList<SpectMath::SpectrumInfoPointer> kinds;
    SpectMath::SpectrumPointerList spectra;
    for (int k = 0; k < kKinds; ++k) {
        auto info = std::make_shared<SpectMath::SpectrumInfo>();
        info->name = QStringLiteral("kind%1").arg(k);
        for (int i = 0; i < kPoints; ++i) {
            info->mobility_points.push_back(std::pow(10.0, -2.0 + i * 0.1));
            info->radius_points.push_back(0.5 * std::pow(10.0, i * 0.1));
        }
        info->hash = QStringLiteral("P%1").arg(k);
        kinds.append(info);

        auto spectrum = std::make_shared<SpectMath::Spectrum>();
        spectrum->info = info;
        spectrum->values = values(kPoints, 1234.5);
        spectrum->covariance = SpectMath::Spectrum::BandedMatrix(kPoints, kPoints, 1, 1);
        for (int i = 0; i < kPoints; ++i) {
            spectrum->covariance(i, i) = 100.0 + i;
        }
        spectrum->status = SpectMath::Spectrum::kStatusComputed;
        spectra.append(spectrum);
    }
    QTemporaryDir dir;
    PlainFileOutput writer(settingsFor(dir.path(), kinds));
    std::int64_t second = 0;
    for (auto _ : state) {
        writer.writeSpectra(headAt(second++), spectra, false);
    }
    state.SetItemsProcessed(state.iterations());
}

// Raw data lines: one per sample, 30 voltages and 12 parameters with nine decimals.
void rawLines(benchmark::State &state)
{
    QTemporaryDir dir;
    PlainFileOutput::Settings settings = settingsFor(dir.path(), {});
    settings.saveRaw = true;
    settings.variants.clear();
    PlainFileOutput writer(settings);
    auto record = std::make_shared<RawRecord>(kElectrometers, kParameters);
    record->opmode = 0;
    record->electrometers = values(kElectrometers, 0.0123);
    record->diagnostics = values(kParameters, 1013.25);
    std::int64_t second = 0;
    for (auto _ : state) {
        record->time = headAt(second++).beginTime;
        record->receivedTime = record->time;
        writer.rawRecord(record);
    }
    state.SetItemsProcessed(state.iterations());
}

// One whole day of 1-second records per iteration, into a fresh folder.
void recordsDay(benchmark::State &state)
{
    const RecordData data = recordData();
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<QTemporaryDir>();
        auto writer = std::make_unique<PlainFileOutput>(settingsFor(dir->path(), {}));
        state.ResumeTiming();
        for (std::int64_t second = 0; second < 86400; ++second) {
            writer->writeRecords(headAt(second), data);
        }
        state.PauseTiming();
        writer.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 86400);
}

} // namespace

BENCHMARK(recordsLines);
BENCHMARK(sameBytesOneWrite);
BENCHMARK(recordsLineText);
BENCHMARK(numberCells);
BENCHMARK(numberRuns)->Arg(0)->Arg(1);
BENCHMARK(spectraLines);
BENCHMARK(rawLines);
BENCHMARK(recordsDay)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
