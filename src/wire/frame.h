#pragma once

// Frames of a 16-bit big-endian payload length followed by the payload, as both the instrument
// link and the remote sessions carry them.

#include <QByteArray>

#include <optional>

class QIODevice;

namespace Wire {

constexpr int kMaxFramePayload = 65535;

// Header and payload in one buffer; nothing when the payload is longer than kMaxFramePayload.
std::optional<QByteArray> encodeFrame(const QByteArray &payload);

// The 2-byte header of a payload of `size` bytes (0..kMaxFramePayload).
QByteArray frameHeader(int size);

// Reassembles frames from bytes that arrive in pieces of any size. It never reads past the end of
// the frame being received, so a caller may stop after any frame (close the stream, stop reading)
// without losing bytes that belong to the next one.
class FrameReader final
{
public:
    // Takes bytes up to the end of the current frame and returns how many it took (0 when a
    // complete frame is waiting to be taken).
    qsizetype feed(const char *data, qsizetype size);

    // Reads from the device at most up to the end of the current frame; true when a complete
    // frame is waiting. Call again after takeFrame while device->bytesAvailable() > 0.
    bool readFrom(QIODevice &device);

    [[nodiscard]] bool hasFrame() const { return m_complete; }
    // The complete payload; the reader then waits for the next header.
    QByteArray takeFrame();
    // True when no byte of a next frame has been received (nothing partial is held).
    [[nodiscard]] bool isBetweenFrames() const { return !m_complete && m_headerFill == 0; }
    void reset();

private:
    char m_header[2] = {0, 0};
    int m_headerFill = 0; // header bytes received; 2 once the length is known
    QByteArray m_payload; // sized to the announced length once the header is complete
    int m_payloadFill = 0;
    bool m_complete = false;
};

} // namespace Wire
