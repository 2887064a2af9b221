// Kelmar link speed on the driver's thread: one record message of a large instrument (3 groups of
// 30 electrometers with voltage, raw current and duration each, and 20 diagnostics: 290 values,
// 2.3 kB) reassembled from a byte stream and decoded, and one "state_values" notification parsed.
// An instrument sends about ten records a second; the driver's share must stay far below 1 ms.

#include "measurement/kelmar/kelmar_protocol.h"
#include "wire/frame.h"
#include "wire/json.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Spectrometer;

namespace {

struct LargeInstrument
{
    QHash<int, std::shared_ptr<SystemVariable>> table;
    QByteArray stream; // one framed record message

    LargeInstrument()
    {
        std::vector<KelmarProtocol::RecordBlock> blocks;
        int wire = 1;
        const auto add = [&](int size) {
            auto variable = std::make_shared<SystemVariable>();
            variable->index = wire;
            variable->size = size;
            table.insert(wire, variable);
            blocks.push_back({wire, std::vector<double>(std::size_t(size), 1.25)});
            ++wire;
        };
        for (int group = 0; group < 3; ++group) {
            add(30);
            add(30);
            add(30);
        }
        for (int diagnostic = 0; diagnostic < 20; ++diagnostic) {
            add(1);
        }
        stream = *Wire::encodeFrame(KelmarProtocol::encodeRecord({1, 2, 0, true}, blocks));
    }
};

void BM_RecordFromStream(benchmark::State &state)
{
    const LargeInstrument instrument;
    Wire::FrameReader reader;
    for (auto _ : state) {
        reader.feed(instrument.stream.constData(), instrument.stream.size());
        const QByteArray payload = reader.takeFrame();
        KelmarProtocol::RecordHeader header;
        KelmarProtocol::readRecordHeader(payload, header);
        auto record = std::make_shared<PackedRawRecord>();
        record->reserve(payload.size() / 8);
        benchmark::DoNotOptimize(
            KelmarProtocol::readRecordBlocks(payload, instrument.table, *record));
        benchmark::DoNotOptimize(record->values.data());
    }
    state.SetBytesProcessed(state.iterations() * instrument.stream.size());
}
BENCHMARK(BM_RecordFromStream);

void BM_StateValuesNotification(benchmark::State &state)
{
    QVariantList values;
    for (int i = 0; i < 20; ++i) {
        values << QVariantMap{{"name", QStringLiteral("value%1").arg(i)},
                              {"value", 1013.25 + i},
                              {"type", "double"},
                              {"time", qlonglong(1'700'000'000'000'000'000LL)}};
    }
    QByteArray text;
    Wire::writeJson(QVariantMap{{"method", "state_values"}, {"params", values}}, text);
    for (auto _ : state) {
        QVariant parsed;
        benchmark::DoNotOptimize(Wire::readJson(text, parsed));
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_StateValuesNotification);

} // namespace

BENCHMARK_MAIN();
