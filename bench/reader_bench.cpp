// Data-file reading speed and memory on synthetic day files written by the data-file writer
// (30 electrometers, 12 parameters, two spectrum kinds of 20 points per opmode). Compared in the
// same run with the I/O floor (the same files cut into lines, nothing converted) and with pandas
// (bench/pandas_read.py; skipped when pandas is not installed). Targets: parsing at least 6x
// faster than pandas on the same records files on one thread, a month of 10-s data (records and
// both spectra files per day) in one store in at most 1.5 s on 8 cores, and a peak memory of at
// most 1.3 times the bytes of the numbers held.
//
// Older-family files (a week of 10-s records, one file per day) are read on one thread and on
// eight, as a viewer opening an old folder does.
//
// The files are generated into a temporary folder at start (about 1 GB, some 20 s).

#include "data/reader/file_reader.h"

#include "day_files/day_file_generator.h"

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

struct Folders
{
    QTemporaryDir root;
    DayFiles::Result day1s;
    DayFiles::Result week10s;
    DayFiles::Result month10s;
    QStringList olderWeek10s;
};

Folders *folders = nullptr;

DayFiles::Result generate(const QString &name, const QString &variant, int days,
                          bool everyKind = false)
{
    DayFiles::Options options;
    options.diagnostics = everyKind;
    options.currents = everyKind;
    options.folder = folders->root.filePath(name);
    options.variant = variant;
    options.seconds = 86400LL * days;
    return DayFiles::writeDayFiles(options);
}

// A day of 10-s rows in an older-family file: 12 diagnostics, 30 electrometer currents with
// their variances in two groups, an ion spectrum of 20 points with its variances.
QString writeOlderDay(const QString &folder, int day)
{
    const QString path = QStringLiteral("%1/2024030%2.sig").arg(folder).arg(day + 1);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return path;
    }
    QByteArray text = "#All measured values\n#Operating modes: ions, offset\n#Diagnostics: ";
    for (int i = 0; i < 12; ++i) {
        text += (i ? ", d" : "d") + QByteArray::number(i);
    }
    text += "\n#Electrometer currents: 30 (pos 0 14, neg 15 29)\n"
            "#Result spectrum: \"ions pos\" density num (1/cm^3), mob (cm^2/s/V) ";
    for (int i = 0; i < 20; ++i) {
        text += (i ? ", " : "") + QByteArray::number(2.0 / (i + 1), 'g', 6);
    }
    text += "\nbegintime,endtime,opmode";
    for (int i = 12 + 60 + 40; i > 0; --i) {
        text += ",v";
    }
    text += '\n';
    const auto first =
        boost::posix_time::ptime(boost::gregorian::date(2024, 3, 1) + boost::gregorian::days(day));
    for (int row = 0; row < 8640; ++row) {
        const auto begin = first + boost::posix_time::seconds(10 * row);
        const auto end = begin + boost::posix_time::seconds(10);
        text += QByteArray::fromStdString(boost::posix_time::to_iso_extended_string(begin))
                    .replace('T', ' ') +
                ".0," +
                QByteArray::fromStdString(boost::posix_time::to_iso_extended_string(end))
                    .replace('T', ' ') +
                ".0," + (row % 6 == 5 ? "offset" : "ions");
        for (int i = 0; i < 12 + 60 + 40; ++i) {
            text += ',' + QByteArray::number((row % 97 + 1) * 0.013 + i * 1.7, 'g', 6);
        }
        text += '\n';
        if (text.size() > (1 << 20)) {
            file.write(text);
            text.clear();
        }
    }
    file.write(text);
    return path;
}

QStringList filesEndingWith(const DayFiles::Result &result, const QString &suffix)
{
    QStringList files;
    for (const QString &file : result.files) {
        if (file.endsWith(suffix)) {
            files.append(file);
        }
    }
    return files;
}

std::int64_t bytesOf(const QStringList &files)
{
    std::int64_t bytes = 0;
    for (const QString &file : files) {
        bytes += QFileInfo(file).size();
    }
    return bytes;
}

// Lines of the files read in 1 MB blocks and cut at line feeds: what any reader must pay.
std::int64_t countLines(const QStringList &files)
{
    std::int64_t lines = 0;
    for (const QString &path : files) {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        QByteArray block;
        while (!(block = file.read(1 << 20)).isEmpty()) {
            const char *at = block.constData();
            const char *end = at + block.size();
            while ((at = static_cast<const char *>(std::memchr(at, '\n', end - at)))) {
                ++lines;
                ++at;
            }
        }
    }
    return lines;
}

std::unique_ptr<FileReader> readAll(const QStringList &files, int threads, std::int64_t *lines)
{
    auto reader = std::make_unique<FileReader>(
        SpectMath::standardUnits(), boost::posix_time::ptime(boost::posix_time::neg_infin),
        boost::posix_time::ptime(boost::posix_time::pos_infin));
    *lines = 0;
    for (const int count : reader->readFiles(files, threads)) {
        *lines += count;
    }
    reader->padRecords();
    return reader;
}

// Peak resident set since the last reset, in bytes.
std::int64_t peakResident()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

std::int64_t currentResident()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoll(line.substr(6)) * 1024;
        }
    }
    return 0;
}

void resetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Bytes of the numbers the store holds: record vectors, spectrum values and covariances.
std::int64_t numberBytes(const Datastore &store)
{
    std::int64_t count = 0;
    for (const RecordPointer &record : store.records) {
        const auto &data = *record->data;
        count += std::int64_t(data.volt.size() + data.params.size() + data.cur.size() +
                              data.curvar.size() + data.rawcur.size());
        for (const auto &spectrum : record->spectra) {
            count += std::int64_t(spectrum->values.size() + spectrum->covariance.data().size());
        }
    }
    return count * std::int64_t(sizeof(double));
}

void setThroughput(benchmark::State &state, std::int64_t lines, std::int64_t bytes)
{
    state.SetItemsProcessed(state.iterations() * lines);
    state.SetBytesProcessed(state.iterations() * bytes);
}

void ioFloor(benchmark::State &state, const QStringList &files)
{
    std::int64_t lines = 0;
    for (auto _ : state) {
        lines = countLines(files);
        benchmark::DoNotOptimize(lines);
    }
    setThroughput(state, lines, bytesOf(files));
}

void parse(benchmark::State &state, const QStringList &files)
{
    const int threads = int(state.range(0));
    std::int64_t lines = 0;
    for (auto _ : state) {
        const auto reader = readAll(files, threads, &lines);
        benchmark::DoNotOptimize(reader->datastore()->records.size());
    }
    setThroughput(state, lines, bytesOf(files));
}

// The month in one store; reports the peak memory over what the process held before, against
// the bytes of the numbers read.
void month(benchmark::State &state)
{
    const int threads = int(state.range(0));
    const QStringList &files = folders->month10s.files;
    std::int64_t lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Heap kept from earlier runs would hide this run's growth.
        malloc_trim(0);
        const std::int64_t before = currentResident();
        resetPeakResident();
        state.ResumeTiming();
        auto reader = readAll(files, threads, &lines);
        state.PauseTiming();
        state.counters["records"] = double(reader->datastore()->records.size());
        const double numbers = double(numberBytes(*reader->datastore()));
        const double peak = double(peakResident() - before);
        state.counters["numbers_MB"] = numbers / 1e6;
        state.counters["peak_MB"] = peak / 1e6;
        state.counters["peak_per_number_byte"] = peak / numbers;
        reader.reset();
        state.ResumeTiming();
    }
    setThroughput(state, lines, bytesOf(files));
}

// pandas.read_csv on the same records files, timed inside the script (interpreter start and
// import excluded).
void pandas(benchmark::State &state, const QStringList &files)
{
    const QString script = QStringLiteral(TESSARO_BENCH_DIR "/pandas_read.py");
    std::int64_t rows = 0;
    for (auto _ : state) {
        QProcess process;
        // Debian's interpreter, which sees Debian's pandas, before any other on the path.
        const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                                   ? QStringLiteral("/usr/bin/python3")
                                   : QStringLiteral("python3");
        process.start(python, QStringList{script} + files);
        process.waitForFinished(-1);
        if (process.exitCode() == 3) {
            state.SkipWithError("pandas is not installed (apt-get install python3-pandas)");
            return;
        }
        const QList<QByteArray> parts = process.readAllStandardOutput().trimmed().split(' ');
        if (process.exitCode() != 0 || parts.size() != 2) {
            state.SkipWithError("pandas_read.py failed");
            return;
        }
        state.SetIterationTime(parts[0].toDouble());
        rows = parts[1].toLongLong();
    }
    setThroughput(state, rows, bytesOf(files));
}

void registerAll()
{
    const QStringList weekRecords = filesEndingWith(folders->week10s, QStringLiteral(".records"));
    const QStringList monthRecords = filesEndingWith(folders->month10s, QStringLiteral(".records"));
    const auto seconds = benchmark::kMillisecond;

    // One file of each kind: a day of 1-s records (86,400 rows, or 34,560 of ions spectra).
    for (const char *kind : {".records", ".diagnostics", ".currents", "-ions.spectra"}) {
        const QStringList files = filesEndingWith(folders->day1s, QString::fromLatin1(kind));
        const std::string name = std::string("day_1s") + kind;
        benchmark::RegisterBenchmark(("io_floor/" + name).c_str(), ioFloor, files)->Unit(seconds);
        benchmark::RegisterBenchmark(("parse/" + name).c_str(), parse, files)
            ->Arg(0)
            ->UseRealTime()
            ->Unit(seconds);
    }
    benchmark::RegisterBenchmark("pandas/day_1s.records", pandas,
                                 filesEndingWith(folders->day1s, QStringLiteral(".records")))
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(seconds);

    benchmark::RegisterBenchmark("io_floor/week_10s_records", ioFloor, weekRecords)->Unit(seconds);
    benchmark::RegisterBenchmark("parse/week_10s_records", parse, weekRecords)
        ->Arg(0)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(seconds);
    benchmark::RegisterBenchmark("pandas/week_10s_records", pandas, weekRecords)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(seconds);

    benchmark::RegisterBenchmark("io_floor/older_week_10s", ioFloor, folders->olderWeek10s)
        ->Unit(seconds);
    benchmark::RegisterBenchmark("parse/older_week_10s", parse, folders->olderWeek10s)
        ->Arg(0)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(seconds);

    benchmark::RegisterBenchmark("io_floor/month_10s_all", ioFloor, folders->month10s.files)
        ->Iterations(1)
        ->Unit(seconds);
    benchmark::RegisterBenchmark("month_10s_all", month)
        ->Arg(0)
        ->Arg(2)
        ->Arg(int(std::thread::hardware_concurrency()))
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(seconds);
    benchmark::RegisterBenchmark("pandas/month_10s_records", pandas, monthRecords)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(seconds);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Folders generated;
    folders = &generated;
    QElapsedTimer timer;
    timer.start();
    generated.day1s = generate(QStringLiteral("day1s"), QStringLiteral("1s"), 1, true);
    generated.week10s = generate(QStringLiteral("week10s"), QStringLiteral("10s"), 7);
    generated.month10s = generate(QStringLiteral("month10s"), QStringLiteral("10s"), 30);
    QDir(generated.root.path()).mkpath(QStringLiteral("older10s"));
    for (int day = 0; day < 7; ++day) {
        generated.olderWeek10s.append(
            writeOlderDay(generated.root.filePath(QStringLiteral("older10s")), day));
    }
    std::fprintf(
        stderr, "Generated %.0f MB of day files in %.1f s\n",
        double(generated.day1s.bytes + generated.week10s.bytes + generated.month10s.bytes) / 1e6,
        double(timer.elapsed()) / 1000.0);
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    folders = nullptr;
    return 0;
}
