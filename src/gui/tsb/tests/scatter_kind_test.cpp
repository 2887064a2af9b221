/*
 * Pins the mapping between a scatter type's number, key and title, read from number and from key,
 * and the fall back to None for input outside it.
 */
#include "gui/tsb/scatter/scatter_kind.h"

#include <gtest/gtest.h>

namespace {

using Tsb::scatterKind;
using Tsb::ScatterType;

// The keys are what window-setup files hold: a stored file names its kind by them.
TEST(ScatterKind, EachTypeHasItsWindowSetupKeyAndTitle)
{
    const struct
    {
        int number;
        ScatterType type;
        const char *key;
        const char *title;
    } kinds[] = {
        {0, ScatterType::Electrometer, "electrometer", "Electrometer"},
        {1, ScatterType::Variable, "parameter", "Record variable"},
        {2, ScatterType::Fraction, "fraction", "Concentration"},
        {3, ScatterType::SpectrumParameter, "spectrumparameter", "Inversion parameter"},
    };
    // Each row is followed from number to type to kind and from the key back to the type, so a
    // kind filed under the wrong type fails even if its texts are right.
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(Tsb::scatterTypeFromNumber(k.number), k.type);
        EXPECT_EQ(scatterKind(k.type).type(), k.type);
        EXPECT_EQ(scatterKind(k.type).key(), k.key);
        EXPECT_EQ(scatterKind(k.type).title(), k.title);
        EXPECT_EQ(Tsb::scatterTypeFromKey(QString::fromLatin1(k.key)), k.type);
    }
    // -1 and 4 lie just outside the valid 0 to 3. None has a kind of its own, so a lookup after a
    // bad number still yields a title.
    for (const int unknown : {-1, 4, 255}) {
        SCOPED_TRACE(unknown);
        const ScatterType type = Tsb::scatterTypeFromNumber(unknown);
        EXPECT_EQ(type, ScatterType::None);
        EXPECT_EQ(scatterKind(type).type(), ScatterType::None);
        EXPECT_TRUE(scatterKind(type).key().isEmpty());
        EXPECT_EQ(scatterKind(type).title(), "Options");
    }
    // Keys match exactly: "Fraction" differs from a valid key in case only, "spectrum parameter"
    // by one space.
    for (const char *key : {"", "Fraction", "spectrum parameter"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Tsb::scatterTypeFromKey(QString::fromLatin1(key)), ScatterType::None);
    }
}

} // namespace
