#include "measurement/dataproc/old_dataproc.h"

#include "measurement/dataproc/tests/recorded_run.h"
#include "support/backlog_blocks.h"
#include "support/non_finite.h"
#include "support/time_zone.h"
#include "support/vectors.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Spectrometer {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using TestSupport::kNaN;
using TestSupport::vec;

const ptime kT0(boost::gregorian::date(2024, 3, 5), boost::posix_time::hours(10));
constexpr double kTickFrequency = 10.0; // ticks per second
constexpr int kMeasure = 0;
constexpr int kOther = 1;
constexpr int kOffset = 2;

std::shared_ptr<RecordMetadata> metadata(int electrometers)
{
    auto m = std::make_shared<RecordMetadata>();
    m->totalElectrometers = electrometers;
    auto p = std::make_shared<SystemVariable>();
    p->name = QStringLiteral("temp");
    m->parameters = {p};
    m->opmodes = {OpmodeInfo{0, QStringLiteral("measure"), false},
                  OpmodeInfo{1, QStringLiteral("other"), false},
                  OpmodeInfo{2, QStringLiteral("zero"), true}};
    return m;
}

// Sample at t seconds after kT0 with its tick count; NaN currents have a cleared validity bit.
RawRecordPointer sample(double t, int opmode, std::vector<double> currents, bool settled = true,
                        double duration = 1.0)
{
    auto r = std::make_shared<RawRecord>(static_cast<int>(currents.size()), 1);
    r->time = kT0 + boost::posix_time::microseconds(std::llround(t * 1e6));
    r->tickCount = std::llround(t * kTickFrequency);
    r->duration = duration;
    r->opmode = opmode;
    r->hasSettled = settled;
    for (std::size_t i = 0; i < currents.size(); ++i) {
        r->electrometers(i) = 1.0;
        r->electrometerValid.setBit(static_cast<int>(i));
        if (!std::isnan(currents[i])) {
            r->currents(i) = currents[i];
            r->currentValid.setBit(static_cast<int>(i));
        }
    }
    r->diagnostics(0) = t;
    return r;
}

ptime at(double t)
{
    return kT0 + boost::posix_time::microseconds(std::llround(t * 1e6));
}

// Records the hook calls; optionally throws from each call.
class RecordingHooks final : public DataprocScriptHooks
{
public:
    struct Call
    {
        DataBlockPointer block;
        DataBlock::Subblock subblock;
        bool provisional;
        int outlierSamples;
    };

    explicit RecordingHooks(std::vector<Call> *calls, bool failLoad = false, bool failHook = false)
        : m_calls(calls), m_failLoad(failLoad), m_failHook(failHook)
    {
    }

    void load() override
    {
        if (m_failLoad) {
            throw std::runtime_error("cannot load");
        }
    }

    void callRecordHook(const DataBlockPointer &block, const DataBlock::Subblock &subblock) override
    {
        m_calls->push_back({block, subblock, subblock.data->provisional, block->outlierSamples});
        if (m_failHook) {
            throw std::runtime_error("hook failed");
        }
    }

private:
    std::vector<Call> *m_calls;
    bool m_failLoad;
    bool m_failHook;
};

class OldDataprocTest : public ::testing::Test
{
protected:
    static constexpr int kRaw = 0;
    static constexpr int kBlock = 1;
    static constexpr int kTen = 2;

    OldDataprocTest()
    {
        m_settings.setMetadata(metadata(1));
        m_settings.setTickFrequency(kTickFrequency);
        m_settings.setRawVariant(kRaw);
        m_settings.setBlockVariant(kBlock);
        m_settings.dropThreshold = 100.0; // no outliers unless a test asks
        m_logConnection = Log::rootLogger()->addListener([this](Log::Entry e) {
            if (e.source.contains(QStringLiteral("dataproc"))) {
                m_log.push_back(e);
            }
        });
    }

    ~OldDataprocTest() override
    {
        m_proc.reset(); // its destructor still emits into the lists below
        m_logConnection.disconnect();
    }

    void addTenSeconds()
    {
        m_settings.averagingPeriods.push_back(seconds(10));
        m_settings.periodVariants.push_back(kTen);
    }

    OldDataproc &make()
    {
        m_proc = std::make_unique<OldDataproc>(m_settings);
        QObject::connect(m_proc.get(), &Dataproc::newFullRecord, m_proc.get(),
                         [this](FullRecordPointer r) { m_new.push_back(r); });
        QObject::connect(m_proc.get(), &Dataproc::updatedFullRecord, m_proc.get(),
                         [this](FullRecordPointer r) { m_updated.push_back(r); });
        return *m_proc;
    }

    std::vector<FullRecordPointer> newOf(int variant) const { return of(m_new, variant); }
    std::vector<FullRecordPointer> updatedOf(int variant) const { return of(m_updated, variant); }

    static std::vector<FullRecordPointer> of(const std::vector<FullRecordPointer> &all, int variant)
    {
        std::vector<FullRecordPointer> r;
        for (const auto &x : all) {
            if (x->head->variant == variant) {
                r.push_back(x);
            }
        }
        return r;
    }

    bool logged(int level, const QString &message) const
    {
        for (const auto &e : m_log) {
            if (e.level == level && e.message == message) {
                return true;
            }
        }
        return false;
    }

    DataprocSettings m_settings;
    std::unique_ptr<OldDataproc> m_proc;
    std::vector<FullRecordPointer> m_new;
    std::vector<FullRecordPointer> m_updated;
    std::vector<Log::Entry> m_log;
    boost::signals2::connection m_logConnection;
};

TEST_F(OldDataprocTest, SingleWeightFilterEmitsEachSampleRecordAtOnce)
{
    auto &p = make();
    p.pushRecord(sample(0, kMeasure, {3.0}));
    ASSERT_EQ(newOf(kRaw).size(), 1u);
    const auto r = newOf(kRaw)[0];
    EXPECT_TRUE(r->head->perSample);
    EXPECT_EQ(r->head->beginTime, at(0));
    EXPECT_EQ(r->head->endTime, at(0));
    EXPECT_EQ(r->head->opmode, kMeasure);
    EXPECT_FALSE(r->data->provisional);
    EXPECT_EQ(r->data->rawcur(0), 3.0);
    EXPECT_EQ(r->data->cur(0), 3.0);     // no offsets known yet
    EXPECT_EQ(r->data->curvar(0), 1e10); // unknown offset variance over weight 1
    EXPECT_TRUE(r->data->offsetsUnknown) << "the variance stands for the unknown offset";
    EXPECT_EQ(r->data->params(0), 0.0);
}

TEST_F(OldDataprocTest, OneTwoOneFilterDelaysEachSampleByOneAndFlushesAtOpmodeChange)
{
    m_settings.filter = vec({1, 2, 1});
    auto &p = make();
    p.pushRecord(sample(0, kMeasure, {4.0}));
    EXPECT_TRUE(newOf(kRaw).empty());
    p.pushRecord(sample(1, kMeasure, {8.0}));
    ASSERT_EQ(newOf(kRaw).size(), 1u);
    // First sample: 0.5·4 + 0.25·8 over weight 0.75.
    EXPECT_NEAR(newOf(kRaw)[0]->data->cur(0), 4.0 / 0.75, 1e-12); // rounding of two sums
    p.pushRecord(sample(2, kMeasure, {12.0}));
    ASSERT_EQ(newOf(kRaw).size(), 2u);
    EXPECT_NEAR(newOf(kRaw)[1]->data->cur(0), 8.0, 1e-12);

    p.pushRecord(sample(3, kOther, {1.0}));
    // The last sample of the block left the filter before the block closed: 0.5·12 + 0.25·8.
    const auto raw = newOf(kRaw);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[2]->head->beginTime, at(2));
    EXPECT_NEAR(raw[2]->data->cur(0), 8.0 / 0.75, 1e-12);
    const auto block = newOf(kBlock);
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0]->head->endTime, at(2));
    // Sum of weighted sums (4 + 8 + 8) over summed weights (0.75 + 1 + 0.75).
    EXPECT_NEAR(block[0]->data->cur(0), 20.0 / 2.5, 1e-12);
}

TEST_F(OldDataprocTest, TenSecondAveragesFollowTheirBoundaries)
{
    addTenSeconds();
    auto &p = make();
    for (int t = 0; t <= 10; ++t) {
        p.pushRecord(sample(t, kMeasure, {1.0}));
    }
    EXPECT_TRUE(newOf(kTen).empty()) << "the sample at the boundary belongs to the first interval";
    p.pushRecord(sample(11, kMeasure, {1.0}));
    ASSERT_EQ(newOf(kTen).size(), 1u);
    EXPECT_EQ(newOf(kTen)[0]->head->beginTime, at(0));
    EXPECT_EQ(newOf(kTen)[0]->head->endTime, at(10));
    EXPECT_EQ(newOf(kTen)[0]->data->params(0), 5.0); // mean of t = 0 … 10
    EXPECT_TRUE(newOf(kTen)[0]->data->provisional);

    for (int t = 12; t <= 21; ++t) {
        p.pushRecord(sample(t, kMeasure, {1.0}));
    }
    ASSERT_EQ(newOf(kTen).size(), 2u);
    EXPECT_EQ(newOf(kTen)[1]->head->beginTime, at(10));
    EXPECT_EQ(newOf(kTen)[1]->head->endTime, at(20));
    EXPECT_EQ(newOf(kTen)[1]->data->params(0), 15.5); // mean of t = 11 … 20

    for (int t = 22; t <= 25; ++t) {
        p.pushRecord(sample(t, kMeasure, {1.0}));
    }
    p.pushEnd();
    EXPECT_EQ(newOf(kTen).size(), 2u) << "five samples one second apart do not make 10 s";
    ASSERT_EQ(newOf(kBlock).size(), 1u);
    EXPECT_EQ(newOf(kBlock)[0]->head->beginTime, at(0));
    EXPECT_EQ(newOf(kBlock)[0]->head->endTime, at(25));
}

TEST_F(OldDataprocTest, EndOfSummerTimeEndsTheBlockAndNoAverageSpansIt)
{
    // The platform's rules give the processor its offsets.
    const TestSupport::ScopedTimeZone zone("Europe/Helsinki");
    // 27 October 2024, 01:00 UTC: 04:00 +03:00 becomes 03:00 +02:00.
    const ptime jump(boost::gregorian::date(2024, 10, 27), boost::posix_time::hours(1));
    addTenSeconds();
    auto &p = make();
    for (int t = -20; t < 20; ++t) {
        RawRecordPointer r = sample(t + 20, kMeasure, {double(t)});
        r->time = jump + seconds(t);
        p.pushRecord(r);
    }
    p.pushEnd();

    const auto blocks = newOf(kBlock);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->head->beginTime, jump - seconds(20));
    EXPECT_EQ(blocks[0]->head->endTime, jump - seconds(1));
    EXPECT_EQ(blocks[0]->head->beginUtcOffset, boost::posix_time::hours(3));
    EXPECT_EQ(blocks[1]->head->beginTime, jump);
    EXPECT_EQ(blocks[1]->head->endUtcOffset, boost::posix_time::hours(2));
    // Every sample is in exactly one block average.
    EXPECT_NEAR(blocks[0]->data->cur(0), -10.5, 1e-12);
    EXPECT_NEAR(blocks[1]->data->cur(0), 9.5, 1e-12);
    ASSERT_FALSE(newOf(kTen).empty());
    for (const auto &record : newOf(kTen)) {
        const auto offset = boost::posix_time::hours(record->head->beginTime < jump ? 3 : 2);
        EXPECT_FALSE(record->head->beginTime < jump && jump <= record->head->endTime);
        EXPECT_EQ(record->head->beginUtcOffset, offset);
        EXPECT_EQ(record->head->endUtcOffset, offset);
    }
}

// The driver takes the computer's time after a step of the clock ("Syncing clocks"): an hour
// back, then a day ahead, each inside a block of one opmode, while the board's interval stays one
// second. Each block ends at its last sample before a step and the next begins at the step.
TEST_F(OldDataprocTest, ClockStepsEndTheBlockAndNoRecordEndsBeforeItBegins)
{
    addTenSeconds();
    auto &p = make();
    const auto back = seconds(-3600);
    const auto ahead = boost::posix_time::hours(24);
    std::vector<ptime> times;
    for (int k = 0; k < 90; ++k) {
        ptime time = at(k);
        if (k >= 30) {
            time += back;
        }
        if (k >= 60) {
            time += ahead;
        }
        times.push_back(time);
        RawRecordPointer r = sample(k, kMeasure, {double(k)});
        r->time = time;
        p.pushRecord(r);
    }
    p.pushRecord(sample(90, kOffset, {0.0}));
    p.pushEnd();
    m_proc.reset();

    const auto blocks = newOf(kBlock);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0]->head->beginTime, times[0]);
    EXPECT_EQ(blocks[0]->head->endTime, times[29]);
    EXPECT_EQ(blocks[1]->head->beginTime, times[30]);
    EXPECT_EQ(blocks[1]->head->endTime, times[59]);
    EXPECT_EQ(blocks[2]->head->beginTime, times[60]);
    EXPECT_EQ(blocks[2]->head->endTime, times[89]);
    // Every sample is in exactly one block average: 0..29, 30..59 and 60..89.
    EXPECT_NEAR(blocks[0]->data->cur(0), 14.5, 1e-12);
    EXPECT_NEAR(blocks[1]->data->cur(0), 44.5, 1e-12);
    EXPECT_NEAR(blocks[2]->data->cur(0), 74.5, 1e-12);
    for (const auto *list : {&m_new, &m_updated}) {
        for (const FullRecordPointer &record : *list) {
            const RecordHead &head = *record->head;
            // 29 one-second intervals at most: no average reaches over a step.
            EXPECT_LE(head.beginTime, head.endTime)
                << boost::posix_time::to_simple_string(head.beginTime);
            EXPECT_LE(head.endTime - head.beginTime, seconds(29));
        }
    }
    EXPECT_TRUE(logged(6, QStringLiteral("Clock stepped by -3600 seconds: the block in progress "
                                         "ends at the step")));
    EXPECT_TRUE(logged(6, QStringLiteral("Clock stepped by 86400 seconds: the block in progress "
                                         "ends at the step")));
}

struct CompletenessCase
{
    const char *name;
    std::vector<double> times; // seconds of the samples of one short block
    bool made;
};

// `count` samples `step` seconds apart from 0, the last one `lastShift` seconds off its place.
std::vector<double> evenly(int count, double step, double lastShift = 0.0)
{
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        times.push_back(i * step);
    }
    times.back() += lastShift;
    return times;
}

// The program stands still while the board goes on measuring: 0.5 s samples, each read 1 s after
// its time, until the program freezes at 30 s for `stall` seconds; the results buffered meanwhile
// are read at once when it resumes and keep the board's spacing, and the opmode switches
// `switchAfter` seconds after the resume (inside the backlog where it is negative). A stand-still
// within the gap bound ends nothing; a longer one ends the block before the first result read
// late, and the backlog is averaged in blocks no longer than the gap bound, also a block begun at
// a switch inside it and the last one, which goes on with the results read in pace.
TEST_F(OldDataprocTest, ResultsReadFromABacklogKeepBlocksWithinTheGapBound)
{
    struct Case
    {
        int stall;
        double switchAfter;
        std::vector<std::pair<double, double>> blocks; // begin and end of each measure block
    };
    const std::vector<Case> cases = {
        {5, 0.0, {{0.0, 34.5}}},
        {60, 8.0, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 6, 97.5)},
        {60, -1.5, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 5, 88.0)},
        {60, 0.0, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 5, 89.5)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stall << " s, switch " << c.switchAfter << " s after");
        m_new.clear();
        m_log.clear();
        PendingClock::TimePoint now;
        auto &p = make();
        p.setArrivalClock([&now] { return now; });
        const double resume = 30.0 + c.stall;
        for (double t = 0.0; t < resume + 15.0; t += 0.5) {
            const double read = t + 1.0 < 30.0 ? t + 1.0 : std::max(t + 1.0, resume);
            now = PendingClock::TimePoint(
                std::chrono::microseconds(std::llround((1000.0 + read) * 1e6)));
            p.pushRecord(sample(t, t < resume + c.switchAfter ? kMeasure : kOther, {t}, true, 0.5));
        }
        p.pushEnd();
        m_proc.reset();

        const auto blocks = newOf(kBlock);
        std::vector<std::pair<double, double>> measured;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const RecordHead &head = *blocks[i]->head;
            EXPECT_LT(head.beginTime, head.endTime);
            if (i > 0) {
                EXPECT_GT(head.beginTime, blocks[i - 1]->head->endTime);
            }
            // Results from 29 s until the program resumed were read from the backlog.
            if (c.stall > 10 && kT0 + seconds(29) <= head.beginTime &&
                head.beginTime < kT0 + seconds(c.stall + 29)) {
                EXPECT_LE(head.endTime - head.beginTime, seconds(10))
                    << boost::posix_time::to_simple_string(head.beginTime);
            }
            if (head.opmode == kMeasure) {
                measured.emplace_back((head.beginTime - kT0).total_milliseconds() / 1000.0,
                                      (head.endTime - kT0).total_milliseconds() / 1000.0);
            }
        }
        EXPECT_EQ(measured, c.blocks);
        EXPECT_EQ(logged(6, QStringLiteral("Samples read 60 seconds late: the block in progress "
                                           "ends before them")),
                  c.stall == 60);
    }
}

// Period 10 s; an interval of n samples spanning D, with m = trunc(D / (n - 1)) its mean
// interval, is made when m · n reaches 10 s less a tenth of m.
const CompletenessCase kCompleteness[] = {
    {"single_sample", {0.0}, false},
    {"three_samples_short_by_truncation_only", {0.0, 3.0, 6.666667}, true},
    {"three_samples_just_enough", {0.0, 3.0, 6.666668}, true},
    {"two_samples_five_apart", {0.0, 5.0}, true},
    {"two_samples_a_microsecond_short", {0.0, 4.999999}, true},
    {"three_samples_short_by_more_than_a_tenth_interval", {0.0, 3.2, 6.4}, false},
    {"three_samples_short_by_less_than_a_tenth_interval", {0.0, 3.23, 6.46}, true},
    // 10 Hz: the last sample 0.1 ms early is jitter; one sample fewer is a gap.
    {"hundred_samples_with_jitter", evenly(100, 0.1, -0.0001), true},
    {"hundred_samples_exact", evenly(100, 0.1), true},
    {"one_sample_missing", evenly(99, 0.1), false},
    {"one_sample_missing_with_late_jitter", evenly(99, 0.1, 0.0001), false},
};

class Completeness : public OldDataprocTest, public ::testing::WithParamInterface<CompletenessCase>
{
};

TEST_P(Completeness, DecidesWhetherTheLastIntervalIsEmitted)
{
    const CompletenessCase &c = GetParam();
    addTenSeconds();
    auto &p = make();
    // The board's interval matches the times: these are gaps between samples, not clock steps.
    double previous = kNaN;
    for (double t : c.times) {
        p.pushRecord(sample(t, kMeasure, {1.0}, true, t - previous));
        previous = t;
    }
    p.pushEnd();
    EXPECT_EQ(newOf(kTen).size(), c.made ? 1u : 0u);
    // A lone sample that begins the stream has no interval to span: no block average of it.
    EXPECT_EQ(newOf(kBlock).size(), c.times.size() > 1 ? 1u : 0u)
        << "block averages are made of every block that spans a time";
}

INSTANTIATE_TEST_SUITE_P(Intervals, Completeness, ::testing::ValuesIn(kCompleteness),
                         [](const auto &param) { return std::string(param.param.name); });

// An opmode step that a frozen program left nearly used up gives an offset block of one sample
// between two measurement blocks (1 s samples to 4 s, again from 6 s). Its record spans the
// interval its sample was measured over, never zero time, and never reaches back over the block
// before it.
TEST_F(OldDataprocTest, BlockOfSamplesWithoutTimeBetweenThemSpansTheirInterval)
{
    struct Sample
    {
        double t;
        double duration;
    };
    struct Case
    {
        const char *name;
        std::vector<Sample> offsets;
        double begin; // of the offset block's record
        double end;
    };
    const Case cases[] = {
        {"one_sample", {{5.0, 1.0}}, 4.0, 5.0},
        {"one_sample_measured_over_half_a_second", {{5.0, 0.5}}, 4.5, 5.0},
        {"one_sample_read_early_after_the_block_before", {{4.5, 1.0}}, 4.0, 4.5},
        {"two_samples_of_one_time", {{5.0, 1.0}, {5.0, 0.0}}, 4.0, 5.0},
        {"one_sample_without_the_boards_interval", {{5.0, kNaN}}, 4.0, 5.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_new.clear();
        m_updated.clear();
        auto &p = make();
        for (int t = 0; t <= 4; ++t) {
            p.pushRecord(sample(t, kMeasure, {1.0}));
        }
        for (const Sample &s : c.offsets) {
            p.pushRecord(sample(s.t, kOffset, {0.5}, true, s.duration));
        }
        for (int t = 6; t <= 8; ++t) {
            p.pushRecord(sample(t, kMeasure, {1.0}));
        }
        p.pushEnd();
        m_proc.reset();

        const auto blocks = newOf(kBlock);
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_EQ(blocks[1]->head->opmode, kOffset);
        EXPECT_EQ(blocks[1]->head->beginTime, at(c.begin));
        EXPECT_EQ(blocks[1]->head->endTime, at(c.end));
        for (std::size_t i = 1; i < blocks.size(); ++i) {
            EXPECT_GE(blocks[i]->head->beginTime, blocks[i - 1]->head->endTime);
        }
        for (const auto *list : {&m_new, &m_updated}) {
            for (const FullRecordPointer &record : *list) {
                if (!record->head->perSample) {
                    EXPECT_LT(record->head->beginTime, record->head->endTime);
                }
            }
        }
        EXPECT_EQ(newOf(kRaw).size(), 8u + c.offsets.size()) << "every sample keeps its record";
    }
}

TEST_F(OldDataprocTest, NanDurationFlushesTheFilterButKeepsTheBlock)
{
    m_settings.filter = vec({1, 2, 1});
    auto &p = make();
    p.pushRecord(sample(0, kMeasure, {4.0}));
    p.pushRecord(sample(1, kMeasure, {8.0}));
    p.pushRecord(sample(2, kMeasure, {100.0}, true, kNaN));
    // The flush released the sample at t = 1 without the NaN-duration sample in its window.
    const auto raw = newOf(kRaw);
    ASSERT_EQ(raw.size(), 2u);
    EXPECT_EQ(raw[1]->head->beginTime, at(1));
    EXPECT_NEAR(raw[1]->data->cur(0), 5.0 / 0.75, 1e-12); // 0.5·8 + 0.25·4 over 0.75
    p.pushRecord(sample(3, kMeasure, {100.0}));
    p.pushEnd();
    ASSERT_EQ(newOf(kBlock).size(), 1u);
    EXPECT_EQ(newOf(kBlock)[0]->head->beginTime, at(0));
    EXPECT_EQ(newOf(kBlock)[0]->head->endTime, at(3));
}

TEST_F(OldDataprocTest, UnsettledSampleGetsARawRecordAndJoinsNoAverage)
{
    auto &p = make();
    p.pushRecord(sample(0, kMeasure, {1.0}));
    p.pushRecord(sample(1, kMeasure, {50.0}, false));
    p.pushRecord(sample(2, kMeasure, {3.0}));
    p.pushEnd();
    const auto raw = newOf(kRaw);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_TRUE(raw[1]->data->provisional);
    EXPECT_EQ(raw[1]->data->rawcur(0), 50.0);
    EXPECT_TRUE(std::isnan(raw[1]->data->cur(0)));
    EXPECT_TRUE(std::isnan(raw[1]->data->curvar(0)));
    ASSERT_EQ(newOf(kBlock).size(), 1u);
    EXPECT_EQ(newOf(kBlock)[0]->data->cur(0), 2.0); // (1 + 3) / 2
}

TEST_F(OldDataprocTest, SampleWithUnknownOpmodeIsDropped)
{
    auto &p = make();
    p.pushRecord(sample(0, 7, {1.0}));
    p.pushRecord(sample(1, -1, {1.0}));
    EXPECT_TRUE(m_new.empty());
    EXPECT_TRUE(logged(
        7, QStringLiteral("Possible software bug: Encountered record with invalid opmode id")));
}

TEST_F(OldDataprocTest, FirstEmissionIsFinalisedAfterTheNextOffsetBlock)
{
    auto &p = make();
    for (int t = 0; t < 5; ++t) {
        p.pushRecord(sample(t, kMeasure, {5.0}));
    }
    for (int t = 5; t < 10; ++t) {
        p.pushRecord(sample(t, kOffset, {1.0}));
    }
    ASSERT_EQ(newOf(kBlock).size(), 1u);
    const auto first = newOf(kBlock)[0];
    EXPECT_EQ(first->data->cur(0), 5.0) << "no offsets before the first offset block";
    EXPECT_TRUE(first->data->offsetsUnknown);
    EXPECT_TRUE(updatedOf(kBlock).empty());

    p.pushRecord(sample(10, kMeasure, {5.0}));
    ASSERT_EQ(updatedOf(kBlock).size(), 1u);
    const auto last = updatedOf(kBlock)[0];
    EXPECT_EQ(last->head, first->head);
    EXPECT_FALSE(last->data->provisional);
    EXPECT_TRUE(last->data->flags.empty());
    EXPECT_NEAR(last->data->cur(0), 4.0, 1e-12); // 5 minus the constant offset 1
    EXPECT_EQ(last->data->curvar(0), 0.0);       // residuals of a constant offset are 0
    EXPECT_FALSE(last->data->offsetsUnknown);
    EXPECT_EQ(last->data->rawcur(0), 5.0);
    EXPECT_TRUE(first->data->provisional) << "the first emission is left as it was";
    EXPECT_EQ(first->data->cur(0), 5.0);
    // Samples after the offset block are corrected at once.
    EXPECT_NEAR(newOf(kRaw).back()->data->cur(0), 4.0, 1e-12);
    EXPECT_FALSE(newOf(kRaw).back()->data->offsetsUnknown);
}

// Finished blocks hand their tables to later blocks and per-sample records are made again once
// no one holds them: neither may touch a block the script still holds or a record a consumer
// keeps.
TEST_F(OldDataprocTest, BlocksAndRecordsStillHeldKeepTheirValuesAcrossManyBlocks)
{
    std::vector<RecordingHooks::Call> calls;
    auto &p = make();
    p.setScriptHooks(std::make_unique<RecordingHooks>(&calls));
    const auto valueAt = [](int t) { return 1.0 + 0.5 * t; };
    int t = 0;
    for (int cycle = 0; cycle < 8; ++cycle) {
        for (int k = 0; k < 30 + 7 * cycle; ++k, ++t) {
            p.pushRecord(sample(t, kMeasure, {valueAt(t)}));
        }
        for (int k = 0; k < 5; ++k, ++t) {
            p.pushRecord(sample(t, kOffset, {valueAt(t)}));
        }
    }
    ASSERT_FALSE(calls.empty());
    for (const RecordingHooks::Call &call : calls) {
        const DataBlock &block = *call.block;
        ASSERT_FALSE(block.samples.empty());
        ASSERT_EQ(block.currents.size(), block.samples.size());
        for (std::size_t m = 0; m < block.samples.size(); ++m) {
            const RawRecord &s = *block.samples[m];
            EXPECT_EQ(s.opmode, block.opmode);
            const int second = int((s.time - kT0).total_seconds());
            EXPECT_EQ(block.currents[m], valueAt(second)) << second;
        }
    }
    const auto raw = newOf(kRaw);
    ASSERT_EQ(raw.size(), std::size_t(t));
    for (int k = 0; k < t; ++k) {
        EXPECT_EQ(raw[std::size_t(k)]->head->beginTime, at(k));
        EXPECT_EQ(raw[std::size_t(k)]->data->rawcur(0), valueAt(k));
    }
    m_proc.reset(); // its destructor still calls the hooks, which write into `calls`
}

TEST_F(OldDataprocTest, OffsetBlockWithOneSampleLeavesTheLineAtZero)
{
    auto &p = make();
    p.pushRecord(sample(0, kOffset, {7.0}));
    p.pushRecord(sample(1, kMeasure, {9.0}));
    EXPECT_TRUE(p.offsetsKnown());
    EXPECT_EQ(p.offsetReferenceTicks(), 0);
    EXPECT_EQ(p.offsetIntercept()[0], 0.0);
    EXPECT_EQ(p.offsetSlope()[0], 0.0);
    EXPECT_EQ(p.offsetVariance()[0], 1e10);
}

TEST_F(OldDataprocTest, AveragesOfAnUnmeasuredOffsetHaveNoVariance)
{
    // Electrometer 1 has no valid current in the offset block: its offset stays unknown, and
    // with it the variance of its averages, while electrometer 0's line is the constant 1.
    m_settings.setMetadata(metadata(2));
    auto &p = make();
    for (int t = 0; t < 3; ++t) {
        p.pushRecord(sample(t, kMeasure, {5.0, 7.0}));
    }
    ASSERT_EQ(newOf(kBlock).size(), 0u);
    for (int t = 3; t < 6; ++t) {
        p.pushRecord(sample(t, kOffset, {1.0, kNaN}));
    }
    const auto before = newOf(kBlock);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]->data->cur(1), 7.0) << "the current itself stays, with zero offset";
    EXPECT_TRUE(std::isnan(before[0]->data->curvar(0))) << "no offset block yet";
    EXPECT_TRUE(std::isnan(before[0]->data->curvar(1)));

    p.pushRecord(sample(6, kMeasure, {5.0, 7.0}));
    const auto finals = updatedOf(kBlock);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_EQ(finals[0]->data->cur(0), 4.0);
    EXPECT_EQ(finals[0]->data->curvar(0), 0.0); // three residuals of 0 over the weight 3
    EXPECT_EQ(finals[0]->data->cur(1), 7.0);
    EXPECT_TRUE(std::isnan(finals[0]->data->curvar(1)));

    p.pushRecord(sample(7, kMeasure, {5.0, 7.0}));
    p.pushRecord(sample(8, kOther, {5.0, 7.0}));
    const auto after = newOf(kBlock);
    ASSERT_EQ(after.size(), 3u); // measure, offset, measure
    EXPECT_EQ(after[2]->data->curvar(0), 0.0);
    EXPECT_TRUE(std::isnan(after[2]->data->curvar(1)));
    EXPECT_FALSE(after[2]->data->offsetsUnknown) << "one electrometer's offset is known";
}

TEST_F(OldDataprocTest, OffsetLineIsFittedOverTheNewestTwoOfThreeBlocks)
{
    auto &p = make();
    auto offsetBlock = [&](double start, double value) {
        for (int k = 0; k < 3; ++k) {
            p.pushRecord(sample(start + k, kOffset, {value}));
        }
        p.pushRecord(sample(start + 5, kMeasure, {0.0}));
    };

    // One block: y = 1 + 0.5·t seconds since its last sample (t = -2, -1, 0).
    for (int k = 0; k < 3; ++k) {
        p.pushRecord(sample(k, kOffset, {0.5 * k}));
    }
    p.pushRecord(sample(5, kMeasure, {0.0}));
    EXPECT_EQ(p.offsetReferenceTicks(), 20);
    EXPECT_NEAR(p.offsetIntercept()[0], 1.0, 1e-12);
    EXPECT_NEAR(p.offsetSlope()[0], 0.5, 1e-12);
    EXPECT_NEAR(p.offsetVariance()[0], 0.0, 1e-24);

    // Two blocks, both fitted, reference 12 s: y = 0, 0.5, 1 at t = -12, -11, -10 and y = 1 at
    // t = -2, -1, 0. By hand: mean t = -6, mean y = 0.75, Q = Σ(t + 6)² = 154,
    // Sxy = Σ(t + 6)(y - 0.75) = 4.5 + 1.25 - 1 + 15·0.25 = 8.5.
    offsetBlock(10, 1.0);
    EXPECT_EQ(p.offsetBlockCount(), 2);
    EXPECT_EQ(p.offsetReferenceTicks(), 120);
    EXPECT_NEAR(p.offsetSlope()[0], 8.5 / 154.0, 1e-12); // rounding of the sums
    EXPECT_NEAR(p.offsetIntercept()[0], 0.75 + 6.0 * 8.5 / 154.0, 1e-12);

    // Three blocks: the fit uses the newest two (both y = 1), the variance all nine samples:
    // residuals -1, -0.5, 0 of the oldest block, so (1 + 0.25) / 9.
    offsetBlock(20, 1.0);
    EXPECT_EQ(p.offsetBlockCount(), 3);
    EXPECT_NEAR(p.offsetIntercept()[0], 1.0, 1e-12);
    EXPECT_NEAR(p.offsetSlope()[0], 0.0, 1e-12);
    EXPECT_NEAR(p.offsetVariance()[0], 1.25 / 9.0, 1e-12);

    // Four blocks: the oldest is dropped; everything left lies on y = 1.
    offsetBlock(30, 1.0);
    EXPECT_EQ(p.offsetBlockCount(), 3);
    EXPECT_NEAR(p.offsetIntercept()[0], 1.0, 1e-12);
    EXPECT_NEAR(p.offsetVariance()[0], 0.0, 1e-24);
}

TEST_F(OldDataprocTest, BlockBetweenTwoOffsetBlocksIsFinalisedWithTheLineThroughBoth)
{
    auto &p = make();
    // O1 reads 1 at 0..2 s, the measurement 12 at 3..5 s, O2 reads 3 at 6..8 s.
    for (int t = 0; t < 3; ++t) {
        p.pushRecord(sample(t, kOffset, {1.0}));
    }
    for (int t = 3; t < 6; ++t) {
        p.pushRecord(sample(t, kMeasure, {12.0}));
    }
    // The line through O1 alone is the constant 1 with variance 0.
    EXPECT_NEAR(newOf(kRaw).back()->data->cur(0), 11.0, 1e-12);
    EXPECT_EQ(newOf(kRaw).back()->data->curvar(0), 0.0);
    for (int t = 6; t < 9; ++t) {
        p.pushRecord(sample(t, kOffset, {3.0}));
    }
    ASSERT_EQ(newOf(kBlock).size(), 2u);
    EXPECT_NEAR(newOf(kBlock)[1]->data->cur(0), 11.0, 1e-12);
    ASSERT_EQ(updatedOf(kBlock).size(), 0u) << "O1 waits for the next offset block";

    p.pushRecord(sample(9, kMeasure, {12.0}));
    // By hand, t from 8 s: O1 at -8, -7, -6, O2 at -2, -1, 0. Mean t -4, mean y 2,
    // Q = Σ(t + 4)² = 58, Sxy = Σ(t + 4)(y - 2) = 18: slope 9/29, intercept 2 + 4·9/29 = 94/29.
    // Residuals 7, -2, -11, 11, 2, -7 (in 29ths): variance 348/841 / 6 = 2/29.
    EXPECT_EQ(p.offsetReferenceTicks(), 80);
    EXPECT_NEAR(p.offsetSlope()[0], 9.0 / 29.0, 1e-12);
    EXPECT_NEAR(p.offsetIntercept()[0], 94.0 / 29.0, 1e-12);
    EXPECT_NEAR(p.offsetVariance()[0], 2.0 / 29.0, 1e-12);
    const auto finals = updatedOf(kBlock);
    ASSERT_EQ(finals.size(), 2u) << "O1 and the measurement; O2 stays pending";
    EXPECT_EQ(finals[0]->head->opmode, kOffset);
    EXPECT_EQ(finals[1]->head->opmode, kMeasure);
    // O1: 1 minus the line's mean over -8..-6 s, 31/29. The measurement: 12 minus the mean over
    // -5..-3 s, 58/29 = 2. Variances 2/29 over three samples of weight 1. Rounding of the sums.
    EXPECT_NEAR(finals[0]->data->cur(0), -2.0 / 29.0, 1e-12);
    EXPECT_NEAR(finals[1]->data->cur(0), 10.0, 1e-12);
    EXPECT_NEAR(finals[1]->data->curvar(0), 2.0 / 29.0 / 3.0, 1e-12);
    EXPECT_TRUE(finals[1]->data->flags.empty());
}

TEST_F(OldDataprocTest, SampleShareIsLoweredByTheExtrapolatedLine)
{
    auto &p = make();
    for (int k = 0; k < 3; ++k) {
        p.pushRecord(sample(k, kOffset, {0.5 * k})); // y = 1 + 0.5·t, t = 0 at 2 s
    }
    p.pushRecord(sample(4, kMeasure, {10.0}));
    // At 4 s, t = 2: offset 2.
    EXPECT_NEAR(newOf(kRaw).back()->data->cur(0), 8.0, 1e-12);
}

TEST_F(OldDataprocTest, OneSampleBlockHasFirstCurrentsButNoFinalOnes)
{
    m_settings.filter = vec({1, 2, 1});
    addTenSeconds();
    auto &p = make();
    p.pushRecord(sample(0, kMeasure, {2.0}));
    p.pushRecord(sample(1, kOther, {2.0}));
    // Alone in its window the sample has weight 0.5, not above the limit 0.5.
    ASSERT_EQ(newOf(kRaw).size(), 1u);
    EXPECT_TRUE(std::isnan(newOf(kRaw)[0]->data->cur(0)));
    EXPECT_TRUE(newOf(kTen).empty());
    ASSERT_EQ(newOf(kBlock).size(), 1u);
    EXPECT_EQ(newOf(kBlock)[0]->data->cur(0), 2.0);
    m_proc.reset();
    ASSERT_FALSE(updatedOf(kBlock).empty());
    EXPECT_TRUE(std::isnan(updatedOf(kBlock)[0]->data->cur(0)));
    EXPECT_TRUE(std::isnan(updatedOf(kBlock)[0]->data->curvar(0)));
}

TEST_F(OldDataprocTest, DestroyingWithPendingBlocksFinalisesThemWithTheNoteFlag)
{
    addTenSeconds();
    auto &p = make();
    for (int t = 0; t <= 12; ++t) {
        p.pushRecord(sample(t, kMeasure, {3.0}));
    }
    p.pushRecord(sample(13, kOther, {6.0}));
    EXPECT_EQ(newOf(kBlock).size() + newOf(kTen).size(), 2u); // 10 s and block of the first
    m_proc.reset();
    // The open block closes as well; each of the three averages is emitted final once.
    EXPECT_EQ(newOf(kBlock).size() + newOf(kTen).size(), 3u);
    ASSERT_EQ(m_updated.size(), 3u);
    for (const auto &r : m_updated) {
        ASSERT_EQ(r->data->flags.size(), 1u);
        EXPECT_EQ(
            r->data->flags[0]->text(),
            QStringLiteral("{type: note, message: 'Uses unfinalized offset current estimates'}"));
        EXPECT_FALSE(r->data->provisional);
    }
    const auto blocks = updatedOf(kBlock);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->data->cur(0), 3.0); // zero offsets
    EXPECT_TRUE(std::isnan(blocks[0]->data->curvar(0))) << "no offset measured, so not known";
    EXPECT_TRUE(blocks[0]->data->offsetsUnknown) << "no offset block was ever measured";
    EXPECT_EQ(blocks[1]->data->cur(0), 6.0);
    EXPECT_EQ(blocks[0]->data->flags[0], blocks[1]->data->flags[0]) << "one shared flag object";
    EXPECT_TRUE(logged(7, QStringLiteral("Possible software bug: No offset blocks.")));
}

// A stopped measurement has no next offset block: its averages since the last one are final at
// the stop, with the line known then and the note, and so reach the day files at once.
TEST_F(OldDataprocTest, StopFinalisesThePendingAveragesAtOnceWithTheNote)
{
    auto &p = make();
    for (int t = 0; t < 5; ++t) {
        p.pushRecord(sample(t, kMeasure, {5.0}));
    }
    for (int t = 5; t < 10; ++t) {
        p.pushRecord(sample(t, kOffset, {1.0}));
    }
    for (int t = 10; t < 15; ++t) {
        p.pushRecord(sample(t, kMeasure, {5.0}));
    }
    ASSERT_EQ(updatedOf(kBlock).size(), 1u) << "the block before the offset block";
    // What the driver sends at a stop: the stream's end, then the stop.
    p.pushEnd();
    EXPECT_EQ(p.pendingBlockCount(), 2) << "the offset block and the block after it";
    p.measurementStopped();
    EXPECT_EQ(p.pendingBlockCount(), 0);
    const auto finals = updatedOf(kBlock);
    ASSERT_EQ(finals.size(), 3u);
    EXPECT_EQ(finals[1]->head->opmode, kOffset);
    EXPECT_EQ(finals[2]->head->opmode, kMeasure);
    EXPECT_EQ(finals[2]->head, newOf(kBlock).back()->head);
    EXPECT_NEAR(finals[2]->data->cur(0), 4.0, 1e-12); // 5 minus the offset 1 known at the stop
    EXPECT_FALSE(finals[2]->data->provisional);
    for (const auto &r : {finals[1], finals[2]}) {
        ASSERT_EQ(r->data->flags.size(), 1u);
        EXPECT_EQ(r->data->flags[0]->message(),
                  QStringLiteral("Uses unfinalized offset current estimates"));
    }
    EXPECT_TRUE(finals[0]->data->flags.empty());

    // The next start's averages wait for their own offset block again; a stop also ends the
    // block still open.
    p.pushRecord(sample(100, kMeasure, {5.0}));
    p.pushRecord(sample(101, kOther, {5.0}));
    EXPECT_EQ(p.pendingBlockCount(), 1);
    p.measurementStopped();
    EXPECT_EQ(updatedOf(kBlock).size(), 5u);
    m_proc.reset();
    EXPECT_EQ(updatedOf(kBlock).size(), 5u) << "nothing is finalised twice";
}

TEST_F(OldDataprocTest, BlockWaitingAnHourForAnOffsetIsFinalisedWithTheNote)
{
    // Steady time: a step of the wall clock must not finalise anything early.
    PendingClock::TimePoint clock{};
    auto &p = make();
    p.setClock([&clock] { return clock; });
    p.pushRecord(sample(0, kMeasure, {3.0}));
    p.pushRecord(sample(1, kOther, {3.0})); // the first block waits from here
    EXPECT_EQ(p.pendingBlockCount(), 1);

    clock += std::chrono::seconds(3599);
    p.pushRecord(sample(2, kOther, {3.0}));
    EXPECT_TRUE(m_updated.empty());

    clock += std::chrono::seconds(1);
    p.pushRecord(sample(3, kOther, {3.0}));
    ASSERT_EQ(m_updated.size(), 1u);
    EXPECT_EQ(m_updated[0]->head->opmode, kMeasure);
    EXPECT_EQ(m_updated[0]->data->cur(0), 3.0);
    ASSERT_EQ(m_updated[0]->data->flags.size(), 1u);
    EXPECT_EQ(m_updated[0]->data->flags[0]->message(),
              QStringLiteral("Uses unfinalized offset current estimates"));
    EXPECT_EQ(p.pendingBlockCount(), 0);

    // Without further samples the timer's check finalises the next block.
    p.pushEnd();
    EXPECT_EQ(p.pendingBlockCount(), 1);
    clock += std::chrono::seconds(3700);
    p.finalizeOverdueBlocks();
    EXPECT_EQ(p.pendingBlockCount(), 0);
    ASSERT_EQ(m_updated.size(), 2u);
    EXPECT_EQ(m_updated[1]->head->opmode, kOther);

    m_proc.reset();
    EXPECT_EQ(m_updated.size(), 2u) << "finalised blocks are never emitted again";
}

TEST_F(OldDataprocTest, OutlierBandIsOpenAtItsEdges)
{
    m_settings.dropThreshold = 1.0;
    std::vector<RecordingHooks::Call> calls;
    auto &p = make();
    p.setScriptHooks(std::make_unique<RecordingHooks>(&calls));
    // Mean 0, standard deviation 1: every value lies on an edge of (-1, 1).
    for (int t = 0; t < 4; ++t) {
        p.pushRecord(sample(t, kMeasure, {t % 2 == 0 ? 1.0 : -1.0}));
    }
    p.pushEnd();
    m_proc.reset();
    ASSERT_EQ(updatedOf(kBlock).size(), 1u);
    EXPECT_TRUE(std::isnan(updatedOf(kBlock)[0]->data->cur(0)));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].provisional);
    EXPECT_FALSE(calls[1].provisional);
    EXPECT_EQ(calls[1].outlierSamples, 4);
    EXPECT_TRUE(logged(7, QStringLiteral("Discarded 4 of 4 samples")));
}

TEST_F(OldDataprocTest, SpikeIsDroppedFromTheFinalAverage)
{
    m_settings.dropThreshold = 2.0;
    auto &p = make();
    // Nine zeros and one 10: mean 1, standard deviation 3, band (-5, 7).
    for (int t = 0; t < 10; ++t) {
        p.pushRecord(sample(t, kMeasure, {t == 4 ? 10.0 : 0.0}));
    }
    p.pushEnd();
    EXPECT_NEAR(newOf(kBlock)[0]->data->cur(0), 1.0, 1e-12);
    m_proc.reset();
    EXPECT_EQ(updatedOf(kBlock)[0]->data->cur(0), 0.0);
}

TEST_F(OldDataprocTest, OutlierBandKeepsEverythingWithoutSpread)
{
    m_settings.dropThreshold = 1.0;
    auto &p = make();
    // Three equal values whose plain mean is off by rounding.
    for (int t = 0; t < 3; ++t) {
        p.pushRecord(sample(t, kMeasure, {0.1}));
    }
    p.pushRecord(sample(4, kOther, {0.3})); // a single value
    m_proc.reset();
    const auto blocks = updatedOf(kBlock);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_NEAR(blocks[0]->data->cur(0), 0.1, 1e-15); // rounding of the sum of three 0.1
    EXPECT_EQ(blocks[1]->data->cur(0), 0.3);
}

TEST_F(OldDataprocTest, OutliersUseTheFiltersOwnWindowForAsymmetricFilters)
{
    // Weights newest first 0.6, 0.4 (normalised from 3, 2): centre 0, so each output is the
    // sample itself (0.6) and the one before it (0.4).
    m_settings.filter = vec({3, 2});
    auto &p = make();
    p.pushRecord(sample(0, kMeasure, {1.0}));
    p.pushRecord(sample(1, kMeasure, {2.0}));
    p.pushRecord(sample(2, kMeasure, {4.0}));
    p.pushEnd();
    const auto first = newOf(kBlock)[0]->data->cur(0);
    m_proc.reset();
    // Outputs 0.6·1, 0.6·2 + 0.4·1, 0.6·4 + 0.4·2 over weights 0.6, 1, 1. Nothing is discarded,
    // so the rebuilt sums must equal the filter's (a window mirrored about the centre would
    // give 6.4 / 2.4).
    EXPECT_NEAR(first, 5.4 / 2.6, 1e-12);
    EXPECT_NEAR(updatedOf(kBlock)[0]->data->cur(0), first, 1e-12);
}

TEST_F(OldDataprocTest, ScriptFailuresAreLoggedAndRecordsStillLeave)
{
    std::vector<RecordingHooks::Call> calls;
    auto &p = make();
    p.setScriptHooks(std::make_unique<RecordingHooks>(&calls, false, true));
    p.pushRecord(sample(0, kMeasure, {1.0}));
    p.pushEnd();
    EXPECT_EQ(newOf(kBlock).size(), 1u);
    EXPECT_TRUE(logged(4, QStringLiteral("Dataproc script error: hook failed")));

    std::vector<RecordingHooks::Call> none;
    p.setScriptHooks(std::make_unique<RecordingHooks>(&none, true));
    EXPECT_TRUE(logged(3, QStringLiteral("Dataproc script error: cannot load")));
    p.pushRecord(sample(1, kMeasure, {1.0}));
    p.pushEnd();
    m_proc.reset();
    EXPECT_TRUE(none.empty()) << "no hooks after a failed load";
}

// Adds what the script sees of each average to the transcript: its range and the block's
// outliers.
class TranscribingHooks final : public DataprocScriptHooks
{
public:
    explicit TranscribingHooks(MeasurementTest::RunTranscript *transcript)
        : m_transcript(transcript)
    {
    }

    void load() override {}
    void callRecordHook(const DataBlockPointer &block, const DataBlock::Subblock &subblock) override
    {
        m_transcript->addLog(-1, QStringLiteral("hook %1 %2 %3 %4 %5")
                                     .arg(subblock.begin)
                                     .arg(subblock.end)
                                     .arg(block->outlierSamples)
                                     .arg(int(block->samples.size()))
                                     .arg(subblock.data->provisional));
    }

private:
    MeasurementTest::RunTranscript *m_transcript; // owned by the test
};

// A long run through every path at once: blocks of three opmodes and offset blocks (one of a
// single sample), spikes, invalid and NaN currents, short samples, unsettled samples, a filter
// flush, a gap, a stream break, an unknown opmode, an hour without offsets and pending blocks at
// destruction; once more with the clock stepping back inside a block. Every record and log line
// must equal those of the same run kept in the fixture.
TEST_F(OldDataprocTest, LongRunEmitsExactlyTheRecordedOutput)
{
    constexpr int kElectrometers = 6;
    constexpr int kParameters = 3;
    auto meta = metadata(kElectrometers);
    for (int j = 1; j < kParameters; ++j) {
        auto p = std::make_shared<SystemVariable>();
        p->name = QStringLiteral("diag%1").arg(j);
        p->index = j;
        meta->parameters.append(p);
    }
    m_settings.setMetadata(meta);
    m_settings.filter = vec({1, 2, 3, 1});
    m_settings.dropThreshold = 2.5;
    m_settings.averagingPeriods = {seconds(10), seconds(25)};
    m_settings.periodVariants = {kTen, kTen + 1};

    const MeasurementTest::RecordedRun cases[] = {
        {"steady_clock", 0.0, 1043, "old_dataproc_steady_clock.txt"},
        {"clock_steps_back", 25.0, 1045, "old_dataproc_clock_steps_back.txt"},
    };
    for (const MeasurementTest::RecordedRun &c : cases) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        MeasurementTest::RunTranscript transcript;
        MeasurementTest::StreamNumbers numbers(27);
        PendingClock::TimePoint clock{};
        m_proc = std::make_unique<OldDataproc>(m_settings);
        OldDataproc &p = *m_proc;
        p.setClock([&clock] { return clock; });
        p.setScriptHooks(std::make_unique<TranscribingHooks>(&transcript));
        QObject::connect(&p, &Dataproc::newFullRecord, &p, [&transcript](FullRecordPointer r) {
            transcript.addRecord('n', *r, false);
        });
        QObject::connect(&p, &Dataproc::updatedFullRecord, &p, [&transcript](FullRecordPointer r) {
            transcript.addRecord('u', *r, false);
        });

        double t = 0.0;
        // Seconds without samples before the next one: the board's interval covers them.
        double gap = 0.0;
        const auto run = [&](int opmode, int count) {
            const double level = opmode == kOffset ? 2.0 : 40.0 + 10.0 * opmode;
            for (int k = 0; k < count; ++k, t += 1.0) {
                const int width = numbers.chance(3) ? kElectrometers - 2 : kElectrometers;
                auto r = std::make_shared<RawRecord>(width, numbers.chance(3) ? 1 : kParameters);
                r->time = at(t);
                r->tickCount = std::llround(t * kTickFrequency);
                r->duration = numbers.chance(2) ? kNaN : 1.0 + gap;
                gap = 0.0;
                r->opmode = numbers.chance(1) ? 7 : opmode;
                r->hasSettled = !numbers.chance(4);
                for (int i = 0; i < width; ++i) {
                    r->electrometers(i) = numbers.chance(5) ? kNaN : 0.5 * i + numbers.noise();
                    r->electrometerValid.setBit(i);
                    if (numbers.chance(4)) {
                        continue; // validity bit cleared
                    }
                    double x = level + i + 0.01 * t + numbers.noise();
                    if (numbers.chance(2)) {
                        x *= 30.0;
                    } else if (numbers.chance(2)) {
                        x = kNaN;
                    }
                    r->currents(i) = x;
                    r->currentValid.setBit(i);
                }
                for (int j = 0; j < int(r->diagnostics.size()); ++j) {
                    r->diagnostics(j) = numbers.chance(5) ? kNaN : 100.0 * j + numbers.noise();
                }
                p.pushRecord(r);
            }
        };
        run(kMeasure, 120);
        run(kOffset, 20);
        run(kOther, 45);
        run(kMeasure, 80);
        t += 37.0;
        gap = 37.0;
        run(kMeasure, 40);
        run(kOffset, 1);
        run(kMeasure, 50);
        p.pushEnd();
        run(kMeasure, 30);
        run(kOffset, 15);
        run(kMeasure, 100);
        t -= c.stepBackSeconds;
        run(kMeasure, 100);
        run(kOffset, 20);
        run(kOther, 60);
        clock += std::chrono::minutes(61);
        run(kMeasure, 70);
        run(kOffset, 25);
        run(kOther, 33);
        run(kMeasure, 12);
        m_proc.reset();

        for (const Log::Entry &e : m_log) {
            transcript.addLog(e.level, e.message);
        }
        EXPECT_EQ(transcript.records(), c.records);
        EXPECT_TRUE(transcript.matchesFixture(QString::fromLatin1(c.fixture)));
    }
}
} // namespace
} // namespace Spectrometer
