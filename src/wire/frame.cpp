/*
 * Builds length-prefixed frames and reassembles them from partial input. Both feed and readFrom
 * advance the same header and payload counters, so one can finish a frame the other began. Once a
 * frame is complete, neither takes more bytes until takeFrame or reset clears that state.
 */
#include "wire/frame.h"

#include <QIODevice>

#include <algorithm>

namespace Wire {

QByteArray frameHeader(int size)
{
    // A size of 300 (0x012c) becomes the bytes 0x01 and 0x2c; bits above the sixteenth are
    // dropped, so encodeFrame checks the limit first.
    QByteArray header(2, Qt::Uninitialized);
    header[0] = static_cast<char>((size >> 8) & 0xff);
    header[1] = static_cast<char>(size & 0xff);
    return header;
}

std::optional<QByteArray> encodeFrame(const QByteArray &payload)
{
    if (payload.size() > kMaxFramePayload) {
        return std::nullopt;
    }
    QByteArray frame = frameHeader(payload.size());
    frame.append(payload);
    return frame;
}

qsizetype FrameReader::feed(const char *data, qsizetype size)
{
    qsizetype taken = 0;
    while (!m_complete && taken < size) {
        if (m_headerFill < 2) {
            m_header[m_headerFill++] = data[taken++];
            if (m_headerFill == 2) {
                // Plain char may be signed; without the casts a byte such as 0x80 would turn the
                // length negative.
                const int length = (static_cast<unsigned char>(m_header[0]) << 8) |
                                   static_cast<unsigned char>(m_header[1]);
                m_payload.resize(length);
                m_payloadFill = 0;
                // An empty payload completes here, as no later byte would do it.
                m_complete = length == 0;
            }
            continue;
        }
        const qsizetype count = std::min<qsizetype>(size - taken, m_payload.size() - m_payloadFill);
        std::copy_n(data + taken, count, m_payload.data() + m_payloadFill);
        m_payloadFill += static_cast<int>(count);
        taken += count;
        m_complete = m_payloadFill == m_payload.size();
    }
    return taken;
}

bool FrameReader::readFrom(QIODevice &device)
{
    while (!m_complete && device.bytesAvailable() > 0) {
        char header[2];
        if (m_headerFill < 2) {
            // Asks only for the missing header bytes, so no payload byte lands in the header
            // buffer.
            const qint64 n = device.read(header, 2 - m_headerFill);
            if (n <= 0) {
                break;
            }
            feed(header, n);
            continue;
        }
        const qint64 wanted = m_payload.size() - m_payloadFill;
        const qint64 n = device.read(m_payload.data() + m_payloadFill, wanted);
        if (n <= 0) {
            break;
        }
        m_payloadFill += static_cast<int>(n);
        m_complete = m_payloadFill == m_payload.size();
    }
    return m_complete;
}

QByteArray FrameReader::takeFrame()
{
    QByteArray payload;
    // Without a complete frame the result is empty, just as for a zero-length frame; hasFrame
    // tells them apart.
    if (m_complete) {
        payload.swap(m_payload);
        reset();
    }
    return payload;
}

void FrameReader::reset()
{
    m_headerFill = 0;
    m_payload.clear();
    m_payloadFill = 0;
    m_complete = false;
}

} // namespace Wire
