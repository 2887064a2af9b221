// What the driver's thread spends on one ask of a client's helper that hands a function of the
// setup's 15 MB of text: reading the message (the bounded CBOR form), and answering it (the copy
// into the setup's state, the call, and the copies back). The channel's own read from the socket
// is a memory copy beside these.
#include "measurement/orvodaq/client_script_protocol.h"
#include "measurement/orvodaq/client_setup_bridge.h"
#include "measurement/orvodaq/measurement_script.h"
#include "scripthost/hook_call.h"
#include "helperprocess/script_process.h"
#include "toval/logger.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

using namespace Spectrometer;
namespace Message = ClientScriptMessage;

constexpr int kTextBytes = 15 << 20;

QByteArray packedAsk(qint64 reference)
{
    const QVariantList arguments{QByteArray(kTextBytes, 'x')};
    return HelperProcess::packMessage(
        Message::Ask{1, Message::kCall, {reference, QVariant(arguments)}}.toMessage());
}

void BM_ReadAsk(benchmark::State &state)
{
    const QByteArray packed = packedAsk(1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(HelperProcess::unpackMessage(packed));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * packed.size());
}
BENCHMARK(BM_ReadAsk)->Unit(benchmark::kMillisecond);

// The setup's function as the demo's on_measurement_start: it looks at its argument and logs.
void BM_AnswerAsk(benchmark::State &state)
{
    MeasurementScript setup(nullptr);
    MeasurementScript::PackageScript script;
    script.apiVersion2 = true;
    script.fileName = QStringLiteral("bench.lua");
    script.code = "function started(warming) if warming then print('warming up') end end";
    setup.init(script);
    Log::Logger logger(Log::rootLogger(), QStringLiteral("bench"));
    LuaUtils::HookCalls hooks(
        logger, std::chrono::seconds(5), [](lua_State *, const QByteArray &) {},
        LuaUtils::HookCalls::SetBy::Client);
    ClientSetupBridge bridge(logger, hooks);
    bridge.setSetup(&setup, nullptr);
    int functions = 0;
    ClientSetupBridge::Caller caller{1, &functions, 1000, 1 << 20};
    const QVariant function = bridge.answer(caller, Message::kGlobal, {QByteArray("started")});
    // A copy of a function is a map of one entry, its number.
    const qint64 reference = function.toMap().isEmpty() ? 1 : function.toMap().first().toLongLong();
    const QVariantList ask = HelperProcess::unpackMessage(packedAsk(reference));
    const std::optional<Message::Ask> read = Message::Ask::from(ask);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridge.answer(caller, read->what, read->arguments));
    }
}
BENCHMARK(BM_AnswerAsk)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
