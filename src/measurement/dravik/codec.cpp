/*
 * Builds whole frames and parses them a byte at a time: begin sum, length with its low byte first,
 * payload, end sum. Length and payload bytes enter the sum, sum bytes do not. Since a finished
 * packet leaves the sum standing for the next, both ends must process the same packets in the same
 * order or restart together.
 */
#include "measurement/dravik/codec.h"

namespace Dravik {

namespace {

// A checksum byte is inserted ahead of every payload byte that would land on such an offset.
constexpr int kInsertInterval = 16;

} // namespace

QByteArray PacketCodec::encode(const QByteArray &payload)
{
    const int n = payload.size();
    QByteArray out;
    // Enough for the four framing bytes plus one inserted sum per 15 payload bytes.
    out.reserve(n + n / 8 + 10);
    out.append(static_cast<char>(m_encoderSum));

    // A payload of 300 bytes goes out as 44, then 1; the decoder rebuilds 44 + 256 * 1.
    const auto low = static_cast<std::uint8_t>(n & 0xFF);
    const auto high = static_cast<std::uint8_t>((n >> 8) & 0xFF);
    m_encoderSum = static_cast<std::uint8_t>(m_encoderSum + low);
    out.append(static_cast<char>(low));
    m_encoderSum = static_cast<std::uint8_t>(m_encoderSum + high);
    out.append(static_cast<char>(high));

    for (const char c : payload) {
        // Tested only ahead of a payload byte: 13 of them fill offsets 3 to 15, and offset 16 then
        // holds just the end sum.
        if (out.size() % kInsertInterval == 0) {
            out.append(static_cast<char>(m_encoderSum));
        }
        m_encoderSum = static_cast<std::uint8_t>(m_encoderSum + static_cast<std::uint8_t>(c));
        out.append(c);
    }
    out.append(static_cast<char>(m_encoderSum));
    return out;
}

int PacketCodec::decode(std::uint8_t byte)
{
    ++m_byteCounter;
    switch (m_state) {
    case 0:
        m_payload.clear();
        m_length = 0;
        if (byte != m_decoderSum) {
            return fail(QStringLiteral("Bad packet begin checksum"));
        }
        m_state = 1;
        m_byteCounter = 1;
        return kNeedMore;
    case 1:
        m_length = byte;
        m_decoderSum = static_cast<std::uint8_t>(m_decoderSum + byte);
        m_state = 2;
        return kNeedMore;
    case 2:
        m_length = static_cast<std::uint16_t>(m_length + 256 * byte);
        // Refused here because state 3 stores a byte before it compares the count.
        if (m_length == 0) {
            return fail(QStringLiteral("Invalid packet size"));
        }
        m_decoderSum = static_cast<std::uint8_t>(m_decoderSum + byte);
        m_payload.clear();
        m_payload.reserve(m_length);
        m_state = 3;
        return kNeedMore;
    case 3:
        // Counter minus one is the byte's offset in the frame. In long packets the counter wraps
        // at 65536, a multiple of 16, so the remainder stays right.
        if (static_cast<std::uint16_t>(m_byteCounter - 1) % kInsertInterval == 0) {
            if (byte == m_decoderSum) {
                return kNeedMore;
            }
            return fail(QStringLiteral(
                            "Bad checksum at byte %1 (%2 instead of %3), received %4 of %5 bytes")
                            .arg(static_cast<int>(m_byteCounter))
                            .arg(static_cast<int>(byte))
                            .arg(static_cast<int>(m_decoderSum))
                            .arg(m_payload.size())
                            .arg(static_cast<int>(m_length)));
        }
        m_payload.append(static_cast<char>(byte));
        m_decoderSum = static_cast<std::uint8_t>(m_decoderSum + byte);
        // Switching at once makes the next byte the end sum, even at a multiple of 16.
        if (m_payload.size() >= m_length) {
            m_state = 4;
        }
        return kNeedMore;
    case 4:
        if (byte != m_decoderSum) {
            return fail(QStringLiteral("Bad packet end checksum"));
        }
        // The sum is kept for the next begin byte, and the payload stays readable until that byte
        // arrives.
        m_state = 0;
        return kPacketComplete;
    default:
        return fail(QStringLiteral("Invalid decoder state"));
    }
}

void PacketCodec::resetEncoder()
{
    m_encoderSum = 0;
}

void PacketCodec::resetDecoder()
{
    m_decoderSum = 0;
    m_state = 0;
    m_byteCounter = 0;
    m_length = 0;
}

int PacketCodec::fail(const QString &text)
{
    m_errorText = text;
    resetDecoder();
    return kDecodeError;
}

} // namespace Dravik
