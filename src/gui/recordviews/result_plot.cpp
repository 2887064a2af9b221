#include "gui/recordviews/result_plot.h"

#include "gui/recordviews/discontinuous_plot_curve.h"
#include "gui/recordviews/pan_zoom_helper.h"
#include "data/store/ui_info.h"
#include "spectra/unit_text.h"
#include "toval/nan.h"

#include <qwt_plot_canvas.h>
#include <qwt_scale_widget.h>
#include <qwt_plot_histogram.h>
#include <qwt_plot_layout.h>
#include <qwt_plot_picker.h>
#include <qwt_scale_div.h>
#include <qwt_scale_engine.h>
#include <qwt_text.h>
#include <qwt_text_label.h>

#include <QApplication>
#include <QFontMetrics>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace RecordViews {

namespace {

using SpectMath::DistributionScale;
using SpectMath::DistributionType;

// Where a fraction too small for a log axis is drawn: the double epsilon, 2^-52.
constexpr double kFractionFloor = 2.220446049250313e-16;
// Histograms grow from here, far below anything a log axis shows.
constexpr double kHistogramBaseline = 1e-100;
// A value below this share of its uncertainty is not shown on a log axis.
constexpr double kLogVisibleShare = 0.001;

// Qwt's own number of major steps, kept where the axis is long enough for it.
constexpr int kDefaultMaxMajor = 8;

void widenMin(double &current, double candidate)
{
    if (std::isfinite(candidate) && (std::isnan(current) || candidate < current)) {
        current = candidate;
    }
}

void widenMax(double &current, double candidate)
{
    if (std::isfinite(candidate) && (std::isnan(current) || candidate > current)) {
        current = candidate;
    }
}

ResultVector toVector(const std::vector<double> &values)
{
    ResultVector out(values.size());
    std::copy(values.begin(), values.end(), out.begin());
    return out;
}

void reverse(ResultVector &v)
{
    std::reverse(v.begin(), v.end());
}

QPen itemPen(const QColor &color, bool dotted)
{
    QPen pen(color, 2);
    if (dotted) {
        pen.setStyle(Qt::DotLine);
        pen.setCapStyle(Qt::FlatCap);
    }
    return pen;
}

QString verticalQuantity(DistributionType type, DistributionScale scale)
{
    if (type == DistributionType::Fraction) {
        return QStringLiteral("n");
    }
    switch (scale) {
    case DistributionScale::Mobility:
        return QStringLiteral("dn/dlogZ");
    case DistributionScale::Diameter:
        return QStringLiteral("dn/dlogD");
    default:
        return QStringLiteral("dn/dlog??");
    }
}

// Joins each character to the next with a word joiner (U+2060), which is drawn as nothing.
QString unbroken(const QString &text)
{
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        if (i > 0 && !text.at(i).isLowSurrogate()) {
            out += QChar(0x2060);
        }
        out += text.at(i);
    }
    return out;
}

} // namespace

void WholeTitleLayout::activate(const QwtPlot *plot, const QRectF &rect, Options options)
{
    QwtPlotLayout::activate(plot, rect, options);
    const QRectF title = titleRect();
    // Whole pixels: the label's geometry is rounded from this rectangle.
    const double needed = std::ceil(wholeTitleWidth(*plot));
    if (title.isEmpty() || std::floor(title.width()) >= needed) {
        return;
    }
    const double width = std::min(needed, std::floor(rect.width()));
    const double left =
        std::round(std::clamp(title.center().x() - width / 2, rect.left(), rect.right() - width));
    setTitleRect(QRectF(left, title.top(), width, title.height()));
}

double wholeTitleWidth(const QwtPlot &plot)
{
    const QwtTextLabel *label = plot.titleLabel();
    if (!label || plot.title().isEmpty()) {
        return 0.0;
    }
    // The label's frame and margins on both sides around the text.
    return plot.title().textSize(label->font()).width() +
           2 * (label->frameWidth() + label->margin()) + 2;
}

QString axisTitleText(const QString &quantity, const QString &unit)
{
    return unbroken(quantity) + QLatin1Char(' ') + unbroken(QStringLiteral("(%1)").arg(unit));
}

ValueRange distributionRange(ResultVector &values, const ResultVector &uncertainties, bool logScale,
                             DistributionType type)
{
    ValueRange range;
    const std::size_t n = std::min(values.size(), uncertainties.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double value = values[i];
        const double uncertainty = uncertainties[i];
        if (!logScale) {
            widenMin(range.min, value);
            widenMax(range.max, value);
            continue;
        }
        if (uncertainty * kLogVisibleShare > value) {
            values[i] = type == DistributionType::Fraction ? kFractionFloor : Toval::kNaN;
        }
        // A log axis cannot start at zero or below.
        if (uncertainty > 0) {
            widenMin(range.min, uncertainty);
        }
        widenMax(range.max, value);
        widenMax(range.max, uncertainty);
    }
    return range;
}

DistributionScale plottedScale(const PlotOptions &options, const SpectMath::SpectrumInfo &kind)
{
    const DistributionScale scale =
        options.horizontalQuantityAuto ? kind.x_scale : options.horizontalQuantity;
    return scale == DistributionScale::Radius ? DistributionScale::Diameter : scale;
}

double verticalAxisTop(double min, double max, bool logScale)
{
    if (logScale) {
        return max * 2;
    }
    return max > min ? max + 0.05 * (max - min) : max;
}

QList<double> shortLogAxisTicks(double lower, double upper, int maxTicks)
{
    if (!(lower > 0) || !(upper > lower) || !std::isfinite(upper)) {
        return {};
    }
    const int first = static_cast<int>(std::floor(std::log10(lower)));
    const int last = static_cast<int>(std::ceil(std::log10(upper)));
    if (last - first > 40) {
        return {};
    }
    const auto inside = [&](double v) {
        return v >= lower * (1 - 1e-9) && v <= upper * (1 + 1e-9);
    };
    int decades = 0;
    for (int d = first; d <= last; ++d) {
        decades += inside(std::pow(10.0, d)) ? 1 : 0;
    }
    if (decades >= 2) {
        return {};
    }
    for (const std::initializer_list<int> &multiples :
         {std::initializer_list<int>{1, 2, 5},
          std::initializer_list<int>{1, 2, 3, 4, 5, 6, 7, 8, 9}, std::initializer_list<int>{1, 5},
          std::initializer_list<int>{1, 3}}) {
        QList<double> ticks;
        for (int d = first; d <= last; ++d) {
            for (const int k : multiples) {
                const double v = k * std::pow(10.0, d);
                if (inside(v)) {
                    ticks.append(v);
                }
            }
        }
        if (ticks.size() >= 2 && ticks.size() <= maxTicks) {
            return ticks;
        }
    }
    return {};
}

ResultPlot::ResultPlot(std::shared_ptr<PlotOptions> options, QWidget *parent)
    : QwtPlot(parent), m_options(std::move(options))
{
    // Entries own their items; the plot must not delete them a second time.
    setAutoDelete(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setMinimumSize(100, 100);

    auto *bottomEngine = new QwtLogScaleEngine(10);
    bottomEngine->setMargins(0, 0);
    setAxisScaleEngine(xBottom, bottomEngine);
    if (auto *plotCanvas = qobject_cast<QwtPlotCanvas *>(canvas())) {
        plotCanvas->setPalette(QPalette(Qt::white));
    }
    setCanvasBackground(QBrush(Qt::white));
    // The horizontal axis ends at the canvas's right edge, without a label there: a little room
    // beyond it shows that the plot ends there and is not cut by the dock.
    setContentsMargins(0, 0, fontMetrics().averageCharWidth(), 0);
    setPlotLayout(new WholeTitleLayout);
    // The axes' backbones end at the canvas corners; no stray piece below or beside it.
    plotLayout()->setAlignCanvasToScales(true);
    setAxisFont(xBottom, QApplication::font());
    setAxisFont(yLeft, QApplication::font());

    // Only the tracker: the position under the mouse, nothing drawn while dragging.
    auto *picker =
        new QwtPlotPicker(xBottom, yLeft, QwtPicker::NoRubberBand, QwtPicker::AlwaysOn, canvas());
    picker->setTrackerPen(QPen(Qt::black));

    m_leftPanZoom = new PanZoomHelper(this, yLeft, this);
    m_leftPanZoom->setEmitAutoScale(true);
    m_bottomPanZoom = new PanZoomHelper(this, xBottom, this);
    m_bottomPanZoom->setEmitAutoScale(true);
    connect(m_leftPanZoom, &PanZoomHelper::setAutoScaleEnabled, this,
            &ResultPlot::setVerticalAutoscale);
    connect(m_bottomPanZoom, &PanZoomHelper::setAutoScaleEnabled, this,
            &ResultPlot::setHorizontalAutoscale);
}

ResultPlot::~ResultPlot() = default;

void ResultPlot::setKind(const SpectMath::SpectrumInfoPointer &kind)
{
    m_kind = kind;
    QwtText title(kind->name);
    title.setFont(QApplication::font());
    setTitle(title);

    m_quantity = plottedScale(*m_options, *kind);
    // Axis titles in the plain font of the labels: a docked plot is small, and a bold title
    // longer than its axis would wrap into pieces. A title still longer breaks before its unit.
    constexpr int kAxisTitleFlags = Qt::AlignHCenter | Qt::TextExpandTabs | Qt::TextWordWrap;
    QwtText horizontal(axisTitleText(SpectMath::distributionScaleName(m_quantity),
                                     kind->unitOf(m_quantity).toString()));
    horizontal.setFont(QApplication::font());
    horizontal.setRenderFlags(kAxisTitleFlags);
    setAxisTitle(xBottom, horizontal);
    QwtText vertical(
        axisTitleText(verticalQuantity(m_options->distributionType, m_quantity),
                      SpectMath::readableUnitText(
                          kind->concentrationUnit(m_options->verticalQuantity).toString())));
    vertical.setFont(QApplication::font());
    vertical.setRenderFlags(kAxisTitleFlags);
    setAxisTitle(yLeft, vertical);

    if (m_options->verticalScaleLog != m_verticalLogEngine) {
        if (m_options->verticalScaleLog) {
            setAxisScaleEngine(yLeft, new QwtLogScaleEngine(10));
        } else {
            setAxisScaleEngine(yLeft, new QwtLinearScaleEngine(10));
        }
        m_verticalLogEngine = m_options->verticalScaleLog;
    }
}

SpectMath::Spectrum ResultPlot::smoothed(const SpectMath::Spectrum &spectrum)
{
    const int n = static_cast<int>(spectrum.values.size());
    const auto size = static_cast<std::size_t>(n);
    if (m_options->smoothingCoef != m_smoothingCoef || m_smoothingMatrix.size1() != size ||
        m_smoothingMatrix.size2() != size) {
        m_smoothingMatrix = Inversion::smoothingMatrix(n, m_options->smoothingCoef);
        m_smoothingCoef = m_options->smoothingCoef;
    }
    return spectrum.transformed(m_smoothingMatrix, 1);
}

void ResultPlot::addSpectrum(const SpectMath::SpectrumPointer &spectrum)
{
    if (!spectrum || !spectrum->isValid()) {
        return;
    }
    Entry entry;
    entry.spectrum = spectrum;
    if (m_entries.isEmpty() && spectrum->info != m_kind) {
        setKind(spectrum->info);
    }

    const PlotOptions &options = *m_options;
    ResultVector x = toVector(spectrum->info->points(m_quantity));
    ResultVector values;
    ResultVector uncertainties;
    if (options.smoothingCoef != 0.0) {
        smoothed(*spectrum).distribution(options.distributionType, options.verticalQuantity, values,
                                         uncertainties);
    } else {
        spectrum->distribution(options.distributionType, options.verticalQuantity, values,
                               uncertainties);
    }

    const ValueRange range = distributionRange(values, uncertainties, options.verticalScaleLog,
                                               options.distributionType);
    if (std::isnan(m_vertical.max) || m_vertical.max < range.max) {
        m_vertical.max = range.max;
    }
    if (std::isnan(m_vertical.min) || m_vertical.min > range.min) {
        m_vertical.min = range.min;
    }
    if (x.size() > 2) {
        // Points may be listed falling (radius-defined points on the mobility axis): the axis
        // still runs from small to large, one direction for one quantity.
        const auto [low, high] = std::minmax(x[0], x[x.size() - 1]);
        widenMin(m_horizontal.min, low);
        widenMax(m_horizontal.max, high);
    }

    QColor color;
    if (options.uiInfo) {
        color = options.uiInfo->spectrumColors.value(spectrum->info);
    }
    if (x.size() >= 2 && x[0] > x[1]) {
        reverse(x);
        reverse(values);
        reverse(uncertainties);
    }

    if (options.distributionType == DistributionType::Fraction) {
        const auto makeHistogram = [&](bool dotted, const ResultVector &y) {
            auto histogram = std::make_shared<QwtPlotHistogram>();
            histogram->setBaseline(kHistogramBaseline);
            histogram->setStyle(QwtPlotHistogram::Outline);
            histogram->setRenderHint(QwtPlotItem::RenderAntialiased);
            histogram->setPen(itemPen(color, dotted));
            histogram->setSamples(new IntervalResultData(x, y));
            histogram->attach(this);
            histogram->show();
            return histogram;
        };
        entry.valueHistogram = makeHistogram(false, values);
        entry.uncertaintyHistogram = makeHistogram(true, uncertainties);
    } else {
        const auto makeCurve = [&](bool dotted, const ResultVector &y) {
            auto curve = std::make_shared<DiscontinuousPlotCurve>();
            curve->setRenderHint(QwtPlotItem::RenderAntialiased);
            curve->setPen(itemPen(color, dotted));
            curve->setSamples(new ResultData(x, y));
            curve->attach(this);
            curve->show();
            return curve;
        };
        entry.valueCurve = makeCurve(false, values);
        entry.uncertaintyCurve = makeCurve(true, uncertainties);
    }
    m_entries.append(entry);
    replot();
}

bool ResultPlot::applyVertical()
{
    if (!m_verticalAutoscale || std::isnan(m_vertical.min) || std::isnan(m_vertical.max)) {
        return false;
    }
    const double bottom = m_options->verticalScaleLog ? m_vertical.min * 0.1 : m_vertical.min;
    const double top = verticalAxisTop(m_vertical.min, m_vertical.max, m_options->verticalScaleLog);
    // Labels one and a half lines apart at most, so a short axis does not stack them.
    const int axisLength = axisWidget(yLeft)->height();
    const int lineHeight = QFontMetrics(axisFont(yLeft)).height();
    const int maxTicks = axisLength > 0 && lineHeight > 0
                             ? std::max(2, axisLength * 2 / (3 * lineHeight))
                             : std::numeric_limits<int>::max();
    const QList<double> ticks =
        m_options->verticalScaleLog ? shortLogAxisTicks(bottom, top, maxTicks) : QList<double>();
    if (ticks.isEmpty()) {
        // Decades (or linear steps) a line and a half apart at least: a short axis labels every
        // second or fifth decade rather than stacking "0.001" on "0.0001".
        setAxisMaxMajor(yLeft, std::min(maxTicks, kDefaultMaxMajor));
        setAxisScale(yLeft, bottom, top);
    } else {
        setAxisScaleDiv(yLeft, QwtScaleDiv(bottom, top, QList<double>(), QList<double>(), ticks));
    }
    return true;
}

bool ResultPlot::applyHorizontal()
{
    if (!m_horizontalAutoscale || std::isnan(m_horizontal.min) || std::isnan(m_horizontal.max)) {
        return false;
    }
    // A short range gets 1-2-5 ticks, so that it reads at two labelled ticks at least.
    const QList<double> ticks = shortLogAxisTicks(m_horizontal.min, m_horizontal.max);
    if (ticks.isEmpty()) {
        setAxisScale(xBottom, m_horizontal.min, m_horizontal.max);
    } else {
        setAxisScaleDiv(xBottom, QwtScaleDiv(m_horizontal.min, m_horizontal.max, QList<double>(),
                                             QList<double>(), ticks));
    }
    return true;
}

void ResultPlot::resizeEvent(QResizeEvent *event)
{
    QwtPlot::resizeEvent(event);
    // The number of labels the vertical axis has room for changes with its length.
    if (applyVertical()) {
        replot();
    }
}

void ResultPlot::rescale()
{
    const bool vertical = applyVertical();
    const bool horizontal = applyHorizontal();
    if (vertical || horizontal) {
        replot();
    }
}

void ResultPlot::setVerticalAutoscale(bool b)
{
    if (b == m_verticalAutoscale) {
        return;
    }
    m_verticalAutoscale = b;
    if (b && applyVertical()) {
        replot();
    }
}

void ResultPlot::setHorizontalAutoscale(bool b)
{
    if (b == m_horizontalAutoscale) {
        return;
    }
    m_horizontalAutoscale = b;
    if (b && applyHorizontal()) {
        replot();
    }
}

void ResultPlot::clear()
{
    m_vertical = ValueRange();
    m_horizontal = ValueRange();
    // Each item detaches itself when its last reference goes.
    m_entries.clear();
    m_kind.reset();
}

void ResultPlot::redraw()
{
    QVector<SpectMath::SpectrumPointer> spectra;
    for (const Entry &entry : qAsConst(m_entries)) {
        spectra.append(entry.spectrum);
    }
    // The old items go before the new ones are drawn.
    clear();
    for (const SpectMath::SpectrumPointer &spectrum : qAsConst(spectra)) {
        addSpectrum(spectrum);
    }
    rescale();
    replot();
}

} // namespace RecordViews

#include "moc_result_plot.cpp"
