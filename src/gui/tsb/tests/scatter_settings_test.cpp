#include "gui/tsb/scatter/scatter_settings.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <cmath>
#include <functional>

namespace {

using SpectMath::ConcentrationType;
using SpectMath::DistributionScale;
using SpectMath::MobilitySize;
using Tsb::ScatterPlotSettings;
using Tsb::ScatterType;

MobilitySize diameterNm(double nm)
{
    return SpectMath::MobilityConverter().fromDiameter(nm, SpectMath::Units::nm());
}

MobilitySize mobilityCm2(double cm2PerVs)
{
    return SpectMath::MobilityConverter().fromMobility(cm2PerVs, SpectMath::Units::cm2PerVs());
}

// Sizes compared in SI units: a map holds metres and m^2/(V s), the controls nm and cm^2/(V s).
// 1e-12 relative covers the one scaling each way.
void expectSameSize(const MobilitySize &restored, const MobilitySize &expected, const char *which)
{
    SCOPED_TRACE(which);
    const double d = restored.diameter * restored.diameterUnit.scale;
    const double m = restored.mobility * restored.mobilityUnit.scale;
    const double dExpected = expected.diameter * expected.diameterUnit.scale;
    const double mExpected = expected.mobility * expected.mobilityUnit.scale;
    if (std::isnan(dExpected)) {
        EXPECT_TRUE(std::isnan(d));
        EXPECT_TRUE(std::isnan(m));
        return;
    }
    EXPECT_NEAR(d, dExpected, 1e-12 * std::abs(dExpected));
    EXPECT_NEAR(m, mExpected, 1e-12 * std::abs(mExpected));
}

void expectSameSettings(const ScatterPlotSettings &restored, const ScatterPlotSettings &expected)
{
    EXPECT_EQ(restored.type, expected.type);
    EXPECT_EQ(restored.datalabels, expected.datalabels);
    EXPECT_EQ(restored.totalConcentration, expected.totalConcentration);
    EXPECT_EQ(restored.showRawCurrents, expected.showRawCurrents);
    EXPECT_EQ(restored.showProcessedCurrents, expected.showProcessedCurrents);
    EXPECT_EQ(restored.showElectrometerNoise, expected.showElectrometerNoise);
    EXPECT_EQ(restored.electrometerNumber, expected.electrometerNumber);
    EXPECT_EQ(restored.parameterName, expected.parameterName);
    EXPECT_EQ(restored.fractionScale, expected.fractionScale);
    EXPECT_EQ(restored.concentrationType, expected.concentrationType);
    EXPECT_EQ(restored.visibleSpectra, expected.visibleSpectra);
    EXPECT_EQ(restored.spectrumParameter, expected.spectrumParameter);
    expectSameSize(restored.smallerLimit, expected.smallerLimit, "smaller limit");
    expectSameSize(restored.largerLimit, expected.largerLimit, "larger limit");
}

// Maps compared key by key, numbers to 1e-12 relative (limits are products of a unit scale).
void expectSameMap(const QVariantMap &written, const QVariantMap &stored)
{
    EXPECT_EQ(written.keys(), stored.keys());
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QVariant &value = written.value(it.key());
        if (it.value().type() == QVariant::Double) {
            EXPECT_NEAR(value.toDouble(), it.value().toDouble(),
                        1e-12 * std::abs(it.value().toDouble()));
        } else {
            EXPECT_EQ(value, it.value());
        }
    }
}

struct MapCase
{
    const char *name;
    std::function<void(ScatterPlotSettings &)> set;
    // As window setups of earlier versions hold it: the same keys, names and numbers.
    QVariantMap stored;
};

// Each type's settings write the stored map, and the stored map restores them over defaults.
TEST(ScatterPlotSettings, EachTypeWritesAndRestoresItsStoredMap)
{
    const MapCase cases[] = {
        {"electrometer",
         [](ScatterPlotSettings &s) {
             s.type = ScatterType::Electrometer;
             s.electrometerNumber = 3;
             s.showRawCurrents = false;
             s.showElectrometerNoise = true;
             s.datalabels = true;
         },
         {{"datalabels", true},
          {"type", "electrometer"},
          {"electrometerNumber", 3},
          {"showRawCurrents", false},
          {"showProcessedCurrents", true},
          {"showElectrometerNoise", true}}},
        {"variable",
         [](ScatterPlotSettings &s) {
             s.type = ScatterType::Variable;
             s.parameterName = QStringLiteral("sample_flow");
         },
         {{"datalabels", false}, {"type", "parameter"}, {"parameterName", "sample_flow"}}},
        {"fraction_diameter",
         [](ScatterPlotSettings &s) {
             s.type = ScatterType::Fraction;
             s.totalConcentration = false;
             s.smallerLimit = diameterNm(2.5);
             s.largerLimit = diameterNm(40);
             s.concentrationType = ConcentrationType::Volume;
             s.visibleSpectra = {QStringLiteral("b2"), QStringLiteral("a1")};
         },
         {{"datalabels", false},
          {"type", "fraction"},
          {"visibleSpectra", QStringList{"a1", "b2"}},
          {"fractionScale", "diameter"},
          {"concentrationType", "volume"},
          {"diameterSmallerLimit", 2.5e-9},
          {"diameterLargerLimit", 40e-9},
          {"totalConcentration", false}}},
        {"fraction_mobility_total",
         [](ScatterPlotSettings &s) {
             s.type = ScatterType::Fraction;
             s.fractionScale = DistributionScale::Mobility;
             s.smallerLimit = mobilityCm2(0.5);
             s.largerLimit = mobilityCm2(2);
             s.visibleSpectra = {QStringLiteral("a1")};
         },
         {{"datalabels", false},
          {"type", "fraction"},
          {"visibleSpectra", QStringList{"a1"}},
          {"fractionScale", "mobility"},
          {"concentrationType", "number"},
          {"mobilitySmallerLimit", 0.5e-4},
          {"mobilityLargerLimit", 2e-4},
          {"totalConcentration", true}}},
        {"spectrum_parameter",
         [](ScatterPlotSettings &s) {
             s.type = ScatterType::SpectrumParameter;
             s.spectrumParameter = Tsb::SumBackError;
             s.visibleSpectra = {QStringLiteral("a1")};
         },
         {{"datalabels", false},
          {"type", "spectrumparameter"},
          {"visibleSpectra", QStringList{"a1"}},
          {"spectrumParameter", "SumBackError"}}},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScatterPlotSettings settings;
        c.set(settings);
        expectSameMap(settings.toMap(), c.stored);
        ScatterPlotSettings expected = settings;
        if (settings.type != ScatterType::Fraction) {
            // Limits stay with the fraction type: the base's come back.
            expected.smallerLimit = ScatterPlotSettings().smallerLimit;
            expected.largerLimit = ScatterPlotSettings().largerLimit;
        }
        expectSameSettings(ScatterPlotSettings::fromMap(c.stored, ScatterPlotSettings()), expected);
    }
}

// What earlier versions made of incomplete or unknown entries.
TEST(ScatterPlotSettings, UnknownAndMissingEntriesFallBack)
{
    ScatterPlotSettings base;
    base.type = ScatterType::Variable;
    base.parameterName = QStringLiteral("kept");
    base.electrometerNumber = 5;

    // An unknown type number shows nothing and is saved without a type.
    ScatterPlotSettings unknown;
    unknown.type = Tsb::scatterTypeFromNumber(7);
    EXPECT_EQ(unknown.type, ScatterType::None);
    expectSameMap(unknown.toMap(), {{"datalabels", false}});

    // A map without a known type reads only the value-label flag.
    for (const QString &type : {QString(), QStringLiteral("bogus")}) {
        SCOPED_TRACE(type.toStdString());
        ScatterPlotSettings restored = ScatterPlotSettings::fromMap(
            {{"type", type}, {"datalabels", true}, {"parameterName", "lost"}}, base);
        EXPECT_EQ(restored.type, ScatterType::None);
        EXPECT_TRUE(restored.datalabels);
        EXPECT_EQ(restored.parameterName, "kept");
    }

    // An electrometer entry alone takes the defaults of its keys; the others stay the base's.
    ScatterPlotSettings electrometer =
        ScatterPlotSettings::fromMap({{"type", "electrometer"}}, base);
    EXPECT_EQ(electrometer.electrometerNumber, 0);
    EXPECT_TRUE(electrometer.showRawCurrents);
    EXPECT_TRUE(electrometer.showProcessedCurrents);
    EXPECT_FALSE(electrometer.showElectrometerNoise);
    EXPECT_EQ(electrometer.parameterName, "kept");

    // A fraction entry on a scale the controls do not offer: diameter, without limits; a missing
    // limit is a diameter of 0; an unknown concentration type is number.
    ScatterPlotSettings radius = ScatterPlotSettings::fromMap(
        {{"type", "fraction"}, {"fractionScale", "radius"}, {"concentrationType", "weight"}}, base);
    EXPECT_EQ(radius.fractionScale, DistributionScale::Diameter);
    EXPECT_EQ(radius.concentrationType, ConcentrationType::Number);
    EXPECT_FALSE(radius.totalConcentration);
    expectSameSize(radius.smallerLimit, MobilitySize(), "smaller limit");
    ScatterPlotSettings noLimits =
        ScatterPlotSettings::fromMap({{"type", "fraction"}, {"fractionScale", "diameter"}}, base);
    EXPECT_EQ(noLimits.smallerLimit.diameter * noLimits.smallerLimit.diameterUnit.scale, 0.0);
    EXPECT_EQ(noLimits.largerLimit.diameter * noLimits.largerLimit.diameterUnit.scale, 0.0);

    // An inversion parameter outside the three is saved empty and read back as the first.
    ScatterPlotSettings parameter;
    parameter.type = ScatterType::SpectrumParameter;
    parameter.spectrumParameter = 9;
    const QVariantMap map = parameter.toMap();
    EXPECT_EQ(map.value(QStringLiteral("spectrumParameter")), QString());
    EXPECT_EQ(ScatterPlotSettings::fromMap(map, base).spectrumParameter, Tsb::BackErrorMeanSq);
}

} // namespace
