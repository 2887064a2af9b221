#include "measurement/dataproc/block_ends.h"

#include "support/backlog_blocks.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace Spectrometer {
namespace {

using boost::posix_time::hours;
using boost::posix_time::milliseconds;
using boost::posix_time::not_a_date_time;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const ptime kBlocksT0(boost::gregorian::date(2024, 3, 5), hours(10));
// The two processors' slacks: the Orvo board measures its interval, a Kelmar instrument none.
const time_duration kMeasuredSlack = milliseconds(500);
const time_duration kUnmeasuredSlack = hours(1);

BlockEnds::TimePoint steady(double seconds)
{
    return BlockEnds::TimePoint(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

ptime sampleAt(double seconds)
{
    return kBlocksT0 + boost::posix_time::microseconds(std::llround(seconds * 1e6));
}

struct Sample
{
    double t;        // sample time, seconds after kBlocksT0
    double interval; // measured by the instrument, seconds; NaN: none
    int opmode;
    int offsetHours; // of local time from UTC
    bool placed;     // the processor puts it into a block (settled, of a known opmode)
    char begins;     // 'b' begins a block, '-' joins the one in progress, ' ' not placed
    const char *ended = nullptr; // the break reported as ending the block before it
};

struct EndsCase
{
    const char *name;
    time_duration slack;
    std::vector<Sample> samples;
};

const double kNone = std::nan("");

// Samples that come in one second apart, whatever their times say; the expected blocks and
// messages worked by hand from the gap bound (10 s) and the slack.
const EndsCase kEndsCases[] = {
    {"opmode_change_begins_a_block",
     kMeasuredSlack,
     {{0, kNone, 0, 0, true, 'b'}, {1, 1, 0, 0, true, '-'}, {2, 1, 1, 0, true, 'b'}}},
    {"summer_time_ending_begins_a_block",
     kMeasuredSlack,
     {{0, kNone, 0, 2, true, 'b'}, {1, 1, 0, 2, true, '-'}, {2, 1, 0, 1, true, 'b'}}},
    {"clock_set_back_an_hour",
     kMeasuredSlack,
     {{0, kNone, 0, 0, true, 'b'},
      {1, 1, 0, 0, true, '-'},
      {-3598, 1, 0, 0, true, 'b',
       "Clock stepped by -3600 seconds: the block in progress ends at the step"}}},
    {"gap_past_the_bound",
     kUnmeasuredSlack,
     {{0, kNone, 0, 0, true, 'b'},
      {1, kNone, 0, 0, true, '-'},
      {39, kNone, 0, 0, true, 'b',
       "No samples for 38 seconds: the block in progress ends before the gap"}}},
    // An unsettled sample brings the step; the block still ends before the next placed one.
    {"break_carried_by_a_sample_placed_nowhere",
     kMeasuredSlack,
     {{0, kNone, 0, 0, true, 'b'},
      {1, 1, 0, 0, true, '-'},
      {-3598, 1, 0, 0, false, ' '},
      {-3597, 1, 0, 0, true, 'b',
       "Clock stepped by -3600 seconds: the block in progress ends at the step"}}},
    // The step is said also where the sample after it is of another opmode.
    {"break_at_an_opmode_change_is_reported",
     kUnmeasuredSlack,
     {{0, kNone, 0, 0, true, 'b'},
      {1, kNone, 0, 0, true, '-'},
      {-5, kNone, 1, 0, true, 'b',
       "Clock stepped by -7 seconds: the block in progress ends at the step"}}},
    {"first_placed_sample_begins_a_block_without_a_report",
     kMeasuredSlack,
     {{0, kNone, 0, 0, false, ' '}, {-100, 1, 0, 0, true, 'b'}, {-99, 1, 0, 0, true, '-'}}},
};

class BlockEndsCases : public ::testing::TestWithParam<EndsCase>
{
};

TEST_P(BlockEndsCases, EndBlocksWhereTheRuleSays)
{
    BlockEnds ends(GetParam().slack);
    const std::vector<Sample> &samples = GetParam().samples;
    bool open = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const Sample &s = samples[i];
        ends.arrive(steady(1000.0 + double(i)), sampleAt(s.t),
                    std::isnan(s.interval) ? time_duration(not_a_date_time)
                                           : milliseconds(std::llround(s.interval * 1000.0)),
                    s.opmode);
        if (!s.placed) {
            continue;
        }
        const BlockEnds::Placement placement =
            ends.place(sampleAt(s.t), s.opmode, hours(s.offsetHours), open);
        open = true;
        EXPECT_EQ(placement.beginsBlock, s.begins == 'b');
        EXPECT_EQ(placement.ended.message().toStdString(), s.ended ? s.ended : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, BlockEndsCases, ::testing::ValuesIn(kEndsCases),
                         [](const auto &p) { return std::string(p.param.name); });

// The backlog tables of both processors against the one rule: samples every 0.5 s, each read
// 1 s after its time, until the program stands still at 30 s for `stall` seconds; the samples
// buffered meanwhile are read when it resumes, and reading goes on in pace for 15 s more. The
// opmode switches `switchAfter` seconds after the resume (inside the backlog where it is
// negative). The blocks of the first opmode, and the one break reported, are the same whether
// the instrument measures its interval or not.
TEST(BlockEnds, BacklogTablesHoldForBothProcessors)
{
    struct Case
    {
        int stall;
        double switchAfter;
        std::vector<std::pair<double, double>> blocks; // first and last sample of each
    };
    const std::vector<Case> cases = {
        {5, 0.0, {{0.0, 34.5}}},
        {9, 0.0, {{0.0, 38.5}}},
        {5, 8.0, {{0.0, 42.5}}},
        {60, 0.0, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 5, 89.5)},
        {60, 8.0, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 6, 97.5)},
        {60, -1.5, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 5, 88.0)},
    };
    for (const bool measured : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << (measured ? "measured" : "unmeasured") << ", "
                                            << c.stall << " s, switch " << c.switchAfter);
            BlockEnds ends(measured ? kMeasuredSlack : kUnmeasuredSlack);
            const double resume = 30.0 + c.stall;
            std::vector<std::pair<double, double>> blocks;
            std::vector<std::string> reported;
            bool open = false;
            for (double t = 0.0; t < resume + 15.0; t += 0.5) {
                const double read = t + 1.0 < 30.0 ? t + 1.0 : std::max(t + 1.0, resume);
                const int opmode = t < resume + c.switchAfter ? 0 : 1;
                ends.arrive(steady(1000.0 + read), sampleAt(t),
                            measured && t > 0.0 ? milliseconds(500)
                                                : time_duration(not_a_date_time),
                            opmode);
                const BlockEnds::Placement placement =
                    ends.place(sampleAt(t), opmode, hours(0), open);
                open = true;
                if (!placement.ended.message().isEmpty()) {
                    reported.push_back(placement.ended.message().toStdString());
                }
                if (opmode != 0) {
                    continue;
                }
                if (placement.beginsBlock) {
                    blocks.emplace_back(t, t);
                }
                blocks.back().second = t;
            }
            EXPECT_EQ(blocks, c.blocks);
            EXPECT_EQ(reported,
                      c.stall > 10
                          ? std::vector<std::string>{"Samples read 60 seconds late: the block in "
                                                     "progress ends before them"}
                          : std::vector<std::string>{});
        }
    }
}

// The stream's end closes the block and forgets the last sample: a sample an hour earlier then
// begins a block of its own without a step.
TEST(BlockEnds, EndOfStreamForgetsTheSampleBefore)
{
    BlockEnds ends(kMeasuredSlack);
    ends.arrive(steady(0.0), sampleAt(0.0), time_duration(not_a_date_time), 0);
    EXPECT_TRUE(ends.place(sampleAt(0.0), 0, hours(0), false).beginsBlock);
    ends.endStream();
    ends.arrive(steady(1.0), sampleAt(-3600.0), milliseconds(1000), 0);
    const BlockEnds::Placement placement = ends.place(sampleAt(-3600.0), 0, hours(0), false);
    EXPECT_TRUE(placement.beginsBlock);
    EXPECT_FALSE(placement.ended.isBreak());
}

// The interval a sample was measured over, as the samples before it tell it, for a record of
// samples that span no time of their own.
TEST(BlockEnds, IntervalBeforeIsTheOneTheLastSampleWasMeasuredOver)
{
    BlockEnds ends(kUnmeasuredSlack);
    for (const double t : {0.0, 2.0, 3.0}) {
        ends.arrive(steady(t), sampleAt(t), time_duration(not_a_date_time), 0);
    }
    EXPECT_EQ(ends.intervalBefore(), boost::posix_time::seconds(2));
    EXPECT_EQ(ends.interval(), boost::posix_time::seconds(1));
}

} // namespace
} // namespace Spectrometer
