// Export speed on a month of 10-s records read back from synthetic day files: totals and 12
// decade fractions for one ion kind (mobility, 3 per decade over 0.001 to 10 cm²/V/s) and one
// particle kind (diameter, 6 per decade over 1 to 100 nm). Target: at least 200,000 rows per
// second, into one file and into files split by day and opmode.
//
// The files are generated and read into a store at start (some 20 s); only the export is timed.

#include "data/export/data_exporter.h"
#include "data/reader/file_reader.h"

#include "day_files/day_file_generator.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

struct Month
{
    QTemporaryDir root;
    std::unique_ptr<FileReader> reader;
    QVector<SpectMath::SpectrumInfoPointer> kinds;
};

Month *month = nullptr;

QVariantMap fieldFor(const QString &kindName, const char *scale, int perDecade)
{
    QStringList hashes;
    for (const auto &kind : month->kinds) {
        if (kind->name == kindName) {
            hashes.append(kind->hash);
        }
    }
    return {{QStringLiteral("type"), QStringLiteral("concentration")},
            {QStringLiteral("spectra"), hashes},
            {QStringLiteral("concentration_type"), QStringLiteral("number")},
            {QStringLiteral("total_concentration_enabled"), true},
            {QStringLiteral("decade_fractions_enabled"), true},
            {QStringLiteral("decade_fractions_scale"), QLatin1String(scale)},
            {QStringLiteral("decade_fractions_number"), perDecade}};
}

// Argument: 0 one file, 1 files by day and opmode.
void exportMonth(benchmark::State &state)
{
    const bool split = state.range(0) != 0;
    const QVariantMap general{
        {QStringLiteral("output_file"), month->root.filePath(QStringLiteral("out/export.csv"))},
        {QStringLiteral("file_name_add_date"), split},
        {QStringLiteral("file_name_add_opmode"), split},
        {QStringLiteral("field_separator"), QStringLiteral("\t")},
        {QStringLiteral("time_format"), QStringLiteral("%Y-%m-%d %H:%M:%s")},
        {QStringLiteral("time_zone"), QStringLiteral("local")}};
    const QVariantMap setup{
        {QStringLiteral("general"), general},
        {QStringLiteral("fields"),
         QVariantList{fieldFor(QStringLiteral("ions pos"), "mobility", 3),
                      fieldFor(QStringLiteral("particles pos"), "diameter", 6)}}};
    const auto &records = month->reader->datastore()->records;
    std::int64_t rows = 0;
    for (auto _ : state) {
        // Finishing the run writes what is buffered and closes the files: part of the run.
        DataExporter exporter(month->reader->metadata(), month->kinds, setup);
        for (const RecordPointer &record : records) {
            exporter.exportRecord(record);
        }
        rows = exporter.finish().rows;
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["rows"] = double(rows);
    state.counters["records"] = double(records.size());
    state.SetLabel(split ? "files by day and opmode" : "one file");
}

BENCHMARK(exportMonth)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Month generated;
    month = &generated;
    QElapsedTimer timer;
    timer.start();
    DayFiles::Options options;
    options.folder = generated.root.filePath(QStringLiteral("month10s"));
    options.variant = QStringLiteral("10s");
    options.seconds = 30LL * 86400;
    const DayFiles::Result written = DayFiles::writeDayFiles(options);
    generated.reader = std::make_unique<FileReader>(
        SpectMath::standardUnits(), boost::posix_time::ptime(boost::posix_time::neg_infin),
        boost::posix_time::ptime(boost::posix_time::pos_infin));
    // Four reading threads: the machine is shared.
    generated.reader->readFiles(written.files, 4);
    generated.reader->padRecords();
    for (const auto &kind : generated.reader->spectrumInfos()) {
        generated.kinds.append(kind);
    }
    std::fprintf(stderr, "Generated and read %zu records in %.1f s\n",
                 generated.reader->datastore()->records.size(), double(timer.elapsed()) / 1000.0);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    month = nullptr;
    return 0;
}
