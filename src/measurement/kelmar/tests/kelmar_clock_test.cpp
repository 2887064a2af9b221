#include "measurement/kelmar/kelmar_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using Spectrometer::KelmarClock;

const ptime kT0 = time_from_string("2024-03-05 12:00:00");
constexpr std::int64_t kC0 = 7'000'000'000; // instrument clock at kT0, ns

// A sample taken `us` microseconds after kT0 on the computer, while the instrument clock has
// advanced by `instrumentUs`.
QString sample(KelmarClock &clock, std::int64_t us, std::int64_t instrumentUs)
{
    return clock.sync(kC0 + instrumentUs * 1000, kT0 + microseconds(us));
}

// Anchors the clock and adds `count` in-line samples 100 ms apart; returns the last time in µs.
std::int64_t inStepFor(KelmarClock &clock, int count)
{
    sample(clock, 0, 0);
    std::int64_t t = 0;
    for (int i = 0; i < count; ++i) {
        t += 100'000;
        sample(clock, t, t);
    }
    return t;
}

TEST(KelmarClock, ConvertsNothingBeforeTheFirstSample)
{
    KelmarClock clock;
    EXPECT_TRUE(clock.toPcTime(kC0).is_not_a_date_time());
    sample(clock, 0, 0);
    EXPECT_EQ(clock.toPcTime(kC0 + 2'500'000'999), kT0 + microseconds(2'500'000))
        << "nanoseconds are truncated to whole microseconds";
    clock.reset();
    EXPECT_TRUE(clock.toPcTime(kC0).is_not_a_date_time());
}

TEST(KelmarClock, InStepClockKeepsZeroOffset)
{
    KelmarClock clock;
    for (int i = 0; i < 30; ++i) {
        sample(clock, i * 100'000, i * 100'000);
    }
    EXPECT_EQ(clock.offsetUs(), 0);
    EXPECT_EQ(clock.toPcTime(kC0 + 5'000'000'000), kT0 + microseconds(5'000'000));
}

TEST(KelmarClock, RunningMeanOfTheDifference)
{
    KelmarClock clock;
    sample(clock, 0, 0);
    // Differences 300, 0, 600 µs: the first replaces the offset, then (300·1 + 0)/2 = 150,
    // then (150·2 + 600)/3 = 300.
    sample(clock, 1'000'300, 1'000'000);
    EXPECT_EQ(clock.offsetUs(), 300);
    sample(clock, 2'000'000, 2'000'000);
    EXPECT_EQ(clock.offsetUs(), 150);
    sample(clock, 3'000'600, 3'000'000);
    EXPECT_EQ(clock.offsetUs(), 300);
    EXPECT_EQ(clock.samples(), 3);
    EXPECT_EQ(clock.toPcTime(kC0), kT0 + microseconds(300));
}

TEST(KelmarClock, FirstElevenSamplesEnterHoweverFarOff)
{
    KelmarClock clock;
    sample(clock, 0, 0);
    for (int i = 1; i <= 11; ++i) {
        sample(clock, i * 1'000'000 + 5'000'000, i * 1'000'000);
    }
    EXPECT_EQ(clock.offsetUs(), 5'000'000);
    EXPECT_EQ(clock.strikes(), 0);
}

TEST(KelmarClock, NineStrikesThenAnInLineSampleRestartTheCount)
{
    KelmarClock clock;
    std::int64_t t = inStepFor(clock, 12);
    for (int i = 0; i < 9; ++i) {
        t += 100'000;
        EXPECT_TRUE(sample(clock, t + 2'000'000, t).isEmpty());
    }
    EXPECT_EQ(clock.strikes(), 9);
    EXPECT_EQ(clock.offsetUs(), 0) << "deviating samples stay out of the mean";
    t += 100'000;
    sample(clock, t, t);
    EXPECT_EQ(clock.strikes(), 0);
    EXPECT_EQ(clock.samples(), 13);
}

TEST(KelmarClock, TenStrikesReanchorOnAClockJump)
{
    KelmarClock clock;
    std::int64_t t = inStepFor(clock, 12);
    // The instrument restarts: its clock is 50 s behind from now on.
    QString text;
    for (int i = 0; i < 10; ++i) {
        t += 100'000;
        text = sample(clock, t, t - 50'000'000);
    }
    ASSERT_TRUE(text.startsWith(QStringLiteral("Synchronizing 50000 ms\n"))) << text.toStdString();
    // 20 history entries give 19 pairs; all 100 ms apart on the computer, the one across the
    // jump -49.9 s on the instrument.
    EXPECT_EQ(text.count(QStringLiteral(" 100000:")), 19);
    EXPECT_TRUE(text.contains(QStringLiteral(" 100000:-49900000")));
    EXPECT_EQ(clock.samples(), 0);
    EXPECT_EQ(clock.toPcTime(kC0 + (t - 50'000'000) * 1000), kT0 + microseconds(t));
}

// Records sent every 100 ms; the program that reads them freezes for `freezeUs` and then reads
// the backlog in one burst (1 µs per record), while the computer's clock may step by `stepUs` at
// the same moment. Each record is stamped right after its own sample, as the driver does. A
// frozen reader is no clock step: the backlog keeps the instrument's spacing and nothing
// re-anchors; a real step is one correction.
TEST(KelmarClock, BacklogKeepsTheInstrumentSpacingAndAStepIsOneCorrection)
{
    struct Case
    {
        const char *name;
        std::int64_t freezeUs;
        std::int64_t stepUs; // the computer's clock from the end of the freeze on
        int syncs;
    };
    const Case cases[] = {
        {"under_the_strike_bound", 900'000, 0, 0},
        {"five_seconds", 5'000'000, 0, 0},
        {"sixty_seconds", 60'000'000, 0, 0},
        {"step_forward_without_freeze", 0, 30'000'000, 1},
        {"step_back_without_freeze", 0, -30'000'000, 1},
        {"step_forward_after_a_freeze", 60'000'000, 30'000'000, 1},
    };
    constexpr std::int64_t kPeriodUs = 100'000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KelmarClock clock;
        struct Seen
        {
            std::int64_t instrumentUs, computerUs;
        };
        std::vector<Seen> seen;
        std::int64_t instrumentUs = 0;
        for (; instrumentUs < 2'000'000; instrumentUs += kPeriodUs) {
            seen.push_back({instrumentUs, instrumentUs});
        }
        const std::int64_t freezeEnd = instrumentUs + c.freezeUs;
        for (int burst = 0; instrumentUs < freezeEnd; instrumentUs += kPeriodUs, ++burst) {
            seen.push_back({instrumentUs, freezeEnd + c.stepUs + burst});
        }
        for (int i = 0; i < 300; ++i, instrumentUs += kPeriodUs) {
            seen.push_back({instrumentUs, instrumentUs + c.stepUs + 200});
        }

        int syncs = 0;
        ptime before;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const bool synced = !sample(clock, seen[i].computerUs, seen[i].instrumentUs).isEmpty();
            syncs += synced ? 1 : 0;
            const ptime t = clock.toPcTime(kC0 + seen[i].instrumentUs * 1000);
            if (i > 0 && !synced) {
                // The slew bound: 1/20 of the instrument's spacing, plus 1 µs of truncation.
                const std::int64_t stepUs = (t - before).total_microseconds();
                ASSERT_NEAR(double(stepUs), double(kPeriodUs), kPeriodUs / 20 + 1)
                    << "record " << i << " of " << seen.size();
            }
            before = t;
        }
        EXPECT_EQ(syncs, c.syncs);
        // The records after it all are stamped with the computer's clock as it stands.
        EXPECT_NEAR(double((clock.toPcTime(kC0 + seen.back().instrumentUs * 1000) -
                            (kT0 + microseconds(seen.back().computerUs)))
                               .total_microseconds()),
                    0.0, 5000.0)
            << "within 5 ms: a backlog under the strike bound enters the mean (at most 45 ms "
               "here), and 300 samples after it dilute it tenfold";
    }
}

// Records sent every 100 ms and stamped right after their own sample, as the driver does; the
// computer's clock steps by `stepUs` (its calendar time moves against its boot clock) once two
// seconds have passed. A program frozen for `freezeUs` from then on reads the backlog in one
// burst (1 µs per record) after it. A step beyond the bound is taken at the first sample read
// after it, by exactly its size: the times keep the instrument's spacing on either side, and
// between the last sample before and the first after they move by the step. A suspended computer
// moves its calendar and boot clocks alike: nothing stepped. Without the calendar-minus-boot
// difference the ten strikes stay the only way to see a step.
TEST(KelmarClock, StepOfTheComputersClockIsTakenAtTheFirstSampleAfterIt)
{
    struct Case
    {
        const char *name;
        std::int64_t stepUs;
        std::int64_t freezeUs;
        bool suspended; // the boot clock ran on through the freeze, the calendar with it
        bool known;     // the calendar-minus-boot difference could be read
        int syncAt;     // the sample after the step that gives the "Synchronizing" text; -1: none
        // The sample after the step whose difference alone could not be read; -1: none.
        int unreadAt = -1;
    };
    const Case cases[] = {
        {"back_an_hour", -3'600'000'000, 0, false, true, 0},
        {"back_thirty_seconds", -30'000'000, 0, false, true, 0},
        {"ahead_an_hour", 3'600'000'000, 0, false, true, 0},
        {"back_a_second", -1'000'000, 0, false, true, 0},
        {"back_under_the_bound", -400'000, 0, false, true, -1},
        {"ahead_thirty_seconds_in_a_sixty_second_freeze", 30'000'000, 60'000'000, false, true, 0},
        {"back_an_hour_in_a_sixty_second_freeze", -3'600'000'000, 60'000'000, false, true, 0},
        {"suspended_for_a_minute", 0, 60'000'000, true, true, -1},
        {"back_thirty_seconds_unknown_difference", -30'000'000, 0, false, false, 9},
        // The last difference known before it tells the step at the next one read.
        {"back_thirty_seconds_difference_unread_at_the_step", -30'000'000, 0, false, true, 1, 0},
    };
    constexpr std::int64_t kPeriodUs = 100'000;
    constexpr std::int64_t kStepAtUs = 2'000'000;
    const boost::posix_time::time_duration kBootOffset = boost::posix_time::hours(400'000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen
        {
            std::int64_t instrumentUs, computerUs, calendarMinusBootUs;
        };
        std::vector<Seen> seen;
        std::int64_t instrumentUs = 0;
        for (; instrumentUs < kStepAtUs; instrumentUs += kPeriodUs) {
            seen.push_back({instrumentUs, instrumentUs + 200, 0});
        }
        const std::int64_t freezeEnd = instrumentUs + c.freezeUs;
        for (int burst = 0; instrumentUs < freezeEnd; instrumentUs += kPeriodUs, ++burst) {
            // A suspended computer reads the backlog as its calendar says when it wakes up; a
            // frozen program the same, with the step on top.
            seen.push_back({instrumentUs, freezeEnd + c.stepUs + burst, c.stepUs});
        }
        for (int i = 0; i < 300; ++i, instrumentUs += kPeriodUs) {
            seen.push_back({instrumentUs, instrumentUs + c.stepUs + 200, c.stepUs});
        }
        const std::size_t firstAfter = std::size_t(kStepAtUs / kPeriodUs);

        KelmarClock clock;
        ptime before;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const bool known =
                c.known && !(c.unreadAt >= 0 && i == firstAfter + std::size_t(c.unreadAt));
            const auto calendarMinusBoot =
                known ? kBootOffset + microseconds(seen[i].calendarMinusBootUs)
                      : boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
            const QString text =
                clock.sync(kC0 + seen[i].instrumentUs * 1000,
                           kT0 + microseconds(seen[i].computerUs), calendarMinusBoot);
            const bool syncHere = c.syncAt >= 0 && i == firstAfter + std::size_t(c.syncAt);
            ASSERT_EQ(!text.isEmpty(), syncHere) << "sample " << i << ": " << text.toStdString();
            if (syncHere && c.known) {
                EXPECT_EQ(text, QStringLiteral("Synchronizing %1 ms: the computer's clock was set")
                                    .arg(c.stepUs / 1000));
            }
            const ptime t = clock.toPcTime(kC0 + seen[i].instrumentUs * 1000);
            if (i > 0) {
                // The slew bound: 1/20 of the instrument's spacing, plus 1 µs of truncation.
                const std::int64_t expectedUs = kPeriodUs + (syncHere ? c.stepUs : 0);
                const std::int64_t stepUs = (t - before).total_microseconds();
                if (!syncHere || c.known) {
                    ASSERT_NEAR(double(stepUs), double(expectedUs), kPeriodUs / 20 + 1)
                        << "sample " << i << " of " << seen.size();
                }
            }
            before = t;
        }
        // The records after it all are stamped with the computer's clock as it stands; a step
        // under the bound is followed by the running mean, a little with each sample.
        if (c.stepUs == 0 || c.syncAt >= 0) {
            EXPECT_NEAR(double((clock.toPcTime(kC0 + seen.back().instrumentUs * 1000) -
                                (kT0 + microseconds(seen.back().computerUs)))
                                   .total_microseconds()),
                        0.0, 5000.0);
        }
    }
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Clock values at the ends of the 64-bit range, against anchors at the other end, neither
// overflow (the sanitizer tree stops on that) nor enter the mean: ten of them in a row are a
// clock jump, fewer leave the clock as it was.
TEST(KelmarClock, ExtremeClockValuesAreClockJumps)
{
    struct Case
    {
        const char *name;
        std::int64_t anchor;
        std::int64_t jump;
        int samplesBefore;
    };
    // Anchors leave room for the in-step samples before the jump.
    const std::int64_t nearMax = kMax - 10'000'000'000;
    const Case cases[] = {
        {"min_after_max", nearMax, kMin, 12},
        {"max_after_min", kMin, kMax, 12},
        {"min_after_zero", 0, kMin, 12},
        {"max_after_the_anchor_only", kC0, kMax, 0},
        {"min_within_the_first_eleven", kC0, kMin, 3},
        {"min_plus_one_after_max", nearMax, kMin + 1, 12},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KelmarClock clock;
        clock.sync(c.anchor, kT0);
        std::int64_t t = 0;
        for (int i = 0; i < c.samplesBefore; ++i) {
            t += 100'000;
            clock.sync(c.anchor + t * 1000, kT0 + microseconds(t));
        }
        const std::int64_t offset = clock.offsetUs();
        const int samples = clock.samples();
        for (int i = 0; i < 9; ++i) {
            t += 100'000;
            EXPECT_TRUE(clock.sync(c.jump, kT0 + microseconds(t)).isEmpty());
        }
        EXPECT_EQ(clock.strikes(), 9);
        EXPECT_EQ(clock.offsetUs(), offset);
        EXPECT_EQ(clock.samples(), samples);
        EXPECT_TRUE(clock.toPcTime(c.jump).is_not_a_date_time())
            << "a time a century or more from the anchor is no time";

        t += 100'000;
        const QString text = clock.sync(c.jump, kT0 + microseconds(t));
        EXPECT_TRUE(text.startsWith(QStringLiteral("Synchronizing "))) << text.toStdString();
        EXPECT_EQ(clock.samples(), 0);
        EXPECT_EQ(clock.toPcTime(c.jump), kT0 + microseconds(t)) << "anchored on the new clock";
        EXPECT_TRUE(clock.toPcTime(c.anchor).is_not_a_date_time());
    }
}

TEST(KelmarClock, SampleMoreThanAnHourOffIsAJumpEvenAmongTheFirstEleven)
{
    // An instrument clock ten years ahead in the second sample never enters the mean: it would
    // misdate every later record by months.
    constexpr std::int64_t kHourUs = 3600LL * 1'000'000;
    constexpr std::int64_t k10Years = 10LL * 365 * 24 * kHourUs;
    struct Case
    {
        const char *name;
        std::int64_t aheadUs;
        bool entersTheMean;
    };
    const Case cases[] = {
        {"ten_years_ahead", k10Years, false},
        {"ten_years_behind", -k10Years, false},
        {"just_over_an_hour", kHourUs + 1, false},
        {"just_under_an_hour", kHourUs - 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KelmarClock clock;
        sample(clock, 0, 0);
        EXPECT_TRUE(sample(clock, 100'000, 100'000 + c.aheadUs).isEmpty());
        EXPECT_EQ(clock.strikes(), c.entersTheMean ? 0 : 1);
        EXPECT_EQ(clock.samples(), c.entersTheMean ? 1 : 0);
        EXPECT_EQ(clock.offsetUs(), c.entersTheMean ? -c.aheadUs : 0);
        EXPECT_EQ(clock.toPcTime(kC0 + 100'000'000),
                  kT0 + microseconds(100'000 + clock.offsetUs()));
    }
}

} // namespace
