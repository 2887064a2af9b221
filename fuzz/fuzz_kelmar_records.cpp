// The binary record messages of the Kelmar link (0x81), decoded against a variable table whose
// sizes the input's first bytes choose, as a metadata reply would announce them.
#include "fuzz/fuzz_support.h"

#include "measurement/kelmar/kelmar_protocol.h"
#include "records/packed_raw_record.h"
#include "records/record_metadata.h"

using namespace Spectrometer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    // Wire indices 0..3 with sizes 1..16 and definition indices 0..2 or -1 (skipped); two wire
    // indices may name one definition, as two metadata entries of one name would.
    QHash<int, std::shared_ptr<SystemVariable>> variables;
    for (int i = 0; i < 4; ++i) {
        auto variable = std::make_shared<SystemVariable>();
        variable->size = 1 + (data[i] >> 2) % 16;
        variable->index = static_cast<int>(data[i] % 4) - 1;
        variables.insert(i, variable);
    }
    const QByteArray payload = Fuzz::bytes(data + 4, size - 4);

    KelmarProtocol::RecordHeader header;
    if (!KelmarProtocol::readRecordHeader(payload, header)) {
        return 0;
    }
    PackedRawRecord record;
    int wireIndex = -1;
    (void)KelmarProtocol::readRecordBlocks(payload, variables, record, &wireIndex);
    return 0;
}
