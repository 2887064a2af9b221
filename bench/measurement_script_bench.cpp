// The setup's measurement script on the driver's thread: each call the driver makes of it (a raw
// record's hook, a block record's, a waiting coroutine's tick, a chunk of the setup's own) with a
// script that does next to nothing, so that the figure is the host's own work around the call.

#include "measurement/orvodaq/measurement_script.h"
#include "toval/pack_loader.h"

#include <benchmark/benchmark.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

using Spectrometer::MeasurementScript;

const char kScript[] = "function tessaro.on_raw_record(d) d.flow = d.temp * 2 end\n"
                       "function tessaro.on_block_record(opmode, cur, var) local c = cur[0] end\n"
                       "function tessaro.on_opmode_change(previous, current)\n"
                       "  while true do tessaro.wait(1) end\n"
                       "end\n";

// A package of that script, and its host on this thread.
struct Setup
{
    Setup()
    {
        QFile file(folder.filePath(QStringLiteral("measurement_init.lua")));
        file.open(QIODevice::WriteOnly);
        file.write(kScript);
        file.close();
        script = std::make_unique<MeasurementScript>(Toval::openPack(folder.path()));
        script->setOpmodeNames({QStringLiteral("ions"), QStringLiteral("offset")});
        script->setParameterNames(
            {QStringLiteral("temp"), QStringLiteral("flow"), QStringLiteral("voltage")});
        script->init();
    }

    QTemporaryDir folder;
    std::unique_ptr<MeasurementScript> script;
};

void BM_RawRecordHook(benchmark::State &bench)
{
    Setup setup;
    boost::numeric::ublas::vector<double> values(3, 1.0);
    for (auto _ : bench) {
        setup.script->onRawRecord(values);
        benchmark::DoNotOptimize(values[1]);
    }
}
BENCHMARK(BM_RawRecordHook)->Unit(benchmark::kMicrosecond);

void BM_BlockRecordHook(benchmark::State &bench)
{
    Setup setup;
    const LuaUtils::Values currents(20, 1.0);
    const LuaUtils::Values variances(20, 0.1);
    for (auto _ : bench) {
        setup.script->onBlockValues(0, currents, variances);
    }
}
BENCHMARK(BM_BlockRecordHook)->Unit(benchmark::kMicrosecond);

// One waiting coroutine woken at every tick.
void BM_CoroutineTick(benchmark::State &bench)
{
    Setup setup;
    boost::posix_time::ptime now(boost::gregorian::date(2026, 1, 1));
    setup.script->onOpmodeChange(now, QStringLiteral("offset"), QStringLiteral("ions"));
    for (auto _ : bench) {
        now += boost::posix_time::milliseconds(10);
        setup.script->resumeThreads(now);
    }
}
BENCHMARK(BM_CoroutineTick)->Unit(benchmark::kMicrosecond);

void BM_SetupChunk(benchmark::State &bench)
{
    Setup setup;
    for (auto _ : bench) {
        benchmark::DoNotOptimize(setup.script->runSetupChunk("return 1", "=bench"));
    }
}
BENCHMARK(BM_SetupChunk)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
