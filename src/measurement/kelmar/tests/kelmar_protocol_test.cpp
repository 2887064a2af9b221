/*
 * Checks the binary form of a record: the header fields, and the blocks that follow it, each a
 * wire index with that variable's values. Payloads come from encodeRecord through one helper and
 * are then cut short or altered by hand, so reader and writer are tested against each other, and
 * one literal byte string pins the layout itself. A small table maps wire indexes to definition
 * variables and supplies the size of each block.
 */
#include "measurement/kelmar/kelmar_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace Spectrometer;
using namespace Spectrometer::KelmarProtocol;

// Builds a table entry; the size tells the reader how many values a block with this wire index
// holds.
std::shared_ptr<SystemVariable> variable(int index, int size)
{
    auto v = std::make_shared<SystemVariable>();
    v->index = index;
    v->size = size;
    return v;
}

// Wire 1: definition variable 4 of size 3; wire 2: definition variable 7 of size 1; wire 9: a
// variable the definition lacks (index -1) of size 2, skipped.
QHash<int, std::shared_ptr<SystemVariable>> table()
{
    return {{1, variable(4, 3)}, {2, variable(7, 1)}, {9, variable(-1, 2)}};
}

// The header values test the field types: a sent clock beyond 32 bits, a negative record clock,
// and an opmode index above 127, which a signed byte could not hold.
QByteArray withBlocks(const std::vector<RecordBlock> &blocks)
{
    RecordHeader header;
    header.sentClockNs = 5'000'000'123;
    header.recordClockNs = -7;
    header.opmodeIndex = 200;
    header.settled = true;
    return encodeRecord(header, blocks);
}

TEST(RecordHeader, ReadsLittleEndianFieldsAndSettledBit)
{
    QByteArray payload = withBlocks({});
    ASSERT_EQ(payload.size(), kRecordHeaderSize);
    // 0xfe has all bits set but the lowest, so settled must read false although the byte is not
    // zero.
    payload[18] = char(0xfe); // only bit 0 counts
    RecordHeader header;
    ASSERT_TRUE(readRecordHeader(payload, header));
    EXPECT_EQ(header.sentClockNs, 5'000'000'123);
    EXPECT_EQ(header.recordClockNs, -7);
    EXPECT_EQ(header.opmodeIndex, 200);
    EXPECT_FALSE(header.settled);
    // 0x81, then the sent clock 5000000123 = 0x12A05F27B little-endian.
    EXPECT_EQ(payload.mid(0, 6), QByteArray::fromHex("817bf2052a01"));
    // A header cut to a shorter length must be refused, up to one byte short of the full size.
    for (int size = 2; size < kRecordHeaderSize; ++size) {
        SCOPED_TRACE(size);
        EXPECT_FALSE(readRecordHeader(payload.left(size), header));
    }
}

struct BlockCase
{
    const char *name;
    QByteArray payload;
    BlockResult result;
    std::vector<double> values; // when Ok
    int wireIndex;              // when not Ok
};

std::vector<BlockCase> blockCases()
{
    const QByteArray full = withBlocks({{2, {0.5}}, {9, {8, 9}}, {1, {1, 2, 3}}});
    // One byte is less than a wire index needs, so no index can be reported and -1 is expected.
    QByteArray indexCut = full;
    indexCut.append('\x01');
    // The last block of `full` has three doubles, 24 bytes: cutting 1 byte breaks its last value,
    // and cutting 24 leaves just its index.
    return {
        {"no_blocks", withBlocks({}), BlockResult::Ok, {}, 0},
        {"three_values_in_order",
         withBlocks({{1, {1.5, -2, 3e9}}}),
         BlockResult::Ok,
         {1.5, -2, 3e9},
         0},
        {"unknown_definition_index_skipped", full, BlockResult::Ok, {0.5, 1, 2, 3}, 0},
        {"never_announced_index",
         withBlocks({{1, {1, 2, 3}}, {5, {1}}}),
         BlockResult::UnknownVariable,
         {},
         5},
        {"values_run_past_the_end", full.left(full.size() - 1), BlockResult::Overrun, {}, 1},
        {"block_cut_after_its_index", full.left(full.size() - 24), BlockResult::Overrun, {}, 1},
        {"half_an_index_at_the_end", indexCut, BlockResult::Overrun, {}, -1},
    };
}

class RecordBlocks : public ::testing::TestWithParam<BlockCase>
{
};

TEST_P(RecordBlocks, DecodesOrRefusesWithinThePayload)
{
    const BlockCase &c = GetParam();
    PackedRawRecord record;
    int wire = 0;
    EXPECT_EQ(readRecordBlocks(c.payload, table(), record, &wire), c.result);
    if (c.result == BlockResult::Ok) {
        EXPECT_EQ(record.values, c.values);
    } else {
        EXPECT_EQ(wire, c.wireIndex);
    }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RecordBlocks, ::testing::ValuesIn(blockCases()),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(RecordBlocks, PlacesEachVariableAtItsOwnPosition)
{
    PackedRawRecord record;
    ASSERT_EQ(readRecordBlocks(withBlocks({{2, {0.5}}, {1, {1, 2, 3}}}), table(), record),
              BlockResult::Ok);
    // Positions follow the order of the blocks in the payload, not the wire or definition indexes.
    EXPECT_EQ(record.variableIndex(7), 0);
    EXPECT_EQ(record.variableIndex(4), 1);
}

TEST(RecordBlocks, NeverWritesPastARunAddedWithAnotherSize)
{
    // Two table entries of one definition with different sizes: the second block must not
    // write its three values into the one-value run of the first.
    const QHash<int, std::shared_ptr<SystemVariable>> twoSizes{{1, variable(4, 1)},
                                                               {2, variable(4, 3)}};
    PackedRawRecord record;
    EXPECT_EQ(readRecordBlocks(withBlocks({{1, {0.5}}, {2, {1, 2, 3}}}), twoSizes, record),
              BlockResult::Overrun);
    // The value of the first block stays in the record; the refused block adds nothing.
    EXPECT_EQ(record.values.size(), 1u);
}

} // namespace
