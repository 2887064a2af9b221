#include "measurement/next_dataproc/next_dataproc.h"

#include "measurement/dataproc/tests/recorded_run.h"
#include "measurement/runtime/varstore.h"
#include "toval/yaml.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "kelmar_fixture.h"
#include "support/backlog_blocks.h"
#include "support/error_message.h"
#include "support/qt_print.h"
#include "support/settle_file_jobs.h"

using namespace Spectrometer;
using namespace KelmarFixture;

namespace {

constexpr int kIons = 0;
constexpr int kParticles = 1;
constexpr int kOffset = 2;
constexpr int kRawVariant = 0;
constexpr int kBlockVariant = 1;
constexpr int kTenSeconds = 2;
const double kNaN = std::nan("");
const QString kNote =
    QStringLiteral("{type: note, message: 'Uses unfinalized offset current estimates'}");

// Sums of a few exact binary fractions: the only error is the last bit of a division.
constexpr double kExact = 1e-9;

class ProcessorTest : public ::testing::Test
{
protected:
    void start(const QString &script = QString(), const std::vector<int> &periods = {},
               const std::vector<double> &filter = {1.0},
               const QMap<QString, QByteArray> &changes = {})
    {
        m_package = std::make_unique<TestPackage>(script, changes);
        m_definition = m_package->definition(periods);
        m_processor = std::make_unique<NextDataproc>(settingsFor(m_definition, periods, filter),
                                                     m_definition);
        m_processor->setUtcOffsetFunction([](const pt::ptime &) { return pt::hours(2); });
        m_processor->setClock([this] { return m_now; });
        m_sink.attach(*m_processor);
    }

    void push(double seconds, int opmode, const QMap<QString, std::vector<double>> &values,
              bool settled = true)
    {
        m_processor->pushPackedRecord(sample(m_definition, at(seconds), opmode, values, settled));
    }

    int parameter(const char *name) const
    {
        return m_definition.metadata->parameterIndex(QString::fromLatin1(name));
    }

    LogCapture m_log;
    std::unique_ptr<TestPackage> m_package;
    KelmarDefinition m_definition;
    // Declared before the processor, whose destructor still emits records and reads the clock.
    RecordSink m_sink;
    PendingClock::TimePoint m_now{};
    std::unique_ptr<NextDataproc> m_processor;
};

// The worked example: 1 s samples with currents 100 + t and 2t, voltages t and 1, pressure
// 1000 + t, and a flow of 1.5 that is missing (NaN) at 3 s.
QMap<QString, std::vector<double>> workedValues(int t)
{
    return {{QStringLiteral("i_pos"), {100.0 + t, 2.0 * t}},
            {QStringLiteral("u_pos"), {double(t), 1.0}},
            {QStringLiteral("pressure"), {1000.0 + t}},
            {QStringLiteral("flow"), {t == 3 ? kNaN : 1.5}}};
}

} // namespace

TEST_F(ProcessorTest, WorkedExampleTenSecondAverages)
{
    start(QString(), {10});
    for (int t = 0; t <= 10; ++t) {
        push(t, kIons, workedValues(t));
    }
    // The 10 s sample opened the second subblock, but its filtered sample belongs to the first.
    EXPECT_TRUE(m_sink.freshOf(kTenSeconds).empty());
    push(11, kIons, workedValues(11));
    ASSERT_EQ(m_sink.freshOf(kTenSeconds).size(), 1u);

    const FullRecord &first = *m_sink.freshOf(kTenSeconds)[0];
    EXPECT_EQ(first.head->beginTime, at(0));
    EXPECT_EQ(first.head->endTime, at(9));
    EXPECT_EQ(first.head->beginUtcOffset, pt::hours(2));
    EXPECT_EQ(first.head->endUtcOffset, pt::hours(2));
    EXPECT_EQ(first.head->opmode, kIons);
    EXPECT_FALSE(first.head->perSample);
    EXPECT_TRUE(first.data->provisional);
    // Currents over the filtered samples 0..10 s, parameters over the samples 0..9 s.
    EXPECT_NEAR(first.data->cur(0), 105.0, kExact);
    EXPECT_NEAR(first.data->cur(1), 10.0, kExact);
    EXPECT_NEAR(first.data->rawcur(0), 105.0, kExact);
    EXPECT_NEAR(first.data->volt(0), 5.0, kExact);
    EXPECT_NEAR(first.data->volt(1), 1.0, kExact);
    // No offset block yet: the variance of a current of unknown offset is not known.
    EXPECT_TRUE(std::isnan(first.data->curvar(0)));
    EXPECT_TRUE(first.data->offsetsUnknown) << "the variance stands for the unknown offset";
    EXPECT_NEAR(first.data->params(std::size_t(parameter("pressure.mean"))), 1004.5, kExact);
    // sqrt(82.5 / 9), the sample deviation of 0..9 worked by hand.
    EXPECT_NEAR(first.data->params(std::size_t(parameter("pressure.stddev"))), 3.0276503540974917,
                kExact);
    EXPECT_NEAR(first.data->params(std::size_t(parameter("flow.mean"))), 1.5, kExact);
    EXPECT_NEAR(first.data->params(std::size_t(parameter("flow.stddev"))), 0.0, kExact);

    for (int t = 12; t <= 15; ++t) {
        push(t, kIons, workedValues(t));
    }
    m_processor->pushEnd();
    const auto tens = m_sink.freshOf(kTenSeconds);
    ASSERT_EQ(tens.size(), 2u);
    EXPECT_EQ(tens[1]->head->beginTime, at(10));
    EXPECT_EQ(tens[1]->head->endTime, at(15));
    EXPECT_NEAR(tens[1]->data->cur(0), 113.0, kExact);
    EXPECT_NEAR(tens[1]->data->params(std::size_t(parameter("pressure.mean"))), 1012.5, kExact);

    const auto blocks = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->head->beginTime, at(0));
    EXPECT_EQ(blocks[0]->head->endTime, at(15));
    EXPECT_NEAR(blocks[0]->data->cur(0), 107.5, kExact);
    EXPECT_NEAR(blocks[0]->data->params(std::size_t(parameter("pressure.mean"))), 1007.5, kExact);

    const auto raws = m_sink.freshOf(kRawVariant);
    ASSERT_EQ(raws.size(), 16u);
    EXPECT_TRUE(raws[4]->head->perSample);
    EXPECT_EQ(raws[4]->head->beginTime, at(4));
    EXPECT_FALSE(raws[4]->data->provisional);
    EXPECT_TRUE(std::isnan(raws[4]->data->cur(0)));
    EXPECT_EQ(raws[4]->data->rawcur(0), 104.0);
    EXPECT_EQ(raws[4]->data->volt(0), 4.0);
    EXPECT_EQ(raws[4]->data->params(std::size_t(parameter("pressure.mean"))), 1004.0);
    EXPECT_TRUE(std::isnan(raws[4]->data->params(std::size_t(parameter("pressure.stddev")))));
    EXPECT_TRUE(m_sink.updated.empty());

    // Without any offset block the averages become final only now, with the note.
    m_processor.reset();
    ASSERT_EQ(m_sink.updated.size(), 3u);
    const double expected[] = {105.0, 113.0, 107.5};
    const FullRecordPointer earlier[] = {tens[0], tens[1], blocks[0]};
    for (std::size_t i = 0; i < 3; ++i) {
        const FullRecord &final = *m_sink.updated[i];
        EXPECT_EQ(final.head, earlier[i]->head);
        EXPECT_FALSE(final.data->provisional);
        EXPECT_NEAR(final.data->cur(0), expected[i], kExact);
        EXPECT_TRUE(hasFlag(final, kNote));
        EXPECT_FALSE(hasFlag(*earlier[i], kNote));
    }
    EXPECT_TRUE(std::isnan(m_sink.updated[0]->data->curvar(0)));
    EXPECT_TRUE(m_sink.updated[0]->data->offsetsUnknown) << "no offset block was ever measured";
}

TEST_F(ProcessorTest, SubblocksTileFromTheFirstSampleAndSkipEmptyIntervals)
{
    start(QString(), {10});
    for (double t : {0.0, 1.0, 2.0, 3.0, 4.0, 20.0, 21.0, 25.0, 30.0, 31.0}) {
        push(t, kIons, workedValues(int(t)));
    }
    m_processor->pushEnd();
    const auto tens = m_sink.freshOf(kTenSeconds);
    ASSERT_EQ(tens.size(), 3u);
    const std::pair<double, double> spans[] = {{0, 4}, {20, 25}, {30, 31}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tens[i]->head->beginTime, at(spans[i].first));
        EXPECT_EQ(tens[i]->head->endTime, at(spans[i].second));
    }
}

TEST_F(ProcessorTest, SingleSampleMakesBlockAverageButNoPeriodAverage)
{
    start(QString(), {10});
    push(0, kIons, workedValues(0));
    push(1, kParticles, workedValues(1));
    m_processor->pushEnd();
    EXPECT_EQ(m_sink.freshOf(kBlockVariant).size(), 2u);
    EXPECT_TRUE(m_sink.freshOf(kTenSeconds).empty());
}

// Opmodes that alternate fast (a program frozen across its switches) leave an offset block of
// samples without time between them. Its record spans the interval its first sample was measured
// over, as the samples before tell it (after it where it began the stream), never zero time, and
// never reaches back over the block before it.
TEST_F(ProcessorTest, BlockOfSamplesWithoutTimeBetweenThemSpansTheirInterval)
{
    struct Case
    {
        const char *name;
        std::vector<std::pair<double, int>> samples; // time and opmode
        double begin;                                // of the offset block's record
        double end;
    };
    const std::vector<std::pair<double, int>> ions = {
        {0, kIons}, {1, kIons}, {2, kIons}, {3, kIons}, {4, kIons}};
    const auto with = [&ions](std::vector<std::pair<double, int>> more) {
        std::vector<std::pair<double, int>> all = ions;
        all.insert(all.end(), more.begin(), more.end());
        all.insert(all.end(), {{6, kIons}, {7, kIons}});
        return all;
    };
    const Case cases[] = {
        {"one_sample", with({{5, kOffset}}), 4.0, 5.0},
        {"one_sample_read_early_after_the_block_before", with({{4.5, kOffset}}), 4.0, 4.5},
        {"two_samples_of_one_time", with({{5, kOffset}, {5, kOffset}}), 4.0, 5.0},
        {"one_sample_beginning_the_stream", {{0, kOffset}, {2, kIons}, {4, kIons}}, -2.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_sink.fresh.clear();
        m_sink.updated.clear();
        start();
        for (const auto &[t, opmode] : c.samples) {
            push(t, opmode, workedValues(int(t)));
        }
        m_processor->pushEnd();
        m_processor.reset();

        const auto blocks = m_sink.freshOf(kBlockVariant);
        std::size_t offsets = 0;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const RecordHead &head = *blocks[i]->head;
            if (head.opmode == kOffset) {
                ++offsets;
                EXPECT_EQ(head.beginTime, at(c.begin));
                EXPECT_EQ(head.endTime, at(c.end));
            }
            if (i > 0) {
                EXPECT_GE(head.beginTime, blocks[i - 1]->head->endTime);
            }
        }
        EXPECT_EQ(offsets, 1u);
        for (const auto *list : {&m_sink.fresh, &m_sink.updated}) {
            for (const FullRecordPointer &record : *list) {
                if (!record->head->perSample) {
                    EXPECT_LT(record->head->beginTime, record->head->endTime);
                }
            }
        }
        EXPECT_EQ(m_sink.freshOf(kRawVariant).size(), c.samples.size())
            << "every sample keeps its record";
    }
}

TEST_F(ProcessorTest, UnsettledAndInvalidSamplesStayOutOfBlocks)
{
    start();
    push(0, kIons, workedValues(0));
    push(1, 7, workedValues(1));
    push(2, kIons, workedValues(2));
    push(3, kParticles, workedValues(3), false);
    push(4, kIons, workedValues(4));
    m_processor->pushEnd();

    EXPECT_TRUE(m_log.has(7, QStringLiteral("dataproc"),
                          QStringLiteral("Possible software bug: Encountered record with invalid "
                                         "opmode id")));
    const auto raws = m_sink.freshOf(kRawVariant);
    ASSERT_EQ(raws.size(), 4u);
    EXPECT_TRUE(raws[2]->data->provisional);
    const auto blocks = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->head->endTime, at(4));
    EXPECT_NEAR(blocks[0]->data->cur(0), (100.0 + 102.0 + 104.0) / 3, kExact);
}

TEST_F(ProcessorTest, GroupsAreFilteredSeparately)
{
    start(QString(), {}, {1.0, 2.0, 1.0},
          {{QStringLiteral("electrometer_variables.yaml"), kTwoGroupVariables},
           {QStringLiteral("electrometers.yaml"), kTwoGroups}});
    const double pos[] = {0, 4, 8, 16};
    const double neg[] = {100, 200, kNaN, 400};
    for (int t = 0; t < 4; ++t) {
        QMap<QString, std::vector<double>> values{{QStringLiteral("i_pos"), {pos[t], 1.0}},
                                                  {QStringLiteral("pressure"), {t + 1.0}}};
        if (t != 2) {
            values.insert(QStringLiteral("i_neg"), {neg[t]});
        }
        push(t, kIons, values);
    }
    m_processor->pushEnd();

    const auto blocks = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(blocks.size(), 1u);
    const RecordData &data = *blocks[0]->data;
    // Weights 0.25, 0.5, 0.25 by hand: pos filtered sums 1, 4, 9, 10 over weights 0.75, 1, 1, 0.75.
    EXPECT_NEAR(data.cur(0), 24.0 / 3.5, kExact);
    EXPECT_NEAR(data.cur(1), 1.0, kExact);
    // neg saw three samples only: sums 100, 225, 250 over weights 0.75, 1, 0.75.
    EXPECT_NEAR(data.cur(2), 575.0 / 2.5, kExact);
    EXPECT_NEAR(data.rawcur(0), 7.0, kExact);
    EXPECT_NEAR(data.rawcur(2), 700.0 / 3, kExact);
    EXPECT_TRUE(std::isnan(data.curvar(2))); // no offset block yet
    EXPECT_TRUE(std::isnan(data.volt(0)));
    EXPECT_NEAR(data.params(std::size_t(parameter("pressure.mean"))), 2.5, kExact);
}

// Offset currents drift as 5 + 0.5 t; the ions signal is 100 above them on the first
// electrometer and 50 on the second. The first offset block reads 3 too high.
TEST_F(ProcessorTest, RefusesAGroupOutsideTheRecordsElectrometers)
{
    // Records described by the one-group fixture, a definition with a second group behind it.
    const TestPackage narrow;
    const KelmarDefinition narrowDefinition = narrow.definition();
    const TestPackage wide(QString(),
                           {{QStringLiteral("electrometer_variables.yaml"), kTwoGroupVariables},
                            {QStringLiteral("electrometers.yaml"), kTwoGroups}});
    const KelmarDefinition wideDefinition = wide.definition();
    DataprocSettings settings = settingsFor(wideDefinition);
    settings.recordMetadata = narrowDefinition.metadata;
    EXPECT_EQ(TestSupport::messageOf<ConfigurationError>(
                  [&] { NextDataproc processor(settings, wideDefinition); }),
              QStringLiteral("Electrometer group neg (electrometers 2 to 2) lies outside the "
                             "records' 2 electrometers"));
}

TEST_F(ProcessorTest, OffsetsFromOneToFourOffsetBlocks)
{
    start();
    const auto offsetAt = [](int t) { return 5.0 + 0.5 * t; };
    int t = 0;
    const auto block = [&](int opmode, double extra) {
        for (int k = 0; k < 5; ++k, ++t) {
            const double offset = offsetAt(t) + extra;
            push(t, opmode,
                 {{QStringLiteral("i_pos"), opmode == kOffset
                                                ? std::vector<double>{offset, offset}
                                                : std::vector<double>{offset + 100, offset + 50}}});
        }
    };
    block(kIons, 0);                      // I1, 0..4 s
    block(kOffset, 3);                    // O1
    block(kIons, 0);                      // I2
    EXPECT_EQ(m_sink.updated.size(), 1u); // I1, final once O1 closed
    block(kOffset, 0);                    // O2
    block(kIons, 0);                      // I3
    block(kOffset, 0);                    // O3
    block(kIons, 0);                      // I4
    block(kOffset, 0);                    // O4
    block(kIons, 0);                      // I5
    m_processor->pushEnd();

    const auto fresh = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(fresh.size(), 9u);
    // I1 before any offset block: the raw mean, 100 + 5 + 0.5 * 2.
    EXPECT_NEAR(fresh[0]->data->cur(0), 106.0, kExact);
    EXPECT_TRUE(fresh[0]->data->offsetsUnknown);
    // I2 with the line through O1 alone, extrapolated.
    EXPECT_NEAR(fresh[2]->data->cur(0), 97.0, kExact);
    EXPECT_FALSE(fresh[2]->data->offsetsUnknown);

    m_processor.reset();
    std::vector<FullRecordPointer> ions;
    for (const auto &record : m_sink.updatedOf(kBlockVariant)) {
        if (record->head->opmode == kIons) {
            ions.push_back(record);
        }
    }
    ASSERT_EQ(ions.size(), 5u);
    struct Expected
    {
        const char *name;
        double current;
        double secondCurrent;
        double variance; // of the mean over 5 samples
        bool note;
    };
    // I2: the line through O1 and O2 misses by 3 * (0.5 - 25 / 270 * (t - 12)), which averages to
    // 1.5 over 10..14 s. I3: the fit leaves O1 out, which then adds residuals of 3 to the
    // variance: 5 * 9 / 15 = 3.
    const Expected expected[] = {{"I1", 97.0, 47.0, 0.0, false},
                                 {"I2", 98.5, 48.5, kNaN, false},
                                 {"I3", 100.0, 50.0, 3.0 / 5, false},
                                 {"I4", 100.0, 50.0, 0.0, false},
                                 {"I5", 100.0, 50.0, 0.0, true}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(expected[i].name);
        const FullRecord &record = *ions[i];
        EXPECT_NEAR(record.data->cur(0), expected[i].current, kExact);
        EXPECT_NEAR(record.data->cur(1), expected[i].secondCurrent, kExact);
        if (!std::isnan(expected[i].variance)) {
            EXPECT_NEAR(record.data->curvar(0), expected[i].variance, kExact);
        }
        EXPECT_EQ(hasFlag(record, kNote), expected[i].note);
        EXPECT_FALSE(record.data->provisional);
        EXPECT_FALSE(record.data->offsetsUnknown);
    }
}

TEST_F(ProcessorTest, OneSampleOffsetBlockGivesFailedFit)
{
    start();
    for (int t = 0; t < 3; ++t) {
        push(t, kIons, {{QStringLiteral("i_pos"), {10.0 + t, 1.0}}});
    }
    push(3, kOffset, {{QStringLiteral("i_pos"), {4.0, 4.0}}});
    push(4, kIons, {{QStringLiteral("i_pos"), {10.0, 1.0}}});
    const auto finals = m_sink.updatedOf(kBlockVariant);
    ASSERT_EQ(finals.size(), 1u);
    EXPECT_NEAR(finals[0]->data->cur(0), 11.0, kExact);
    EXPECT_TRUE(std::isnan(finals[0]->data->curvar(0))) << "one residual: variance unknown";
    EXPECT_FALSE(hasFlag(*finals[0], kNote));
}

TEST_F(ProcessorTest, OutlierBandDropsSpikesButKeepsConstantAndSingleValues)
{
    start();
    for (int t = 0; t < 31; ++t) {
        push(t, kIons, {{QStringLiteral("i_pos"), {t == 15 ? 1000.0 : 10.0, 7.0}}});
    }
    push(31, kParticles, {{QStringLiteral("i_pos"), {5.0, 5.0}}});
    m_processor->pushEnd();

    const auto fresh = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_NEAR(fresh[0]->data->cur(0), 1300.0 / 31, kExact);

    m_processor.reset();
    const auto finals = m_sink.updatedOf(kBlockVariant);
    ASSERT_EQ(finals.size(), 2u);
    // The spike lies 958 from the mean, beyond 5 standard deviations (5 * 174.9).
    EXPECT_NEAR(finals[0]->data->cur(0), 10.0, kExact);
    // A spread of 0 gives no band: every value stays.
    EXPECT_NEAR(finals[0]->data->cur(1), 7.0, kExact);
    // So does a single value.
    EXPECT_NEAR(finals[1]->data->cur(0), 5.0, kExact);
    EXPECT_TRUE(
        m_log.has(7, QStringLiteral("dataproc"), QStringLiteral("Discarded 1 of 62 samples")));
}

TEST_F(ProcessorTest, AsymmetricFilterGivesTheSameAverageFreshAndFinal)
{
    // Weights newest first 0.6, 0.4 (normalised from 3, 2): centre 0, so each output is the
    // sample itself (0.6) and the one before it (0.4).
    start(QString(), {}, {3.0, 2.0});
    const double currents[] = {1.0, 2.0, 4.0};
    for (int t = 0; t < 3; ++t) {
        push(t, kIons, {{QStringLiteral("i_pos"), {currents[t], 7.0}}});
    }
    m_processor->pushEnd();
    ASSERT_EQ(m_sink.freshOf(kBlockVariant).size(), 1u);
    const double fresh = m_sink.freshOf(kBlockVariant)[0]->data->cur(0);
    // Outputs 0.6·1, 0.6·2 + 0.4·1, 0.6·4 + 0.4·2 over weights 0.6, 1, 1.
    EXPECT_NEAR(fresh, 5.4 / 2.6, kExact);

    m_processor.reset();
    // Nothing is discarded, so the final average is the same (a window mirrored about the
    // centre would give 6.4 / 2.4).
    ASSERT_EQ(m_sink.updatedOf(kBlockVariant).size(), 1u);
    EXPECT_NEAR(m_sink.updatedOf(kBlockVariant)[0]->data->cur(0), fresh, kExact);
}

TEST_F(ProcessorTest, CurrentOnTheBandEdgeIsDiscardedFromTheFinalAverageOnly)
{
    start(QString(), {}, {1.0},
          {{QStringLiteral("electrometer_variables.yaml"), kTwoGroupVariables},
           {QStringLiteral("electrometers.yaml"), kTwoGroups}});
    // neg: 25 zeros and one 26, so mean 1 and standard deviation 5; with the default threshold
    // 5 the band is (-24, 26) and the 26 lies on its open edge.
    for (int t = 0; t < 26; ++t) {
        push(t, kIons,
             {{QStringLiteral("i_pos"), {7.0, 7.0}},
              {QStringLiteral("i_neg"), {t == 13 ? 26.0 : 0.0}}});
    }
    m_processor->pushEnd();
    ASSERT_EQ(m_sink.freshOf(kBlockVariant).size(), 1u);
    EXPECT_NEAR(m_sink.freshOf(kBlockVariant)[0]->data->cur(2), 1.0, kExact);
    // Three electrometers in all times the group's 26 filtered samples.
    EXPECT_TRUE(
        m_log.has(7, QStringLiteral("dataproc"), QStringLiteral("Discarded 1 of 78 samples")));

    m_processor.reset();
    ASSERT_EQ(m_sink.updatedOf(kBlockVariant).size(), 1u);
    const RecordData &final = *m_sink.updatedOf(kBlockVariant)[0]->data;
    EXPECT_EQ(final.cur(2), 0.0);
    EXPECT_NEAR(final.cur(0), 7.0, kExact);
}

TEST_F(ProcessorTest, WeightTotalNotAboveTheLimitGivesNanOnlyInTheFinalRecord)
{
    // Normalised 0.3, 0.4, 0.3 with centre 1: a one-sample block has the weight total 0.4.
    start(QString(), {}, {3.0, 4.0, 3.0});
    push(0, kIons, {{QStringLiteral("i_pos"), {10.0, 1.0}}});
    push(1, kParticles, {{QStringLiteral("i_pos"), {10.0, 1.0}}});
    ASSERT_EQ(m_sink.freshOf(kBlockVariant).size(), 1u);
    const RecordData &first = *m_sink.freshOf(kBlockVariant)[0]->data;
    EXPECT_NEAR(first.cur(0), 10.0, 1e-12);   // 0.4·10 / 0.4, rounding of 0.4
    EXPECT_TRUE(std::isnan(first.curvar(0))); // no offset block yet

    m_processor.reset();
    const auto finals = m_sink.updatedOf(kBlockVariant);
    ASSERT_EQ(finals.size(), 2u);
    EXPECT_TRUE(std::isnan(finals[0]->data->cur(0)));
    EXPECT_TRUE(std::isnan(finals[0]->data->curvar(0)));
}

TEST_F(ProcessorTest, OffsetFitWithOneUsableSampleFailsAtAnyTime)
{
    // Normalised 0.75, 0.25 with centre 0. In the offset block the sample at 1.7 s lacks the
    // first current, so its output there has weight 0.25 (not above 0.5): one usable sample at
    // x = -0.7 s, where a centred sum is zero only up to rounding.
    start(QString(), {}, {3.0, 1.0});
    push(0, kIons, {{QStringLiteral("i_pos"), {10.0, 1.0}}});
    push(1.0, kOffset, {{QStringLiteral("i_pos"), {4.0, 4.0}}});
    push(1.7, kOffset, {{QStringLiteral("i_pos"), {kNaN, 4.0}}});
    push(2, kIons, {{QStringLiteral("i_pos"), {10.0, 1.0}}});

    const auto finals = m_sink.updatedOf(kBlockVariant);
    ASSERT_EQ(finals.size(), 1u);
    // The first electrometer keeps intercept and slope 0; with one residual its variance is
    // unknown.
    EXPECT_EQ(finals[0]->data->cur(0), 10.0);
    EXPECT_TRUE(std::isnan(finals[0]->data->curvar(0)));
    // The second has two usable samples on the line y = 4, still too few for a variance.
    EXPECT_NEAR(finals[0]->data->cur(1), -3.0, kExact);
    EXPECT_TRUE(std::isnan(finals[0]->data->curvar(1)));
}

TEST_F(ProcessorTest, PendingBlockIsFinalisedAfterOneHourWithoutOffsetBlock)
{
    start();
    // The check timer waits for the first pending block, which comes on the processor's own
    // thread; the constructing thread starts nothing.
    const QTimer *overdueCheck = m_processor->findChild<QTimer *>();
    ASSERT_NE(overdueCheck, nullptr);
    EXPECT_FALSE(overdueCheck->isActive());
    for (int t = 0; t < 3; ++t) {
        push(t, kIons, workedValues(t));
    }
    push(3, kParticles, workedValues(3)); // closes the ions block now
    EXPECT_EQ(m_processor->pendingBlockCount(), 1);
    EXPECT_TRUE(overdueCheck->isActive());

    m_now += std::chrono::minutes(59);
    push(4, kParticles, workedValues(4));
    EXPECT_TRUE(m_sink.updated.empty());

    m_now += std::chrono::minutes(1);
    push(5, kParticles, workedValues(5));
    ASSERT_EQ(m_sink.updated.size(), 1u);
    const FullRecord &final = *m_sink.updated[0];
    EXPECT_EQ(final.head, m_sink.freshOf(kBlockVariant)[0]->head);
    EXPECT_NEAR(final.data->cur(0), 101.0, kExact);
    EXPECT_TRUE(hasFlag(final, kNote));
    EXPECT_EQ(m_processor->pendingBlockCount(), 0);

    // At destruction only the particles block is finalised; the ions block is not sent again.
    const auto ionsHead = final.head;
    m_processor.reset();
    int ionsFinals = 0;
    for (const auto &record : m_sink.updated) {
        ionsFinals += record->head == ionsHead ? 1 : 0;
    }
    EXPECT_EQ(ionsFinals, 1);
    EXPECT_EQ(m_sink.updatedOf(kBlockVariant).size(), 2u);
}

// A stopped measurement has no next offset block: the averages since the last one are final at
// the stop, with the note, the open block among them, and none is sent again at destruction.
TEST_F(ProcessorTest, StopFinalisesThePendingAveragesAtOnceWithTheNote)
{
    start();
    for (int t = 0; t < 3; ++t) {
        push(t, kIons, workedValues(t));
    }
    push(3, kParticles, workedValues(3)); // closes the ions block
    EXPECT_EQ(m_processor->pendingBlockCount(), 1);
    m_processor->measurementStopped();
    EXPECT_EQ(m_processor->pendingBlockCount(), 0);
    const auto finals = m_sink.updatedOf(kBlockVariant);
    ASSERT_EQ(finals.size(), 2u) << "the ions block and the particles block still open";
    EXPECT_EQ(finals[0]->head, m_sink.freshOf(kBlockVariant)[0]->head);
    EXPECT_NEAR(finals[0]->data->cur(0), 101.0, kExact);
    for (const auto &record : finals) {
        EXPECT_TRUE(hasFlag(*record, kNote));
        EXPECT_FALSE(record->data->provisional);
    }
    m_processor.reset();
    EXPECT_EQ(m_sink.updatedOf(kBlockVariant).size(), 2u);
}

TEST_F(ProcessorTest, TimeConversionFailureIsLoggedAndTheSampleKept)
{
    start();
    m_processor->setUtcOffsetFunction([](const pt::ptime &) -> pt::time_duration {
        throw std::runtime_error("could not convert calendar time to local time");
    });
    push(0, kIons, workedValues(0));
    push(1, kIons, workedValues(1));
    m_processor->pushEnd();

    bool logged = false;
    for (const auto &line : m_log.entries) {
        logged =
            logged || (line.level == 4 &&
                       line.message.startsWith(QStringLiteral("Could not convert sample time")));
    }
    EXPECT_TRUE(logged);
    const auto blocks = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->head->beginUtcOffset, pt::time_duration(0, 0, 0));
    EXPECT_NEAR(blocks[0]->data->cur(0), 100.5, kExact);
}

TEST_F(ProcessorTest, ChangeOfUtcOffsetEndsTheBlockAndNoAverageSpansIt)
{
    start(QString(), {10});
    // Summer time ends at 20 s: the local offset falls from +03:00 to +02:00.
    const pt::ptime jump = at(20);
    m_processor->setUtcOffsetFunction(
        [jump](const pt::ptime &t) { return t < jump ? pt::hours(3) : pt::hours(2); });
    for (int t = 0; t < 40; ++t) {
        push(t, kIons, workedValues(t));
    }
    m_processor->pushEnd();

    const auto blocks = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->head->beginTime, at(0));
    EXPECT_EQ(blocks[0]->head->endTime, at(19));
    EXPECT_EQ(blocks[0]->head->beginUtcOffset, pt::hours(3));
    EXPECT_EQ(blocks[1]->head->beginTime, at(20));
    EXPECT_EQ(blocks[1]->head->endUtcOffset, pt::hours(2));
    // Every sample is in exactly one block average.
    EXPECT_NEAR(blocks[0]->data->cur(0), 109.5, kExact);
    EXPECT_NEAR(blocks[1]->data->cur(0), 129.5, kExact);
    for (const auto &record : m_sink.freshOf(kTenSeconds)) {
        const pt::time_duration offset =
            record->head->beginTime < jump ? pt::hours(3) : pt::hours(2);
        EXPECT_FALSE(record->head->beginTime < jump && jump <= record->head->endTime);
        EXPECT_EQ(record->head->beginUtcOffset, offset);
        EXPECT_EQ(record->head->endUtcOffset, offset);
    }
    EXPECT_EQ(m_sink.freshOf(kTenSeconds).size(), 4u);
}

// The driver re-anchors its record times after a step of the computer's clock: an hour back,
// then a day ahead, inside one opmode. Each block ends at its last sample before a step and the
// next begins at the step; an unsettled sample that carries a step still ends the block.
TEST_F(ProcessorTest, ClockStepsEndTheBlockAndNoRecordEndsBeforeItBegins)
{
    start(QString(), {10});
    std::vector<pt::ptime> times;
    for (int t = 0; t < 90; ++t) {
        pt::ptime time = at(t);
        if (t >= 30) {
            time -= pt::hours(1);
        }
        if (t >= 60) {
            time += pt::hours(24);
        }
        times.push_back(time);
        m_processor->pushPackedRecord(sample(m_definition, time, kIons, workedValues(t), t != 60));
    }
    m_processor->pushPackedRecord(sample(m_definition, at(90), kOffset, workedValues(90)));
    m_processor->pushEnd();
    m_processor.reset();

    const auto blocks = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0]->head->beginTime, times[0]);
    EXPECT_EQ(blocks[0]->head->endTime, times[29]);
    EXPECT_EQ(blocks[1]->head->beginTime, times[30]);
    EXPECT_EQ(blocks[1]->head->endTime, times[59]);
    EXPECT_EQ(blocks[2]->head->beginTime, times[61]);
    EXPECT_EQ(blocks[2]->head->endTime, times[89]);
    // Currents 100 + t: every settled sample is in exactly one block average.
    EXPECT_NEAR(blocks[0]->data->cur(0), 114.5, kExact);
    EXPECT_NEAR(blocks[1]->data->cur(0), 144.5, kExact);
    EXPECT_NEAR(blocks[2]->data->cur(0), 175.0, kExact);
    for (const auto *list : {&m_sink.fresh, &m_sink.updated}) {
        for (const FullRecordPointer &record : *list) {
            const RecordHead &head = *record->head;
            EXPECT_LE(head.beginTime, head.endTime) << pt::to_simple_string(head.beginTime);
            EXPECT_LE(head.endTime - head.beginTime, pt::seconds(29));
        }
    }
    const std::vector<QString> messages = m_log.messages(QStringLiteral("dataproc"));
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        QStringLiteral("Clock stepped by -3600 seconds: the block in progress "
                                       "ends at the step")),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        QStringLiteral("Clock stepped by 86400 seconds: the block in progress "
                                       "ends at the step")),
              messages.end());
}

// The program stands still while the instrument goes on measuring in the opmode it had: ions
// at 0.5 s intervals, each read 1 s after its time, until the program freezes at 30 s for
// `stall` seconds; the samples buffered meanwhile are read at once when it resumes, and the
// program switches to particles `switchAfter` seconds later (its schedule may still hold ions
// for a while; a hook that held up only the processor lets the switch come inside the backlog). A
// stand-still within the gap bound (or a machine busy for that long) ends nothing; a longer one
// ends the block before the first sample read late, and the backlog is averaged in blocks no longer
// than the gap bound, also its last seconds, which come in less late than the bound, and the block
// that goes on with the samples read in pace after them.
TEST_F(ProcessorTest, SamplesReadFromABacklogKeepBlocksWithinTheGapBound)
{
    struct Case
    {
        int stall;
        double switchAfter;
        std::vector<std::pair<double, double>> ions; // begin and end of each ions block
        const char *message;
    };
    const char *const late60 =
        "Samples read 60 seconds late: the block in progress ends before them";
    const std::vector<Case> cases = {
        {5, 0.0, {{0.0, 34.5}}, nullptr},
        {9, 0.0, {{0.0, 38.5}}, nullptr},
        {5, 8.0, {{0.0, 42.5}}, nullptr},
        {60, 0.0, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 5, 89.5), late60},
        {60, 8.0, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 6, 97.5), late60},
        {60, -1.5, TestSupport::backlogBlocks(28.5, 0.5, 10.0, 5, 88.0), late60},
    };
    const auto steady = [](double seconds) {
        return PendingClock::TimePoint(std::chrono::microseconds(std::llround(seconds * 1e6)));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stall << " s, switch " << c.switchAfter << " s after");
        m_sink = RecordSink();
        m_log.entries.clear();
        start(QString(), {10});
        m_processor->setArrivalClock([this] { return m_now; });
        const double resume = 30.0 + c.stall;
        int pushed = 0;
        for (double t = 0.0; t < resume + 15.0; t += 0.5) {
            // Read 1 s after its time, or when the program resumes.
            const double read = t + 1.0 < 30.0 ? t + 1.0 : std::max(t + 1.0, resume);
            m_now = steady(1000.0 + read);
            const int opmode = t < resume + c.switchAfter ? kIons : kParticles;
            m_processor->pushPackedRecord(
                sample(m_definition, at(t), opmode, workedValues(int(t))));
            pushed += opmode == kIons ? 1 : 0;
        }
        m_processor->pushEnd();

        const auto blocks = m_sink.freshOf(kBlockVariant);
        std::vector<std::pair<double, double>> ions;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const RecordHead &head = *blocks[i]->head;
            EXPECT_LT(head.beginTime, head.endTime);
            if (i > 0) {
                EXPECT_GT(head.beginTime, blocks[i - 1]->head->endTime);
            }
            // Samples from 29 s until the program resumed were read from the backlog.
            if (c.stall > 10 && at(29.0) <= head.beginTime && head.beginTime < at(resume - 1.0)) {
                EXPECT_LE(head.endTime - head.beginTime, pt::seconds(10))
                    << pt::to_simple_string(head.beginTime);
            }
            if (head.opmode == kIons) {
                ions.emplace_back((head.beginTime - at(0)).total_milliseconds() / 1000.0,
                                  (head.endTime - at(0)).total_milliseconds() / 1000.0);
            }
        }
        EXPECT_EQ(ions, c.ions);
        for (const FullRecordPointer &record : m_sink.freshOf(kTenSeconds)) {
            EXPECT_LE(record->head->endTime - record->head->beginTime, pt::seconds(10))
                << pt::to_simple_string(record->head->beginTime);
        }
        std::vector<QString> breaks;
        for (const QString &message : m_log.messages(QStringLiteral("dataproc"))) {
            if (message.contains(QStringLiteral("block in progress"))) {
                breaks.push_back(message);
            }
        }
        EXPECT_EQ(breaks, c.message ? std::vector<QString>{QString::fromLatin1(c.message)}
                                    : std::vector<QString>{});
        m_processor.reset();
        EXPECT_GT(pushed, 0);
    }
}

TEST_F(ProcessorTest, PlatformConversionOfTimesBefore1970DoesNotThrow)
{
    m_package = std::make_unique<TestPackage>();
    m_definition = m_package->definition();
    m_processor = std::make_unique<NextDataproc>(settingsFor(m_definition), m_definition);
    m_sink.attach(*m_processor);
    const pt::ptime early(boost::gregorian::date(1969, 12, 31), pt::hours(23));
    for (const pt::ptime &time : {early, early + pt::seconds(1)}) {
        m_processor->pushPackedRecord(
            sample(m_definition, time, kIons, {{QStringLiteral("i_pos"), {1.0, 2.0}}}));
    }
    m_processor->pushEnd();
    ASSERT_EQ(m_sink.freshOf(kBlockVariant).size(), 1u);
    EXPECT_EQ(m_sink.freshOf(kBlockVariant)[0]->head->beginUtcOffset, pt::time_duration(0, 0, 0));
}

TEST_F(ProcessorTest, ScriptAmendsRecordsAndKeepsPersistentCount)
{
    QTemporaryDir dir;
    const QString stateFile = dir.filePath(QStringLiteral("setup.state"));
    auto store = std::make_shared<VarStore>(
        stateFile,
        QVector<QPair<QString, QString>>{{QStringLiteral("finals"), QStringLiteral("Finals")}});
    start(QStringLiteral("amend.lua"));
    m_processor->setVarStore(store);
    for (int t = 0; t < 3; ++t) {
        push(t, kIons, workedValues(t));
    }
    m_processor->pushEnd();
    m_processor.reset();

    const auto fresh = m_sink.freshOf(kBlockVariant);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0]->data->cur(0), -1.0);
    EXPECT_EQ(fresh[0]->data->params(std::size_t(parameter("pressure.mean"))), 42.0);
    const QString checked = QStringLiteral("{type: warning, message: 'checked by script'}");
    EXPECT_TRUE(hasFlag(*fresh[0], checked));

    const auto finals = m_sink.updatedOf(kBlockVariant);
    ASSERT_EQ(finals.size(), 1u);
    // The final currents are recomputed; the script's flags and parameters stay.
    EXPECT_NEAR(finals[0]->data->cur(0), 101.0, kExact);
    EXPECT_TRUE(hasFlag(*finals[0], checked));
    EXPECT_EQ(finals[0]->data->params(std::size_t(parameter("pressure.mean"))), 42.0);
    EXPECT_EQ(m_log.messages(QStringLiteral("script")),
              std::vector<QString>{QStringLiteral("final current 101")});
    // The preliminary record emitted earlier is unchanged.
    EXPECT_EQ(fresh[0]->data->cur(0), -1.0);
    EXPECT_TRUE(fresh[0]->data->provisional);

    EXPECT_EQ(store->value(QStringLiteral("finals")), QVariant(QVariantList{1.0}));
    // The processor asked the store to write after the record; the write is a file job.
    TestSupport::settleFileJobs();
    const QVariantList documents = Toval::readYamlFile(stateFile);
    ASSERT_EQ(documents.size(), 1);
    EXPECT_EQ(documents[0].toMap().value(QStringLiteral("finals")), QVariant(QVariantList{1.0}));
}

TEST_F(ProcessorTest, ScriptErrorsAreLoggedAndRecordsStillEmitted)
{
    start(QStringLiteral("failing_hook.lua"));
    push(0, kIons, workedValues(0));
    push(1, kIons, workedValues(1));
    m_processor->pushEnd();
    m_processor.reset();

    EXPECT_EQ(m_sink.freshOf(kBlockVariant).size(), 1u);
    EXPECT_EQ(m_sink.updatedOf(kBlockVariant).size(), 1u);
    bool newError = false;
    for (const auto &line : m_log.entries) {
        newError = newError || (line.level == 4 && line.message.startsWith(QStringLiteral(
                                                       "Dataproc script error (new avg rec): "
                                                       "instrument/dataproc_init.lua:3: boom")));
    }
    EXPECT_TRUE(newError);
    EXPECT_TRUE(
        m_log.has(4, QStringLiteral("dataproc"),
                  QStringLiteral("Dataproc script error (finalize rec): custom error object")));
}

TEST_F(ProcessorTest, MissingScriptIsLoggedAndProcessingGoesOn)
{
    start();
    bool logged = false;
    for (const auto &line : m_log.entries) {
        logged =
            logged ||
            (line.level == 3 && line.source == QStringLiteral("dataproc") &&
             line.message.startsWith(QStringLiteral("Dataproc script error (initialization): ")) &&
             line.message.contains(QStringLiteral("dataproc_init.lua")));
    }
    EXPECT_TRUE(logged);
    push(0, kIons, workedValues(0));
    push(1, kIons, workedValues(1));
    m_processor->pushEnd();
    EXPECT_EQ(m_sink.freshOf(kBlockVariant).size(), 1u);
}

// A long run through every path at once: two groups, blocks of three opmodes and offset blocks
// (one of a single sample), samples lacking variables (new layouts), spikes, NaN values,
// unsettled samples, a sample without a time, an unknown opmode, a gap, a stream break, an hour
// without offsets and pending blocks at destruction; once more with the clock stepping back
// inside a block. Every record and processing log line must equal those of the same run kept
// in the fixture.
TEST_F(ProcessorTest, LongRunEmitsExactlyTheRecordedOutput)
{
    const MeasurementTest::RecordedRun cases[] = {
        {"steady_clock", 0.0, 1090, "next_dataproc_steady_clock.txt"},
        {"clock_steps_back", 25.0, 1092, "next_dataproc_clock_steps_back.txt"},
    };
    for (const MeasurementTest::RecordedRun &c : cases) {
        SCOPED_TRACE(c.name);
        m_log.entries.clear();
        MeasurementTest::RunTranscript transcript;
        start(QStringLiteral("count_finals.lua"), {10, 25}, {1.0, 2.0, 3.0, 1.0},
              {{QStringLiteral("electrometer_variables.yaml"), kTwoGroupVariables},
               {QStringLiteral("electrometers.yaml"), kTwoGroups}});
        QObject::connect(
            m_processor.get(), &Dataproc::newFullRecord, m_processor.get(),
            [&transcript](const FullRecordPointer &r) { transcript.addRecord('n', *r, true); });
        QObject::connect(
            m_processor.get(), &Dataproc::updatedFullRecord, m_processor.get(),
            [&transcript](const FullRecordPointer &r) { transcript.addRecord('u', *r, true); });

        MeasurementTest::StreamNumbers numbers(27);
        double t = 0.0;
        const auto value = [&](double level) {
            if (numbers.chance(3)) {
                return kNaN;
            }
            const double x = level + 0.01 * t + numbers.noise();
            return numbers.chance(2) ? 30.0 * x : x;
        };
        const auto run = [&](int opmode, int count) {
            const double level = opmode == kOffset ? 2.0 : 40.0 + 10.0 * opmode;
            for (int k = 0; k < count; ++k, t += 1.0) {
                QMap<QString, std::vector<double>> values;
                if (!numbers.chance(3)) {
                    values.insert(QStringLiteral("i_pos"), {value(level), value(level + 1)});
                }
                if (!numbers.chance(5)) {
                    values.insert(QStringLiteral("i_neg"), {value(-level)});
                }
                if (!numbers.chance(4)) {
                    values.insert(QStringLiteral("u_pos"), {numbers.noise(), value(1.0)});
                }
                if (!numbers.chance(4)) {
                    values.insert(QStringLiteral("u_neg"), {-1.0 + numbers.noise()});
                }
                if (!numbers.chance(5)) {
                    values.insert(QStringLiteral("pressure"), {value(1000.0)});
                }
                if (!numbers.chance(5)) {
                    values.insert(QStringLiteral("flow"), {value(1.5)});
                }
                // Drawn one by one: the order in which a call's arguments are evaluated differs
                // between compilers.
                const bool settled = !numbers.chance(4);
                const int sampleOpmode = numbers.chance(1) ? 7 : opmode;
                auto record = sample(m_definition, at(t), sampleOpmode, values, settled);
                if (numbers.chance(1)) {
                    record->receivedTime = pt::ptime(pt::not_a_date_time);
                }
                m_processor->pushPackedRecord(record);
            }
        };
        run(kIons, 120);
        run(kOffset, 20);
        run(kParticles, 45);
        run(kIons, 80);
        t += 37.0;
        run(kIons, 40);
        run(kOffset, 1);
        run(kIons, 50);
        m_processor->pushEnd();
        run(kIons, 30);
        run(kOffset, 15);
        run(kIons, 100);
        t -= c.stepBackSeconds;
        run(kIons, 100);
        run(kOffset, 20);
        run(kParticles, 60);
        m_now += std::chrono::minutes(61);
        run(kIons, 70);
        run(kOffset, 25);
        run(kParticles, 33);
        run(kIons, 12);
        m_processor.reset();

        for (const LogCapture::Line &line : m_log.entries) {
            if (line.source == QStringLiteral("dataproc")) {
                transcript.addLog(line.level, line.message);
            }
        }
        EXPECT_EQ(transcript.records(), c.records);
        EXPECT_TRUE(transcript.matchesFixture(QString::fromLatin1(c.fixture)));
    }
}
