/*
 * Checks the data processor's settings defaults, the order of its meta-object methods, filter
 * normalisation and the reading of its configuration, without ever constructing a Dataproc. The
 * configuration tests pass a variant map through rootMap, which gives it a fixed path, and hand
 * the result to readDataprocConfiguration together with fresh settings. They then look either at
 * the settings that were filled in or at the type and text of the error. Most input values differ
 * from the defaults, so a key that was silently skipped would show.
 */
#include "measurement/dataproc.h"

#include "toval/errors.h"
#include "toval/node.h"

#include <gtest/gtest.h>

#include <QMetaMethod>

#include <string>
#include <vector>

namespace Spectrometer {
namespace {

// Goes through std::vector so that tests can write weights as a braced list; `vec({})` gives a
// vector of size 0.
boost::numeric::ublas::vector<double> vec(std::vector<double> w)
{
    boost::numeric::ublas::vector<double> v(w.size());
    std::copy(w.begin(), w.end(), v.begin());
    return v;
}

// Gives the map an identity with no parent and a made-up file path. Errors quote that path, and
// the tests below compare the text exactly, so changing it here breaks them.
NodeMap rootMap(const QVariantMap &map)
{
    return Node(map,
                std::make_shared<NodeIdentity>(nullptr, QStringLiteral("pack/dataproc_conf.yaml")))
        .toMap();
}

TEST(DataprocSettings, StartsWithTheDocumentedDefaults)
{
    const DataprocSettings s;
    EXPECT_EQ(s.recordMetadata, nullptr);
    EXPECT_EQ(s.unknownOffsetVariance, 1e10);
    // An assertion rather than an expectation, because reading element 0 of an empty vector on the
    // next line would be out of range.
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
    // Starting at methodOffset skips the methods inherited from the base class, so the list holds
    // Dataproc's own methods only. The whole list is compared, so adding, renaming or reordering a
    // signal or slot fails here.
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
    std::vector<double> weights;
    std::vector<double> normalised; // weights over the sum of their absolute values, by hand
};

// For {1, 2, 1} the absolute values sum to 4, giving 0.25, 0.5 and 0.25. For {1, -1} they sum to
// 2, giving 0.5 and -0.5, while a plain sum would be 0 and leave nothing to divide by.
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
    ASSERT_EQ(n.size(), c.normalised.size());
    for (std::size_t k = 0; k < n.size(); ++k) {
        EXPECT_DOUBLE_EQ(n(k), c.normalised[k]) << "weight " << k;
    }
}

// The names become part of the test names, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Weights, FilterNorm, ::testing::ValuesIn(kNorms),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(FilterNorm, RefusesFiltersWithoutWeight)
{
    // Zeros and an empty filter both have an absolute sum of 0. A NaN weight makes the sum NaN,
    // which compares unequal to 0, so a test for 0 alone would let it through.
    EXPECT_THROW(normalizedFilter(vec({0, 0, 0})), ConfigurationError);
    EXPECT_THROW(normalizedFilter(vec({})), ConfigurationError);
    EXPECT_THROW(normalizedFilter(vec({1, std::nan("")})), ConfigurationError);
}

TEST(DataprocConfiguration, OutsiderThresholdWinsOverOutlierThreshold)
{
    DataprocSettings s;
    // Both thresholds are present with different values, so the 3.0 expected below can only come
    // from the outsider key. The unknown key "other" must not raise an error.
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
    // 4.0 differs from the default of 5.0, which shows that the key was read.
    EXPECT_EQ(s.dropThreshold, 4.0);
}

TEST(DataprocConfiguration, MissingThresholdNamesOutlierKeyAndPath)
{
    DataprocSettings s;
    try {
        // The default threshold of 5.0 is no fallback: with neither threshold key present, reading
        // throws, and the message names the outlier key only.
        readDataprocConfiguration(
            rootMap({{"filter", QVariantList{1}}, {"filter_weight_limit", 0.5}}), s);
        FAIL() << "no error";
    } catch (const NodeMissingError &e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral("'outlier_drop_threshold' was not found at pack/dataproc_conf.yaml"));
    }
}

TEST(DataprocConfiguration, RefusesAllZeroFilterNamingItsPlace)
{
    DataprocSettings s;
    try {
        readDataprocConfiguration(rootMap({{"filter", QVariantList{0, 0}},
                                           {"filter_weight_limit", 0.5},
                                           {"outlier_drop_threshold", 4.0}}),
                                  s);
        FAIL() << "no error";
    } catch (const ConfigurationError &e) {
        // The path ends in "→ filter" because the error is placed at the filter entry, whereas a
        // missing key is reported at the map that lacks it.
        EXPECT_EQ(e.message(),
                  QStringLiteral("The weights of 'filter' must not all be 0 and must be "
                                 "finite numbers at pack/dataproc_conf.yaml → filter"));
    }
}

TEST(DataprocConfiguration, FilterThatIsNotAListIsATypeError)
{
    DataprocSettings s;
    // A single number is not taken as a list of one weight.
    EXPECT_THROW(readDataprocConfiguration(rootMap({{"filter", 1.0},
                                                    {"filter_weight_limit", 0.5},
                                                    {"outlier_drop_threshold", 4.0}}),
                                           s),
                 NodeTypeError);
}

} // namespace
} // namespace Spectrometer
