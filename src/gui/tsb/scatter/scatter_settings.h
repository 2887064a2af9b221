#pragma once

// What a scatter plot draws (`ScatterPlotSettings`) and its form in a window setup, the names of
// the inversion parameters it can show and the number format of its value labels.

#include "spectra/mobility_converter.h"
#include "spectra/spectrum_info.h"

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QVariantMap>

namespace Tsb {

// The quantity a scatter plot shows. The numbers are those of the add-plot entries and the
// record views' plot requests.
enum class ScatterType : int
{
    None = -1,
    Electrometer = 0,
    Variable = 1,
    Fraction = 2,
    SpectrumParameter = 3,
};

// The type of a number; None for a number outside 0-3.
[[nodiscard]] ScatterType scatterTypeFromNumber(int number);
// The name window setups hold: "electrometer", "parameter", "fraction", "spectrumparameter";
// empty for None.
[[nodiscard]] QString scatterTypeKey(ScatterType type);
// The type saved under a name; None for an unknown name.
[[nodiscard]] ScatterType scatterTypeFromKey(const QString &key);

// Which reverse-current error of a spectrum an inversion-parameter plot shows.
enum SpectrumParameter
{
    BackErrorMeanSq = 0,
    BackErrorMeanAvg = 1,
    SumBackError = 2,
};

// "BackErrorMeanSq", "BackErrorMeanAvg", "SumBackError"; empty for other values.
[[nodiscard]] QString spectrumParameterKey(int parameter);
// The key's value; 0 for an unknown key.
[[nodiscard]] int spectrumParameterFromKey(const QString &key);
// The title shown on the axis and in the combo box; empty for other values.
[[nodiscard]] QString spectrumParameterTitle(int parameter);

// What a scatter plot draws; the view owns one and copies it into the plot after each change.
struct ScatterPlotSettings
{
    ScatterType type = ScatterType::Fraction;
    bool datalabels = false;
    // Fractions over the whole size range instead of between the limits.
    bool totalConcentration = true;
    bool showRawCurrents = true;
    bool showProcessedCurrents = true;
    // The noise level (square root of the current variance) instead of the currents.
    bool showElectrometerNoise = false;
    int electrometerNumber = -1;
    QString parameterName;
    SpectMath::DistributionScale fractionScale = SpectMath::DistributionScale::Diameter;
    SpectMath::MobilitySize smallerLimit;
    SpectMath::MobilitySize largerLimit;
    SpectMath::ConcentrationType concentrationType = SpectMath::ConcentrationType::Number;
    // Hashes of the spectrum kinds to draw.
    QSet<QString> visibleSpectra;
    int spectrumParameter = BackErrorMeanSq;

    // The settings' part of a scatter view's window-setup map: "datalabels", "type" and the keys
    // of that type; limits in metres, or in m^2/(V s) on the mobility scale. No "type" for None.
    [[nodiscard]] QVariantMap toMap() const;
    // `base` with what a window-setup map holds: "datalabels" (false when missing) and, for the
    // type the map names, that type's keys with their defaults where missing. The result's type
    // is the map's: None when it names no known type, and then only "datalabels" is read. A
    // missing limit is a size of 0; a fraction scale other than "mobility" or "diameter" reads
    // as diameter, without limits (NaN sizes).
    [[nodiscard]] static ScatterPlotSettings fromMap(const QVariantMap &map,
                                                     const ScatterPlotSettings &base);
};

// The number format of value labels: scientific with n decimals above 10^6, else fixed with
// n - log10|x| decimals.
[[nodiscard]] QString formatLabelNumber(double x, int n);

} // namespace Tsb

Q_DECLARE_METATYPE(Tsb::ScatterPlotSettings)
