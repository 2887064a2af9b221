#include "gui/tsb/scatter/scatter_kind.h"

#include <gtest/gtest.h>

namespace {

using Tsb::scatterKind;
using Tsb::scatterTypeFromKey;

// The keys are what window-setup files hold: a stored file names its kind by them.
TEST(ScatterKind, EachTypeHasItsWindowSetupKeyAndTitle)
{
    const struct
    {
        int type;
        const char *key;
        const char *title;
    } kinds[] = {
        {0, "electrometer", "Electrometer"},
        {1, "parameter", "Record variable"},
        {2, "fraction", "Concentration"},
        {3, "spectrumparameter", "Inversion parameter"},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(scatterKind(k.type).type(), k.type);
        EXPECT_EQ(scatterKind(k.type).key(), k.key);
        EXPECT_EQ(scatterKind(k.type).title(), k.title);
        EXPECT_EQ(scatterTypeFromKey(QString::fromLatin1(k.key)), k.type);
    }
    for (const int unknown : {-1, 4, 255}) {
        SCOPED_TRACE(unknown);
        EXPECT_EQ(scatterKind(unknown).type(), -1);
        EXPECT_TRUE(scatterKind(unknown).key().isEmpty());
        EXPECT_EQ(scatterKind(unknown).title(), "Options");
    }
    for (const char *key : {"", "Fraction", "spectrum parameter"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(scatterTypeFromKey(QString::fromLatin1(key)), -1);
    }
}

} // namespace
