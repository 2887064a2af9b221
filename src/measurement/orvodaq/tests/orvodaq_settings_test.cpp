/*
 * Checks how OrvoDaqSettings turns Qt variants into typed fields, either a whole map through
 * parseConfiguration() or a bare list through parseSequence(). Tests that parse begin with
 * withOpmodes(), because sequence steps are looked up by opmode name and an unknown name is an
 * error. Two parameterised suites cover the scalar keys and the refused sequences; a refusal is a
 * ConfigurationError with an exact text and must leave the earlier sequence in place. The closing
 * tests fix what a failed parse leaves behind and that copied settings share no state.
 */
#include "measurement/orvodaq/orvodaq_settings.h"

#include "toval/errors.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include "support/error_message.h"
#include "support/qt_print.h"

using namespace Spectrometer;

namespace {

// The indices run from 0 to 2 in list order, and i == 2 sets the flag for "offset" alone.
// ListStepsTakeTheOpmodesOffsetFlag relies on that flag, so a new name has to go in without moving
// "offset" from third place, or the condition must change with it.
OrvoDaqSettings withOpmodes()
{
    OrvoDaqSettings settings;
    const QStringList names = {QStringLiteral("ions"), QStringLiteral("particles"),
                               QStringLiteral("offset")};
    for (int i = 0; i < names.size(); ++i) {
        settings.opmodes.insert(names.at(i), OpmodeInfo{i, names.at(i), i == 2});
    }
    return settings;
}

// Builds the list form of a step, [name, seconds]. The duration is a QVariant so that a case can
// pass something other than an int.
QVariantList pair(const char *opmode, const QVariant &seconds)
{
    return QVariantList{QString::fromLatin1(opmode), seconds};
}

// Builds the map form of the same step, which differs from the list form in more than its shape:
// MapStepsAreNeverOffsetSteps shows that it ignores the opmode's offset flag.
QVariantMap mapStep(const char *opmode, int seconds)
{
    return QVariantMap{{QStringLiteral("mode"), QString::fromLatin1(opmode)},
                       {QStringLiteral("duration"), seconds}};
}

} // namespace

TEST(OrvoDaqSettings, HasItsDefaults)
{
    const OrvoDaqSettings s;
    EXPECT_EQ(s.generation, -1);
    // NaN is unequal to itself, so EXPECT_EQ could not check this default.
    EXPECT_TRUE(std::isnan(s.tickFrequency));
    EXPECT_EQ(s.ticksParameter, -1);
    EXPECT_EQ(s.timeParameter, -1);
    EXPECT_EQ(s.reconnectIntervalUs, 1'000'000);
    // Fields ending in Us count microseconds: this one is 1200 s, or 20 minutes.
    EXPECT_EQ(s.offsetAlarmUs, 1'200'000'000);
    EXPECT_EQ(s.resetBlankingTimeUs, 10'000'000);
    EXPECT_EQ(s.resetThreshold, 3.0);
    EXPECT_EQ(s.defaultOffsetDurationUs, 20'000'000);
    EXPECT_EQ(s.simulatedPeriodMs, 100);
    EXPECT_FALSE(s.simulate);
    // isNull() is stricter than isEmpty(): a default of "" would fail here.
    EXPECT_TRUE(s.stateFile.isNull());
    EXPECT_TRUE(s.sequence.empty());
    EXPECT_EQ(s.timePadding, 0);
}

// Holds one input map and the four fields expected after it. A case also spells out the fields its
// map does not name, so a key that spills over into another field makes it fail.
struct ConfigurationCase
{
    const char *name;
    QVariantMap map;
    QString serialPort;
    std::int64_t offsetAlarmUs;
    std::int64_t defaultOffsetDurationUs;
    int simulatedPeriodMs;
};

class ParseConfiguration : public ::testing::TestWithParam<ConfigurationCase>
{
};

TEST_P(ParseConfiguration, SetsFieldsFromKeys)
{
    const ConfigurationCase &c = GetParam();
    OrvoDaqSettings s = withOpmodes();
    s.parseConfiguration(c.map);
    EXPECT_EQ(s.serialPort, c.serialPort);
    EXPECT_EQ(s.offsetAlarmUs, c.offsetAlarmUs);
    EXPECT_EQ(s.defaultOffsetDurationUs, c.defaultOffsetDurationUs);
    EXPECT_EQ(s.simulatedPeriodMs, c.simulatedPeriodMs);
    // None of the cases has a "sequence" key, so parsing must finish without one and without the
    // error an empty sequence would give.
    EXPECT_TRUE(s.sequence.empty());
}

// Neither name has the Windows form. That is why kOtherPort under "serial_port_win" replaces kPort
// below, while "COM3" in the same place is passed over.
const QString kPort = QStringLiteral("/dev/ttyUSB0");
const QString kOtherPort = QStringLiteral("/dev/ttyS1");

// Durations are given in seconds and kept in microseconds: 600 becomes 600'000'000 and the text
// "45" becomes 45'000'000. The simulated period stays in milliseconds but is held between 10 and
// 60'000, so "fast", which counts as 0, ends at 10. The case name becomes part of the test name
// and must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParseConfiguration,
    ::testing::Values(
        ConfigurationCase{
            "empty_map_keeps_defaults", {}, QString(), 1'200'000'000, 20'000'000, 100},
        ConfigurationCase{"serial_port",
                          {{QStringLiteral("serial_port"), kPort}},
                          kPort,
                          1'200'000'000,
                          20'000'000,
                          100},
        ConfigurationCase{"serial_port_win_wins",
                          {{QStringLiteral("serial_port"), kPort},
                           {QStringLiteral("serial_port_win"), kOtherPort}},
                          kOtherPort,
                          1'200'000'000,
                          20'000'000,
                          100},
        ConfigurationCase{"com_port_skipped_beside_serial_port",
                          {{QStringLiteral("serial_port"), kPort},
                           {QStringLiteral("serial_port_win"), QStringLiteral("COM3")}},
                          kPort,
                          1'200'000'000,
                          20'000'000,
                          100},
        ConfigurationCase{"com_port_taken_alone",
                          {{QStringLiteral("serial_port_win"), QStringLiteral("com12")}},
                          QStringLiteral("com12"),
                          1'200'000'000,
                          20'000'000,
                          100},
        ConfigurationCase{"durations_in_seconds",
                          {{QStringLiteral("offset_alarm"), 600},
                           {QStringLiteral("default_offset_duration"), 30}},
                          QString(),
                          600'000'000,
                          30'000'000,
                          100},
        ConfigurationCase{"numbers_as_text",
                          {{QStringLiteral("default_offset_duration"), QStringLiteral("45")},
                           {QStringLiteral("simulated_period"), QStringLiteral("250")}},
                          QString(),
                          1'200'000'000,
                          45'000'000,
                          250},
        ConfigurationCase{"text_that_is_no_number_gives_zero",
                          {{QStringLiteral("default_offset_duration"), QStringLiteral("soon")}},
                          QString(),
                          1'200'000'000,
                          0,
                          100},
        // A period of 0 would make zero intervals; the least pace is 10 ms.
        ConfigurationCase{"unusable_simulated_period_gets_minimum",
                          {{QStringLiteral("simulated_period"), QStringLiteral("fast")}},
                          QString(),
                          1'200'000'000,
                          20'000'000,
                          10},
        ConfigurationCase{"huge_simulated_period_gets_maximum",
                          {{QStringLiteral("simulated_period"), 10'000'000}},
                          QString(),
                          1'200'000'000,
                          20'000'000,
                          60'000},
        ConfigurationCase{"other_keys_ignored",
                          {{QStringLiteral("colour"), QStringLiteral("red")}},
                          QString(),
                          1'200'000'000,
                          20'000'000,
                          100}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(OrvoDaqSettings, WindowsPortNames)
{
    EXPECT_TRUE(isWindowsPortName(QStringLiteral("COM1")));
    EXPECT_TRUE(isWindowsPortName(QStringLiteral("com10")));
    // With the C++ escapes undone this is \\.\COM10, the device form Windows needs for ports above
    // COM9.
    EXPECT_TRUE(isWindowsPortName(QStringLiteral("\\\\.\\COM10")));
    EXPECT_FALSE(isWindowsPortName(QStringLiteral("/dev/ttyUSB0")));
    // The prefix alone is not enough, a number has to follow; the next line shows that it must not
    // stand behind a folder either.
    EXPECT_FALSE(isWindowsPortName(QStringLiteral("COMX")));
    EXPECT_FALSE(isWindowsPortName(QStringLiteral("/dev/COM1")));
}

TEST(OrvoDaqSettings, ListStepsTakeTheOpmodesOffsetFlag)
{
    OrvoDaqSettings s = withOpmodes();
    s.parseSequence({pair("ions", 120), pair("offset", 60)});
    // An ASSERT, because the lines below index the sequence and would read past its end if a step
    // were missing.
    ASSERT_EQ(s.sequence.size(), 2u);
    EXPECT_EQ(s.sequence[0].opmode, QStringLiteral("ions"));
    EXPECT_EQ(s.sequence[0].duration.total_microseconds(), 120'000'000);
    EXPECT_FALSE(s.sequence[0].isOffset);
    EXPECT_EQ(s.sequence[1].opmode, QStringLiteral("offset"));
    EXPECT_EQ(s.sequence[1].duration.total_microseconds(), 60'000'000);
    EXPECT_TRUE(s.sequence[1].isOffset);
}

// Goes through the "sequence" key of parseConfiguration(). Its second step names the very opmode
// that withOpmodes() flags as offset, and isOffset must still be false.
TEST(OrvoDaqSettings, MapStepsAreNeverOffsetSteps)
{
    OrvoDaqSettings s = withOpmodes();
    s.parseConfiguration(
        {{QStringLiteral("sequence"), QVariantList{mapStep("ions", 120), mapStep("offset", 60)}}});
    ASSERT_EQ(s.sequence.size(), 2u);
    EXPECT_EQ(s.sequence[1].opmode, QStringLiteral("offset"));
    EXPECT_EQ(s.sequence[1].duration.total_microseconds(), 60'000'000);
    EXPECT_FALSE(s.sequence[1].isOffset);
}

struct SequenceErrorCase
{
    const char *name;
    QVariantList sequence;
    QString message;
};

class SequenceErrors : public ::testing::TestWithParam<SequenceErrorCase>
{
};

// A valid one-step sequence is parsed first, so that a refused list has something to destroy. An
// implementation that clears or fills the member before all checks are done fails the size check
// at the end.
TEST_P(SequenceErrors, AreRefusedKeepingTheOldSequence)
{
    const SequenceErrorCase &c = GetParam();
    OrvoDaqSettings s = withOpmodes();
    // The explicit QVariant keeps the pair nested. Without it, braces around a single QVariantList
    // may copy that list, giving two loose entries instead of one step.
    s.parseSequence(QVariantList{QVariant(pair("ions", 10))});
    EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { s.parseSequence(c.sequence); }),
              c.message);
    ASSERT_EQ(s.sequence.size(), 1u);
    EXPECT_EQ(s.sequence[0].opmode, QStringLiteral("ions"));
}

const QString kZero = QStringLiteral("Total duration of measurement cycle is zero.");

// The negative cases also fix the order of the checks: 10 and -10 add up to zero, yet the expected
// text is the one about the step, so steps are judged before the total.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceErrors,
    ::testing::Values(
        SequenceErrorCase{"one_element_entry",
                          {QVariant(QVariantList{QStringLiteral("ions")})},
                          QStringLiteral("Measurement cycle entries must be in the form [mode "
                                         "name, duration].")},
        SequenceErrorCase{
            "number_entry", {QVariant(5)}, QStringLiteral("Bad measurement cycle definition.")},
        SequenceErrorCase{"unknown_opmode_in_list",
                          {QVariant(pair("dust", 10))},
                          QStringLiteral("Unknown opmode name: dust")},
        SequenceErrorCase{"unknown_opmode_in_map",
                          {QVariant(mapStep("dust", 10))},
                          QStringLiteral("Unknown opmode name: dust")},
        SequenceErrorCase{"empty_list", {}, kZero},
        SequenceErrorCase{
            "all_zero", {QVariant(pair("ions", 0)), QVariant(pair("offset", 0))}, kZero},
        // A negative step would run the schedule backwards, even when the total is positive.
        SequenceErrorCase{"negative_step_summing_to_zero",
                          {QVariant(pair("ions", 10)), QVariant(pair("particles", -10))},
                          QStringLiteral("Invalid duration of measurement cycle step particles.")},
        SequenceErrorCase{"negative_step_with_positive_total",
                          {QVariant(pair("ions", 10)), QVariant(pair("particles", -5))},
                          QStringLiteral("Invalid duration of measurement cycle step particles.")}),
    [](const auto &p) { return std::string(p.param.name); });

// A QVariantMap is sorted by key and puts "sequence" ahead of "serial_port". The port is set all
// the same when the exception leaves, so the order in which keys are applied is the parser's own
// and not that of the map.
TEST(OrvoDaqSettings, BadSequenceEndsParsingAfterEarlierKeys)
{
    OrvoDaqSettings s = withOpmodes();
    EXPECT_THROW(s.parseConfiguration({{QStringLiteral("serial_port"), kPort},
                                       {QStringLiteral("sequence"), QVariantList()}}),
                 ConfigurationError);
    // The keys before "sequence" were applied; callers therefore parse into a copy.
    EXPECT_EQ(s.serialPort, kPort);
}

// Both copies are taken from the same object, the second after the first was changed. A period of
// 500 or a step showing up in second or constructed would mean that copies share data.
TEST(OrvoDaqSettings, CopiesAreIndependentValues)
{
    OrvoDaqSettings constructed = withOpmodes();
    OrvoDaqSettings first = constructed;
    first.parseConfiguration(
        {{QStringLiteral("simulated_period"), 500},
         {QStringLiteral("sequence"), QVariantList{QVariant(pair("ions", 60))}}});
    OrvoDaqSettings second = constructed;
    second.parseConfiguration({{QStringLiteral("serial_port"), kPort}});
    EXPECT_EQ(first.simulatedPeriodMs, 500);
    EXPECT_EQ(first.sequence.size(), 1u);
    EXPECT_EQ(second.simulatedPeriodMs, 100);
    EXPECT_TRUE(second.sequence.empty());
    EXPECT_TRUE(constructed.sequence.empty());
}
