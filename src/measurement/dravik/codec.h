#pragma once

// Framing of the controller-board link: packets carry their payload between bytes of one running
// 8-bit sum that continues from packet to packet, and repeat that sum every 16 bytes of the frame.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace Dravik {

// Encoder and byte-at-a-time decoder of the link's packets. Each direction has its own running
// sum; this codec keeps the sender's sum in its encoder and mirrors the peer's in its decoder.
// Never throws: a format violation is result 2 with a text, after which the decoder restarts.
class PacketCodec final
{
public:
    enum DecodeResult
    {
        kNeedMore = 0,
        kPacketComplete = 1,
        kDecodeError = 2
    };

    // The whole frame for a payload of 1 to 65535 bytes; advances the encoder sum.
    QByteArray encode(const QByteArray &payload);
    // 0: more bytes needed; 1: the byte completed a packet (see payload()); 2: format error (see
    // errorText()), the decoder is back in its initial state with sum 0.
    int decode(std::uint8_t byte);

    // The packet being assembled, or after result 1 the completed packet's payload.
    const QByteArray &payload() const { return m_payload; }
    const QString &errorText() const { return m_errorText; }

    void resetEncoder();
    // Leaves the payload buffer and the error text alone.
    void resetDecoder();

    std::uint8_t encoderSum() const { return m_encoderSum; }
    std::uint8_t decoderSum() const { return m_decoderSum; }
    // 0 while awaiting a packet's begin byte, 1 to 4 inside a packet.
    std::uint16_t decoderState() const { return m_state; }

private:
    int fail(const QString &text);

    std::uint8_t m_encoderSum = 0;
    std::uint8_t m_decoderSum = 0;
    QByteArray m_payload;
    std::uint16_t m_state = 0;
    std::uint16_t m_byteCounter = 0; // bytes of the current packet so far, the begin byte being 1
    std::uint16_t m_length = 0;
    QString m_errorText;
};

} // namespace Dravik
