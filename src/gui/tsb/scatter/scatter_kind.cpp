/*
 * Implements the kinds of scatter plot as constant objects without members; settings, pens, curves
 * and cached columns live in the ScatterSource passed to them. scatterKind maps a type to its
 * object. Drawing a range of the store goes through drawRange, whose base version hands iterators
 * to drawRecords, while the variable and fraction kinds read columns kept in the source and bring
 * them in step through updated and removed. Curves are reset with clearCurves, filled in and then
 * listed with takeCurveList, so that cached fraction points can refer to them by slot.
 */
#include "gui/tsb/scatter/scatter_kind.h"

#include "gui/tsb/scatter/scatter_markers.h"

#include "data/store/ui_info.h"
#include "toval/nan.h"

#include <QObject>
#include <QStringList>

#include <algorithm>
#include <iterator>

namespace Tsb {

namespace {

constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

bool hasValidStatus(const SpectMath::Spectrum &spectrum)
{
    return spectrum.status == SpectMath::Spectrum::kStatusComputed;
}

// Returns a reference, so the fallback is a static object that outlives the call. An opmode
// outside the list, negative included, gets this default pen, which in Qt is a solid black line.
const QPen &penOf(const QVector<QPen> &pens, int opmode)
{
    static const QPen noPen;
    return opmode >= 0 && opmode < pens.size() ? pens.at(opmode) : noPen;
}

// Walking a million records is bound by memory: each record and what it points to are separate
// allocations. Runs a little ahead of the drawing loop and asks for the records (32 ahead) and
// then for what the series reads of them (16 ahead): the data, or the first spectrum.
class Prefetcher
{
public:
    Prefetcher(RecordIterator first, RecordIterator end, bool spectra)
        : m_far(first), m_near(first), m_end(end), m_spectra(spectra)
    {
        for (int i = 0; i < 32 && m_far != m_end; ++i) {
            fetch(m_far->get());
            ++m_far;
        }
        // Skips 16 records without fetching what they point to, since reading their pointers now
        // would wait for the records just requested. Drawing thus starts with m_far at 32 and
        // m_near at 16; a range of 10 records leaves both at the end.
        for (int i = 0; i < 16 && m_near != m_end; ++i) {
            ++m_near;
        }
    }

    // Called once for each drawn record: after record i it requests record i + 32 and what record
    // i + 16 points to. The latter record was itself requested 16 steps earlier or by the
    // constructor, so reading it here should rarely wait. Each position stops at the end by
    // itself.
    void step()
    {
        if (m_far != m_end) {
            fetch(m_far->get());
            ++m_far;
        }
        if (m_near != m_end) {
            const Record &r = **m_near;
            if (m_spectra) {
                fetch(r.spectra.isEmpty() ? nullptr : r.spectra.constFirst().get());
            } else {
                fetch(r.data.get());
            }
            ++m_near;
        }
    }

private:
    static void fetch(const void *p)
    {
        if (p) {
            __builtin_prefetch(p);
        }
    }

    RecordIterator m_far;
    RecordIterator m_near;
    RecordIterator m_end;
    bool m_spectra;
};

// Limits typed into the view are held in its display units, restored ones in metres: they are
// ordered by their diameters in one unit.
double diameterInMetres(const SpectMath::MobilitySize &size)
{
    // A typed 10 with a scale of 1e-9 gives 1e-8, which can be compared with a restored 2e-9 whose
    // scale is 1; the bare numbers 10 and 2e-9 cannot.
    return size.diameter * size.diameterUnit.scale;
}

// Σ weight × value, NaN when the spectrum does not fit the curve.
double fraction(const ScatterSpectrumCurve &curve, const SpectMath::Spectrum &spectrum)
{
    const std::size_t n = spectrum.values.size();
    // The empty case must leave before the address of the first element is taken below. A mismatch
    // also covers curves without weights, as the base weightsFor returns an empty list: the result
    // is then NaN and not a sum over part of the values.
    if (n == 0 || curve.weights.size() != n) {
        return Toval::kNaN;
    }
    double f = 0.0;
    const double *values = &spectrum.values.data()[0];
    // Weights 0.5, 1 and 0 with values 10, 20 and 30 give 5 + 20 + 0 = 25. One NaN value makes the
    // whole sum NaN, even under a zero weight.
    for (std::size_t i = 0; i < n; ++i) {
        f += curve.weights[i] * values[i];
    }
    return f;
}

// Calls fn(record) for the store's records [first, end).
template <typename Fn>
void forEachRecord(const Datastore &store, std::size_t first, std::size_t end, Fn &&fn)
{
    end = std::min(end, store.records.size());
    for (std::size_t i = first; i < end; ++i) {
        fn(*store.records[i]);
    }
}

// Calls fn(value, pens) for each current of the settings' electrometer a record gives: the
// noise level alone, or the raw currents (light pens) and the processed ones.
template <typename Fn> void forEachCurrent(const ScatterSource &source, const Record &r, Fn &&fn)
{
    const ScatterPlotSettings &s = source.settings;
    const int e = s.electrometerNumber;
    // Noise mode leaves out both currents, whatever their flags say. The square root brings the
    // variance back to the unit of the current: a variance of 4 gives 2.
    if (s.showElectrometerNoise) {
        // No noise level while the offsets are unknown: the variance then stands for them.
        if (r.hasCurrent(e)) {
            const double variance = Spectrometer::measuredCurrentVariance(*r.data, std::size_t(e));
            if (!std::isnan(variance)) {
                fn(std::sqrt(variance), source.opmodePens);
            }
        }
        return;
    }
    // The two tests are independent, so a record gives two values, one or none. The pens passed
    // along are all that tells the caller which current it got.
    if (s.showRawCurrents && r.hasRawCurrent(e)) {
        fn(r.data->rawcur(e), source.lightOpmodePens);
    }
    if (s.showProcessedCurrents && r.hasCurrent(e)) {
        fn(r.data->cur(e), source.opmodePens);
    }
}

// The variable's value of a record; NaN when the record has none.
double variableOf(const ScatterSource &source, const Record &r)
{
    // A negative index becomes a huge number in this cast, so the test against 0 has to stay in
    // the condition. The size is checked for each record, whose parameter list may be shorter than
    // the index needs.
    const std::size_t p = static_cast<std::size_t>(source.parameterIndex);
    return source.parameterIndex >= 0 && r.data && p < r.data->params.size() ? r.data->params(p)
                                                                             : Toval::kNaN;
}

double spectrumParameterOf(const ScatterPlotSettings &settings, const SpectMath::Spectrum &spectrum)
{
    switch (settings.spectrumParameter) {
    case BackErrorMeanSq:
        return spectrum.current_rms_error;
    case BackErrorMeanAvg:
        return spectrum.current_mean_abs_error;
    case SumBackError:
        return spectrum.current_total_error;
    default:
        return Toval::kNaN;
    }
}

// The record's spectra in the order of their kinds, as value labels list them.
QVector<SpectMath::SpectrumPointer> sortedSpectra(const Record &record)
{
    // The copy shares its data with the record until the non-const begin() detaches it, so sorting
    // leaves the record's own order alone. Being stable, the sort keeps spectra of equal kinds in
    // their stored order.
    auto spectra = record.spectra;
    std::stable_sort(spectra.begin(), spectra.end(),
                     [](const SpectMath::SpectrumPointer &a, const SpectMath::SpectrumPointer &b) {
                         return a && b && SpectMath::spectrumInfoPointerLess(a->info, b->info);
                     });
    return spectra;
}

// Plots the raw and processed currents of one electrometer, or its noise level. forEachCurrent
// chooses the values for both drawing and the value range, so the two agree on what is shown.
// Nothing is cached: drawing reads the records themselves.
class ElectrometerKind final : public ScatterKind
{
public:
    ScatterType type() const override { return ScatterType::Electrometer; }
    QString title() const override { return QObject::tr("Electrometer"); }
    ScatterControls controls() const override
    {
        ScatterControls c;
        c.electrometer = true;
        return c;
    }
    QString axisLabel(const ScatterPlotSettings &settings,
                      const ScatterAxisTexts &texts) const override
    {
        return settings.showElectrometerNoise ? QObject::tr("Elm. %1 noise").arg(texts.electrometer)
                                              : QObject::tr("Elm. %1").arg(texts.electrometer);
    }
    bool redrawsFor(int flags) const override
    {
        return flags & (Datastore::kAdded | Datastore::kDataChanged);
    }

    void drawRecords(ScatterMarkers &markers, const ScatterAxes &axes, const ScatterSource &source,
                     RecordIterator first, RecordIterator end) const override
    {
        if (!source.validElectrometer()) {
            return;
        }
        const ScatterAxes a = axes;
        Prefetcher ahead(first, end, false);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            const double x = a.x(r.middleUs);
            const int opmode = r.opmode;
            forEachCurrent(source, r, [&](double v, const QVector<QPen> &pens) {
                markers.point(x, a.y(v), penOf(pens, opmode));
            });
        }
    }

    // The label needs a raw current even when only processed ones are shown. A processed 12.34
    // with a raw 15 reads "12.3 (15.0)" at the pixel of 12.34; without a processed value it reads
    // "(15.0)" at the raw one. The form without brackets appears only when processed currents are
    // switched off.
    std::pair<QString, double> labelFor(const ScatterSource &source, const ValueScale &scale,
                                        const Record &record) const override
    {
        const ScatterPlotSettings &s = source.settings;
        const int e = s.electrometerNumber;
        if (!source.validElectrometer() || !record.hasRawCurrent(e)) {
            return {};
        }
        const double raw = record.data->rawcur(e);
        if (s.showProcessedCurrents && record.hasCurrent(e)) {
            const double cur = record.data->cur(e);
            return {QStringLiteral("%1 (%2)").arg(QString::number(cur, 'f', 1),
                                                  QString::number(raw, 'f', 1)),
                    scale.pixelOf(cur)};
        }
        if (s.showProcessedCurrents) {
            return {QStringLiteral("(%1)").arg(QString::number(raw, 'f', 1)), scale.pixelOf(raw)};
        }
        if (s.showRawCurrents) {
            return {QString::number(raw, 'f', 1), scale.pixelOf(raw)};
        }
        return {};
    }

    void takeValues(ScatterSource &source, const Datastore &store, std::size_t first,
                    std::size_t end, ScatterValueRange &range) const override
    {
        if (!source.validElectrometer()) {
            return;
        }
        forEachRecord(store, first, end, [&](const Record &r) {
            forEachCurrent(source, r, [&](double v, const QVector<QPen> &) { range.take(v); });
        });
    }
};

// Plots one parameter of the records over time. drawRange reads a compact column of time, value
// and opmode kept in the source, while drawRecords reads the records directly; both leave out NaN.
// The column is keyed by parameterIndex because its values belong to that one parameter.
class VariableKind final : public ScatterKind
{
public:
    ScatterType type() const override { return ScatterType::Variable; }
    QString title() const override { return QObject::tr("Record variable"); }
    ScatterControls controls() const override
    {
        ScatterControls c;
        c.variable = true;
        return c;
    }
    QString axisLabel(const ScatterPlotSettings &, const ScatterAxisTexts &texts) const override
    {
        return texts.variable;
    }
    bool redrawsFor(int flags) const override
    {
        return flags & (Datastore::kAdded | Datastore::kDataChanged);
    }

    // Keeps the opmode and not a pen, so changed pens show at the next draw without making the
    // entries again.
    static ScatterVariablePoint pointOf(const ScatterSource &source, const Record &r)
    {
        return {r.middleUs, variableOf(source, r), r.opmode};
    }

    void drawRange(ScatterMarkers &markers, const ScatterAxes &axes, ScatterSource &source,
                   const Datastore &store, std::size_t first, std::size_t end) const override
    {
        if (!source.validParameter()) {
            return;
        }
        // The column is indexed by a record's place in the store, so points[i] belongs to
        // store.records[i]. Records without the parameter keep their place as NaN, or the indices
        // would no longer match.
        const std::vector<ScatterVariablePoint> &points = source.variablePoints.entries(
            &store, source.parameterIndex,
            [&source](const Record &r) { return pointOf(source, r); }, first, end);
        const ScatterAxes a = axes;
        for (std::size_t i = first; i < end; ++i) {
            const ScatterVariablePoint &point = points[i];
            if (std::isnan(point.value)) {
                continue;
            }
            markers.point(a.x(point.middleUs), a.y(point.value),
                          penOf(source.opmodePens, point.opmode));
        }
    }

    void drawRecords(ScatterMarkers &markers, const ScatterAxes &axes, const ScatterSource &source,
                     RecordIterator first, RecordIterator end) const override
    {
        if (!source.validParameter()) {
            return;
        }
        const ScatterAxes a = axes;
        Prefetcher ahead(first, end, false);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            const double v = variableOf(source, r);
            if (!std::isnan(v)) {
                markers.point(a.x(r.middleUs), a.y(v), penOf(source.opmodePens, r.opmode));
            }
        }
    }

    std::pair<QString, double> labelFor(const ScatterSource &source, const ValueScale &scale,
                                        const Record &record) const override
    {
        const double v = variableOf(source, record);
        if (!source.validParameter() || std::isnan(v)) {
            return {};
        }
        return {formatLabelNumber(v, 4), scale.pixelOf(v)};
    }

    void takeValues(ScatterSource &source, const Datastore &store, std::size_t first,
                    std::size_t end, ScatterValueRange &range) const override
    {
        if (!source.validParameter()) {
            return;
        }
        forEachRecord(store, first, end,
                      [&](const Record &r) { range.take(variableOf(source, r)); });
    }

    void updated(ScatterSource &source, const Datastore *store, int index,
                 const std::shared_ptr<Record> &record, int flags) const override
    {
        source.variablePoints.updated(store, index, record, flags,
                                      [&source](const Record &r) { return pointOf(source, r); });
    }
    void updated(ScatterSource &source, const Datastore *store, const QVector<int> &indices,
                 int flags) const override
    {
        source.variablePoints.updated(store, indices, flags);
    }
    void removed(ScatterSource &source, const Datastore *store, int index) const override
    {
        source.variablePoints.removed(store, index);
    }
};

// Plots, for each shown spectrum of a record, the weighted sum of its values on a log10 axis. The
// weights come from weightsFor and are held by the curves. pointsOf turns a record into a small
// entry of logarithms and curve slots, which drawRange and takeValues read from a column; a record
// that does not fit such an entry is marked and read from the store instead.
class FractionKind final : public ScatterKind
{
public:
    ScatterType type() const override { return ScatterType::Fraction; }
    QString title() const override { return QObject::tr("Concentration"); }
    ScatterControls controls() const override
    {
        ScatterControls c;
        c.fraction = true;
        c.spectra = true;
        c.logScale = true;
        return c;
    }
    QString axisLabel(const ScatterPlotSettings &settings,
                      const ScatterAxisTexts &texts) const override
    {
        QString unit;
        switch (settings.concentrationType) {
        case SpectMath::ConcentrationType::Number:
            unit = QStringLiteral("#");
            break;
        case SpectMath::ConcentrationType::Radius:
        case SpectMath::ConcentrationType::Diameter:
            unit = QStringLiteral("nm");
            break;
        case SpectMath::ConcentrationType::Surface:
            unit = QString::fromUtf8("nm\u00b2");
            break;
        case SpectMath::ConcentrationType::Volume:
            unit = QString::fromUtf8("nm\u00b3");
        }
        if (settings.totalConcentration) {
            return QString::fromUtf8("Total concentration\n(%1/cm\u00b3)").arg(unit);
        }
        const double smaller = texts.smallerLimit;
        const double larger = texts.largerLimit;
        const bool mobility = settings.fractionScale == SpectMath::DistributionScale::Mobility;
        // The label runs from small particles to large ones. Mobility falls as size grows, so its
        // order is reversed: mobilities 0.01 and 2 read "2 - 0.01", while diameters 10 and 2 read
        // "2 - 10".
        double firstLimit = mobility ? larger : smaller;
        double secondLimit = mobility ? smaller : larger;
        // Sorted only when both are numbers: std::min and std::max return their first argument
        // when either is NaN, so a NaN smaller limit would fill both places and hide the other
        // one.
        if (!std::isnan(smaller) && !std::isnan(larger)) {
            firstLimit = mobility ? std::max(smaller, larger) : std::min(smaller, larger);
            secondLimit = mobility ? std::min(smaller, larger) : std::max(smaller, larger);
        }
        return QString::fromUtf8("%1 - %2 %3\n(%4/cm\u00b3)")
            .arg(QString::number(firstLimit, 'g', 2), QString::number(secondLimit, 'g', 2),
                 mobility ? QString::fromUtf8("cm\u00b2/V/s") : QStringLiteral("nm"), unit);
    }
    bool redrawsFor(int flags) const override
    {
        return flags & (Datastore::kAdded | Datastore::kSpectraChanged);
    }
    bool usesCurves() const override { return true; }
    bool labelAtBottom() const override { return true; }

    std::vector<double> weightsFor(const ScatterPlotSettings &s,
                                   const SpectMath::SpectrumInfo &kind) const override
    {
        constexpr double inf = std::numeric_limits<double>::infinity();
        if (s.totalConcentration) {
            const SpectMath::Unit &sizeUnit = kind.converter.sizeUnit();
            const SpectMath::Unit &mobilityUnit = kind.converter.mobilityUnit();
            // The whole range: diameter 0 goes with unbounded mobility and unbounded diameter with
            // mobility 0, so both ways of giving a size describe the same limits.
            const SpectMath::MobilitySize smallest{0.0, inf, sizeUnit, mobilityUnit};
            const SpectMath::MobilitySize largest{inf, 0.0, sizeUnit, mobilityUnit};
            return kind.fractionWeights(smallest, largest, s.concentrationType);
        }
        // The limit with the smaller diameter goes first, so limits entered in reverse give the
        // same weights. A larger limit of 10 nm and a smaller one of 2e-9 m compare as 1e-8 > 2e-9
        // and keep their order; equal or NaN diameters take the second call.
        if (diameterInMetres(s.largerLimit) > diameterInMetres(s.smallerLimit)) {
            return kind.fractionWeights(s.smallerLimit, s.largerLimit, s.concentrationType);
        }
        return kind.fractionWeights(s.largerLimit, s.smallerLimit, s.concentrationType);
    }

    // log10 of each shown spectrum's fraction of a record, with the slot of its curve.
    static ScatterFractionPoints pointsOf(const ScatterSource &source, const Record &record)
    {
        ScatterFractionPoints points;
        points.middleUs = record.middleUs;
        source.forEachShownSpectrum(record.spectra, [&](const SpectMath::Spectrum &spectrum,
                                                        const ScatterSpectrumCurve &curve) {
            // In count, kFromRecord is a mark and not a number of points. Once set it must stay,
            // as counting on from it would lose the mark.
            if (points.count == ScatterFractionPoints::kFromRecord) {
                return;
            }
            const double f = fraction(curve, spectrum);
            if (std::isnan(f)) {
                return;
            }
            // The slot is found by the curve's address, so curveList must point into the current
            // table. A curve that is not listed gives list.size() and fails the test below.
            const auto &list = source.curveList;
            const auto slot = static_cast<std::size_t>(std::find(list.begin(), list.end(), &curve) -
                                                       list.begin());
            // One point too many, or a slot that cannot be stored, makes the whole record be read
            // from the store. Points already written are then ignored, because drawRecord draws
            // all its shown spectra again. The range test comes before the cast to eight bits,
            // which could wrap a large slot onto another curve.
            if (points.count == ScatterFractionPoints::kInline || slot >= list.size() ||
                slot >= ScatterFractionPoints::kFromRecord) {
                points.count = ScatterFractionPoints::kFromRecord;
                return;
            }
            // A sum of 1000 is stored as 3, while 0 and -5 both become kMinusInf, which drawRange
            // passes to notOnLogAxis.
            points.value[points.count] = f > 0 ? std::log10(f) : kMinusInf;
            points.curve[points.count] = static_cast<std::uint8_t>(slot);
            ++points.count;
        });
        return points;
    }

    static const std::vector<ScatterFractionPoints> &
    columnOf(ScatterSource &source, const Datastore &store, std::size_t first, std::size_t end)
    {
        // curvesGeneration is the key because stored values depend on the curves' weights and
        // stored slots on curveList: entries made before clearCurves must not be used after it.
        return source.fractionPoints.entries(
            &store, source.curvesGeneration,
            [&source](const Record &r) { return pointsOf(source, r); }, first, end);
    }

    void drawRange(ScatterMarkers &markers, const ScatterAxes &axes, ScatterSource &source,
                   const Datastore &store, std::size_t first, std::size_t end) const override
    {
        const std::vector<ScatterFractionPoints> &fractions = columnOf(source, store, first, end);
        const ScatterAxes a = axes;
        for (std::size_t i = first; i < end; ++i) {
            const ScatterFractionPoints &e = fractions[i];
            if (e.count == 0) {
                continue;
            }
            const double x = a.x(e.middleUs);
            // Only marked entries go back to the record here; the others are drawn from the column
            // alone, with the pen looked up through the slot at drawing time.
            if (e.count == ScatterFractionPoints::kFromRecord) {
                drawRecord(markers, a, source, *store.records[i], x);
                continue;
            }
            for (int k = 0; k < e.count; ++k) {
                const double v = e.value[k];
                const QPen &pen = source.curveList[e.curve[k]]->pen;
                if (v == kMinusInf) {
                    markers.notOnLogAxis(x, pen);
                } else {
                    markers.point(x, a.y(v), pen);
                }
            }
        }
    }

    void drawRecords(ScatterMarkers &markers, const ScatterAxes &axes, const ScatterSource &source,
                     RecordIterator first, RecordIterator end) const override
    {
        const ScatterAxes a = axes;
        Prefetcher ahead(first, end, true);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            drawRecord(markers, a, source, r, a.x(r.middleUs));
        }
    }

    std::pair<QString, double> labelFor(const ScatterSource &source, const ValueScale &,
                                        const Record &record) const override
    {
        QStringList lines;
        source.forEachShownSpectrum(sortedSpectra(record), [&](const SpectMath::Spectrum &spectrum,
                                                               const ScatterSpectrumCurve &curve) {
            const double f = fraction(curve, spectrum);
            if (std::isnan(f)) {
                return;
            }
            double uncertainty = 0.0;
            const std::size_t n = spectrum.values.size();
            // Adds weight times standard deviation, taken from the covariance diagonal: weights 2
            // and 3 with variances 4 and 9 give 2 × 2 + 3 × 3 = 13. The fraction was not NaN, so
            // weights has n entries. A diagonal shorter than n adds NaN, which shows the
            // uncertainty as unknown and not as too small.
            for (std::size_t i = 0; i < n; ++i) {
                const double c = i < spectrum.covariance.size1() && i < spectrum.covariance.size2()
                                     ? spectrum.covariance(i, i)
                                     : Toval::kNaN;
                uncertainty += curve.weights[i] * std::sqrt(c);
            }
            lines.append(curve.labelFormat.arg(QStringLiteral("%1 (%2)").arg(
                formatLabelNumber(f, 3), formatLabelNumber(uncertainty, 2))));
        });
        return {lines.join(QStringLiteral("<br>")), 0.0};
    }

    void takeValues(ScatterSource &source, const Datastore &store, std::size_t first,
                    std::size_t end, ScatterValueRange &range) const override
    {
        const std::vector<ScatterFractionPoints> &fractions = columnOf(source, store, first, end);
        // The values taken are logarithms, as in drawing: fractions from 10 to 1000 arrive as 1 to
        // 3.
        for (std::size_t i = first; i < end && i < fractions.size(); ++i) {
            const ScatterFractionPoints &e = fractions[i];
            if (e.count != ScatterFractionPoints::kFromRecord) {
                std::for_each(e.value, e.value + e.count, [&](double v) { range.take(v); });
                continue;
            }
            source.forEachShownSpectrum(
                store.records[i]->spectra,
                [&](const SpectMath::Spectrum &spectrum, const ScatterSpectrumCurve &curve) {
                    range.take(std::log10(fraction(curve, spectrum)));
                });
        }
    }

    void updated(ScatterSource &source, const Datastore *store, int index,
                 const std::shared_ptr<Record> &record, int flags) const override
    {
        source.fractionPoints.updated(store, index, record, flags,
                                      [&source](const Record &r) { return pointsOf(source, r); });
    }
    void updated(ScatterSource &source, const Datastore *store, const QVector<int> &indices,
                 int flags) const override
    {
        source.fractionPoints.updated(store, indices, flags);
    }
    void removed(ScatterSource &source, const Datastore *store, int index) const override
    {
        source.fractionPoints.removed(store, index);
    }

private:
    // Draws the fraction points of one record read from the record itself.
    static void drawRecord(ScatterMarkers &markers, const ScatterAxes &a,
                           const ScatterSource &source, const Record &r, double x)
    {
        source.forEachShownSpectrum(
            r.spectra, [&](const SpectMath::Spectrum &spectrum, const ScatterSpectrumCurve &curve) {
                const double f = fraction(curve, spectrum);
                // A sum of 1000 is drawn at 3, zero or less goes to notOnLogAxis, and NaN fails
                // both tests and draws nothing. pointsOf has to sort the cases the same way, or a
                // record would look different depending on whether its entry is marked.
                if (f > 0) {
                    markers.point(x, a.y(std::log10(f)), curve.pen);
                } else if (!std::isnan(f)) {
                    markers.notOnLogAxis(x, curve.pen);
                }
            });
    }
};

// Plots one of three current error figures stored in each computed spectrum. The curves supply the
// pen, the label format and the choice of spectra; their weights are not used. Nothing is cached,
// so drawing walks the records.
class SpectrumParameterKind final : public ScatterKind
{
public:
    ScatterType type() const override { return ScatterType::SpectrumParameter; }
    QString title() const override { return QObject::tr("Inversion parameter"); }
    ScatterControls controls() const override
    {
        ScatterControls c;
        c.spectra = true;
        c.spectrumParameter = true;
        return c;
    }
    QString axisLabel(const ScatterPlotSettings &settings, const ScatterAxisTexts &) const override
    {
        return spectrumParameterTitle(settings.spectrumParameter);
    }
    bool redrawsFor(int flags) const override
    {
        return flags & (Datastore::kAdded | Datastore::kDataChanged | Datastore::kSpectraChanged);
    }
    bool usesCurves() const override { return true; }

    void drawRecords(ScatterMarkers &markers, const ScatterAxes &axes, const ScatterSource &source,
                     RecordIterator first, RecordIterator end) const override
    {
        const ScatterAxes a = axes;
        Prefetcher ahead(first, end, true);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            const double x = a.x(r.middleUs);
            forEachParameter(source, r, [&](double v, const ScatterSpectrumCurve &curve) {
                markers.point(x, a.y(v), curve.pen);
            });
        }
    }

    std::pair<QString, double> labelFor(const ScatterSource &source, const ValueScale &,
                                        const Record &record) const override
    {
        QStringList lines;
        source.forEachShownSpectrum(sortedSpectra(record), [&](const SpectMath::Spectrum &spectrum,
                                                               const ScatterSpectrumCurve &curve) {
            const double v = spectrumParameterOf(source.settings, spectrum);
            if (!std::isnan(v)) {
                lines.append(curve.labelFormat.arg(QString::number(v, 'g', -1)));
            }
        });
        return {lines.join(QStringLiteral("<br>")), 0.0};
    }

    void takeValues(ScatterSource &source, const Datastore &store, std::size_t first,
                    std::size_t end, ScatterValueRange &range) const override
    {
        forEachRecord(store, first, end, [&](const Record &r) {
            forEachParameter(source, r,
                             [&](double v, const ScatterSpectrumCurve &) { range.take(v); });
        });
    }

private:
    // Calls fn(value, curve) for the chosen parameter of each computed spectrum of a record
    // that has a curve and a value.
    template <typename Fn>
    static void forEachParameter(const ScatterSource &source, const Record &r, Fn &&fn)
    {
        // A spectrum with an empty value list still counts, because the figure is a field of the
        // spectrum itself.
        for (const auto &spectrum : r.spectra) {
            if (!spectrum || !hasValidStatus(*spectrum)) {
                continue;
            }
            const ScatterSpectrumCurve *curve = source.curveOf(*spectrum);
            // A missing curve becomes NaN, so the one test below covers both cases and *curve is
            // reached only when there is a curve.
            const double v = curve ? spectrumParameterOf(source.settings, *spectrum) : Toval::kNaN;
            if (!std::isnan(v)) {
                fn(v, *curve);
            }
        }
    }
};

// The kind of no type: draws nothing.
class UnknownKind final : public ScatterKind
{
public:
    ScatterType type() const override { return ScatterType::None; }
    QString title() const override { return QObject::tr("Options"); }
    ScatterControls controls() const override { return {}; }
    QString axisLabel(const ScatterPlotSettings &, const ScatterAxisTexts &) const override
    {
        return {};
    }
    bool redrawsFor(int flags) const override
    {
        return flags & (Datastore::kAdded | Datastore::kDataChanged);
    }
    void drawRecords(ScatterMarkers &, const ScatterAxes &, const ScatterSource &, RecordIterator,
                     RecordIterator) const override
    {
    }
    std::pair<QString, double> labelFor(const ScatterSource &, const ValueScale &,
                                        const Record &) const override
    {
        return {};
    }
};

const ElectrometerKind kElectrometerKind;
const VariableKind kVariableKind;
const FractionKind kFractionKind;
const SpectrumParameterKind kSpectrumParameterKind;
const UnknownKind kUnknownKind;

// A new kind must be listed here for scatterKind to find it. kUnknownKind is left out because it
// is the fallback.
const ScatterKind *const kKinds[] = {&kElectrometerKind, &kVariableKind, &kFractionKind,
                                     &kSpectrumParameterKind};

} // namespace

bool ScatterSource::hasMetadata() const
{
    return uiInfo && uiInfo->description.metadata;
}

bool ScatterSource::validElectrometer() const
{
    return hasMetadata() && settings.electrometerNumber >= 0 &&
           settings.electrometerNumber < uiInfo->description.metadata->totalElectrometers;
}

bool ScatterSource::validParameter() const
{
    return hasMetadata() && parameterIndex >= 0 &&
           parameterIndex < uiInfo->description.metadata->parameters.size();
}

const ScatterSpectrumCurve *ScatterSource::curveOf(const SpectMath::Spectrum &spectrum) const
{
    // Consecutive spectra are mostly of the same few kinds.
    const SpectMath::SpectrumInfo *info = spectrum.info.get();
    // Though const, the method keeps its last answer, and a miss is kept too: a curve added after
    // its kind was missed stays unseen until another kind is asked for or clearCurves runs, so the
    // table has to be filled before lookups. After clearCurves, a spectrum without info matches
    // the null kind here and gets no curve.
    if (info == m_lastCurveKind) {
        return m_lastCurve;
    }
    const auto it = curves.constFind(info);
    m_lastCurveKind = info;
    m_lastCurve = it == curves.constEnd() ? nullptr : &it.value();
    return m_lastCurve;
}

// A spectrum is shown when it is computed, has values and has a curve, so leaving a kind out of
// the curve table is what hides it. The body stands only in this source file, so callers elsewhere
// would not get it instantiated.
template <typename Spectra, typename Fn>
void ScatterSource::forEachShownSpectrum(const Spectra &spectra, Fn &&fn) const
{
    for (const auto &spectrum : spectra) {
        if (!spectrum || !hasValidStatus(*spectrum) || spectrum->values.empty()) {
            continue;
        }
        if (const ScatterSpectrumCurve *curve = curveOf(*spectrum)) {
            fn(*spectrum, *curve);
        }
    }
}

void ScatterSource::clearCurves()
{
    // The remembered curve points into the table, as do the entries of curveList, so all of them
    // must go together with it. The new generation then keeps the fraction column from using
    // values and slots made with the old curves.
    m_lastCurveKind = nullptr;
    m_lastCurve = nullptr;
    curves.clear();
    curveList.clear();
    ++curvesGeneration;
}

void ScatterSource::takeCurveList()
{
    // Taken once the table is complete: its values stay where they are until it changes.
    if (!uiInfo) {
        return;
    }
    // Slots follow the order of the description's spectra and not that of the table. Null kinds,
    // kinds without a curve and repeated ones are left out. Nothing is removed here, so after a
    // change of the table clearCurves must have emptied the list first.
    for (const auto &kind : uiInfo->description.spectra) {
        const auto it = kind ? curves.constFind(kind.get()) : curves.constEnd();
        if (it != curves.constEnd() &&
            std::find(curveList.begin(), curveList.end(), &it.value()) == curveList.end()) {
            curveList.push_back(&it.value());
        }
    }
}

void ScatterKind::drawRange(ScatterMarkers &markers, const ScatterAxes &axes, ScatterSource &source,
                            const Datastore &store, std::size_t first, std::size_t end) const
{
    // The range is not clamped: end must not exceed the number of records, or the iterators would
    // run past the list.
    const RecordIterator begin = store.records.cbegin();
    drawRecords(markers, axes, source, begin + static_cast<std::ptrdiff_t>(first),
                begin + static_cast<std::ptrdiff_t>(end));
}

std::vector<double> ScatterKind::weightsFor(const ScatterPlotSettings &,
                                            const SpectMath::SpectrumInfo &) const
{
    // Empty weights never match a spectrum that has values, so fraction gives NaN for a curve
    // filled from such a kind.
    return {};
}

void ScatterKind::takeValues(ScatterSource &, const Datastore &, std::size_t, std::size_t,
                             ScatterValueRange &) const
{
}

void ScatterKind::updated(ScatterSource &, const Datastore *, int, const std::shared_ptr<Record> &,
                          int) const
{
}

void ScatterKind::updated(ScatterSource &, const Datastore *, const QVector<int> &, int) const {}

void ScatterKind::removed(ScatterSource &, const Datastore *, int) const {}

// Always gives a usable kind: ScatterType::None and types not in kKinds get kUnknownKind. The
// objects are constants of this file, so callers may keep the reference and must not delete it.
const ScatterKind &scatterKind(ScatterType type)
{
    for (const ScatterKind *kind : kKinds) {
        if (kind->type() == type) {
            return *kind;
        }
    }
    return kUnknownKind;
}

} // namespace Tsb
