#pragma once

// The byte layouts of the Kelmar link: the greeting, the discovery datagrams and the two binary
// messages. Every read is bounded by the payload it reads from.

#include "records/packed_raw_record.h"
#include "records/record_metadata.h"

#include <QByteArray>
#include <QHash>

#include <cstdint>
#include <memory>

namespace Spectrometer::KelmarProtocol {

inline const QByteArray kGreeting = QByteArrayLiteral("KVLM/4.0\r\n");
inline const QByteArray kDiscover = QByteArrayLiteral("KVLM/4.0 DISCOVER\r\n");
inline const QByteArray kOffer = QByteArrayLiteral("KVLM/4.0 OFFER\r\n");

constexpr std::uint8_t kRecordType = 0x81;
constexpr std::uint8_t kLastValuesType = 0x82;
constexpr int kRecordHeaderSize = 19;
constexpr int kLastValuesHeaderSize = 7;

// The fixed part of a 0x81 record message.
struct RecordHeader
{
    std::int64_t sentClockNs = 0;   // instrument clock when the message was sent
    std::int64_t recordClockNs = 0; // record time on the instrument clock
    int opmodeIndex = 0;            // instrument opmode index
    bool settled = false;
};

// False when the payload is shorter than the fixed part.
bool readRecordHeader(const QByteArray &payload, RecordHeader &header);

enum class BlockResult
{
    Ok,
    UnknownVariable, // a block names a wire index that the metadata did not announce
    Overrun,         // a block's index or values run past the end of the payload
};

// Places the values of each variable block into `record` (variables whose definition index is -1
// are skipped). On any result but Ok the record is unusable; *wireIndex names the offending block.
BlockResult readRecordBlocks(const QByteArray &payload,
                             const QHash<int, std::shared_ptr<SystemVariable>> &variables,
                             PackedRawRecord &record, int *wireIndex = nullptr);

// The 0x81 message of a record; for the simulator and tests. Each block is a wire index and its
// values.
struct RecordBlock
{
    int wireIndex = 0;
    std::vector<double> values;
};
QByteArray encodeRecord(const RecordHeader &header, const std::vector<RecordBlock> &blocks);

// A little-endian double at `offset`; the caller checks the bounds.
double readDouble(const QByteArray &payload, int offset);
void appendDouble(QByteArray &out, double value);

} // namespace Spectrometer::KelmarProtocol
