// The viewer as a user meets it: a month of 10-s data (records and both spectra files per day)
// opened through the viewer window up to installed data (store, description, comment store,
// browser ready), and that month reinverted with two inverters on the inversion queue's workers.
// Targets: the load in under 8 s on 8 cores; reinversion at least 6.5 / 8 x workers x the
// one-core rate of the same inverters, which is measured here too, at a CPU efficiency of 0.85
// or more, with the GUI thread's bound above the worker count. The reinversion reports its speed-up
// over that rate ("speedup", against "target"), the cores the whole program kept busy
// ("cores_busy": process CPU time over wall time; well below the worker count on a shared
// machine) and, as its CPU time, the GUI thread's own work. Two figures that a shared machine
// does not depress: "cpu_efficiency", the one-core rate per CPU second that the whole program
// keeps while reinverting (what each free core would add), and "gui_bound", the speed-up at
// which the GUI thread's own work would fill its core. The same in microseconds of CPU per
// inverted record: "gui_us_per_record" (the GUI thread), "cpu_us_per_record" (the program) and
// "one_core_cpu_us" (one record inverted alone on one core).
//
// The files are generated into a temporary folder at start (about 1 GB, some 20 s).
// VIEWER_BENCH_WORKERS=n reinverts on n workers instead of one per processor (pin the program
// to n + 1 cores with taskset to measure n cores' speed-up).

#include "gui/lumivue/lumivue_main_window.h"

#include "gui/lumivue/inverter_file_dialog.h"

#include "data/store/datastore.h"
#include "data/store/ui_info.h"
#include "spectra/inversion_queue.h"
#include "spectra/inverter_loader.h"

#include "day_files/day_file_generator.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>

#include <ctime>
#include <memory>

namespace {

// Worker threads of the reinversion: VIEWER_BENCH_WORKERS, else one per processor.
int benchWorkers()
{
    const int workers = qEnvironmentVariableIntValue("VIEWER_BENCH_WORKERS");
    return workers > 0 ? workers : QThread::idealThreadCount();
}

// Answers Reinvert's question for inverter files, once it is shown, with `files` (all in one
// folder), as a user would.
class InverterAnswer final : public QObject
{
public:
    QStringList files;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<InverterFileDialog *>(watched);
        if (event->type() == QEvent::Show && dialog) {
            QMetaObject::invokeMethod(
                this, [this, shown = QPointer<InverterFileDialog>(dialog)] { answer(shown); },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    void answer(InverterFileDialog *dialog) const
    {
        if (!dialog || !dialog->isVisible() || files.isEmpty()) {
            return;
        }
        QStringList quoted;
        for (const QString &path : files) {
            quoted.append(QStringLiteral("\"%1\"").arg(QFileInfo(path).fileName()));
        }
        dialog->setDirectory(QFileInfo(files.front()).absolutePath());
        dialog->selectFile(quoted.join(QLatin1Char(' ')));
        static_cast<QDialog *>(dialog)->accept();
    }
};

struct Fixture
{
    QTemporaryDir root;
    QString month;
    QStringList inverters;
    InverterAnswer inverterAnswer;
    std::unique_ptr<LumivueMainWindow> window;
};

Fixture *fixture = nullptr;
// Inversions per second on one core, from invert_one_core, per wall and per CPU second; 0 until
// it has run.
double oneCoreRate = 0.0;
double oneCoreCpuRate = 0.0;

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The demo inverter of 30 electrometers, renamed for one opmode of the generated data.
QString writeInverter(const QString &opmode)
{
    QFile demo(QStringLiteral(TESSARO_TEST_DATA_DIR "/inverters/demo/ions30.inverter"));
    demo.open(QIODevice::ReadOnly);
    QByteArray text = demo.readAll();
    text.replace("name: demo pos", "name: " + opmode.toUtf8());
    const QString path = fixture->root.filePath(opmode + QStringLiteral(".inverter"));
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(text);
    return path;
}

void load()
{
    fixture->window->readDataFolder({{QStringLiteral("folderName"), fixture->month},
                                     {QStringLiteral("variant"), QStringLiteral("10s")}});
    while (fixture->window->isReading()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void loadMonth(benchmark::State &state)
{
    for (auto _ : state) {
        load();
    }
    const auto store = fixture->window->currentDatastore();
    state.counters["records"] = store ? double(store->records.size()) : 0.0;
}

// The same month read again while it is open: the old data is let go on the way.
void loadMonthOverOpen(benchmark::State &state)
{
    if (!fixture->window->isDataLoaded()) {
        load();
    }
    for (auto _ : state) {
        load();
    }
}

// Records of the inverters' opmodes, inverted one after another on this thread.
void oneCore(benchmark::State &state)
{
    if (!fixture->window->isDataLoaded()) {
        load();
    }
    QStringList errors;
    const SpectMath::InverterMap inverters =
        SpectMath::findInverters(fixture->inverters, fixture->window->uiInfo()->units, &errors);
    const auto &metadata = *fixture->window->uiInfo()->description.metadata;
    const auto &records = fixture->window->currentDatastore()->records;
    std::int64_t inverted = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    const double cpuBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        inverted = 0;
        // A sample of the month is enough for a rate.
        for (std::size_t i = 0; i < records.size() && inverted < 5000; ++i) {
            const QString opmode = metadata.opmode(records[i]->head->opmode).name;
            for (auto it = inverters.constFind(opmode);
                 it != inverters.cend() && it.key() == opmode; ++it) {
                benchmark::DoNotOptimize(
                    (*it)->invert(records[i]->data->cur, records[i]->data->curvar));
                ++inverted;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * inverted);
    const double total = double(state.iterations() * inverted);
    oneCoreRate = total / (1e-9 * double(elapsed.nsecsElapsed()));
    oneCoreCpuRate = total / (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore);
}

void reinvertMonth(benchmark::State &state)
{
    if (!fixture->window->isDataLoaded()) {
        load();
    }
    fixture->inverterAnswer.files = fixture->inverters;
    QElapsedTimer wall;
    wall.start();
    const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double guiBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (auto _ : state) {
        fixture->window->reinvert();
        // The data's inverters are looked up and the chosen files read off this thread: the
        // queue starts once the disk has answered both.
        while (fixture->window->isLookingForInverters()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        QPointer<SpectMath::InversionQueue> queue = fixture->window->inversionQueue();
        if (!queue) {
            state.SkipWithError("the reinversion did not start");
            return;
        }
        QEventLoop loop;
        QObject::connect(queue, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double wallSeconds = 1e-9 * double(wall.nsecsElapsed());
    const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
    const double guiCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - guiBefore;
    std::int64_t inverted = 0;
    const auto &metadata = *fixture->window->uiInfo()->description.metadata;
    for (const auto &record : fixture->window->currentDatastore()->records) {
        const QString opmode = metadata.opmode(record->head->opmode).name;
        inverted += (opmode == QStringLiteral("ions") || opmode == QStringLiteral("particles"));
    }
    state.SetItemsProcessed(state.iterations() * inverted);
    const int workers = benchWorkers();
    state.counters["workers"] = workers;
    state.counters["cores_busy"] = processCpu / wallSeconds;
    if (oneCoreRate > 0.0) {
        const double total = double(state.iterations() * inverted);
        state.counters["speedup"] = total / wallSeconds / oneCoreRate;
        state.counters["target"] = 6.5 / 8.0 * workers;
        state.counters["cpu_efficiency"] = total / processCpu / oneCoreCpuRate;
        state.counters["gui_bound"] = total / guiCpu / oneCoreCpuRate;
        // The GUI thread's CPU time per inverted record, and the whole program's.
        state.counters["gui_us_per_record"] = 1e6 * guiCpu / total;
        state.counters["cpu_us_per_record"] = 1e6 * processCpu / total;
        state.counters["one_core_cpu_us"] = 1e6 / oneCoreCpuRate;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    Fixture generated;
    fixture = &generated;
    DayFiles::Options options;
    options.folder = generated.root.filePath(QStringLiteral("month"));
    options.variant = QStringLiteral("10s");
    options.seconds = 86400LL * 30;
    DayFiles::writeDayFiles(options);
    generated.month = options.folder;
    generated.inverters = QStringList{writeInverter(QStringLiteral("ions")),
                                      writeInverter(QStringLiteral("particles"))};
    generated.window = std::make_unique<LumivueMainWindow>();
    generated.window->setReinversionWorkers(benchWorkers());
    app.installEventFilter(&generated.inverterAnswer);

    benchmark::RegisterBenchmark("viewer/load_month_10s", loadMonth)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark("viewer/load_month_over_open_10s", loadMonthOverOpen)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(2);
    benchmark::RegisterBenchmark("viewer/invert_one_core", oneCore)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("viewer/reinvert_month_all_cores", reinvertMonth)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    generated.window.reset();
    fixture = nullptr;
    return 0;
}
