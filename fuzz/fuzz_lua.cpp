// Script text as logged-in remote clients send it: run in the measurement-script host of a
// fixture package, under a short time budget. A script may fail; it must never crash the host,
// outlast its budget or leave the state unusable.
#include "fuzz/fuzz_support.h"

#include "measurement/orvodaq/errors.h"
#include "measurement/orvodaq/measurement_script.h"
#include "toval/pack_loader.h"

#include <chrono>
#include <memory>

using Spectrometer::MeasurementScript;

namespace {

MeasurementScript &host()
{
    static std::unique_ptr<MeasurementScript> script = [] {
        Fuzz::ensureApplication();
        auto s = std::make_unique<MeasurementScript>(
            Toval::openPack(QStringLiteral(TESSARO_TEST_DATA_DIR "/scripts/measurement_v2")));
        return s;
    }();
    return *script;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    MeasurementScript &script = host();
    // A fresh state for every input, so that a finding replays on its own.
    script.init();
    try {
        (void)script.runScript(Fuzz::bytes(data, size), "fuzz", std::chrono::milliseconds(200));
    } catch (const Spectrometer::MeasurementScriptError &) {
    }
    // The state stays usable for the next client.
    try {
        const QVariant result =
            script.runScript("return 1 + 1", "check", std::chrono::milliseconds(1000));
        if (result.toList().value(0).toDouble() != 2.0) {
            __builtin_trap();
        }
    } catch (const Spectrometer::MeasurementScriptError &) {
        __builtin_trap();
    }
    return 0;
}
