/*
 * Turns the binary record message into a header and variable values, and builds such a message
 * from them. readRecordHeader has to succeed first; readRecordBlocks then walks the rest of the
 * same payload block by block. A block carries only its index and values, so its length comes from
 * the variable table, and sender and table must agree on sizes. State lives only in the arguments.
 */
#include "measurement/kelmar/kelmar_protocol.h"

#include <QtEndian>

#include <cstring>

namespace Spectrometer::KelmarProtocol {

namespace {

std::int64_t readInt64(const QByteArray &payload, int offset)
{
    return qFromLittleEndian<qint64>(payload.constData() + offset);
}

void appendInt64(QByteArray &out, std::int64_t value)
{
    char bytes[8];
    qToLittleEndian<qint64>(value, bytes);
    out.append(bytes, 8);
}

} // namespace

double readDouble(const QByteArray &payload, int offset)
{
    const quint64 bits = qFromLittleEndian<quint64>(payload.constData() + offset);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void appendDouble(QByteArray &out, double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char bytes[8];
    qToLittleEndian<quint64>(bits, bytes);
    out.append(bytes, 8);
}

bool readRecordHeader(const QByteArray &payload, RecordHeader &header)
{
    if (payload.size() < kRecordHeaderSize) {
        return false;
    }
    // Byte 0 is the message type, which is not checked here; the two clocks fill bytes 1 to 8 and
    // 9 to 16.
    header.sentClockNs = readInt64(payload, 1);
    header.recordClockNs = readInt64(payload, 9);
    // Plain char may be signed: without the cast a byte of 200 could read as -56.
    header.opmodeIndex = static_cast<std::uint8_t>(payload[17]);
    header.settled = (static_cast<std::uint8_t>(payload[18]) & 0x01) != 0;
    return true;
}

BlockResult readRecordBlocks(const QByteArray &payload,
                             const QHash<int, std::shared_ptr<SystemVariable>> &variables,
                             PackedRawRecord &record, int *wireIndex)
{
    const qsizetype length = payload.size();
    qsizetype offset = kRecordHeaderSize;
    // A payload of exactly 19 bytes has no blocks and gives Ok.
    while (offset < length) {
        if (length - offset < 2) {
            if (wireIndex) {
                *wireIndex = -1;
            }
            return BlockResult::Overrun;
        }
        const int wire = qFromLittleEndian<quint16>(payload.constData() + offset);
        offset += 2;
        if (wireIndex) {
            *wireIndex = wire;
        }
        const auto it = variables.find(wire);
        if (it == variables.end()) {
            // The size of an unknown block can't be known, so the next block can't be found
            // either.
            return BlockResult::UnknownVariable;
        }
        const SystemVariable &variable = **it;
        // Sizes are checked when the metadata is taken; a negative one here would be a bug there.
        const qsizetype bytes = qsizetype(8) * std::max(variable.size, 0);
        // For a variable of size 3, 24 bytes must remain: a 45-byte payload (19 + 2 + 24) fits,
        // one of 44 leaves 23 and is an overrun.
        if (bytes > length - offset) {
            return BlockResult::Overrun;
        }
        if (variable.index != -1) {
            const int position = record.addVariable(variable.index, variable.size);
            // A run added earlier by another table entry of the same definition keeps its own
            // size; never write past it.
            if (position < 0 ||
                std::size_t(position) + std::size_t(variable.size) > record.values.size()) {
                return BlockResult::Overrun;
            }
            for (int i = 0; i < variable.size; ++i) {
                record.values[std::size_t(position + i)] =
                    readDouble(payload, static_cast<int>(offset) + 8 * i);
            }
        }
        // Skipped variables advance the offset too, or their values would be read as the next
        // index.
        offset += bytes;
    }
    return BlockResult::Ok;
}

// Values are written without a count, so each block must hold as many as the reader's table gives
// for its index.
QByteArray encodeRecord(const RecordHeader &header, const std::vector<RecordBlock> &blocks)
{
    QByteArray out;
    out.append(static_cast<char>(kRecordType));
    appendInt64(out, header.sentClockNs);
    appendInt64(out, header.recordClockNs);
    out.append(static_cast<char>(header.opmodeIndex & 0xff));
    out.append(static_cast<char>(header.settled ? 1 : 0));
    for (const RecordBlock &block : blocks) {
        char index[2];
        qToLittleEndian<quint16>(static_cast<quint16>(block.wireIndex), index);
        out.append(index, 2);
        for (double v : block.values) {
            appendDouble(out, v);
        }
    }
    return out;
}

} // namespace Spectrometer::KelmarProtocol
