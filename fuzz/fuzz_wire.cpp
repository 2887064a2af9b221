// Bytes from instruments and remote clients: split into frames in pieces of varying size, each
// frame read as JSON, and whatever reads written again and read back unchanged.
#include "fuzz/fuzz_support.h"

#include "wire/frame.h"
#include "wire/json.h"

#include <cmath>

namespace {

// Written JSON must read back as the same text when written again (numbers are rounded once).
void checkJson(const QByteArray &payload)
{
    QVariant value;
    if (!Wire::readJson(payload, value)) {
        return;
    }
    for (const bool sorted : {false, true}) {
        Wire::JsonWriteOptions options;
        options.sortKeys = sorted;
        options.digits = Wire::DoubleDigits::RoundTrip;
        QByteArray once;
        if (!Wire::writeJson(value, once, options)) {
            continue; // the writer refuses what it cannot write (too deep); never crashes
        }
        QVariant again;
        QByteArray twice;
        if (!Wire::readJson(once, again) || !Wire::writeJson(again, twice, options) ||
            twice != once) {
            __builtin_trap();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    // The first byte chooses the piece size, so frames straddle pieces in every way.
    const qsizetype piece = 1 + data[0] % 17;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    const qsizetype total = static_cast<qsizetype>(size - 1);

    Wire::FrameReader reader;
    for (qsizetype offset = 0; offset < total;) {
        const qsizetype end = std::min(total, offset + piece);
        while (offset < end) {
            offset += reader.feed(bytes + offset, end - offset);
            if (reader.hasFrame()) {
                checkJson(reader.takeFrame());
            }
        }
    }
    // The whole input as one JSON text too.
    checkJson(QByteArray(bytes, static_cast<int>(total)));
    return 0;
}
