/*
 * Checks the two-byte-length framing of the instrument link from both ends. Encoded frames are
 * compared with literal bytes, then the encoder's output is fed to a FrameReader, either in pieces
 * of chosen sizes or from a QIODevice. In both paths a completed frame is taken before more input
 * is offered. The reader keeps a partial frame between calls, and isBetweenFrames() tells whether
 * any of one is held.
 */
#include "wire/frame.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QBuffer>

#include <vector>

namespace {

// Multiplying by 7, which is odd, runs through all 256 byte values before repeating, so a lost,
// doubled or shifted byte changes the payload.
QByteArray payloadOf(int size)
{
    QByteArray payload(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) {
        payload[i] = static_cast<char>(i * 7);
    }
    return payload;
}

TEST(FrameWriter, WritesBigEndianLengthThenPayload)
{
    // Literals holding a zero byte need the explicit length, as QByteArray would otherwise stop at
    // the first NUL.
    EXPECT_EQ(Wire::frameHeader(256), QByteArray("\x01\x00", 2));
    EXPECT_EQ(Wire::frameHeader(65535), QByteArray("\xff\xff"));
    EXPECT_EQ(*Wire::encodeFrame("{}"), QByteArray("\x00\x02{}", 4));
    EXPECT_EQ(*Wire::encodeFrame(QByteArray()), QByteArray("\x00\x00", 2));
    EXPECT_EQ(Wire::encodeFrame(payloadOf(65535))->size(), 65537);
    // 65535 is the largest length two bytes can hold; one byte more must be refused, not wrapped
    // to 0.
    EXPECT_FALSE(Wire::encodeFrame(payloadOf(65536)).has_value());
    EXPECT_FALSE(Wire::encodeFrame(payloadOf(70000)).has_value());
}

// The same stream of three frames (sizes 256, 0 and 3) cut into pieces in different ways.
struct ChunkCase
{
    const char *name;
    std::vector<int> pieces; // sizes of the pieces; the last one repeats to the end
};

// The stream is 258 + 2 + 5 = 265 bytes. With {3, 255, 2, 4} the first piece ends one byte into
// the payload, the second completes that frame, the third is the empty frame's header, and the
// fourth stops after "ab".
const ChunkCase kChunks[] = {
    {"whole_stream_at_once", {100000}},
    {"byte_by_byte", {1}},
    {"header_bytes_then_payload_in_three", {1, 1, 100, 100, 56, 1, 1, 1, 1, 3}},
    {"pieces_straddling_frames", {3, 255, 2, 4}},
};

class FrameChunks : public ::testing::TestWithParam<ChunkCase>
{
};

TEST_P(FrameChunks, ReassemblesEveryFrameOnce)
{
    const std::vector<QByteArray> payloads{payloadOf(256), QByteArray(), "abc"};
    QByteArray stream;
    for (const QByteArray &p : payloads) {
        stream += *Wire::encodeFrame(p);
    }

    Wire::FrameReader reader;
    std::vector<QByteArray> received;
    qsizetype offset = 0;
    std::size_t piece = 0;
    while (offset < stream.size()) {
        const auto &sizes = GetParam().pieces;
        // The index sticks at the last size, and the piece is cut to what is left of the stream.
        const qsizetype size =
            std::min<qsizetype>(sizes[std::min(piece++, sizes.size() - 1)], stream.size() - offset);
        qsizetype used = 0;
        while (used < size) {
            // feed() may take less than it is offered, so the rest of the piece goes in again once
            // the finished frame has been taken.
            used += reader.feed(stream.constData() + offset + used, size - used);
            if (reader.hasFrame()) {
                received.push_back(reader.takeFrame());
            }
        }
        offset += size;
    }
    // A zero-length frame completes with its header alone.
    EXPECT_EQ(received, payloads);
    EXPECT_TRUE(reader.isBetweenFrames());
}

INSTANTIATE_TEST_SUITE_P(Chunks, FrameChunks, ::testing::ValuesIn(kChunks),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(FrameReader, ReadsFromDeviceNoFurtherThanOneFrame)
{
    QByteArray stream = *Wire::encodeFrame("first") + *Wire::encodeFrame("second");
    stream.append('\x00'); // first byte of a third header
    QBuffer buffer(&stream);
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));

    Wire::FrameReader reader;
    ASSERT_TRUE(reader.readFrom(buffer));
    // Two header bytes and the five of "first" make 7.
    EXPECT_EQ(buffer.pos(), 7) << "bytes of the next frame stay in the device";
    EXPECT_EQ(reader.takeFrame(), QByteArray("first"));
    ASSERT_TRUE(reader.readFrom(buffer));
    EXPECT_EQ(reader.takeFrame(), QByteArray("second"));
    // The lone header byte is consumed but completes nothing, so the reader stays inside a frame
    // until reset() drops it.
    EXPECT_FALSE(reader.readFrom(buffer));
    EXPECT_FALSE(reader.isBetweenFrames());
    reader.reset();
    EXPECT_TRUE(reader.isBetweenFrames());
}

} // namespace
