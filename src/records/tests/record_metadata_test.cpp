/*
 * Checks the lookups of the record metadata and its default values. The opmode and variant lookups
 * take an index and give an empty entry with index -1 when it lies outside the list. The parameter
 * lookup goes the other way, from name to position, with -1 for an unknown name. The fixture fills
 * the lists anew for each of its tests, so a test may change them.
 */
#include "records/record_metadata.h"

#include <gtest/gtest.h>

#include <QPair>

namespace Spectrometer {
namespace {

class RecordMetadataLookup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_metadata.opmodes = {{0, QStringLiteral("ions"), false},
                              {1, QStringLiteral("offset"), true}};
        m_metadata.variants = {
            {true, false, 0, QStringLiteral("raw"), QStringLiteral("Raw records")},
            {false, true, 1, QStringLiteral("block"), QStringLiteral("Block average records")}};
        for (const char *name : {"flow", "temperature"}) {
            auto variable = std::make_shared<SystemVariable>();
            variable->name = QString::fromLatin1(name);
            // The size is read before the append, so index equals the position the variable is
            // about to take: flow gets 0 and temperature 1.
            variable->index = m_metadata.parameters.size();
            m_metadata.parameters.append(variable);
        }
    }

    RecordMetadata m_metadata;
};

TEST_F(RecordMetadataLookup, OpmodeInsideTheListIsTheEntry)
{
    const OpmodeInfo offset = m_metadata.opmode(1);
    EXPECT_EQ(offset.index, 1);
    EXPECT_EQ(offset.name, QStringLiteral("offset"));
    EXPECT_TRUE(offset.isOffset);
}

TEST_F(RecordMetadataLookup, OpmodeOutsideTheListIsAnEmptyEntry)
{
    // With two entries the valid indexes are 0 and 1, so -1 and 2 are the nearest ones outside on
    // either side.
    for (int index : {-1, 2, 1000}) {
        SCOPED_TRACE(index);
        const OpmodeInfo info = m_metadata.opmode(index);
        EXPECT_EQ(info.index, -1);
        EXPECT_TRUE(info.name.isEmpty());
        EXPECT_FALSE(info.isOffset);
    }
}

TEST_F(RecordMetadataLookup, VariantOutsideTheListHasNoFlags)
{
    EXPECT_EQ(m_metadata.variant(1).name, QStringLiteral("block"));
    EXPECT_TRUE(m_metadata.variant(1).block);

    for (int index : {-1, 2}) {
        SCOPED_TRACE(index);
        const DataprocVariant variant = m_metadata.variant(index);
        EXPECT_EQ(variant.index, -1);
        EXPECT_FALSE(variant.raw);
        EXPECT_FALSE(variant.block);
        EXPECT_TRUE(variant.name.isEmpty());
    }
}

TEST_F(RecordMetadataLookup, ParameterIndexIsThePositionOrMinusOne)
{
    EXPECT_EQ(m_metadata.parameterIndex(QStringLiteral("temperature")), 1);
    EXPECT_EQ(m_metadata.parameterIndex(QStringLiteral("flow")), 0);
    EXPECT_EQ(m_metadata.parameterIndex(QStringLiteral("pressure")), -1);

    // The null entry moves flow to position 1 while its own index field stays 0. The expected 1
    // shows that the lookup counts positions rather than reading that field, and that it must pass
    // over null entries without dereferencing them.
    m_metadata.parameters.prepend(nullptr);
    EXPECT_EQ(m_metadata.parameterIndex(QStringLiteral("flow")), 1);
}

TEST(RecordMetadata, StartsEmptyAndPartsHaveTheirDefaults)
{
    const RecordMetadata metadata;
    EXPECT_TRUE(metadata.instrumentConfiguration.isEmpty());
    EXPECT_EQ(metadata.totalElectrometers, 0);
    EXPECT_TRUE(metadata.electrometerNames.isEmpty());
    EXPECT_TRUE(metadata.parameters.isEmpty());
    EXPECT_TRUE(metadata.opmodes.isEmpty());
    EXPECT_TRUE(metadata.electrometerGroups.isEmpty());
    EXPECT_TRUE(metadata.variants.isEmpty());

    const SystemVariable variable;
    EXPECT_EQ(variable.index, 0);
    EXPECT_EQ(variable.size, 1);
    EXPECT_EQ(OpmodeInfo().index, -1);
}

} // namespace
} // namespace Spectrometer
