#pragma once

// The plot of a scatter-plot view: one quantity of every record as points over the browser's
// time axis (an electrometer current, a record variable, fraction concentrations or an inversion
// parameter of the spectra), the current record emphasised with an optional value label, and
// the cursor lines.

#include "gui/tsb/plot.h"
#include "gui/tsb/core/record_columns.h"
#include "gui/tsb/core/value_scale.h"

#include "spectra/spectrum_info.h"

#include <QHash>
#include <QPen>
#include <QSet>
#include <QStaticText>
#include <QVector>

#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

class UiInfo;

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

class ScatterPlot final : public Plot
{
    Q_OBJECT

public:
    // Per visible spectrum kind: fraction weights (empty for inversion parameters), pen and
    // label format.
    struct SpectrumCurve
    {
        std::vector<double> weights;
        QPen pen;
        QString labelFormat;
    };

    explicit ScatterPlot(QWidget *parent = nullptr);

    void setUiInfo(std::shared_ptr<UiInfo> uiInfo);
    [[nodiscard]] const ScatterPlotSettings &settings() const { return m_settings; }
    [[nodiscard]] const ValueScale &scale() const { return m_scale; }
    [[nodiscard]] const QHash<const SpectMath::SpectrumInfo *, SpectrumCurve> &curves() const
    {
        return m_curves;
    }
    // The smallest and largest value drawn between columns -2 and width + 2 (log10 of the
    // concentration for fractions), infinite and NaN values skipped; both NaN without a store.
    [[nodiscard]] std::pair<double, double> visibleValueRange() const;
    // The value label of the current record as drawn; empty when none is drawn.
    [[nodiscard]] QString currentLabelText() const;
    // Added records always; changed data unless fractions are drawn; changed spectra only for
    // fractions and inversion parameters.
    PixelInterval dirtyRange(int index, const std::shared_ptr<Record> &record, int flags) override;
    PixelInterval batchDirtyRange(const QVector<int> &indices, int flags) override;
    void setDatastore(QObject *datastore) override;

public slots:
    void setScale(ValueScale scale);
    void setSettings(ScatterPlotSettings settings);
    void reloadSetup();

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void drawRange(QPainter *painter, int x0, int x1) override;
    void drawOverlay(QPainter *painter) override;

private:
    class Markers;

    // Whether a change of these flags (Datastore::updated's) alters what this plot draws.
    [[nodiscard]] bool redrawsFor(int flags) const;

    // What a variable's series draws of one record: NaN when the record has no such value.
    struct VariablePoint
    {
        std::int64_t middleUs = 0;
        double value = 0;
        int opmode = -1;
    };
    [[nodiscard]] VariablePoint variablePointOf(const Record &record) const;

    // What a fraction series draws of one record: log10 of the fraction of each spectrum drawn,
    // in the record's order (-inf for a fraction not above zero), and the slot in m_curveList
    // of its curve. A record with more spectra drawn than fit here is read itself.
    struct FractionPoints
    {
        static constexpr int kInline = 2;
        static constexpr std::uint8_t kFromRecord = 255;
        std::int64_t middleUs = 0;
        double value[kInline] = {};
        std::uint8_t curve[kInline] = {};
        // Points to draw, or kFromRecord.
        std::uint8_t count = 0;
    };
    [[nodiscard]] FractionPoints fractionPointsOf(const Record &record) const;
    // Draws the fraction points of one record read from the record itself.
    void drawRecordFractions(Markers &markers, const Record &record, double x) const;

    void rebuildCurves();
    void updateParameterIndex();
    // `points`, when given, holds the variable series of the store's records, `first` being
    // the store's record at `firstIndex`; it is read in place of the records.
    // `fractions`, when given, holds the fraction series of the store's records likewise.
    void drawSeries(Markers &markers, RecordIterator first, RecordIterator end,
                    const std::vector<VariablePoint> *points = nullptr, std::size_t firstIndex = 0,
                    const std::vector<FractionPoints> *fractions = nullptr) const;
    // (text, anchor in pixels from the bottom) of the current record's label.
    [[nodiscard]] std::pair<QString, double> labelFor(const Record &record) const;
    [[nodiscard]] double recordX(const Record &record) const;
    [[nodiscard]] bool hasMetadata() const;
    [[nodiscard]] bool validElectrometer() const;
    [[nodiscard]] bool validParameter() const;
    [[nodiscard]] const SpectrumCurve *curveOf(const SpectMath::Spectrum &spectrum) const;
    // Calls fn(spectrum, curve) for each spectrum this plot shows: valid, with values and a curve.
    template <typename Spectra, typename Fn>
    void forEachShownSpectrum(const Spectra &spectra, Fn &&fn) const;
    // Σ weight × value, NaN when the spectrum does not fit the curve.
    [[nodiscard]] static double fraction(const SpectrumCurve &curve,
                                         const SpectMath::Spectrum &spectrum);
    [[nodiscard]] double spectrumParameterOf(const SpectMath::Spectrum &spectrum) const;

    QVector<QPen> m_opmodePens;
    QVector<QPen> m_lightOpmodePens;
    std::shared_ptr<UiInfo> m_uiInfo;
    ValueScale m_scale;
    QStaticText m_labelText;
    QStringList m_parameterNames;
    ScatterPlotSettings m_settings;
    int m_parameterIndex = -1;
    // The variable's value of every record, in step with the store (variable series only).
    RecordColumns<VariablePoint> m_variablePoints;
    // The fractions of every record's spectra, in step with the store (fraction series only);
    // read anew when the curves change. Mutable: visibleValueRange reads it too.
    mutable RecordColumns<FractionPoints> m_fractionPoints;
    QHash<const SpectMath::SpectrumInfo *, SpectrumCurve> m_curves;
    // The curves of m_curves, in a fixed order for FractionPoints::curve.
    std::vector<const SpectrumCurve *> m_curveList;
    // Counts the rebuilds of the curves: the key of m_fractionPoints.
    int m_curvesGeneration = 0;
    // The last lookup of curveOf; reset with the curves.
    mutable const SpectMath::SpectrumInfo *m_lastCurveKind = nullptr;
    mutable const SpectrumCurve *m_lastCurve = nullptr;
};

} // namespace Tsb

Q_DECLARE_METATYPE(Tsb::ScatterPlotSettings)
