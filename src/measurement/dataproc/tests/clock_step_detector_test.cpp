#include "measurement/dataproc/clock_step_detector.h"

#include "support/backlog_blocks.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace Spectrometer {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const ptime kStepStart(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(10));
const time_duration kUnknown(not_a_date_time);

struct Step
{
    std::int64_t atMs;       // sample time after kStepStart
    std::int64_t intervalMs; // -1: not measured
    char kind;               // '-' no break, 's' clock step, 'g' gap
    std::int64_t amountMs;   // the break's amount
};

struct StepCase
{
    const char *name;
    std::vector<Step> samples;
};

// Slack 500 ms, gap bound 10 s (or three intervals); the expected breaks are worked by hand from
// the times and intervals.
const StepCase kCases[] = {
    {"steady_with_jitter_inside_the_slack",
     {{0, -1, '-', 0}, {1000, 1000, '-', 0}, {2400, 1000, '-', 0}, {2900, 1000, '-', 0}}},
    {"back_an_hour", {{0, -1, '-', 0}, {1000, 1000, '-', 0}, {-3'598'000, 1000, 's', -3'600'000}}},
    {"back_without_any_interval_known", {{5000, -1, '-', 0}, {4000, -1, 's', -1000}}},
    {"ahead_a_day",
     {{0, -1, '-', 0},
      {1000, 1000, '-', 0},
      {86'402'000, 1000, 's', 86'400'000},
      {86'403'000, 1000, '-', 0}}},
    // A sample read late, a sync of the driver's clock, and the burst after a freeze: the time
    // moves beyond the interval by more than the slack, but no block ends there.
    {"late_sample_and_sync_end_nothing",
     {{0, -1, '-', 0}, {1000, 1000, '-', 0}, {2700, 1000, '-', 0}, {2701, 1000, '-', 0}}},
    {"frozen_nine_seconds_ends_nothing",
     {{0, -1, '-', 0}, {100, 100, '-', 0}, {9100, 100, '-', 0}}},
    {"board_interval_covers_a_gap_past_the_bound",
     {{0, -1, '-', 0},
      {1000, 1000, '-', 0},
      {39'000, 38'000, 'g', 38'000},
      {40'000, 1000, '-', 0}}},
    {"unmeasured_gap_past_the_bound",
     {{0, -1, '-', 0}, {2000, -1, '-', 0}, {4000, -1, '-', 0}, {34'000, -1, 'g', 30'000}}},
    {"slow_sampler_breaks_only_at_its_first_interval",
     {{0, -1, '-', 0}, {20'000, 20'000, 'g', 20'000}, {40'000, 20'000, '-', 0}}},
};

class ClockSteps : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(ClockSteps, AreToldFromTimeAndInterval)
{
    ClockStepDetector detector(milliseconds(500));
    const std::vector<Step> &samples = GetParam().samples;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const Step &s = samples[i];
        const SampleBreak found =
            detector.next(kStepStart + milliseconds(s.atMs),
                          s.intervalMs < 0 ? kUnknown : milliseconds(s.intervalMs));
        switch (s.kind) {
        case '-':
            EXPECT_FALSE(found.isBreak()) << found.message().toStdString();
            break;
        case 's':
            EXPECT_EQ(found.kind, SampleBreak::Kind::ClockStep);
            EXPECT_EQ(found.amount, milliseconds(s.amountMs));
            break;
        default:
            EXPECT_EQ(found.kind, SampleBreak::Kind::Gap);
            EXPECT_EQ(found.amount, milliseconds(s.amountMs));
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ClockSteps, ::testing::ValuesIn(kCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(ClockStepDetector, ResetForgetsThePreviousSample)
{
    ClockStepDetector detector(milliseconds(500));
    EXPECT_FALSE(detector.next(kStepStart, milliseconds(1000)).isBreak());
    detector.reset();
    EXPECT_FALSE(
        detector.next(kStepStart - boost::posix_time::hours(1), milliseconds(1000)).isBreak());
}

// Samples every 0.5 s, each read 1 s after its time, until the program stands still at 30 s for
// `stall` seconds; the samples buffered meanwhile are read when it resumes, and reading goes on
// in pace for 40 s more. Each break begins a block at the sample that it comes before. A
// stand-still within the gap bound ends nothing; after a longer one, every block begun in the
// backlog spans at most the gap bound, also the last, which goes on with the samples read in
// pace after it. The backlog runs up to the samples measured as the program resumed (at 54 s and
// 89 s): its last seconds come in less late than the bound, but begin no block of their own that
// runs on past the bound.
TEST(BacklogBound, BlocksFromABacklogSpanAtMostTheGapBound)
{
    struct Case
    {
        int stall;
        std::vector<std::pair<double, double>> blocks; // first and last sample time of each
    };
    const std::vector<Case> cases = {
        {5, {{0.0, 74.5}}},
        {25, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 3, 94.5)},
        {60, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 6, 129.5)},
    };
    const time_duration bound = ClockStepDetector::kMinimumGap;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stall);
        BacklogBound backlog;
        const double resume = 30.0 + c.stall;
        std::vector<std::pair<double, double>> blocks;
        ptime blockBegin(not_a_date_time);
        for (double t = 0.0; t < resume + 40.0; t += 0.5) {
            const double read = t + 1.0 < 30.0 ? t + 1.0 : std::max(t + 1.0, resume);
            const auto arrival = BacklogBound::TimePoint(
                std::chrono::microseconds(std::llround((1000.0 + read) * 1e6)));
            const ptime time = kStepStart + milliseconds(std::llround(t * 1000.0));
            if (backlog.next(arrival, time, bound, blockBegin).isBreak() || blocks.empty()) {
                blockBegin = time;
                blocks.emplace_back(t, t);
            }
            blocks.back().second = t;
        }
        EXPECT_EQ(blocks, c.blocks);
    }
}

} // namespace
} // namespace Spectrometer
