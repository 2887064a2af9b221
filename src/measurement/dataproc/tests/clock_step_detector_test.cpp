#include "measurement/dataproc/clock_step_detector.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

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
    std::int64_t stepMs;     // -1: no step
};

struct StepCase
{
    const char *name;
    std::vector<Step> samples;
};

// Slack 500 ms; the expected steps are worked by hand from the times and intervals.
const StepCase kCases[] = {
    {"steady_with_jitter_inside_the_slack",
     {{0, -1, -1}, {1000, 1000, -1}, {2400, 1000, -1}, {2900, 1000, -1}}},
    {"back_an_hour", {{0, -1, -1}, {1000, 1000, -1}, {-3'598'000, 1000, -3'600'000}}},
    {"back_without_any_interval_known", {{5000, -1, -1}, {4000, -1, -1000}}},
    {"ahead_a_day",
     {{0, -1, -1}, {1000, 1000, -1}, {86'402'000, 1000, 86'400'000}, {86'403'000, 1000, -1}}},
    {"board_interval_covers_a_real_gap", {{0, -1, -1}, {38'000, 38'000, -1}}},
    {"last_interval_stands_in_when_unmeasured",
     {{0, -1, -1}, {2000, -1, -1}, {4000, -1, -1}, {9000, -1, 3000}}},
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
        const time_duration step =
            detector.next(kStepStart + milliseconds(s.atMs),
                          s.intervalMs < 0 ? kUnknown : milliseconds(s.intervalMs));
        if (s.stepMs == -1) {
            EXPECT_TRUE(step.is_special()) << step;
        } else {
            EXPECT_EQ(step, milliseconds(s.stepMs));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ClockSteps, ::testing::ValuesIn(kCases),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

TEST(ClockStepDetector, ResetForgetsThePreviousSample)
{
    ClockStepDetector detector(milliseconds(500));
    EXPECT_TRUE(detector.next(kStepStart, milliseconds(1000)).is_special());
    detector.reset();
    EXPECT_TRUE(
        detector.next(kStepStart - boost::posix_time::hours(1), milliseconds(1000)).is_special());
}

} // namespace
} // namespace Spectrometer
