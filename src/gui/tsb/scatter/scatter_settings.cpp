/*
 * Translates scatter plot settings to and from the map kept in a window setup, and enum values to
 * and from their saved names. Saving writes the type's name and then just the keys that belong to
 * that type; restoring reads the name first, because it decides which other keys are looked at.
 * Each name has one forward function, and the reverse lookup tries the candidates through it, so
 * the two directions cannot drift apart. Limits cross the map as plain SI numbers, without the
 * display unit they were entered in. A separate helper formats the numbers of value labels.
 */
#include "gui/tsb/scatter/scatter_settings.h"

#include "gui/tsb/core/time_scale.h"

#include <QObject>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace Tsb {

namespace {

// The candidates of both reverse lookups below. None is left out because it is their fallback; a
// type missing from this list could be saved but would come back as None.
const ScatterType kTypes[] = {ScatterType::Electrometer, ScatterType::Variable,
                              ScatterType::Fraction, ScatterType::SpectrumParameter};

// The unit in which mobility limits are stored, m^2/(V s). toMap reaches it by multiplying with
// the unit's scale, and fromMap names it when it reads the number back, so the two must agree.
SpectMath::Unit mobilitySiUnit()
{
    return SpectMath::Units::m().pow(2) / SpectMath::Units::s() / SpectMath::Units::V();
}

} // namespace

ScatterType scatterTypeFromNumber(int number)
{
    for (ScatterType type : kTypes) {
        if (static_cast<int>(type) == number) {
            return type;
        }
    }
    return ScatterType::None;
}

// These strings are stored in saved setups, so changing one makes existing setups restore as None.
// Note that Variable is saved as "parameter", not to be confused with "spectrumparameter".
QString scatterTypeKey(ScatterType type)
{
    switch (type) {
    case ScatterType::Electrometer:
        return QStringLiteral("electrometer");
    case ScatterType::Variable:
        return QStringLiteral("parameter");
    case ScatterType::Fraction:
        return QStringLiteral("fraction");
    case ScatterType::SpectrumParameter:
        return QStringLiteral("spectrumparameter");
    case ScatterType::None:
        break;
    }
    return {};
}

ScatterType scatterTypeFromKey(const QString &key)
{
    for (ScatterType type : kTypes) {
        if (key == scatterTypeKey(type)) {
            return type;
        }
    }
    return ScatterType::None;
}

QVariantMap ScatterPlotSettings::toMap() const
{
    QVariantMap map;
    map.insert(QStringLiteral("datalabels"), datalabels);
    // None has an empty key, so the entry is left out; fromMap reads a missing type as an empty
    // string, which matches no candidate and gives None again.
    if (type != ScatterType::None) {
        map.insert(QStringLiteral("type"), scatterTypeKey(type));
    }
    if (type == ScatterType::Fraction || type == ScatterType::SpectrumParameter) {
        QStringList hashes = visibleSpectra.values();
        // A QSet has no defined iteration order; sorting makes equal selections give equal maps.
        hashes.sort();
        map.insert(QStringLiteral("visibleSpectra"), hashes);
    }
    switch (type) {
    case ScatterType::Electrometer:
        map.insert(QStringLiteral("electrometerNumber"), electrometerNumber);
        map.insert(QStringLiteral("showRawCurrents"), showRawCurrents);
        map.insert(QStringLiteral("showProcessedCurrents"), showProcessedCurrents);
        map.insert(QStringLiteral("showElectrometerNoise"), showElectrometerNoise);
        break;
    case ScatterType::Variable:
        map.insert(QStringLiteral("parameterName"), parameterName);
        break;
    case ScatterType::Fraction:
        map.insert(QStringLiteral("fractionScale"),
                   SpectMath::distributionScaleName(fractionScale));
        map.insert(QStringLiteral("concentrationType"),
                   SpectMath::concentrationTypeName(concentrationType));
        // Just the pair for the current scale is written. Multiplying by the unit's scale removes
        // the display unit: a diameter of 10 in a unit of scale 1e-9 is stored as 1e-8 metres.
        if (fractionScale == SpectMath::DistributionScale::Mobility) {
            map.insert(QStringLiteral("mobilitySmallerLimit"),
                       smallerLimit.mobility * smallerLimit.mobilityUnit.scale);
            map.insert(QStringLiteral("mobilityLargerLimit"),
                       largerLimit.mobility * largerLimit.mobilityUnit.scale);
        } else {
            map.insert(QStringLiteral("diameterSmallerLimit"),
                       smallerLimit.diameter * smallerLimit.diameterUnit.scale);
            map.insert(QStringLiteral("diameterLargerLimit"),
                       largerLimit.diameter * largerLimit.diameterUnit.scale);
        }
        map.insert(QStringLiteral("totalConcentration"), totalConcentration);
        break;
    case ScatterType::SpectrumParameter:
        map.insert(QStringLiteral("spectrumParameter"), spectrumParameterKey(spectrumParameter));
        break;
    case ScatterType::None:
        break;
    }
    return map;
}

ScatterPlotSettings ScatterPlotSettings::fromMap(const QVariantMap &map,
                                                 const ScatterPlotSettings &base)
{
    const auto value = [&map](const char *key, const QVariant &fallback) {
        return map.value(QString::fromLatin1(key), fallback);
    };
    // Fields of the other types keep their values from base. Keys of the map's own type do not
    // fall back to base but to the literals below, some of which differ from the struct's initial
    // values: electrometerNumber becomes 0 rather than -1, and totalConcentration false rather
    // than true.
    ScatterPlotSettings s = base;
    s.type = scatterTypeFromKey(value("type", QString()).toString());
    if (s.type == ScatterType::Fraction || s.type == ScatterType::SpectrumParameter) {
        const QStringList hashes = value("visibleSpectra", QStringList()).toStringList();
        s.visibleSpectra = QSet<QString>(hashes.begin(), hashes.end());
    }
    switch (s.type) {
    case ScatterType::Electrometer:
        s.electrometerNumber = value("electrometerNumber", 0).toInt();
        s.showRawCurrents = value("showRawCurrents", true).toBool();
        s.showProcessedCurrents = value("showProcessedCurrents", true).toBool();
        s.showElectrometerNoise = value("showElectrometerNoise", false).toBool();
        break;
    case ScatterType::Variable:
        s.parameterName = value("parameterName", QString()).toString();
        break;
    case ScatterType::Fraction: {
        // Only the two scales the view's controls offer; anything else reads as diameter.
        const QString scale = value("fractionScale", QString()).toString();
        const SpectMath::MobilityConverter converter;
        // Both limits are reset first, so that a scale name matching neither branch does not leave
        // the limits of base in the result.
        s.smallerLimit = SpectMath::MobilitySize();
        s.largerLimit = SpectMath::MobilitySize();
        if (scale == QLatin1String("mobility")) {
            s.smallerLimit = converter.fromMobility(value("mobilitySmallerLimit", 0.0).toDouble(),
                                                    mobilitySiUnit());
            s.largerLimit = converter.fromMobility(value("mobilityLargerLimit", 0.0).toDouble(),
                                                   mobilitySiUnit());
        } else if (scale == QLatin1String("diameter")) {
            s.smallerLimit = converter.fromDiameter(value("diameterSmallerLimit", 0.0).toDouble(),
                                                    SpectMath::Units::m());
            s.largerLimit = converter.fromDiameter(value("diameterLargerLimit", 0.0).toDouble(),
                                                   SpectMath::Units::m());
        }
        s.fractionScale = scale == QLatin1String("mobility")
                              ? SpectMath::DistributionScale::Mobility
                              : SpectMath::DistributionScale::Diameter;
        s.concentrationType =
            SpectMath::concentrationTypeFromName(value("concentrationType", QString()).toString());
        s.totalConcentration = value("totalConcentration", false).toBool();
        break;
    }
    case ScatterType::SpectrumParameter:
        // A missing key arrives as an empty string, which the lookup turns into BackErrorMeanSq.
        s.spectrumParameter =
            spectrumParameterFromKey(value("spectrumParameter", QString()).toString());
        break;
    case ScatterType::None:
        break;
    }
    // Read outside the switch because it applies to each type, None included.
    s.datalabels = value("datalabels", false).toBool();
    return s;
}

QString spectrumParameterKey(int parameter)
{
    switch (parameter) {
    case BackErrorMeanSq:
        return QStringLiteral("BackErrorMeanSq");
    case BackErrorMeanAvg:
        return QStringLiteral("BackErrorMeanAvg");
    case SumBackError:
        return QStringLiteral("SumBackError");
    default:
        return {};
    }
}

// Unlike the type lookup there is no "none" value here: an unknown key yields a parameter that can
// be drawn. A number outside the enum is therefore saved as an empty key and comes back as
// BackErrorMeanSq.
int spectrumParameterFromKey(const QString &key)
{
    for (int p : {BackErrorMeanSq, BackErrorMeanAvg, SumBackError}) {
        if (key == spectrumParameterKey(p)) {
            return p;
        }
    }
    return BackErrorMeanSq;
}

// Translated at each call, so the text follows the installed translator; it must not be used as a
// key, which is what spectrumParameterKey is for.
QString spectrumParameterTitle(int parameter)
{
    switch (parameter) {
    case BackErrorMeanSq:
        return QObject::tr("Reverse current root mean square error");
    case BackErrorMeanAvg:
        return QObject::tr("Reverse current mean abs error");
    case SumBackError:
        return QObject::tr("Total current error");
    default:
        return {};
    }
}

QString formatLabelNumber(double x, int n)
{
    // Zero has no finite logarithm, so it is answered before the magnitude is taken.
    if (x == 0.0) {
        return QStringLiteral("0");
    }
    const double magnitude = std::log10(std::abs(x));
    // The test is strict: 2500000 with n = 2 gives "2.50e+06", while exactly 1000000 stays in
    // fixed notation.
    if (magnitude > 6) {
        return QString::number(x, 'e', n);
    }
    // Small values get more decimals so that their leading digits stay visible: 0.05 with n = 3
    // has a magnitude of about -1.3, hence 4 decimals and "0.0500". The lower bound covers values
    // whose magnitude exceeds n, where the difference is negative; the upper bound keeps tiny
    // values from producing endless labels.
    return QString::number(x, 'f', std::clamp(clampedInt<int>(n - magnitude), 0, 17));
}

} // namespace Tsb
