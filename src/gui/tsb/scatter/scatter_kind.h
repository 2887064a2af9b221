#pragma once

// The kinds of quantity a scatter plot shows (electrometer current, record variable, fraction
// concentration, inversion parameter): for each, the values and pens a record gives, its value
// label, which store changes redraw it, its cached columns, and its title, key and controls in
// the view. `scatterKind` maps the settings' type to its kind.

#include "gui/tsb/core/record_columns.h"
#include "gui/tsb/core/value_scale.h"
#include "gui/tsb/plot.h"
#include "gui/tsb/scatter/scatter_settings.h"

#include "spectra/spectrum.h"

#include <QHash>
#include <QPen>
#include <QVector>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

class UiInfo;

namespace Tsb {

class ScatterMarkers;

// Per visible spectrum kind: fraction weights (empty for inversion parameters), pen and label
// format.
struct ScatterSpectrumCurve
{
    std::vector<double> weights;
    QPen pen;
    QString labelFormat;
};

// What a variable's series draws of one record: NaN when the record has no such value.
struct ScatterVariablePoint
{
    std::int64_t middleUs = 0;
    double value = 0;
    int opmode = -1;
};

// What a fraction series draws of one record: log10 of the fraction of each spectrum drawn, in
// the record's order (-inf for a fraction not above zero), and the slot in
// ScatterSource::curveList of its curve. A record with more spectra drawn than fit here is read
// itself.
struct ScatterFractionPoints
{
    static constexpr int kInline = 2;
    static constexpr std::uint8_t kFromRecord = 255;
    std::int64_t middleUs = 0;
    double value[kInline] = {};
    std::uint8_t curve[kInline] = {};
    // Points to draw, or kFromRecord.
    std::uint8_t count = 0;
};

// What the kinds read of a plot: its settings, pens, metadata and spectrum curves, and the
// columns the kinds keep. Owned by the plot.
struct ScatterSource
{
    ScatterPlotSettings settings;
    std::shared_ptr<UiInfo> uiInfo;
    QVector<QPen> opmodePens;
    QVector<QPen> lightOpmodePens;
    int parameterIndex = -1;
    QHash<const SpectMath::SpectrumInfo *, ScatterSpectrumCurve> curves;
    // The curves of `curves`, in a fixed order for ScatterFractionPoints::curve.
    std::vector<const ScatterSpectrumCurve *> curveList;
    // Counts the rebuilds of the curves: the key of fractionPoints.
    int curvesGeneration = 0;
    // The variable's value of every record, in step with the store (variable series only).
    RecordColumns<ScatterVariablePoint> variablePoints;
    // The fractions of every record's spectra, in step with the store (fraction series only);
    // read anew when the curves change.
    RecordColumns<ScatterFractionPoints> fractionPoints;

    [[nodiscard]] bool hasMetadata() const;
    [[nodiscard]] bool validElectrometer() const;
    [[nodiscard]] bool validParameter() const;
    [[nodiscard]] const ScatterSpectrumCurve *curveOf(const SpectMath::Spectrum &spectrum) const;
    // Calls fn(spectrum, curve) for each spectrum shown: valid, with values and a curve.
    template <typename Spectra, typename Fn>
    void forEachShownSpectrum(const Spectra &spectra, Fn &&fn) const;
    // Empties the curves and their lookup; the caller fills `curves` and calls takeCurveList.
    void clearCurves();
    // Fixes the order of the curves once `curves` is complete.
    void takeCurveList();

private:
    // The last lookup of curveOf; reset with the curves.
    mutable const SpectMath::SpectrumInfo *m_lastCurveKind = nullptr;
    mutable const ScatterSpectrumCurve *m_lastCurve = nullptr;
};

// The pixel geometry of one drawing: x from a record's middle time, y from a value, in pixels
// from the top of a content of `height` rows.
struct ScatterAxes
{
    std::int64_t originUs = 0;
    double ticksPerPixel = 1;
    double originPixel = 0;
    double height = 0;
    double value = 0;
    double valuePerPixel = 1;
    double pixel = 0;

    [[nodiscard]] double x(std::int64_t middleUs) const
    {
        return static_cast<double>(middleUs - originUs) / ticksPerPixel + originPixel;
    }
    [[nodiscard]] double y(double v) const
    {
        return height - ((v - value) / valuePerPixel + pixel);
    }
};

// The smallest and largest finite value taken; both NaN when none was.
struct ScatterValueRange
{
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = std::numeric_limits<double>::quiet_NaN();

    void take(double v)
    {
        if (!std::isfinite(v)) {
            return;
        }
        lo = std::isnan(lo) ? v : std::min(lo, v);
        hi = std::isnan(hi) ? v : std::max(hi, v);
    }
};

// What the view's value-axis label is made of besides the settings.
struct ScatterAxisTexts
{
    // The electrometer and variable as their combo boxes show them.
    QString electrometer;
    QString variable;
    // The fraction limits in the unit of their spin boxes.
    double smallerLimit = std::numeric_limits<double>::quiet_NaN();
    double largerLimit = std::numeric_limits<double>::quiet_NaN();
};

// Which of the view's controls a kind uses; the view shows those and hides the rest.
struct ScatterControls
{
    bool electrometer = false;
    bool variable = false;
    bool fraction = false;
    bool spectra = false;
    bool spectrumParameter = false;
    // The value axis reads as powers of ten.
    bool logScale = false;
};

// One kind of quantity a scatter plot shows. A kind holds no state: what it reads and the column
// it keeps are in the plot's ScatterSource, so one instance per kind serves every plot.
class ScatterKind
{
public:
    virtual ~ScatterKind() = default;

    // None for the kind that draws nothing.
    [[nodiscard]] virtual ScatterType type() const = 0;
    // The name saved in window setups; empty for the kind that draws nothing.
    [[nodiscard]] QString key() const { return scatterTypeKey(type()); }
    // The text of the view's options button.
    [[nodiscard]] virtual QString title() const = 0;
    [[nodiscard]] virtual ScatterControls controls() const = 0;
    // The view's value-axis label.
    [[nodiscard]] virtual QString axisLabel(const ScatterPlotSettings &settings,
                                            const ScatterAxisTexts &texts) const = 0;
    // Whether a change of these flags (Datastore::updated's) alters what the plot draws.
    [[nodiscard]] virtual bool redrawsFor(int flags) const = 0;
    // Whether the plot keeps spectrum curves for this kind.
    [[nodiscard]] virtual bool usesCurves() const { return false; }
    // The fraction weights of a spectrum kind's curve; empty for kinds that draw no fractions.
    [[nodiscard]] virtual std::vector<double> weightsFor(const ScatterPlotSettings &settings,
                                                         const SpectMath::SpectrumInfo &kind) const;
    // Whether the value label sits at the bottom instead of beside the current point.
    [[nodiscard]] virtual bool labelAtBottom() const { return false; }

    // Draws the records [first, end) of the store, from the kind's column where it keeps one.
    virtual void drawRange(ScatterMarkers &markers, const ScatterAxes &axes, ScatterSource &source,
                           const Datastore &store, std::size_t first, std::size_t end) const;
    // Draws the records [first, end), read from the records themselves.
    virtual void drawRecords(ScatterMarkers &markers, const ScatterAxes &axes,
                             const ScatterSource &source, RecordIterator first,
                             RecordIterator end) const = 0;
    // (text, anchor in pixels from the bottom) of a record's value label; empty text for none.
    [[nodiscard]] virtual std::pair<QString, double>
    labelFor(const ScatterSource &source, const ValueScale &scale, const Record &record) const = 0;
    // Takes every value drawn of the store's records [first, end); the base takes none.
    virtual void takeValues(ScatterSource &source, const Datastore &store, std::size_t first,
                            std::size_t end, ScatterValueRange &range) const;

    // Keep the kind's column in step with the store's signals; the base keeps none.
    virtual void updated(ScatterSource &source, const Datastore *store, int index,
                         const std::shared_ptr<Record> &record, int flags) const;
    virtual void updated(ScatterSource &source, const Datastore *store, const QVector<int> &indices,
                         int flags) const;
    virtual void removed(ScatterSource &source, const Datastore *store, int index) const;
};

// The kind of a settings type; one that draws nothing for None.
[[nodiscard]] const ScatterKind &scatterKind(ScatterType type);

} // namespace Tsb
