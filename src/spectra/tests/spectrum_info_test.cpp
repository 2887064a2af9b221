/*
 * Checks the description of a spectrum: its names, hash, defaults, comparison, axes, units and
 * integration weights. One axis, chosen by x_scale, is filled in by hand, and updateAxes derives
 * the other through the mobility converter before points or weights are read. The weights
 * integrate a concentration over log10 of the defining axis between two size limits, so most
 * expected numbers are hand calculations on grids one decade apart.
 */
#include "spectra/spectrum_info.h"

#include "support/non_finite.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>

using SpectMath::ConcentrationType;
using SpectMath::DistributionScale;
using SpectMath::DistributionType;
using SpectMath::MobilitySize;
using SpectMath::SpectrumInfo;
using SpectMath::Unit;
using TestSupport::kNaN;

namespace {

// Builds a description defined by radius. The updateAxes call comes last because it computes the
// mobilities from the scale and the radii set before it.
SpectrumInfo radiusGrid(std::vector<double> radii)
{
    SpectrumInfo info;
    info.name = QStringLiteral("particles pos");
    info.x_scale = DistributionScale::Radius;
    info.radius_points = std::move(radii);
    info.updateAxes();
    return info;
}

// Sets the diameter only and leaves the mobility NaN, which is enough for limits on a radius grid.
// A NaN value gives an open limit.
MobilitySize diameterNm(double value)
{
    MobilitySize size;
    size.diameter = value;
    size.diameterUnit = SpectMath::Units::nm();
    return size;
}

TEST(SpectrumInfoNames, MapValuesAndNamesBothWays)
{
    EXPECT_EQ(SpectMath::distributionScaleName(DistributionScale::Diameter), "diameter");
    EXPECT_EQ(SpectMath::concentrationTypeName(ConcentrationType::Surface), "surface");
    EXPECT_EQ(SpectMath::distributionTypeName(DistributionType::Fraction), "fraction");
    // A value outside the enumeration still yields a printable name.
    EXPECT_EQ(SpectMath::distributionScaleName(static_cast<DistributionScale>(7)), "unknown");

    bool ok = true;
    EXPECT_EQ(SpectMath::concentrationTypeFromName("volume", &ok), ConcentrationType::Volume);
    EXPECT_EQ(SpectMath::distributionScaleFromName("radius", &ok), DistributionScale::Radius);
    EXPECT_TRUE(ok);
    // Names are matched with their case, so the capital D makes this an unknown name: the flag is
    // cleared and the third argument is returned in place of a match.
    EXPECT_EQ(SpectMath::distributionTypeFromName("Density", &ok, DistributionType::Fraction),
              DistributionType::Fraction);
    EXPECT_FALSE(ok);
    // The flag is only ever cleared, so a caller must set it to true before the first call. In
    // return, several lookups can share one flag and be checked once at the end.
    ok = false;
    SpectMath::distributionTypeFromName("density", &ok);
    EXPECT_FALSE(ok) << "the flag is never set to true";
    // Without an explicit fallback an unknown concentration type becomes Number, and the flag
    // pointer may be left out.
    EXPECT_EQ(SpectMath::concentrationTypeFromName("x"), ConcentrationType::Number);
}

TEST(SpectrumInfoHash, DigestsNamePointsUnitsAndScale)
{
    SpectrumInfo info;
    info.name = QStringLiteral("ions pos");
    info.mobility_points = {1.0, 0.5};
    info.radius_points = {0.8, 1.2};
    info.x_scale = DistributionScale::Mobility;
    // SHA-1 of the bytes laid out by hand (little-endian doubles and int32s) with Python's
    // hashlib and struct.
    EXPECT_EQ(info.computeHash(), QByteArray("P8bfc50e8804779a46116daac82309e78a5f36867"));

    info.fillDefaults();
    EXPECT_EQ(info.hash, QStringLiteral("P8bfc50e8804779a46116daac82309e78a5f36867"));
    // The label shows the first four characters of the hash, the leading P included, until an
    // inverter name is set and takes its place.
    EXPECT_EQ(info.label(), QStringLiteral("ions pos (P8bf)"));
    info.inverter_name = QStringLiteral("A");
    EXPECT_EQ(info.label(), QStringLiteral("ions pos (A)"));

    SpectrumInfo radiusDefined = info;
    // The points stay the same and only the defining axis changes, which must be enough to give
    // another hash.
    radiusDefined.x_scale = DistributionScale::Radius;
    EXPECT_NE(radiusDefined.computeHash(), info.computeHash());
}

TEST(SpectrumInfoDefaults, OpmodeAndGroupFromTheName)
{
    struct Case
    {
        const char *name;
        const char *opmode;
        const char *expectedOpmode;
        const char *expectedGroup; // nullptr: null group
    };
    // Only a lower-case pos or neg suffix is split off. Without one the whole name becomes the
    // mode and the group is cleared. An opmode that is already set stops the parsing altogether,
    // so the last row keeps its group although the name ends in pos.
    const Case cases[] = {
        {"ions pos", "", "ions", "pos"},        {"ions neg", "", "ions", "neg"},
        {"ions POS", "", "ions POS", nullptr},  {"particles", "", "particles", nullptr},
        {"ions pos", "other", "other", "kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpectrumInfo info;
        info.name = QString::fromLatin1(c.name);
        info.opmode = QString::fromLatin1(c.opmode);
        info.electrometer_group = QStringLiteral("kept");
        // A hash that is already present must survive fillDefaults; it is computed only when there
        // is none.
        info.hash = QStringLiteral("given");
        info.fillDefaults();
        EXPECT_EQ(info.opmode, QString::fromLatin1(c.expectedOpmode));
        if (c.expectedGroup) {
            EXPECT_EQ(info.electrometer_group, QString::fromLatin1(c.expectedGroup));
        } else {
            EXPECT_TRUE(info.electrometer_group.isNull());
        }
        EXPECT_EQ(info.hash, QStringLiteral("given"));
    }
}

TEST(SpectrumInfoCompare, SameKindIgnoresCommentOpmodeAndInverterName)
{
    SpectrumInfo a = radiusGrid({1.0, 2.0});
    a.fillDefaults();
    SpectrumInfo b = a;
    b.comment = QStringLiteral("other");
    b.opmode = QStringLiteral("other");
    b.inverter_name = QStringLiteral("B");
    a.inverter_name = QStringLiteral("A");
    EXPECT_TRUE(a == b);
    // The ordering does look at the inverter name, so A sorts before B although the two are equal
    // under ==. Neither operator can therefore be replaced by the other, for example when looking
    // up entries in a sorted container.
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);

    SpectrumInfo renamedUnit = a;
    // The same unit under another text already counts as a different kind.
    renamedUnit.radius_unit = Unit(SpectMath::Units::nm(), QStringLiteral("nanometre"));
    EXPECT_FALSE(a == renamedUnit);

    SpectrumInfo otherHash = a;
    // Sorts after the real hash, since z follows every hexadecimal digit that can come after the
    // P.
    otherHash.hash = QStringLiteral("Pzzz");
    EXPECT_FALSE(a == otherHash);
    // With equal inverter names the order is decided by the hash.
    otherHash.inverter_name = a.inverter_name;
    EXPECT_TRUE(a < otherHash);

    SpectrumInfo longer = a;
    longer.radius_points.push_back(3.0);
    EXPECT_FALSE(a == longer);

    const auto pa = std::make_shared<const SpectrumInfo>(a);
    const auto pb = std::make_shared<const SpectrumInfo>(b);
    EXPECT_TRUE(SpectMath::spectrumInfoPointerLess(pa, pb));
    // A null pointer sorts before a set one, so lists with gaps can be sorted without
    // dereferencing null.
    EXPECT_TRUE(SpectMath::spectrumInfoPointerLess(nullptr, pa));
    EXPECT_FALSE(SpectMath::spectrumInfoPointerLess(pa, nullptr));
}

TEST(SpectrumInfoAxes, RadiusPointsGiveMobilitiesAndBack)
{
    const SpectrumInfo fromRadius = radiusGrid({1.0, 10.0});
    ASSERT_EQ(fromRadius.mobility_points.size(), 2u);
    // Worked example of the converter: 1 nm radius is 5.0683e-5 m^2/(V s) = 0.50683 cm^2/(V s).
    EXPECT_NEAR(fromRadius.mobility_points[0], 0.50683, 0.00001);

    SpectrumInfo fromMobility;
    fromMobility.x_scale = DistributionScale::Mobility;
    // Feeds the computed mobilities back as the defining axis, so updateAxes now has to recover
    // the radii by iteration.
    fromMobility.mobility_points = fromRadius.mobility_points;
    fromMobility.updateAxes();
    ASSERT_EQ(fromMobility.radius_points.size(), 2u);
    // The iteration stops at 0.1 % agreement of two estimates.
    EXPECT_NEAR(fromMobility.radius_points[0], 1.0, 1e-3);
    EXPECT_NEAR(fromMobility.radius_points[1], 10.0, 1e-2);

    // Diameters are not stored as a third list here; they are the radii doubled.
    EXPECT_EQ(fromRadius.points(DistributionScale::Diameter), (std::vector<double>{2.0, 20.0}));
    EXPECT_EQ(fromRadius.xPoints(), fromRadius.radius_points);
    EXPECT_EQ(fromMobility.xPoints(), fromMobility.mobility_points);
    EXPECT_EQ(fromMobility.xUnit(), SpectMath::Units::cm2PerVs());
    EXPECT_EQ(fromMobility.unitOf(DistributionScale::Diameter), SpectMath::Units::nm());
}

TEST(SpectrumInfoUnits, ConcentrationUnitsMultiplyTheRadiusUnit)
{
    SpectrumInfo info;
    // The radius unit keeps its default, nm, which supplies the factor nm, nm^2 or nm^3 below.
    info.yunit = SpectMath::parseUnit("1/cm^3", SpectMath::standardUnits());
    EXPECT_EQ(info.concentrationUnit(ConcentrationType::Number).text, "1/cm^3");
    EXPECT_EQ(info.concentrationUnit(ConcentrationType::Diameter).text, "nm*1/cm^3");
    EXPECT_EQ(info.concentrationUnit(ConcentrationType::Surface).text, "nm^2*1/cm^3");
    const Unit volume = info.concentrationUnit(ConcentrationType::Volume);
    EXPECT_EQ(volume.text, "nm^3*1/cm^3");
    // The lengths cancel, nm^3 against 1/cm^3, so no dimension is left and only the scale shows
    // that two different length units were mixed.
    EXPECT_EQ(volume.exponents, Unit::Exponents{});
    // 1e-27 * 1e6, each side a few roundings away.
    EXPECT_NEAR(volume.scale, 1e-21, 1e-33);
}

// One pair of size limits with the weight each grid point should get. A NaN limit is open, limits
// outside the grid are cut to it, and a pair in the wrong order gives zeros.
struct WeightCase
{
    const char *name;
    double smallerDiameterNm;
    double largerDiameterNm;
    // The concentration is taken as linear in log10 r between points. For limits at 0.5 and 1.5,
    // the half interval below point 1 gives 0.125 to point 0 and 0.375 to point 1, and the half
    // above mirrors it, hence 0.125, 0.75, 0.125. The weights add up to the integrated width, here
    // 1.
    std::vector<double> weights; // worked by hand on the grid log10 r = 0, 1, 2, 3
};

// Grid radii 1, 10, 100, 1000 nm; limits are diameters, so radius = diameter / 2.
const WeightCase kWeightCases[] = {
    {"open_limits", kNaN, kNaN, {0.5, 1.0, 1.0, 0.5}},
    {"between_two_points",
     2 * std::pow(10.0, 1.25),
     2 * std::pow(10.0, 1.75),
     {0.0, 0.25, 0.25, 0.0}},
    {"on_two_points", 20.0, 200.0, {0.0, 0.5, 0.5, 0.0}},
    {"around_one_point",
     2 * std::pow(10.0, 0.5),
     2 * std::pow(10.0, 1.5),
     {0.125, 0.75, 0.125, 0.0}},
    {"open_upper", 200.0, kNaN, {0.0, 0.0, 0.5, 0.5}},
    {"beyond_the_grid", 0.02, 2e6, {0.5, 1.0, 1.0, 0.5}},
    {"wrong_order", 200.0, 20.0, {0.0, 0.0, 0.0, 0.0}},
};

class FractionWeights : public ::testing::TestWithParam<WeightCase>
{
};

TEST_P(FractionWeights, IntegrateTheNumberConcentrationInLogRadius)
{
    const WeightCase &c = GetParam();
    // Four points one decade apart, so log10 r is 0, 1, 2, 3 and every full interval has width 1.
    const SpectrumInfo info = radiusGrid({1.0, 10.0, 100.0, 1000.0});
    const auto weights = info.fractionWeights(
        diameterNm(c.smallerDiameterNm), diameterNm(c.largerDiameterNm), ConcentrationType::Number);
    ASSERT_EQ(weights.size(), c.weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
        // log10 of the limits is exact to a few ulps.
        EXPECT_NEAR(weights[i], c.weights[i], 1e-12) << "weight " << i;
    }
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Limits, FractionWeights, ::testing::ValuesIn(kWeightCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(FractionWeightsOther, ConcentrationTypeScalesByTheRadiusPoints)
{
    const SpectrumInfo info = radiusGrid({1.0, 10.0, 100.0, 1000.0});
    // Diameters of 20 and 200 nm fall on the radii 10 and 100 nm, so the plain number weights are
    // 0, 0.5, 0.5, 0 as in on_two_points. Each is then multiplied by the factor for the radius of
    // its own point.
    const auto surface =
        info.fractionWeights(diameterNm(20.0), diameterNm(200.0), ConcentrationType::Surface);
    ASSERT_EQ(surface.size(), 4u);
    // 0.5 * 4 pi r^2 at r = 10 and 100 nm.
    EXPECT_NEAR(surface[1], 0.5 * 4 * M_PI * 100, 1e-9);
    EXPECT_NEAR(surface[2], 0.5 * 4 * M_PI * 10000, 1e-7);
    const auto volume =
        info.fractionWeights(diameterNm(20.0), diameterNm(200.0), ConcentrationType::Volume);
    EXPECT_NEAR(volume[1], 0.5 * 4.0 / 3.0 * M_PI * 1000, 1e-9);
    const auto diameter =
        info.fractionWeights(diameterNm(20.0), diameterNm(200.0), ConcentrationType::Diameter);
    EXPECT_NEAR(diameter[2], 0.5 * 200, 1e-12);
}

TEST(FractionWeightsOther, DescendingMobilityGridIntegratesInLogMobility)
{
    SpectrumInfo info;
    info.x_scale = DistributionScale::Mobility;
    // A falling grid makes every log step negative; the weights must still come out positive.
    info.mobility_points = {1.0, 0.1, 0.01};
    info.updateAxes();
    const SpectMath::MobilityConverter converter;

    // Default sizes hold NaN, so both ends are open and the whole grid is integrated.
    const auto open =
        info.fractionWeights(MobilitySize(), MobilitySize(), ConcentrationType::Number);
    // |log10(0.01) - log10(1)| = 2.
    EXPECT_NEAR(std::accumulate(open.begin(), open.end(), 0.0), 2.0, 1e-12);

    // Mobility limits 10^-0.5 and 10^-1.5 cm^2/(V s), given in m^2/(V s).
    MobilitySize smaller;
    // The smaller particle has the higher mobility, so its limit comes first on this falling grid.
    // The factor 1e-4 turns cm^2 into m^2, which also tests the unit conversion. The diameter
    // stays NaN: on a mobility grid the limit is read from the mobility.
    smaller.mobility = std::pow(10.0, -0.5) * 1e-4;
    smaller.mobilityUnit = converter.mobilityUnit();
    MobilitySize larger;
    larger.mobility = std::pow(10.0, -1.5) * 1e-4;
    larger.mobilityUnit = converter.mobilityUnit();
    const auto weights = info.fractionWeights(smaller, larger, ConcentrationType::Number);
    ASSERT_EQ(weights.size(), 3u);
    // Same hand calculation as around_one_point on the negated grid 0, 1, 2.
    EXPECT_NEAR(weights[0], 0.125, 1e-12);
    EXPECT_NEAR(weights[1], 0.75, 1e-12);
    EXPECT_NEAR(weights[2], 0.125, 1e-12);
}

TEST(FractionWeightsOther, DegenerateGridsGiveZeros)
{
    // A single point spans no interval, so it gets the weight zero; an empty grid gives an empty
    // list.
    EXPECT_EQ(radiusGrid({5.0}).fractionWeights(MobilitySize(), MobilitySize(),
                                                ConcentrationType::Number),
              std::vector<double>{0.0});
    EXPECT_TRUE(radiusGrid({})
                    .fractionWeights(MobilitySize(), MobilitySize(), ConcentrationType::Number)
                    .empty());
    // A repeated point adds an interval of no width, not a NaN.
    const auto repeated =
        radiusGrid({1.0, 10.0, 10.0, 100.0})
            .fractionWeights(MobilitySize(), MobilitySize(), ConcentrationType::Number);
    // The log steps are 1, 0 and 1. Each of the equal points gets half of the full step on its own
    // side and nothing from the step between them.
    EXPECT_EQ(repeated, (std::vector<double>{0.5, 0.5, 0.5, 0.5}));
}

} // namespace
