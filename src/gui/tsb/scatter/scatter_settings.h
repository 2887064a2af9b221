#pragma once

// What a scatter plot draws (`ScatterPlotSettings`), the names of the inversion parameters it can
// show and the number format of its value labels.

#include "spectra/mobility_converter.h"
#include "spectra/spectrum_info.h"

#include <QMetaType>
#include <QSet>
#include <QString>

namespace Tsb {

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
    // 0 electrometer current, 1 record variable, 2 fraction concentration, 3 inversion parameter.
    int type = 2;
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
};

// The number format of value labels: scientific with n decimals above 10^6, else fixed with
// n - log10|x| decimals.
[[nodiscard]] QString formatLabelNumber(double x, int n);

} // namespace Tsb

Q_DECLARE_METATYPE(Tsb::ScatterPlotSettings)
