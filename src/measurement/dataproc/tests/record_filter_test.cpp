/*
 * Checks a weighted sliding-window filter by pushing small hand-made samples and comparing its
 * sums with values worked out by hand. Each push puts a sample, or null for an empty slot, at the
 * newest end of the window, weight index 0. After that, current() gives the sample in the centre
 * slot, and output() gives a weighted sum and a sum of weights for each channel. A NaN input
 * stands for an invalid channel value, which must add to neither sum.
 */
#include "measurement/dataproc/record_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace Spectrometer {
namespace {

boost::numeric::ublas::vector<double> weights(std::vector<double> w)
{
    // The vector gets its full size first, because std::copy writes into existing elements and
    // doesn't grow it.
    boost::numeric::ublas::vector<double> v(w.size());
    std::copy(w.begin(), w.end(), v.begin());
    return v;
}

// Currents with NaN for a cleared validity bit.
RawRecordPointer currentsSample(std::vector<double> currents)
{
    auto r = std::make_shared<RawRecord>(static_cast<int>(currents.size()), 0);
    for (std::size_t i = 0; i < currents.size(); ++i) {
        // For NaN neither the value nor the bit is set, so a filter that ignored currentValid
        // would read an entry never written here.
        if (!std::isnan(currents[i])) {
            r->currents(i) = currents[i];
            r->currentValid.setBit(static_cast<int>(i));
        }
    }
    return r;
}

struct CentreCase
{
    // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    std::vector<double> weights; // normalised
    int centre;                  // worked by hand from the running sums
};

// The comparison is strict: {0.5, 0.5} sums to 0.5, then 1.0, giving index 1. {0.5, -0.5} sums to
// 0.5, then 0, so the last index is taken.
const CentreCase kCentres[] = {
    {"single_weight", {1.0}, 0},
    {"one_two_one", {0.25, 0.5, 0.25}, 1},
    {"half_half_does_not_exceed_at_first", {0.5, 0.5}, 1},
    {"never_exceeds_takes_last", {0.5, -0.5}, 1},
    {"front_heavy", {0.6, 0.2, 0.2}, 0},
    {"back_heavy", {0.1, 0.1, 0.8}, 2},
};

class FilterCentre : public ::testing::TestWithParam<CentreCase>
{
};

TEST_P(FilterCentre, IsFirstIndexWhoseRunningSumExceedsHalf)
{
    const CentreCase &c = GetParam();
    // No sample is pushed, so the centre must follow from the weights alone.
    EXPECT_EQ(RecordFilter<RawRecord>(weights(c.weights), 1).centre(), c.centre);
}

INSTANTIATE_TEST_SUITE_P(Weights, FilterCentre, ::testing::ValuesIn(kCentres),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(RecordFilter, SingleWeightOutputsEachSampleItselfAndSkipsInvalidValues)
{
    RecordFilter<RawRecord> filter(weights({1.0}), 3);
    const auto s = currentsSample({2.0, std::nan(""), -4.0});
    filter.push(s);
    ASSERT_EQ(filter.current(), s);
    EXPECT_EQ(filter.filled(), 1);
    const FilterOutput &out = filter.output();
    EXPECT_TRUE(out.valid);
    EXPECT_DOUBLE_EQ(out.weightedSum(0), 2.0);
    EXPECT_DOUBLE_EQ(out.weightSum(0), 1.0);
    EXPECT_DOUBLE_EQ(out.weightedSum(1), 0.0);
    EXPECT_DOUBLE_EQ(out.weightSum(1), 0.0);
    EXPECT_DOUBLE_EQ(out.weightedSum(2), -4.0);
    EXPECT_DOUBLE_EQ(out.weightSum(2), 1.0);
}

TEST(RecordFilter, OneTwoOneLagsOneSampleAndDrainsEverySample)
{
    RecordFilter<RawRecord> filter(weights({0.25, 0.5, 0.25}), 1);
    const auto a = currentsSample({4.0});
    const auto b = currentsSample({8.0});
    const auto c = currentsSample({12.0});

    filter.push(a);
    // The centre is slot 1 and a is still in slot 0.
    EXPECT_EQ(filter.current(), nullptr);

    filter.push(b);
    ASSERT_EQ(filter.current(), a);
    // a with weight 0.5 (centre) and b with 0.25 (newest): 2 + 2.
    EXPECT_DOUBLE_EQ(filter.output().weightedSum(0), 4.0);
    // The oldest slot is still empty, so the weights give 0.25 + 0.5, and the sums are not
    // rescaled to 1.
    EXPECT_DOUBLE_EQ(filter.output().weightSum(0), 0.75);

    filter.push(c);
    ASSERT_EQ(filter.current(), b);
    // 0.25·12 + 0.5·8 + 0.25·4.
    EXPECT_DOUBLE_EQ(filter.output().weightedSum(0), 8.0);
    EXPECT_DOUBLE_EQ(filter.output().weightSum(0), 1.0);

    std::vector<RawRecordPointer> drained;
    // Looping on current() would not do, as it turns null while c is still in the window.
    while (filter.filled() != 0) {
        filter.push(nullptr);
        if (filter.current()) {
            drained.push_back(filter.current());
        }
    }
    ASSERT_EQ(drained.size(), 1u);
    EXPECT_EQ(drained[0], c);
    // c at the centre, b as the oldest: 0.5·12 + 0.25·8; the empty newest slot adds nothing.
    EXPECT_DOUBLE_EQ(filter.output().weightedSum(0), 8.0);
    EXPECT_DOUBLE_EQ(filter.output().weightSum(0), 0.75);
}

TEST(RecordFilter, NanValueOfOneElectrometerLeavesTheOthersAlone)
{
    RecordFilter<RawRecord> filter(weights({0.5, 0.5}), 2);
    filter.push(currentsSample({1.0, 1.0}));
    filter.push(currentsSample({3.0, std::nan("")}));
    // centre 1: the older sample; both in the window.
    EXPECT_DOUBLE_EQ(filter.output().weightedSum(0), 2.0);
    EXPECT_DOUBLE_EQ(filter.output().weightSum(0), 1.0);
    // Only the older sample counts here, 0.5·1.
    EXPECT_DOUBLE_EQ(filter.output().weightedSum(1), 0.5);
    EXPECT_DOUBLE_EQ(filter.output().weightSum(1), 0.5);
}

TEST(RecordFilter, ValueFormTakesTheCallersValues)
{
    // Has no currents or validity bits, so the numbers can only come from the vector passed to
    // push.
    struct Sample
    {
    };
    RecordFilter<Sample> filter(weights({1.0}), 2);
    const std::vector<double> values{5.0, std::nan("")};
    auto s = std::make_shared<Sample>();
    filter.push(s, &values);
    ASSERT_EQ(filter.current(), s);
    EXPECT_DOUBLE_EQ(filter.output().weightedSum(0), 5.0);
    EXPECT_DOUBLE_EQ(filter.output().weightSum(1), 0.0);
}

} // namespace
} // namespace Spectrometer
