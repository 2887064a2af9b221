/*
 * Checks the conversion between particle size and electrical mobility in both directions. Going
 * from size to mobility is a closed formula, while the way back iterates on the radius until two
 * estimates agree, so round trips are compared with a tolerance of about 0.1 % and not exactly.
 * Results carry their units, and NaN stands for unset or impossible values.
 */
#include "spectra/mobility_converter.h"

#include "support/non_finite.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <cmath>

using SpectMath::MobilityConverter;
using SpectMath::MobilitySize;
using SpectMath::Unit;
using TestSupport::kInf;
using TestSupport::kNaN;

namespace {

TEST(MobilityConverter, TwoNanometresGivesItsMobilityAndBack)
{
    const MobilityConverter converter;
    const MobilitySize fromSize = converter.fromDiameter(2.0, SpectMath::Units::nm());
    // Hand calculation: r = 1 nm, Cc = 1 + 66.5 (1.05 + 0.558 exp(-0.999/66.5)) = 107.379,
    // Z = 107.379 * 0.00472 / 1e4; tolerance is the last printed digit.
    EXPECT_NEAR(fromSize.mobility, 5.0683e-5, 0.0001e-5);
    // The given diameter and its unit are passed through unchanged, hence the exact comparison;
    // only the computed mobility is in SI units.
    EXPECT_EQ(fromSize.diameter, 2.0);
    EXPECT_EQ(fromSize.diameterUnit, SpectMath::Units::nm());
    EXPECT_EQ(fromSize.mobilityUnit.text, QStringLiteral("m^2/s/V"));

    const MobilitySize back = converter.fromMobility(fromSize.mobility, fromSize.mobilityUnit);
    // The iteration stops once two estimates agree to 0.1 %; the worked example ends at 1.9991.
    EXPECT_NEAR(back.diameter, 1.9991e-9, 0.0001e-9);
    EXPECT_EQ(back.diameterUnit, SpectMath::Units::m());
    EXPECT_EQ(back.mobility, fromSize.mobility);
}

TEST(MobilityConverter, LargeParticleApproachesTheUncorrectedMobility)
{
    const MobilityConverter converter;
    // r = 1 mm = 1e6 nm: exp term vanishes, Cc = 1 + 66.5 * 1.05 / 1e6.
    const double expected = (1.0 + 66.5 * 1.05 / 1e6) * 0.00472 / 1e6 / 1e4;
    EXPECT_NEAR(converter.mobilityFromRadius(1e-3, 1.0), expected, expected * 1e-12);
    // Two charges double the mobility.
    EXPECT_NEAR(converter.mobilityFromRadius(1e-3, 2.0), 2.0 * expected, expected * 1e-12);
}

TEST(MobilityConverter, RoundTripsAcrossTheSizeRange)
{
    const MobilityConverter converter;
    const Unit nm = SpectMath::Units::nm();
    // Multiplying by 1.7 gives 21 diameters evenly spaced in log size, from 0.3 nm to about 12 200
    // nm, so both the strongly corrected and the nearly uncorrected range are covered.
    for (double diameterNm = 0.3; diameterNm < 2e4; diameterNm *= 1.7) {
        SCOPED_TRACE(diameterNm);
        const MobilitySize there = converter.fromDiameter(diameterNm, nm);
        const MobilitySize back = converter.fromMobility(there.mobility, there.mobilityUnit);
        // The stopping rule bounds the error of the last estimate by half of 0.1 %.
        EXPECT_NEAR(back.diameter, diameterNm * 1e-9, diameterNm * 1e-9 * 1e-3);
    }
}

TEST(MobilityConverter, ConvertsInputUnitsToSi)
{
    const MobilityConverter converter;
    const MobilitySize fromCm = converter.fromMobility(0.5, SpectMath::Units::cm2PerVs());
    // 0.5 cm^2/(V s) is 0.5e-4 m^2/(V s), so both calls describe the same particle.
    const MobilitySize fromSi = converter.fromMobility(0.5e-4, converter.mobilityUnit());
    // 0.01 * 0.01 is not exactly 1e-4.
    EXPECT_NEAR(fromCm.diameter, fromSi.diameter, fromSi.diameter * 1e-12);
    EXPECT_EQ(fromCm.mobilityUnit, SpectMath::Units::cm2PerVs());

    const MobilitySize fromMetres = converter.fromDiameter(2e-9, SpectMath::Units::m());
    const MobilitySize fromNm = converter.fromDiameter(2.0, SpectMath::Units::nm());
    EXPECT_NEAR(fromMetres.mobility, fromNm.mobility, fromNm.mobility * 1e-12);
}

TEST(MobilityConverter, NanInputGivesNan)
{
    const MobilityConverter converter;
    const MobilitySize size = converter.fromDiameter(kNaN, SpectMath::Units::nm());
    EXPECT_TRUE(std::isnan(size.diameter));
    EXPECT_TRUE(std::isnan(size.mobility));
    EXPECT_EQ(size.diameterUnit, SpectMath::Units::nm());
    EXPECT_TRUE(std::isnan(converter.fromMobility(kNaN, SpectMath::Units::cm2PerVs()).diameter));

    // A default MobilitySize holds NaN in both numbers, which other code can read as a limit that
    // was not given.
    const MobilitySize unset;
    EXPECT_TRUE(std::isnan(unset.diameter));
    EXPECT_TRUE(std::isnan(unset.mobility));
    EXPECT_EQ(unset.diameterUnit, Unit());
}

TEST(MobilityConverter, MobilityThatIsNotFiniteAndPositiveGivesNanWithoutIterating)
{
    const MobilityConverter converter;
    // The value 1e-320 is positive and finite but still has no usable radius: with the formula
    // above, 0.00472 / 1e4 / 1e-320 is about 4.7e313 nm, beyond the range of a double.
    for (const double mobility : {0.0, -0.0, -1e-5, -kInf, kInf, 1e-320}) {
        SCOPED_TRACE(mobility);
        EXPECT_TRUE(std::isnan(converter.radiusFromMobility(mobility, 1.0)));
    }
    // The charge count must be positive as well, even when the mobility itself is usable.
    EXPECT_TRUE(std::isnan(converter.radiusFromMobility(1e-5, 0.0)));
    EXPECT_TRUE(std::isnan(converter.radiusFromMobility(1e-5, -1.0)));
}

} // namespace
