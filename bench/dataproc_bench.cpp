// Orvo data-processing speed with 32 electrometers and a 3-point filter: samples per second
// through the processor (per-sample records, 10 s and 60 s averages, blocks of an hour's samples
// between short offset blocks), and the time to close one block of 3600 samples. Targets: at
// least 1,500,000 samples per second; closing a block well under 50 ms.

#include "measurement/dataproc/old_dataproc.h"
#include "measurement/next_dataproc/next_dataproc.h"
#include "toval/pack_loader.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <memory>
#include <vector>

using namespace Spectrometer;

namespace {

constexpr int kElectrometers = 32;
constexpr int kParameters = 12;
constexpr int kBlockSamples = 3600;
constexpr int kOffsetSamples = 60;
constexpr double kTickFrequency = 1000.0;

const boost::posix_time::ptime kT0(boost::gregorian::date(2024, 3, 5));

// Raw and block variants 0 and 1, a 1-2-1 filter, 10 s and 60 s averages as variants 2 and 3.
void setAveraging(DataprocSettings &settings)
{
    settings.setRawVariant(0);
    settings.setBlockVariant(1);
    settings.filter = boost::numeric::ublas::vector<double>(3);
    settings.filter(0) = 1.0;
    settings.filter(1) = 2.0;
    settings.filter(2) = 1.0;
    settings.averagingPeriods = {boost::posix_time::seconds(10), boost::posix_time::seconds(60)};
    settings.periodVariants = {2, 3};
}

// One cycle: an hour of samples, then a minute of offset samples.
template <typename SampleAt> auto makeCycle(SampleAt sampleAt)
{
    std::vector<decltype(sampleAt(0, 0))> samples;
    std::int64_t second = 0;
    for (int k = 0; k < kBlockSamples; ++k) {
        samples.push_back(sampleAt(second++, 0));
    }
    for (int k = 0; k < kOffsetSamples; ++k) {
        samples.push_back(sampleAt(second++, 1));
    }
    return samples;
}

DataprocSettings makeSettings()
{
    auto metadata = std::make_shared<RecordMetadata>();
    metadata->totalElectrometers = kElectrometers;
    addNumberedParameters(*metadata, kParameters);
    metadata->opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false},
                         OpmodeInfo{1, QStringLiteral("offset"), true}};
    DataprocSettings settings;
    settings.setMetadata(metadata);
    settings.setTickFrequency(kTickFrequency);
    setAveraging(settings);
    return settings;
}

// Samples one second apart; electrometer currents with a little noise.
RawRecordPointer makeSample(std::int64_t second, int opmode)
{
    auto r = std::make_shared<RawRecord>(kElectrometers, kParameters);
    r->time = kT0 + boost::posix_time::seconds(second);
    r->tickCount = second * static_cast<std::int64_t>(kTickFrequency);
    r->duration = 1.0;
    r->opmode = opmode;
    r->hasSettled = true;
    for (int i = 0; i < kElectrometers; ++i) {
        r->electrometers(i) = 0.1 * i;
        r->electrometerValid.setBit(i);
        r->currents(i) = (opmode == 0 ? 10.0 : 1.0) + std::sin(0.37 * second + i);
        r->currentValid.setBit(i);
    }
    for (int j = 0; j < kParameters; ++j) {
        r->diagnostics(j) = j + 0.01 * (second % 7);
    }
    return r;
}

void samplesPerSecond(benchmark::State &state)
{
    const auto cycle = makeCycle(makeSample);
    OldDataproc processor(makeSettings());
    std::size_t next = 0;
    for (auto _ : state) {
        processor.pushRecord(cycle[next]);
        next = (next + 1) % cycle.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(samplesPerSecond);

// The opmode change that closes a block of 3600 samples: its averages, the outlier pass and,
// with `offset` set, the offset fit and the finalisation of the hour before it.
void closeBlock(benchmark::State &state)
{
    const bool offset = state.range(0) != 0;
    const auto cycle = makeCycle(makeSample);
    std::vector<RawRecordPointer> block;
    for (int k = 0; k < kBlockSamples; ++k) {
        block.push_back(makeSample(k, offset ? 1 : 0));
    }
    const auto closing = makeSample(kBlockSamples, offset ? 0 : 1);
    OldDataproc processor(makeSettings());
    for (const auto &s : cycle) {
        processor.pushRecord(s); // offsets known, one block pending
    }
    for (auto _ : state) {
        state.PauseTiming();
        if (offset) {
            // A pending hour for the offset block to finalise.
            for (int k = 0; k < kBlockSamples; ++k) {
                processor.pushRecord(cycle[k]);
            }
        }
        for (const auto &s : block) {
            processor.pushRecord(s);
        }
        state.ResumeTiming();
        processor.pushRecord(closing);
        state.PauseTiming();
        processor.pushEnd();
        state.ResumeTiming();
    }
}
BENCHMARK(closeBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Kelmar data processing with 3 electrometer groups of 10 and 6 diagnostic variables: samples
// per second through the processor (per-sample records, 10 s and 60 s averages, a script hook on
// every average or a script without hooks, an hour of samples between offset blocks of a
// minute). Target: at least 1,500,000 samples per second, alone and after the Orvo processor
// (kelmarAfterOrvo below).
namespace kelmar {

constexpr int kGroups = 3;
constexpr int kGroupSize = 10;
constexpr int kDiagnostics = 6;

std::shared_ptr<SystemVariable> addVariable(KelmarDefinition &definition, const QString &name,
                                            int size)
{
    auto variable = std::make_shared<SystemVariable>();
    variable->name = name;
    variable->size = size;
    variable->index = definition.variables.size();
    definition.variables.append(variable);
    definition.variablesByName.insert(name, variable);
    return variable;
}

KelmarDefinition makeDefinition(std::shared_ptr<Toval::PackLoader> pack)
{
    KelmarDefinition definition;
    definition.pack = std::move(pack);
    definition.metadata = std::make_shared<RecordMetadata>();
    RecordMetadata &metadata = *definition.metadata;
    metadata.opmodes = {OpmodeInfo{0, QStringLiteral("ions"), false},
                        OpmodeInfo{1, QStringLiteral("offset"), true}};
    for (int g = 0; g < kGroups; ++g) {
        ElectrometerGroupDef group;
        group.id = QStringLiteral("g%1").arg(g);
        group.size = kGroupSize;
        group.voltagesVar = addVariable(definition, QStringLiteral("u_g%1").arg(g), kGroupSize);
        group.rawCurrentsVar = addVariable(definition, QStringLiteral("i_g%1").arg(g), kGroupSize);
        group.durationsVar = addVariable(definition, QStringLiteral("t_g%1").arg(g), kGroupSize);
        group.first = metadata.totalElectrometers;
        group.end = group.first + kGroupSize;
        for (int e = 0; e < kGroupSize; ++e) {
            group.names.append(QStringLiteral("g%1e%2").arg(g).arg(e));
        }
        metadata.electrometerGroups.insert(group.id, qMakePair(group.first, group.end));
        metadata.totalElectrometers += kGroupSize;
        metadata.electrometerNames += group.names;
        definition.groups.append(group);
    }
    for (int d = 0; d < kDiagnostics; ++d) {
        DerivedVariable derived;
        derived.source = addVariable(definition, QStringLiteral("diag%1").arg(d), 1);
        derived.mean = std::make_shared<SystemVariable>();
        derived.mean->name = derived.source->name + QStringLiteral(".mean");
        derived.mean->index = definition.derivedVariables.size();
        definition.derivedVariables.append(derived.mean);
        derived.stddev = std::make_shared<SystemVariable>();
        derived.stddev->name = derived.source->name + QStringLiteral(".stddev");
        derived.stddev->index = definition.derivedVariables.size();
        definition.derivedVariables.append(derived.stddev);
        definition.derivedSources.append(derived);
    }
    metadata.parameters = definition.derivedVariables;
    metadata.variants = {DataprocVariant{true, false, 0, QStringLiteral("raw"), QString()},
                         DataprocVariant{false, true, 1, QStringLiteral("block"), QString()},
                         DataprocVariant{false, false, 2, QStringLiteral("10s"), QString()},
                         DataprocVariant{false, false, 3, QStringLiteral("60s"), QString()}};
    return definition;
}

DataprocSettings makeSettings(const KelmarDefinition &definition)
{
    DataprocSettings settings;
    settings.setMetadata(definition.metadata);
    settings.pack = definition.pack;
    settings.setTickFrequency(1.0);
    setAveraging(settings);
    return settings;
}

PackedRawRecordPointer makeSample(const KelmarDefinition &definition, std::int64_t second,
                                  int opmode)
{
    auto r = std::make_shared<PackedRawRecord>();
    r->receivedTime = kT0 + boost::posix_time::seconds(second);
    r->time = r->receivedTime;
    r->opmode = opmode;
    r->settled = true;
    r->reserve(kGroups * 3 * kGroupSize + kDiagnostics);
    for (const auto &variable : definition.variables) {
        const int index = r->addVariable(variable->index, variable->size);
        for (int k = 0; k < variable->size; ++k) {
            r->values[std::size_t(index + k)] =
                (opmode == 0 ? 10.0 : 1.0) + std::sin(0.37 * second + variable->index + k);
        }
    }
    return r;
}

void kelmarSamplesPerSecond(benchmark::State &state)
{
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("dataproc_init.lua")));
    if (!script.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the script");
        return;
    }
    // With hooks (argument 1), or a script that defines none (0).
    if (state.range(0) != 0) {
        script.write("function tessaro.on_record(rec, vars) local c = rec.current[0] end\n"
                     "function tessaro.on_final_record(rec, vars) local c = rec.current[0] end\n");
    } else {
        script.write("local unused = 1\n");
    }
    script.close();
    const KelmarDefinition definition = makeDefinition(Toval::openPack(dir.path()));

    const auto cycle = makeCycle([&definition](std::int64_t second, int opmode) {
        return makeSample(definition, second, opmode);
    });

    NextDataproc processor(makeSettings(definition), definition);
    std::size_t next = 0;
    for (auto _ : state) {
        processor.pushPackedRecord(cycle[next]);
        next = (next + 1) % cycle.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(kelmarSamplesPerSecond)->ArgName("hooks")->Arg(1)->Arg(0);

} // namespace kelmar

// The Kelmar processor right after an Orvo processor has run two cycles and been destroyed in
// the same process, as when a setup is switched: it must run as fast as alone (compare with
// --benchmark_filter=kelmarSamplesPerSecond). Then both processors side by side, one sample to
// each per iteration: items are pairs, to compare with the two alone.
void kelmarAfterOrvo(benchmark::State &state)
{
    {
        const auto cycle = makeCycle(makeSample);
        OldDataproc orvo(makeSettings());
        for (int round = 0; round < 2; ++round) {
            for (const auto &s : cycle) {
                orvo.pushRecord(s);
            }
        }
    }
    kelmar::kelmarSamplesPerSecond(state);
}
BENCHMARK(kelmarAfterOrvo)->ArgName("hooks")->Arg(1);

void processorsInTurn(benchmark::State &state)
{
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("dataproc_init.lua")));
    if (!script.open(QIODevice::WriteOnly)) {
        state.SkipWithError("cannot write the script");
        return;
    }
    script.write("function tessaro.on_record(rec, vars) local c = rec.current[0] end\n"
                 "function tessaro.on_final_record(rec, vars) local c = rec.current[0] end\n");
    script.close();
    const KelmarDefinition definition = kelmar::makeDefinition(Toval::openPack(dir.path()));
    const auto kelmarCycle = makeCycle([&definition](std::int64_t second, int opmode) {
        return kelmar::makeSample(definition, second, opmode);
    });
    const auto orvoCycle = makeCycle(makeSample);
    OldDataproc orvo(makeSettings());
    NextDataproc next(kelmar::makeSettings(definition), definition);
    std::size_t k = 0;
    for (auto _ : state) {
        orvo.pushRecord(orvoCycle[k]);
        next.pushPackedRecord(kelmarCycle[k]);
        k = (k + 1) % orvoCycle.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(processorsInTurn);

} // namespace

// The processor's timer needs a Qt application on the thread.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
