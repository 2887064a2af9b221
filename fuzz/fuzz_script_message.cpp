// The messages a helper process sends its host (HelperProcess::unpackMessage), as a broken or
// subverted helper could write them. A finding is a crash, a sanitizer report, an exception, or a
// message that reads back but does not come back the same once packed again.
#include "fuzz/fuzz_support.h"

#include "helperprocess/script_process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QVariantList values;
    QString error;
    if (!HelperProcess::unpackMessage(Fuzz::bytes(data, size), &values, &error)) {
        if (error.isEmpty() || !values.isEmpty()) {
            __builtin_trap();
        }
        return 0;
    }
    // What was read is within the bounds, so it packs; packed again it reads as the same bytes.
    const QByteArray packed = HelperProcess::packMessage(values);
    if (packed.isEmpty() ||
        HelperProcess::packMessage(HelperProcess::unpackMessage(packed)) != packed) {
        __builtin_trap();
    }
    return 0;
}
