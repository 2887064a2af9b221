#include "measurement/dravik/codec.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <vector>

namespace {

using Dravik::PacketCodec;

// Feeds every byte and returns the decoder's result for each.
std::vector<int> feed(PacketCodec &codec, const QByteArray &bytes)
{
    std::vector<int> results;
    for (const char c : bytes) {
        results.push_back(codec.decode(static_cast<std::uint8_t>(c)));
    }
    return results;
}

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

TEST(PacketCodec, EncodesPingAndChainsTheSumIntoTheNextPacket)
{
    PacketCodec codec;
    EXPECT_EQ(codec.encode("PING").toHex(), QByteArray("00040050494e4732"));
    EXPECT_EQ(static_cast<std::uint8_t>(codec.encode("PING").at(0)), 0x32);
}

TEST(PacketCodec, DecodesPongAfterSevenBytesAndKeepsItsSum)
{
    PacketCodec codec;
    const std::vector<int> results = feed(codec, hex("000400504f4e4738"));
    EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(codec.payload(), QByteArray("PONG"));
    EXPECT_EQ(codec.decoderSum(), 0x38);
}

// Payloads of n bytes 0x01 from sum 0: the sum after the length is n, then grows by one per byte.
struct FrameCase
{
    const char *name;
    int payloadBytes;
    const char *frame; // worked by hand
};

const FrameCase kFrames[] = {
    // 13 bytes end at offset 15: the end byte (13 + 13 = 26) follows at offset 16, nothing
    // inserted.
    {"thirteen_bytes_no_insert", 13,
     "000d00"
     "01010101010101010101010101"
     "1a"},
    // The 14th byte would land on offset 16: the sum 14 + 13 = 27 is inserted ahead of it.
    {"fourteen_bytes_one_insert", 14,
     "000e00"
     "01010101010101010101010101"
     "1b"
     "01"
     "1c"},
    // 20 bytes: 13, the inserted 20 + 13 = 33, the other 7, the end 40 at offset 24.
    {"twenty_bytes_one_insert", 20,
     "001400"
     "01010101010101010101010101"
     "21"
     "01010101010101"
     "28"},
};

class FrameLayout : public ::testing::TestWithParam<FrameCase>
{
};

TEST_P(FrameLayout, InsertsTheRunningSumAheadOfEveryBytePastSixteen)
{
    const FrameCase &c = GetParam();
    const QByteArray payload(c.payloadBytes, '\x01');
    PacketCodec encoder;
    const QByteArray frame = encoder.encode(payload);
    EXPECT_EQ(frame.toHex(), QByteArray(c.frame));

    PacketCodec decoder;
    const std::vector<int> results = feed(decoder, frame);
    EXPECT_EQ(results.back(), 1);
    EXPECT_EQ(decoder.payload(), payload);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameLayout, ::testing::ValuesIn(kFrames),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PacketCodec, RoundTripsChainedPacketsOfEveryLengthClass)
{
    // 65535 bytes make a frame longer than the 16-bit byte counter, which must wrap consistently.
    const std::vector<int> lengths = {1, 15, 16, 17, 29, 30, 31, 255, 256, 1000, 65535};
    PacketCodec sender;
    PacketCodec receiver;
    for (const int length : lengths) {
        SCOPED_TRACE(length);
        QByteArray payload(length, '\0');
        for (int i = 0; i < length; ++i) {
            payload[i] = static_cast<char>((i * 37 + length) & 0xFF);
        }
        const QByteArray frame = sender.encode(payload);
        EXPECT_EQ(static_cast<std::uint8_t>(frame.at(0)), receiver.decoderSum());
        const std::vector<int> results = feed(receiver, frame);
        ASSERT_EQ(results.back(), 1);
        EXPECT_EQ(std::count(results.begin(), results.end(), 0), frame.size() - 1);
        EXPECT_EQ(receiver.payload(), payload);
        EXPECT_EQ(receiver.decoderSum(), sender.encoderSum());
    }
}

struct ErrorCase
{
    const char *name;
    const char *bytes; // the last byte is the one that violates the format
    const char *text;
};

const ErrorCase kErrors[] = {
    {"begin_byte_not_the_sum", "01", "Bad packet begin checksum"},
    {"zero_length", "000000", "Invalid packet size"},
    // Announces 40 bytes; after 13 bytes of 0x01 the sum is 0x28 + 13 = 53, and 54 arrives.
    {"wrong_inserted_sum",
     "002800"
     "01010101010101010101010101"
     "36",
     "Bad checksum at byte 17 (54 instead of 53), received 13 of 40 bytes"},
    {"wrong_end_byte", "000400504f4e4739", "Bad packet end checksum"},
};

class DecoderErrors : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(DecoderErrors, ReportsTheTextAndRestartsFromSumZero)
{
    const ErrorCase &c = GetParam();
    PacketCodec codec;
    const std::vector<int> results = feed(codec, hex(c.bytes));
    EXPECT_EQ(results.back(), 2);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), int(results.size()) - 1);
    EXPECT_EQ(codec.errorText(), QString::fromLatin1(c.text));
    EXPECT_EQ(codec.decoderSum(), 0);

    // Nothing of the broken packet counts: a packet beginning with 0 is read next.
    EXPECT_EQ(feed(codec, hex("000400504f4e4738")).back(), 1);
    EXPECT_EQ(codec.payload(), QByteArray("PONG"));
}

INSTANTIATE_TEST_SUITE_P(Errors, DecoderErrors, ::testing::ValuesIn(kErrors),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(PacketCodec, RefusesANonZeroBeginByteAfterAnError)
{
    PacketCodec codec;
    feed(codec, hex("000400504f4e4738"));
    EXPECT_EQ(codec.decode(0x37), 2); // the next packet should begin with 38
    EXPECT_EQ(codec.decode(0x38), 2);
    EXPECT_EQ(codec.errorText(), QStringLiteral("Bad packet begin checksum"));
    EXPECT_EQ(codec.decode(0x00), 0);
}

TEST(PacketCodec, ResetsEncoderAndDecoderIndependently)
{
    PacketCodec codec;
    codec.encode("PING");
    feed(codec, hex("000400504f4e4738"));
    feed(codec, hex("01")); // an error: decoder back to 0, text set

    codec.resetEncoder();
    EXPECT_EQ(codec.encoderSum(), 0);
    EXPECT_EQ(codec.errorText(), QStringLiteral("Bad packet begin checksum"));

    feed(codec, hex("000400504f4e4738"));
    codec.encode("PING");
    codec.resetDecoder();
    EXPECT_EQ(codec.decoderSum(), 0);
    EXPECT_EQ(codec.encoderSum(), 0x32);
    EXPECT_EQ(codec.payload(), QByteArray("PONG")); // the buffer is left alone
    EXPECT_EQ(codec.decode(0x00), 0);
}

TEST(PacketCodec, AbandonsAPartialPacketOnResetDecoder)
{
    PacketCodec codec;
    feed(codec, hex("00040050")); // half a packet
    codec.resetDecoder();
    EXPECT_EQ(feed(codec, hex("000400504f4e4738")).back(), 1);
}

} // namespace
