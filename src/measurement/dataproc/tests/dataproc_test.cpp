/*
 * Checks the parts the data processor is built from, without pushing a record through one.
 * Configuration maps are read into settings, where the filter weights stay as written; a separate
 * function scales them and refuses those that can not be scaled. Lists of offset points go through
 * a weighted line fit, and the scatter about a given line is computed by another function with a
 * fallback value for too few points. The signals and slots of the processor class are compared by
 * signature.
 */
#include "measurement/dataproc/dataproc.h"

#include "support/error_message.h"
#include "toval/errors.h"
#include "toval/node.h"

#include <gtest/gtest.h>

#include <QMetaMethod>

#include <limits>
#include <string>
#include <vector>

namespace Spectrometer {
namespace {

// An empty list gives a vector of size 0, which the refusal test below needs.
boost::numeric::ublas::vector<double> vec(std::vector<double> w)
{
    boost::numeric::ublas::vector<double> v(w.size());
    std::copy(w.begin(), w.end(), v.begin());
    return v;
}

// The root has no parent and is named by a path, so error texts end in "at
// pack/dataproc_conf.yaml"; a key below it is appended with an arrow.
NodeMap rootMap(const QVariantMap &map)
{
    return Node(map,
                std::make_shared<NodeIdentity>(nullptr, QStringLiteral("pack/dataproc_conf.yaml")))
        .toMap();
}

// Exact comparison is right here, since the defaults are constants that no arithmetic has touched.
// The single weight 1 leaves values unsmoothed.
TEST(DataprocSettings, StartsWithTheDocumentedDefaults)
{
    const DataprocSettings s;
    EXPECT_EQ(s.recordMetadata, nullptr);
    EXPECT_EQ(s.unknownOffsetVariance, 1e10);
    // Has to stop the test on failure, because filter(0) on an empty vector would be out of range.
    ASSERT_EQ(s.filter.size(), 1u);
    EXPECT_EQ(s.filter(0), 1.0);
    EXPECT_TRUE(s.averagingPeriods.empty());
    EXPECT_EQ(s.filterWeightLimit, 0.5);
    EXPECT_EQ(s.dropThreshold, 5.0);
    EXPECT_TRUE(s.periodVariants.empty());
    EXPECT_EQ(s.pack, nullptr);
    EXPECT_TRUE(s.skipSingleSampleAverages);
}

TEST(Dataproc, MetaObjectListsSignalsThenSlotsInOrder)
{
    const QMetaObject &mo = Dataproc::staticMetaObject;
    QStringList names;
    // Starting at methodOffset() skips what is inherited from QObject. The signatures carry the
    // namespace as text, so renaming a type, changing a parameter or reordering the declarations
    // fails this test.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        names << QString::fromLatin1(mo.method(i).methodSignature());
    }
    EXPECT_EQ(names, (QStringList{
                         "newFullRecord(Spectrometer::FullRecordPointer)",
                         "updatedFullRecord(Spectrometer::FullRecordPointer)",
                         "pushRecord(Spectrometer::RawRecordPointer)",
                         "pushPackedRecord(Spectrometer::PackedRawRecordPointer)",
                         "pushEnd()",
                         "reloadScript()",
                     }));
}

struct NormCase
{
    const char *name;
    // The pair 1, -1 shows why absolute values are summed: the plain sum is 0 and could not be
    // divided by, while the absolute sum 2 gives 0.5 and -0.5.
    std::vector<double> weights;
    std::vector<double> normalised; // weights over the sum of their absolute values, by hand
};

const NormCase kNorms[] = {
    {"one_two_one", {1, 2, 1}, {0.25, 0.5, 0.25}},
    {"single_two", {2}, {1.0}},
    {"signs_kept", {1, -1}, {0.5, -0.5}},
};

class FilterNorm : public ::testing::TestWithParam<NormCase>
{
};

TEST_P(FilterNorm, DividesByTheOneNorm)
{
    const NormCase &c = GetParam();
    const auto n = normalizedFilter(vec(c.weights));
    // Equal sizes are required first, as the loop indexes both lists with one counter.
    ASSERT_EQ(n.size(), c.normalised.size());
    for (std::size_t k = 0; k < n.size(); ++k) {
        EXPECT_DOUBLE_EQ(n(k), c.normalised[k]) << "weight " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, FilterNorm, ::testing::ValuesIn(kNorms),
                         [](const auto &param) { return std::string(param.param.name); });

// Zeros and an empty list both have the sum 0. With NaN the sum is NaN, which does not compare
// equal to 0, so it needs a test for finite values besides.
TEST(FilterNorm, RefusesFiltersWithoutWeight)
{
    EXPECT_THROW(normalizedFilter(vec({0, 0, 0})), ConfigurationError);
    EXPECT_THROW(normalizedFilter(vec({})), ConfigurationError);
    EXPECT_THROW(normalizedFilter(vec({1, std::nan("")})), ConfigurationError);
}

// Both threshold keys are present with different values, so the result 3.0 tells which one was
// taken. The unknown key is passed over without an error.
TEST(DataprocConfiguration, OutsiderThresholdWinsOverOutlierThreshold)
{
    DataprocSettings s;
    readDataprocConfiguration(rootMap({{"filter", QVariantList{1, 2, 1}},
                                       {"filter_weight_limit", 0.7},
                                       {"outsider_drop_threshold", 3.0},
                                       {"outlier_drop_threshold", 4.0},
                                       {"other", "ignored"}}),
                              s);
    ASSERT_EQ(s.filter.size(), 3u);
    EXPECT_EQ(s.filter(1), 2.0); // kept as configured, not normalised
    EXPECT_EQ(s.filterWeightLimit, 0.7);
    EXPECT_EQ(s.dropThreshold, 3.0);
}

TEST(DataprocConfiguration, OutlierThresholdIsReadWithoutOutsider)
{
    DataprocSettings s;
    readDataprocConfiguration(rootMap({{"filter", QVariantList{1}},
                                       {"filter_weight_limit", 0.5},
                                       {"outlier_drop_threshold", 4.0}}),
                              s);
    // Differs from the default 5.0, so the value must come from the map.
    EXPECT_EQ(s.dropThreshold, 4.0);
}

// The default threshold does not stand in for a missing one. With neither key present, the error
// names the outlier key, not the outsider one.
TEST(DataprocConfiguration, MissingThresholdNamesOutlierKeyAndPath)
{
    DataprocSettings s;
    EXPECT_EQ(TestSupport::messageOf<NodeMissingError>([&] {
                  readDataprocConfiguration(
                      rootMap({{"filter", QVariantList{1}}, {"filter_weight_limit", 0.5}}), s);
              }),
              QStringLiteral("'outlier_drop_threshold' was not found at pack/dataproc_conf.yaml"));
}

// This error points one level deeper than the missing key above: the place includes the filter
// entry.
TEST(DataprocConfiguration, RefusesAllZeroFilterNamingItsPlace)
{
    DataprocSettings s;
    EXPECT_EQ(TestSupport::messageOf<ConfigurationError>([&] {
                  readDataprocConfiguration(rootMap({{"filter", QVariantList{0, 0}},
                                                     {"filter_weight_limit", 0.5},
                                                     {"outlier_drop_threshold", 4.0}}),
                                            s);
              }),
              QStringLiteral("The weights of 'filter' must not all be 0 and must be finite "
                             "numbers at pack/dataproc_conf.yaml → filter"));
}

// A lone number is not taken as a list of one weight.
TEST(DataprocConfiguration, FilterThatIsNotAListIsATypeError)
{
    DataprocSettings s;
    EXPECT_THROW(readDataprocConfiguration(rootMap({{"filter", 1.0},
                                                    {"filter_weight_limit", 0.5},
                                                    {"outlier_drop_threshold", 4.0}}),
                                           s),
                 NodeTypeError);
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

struct LineCase
{
    const char *name;
    // Each point reads time, value, weight and whether it takes part in the fit.
    std::vector<OffsetPoint> points;
    bool fitted;
    // NaN where no line is expected; the test does not compare these then.
    double intercept, slope; // worked by hand
};

const LineCase kLines[] = {
    // y = 1 + x through (0, 1) and (2, 3); the weights do not move an exact line.
    {"two_points", {{0, 1, 1, true}, {2, 3, 4, true}}, true, 1.0, 1.0},
    // Weighted: (0, 0) w 1, (1, 2) w 1, (1, 4) w 2 -> means x 0.75, y 2.5;
    // q = 0.5625 + 0.0625 + 2 * 0.0625 = 0.75, sxy = 1.875 - 0.125 + 0.75 = 2.5
    // -> slope 10/3, intercept 2.5 - 2.5 = 0.
    {"weighted", {{0, 0, 1, true}, {1, 2, 1, true}, {1, 4, 2, true}}, true, 0.0, 10.0 / 3.0},
    {"one_usable_point", {{0, 1, 1, true}, {2, kNan, 0, true}}, false, kNan, kNan},
    {"two_points_at_one_time", {{0.7, 1, 1, true}, {0.7, 3, 1, true}}, false, kNan, kNan},
    {"outside_the_fit", {{0, 1, 1, true}, {2, 3, 1, false}}, false, kNan, kNan},
};

class OffsetLines : public ::testing::TestWithParam<LineCase>
{
};

// Three cases must give no line. A NaN value with weight 0 leaves one usable point, and so does a
// point marked as outside the fit. Two points at the same time have no spread in x, so the slope
// would be a division by zero.
TEST_P(OffsetLines, FitsOnlyThroughTwoUsableTimes)
{
    const LineCase &c = GetParam();
    const OffsetLine line = fitOffsetLine(c.points);
    EXPECT_EQ(line.fitted, c.fitted);
    // NaN is not near anything, itself included, so comparing it would fail even for a correct
    // refusal.
    if (c.fitted) {
        EXPECT_NEAR(line.intercept, c.intercept, 1e-12); // rounding of a few sums
        EXPECT_NEAR(line.slope, c.slope, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OffsetLines, ::testing::ValuesIn(kLines),
                         [](const auto &lineCase) { return std::string(lineCase.param.name); });

// The divisor is the number of usable points, 3 here, not that number less the two line
// parameters, which would give 6. The NaN point counts neither in the sum nor in the divisor.
TEST(OffsetResidualVariance, CountsEveryUsablePointAndNeedsThree)
{
    // Residuals about y = x: 1, -1, 2 (the last outside the fit still counts) -> 6 / 3.
    const std::vector<OffsetPoint> points = {
        {0, 1, 1, true}, {1, 0, 1, true}, {2, 4, 1, false}, {3, kNan, 0, true}};
    EXPECT_DOUBLE_EQ(offsetResidualVariance(points, 0.0, 1.0, 1e10), 2.0);
    // Two points are too few, so the last argument comes back unchanged.
    EXPECT_DOUBLE_EQ(offsetResidualVariance({points[0], points[1]}, 0.0, 1.0, 1e10), 1e10);
}

} // namespace
} // namespace Spectrometer
