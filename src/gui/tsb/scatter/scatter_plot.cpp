#include "gui/tsb/scatter/scatter_plot.h"

#include "gui/tsb/core/vector_state.h"

#include "data/store/ui_info.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace Tsb {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Limits typed into the view are held in its display units, restored ones in metres: they are
// ordered by their diameters in one unit.
double diameterInMetres(const SpectMath::MobilitySize &size)
{
    return size.diameter * size.diameterUnit.scale;
}

bool hasValidStatus(const SpectMath::Spectrum &spectrum)
{
    return spectrum.status == SpectMath::Spectrum::kStatusComputed;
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
        for (int i = 0; i < 16 && m_near != m_end; ++i) {
            ++m_near;
        }
    }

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

} // namespace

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

int spectrumParameterFromKey(const QString &key)
{
    for (int p : {BackErrorMeanSq, BackErrorMeanAvg, SumBackError}) {
        if (key == spectrumParameterKey(p)) {
            return p;
        }
    }
    return BackErrorMeanSq;
}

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
    if (x == 0.0) {
        return QStringLiteral("0");
    }
    const double magnitude = std::log10(std::abs(x));
    if (magnitude > 6) {
        return QString::number(x, 'e', n);
    }
    return QString::number(x, 'f', std::clamp(clampedInt<int>(n - magnitude), 0, 17));
}

// Draws the 8-pixel point markers and the arrows at the edges. Into the plot's own image the
// pixels are written directly (a million records in view are several million pixels); anywhere
// else, and for pens that are not plain opaque one-pixel pens, through the painter.
class ScatterPlot::Markers
{
public:
    Markers(QPainter *painter, int height, bool emphasis, int x0, int x1)
        : m_painter(painter), m_height(height), m_emphasis(emphasis)
    {
        QPaintDevice *device = painter->device();
        if (!emphasis && device && device->devType() == QInternal::Image &&
            painter->transform().isIdentity()) {
            auto *image = static_cast<QImage *>(device);
            if (image->format() == QImage::Format_ARGB32_Premultiplied ||
                image->format() == QImage::Format_RGB32) {
                // The painter has already detached the image: bits() does not copy it.
                m_bits = image->bits();
                m_bytesPerLine = image->bytesPerLine();
                m_x0 = std::max(x0, 0);
                m_x1 = std::min(x1, image->width());
                m_rows = std::min(height, image->height());
            }
        }
    }

    // The common case stays inline: a pen seen before, written directly.
    void point(double x, double y, const QPen &pen)
    {
        if (!m_emphasis && &pen != m_pen) {
            usePen(pen);
        }
        if (!m_direct || !directMarker(x, y)) {
            anyPoint(x, y, pen);
        }
    }

    [[nodiscard]] int height() const { return m_height; }

private:
    // The eight pixels written straight into the image when they lie well inside its columns
    // and rows; false otherwise. Away from the top-left edges truncating x - 1 equals
    // truncating x, minus one: one conversion per coordinate. The colour is read once: the
    // pixels written could otherwise be taken for this object's own fields.
    bool directMarker(double x, double y)
    {
        if (!(x >= 1 && y >= 1 && y <= m_height - 1)) {
            return false;
        }
        const int ix = clampedInt<int>(x);
        const int iy = static_cast<int>(y);
        if (ix - 1 < m_x0 || ix + 1 >= m_x1 || iy + 1 >= m_rows) {
            return false;
        }
        const QRgb rgb = m_rgb;
        auto *row = reinterpret_cast<QRgb *>(m_bits + (iy - 1) * m_bytesPerLine) + ix;
        row[-1] = rgb, row[0] = rgb, row[1] = rgb;
        row = reinterpret_cast<QRgb *>(reinterpret_cast<uchar *>(row) + m_bytesPerLine);
        row[-1] = rgb, row[1] = rgb;
        row = reinterpret_cast<QRgb *>(reinterpret_cast<uchar *>(row) + m_bytesPerLine);
        row[-1] = rgb, row[0] = rgb, row[1] = rgb;
        return true;
    }

    // What a pen resolves to, from the last few pens seen: series of records in alternating
    // opmodes change pens at every point.
    void usePen(const QPen &pen)
    {
        m_pen = &pen;
        for (const Resolved &r : m_resolved) {
            if (r.pen == &pen) {
                m_direct = r.direct;
                m_rgb = r.rgb;
                return;
            }
        }
        const QColor colour = pen.color();
        m_direct =
            m_bits && colour.alpha() == 255 && pen.widthF() <= 1.0 && pen.style() == Qt::SolidLine;
        m_rgb = colour.rgba();
        m_resolved[m_nextResolved] = {&pen, m_direct, m_rgb};
        m_nextResolved = (m_nextResolved + 1) % std::size(m_resolved);
    }

    void anyPoint(double x, double y, const QPen &pen)
    {
        if (m_emphasis) {
            m_painter->setPen(Qt::black);
            m_painter->setBrush(Qt::white);
            m_painter->drawRect(clampedInt<int>(x - 3),
                                clampedInt<int>(std::max(std::min(y, double(m_height)), -1.0) - 3),
                                6, 6);
        }
        if (&pen != m_pen) {
            usePen(pen);
            if (m_direct && directMarker(x, y)) {
                return;
            }
        }
        QPoint points[8];
        int n = 0;
        const auto at = [&](double px, double py) {
            points[n++] = QPoint(clampedInt<int>(px), clampedInt<int>(py));
        };
        if (y >= 0 && y <= m_height - 1) {
            at(x - 1, y - 1), at(x, y - 1), at(x + 1, y - 1), at(x - 1, y), at(x + 1, y);
            at(x - 1, y + 1), at(x, y + 1), at(x + 1, y + 1);
        } else if (y < 0) {
            at(x, 0), at(x - 1, 1), at(x, 1), at(x + 1, 1);
        } else if (y > m_height - 1) {
            at(x, m_height - 1), at(x - 1, m_height - 2), at(x, m_height - 2),
                at(x + 1, m_height - 2);
        } else {
            return; // NaN
        }
        if (m_direct) {
            for (int i = 0; i < n; ++i) {
                const QPoint &p = points[i];
                if (p.x() >= m_x0 && p.x() < m_x1 && p.y() >= 0 && p.y() < m_rows) {
                    reinterpret_cast<QRgb *>(m_bits + p.y() * m_bytesPerLine)[p.x()] = m_rgb;
                }
            }
            return;
        }
        m_painter->setPen(pen);
        m_painter->drawPoints(points, n);
    }

    QPainter *m_painter;
    uchar *m_bits = nullptr;
    qsizetype m_bytesPerLine = 0;
    int m_height;
    bool m_emphasis;
    int m_x0 = 0;
    int m_x1 = 0;
    int m_rows = 0;
    // The pen of the previous point (owned by the plot) and what it resolved to.
    const QPen *m_pen = nullptr;
    bool m_direct = false;
    QRgb m_rgb = 0;
    struct Resolved
    {
        const QPen *pen = nullptr;
        bool direct = false;
        QRgb rgb = 0;
    };
    Resolved m_resolved[4];
    std::size_t m_nextResolved = 0;
};

ScatterPlot::ScatterPlot(QWidget *parent) : Plot(parent)
{
    setRecordMargin(2);
    m_labelText.setTextFormat(Qt::RichText);
    m_labelText.setTextWidth(-1);
    QTextOption option;
    option.setAlignment(Qt::AlignRight);
    m_labelText.setTextOption(option);
}

void ScatterPlot::setUiInfo(std::shared_ptr<UiInfo> uiInfo)
{
    if (m_uiInfo) {
        disconnect(m_uiInfo.get(), nullptr, this, nullptr);
    }
    m_uiInfo = std::move(uiInfo);
    if (m_uiInfo) {
        connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &ScatterPlot::reloadSetup);
    }
    reloadSetup();
}

void ScatterPlot::setScale(ValueScale scale)
{
    if (scale == m_scale) {
        return;
    }
    m_scale = scale;
    requestFullRedraw();
}

void ScatterPlot::setSettings(ScatterPlotSettings settings)
{
    m_settings = std::move(settings);
    updateParameterIndex();
    if (m_settings.type == 2 || m_settings.type == 3) {
        rebuildCurves();
    }
    if (m_settings.type != 2) {
        m_fractionPoints.clear();
    }
    requestFullRedraw();
}

void ScatterPlot::reloadSetup()
{
    m_opmodePens.clear();
    m_lightOpmodePens.clear();
    m_parameterNames.clear();
    if (!m_uiInfo) {
        return;
    }
    for (const QColor &c : m_uiInfo->opmodeColors) {
        QPen pen(c, 1);
        pen.setJoinStyle(Qt::MiterJoin);
        m_opmodePens.append(pen);
        QPen light(QColor(static_cast<int>(c.red() * 0.5 + 127),
                          static_cast<int>(c.green() * 0.5 + 127),
                          static_cast<int>(c.blue() * 0.5 + 127), 255),
                   1);
        light.setJoinStyle(Qt::MiterJoin);
        m_lightOpmodePens.append(light);
    }
    if (const auto &metadata = m_uiInfo->description.metadata) {
        for (const auto &parameter : metadata->parameters) {
            m_parameterNames.append(parameter ? parameter->name : QString());
        }
    }
    updateParameterIndex();
    rebuildCurves();
    requestFullRedraw();
}

void ScatterPlot::updateParameterIndex()
{
    m_parameterIndex = m_parameterNames.indexOf(m_settings.parameterName);
}

void ScatterPlot::rebuildCurves()
{
    m_lastCurveKind = nullptr;
    m_lastCurve = nullptr;
    m_curves.clear();
    m_curveList.clear();
    ++m_curvesGeneration;
    if (!m_uiInfo) {
        return;
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    for (const auto &kind : m_uiInfo->description.spectra) {
        if (!kind || !m_settings.visibleSpectra.contains(kind->hash)) {
            continue;
        }
        SpectrumCurve curve;
        if (m_settings.type == 2) {
            const SpectMath::Unit &sizeUnit = kind->converter.sizeUnit();
            const SpectMath::Unit &mobilityUnit = kind->converter.mobilityUnit();
            if (m_settings.totalConcentration) {
                const SpectMath::MobilitySize smallest{0.0, inf, sizeUnit, mobilityUnit};
                const SpectMath::MobilitySize largest{inf, 0.0, sizeUnit, mobilityUnit};
                curve.weights =
                    kind->fractionWeights(smallest, largest, m_settings.concentrationType);
            } else if (diameterInMetres(m_settings.largerLimit) >
                       diameterInMetres(m_settings.smallerLimit)) {
                curve.weights = kind->fractionWeights(
                    m_settings.smallerLimit, m_settings.largerLimit, m_settings.concentrationType);
            } else {
                curve.weights = kind->fractionWeights(
                    m_settings.largerLimit, m_settings.smallerLimit, m_settings.concentrationType);
            }
        }
        const QColor colour = m_uiInfo->spectrumColors.value(kind);
        curve.pen = QPen(colour);
        const auto hex = [](int c) { return QStringLiteral("%1").arg(c, 2, 16, QLatin1Char('0')); };
        curve.labelFormat = QStringLiteral("<font color='#%1%2%3'>%4:</font> %5")
                                .arg(hex(colour.red()), hex(colour.green()), hex(colour.blue()),
                                     m_uiInfo->spectrumTitle(kind), QStringLiteral("%5"));
        m_curves.insert(kind.get(), curve);
    }
    // Taken once the table is complete: its values stay where they are until it changes.
    for (const auto &kind : m_uiInfo->description.spectra) {
        const auto it = kind ? m_curves.constFind(kind.get()) : m_curves.constEnd();
        if (it != m_curves.constEnd() &&
            std::find(m_curveList.begin(), m_curveList.end(), &it.value()) == m_curveList.end()) {
            m_curveList.push_back(&it.value());
        }
    }
}

bool ScatterPlot::hasMetadata() const
{
    return m_uiInfo && m_uiInfo->description.metadata;
}

bool ScatterPlot::validElectrometer() const
{
    return hasMetadata() && m_settings.electrometerNumber >= 0 &&
           m_settings.electrometerNumber < m_uiInfo->description.metadata->totalElectrometers;
}

bool ScatterPlot::validParameter() const
{
    return hasMetadata() && m_parameterIndex >= 0 &&
           m_parameterIndex < m_uiInfo->description.metadata->parameters.size();
}

const ScatterPlot::SpectrumCurve *ScatterPlot::curveOf(const SpectMath::Spectrum &spectrum) const
{
    // Consecutive spectra are mostly of the same few kinds.
    const SpectMath::SpectrumInfo *info = spectrum.info.get();
    if (info == m_lastCurveKind) {
        return m_lastCurve;
    }
    const auto it = m_curves.constFind(info);
    m_lastCurveKind = info;
    m_lastCurve = it == m_curves.constEnd() ? nullptr : &it.value();
    return m_lastCurve;
}

double ScatterPlot::fraction(const SpectrumCurve &curve, const SpectMath::Spectrum &spectrum)
{
    const std::size_t n = spectrum.values.size();
    if (n == 0 || curve.weights.size() != n) {
        return kNaN;
    }
    double f = 0.0;
    const double *values = &spectrum.values.data()[0];
    for (std::size_t i = 0; i < n; ++i) {
        f += curve.weights[i] * values[i];
    }
    return f;
}

double ScatterPlot::spectrumParameterOf(const SpectMath::Spectrum &spectrum) const
{
    switch (m_settings.spectrumParameter) {
    case BackErrorMeanSq:
        return spectrum.current_rms_error;
    case BackErrorMeanAvg:
        return spectrum.current_mean_abs_error;
    case SumBackError:
        return spectrum.current_total_error;
    default:
        return kNaN;
    }
}

double ScatterPlot::recordX(const Record &record) const
{
    const TimeScale &ts = timeScale();
    return static_cast<double>(record.middleUs - microsSinceEpoch(ts.origin)) /
               static_cast<double>(ts.ticksPerPixel) +
           static_cast<double>(ts.originPixel);
}

void ScatterPlot::setDatastore(QObject *datastore)
{
    Plot::setDatastore(datastore);
    m_variablePoints.clear();
    m_fractionPoints.clear();
    // Connected after the base class, whose connections to the old store it also dropped.
    if (Datastore *store = this->datastore()) {
        connect(
            store, &Datastore::updated, this,
            [this](int index, std::shared_ptr<Record> record, int flags) {
                m_variablePoints.updated(this->datastore(), index, record, flags,
                                         [this](const Record &r) { return variablePointOf(r); });
                m_fractionPoints.updated(this->datastore(), index, record, flags,
                                         [this](const Record &r) { return fractionPointsOf(r); });
            });
        connect(store, &Datastore::recordsUpdated, this,
                [this](const QVector<int> &indices, int flags) {
                    m_variablePoints.updated(this->datastore(), indices, flags);
                    m_fractionPoints.updated(this->datastore(), indices, flags);
                });
        connect(store, &Datastore::removed, this, [this](int index, std::shared_ptr<Record>) {
            m_variablePoints.removed(this->datastore(), index);
            m_fractionPoints.removed(this->datastore(), index);
        });
    }
}

ScatterPlot::VariablePoint ScatterPlot::variablePointOf(const Record &record) const
{
    const int p = m_parameterIndex;
    const bool has =
        p >= 0 && record.data && static_cast<std::size_t>(p) < record.data->params.size();
    return {record.middleUs, has ? record.data->params(static_cast<std::size_t>(p)) : kNaN,
            record.opmode};
}

template <typename Spectra, typename Fn>
void ScatterPlot::forEachShownSpectrum(const Spectra &spectra, Fn &&fn) const
{
    for (const auto &spectrum : spectra) {
        if (!spectrum || !hasValidStatus(*spectrum) || spectrum->values.empty()) {
            continue;
        }
        if (const SpectrumCurve *curve = curveOf(*spectrum)) {
            fn(*spectrum, *curve);
        }
    }
}

ScatterPlot::FractionPoints ScatterPlot::fractionPointsOf(const Record &record) const
{
    FractionPoints points;
    points.middleUs = record.middleUs;
    forEachShownSpectrum(
        record.spectra, [&](const SpectMath::Spectrum &spectrum, const SpectrumCurve &curve) {
            if (points.count == FractionPoints::kFromRecord) {
                return;
            }
            const double f = fraction(curve, spectrum);
            if (std::isnan(f)) {
                return;
            }
            const auto slot = static_cast<std::size_t>(
                std::find(m_curveList.begin(), m_curveList.end(), &curve) - m_curveList.begin());
            if (points.count == FractionPoints::kInline || slot >= m_curveList.size() ||
                slot >= FractionPoints::kFromRecord) {
                points.count = FractionPoints::kFromRecord;
                return;
            }
            points.value[points.count] =
                f > 0 ? std::log10(f) : -std::numeric_limits<double>::infinity();
            points.curve[points.count] = static_cast<std::uint8_t>(slot);
            ++points.count;
        });
    return points;
}

void ScatterPlot::drawRecordFractions(Markers &markers, const Record &r, double x) const
{
    const double h = markers.height();
    forEachShownSpectrum(
        r.spectra, [&](const SpectMath::Spectrum &spectrum, const SpectrumCurve &curve) {
            const double f = fraction(curve, spectrum);
            if (!std::isnan(f)) {
                markers.point(x,
                              f > 0 ? h - ((std::log10(f) - m_scale.value) / m_scale.valuePerPixel +
                                           m_scale.pixel)
                                    : h,
                              curve.pen);
            }
        });
}

void ScatterPlot::drawSeries(Markers &markers, RecordIterator first, RecordIterator end,
                             const std::vector<VariablePoint> *points, std::size_t firstIndex,
                             const std::vector<FractionPoints> *fractions) const
{
    if (!timeScale().isValid() || !m_scale.valid) {
        return;
    }
    settleVectorState();
    const double h = markers.height();
    const double value = m_scale.value;
    const double perPixel = m_scale.valuePerPixel;
    const double pixel = m_scale.pixel;
    const auto yOf = [&](double v) { return h - ((v - value) / perPixel + pixel); };
    const std::int64_t originUs = microsSinceEpoch(timeScale().origin);
    const double tpp = static_cast<double>(timeScale().ticksPerPixel);
    const double originPixel = static_cast<double>(timeScale().originPixel);
    static const QPen noPen;
    const auto penOf = [](const QVector<QPen> &pens, int opmode) -> const QPen & {
        return opmode >= 0 && opmode < pens.size() ? pens.at(opmode) : noPen;
    };
    const ScatterPlotSettings &s = m_settings;
    switch (s.type) {
    case 0: {
        if (!validElectrometer()) {
            return;
        }
        const int e = s.electrometerNumber;
        Prefetcher ahead(first, end, false);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            const double x = static_cast<double>(r.middleUs - originUs) / tpp + originPixel;
            const int opmode = r.opmode;
            if (s.showElectrometerNoise) {
                if (r.hasCurrent(e)) {
                    markers.point(x, yOf(std::sqrt(r.data->curvar(e))),
                                  penOf(m_opmodePens, opmode));
                }
                continue;
            }
            if (s.showRawCurrents && r.hasRawCurrent(e)) {
                markers.point(x, yOf(r.data->rawcur(e)), penOf(m_lightOpmodePens, opmode));
            }
            if (s.showProcessedCurrents && r.hasCurrent(e)) {
                markers.point(x, yOf(r.data->cur(e)), penOf(m_opmodePens, opmode));
            }
        }
        break;
    }
    case 1: {
        if (!validParameter()) {
            return;
        }
        const std::size_t p = static_cast<std::size_t>(m_parameterIndex);
        if (points) {
            const std::size_t count = static_cast<std::size_t>(std::distance(first, end));
            for (std::size_t i = firstIndex; i < firstIndex + count; ++i) {
                const VariablePoint &point = (*points)[i];
                if (std::isnan(point.value)) {
                    continue;
                }
                const double x = static_cast<double>(point.middleUs - originUs) / tpp + originPixel;
                markers.point(x, yOf(point.value), penOf(m_opmodePens, point.opmode));
            }
            break;
        }
        Prefetcher ahead(first, end, false);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            if (!r.data || p >= r.data->params.size() || std::isnan(r.data->params(p))) {
                continue;
            }
            const double x = static_cast<double>(r.middleUs - originUs) / tpp + originPixel;
            markers.point(x, yOf(r.data->params(p)), penOf(m_opmodePens, r.opmode));
        }
        break;
    }
    case 2: {
        if (fractions) {
            RecordIterator it = first;
            for (std::size_t i = firstIndex; it != end; ++i, ++it) {
                const FractionPoints &e = (*fractions)[i];
                if (e.count == 0) {
                    continue;
                }
                const double x = static_cast<double>(e.middleUs - originUs) / tpp + originPixel;
                if (e.count == FractionPoints::kFromRecord) {
                    drawRecordFractions(markers, **it, x);
                    continue;
                }
                for (int k = 0; k < e.count; ++k) {
                    const double v = e.value[k];
                    markers.point(x, v == -std::numeric_limits<double>::infinity() ? h : yOf(v),
                                  m_curveList[e.curve[k]]->pen);
                }
            }
            break;
        }
        Prefetcher ahead(first, end, true);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            drawRecordFractions(markers, r,
                                static_cast<double>(r.middleUs - originUs) / tpp + originPixel);
        }
        break;
    }
    case 3: {
        Prefetcher ahead(first, end, true);
        for (RecordIterator it = first; it != end; ++it, ahead.step()) {
            const Record &r = **it;
            const double x = static_cast<double>(r.middleUs - originUs) / tpp + originPixel;
            for (const auto &spectrum : r.spectra) {
                if (!spectrum || !hasValidStatus(*spectrum)) {
                    continue;
                }
                const SpectrumCurve *curve = curveOf(*spectrum);
                const double v = curve ? spectrumParameterOf(*spectrum) : kNaN;
                if (!std::isnan(v)) {
                    markers.point(x, yOf(v), curve->pen);
                }
            }
        }
        break;
    }
    default:
        break;
    }
}

void ScatterPlot::drawRange(QPainter *painter, int x0, int x1)
{
    drawBackground(painter, x0, x1);
    Datastore *store = datastore();
    if (!store) {
        return;
    }
    const TimeScale &ts = timeScale();
    const RecordIterator begin = store->records.cbegin();
    const RecordIterator end = store->records.cend();
    const RecordIterator first = firstRecordEndingAtOrAfter(begin, end, ts.timeAt(x0 - 2));
    const RecordIterator last = firstRecordBeginningAtOrAfter(first, end, ts.timeAt(x1 + 2));
    Markers markers(painter, contentsRect().height(), false, x0, x1);
    if (m_settings.type == 1 && validParameter()) {
        const std::vector<VariablePoint> &points = m_variablePoints.entries(
            store, m_parameterIndex, [this](const Record &r) { return variablePointOf(r); },
            static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin));
        drawSeries(markers, first, last, &points, static_cast<std::size_t>(first - begin));
        return;
    }
    if (m_settings.type == 2) {
        const std::vector<FractionPoints> &fractions = m_fractionPoints.entries(
            store, m_curvesGeneration, [this](const Record &r) { return fractionPointsOf(r); },
            static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin));
        drawSeries(markers, first, last, nullptr, static_cast<std::size_t>(first - begin),
                   &fractions);
        return;
    }
    drawSeries(markers, first, last);
}

void ScatterPlot::drawOverlay(QPainter *painter)
{
    const QRect r = rect();
    const QColor cursorColour(0, 0, 0, 80);
    if (valueCursor()) {
        painter->setPen(cursorColour);
        painter->drawLine(r.left(), *valueCursor(), r.right(), *valueCursor());
    }
    if (timeCursor()) {
        painter->setPen(cursorColour);
        painter->drawLine(*timeCursor(), r.top(), *timeCursor(), r.bottom());
    }
    const std::shared_ptr<Record> &current = currentRecord();
    if (!current || !current->head || !datastore()) {
        return;
    }
    painter->save();
    painter->translate(contentsRect().topLeft());
    Markers markers(painter, contentsRect().height(), true, 0, 0);
    // The record alone, as a range of one.
    std::deque<RecordPointer> one{current};
    drawSeries(markers, one.cbegin(), one.cend());
    if (m_settings.datalabels) {
        const double x = recordX(*current);
        const int w = contentsRect().width();
        const int h = contentsRect().height();
        const auto [text, anchor] = labelFor(*current);
        if (x >= -2 && x <= w + 2 && !text.isEmpty()) {
            m_labelText.setText(text);
            m_labelText.prepare(QTransform(), painter->font());
            const QSizeF size = m_labelText.size();
            const double tw = size.width();
            const double th = size.height();
            const int left =
                std::max(4, std::min(clampedInt<int>(w - 4 - tw), clampedInt<int>(x - tw - 8)));
            const int top = m_settings.type == 2
                                ? clampedInt<int>(h - 4 - th)
                                : std::max(4, std::min(clampedInt<int>(h - anchor - th * 0.5),
                                                       clampedInt<int>(h - 4 - th)));
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(255, 255, 255, 204));
            painter->drawRect(left - 4, top - 2, clampedInt<int>(tw + 8), clampedInt<int>(th + 4));
            painter->setPen(Qt::black);
            painter->drawStaticText(left, top, m_labelText);
        }
    }
    painter->restore();
}

QString ScatterPlot::currentLabelText() const
{
    const std::shared_ptr<Record> &current = currentRecord();
    if (!m_settings.datalabels || !current || !current->head || !timeScale().isValid() ||
        !m_scale.valid) {
        return {};
    }
    const double x = recordX(*current);
    if (x < -2 || x > contentsRect().width() + 2) {
        return {};
    }
    return labelFor(*current).first;
}

std::pair<QString, double> ScatterPlot::labelFor(const Record &record) const
{
    const auto anchorOf = [&](double v) { return m_scale.pixelOf(v); };
    const ScatterPlotSettings &s = m_settings;
    switch (s.type) {
    case 0: {
        const int e = s.electrometerNumber;
        if (!validElectrometer() || !record.hasRawCurrent(e)) {
            return {};
        }
        const double raw = record.data->rawcur(e);
        if (s.showProcessedCurrents && record.hasCurrent(e)) {
            const double cur = record.data->cur(e);
            return {QStringLiteral("%1 (%2)").arg(QString::number(cur, 'f', 1),
                                                  QString::number(raw, 'f', 1)),
                    anchorOf(cur)};
        }
        if (s.showProcessedCurrents) {
            return {QStringLiteral("(%1)").arg(QString::number(raw, 'f', 1)), anchorOf(raw)};
        }
        if (s.showRawCurrents) {
            return {QString::number(raw, 'f', 1), anchorOf(raw)};
        }
        return {};
    }
    case 1: {
        const std::size_t p = static_cast<std::size_t>(m_parameterIndex);
        if (!validParameter() || !record.data || p >= record.data->params.size() ||
            std::isnan(record.data->params(p))) {
            return {};
        }
        const double v = record.data->params(p);
        return {formatLabelNumber(v, 4), anchorOf(v)};
    }
    case 2:
    case 3: {
        auto spectra = record.spectra;
        std::stable_sort(
            spectra.begin(), spectra.end(),
            [](const SpectMath::SpectrumPointer &a, const SpectMath::SpectrumPointer &b) {
                return a && b && SpectMath::spectrumInfoPointerLess(a->info, b->info);
            });
        QStringList lines;
        forEachShownSpectrum(
            spectra, [&](const SpectMath::Spectrum &spectrum, const SpectrumCurve &curve) {
                if (s.type == 2) {
                    const double f = fraction(curve, spectrum);
                    if (std::isnan(f)) {
                        return;
                    }
                    double uncertainty = 0.0;
                    const std::size_t n = spectrum.values.size();
                    for (std::size_t i = 0; i < n; ++i) {
                        const double c =
                            i < spectrum.covariance.size1() && i < spectrum.covariance.size2()
                                ? spectrum.covariance(i, i)
                                : kNaN;
                        uncertainty += curve.weights[i] * std::sqrt(c);
                    }
                    lines.append(curve.labelFormat.arg(QStringLiteral("%1 (%2)").arg(
                        formatLabelNumber(f, 3), formatLabelNumber(uncertainty, 2))));
                } else {
                    const double v = spectrumParameterOf(spectrum);
                    if (!std::isnan(v)) {
                        lines.append(curve.labelFormat.arg(QString::number(v, 'g', -1)));
                    }
                }
            });
        return {lines.join(QStringLiteral("<br>")), 0.0};
    }
    default:
        return {};
    }
}

std::pair<double, double> ScatterPlot::visibleValueRange() const
{
    Datastore *store = datastore();
    if (!store) {
        return {kNaN, kNaN};
    }
    const TimeScale &ts = timeScale();
    const int first = store->indexAtOrBefore(ts.timeAt(-2)) + 1;
    const int end = store->indexAtOrAfter(ts.timeAt(contentsRect().width() + 2));
    double lo = kNaN;
    double hi = kNaN;
    const auto take = [&](double v) {
        if (!std::isfinite(v)) {
            return;
        }
        lo = std::isnan(lo) ? v : std::min(lo, v);
        hi = std::isnan(hi) ? v : std::max(hi, v);
    };
    const ScatterPlotSettings &s = m_settings;
    if (s.type == 2) {
        const std::vector<FractionPoints> &fractions = m_fractionPoints.entries(
            store, m_curvesGeneration, [this](const Record &r) { return fractionPointsOf(r); },
            static_cast<std::size_t>(std::max(first, 0)),
            static_cast<std::size_t>(std::max(end, 0)));
        for (int i = std::max(first, 0); i < end && i < static_cast<int>(fractions.size()); ++i) {
            const FractionPoints &e = fractions[static_cast<std::size_t>(i)];
            if (e.count != FractionPoints::kFromRecord) {
                std::for_each(e.value, e.value + e.count, take);
                continue;
            }
            forEachShownSpectrum(
                store->records[static_cast<std::size_t>(i)]->spectra,
                [&](const SpectMath::Spectrum &spectrum, const SpectrumCurve &curve) {
                    take(std::log10(fraction(curve, spectrum)));
                });
        }
        return {lo, hi};
    }
    const bool electrometer = validElectrometer();
    const bool parameter = validParameter();
    for (int i = std::max(first, 0); i < end && i < static_cast<int>(store->records.size()); ++i) {
        const Record &r = *store->records[static_cast<std::size_t>(i)];
        switch (s.type) {
        case 0: {
            if (!electrometer) {
                break;
            }
            const int e = s.electrometerNumber;
            if (s.showElectrometerNoise && r.hasCurrent(e)) {
                take(std::sqrt(r.data->curvar(e)));
                break;
            }
            if (s.showElectrometerNoise) {
                break;
            }
            if (s.showRawCurrents && r.hasRawCurrent(e)) {
                take(r.data->rawcur(e));
            }
            if (s.showProcessedCurrents && r.hasCurrent(e)) {
                take(r.data->cur(e));
            }
            break;
        }
        case 1: {
            const std::size_t p = static_cast<std::size_t>(m_parameterIndex);
            if (parameter && r.data && p < r.data->params.size()) {
                take(r.data->params(p));
            }
            break;
        }
        case 3:
            forEachShownSpectrum(r.spectra,
                                 [&](const SpectMath::Spectrum &spectrum, const SpectrumCurve &) {
                                     take(spectrumParameterOf(spectrum));
                                 });
            break;
        default:
            break;
        }
    }
    return {lo, hi};
}

bool ScatterPlot::redrawsFor(int flags) const
{
    const int type = m_settings.type;
    return (flags & Datastore::kAdded) || ((flags & Datastore::kDataChanged) && type != 2) ||
           ((flags & Datastore::kSpectraChanged) && (type == 2 || type == 3));
}

PixelInterval ScatterPlot::dirtyRange(int, const std::shared_ptr<Record> &record, int flags)
{
    return redrawsFor(flags) ? recordPixelRange(record) : PixelInterval();
}

PixelInterval ScatterPlot::batchDirtyRange(const QVector<int> &indices, int flags)
{
    return redrawsFor(flags) ? recordsPixelHull(indices) : PixelInterval();
}

void ScatterPlot::mouseMoveEvent(QMouseEvent *event)
{
    Plot::mouseMoveEvent(event);
    update();
}

void ScatterPlot::leaveEvent(QEvent *event)
{
    Plot::leaveEvent(event);
    update();
}

} // namespace Tsb
