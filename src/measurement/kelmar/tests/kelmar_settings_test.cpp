/*
 * Tests how the measurement cycle and the link settings are read from variant maps and lists. The
 * cycle parser is checked for its accepted entry forms and for the exact text of its errors,
 * against a fixed list of opmodes. The link parser is checked for which address key wins and for
 * what a second parse keeps or resets when keys are absent.
 */
#include "measurement/kelmar/kelmar_settings.h"

#include "support/error_message.h"
#include "support/qt_print.h"
#include "toval/errors.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Spectrometer;

// Only the third opmode is an offset mode, which lets the tests see that isOffset comes from this
// list and not from the cycle entry.
QVector<OpmodeInfo> opmodes()
{
    return {{0, QStringLiteral("ions"), false},
            {1, QStringLiteral("particles"), false},
            {2, QStringLiteral("offset"), true}};
}

TEST(ParseSequence, ReadsBothEntryForms)
{
    // One entry as a list and one as a map; durations are given in seconds, so 30 must come out as
    // 30'000'000 microseconds.
    const QVariantList list{QVariantList{"ions", 30},
                            QVariantMap{{"mode", "offset"}, {"duration", 10}}};
    const auto steps = parseSequence(list, opmodes());
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].opmode, QStringLiteral("ions"));
    EXPECT_EQ(steps[0].duration.total_microseconds(), 30'000'000);
    EXPECT_FALSE(steps[0].isOffset);
    EXPECT_EQ(steps[1].opmode, QStringLiteral("offset"));
    EXPECT_EQ(steps[1].duration.total_microseconds(), 10'000'000);
    EXPECT_TRUE(steps[1].isOffset);
}

TEST(ParseSequence, RefusesBadCycles)
{
    struct Case
    {
        const char *name;
        QVariantList list;
        const char *message;
    };
    // Lone entries are wrapped in QVariant because braces around a single QVariantList could copy
    // that list and lose one level of nesting. The negative step is paired with a longer one: 40 -
    // 10 leaves a total of 30, so the check of the total alone would let it pass.
    const Case cases[] = {
        {"three_elements",
         {QVariant(QVariantList{"ions", 30, 1})},
         "Measurement cycle entries must be in the form [mode name, duration]."},
        {"bare_number", {QVariant(5)}, "Bad measurement cycle definition."},
        {"bare_text", {QVariant("ions")}, "Bad measurement cycle definition."},
        {"unknown_opmode", {QVariant(QVariantList{"dust", 30})}, "Unknown opmode name: dust"},
        {"case_matters", {QVariant(QVariantList{"Ions", 30})}, "Unknown opmode name: Ions"},
        {"zero_total",
         {QVariant(QVariantList{"ions", 0})},
         "Total duration of measurement cycle is zero."},
        {"empty", {}, "Total duration of measurement cycle is zero."},
        {"negative_step",
         {QVariantList{"ions", 40}, QVariantList{"offset", -10}},
         "Negative duration -10 s for opmode offset in the measurement cycle."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            TestSupport::messageOf<ConfigurationError>([&] { parseSequence(c.list, opmodes()); }),
            QString::fromUtf8(c.message));
    }
}

TEST(ParseLinkSettings, AddressKeysAndWhatAbsentKeysKeep)
{
    struct Case
    {
        const char *name;
        QVariantMap configuration;
        QString address;
        int connectionType;
    };
    const Case cases[] = {
        {"address_wins",
         {{"serial_port", "a"}, {"serial_port_win", "b"}, {"address", "c"}},
         "c",
         KelmarLinkSettings::Tcp},
        {"windows_port_over_plain",
         {{"serial_port", "a"}, {"serial_port_win", "b"}},
         "b",
         KelmarLinkSettings::Tcp},
        {"plain_port", {{"serial_port", "a"}}, "a", KelmarLinkSettings::Tcp},
        {"none", {}, "", KelmarLinkSettings::Tcp},
        {"local",
         {{"connection_type", "local"}, {"address", "/run/k.sock"}},
         "/run/k.sock",
         KelmarLinkSettings::Local},
        {"local_in_capitals_is_tcp", {{"connection_type", "LOCAL"}}, "", KelmarLinkSettings::Tcp},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KelmarLinkSettings settings;
        // A leftover address shows that parsing without any address key empties it instead of
        // keeping it.
        settings.address = QStringLiteral("stale");
        parseLinkSettings(settings, c.configuration, opmodes());
        EXPECT_EQ(settings.address, c.address);
        EXPECT_EQ(settings.connectionType, c.connectionType);
    }

    KelmarLinkSettings settings;
    parseLinkSettings(settings,
                      {{"address", "h:1"},
                       {"auto_discover", false},
                       {"default_offset_duration", 30},
                       {"sequence", QVariantList{QVariant(QVariantList{"ions", 5})}}},
                      opmodes());
    // The second parse gets an empty map on the same object: the address is reset, while
    // discovery, offset duration (30 s, kept in microseconds) and sequence keep their values.
    parseLinkSettings(settings, {}, opmodes());
    EXPECT_EQ(settings.address, QString());
    EXPECT_FALSE(settings.autoDiscover);
    EXPECT_EQ(settings.defaultOffsetDurationUs, 30'000'000);
    EXPECT_EQ(settings.sequence.size(), 1u);
}

} // namespace
