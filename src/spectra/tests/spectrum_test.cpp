/*
 * Checks what can be computed from a spectrum: validity, fractions between neighbouring points,
 * scaled distributions and linear transformation. Helpers build a valid spectrum on a radius grid
 * with a diagonal covariance, and the tests then damage single parts of it. Fractions are
 * trapezoids in log10 of the defining axis, so n points give n - 1 of them, and deviations come
 * from the covariance diagonal. The failure paths differ: getFractions leaves its outputs alone,
 * distribution fills them with NaN, and transformed returns a copy or an empty result.
 */
#include "spectra/spectrum.h"

#include "support/qt_print.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QMetaType>
#include <QStringList>
#include <QVariant>

#include <cmath>
#include <string>

using SpectMath::ConcentrationType;
using SpectMath::DistributionScale;
using SpectMath::DistributionType;
using SpectMath::Spectrum;
using SpectMath::SpectrumInfo;
using TestSupport::vec;

namespace {

// Collects Qt debug output, developer traces included, while alive.
class DebugCapture
{
public:
    // Empties the shared list first, so lines from an earlier capture are not counted. Captures
    // must not overlap, because a second one would clear the lines of the first.
    DebugCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&DebugCapture::handle);
        QLoggingCategory::setFilterRules(QStringLiteral("tessaro.trace.debug=true"));
    }
    // Puts back the handler that was active before, so that tests run later print as usual.
    ~DebugCapture()
    {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(m_previous);
    }
    // A copy would restore the old handler a second time, possibly while the original is still
    // capturing.
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    const QStringList &lines() const { return s_lines; }

private:
    // Qt takes a plain function pointer without user data, so the handler is static and can only
    // reach static storage.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        s_lines << message;
    }

    static inline QStringList s_lines;
    QtMessageHandler m_previous = nullptr;
};

// Builds a square matrix with one stored diagonal on each side of the main one. Those neighbours
// stay zero, which means uncorrelated points. An empty list gives a 0 x 0 matrix.
Spectrum::BandedMatrix diagonal(std::initializer_list<double> values)
{
    Spectrum::BandedMatrix m(values.size(), values.size(), 1, 1);
    m.clear(); // ublas leaves new storage uninitialised
    std::size_t i = 0;
    for (const double v : values) {
        m(i, i) = v;
        ++i;
    }
    return m;
}

// The axes are updated before the description is copied into a shared const object, as it can't be
// changed through that pointer afterwards. The number of variances may differ from the number of
// radii, for tests that replace the covariance.
Spectrum radiusSpectrum(std::vector<double> radii, std::initializer_list<double> values,
                        std::initializer_list<double> variances)
{
    SpectrumInfo info;
    info.x_scale = DistributionScale::Radius;
    info.radius_points = std::move(radii);
    info.updateAxes();
    Spectrum spectrum;
    spectrum.info = std::make_shared<const SpectrumInfo>(info);
    spectrum.values = vec(values);
    spectrum.covariance = diagonal(variances);
    // A new spectrum starts with status 1 and would not be valid without this.
    spectrum.status = 0;
    return spectrum;
}

// Copies into a standard vector, which gtest can compare and print as a whole.
std::vector<double> toStd(const Spectrum::Vector &v)
{
    return std::vector<double>(v.begin(), v.end());
}

TEST(SpectrumValidity, NeedsDescriptionStatusZeroAndOneValuePerPoint)
{
    Spectrum spectrum = radiusSpectrum({1.0, 10.0}, {1.0, 2.0}, {1.0, 1.0});
    EXPECT_TRUE(spectrum.isValid());

    // Each copy breaks exactly one condition, so a check that went missing would be noticed.
    Spectrum failed = spectrum;
    failed.status = 3;
    EXPECT_FALSE(failed.isValid());
    Spectrum shortValues = spectrum;
    shortValues.values = vec({1.0});
    EXPECT_FALSE(shortValues.isValid());
    Spectrum noInfo = spectrum;
    noInfo.info.reset();
    EXPECT_FALSE(noInfo.isValid());

    const Spectrum fresh;
    EXPECT_EQ(fresh.status, 1);
    EXPECT_TRUE(std::isnan(fresh.current_rms_error));
    EXPECT_TRUE(std::isnan(fresh.current_mean_abs_error));
    EXPECT_TRUE(std::isnan(fresh.current_total_error));
    EXPECT_FALSE(fresh.isValid());
}

TEST(SpectrumFractions, IntegrateNeighbouringPointsInLogX)
{
    const Spectrum spectrum = radiusSpectrum({1.0, 10.0, 100.0}, {2.0, 4.0, 6.0}, {1.0, 4.0, 9.0});
    Spectrum::Vector values;
    Spectrum::Vector deviations;
    ASSERT_TRUE(spectrum.getFractions(values, deviations));
    // Widths of one decade: (2 + 4) / 2, (4 + 6) / 2; deviations (1 + 2) / 2, (2 + 3) / 2.
    EXPECT_EQ(toStd(values), (std::vector<double>{3.0, 5.0}));
    // The deviations are averaged linearly, not in quadrature: variances 1 and 4 give (1 + 2) / 2
    // = 1.5, where independent errors would give sqrt(1 + 4) / 2 = 1.12.
    EXPECT_EQ(toStd(deviations), (std::vector<double>{1.5, 2.5}));
}

TEST(SpectrumFractions, DescendingMobilityGridGivesPositiveFractions)
{
    SpectrumInfo info;
    info.x_scale = DistributionScale::Mobility;
    // Log10 falls from 0 to -1 here, so without the absolute value the fraction and its deviation
    // would both turn negative.
    info.mobility_points = {1.0, 0.1};
    info.updateAxes();
    Spectrum spectrum;
    spectrum.info = std::make_shared<const SpectrumInfo>(info);
    spectrum.values = vec({2.0, 4.0});
    spectrum.covariance = diagonal({1.0, 1.0});
    spectrum.status = 0;

    Spectrum::Vector values;
    Spectrum::Vector deviations;
    ASSERT_TRUE(spectrum.getFractions(values, deviations));
    ASSERT_EQ(values.size(), 1u);
    // |log10(0.1) - log10(1)| = 1 exactly.
    EXPECT_EQ(values[0], 3.0);
    EXPECT_EQ(deviations[0], 1.0);
}

TEST(SpectrumFractions, CovarianceOfWrongSizeLeavesOutputsAndTracesOnce)
{
    Spectrum spectrum = radiusSpectrum({1.0, 10.0, 100.0}, {2.0, 4.0, 6.0}, {1.0, 4.0, 9.0});
    spectrum.covariance = diagonal({1.0, 1.0});
    // The outputs start with sizes and values that no result would have, so even a mere resize on
    // the failure path would be seen.
    Spectrum::Vector values = vec({7.0});
    Spectrum::Vector deviations = vec({8.0, 9.0});

    // Starts after the setup, so the single line expected below can only come from getFractions.
    DebugCapture capture;
    EXPECT_FALSE(spectrum.getFractions(values, deviations));
    EXPECT_EQ(toStd(values), std::vector<double>{7.0});
    EXPECT_EQ(toStd(deviations), (std::vector<double>{8.0, 9.0}));
    ASSERT_EQ(capture.lines().size(), 1);
    EXPECT_TRUE(capture.lines()[0].endsWith(
        ": getFractions failed because covariances size is 2 2 instead of 3"))
        << capture.lines()[0].toStdString();
    // The first colon at or after index 20 must be at index 32, so the text in front of the
    // message has a fixed width.
    EXPECT_EQ(capture.lines()[0].indexOf(QLatin1Char(':'), 20), 32);
}

TEST(SpectrumFractions, OnePointGivesEmptyOutputs)
{
    const Spectrum spectrum = radiusSpectrum({5.0}, {1.0}, {1.0});
    Spectrum::Vector values = vec({1.0, 2.0});
    Spectrum::Vector deviations = vec({1.0});
    // One point has no interval. That counts as success with nothing to report, and the old
    // contents of the outputs are removed.
    ASSERT_TRUE(spectrum.getFractions(values, deviations));
    EXPECT_EQ(values.size(), 0u);
    EXPECT_EQ(deviations.size(), 0u);
}

struct DistributionCase
{
    const char *name;
    ConcentrationType type;
    // Hand-worked factors: density at r = 1 and 4 nm, fraction at sqrt(1 * 4) = 2 nm.
    double densityFactor0;
    double densityFactor1;
    double fractionFactor;
};

// With r = 1, 4 and 2 nm, the surface factor 4 pi r^2 gives 4, 64 and 16 times pi, and the volume
// factor 4/3 pi r^3 gives 4/3, 256/3 and 32/3 times pi. The fraction uses the geometric mean
// radius because that is the middle of the interval on a log axis.
const DistributionCase kDistributionCases[] = {
    {"number", ConcentrationType::Number, 1.0, 1.0, 1.0},
    {"radius", ConcentrationType::Radius, 1.0, 4.0, 2.0},
    {"diameter", ConcentrationType::Diameter, 2.0, 8.0, 4.0},
    {"surface", ConcentrationType::Surface, 4 * M_PI, 64 * M_PI, 16 * M_PI},
    {"volume", ConcentrationType::Volume, 4.0 / 3.0 * M_PI, 256.0 / 3.0 * M_PI, 32.0 / 3.0 * M_PI},
};

class SpectrumDistribution : public ::testing::TestWithParam<DistributionCase>
{
};

TEST_P(SpectrumDistribution, ScalesDensityAndFractionByTheConcentrationFactor)
{
    const DistributionCase &c = GetParam();
    // Radii 1 and 4 nm, values 1 and 2, standard deviations 0.5 and 1.
    const Spectrum spectrum = radiusSpectrum({1.0, 4.0}, {1.0, 2.0}, {0.25, 1.0});
    // Relative 1e-12: products of a few doubles.
    const auto near = [](double actual, double expected) {
        EXPECT_NEAR(actual, expected, std::abs(expected) * 1e-12);
    };

    Spectrum::Vector values;
    Spectrum::Vector deviations;
    spectrum.distribution(DistributionType::Density, c.type, values, deviations);
    ASSERT_EQ(values.size(), 2u);
    ASSERT_EQ(deviations.size(), 2u);
    near(values[0], 1.0 * c.densityFactor0);
    near(values[1], 2.0 * c.densityFactor1);
    near(deviations[0], 0.5 * c.densityFactor0);
    near(deviations[1], 1.0 * c.densityFactor1);

    // Reuses the outputs of the density call, so they have to shrink from two entries to one.
    spectrum.distribution(DistributionType::Fraction, c.type, values, deviations);
    ASSERT_EQ(values.size(), 1u);
    ASSERT_EQ(deviations.size(), 1u);
    // One interval of log10(4) = 0.6020599913279624, mean value 1.5, mean deviation 0.75.
    near(values[0], 1.5 * 0.6020599913279624 * c.fractionFactor);
    near(deviations[0], 0.75 * 0.6020599913279624 * c.fractionFactor);
}

INSTANTIATE_TEST_SUITE_P(Types, SpectrumDistribution, ::testing::ValuesIn(kDistributionCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(SpectrumDistributionEdges, OnePointVolumeIsFourThirdsPi)
{
    const Spectrum spectrum = radiusSpectrum({1.0}, {1.0}, {0.0});
    Spectrum::Vector values;
    Spectrum::Vector deviations;
    spectrum.distribution(DistributionType::Density, ConcentrationType::Volume, values, deviations);
    ASSERT_EQ(values.size(), 1u);
    // Printed value of 4/3 pi to six digits.
    EXPECT_NEAR(values[0], 4.18879, 0.000005);
    EXPECT_EQ(deviations[0], 0.0);
}

TEST(SpectrumDistributionEdges, FractionsThatCannotBeComputedAreNan)
{
    Spectrum spectrum = radiusSpectrum({1.0, 10.0, 100.0}, {2.0, 4.0, 6.0}, {1.0, 4.0, 9.0});
    // Too small for three points, so getFractions cannot succeed.
    spectrum.covariance = diagonal({1.0});
    // Three old values must become two NaN entries: the length still matches the intervals, and
    // stale numbers cannot be mistaken for a result.
    Spectrum::Vector values = vec({5.0, 5.0, 5.0});
    Spectrum::Vector deviations;
    // Keeps the trace of the expected failure out of the test output; its lines are not examined
    // here.
    DebugCapture capture;
    spectrum.distribution(DistributionType::Fraction, ConcentrationType::Number, values,
                          deviations);
    ASSERT_EQ(values.size(), 2u);
    ASSERT_EQ(deviations.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(std::isnan(values[i]));
        EXPECT_TRUE(std::isnan(deviations[i]));
    }
    // The density form still shows the values; deviations without a covariance entry are NaN.
    spectrum.distribution(DistributionType::Density, ConcentrationType::Number, values, deviations);
    EXPECT_EQ(toStd(values), (std::vector<double>{2.0, 4.0, 6.0}));
    // Entry 0 is inside the 1 x 1 covariance and gives sqrt(1); entry 2 has no variance to read.
    EXPECT_EQ(deviations[0], 1.0);
    EXPECT_TRUE(std::isnan(deviations[2]));
}

// Takes the elements row by row.
Spectrum::Matrix matrix2(double a, double b, double c, double d)
{
    Spectrum::Matrix m(2, 2);
    m(0, 0) = a;
    m(0, 1) = b;
    m(1, 0) = c;
    m(1, 1) = d;
    return m;
}

TEST(SpectrumTransformed, InvalidSpectrumIsCopiedWithStatusOne)
{
    Spectrum spectrum = radiusSpectrum({1.0, 10.0}, {1.0, 2.0}, {1.0, 1.0});
    spectrum.status = 2;
    spectrum.current_rms_error = 0.5;
    // The matrix would double the values, so finding 1 and 2 again shows that it was not applied.
    // The old status 2 and the error figure are not carried over, but the description is shared.
    const Spectrum result = spectrum.transformed(matrix2(2, 0, 0, 2), 0);
    EXPECT_EQ(toStd(result.values), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(result.covariance(1, 1), 1.0);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(std::isnan(result.current_rms_error));
    EXPECT_EQ(result.info, spectrum.info);
}

TEST(SpectrumTransformed, IdentityKeepsValuesAndThreeDiagonals)
{
    const std::size_t n = 4;
    Spectrum spectrum = radiusSpectrum({1.0, 2.0, 3.0, 4.0}, {1.0, 2.0, 3.0, 4.0}, {});
    // Bandwidth 3 on both sides of a 4 x 4 matrix stores every element, so there is something
    // outside the three diagonals to be dropped.
    spectrum.covariance = Spectrum::BandedMatrix(n, n, 3, 3);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Gives each element its own non-zero value, for example 13 at (1, 2), so a swapped or
            // lost element is recognised.
            spectrum.covariance(i, j) = 10.0 * i + j + 1;
        }
    }
    const Spectrum result =
        spectrum.transformed(boost::numeric::ublas::identity_matrix<double>(n), 0);
    EXPECT_EQ(toStd(result.values), toStd(spectrum.values));
    // Even a successful transformation returns status 1, so the result is not valid until the
    // caller sets the status.
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.isValid());
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Only elements at most one step off the main diagonal survive. The larger index comes
            // first in the subtraction because the unsigned difference would otherwise wrap
            // around.
            const double expected = (i > j ? i - j : j - i) <= 1 ? 10.0 * i + j + 1 : 0.0;
            EXPECT_EQ(result.covariance(i, j), expected) << i << "," << j;
        }
    }
}

TEST(SpectrumTransformed, ModesTransformValuesAndCovariance)
{
    const Spectrum spectrum = radiusSpectrum({1.0, 10.0}, {1.0, 2.0}, {1.0, 4.0});
    // Not symmetric, as the smoothing matrices are near their edges.
    const Spectrum::Matrix m = matrix2(1, 0, 1, 1);

    // Mode 0 transforms both parts. The asymmetric matrix reveals a misplaced transpose: M^T C M
    // would put 5 at (0, 0) and 4 at (1, 1).
    const Spectrum full = spectrum.transformed(m, 0);
    EXPECT_EQ(toStd(full.values), (std::vector<double>{1.0, 3.0}));
    // M C M^T for C = diag(1, 4), worked by hand.
    EXPECT_EQ(full.covariance(0, 0), 1.0);
    EXPECT_EQ(full.covariance(0, 1), 1.0);
    EXPECT_EQ(full.covariance(1, 0), 1.0);
    EXPECT_EQ(full.covariance(1, 1), 5.0);

    // Mode 1 transforms the values but keeps the original covariance, so the variance stays at 4.
    const Spectrum valuesOnly = spectrum.transformed(m, 1);
    EXPECT_EQ(toStd(valuesOnly.values), (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(valuesOnly.covariance(1, 1), 4.0);
    EXPECT_EQ(valuesOnly.covariance(0, 1), 0.0);

    // An unknown mode and a matrix of the wrong size both give empty values and covariance instead
    // of an exception, so callers must check the size.
    const Spectrum unknownMode = spectrum.transformed(m, 2);
    EXPECT_EQ(unknownMode.values.size(), 0u);
    EXPECT_EQ(unknownMode.covariance.size1(), 0u);

    const Spectrum wrongSize =
        spectrum.transformed(boost::numeric::ublas::identity_matrix<double>(3), 0);
    EXPECT_EQ(wrongSize.values.size(), 0u);
    EXPECT_EQ(wrongSize.covariance.size1(), 0u);
}

TEST(SpectrumRecord, StartsEmptyAndTravelsAsARegisteredMetaType)
{
    const auto record = std::make_shared<SpectMath::SpectrumRecord>();
    EXPECT_EQ(record->head, nullptr);
    EXPECT_TRUE(record->spectra.isEmpty());
    EXPECT_FALSE(record->skip);

    // Must run before the lookups by name, which return UnknownType for a name that has not been
    // registered.
    SpectMath::registerSpectrumMetaTypes();
    EXPECT_NE(QMetaType::type("SpectMath::SpectrumPointerList"), QMetaType::UnknownType);
    EXPECT_NE(QMetaType::type("SpectMath::SpectrumRecordPointer"), QMetaType::UnknownType);

    record->spectra.append(std::make_shared<Spectrum>());
    // The variant holds the shared pointer, so the spectrum appended before is found again through
    // it.
    const QVariant carried = QVariant::fromValue(SpectMath::SpectrumRecordPointer(record));
    EXPECT_EQ(carried.value<SpectMath::SpectrumRecordPointer>()->spectra.size(), 1);
}

} // namespace
