/*
 * Checks how a cycle of timed opmode steps is laid over the clock. The constructor validates the
 * steps, restart() finds the step for a given time counting from UTC midnight, and advanceTo() or
 * nextStep() then moves on from there. The current step is held in the cycle's own members, which
 * the tests read after each call. Times are passed in as arguments, so results do not depend on
 * the real clock.
 */
#include "measurement/runtime/opmode_cycle.h"

#include "measurement/runtime/tests/opmode_cycles.h"
#include "toval/errors.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "support/error_message.h"
#include "support/qt_print.h"

using namespace Spectrometer;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;
using RuntimeTest::ionsParticlesOffset;

namespace {

// Passed to advanceTo(): a step with less time left than this is skipped.
const boost::posix_time::time_duration kMargin = seconds(10);

// A time of day on 2024-03-05, or a whole "YYYY-MM-DD hh:mm:ss" time.
ptime at(const char *text)
{
    // The length test comes first so that s[4] is read only in a long enough string.
    // "12:04:00.000001" is also longer than 10, but its fifth character is a digit, so the date is
    // still put in front.
    const std::string s(text);
    return time_from_string(s.size() > 10 && s[4] == '-' ? s : "2024-03-05 " + s);
}

OpmodeCycle ionsParticles60()
{
    return OpmodeCycle({{QStringLiteral("ions"), seconds(60), false},
                        {QStringLiteral("particles"), seconds(60), false}});
}

struct Current
{
    const char *opmode;
    const char *begin;
    const char *end;
};

void expectCurrent(const OpmodeCycle &cycle, const Current &expected)
{
    EXPECT_EQ(cycle.opmode, QString::fromLatin1(expected.opmode));
    EXPECT_EQ(cycle.begin, at(expected.begin));
    EXPECT_EQ(cycle.end, at(expected.end));
}

} // namespace

TEST(OpmodeCycle, SumsStepsAndIsValidWhenTotalIsNotZero)
{
    const OpmodeCycle cycle = ionsParticlesOffset();
    EXPECT_TRUE(cycle.valid);
    EXPECT_EQ(cycle.total, seconds(300));
    // No step is current until restart() has been called.
    EXPECT_EQ(cycle.index, -1);
    EXPECT_FALSE(OpmodeCycle().valid);
    // An empty list gives an invalid cycle without an error, unlike the steps of zero length in
    // the next test, which throw.
    EXPECT_FALSE(OpmodeCycle(std::vector<OpmodeCycleStep>{}).valid);
}

TEST(OpmodeCycle, RefusesNegativeStepsAndZeroTotals)
{
    struct Case
    {
        const char *name;
        std::vector<OpmodeCycleStep> steps;
        const char *message;
    };
    // In negative_sum_zero the steps add up to 0, yet the message names the step: single durations
    // are checked before the total.
    const Case cases[] = {
        {"negative_step",
         {{QStringLiteral("ions"), seconds(10), false},
          {QStringLiteral("offset"), seconds(-5), true}},
         "Invalid duration of measurement cycle step offset."},
        {"negative_sum_zero",
         {{QStringLiteral("ions"), seconds(10), false},
          {QStringLiteral("particles"), seconds(-10), false}},
         "Invalid duration of measurement cycle step particles."},
        {"all_zero",
         {{QStringLiteral("ions"), seconds(0), false},
          {QStringLiteral("particles"), seconds(0), false}},
         "Total duration of measurement cycle is zero."},
        {"infinite_step",
         {{QStringLiteral("ions"), boost::posix_time::pos_infin, false}},
         "Invalid duration of measurement cycle step ions."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] { OpmodeCycle cycle(c.steps); }),
                  QString::fromLatin1(c.message));
    }
}

TEST(OpmodeCycle, RestartPlacesScheduleFromUtcMidnight)
{
    struct Case
    {
        const char *name;
        const char *now;
        Current expected;
    };
    // 300 s periods: 144 whole periods have passed at 12:03:55, so the period began at 12:00:00.
    const Case cases[] = {
        {"midnight", "00:00:00", {"ions", "00:00:00", "00:02:00"}},
        {"worked_example", "12:03:55", {"particles", "12:02:00", "12:04:00"}},
        {"at_a_step_end", "12:04:00", {"particles", "12:02:00", "12:04:00"}},
        {"inside_offset", "12:04:00.000001", {"offset", "12:04:00", "12:05:00"}},
        {"last_period_of_day", "23:59:59", {"offset", "23:59:00", "2024-03-06 00:00:00"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpmodeCycle cycle = ionsParticlesOffset();
        // A step's end still belongs to it: 12:04:00 gives particles, and one microsecond later
        // gives offset. At 23:59:59, 287 whole periods have passed, so the period began at
        // 23:55:00 and its offset step ends at midnight.
        cycle.restart(at(c.now));
        expectCurrent(cycle, c.expected);
    }
}

TEST(OpmodeCycle, AdvanceSkipsStepsWithLessThanTheMarginLeft)
{
    // Worked example: particles has 5 s left at 12:03:55, so the offset step is entered at once.
    OpmodeCycle cycle = ionsParticlesOffset();
    cycle.restart(at("12:03:55"));
    EXPECT_TRUE(cycle.advanceTo(at("12:03:55"), kMargin));
    expectCurrent(cycle, {"offset", "12:04:00", "12:05:00"});
    EXPECT_TRUE(cycle.isOffset);

    OpmodeCycle short60 = ionsParticles60();
    short60.restart(at("00:00:30"));
    expectCurrent(short60, {"ions", "00:00:00", "00:01:00"});
    // 30 s are left, more than the margin, so ions stays. At 00:00:55 only 5 s are left, and
    // particles becomes current although it begins 5 s in the future.
    EXPECT_FALSE(short60.advanceTo(at("00:00:30"), kMargin));
    EXPECT_TRUE(short60.advanceTo(at("00:00:55"), kMargin));
    expectCurrent(short60, {"particles", "00:01:00", "00:02:00"});
}

TEST(OpmodeCycle, StepNoLongerThanTheMarginStaysCurrentToItsEnd)
{
    OpmodeCycle cycle(
        {{QStringLiteral("a"), seconds(5), false}, {QStringLiteral("b"), seconds(55), false}});
    cycle.restart(at("00:00:03"));
    // Step "a" lasts 5 s and so has less than the 10 s margin left from its very start. It is
    // exempt from skipping, or it would be passed over each time, and gives way only after its
    // end.
    EXPECT_FALSE(cycle.advanceTo(at("00:00:03"), kMargin));
    expectCurrent(cycle, {"a", "00:00:00", "00:00:05"});
    EXPECT_TRUE(cycle.advanceTo(at("00:00:05.000001"), kMargin));
    expectCurrent(cycle, {"b", "00:00:05", "00:01:00"});
}

TEST(OpmodeCycle, ClockGoingBackPlacesScheduleAnew)
{
    struct Case
    {
        const char *name;
        const char *from;
        const char *to;
        bool changed;
        Current expected;
    };
    // At 00:08:30 the second period is in particles, and at 00:05:30 it is in ions. Going back to
    // 00:00:30 lands in the first ions step either way. In the last case the schedule is counted
    // from the midnight of the earlier day.
    const Case cases[] = {
        {"back_into_other_opmode", "00:08:30", "00:00:30", true, {"ions", "00:00:00", "00:02:00"}},
        {"back_into_same_opmode", "00:05:30", "00:00:30", false, {"ions", "00:00:00", "00:02:00"}},
        {"back_over_midnight",
         "00:00:30",
         "2024-03-04 23:58:00",
         true,
         {"particles", "2024-03-04 23:57:00", "2024-03-04 23:59:00"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpmodeCycle cycle = ionsParticlesOffset();
        cycle.restart(at(c.from));
        // The result reports a change of opmode only. It is false for ions to ions, even though
        // begin and end have moved.
        EXPECT_EQ(cycle.advanceTo(at(c.to), kMargin), c.changed);
        expectCurrent(cycle, c.expected);
    }
}

TEST(OpmodeCycle, SkippedOffsetStepsNeverBecomeCurrentAndTakeNoTime)
{
    OpmodeCycle cycle = ionsParticlesOffset();
    cycle.skipOffsets = true;
    cycle.restart(at("12:03:55"));
    // particles has 5 s left and the offset step after it is passed over, so ions begins at
    // 12:04:00, directly where particles ends.
    EXPECT_TRUE(cycle.advanceTo(at("12:03:55"), kMargin));
    expectCurrent(cycle, {"ions", "12:04:00", "12:06:00"});

    // Two further cycles without offset steps: ions and particles alternate every 120 s.
    const Current expected[] = {{"particles", "12:06:00", "12:08:00"},
                                {"ions", "12:08:00", "12:10:00"},
                                {"particles", "12:10:00", "12:12:00"},
                                {"ions", "12:12:00", "12:14:00"}};
    for (const Current &step : expected) {
        cycle.nextStep();
        expectCurrent(cycle, step);
    }
}

TEST(OpmodeCycle, AllOffsetCycleKeepsItsStepsWhenOffsetsAreSkipped)
{
    OpmodeCycle cycle({{QStringLiteral("zero"), seconds(30), true},
                       {QStringLiteral("offset"), seconds(30), true}});
    // Skipping would leave this cycle without a step to run, so the flag has no effect here.
    cycle.skipOffsets = true;
    cycle.restart(at("00:00:10"));
    cycle.advanceTo(at("00:00:10"), kMargin);
    expectCurrent(cycle, {"zero", "00:00:00", "00:00:30"});
    cycle.nextStep();
    expectCurrent(cycle, {"offset", "00:00:30", "00:01:00"});
}

TEST(OpmodeCycle, CycleShorterThanOneSecondHasNoCurrentStep)
{
    OpmodeCycle cycle({{QStringLiteral("ions"), boost::posix_time::milliseconds(500), false}});
    EXPECT_TRUE(cycle.valid);
    // The total is not zero, so the cycle is valid, but no step can be placed. A valid cycle
    // therefore does not guarantee a current step, and index has to be checked too.
    cycle.restart(at("10:00:00"));
    EXPECT_EQ(cycle.index, -1);
    EXPECT_TRUE(cycle.opmode.isEmpty());
    EXPECT_TRUE(cycle.end.is_not_a_date_time());
    EXPECT_FALSE(cycle.advanceTo(at("10:00:01"), kMargin));
}

TEST(OpmodeCycle, StepsCompareByAllThreeMembers)
{
    const OpmodeCycleStep a{QStringLiteral("ions"), seconds(10), false};
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces. Each comparison below changes a single member.
    EXPECT_EQ(a, (OpmodeCycleStep{QStringLiteral("ions"), seconds(10), false}));
    EXPECT_NE(a, (OpmodeCycleStep{QStringLiteral("ions"), seconds(11), false}));
    EXPECT_NE(a, (OpmodeCycleStep{QStringLiteral("ions"), seconds(10), true}));
    EXPECT_NE(a, (OpmodeCycleStep{QStringLiteral("offset"), seconds(10), false}));
}
