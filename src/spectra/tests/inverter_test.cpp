/*
 * Runs Inverter on currents and variances through an identity instrument, so the expected spectrum
 * is simply the input. A helper builds an n-point inverter, which the tests call in two forms:
 * whole vectors with an optional report, or a half-open index range. Bad arguments surface as an
 * InversionException whose text is compared, whereas a failed inversion still returns a spectrum,
 * marked by its status.
 */
#include "spectra/inverter.h"

#include "spectra/tests/identity_instrument.h"

#include "support/error_message.h"
#include "support/qt_print.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using Inversion::Vector;
using SpectMath::Inverter;
using TestSupport::vec;

namespace {

// An n x n identity inverter without regularisation (its spectrum is the currents) whose
// description has n points.
std::shared_ptr<Inverter> identityInverter(std::size_t n)
{
    const Inversion::Parameters par = SpectraTest::plainIdentity(n);
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = QStringLiteral("ions pos");
    info->x_scale = SpectMath::DistributionScale::Mobility;
    for (std::size_t i = 0; i < n; ++i) {
        // For n = 3 the mobilities are 1, 1/2, 1/3 while the radii are 0.5, 1, 1.5: mobility falls
        // as radius grows. Both lists need n entries for the result to count as valid.
        info->mobility_points.push_back(1.0 / double(i + 1));
        info->radius_points.push_back(0.5 * double(i + 1));
    }
    return std::make_shared<Inverter>(par, info);
}

QString invertError(const Inverter &inverter, const Vector &c, const Vector &v, int first, int end)
{
    return TestSupport::messageOf<Inversion::InversionException>(
        [&] { inverter.invert(c, v, first, end); });
}

} // namespace

TEST(Inverter, InvertsTheWholeVectorIntoAValidSpectrum)
{
    const auto inverter = identityInverter(3);
    QString report;
    const auto spectrum = inverter->invert(vec({1, 2, 3}), vec({1, 1, 1}), &report);
    ASSERT_TRUE(spectrum);
    EXPECT_EQ(spectrum->info, inverter->info);
    EXPECT_EQ(spectrum->status, 0);
    EXPECT_TRUE(spectrum->isValid());
    EXPECT_EQ(spectrum->values(2), 3.0);
    EXPECT_TRUE(report.startsWith(QStringLiteral("<h4>Negative concentration removal</h4>")));
}

TEST(Inverter, RangeFormInvertsTheCutVectors)
{
    const auto inverter = identityInverter(2);
    // The end index is exclusive: 1 to 3 keeps currents {4, 5} and variances {1, 0.25}. The nines
    // and zeros outside would show up in the result if the cut were off by one.
    const auto spectrum = inverter->invert(vec({9, 4, 5, 9}), vec({0, 1, 0.25, 0}), 1, 3);
    ASSERT_EQ(spectrum->status, 0);
    EXPECT_EQ(spectrum->values(0), 4.0);
    EXPECT_EQ(spectrum->values(1), 5.0);
    EXPECT_EQ(spectrum->covariance(1, 1), 0.25);
}

TEST(Inverter, RangeFormRejectsInvalidRanges)
{
    const auto inverter = identityInverter(2);
    const Vector four = vec({1, 2, 3, 4});
    struct Case
    {
        const char *name;
        int first;
        int end;
        Vector variances;
        const char *message;
    };
    // Each row breaks one bound. The third has five variances so that only the four currents are
    // too short; the fourth has three variances so that only they are. The empty range passes the
    // bounds check and fails later, because zero signals do not fit a 2 x 2 instrument.
    const Case cases[] = {
        {"end_before_first", 2, 1, four, "Invalid vector subrange"},
        {"negative_first", -1, 1, four, "Invalid vector subrange"},
        {"end_past_currents", 3, 5, vec({1, 1, 1, 1, 1}), "Invalid vector subrange"},
        {"end_past_variances", 2, 4, vec({1, 1, 1}), "Invalid vector subrange"},
        {"empty_range_reaches_the_core", 0, 0, four,
         "Instrument matrix does not match signal vector size"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(invertError(*inverter, four, c.variances, c.first, c.end), c.message) << c.name;
    }
}

TEST(Inverter, FailedInversionGivesNanValuesOfTheDescriptionsLength)
{
    const auto inverter = identityInverter(3);
    QString report = QStringLiteral("kept");
    // The single zero variance makes the inversion fail with status 2 instead of throwing. The
    // report is preset so that the last check can tell untouched from cleared.
    const auto spectrum = inverter->invert(vec({1, 2, 3}), vec({1, 0, 1}), &report);
    EXPECT_EQ(spectrum->status, 2);
    EXPECT_FALSE(spectrum->isValid());
    ASSERT_EQ(spectrum->values.size(), 3u);
    ASSERT_EQ(spectrum->covariance.size1(), 3u);
    ASSERT_EQ(spectrum->covariance.size2(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isnan(spectrum->values(i)));
        EXPECT_TRUE(std::isnan(spectrum->covariance(i, i)));
    }
    const Inversion::BandedMatrix &covariance = spectrum->covariance;
    EXPECT_EQ(covariance.lower(), 0u); // only the main diagonal is stored
    EXPECT_EQ(covariance.upper(), 0u);
    EXPECT_EQ(covariance(0, 1), 0.0);
    EXPECT_EQ(report, QStringLiteral("kept"));
}
