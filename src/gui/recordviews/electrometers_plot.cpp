/*
 * Turns a record's currents into samples per channel and shows them with a noise band, optional
 * correction factors and a hover marker that names the channel. updateView() gives the record, the
 * stored factors and the correction flag to currentPlotSamples() and hands the result to three
 * plot items, through data classes that keep non-finite values out of the autoscaled bounds.
 * Factors come from a text dialog or a restored setup, and both ways end in setCoefficients().
 * When the flag or the factors in use change, the current record is shown again, so factors apply
 * to the record's own values and do not accumulate.
 */
#include "gui/recordviews/electrometers_plot.h"

#include "gui/recordviews/pan_zoom_helper.h"
#include "gui/recordviews/result_data.h"
#include "gui/recordviews/result_plot.h"
#include "data/store/record.h"
#include "data/store/tango_colors.h"
#include "data/store/ui_info.h"

#include <qwt_interval_symbol.h>
#include <qwt_plot.h>
#include <qwt_plot_curve.h>
#include <qwt_plot_intervalcurve.h>
#include <qwt_plot_layout.h>
#include <qwt_plot_marker.h>
#include <qwt_scale_engine.h>
#include <qwt_scale_map.h>
#include <qwt_series_data.h>
#include <qwt_symbol.h>

#include <QAction>
#include <QInputDialog>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace RecordViews {

namespace {

// Start value of the running minima and maxima below, and the sigma that stands for an unknown
// variance.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Saving and restoring share these keys. A setup stored under another key reads back as no
// coefficients and no correction.
const QString kCoefficientsKey = QStringLiteral("coefficients");
const QString kUseCoefficientsKey = QStringLiteral("useCoefficients");
const QString kMismatchTitle =
    QStringLiteral("<font color='darkred'>Correction not used! Vector size does not match.</font>");

// Bounds of the finite ends only, so an unbounded band never reaches an autoscaled axis. Like
// Qwt's own interval data, x holds the interval and y the value; a vertical curve swaps them.
class BandData final : public QwtArraySeriesData<QwtIntervalSample>
{
public:
    explicit BandData(const QVector<QwtIntervalSample> &samples)
        : QwtArraySeriesData<QwtIntervalSample>(samples)
    {
    }

    [[nodiscard]] QRectF boundingRect() const override
    {
        // Each range starts inverted, so a range that no sample has touched can be told by its
        // minimum exceeding its maximum.
        double valueMin = kInf, valueMax = -kInf, endMin = kInf, endMax = -kInf;
        for (const QwtIntervalSample &sample : d_samples) {
            valueMin = std::min(valueMin, sample.value);
            valueMax = std::max(valueMax, sample.value);
            // The ends are tested one by one. Bands of ±3, ±infinity and ±5 at channels 1 to 3
            // give ends from -5 to 5 and values from 1 to 3: the unbounded channel still counts
            // along the channel axis.
            for (const double end : {sample.interval.minValue(), sample.interval.maxValue()}) {
                if (std::isfinite(end)) {
                    endMin = std::min(endMin, end);
                    endMax = std::max(endMax, end);
                }
            }
        }
        // A negative width and height is Qwt's mark for no bounds, which autoscaling skips. This
        // happens with no samples and also when every band is unbounded.
        if (valueMin > valueMax || endMin > endMax) {
            return QRectF(1.0, 1.0, -1.0, -1.0);
        }
        return QRectF(QPointF(endMin, valueMin), QPointF(endMax, valueMax));
    }
};

// Draws bars whose ends lie beyond the axis at the axis ends, so an unknown noise level shows as
// a bar over the whole height instead of vanishing on infinite pixel coordinates.
class BandCurve final : public QwtPlotIntervalCurve
{
protected:
    void drawSymbols(QPainter *painter, const QwtIntervalSymbol &symbol, const QwtScaleMap &xMap,
                     const QwtScaleMap &yMap, const QRectF &, int from, int to) const override
    {
        // The map's scale bounds are in axis order, and an inverted axis has the larger one first,
        // while std::clamp needs low <= high.
        const double low = std::min(yMap.s1(), yMap.s2());
        const double high = std::max(yMap.s1(), yMap.s2());
        // On an axis from -10 to 10 an unbounded band becomes -10 to 10. NaN is passed through, so
        // that the finite test in the loop drops the bar instead of drawing it at an axis end.
        const auto clamp = [&](double y) { return std::isnan(y) ? y : std::clamp(y, low, high); };
        painter->save();
        QPen pen = symbol.pen();
        // Qt's default square cap would lengthen a bar by half the pen width beyond each end.
        pen.setCapStyle(Qt::FlatCap);
        painter->setPen(pen);
        painter->setBrush(symbol.brush());
        for (int i = from; i <= to; ++i) {
            const QwtIntervalSample s = sample(static_cast<size_t>(i));
            // The sample's value is the channel number and its interval the vertical extent, hence
            // the value goes through the x map and the ends through the y map.
            const double x = xMap.transform(s.value);
            const double y1 = yMap.transform(clamp(s.interval.minValue()));
            const double y2 = yMap.transform(clamp(s.interval.maxValue()));
            if (std::isfinite(x) && std::isfinite(y1) && std::isfinite(y2)) {
                symbol.draw(painter, Qt::Vertical, QPointF(x, y1), QPointF(x, y2));
            }
        }
        painter->restore();
    }
};

// Points with a non-finite coordinate stay out of the bounds.
class PointData final : public QwtArraySeriesData<QPointF>
{
public:
    explicit PointData(const QVector<QPointF> &samples) : QwtArraySeriesData<QPointF>(samples) {}

    [[nodiscard]] QRectF boundingRect() const override
    {
        double xMin = kInf, xMax = -kInf, yMin = kInf, yMax = -kInf;
        for (const QPointF &p : d_samples) {
            // A point counts with both coordinates or not at all: a channel with a NaN current
            // does not widen the x range either.
            if (std::isfinite(p.x()) && std::isfinite(p.y())) {
                xMin = std::min(xMin, p.x());
                xMax = std::max(xMax, p.x());
                yMin = std::min(yMin, p.y());
                yMax = std::max(yMax, p.y());
            }
        }
        // All four bounds are updated together, so testing x alone shows whether there was a
        // finite point.
        if (xMin > xMax) {
            return QRectF(1.0, 1.0, -1.0, -1.0);
        }
        return QRectF(QPointF(xMin, yMin), QPointF(xMax, yMax));
    }
};

// An axis title on one line. Qwt wraps titles to the length of their axis by default; on a
// small plot the wrapped left title widens its axis, which narrows the bottom axis, whose title
// then wraps taller and shortens the left axis again: each layout then asks for another, for
// ever, and the GUI thread never rests.
QwtText axisTitle(const QString &text)
{
    QwtText title(text);
    // Leaving out Qt::TextWordWrap is what keeps the title on one line. Titles set later have to
    // come through this function too, as setUseCorrection() does.
    title.setRenderFlags(Qt::AlignHCenter | Qt::TextExpandTabs);
    return title;
}

} // namespace

// Builds one band sample and two points per entry of the current vector, whose length alone sets
// the number of channels. The band is centred on zero, not on the current, so it shows which
// currents stand out from the noise.
CurrentPlotSamples currentPlotSamples(const Spectrometer::RecordData &data, bool useCorrection,
                                      const QVector<double> &coefficients)
{
    CurrentPlotSamples out;
    const std::size_t n = data.cur.size();
    // Factors belong to channels by position, so they are used only when there is exactly one per
    // current. With 24 currents and 10 coefficients the factor stays 1 for all channels and
    // mismatch is set.
    const bool correct = useCorrection && static_cast<std::size_t>(coefficients.size()) == n;
    out.mismatch = useCorrection && !correct;
    for (std::size_t i = 0; i < n; ++i) {
        const double factor = correct ? coefficients.at(static_cast<int>(i)) : 1.0;
        const double current = data.cur[i] * factor;
        const double raw = valueOrNan(data.rawcur, i) * factor;
        // Unknown offsets leave the band unbounded, as an unknown variance does.
        double sigma = std::sqrt(Spectrometer::measuredCurrentVariance(data, i) * factor);
        // Infinity instead of NaN makes the band reach over the whole axis height; BandCurve would
        // leave a NaN band out.
        if (std::isnan(sigma)) {
            sigma = kInf;
        }
        // Index 0 is channel 1. With a sigma of 2 there, the band sample is -4 to 4 at x = 1.
        const double x = static_cast<double>(i) + 1.0;
        out.band.append(QwtIntervalSample(x, -2.0 * sigma, 2.0 * sigma));
        out.current.append(QPointF(x, current));
        out.rawCurrent.append(QPointF(x, raw));
        // These flags stay false only if every value is NaN; updateView() then hides the whole
        // curve.
        out.anyCurrent = out.anyCurrent || !std::isnan(current);
        out.anyRawCurrent = out.anyRawCurrent || !std::isnan(raw);
    }
    return out;
}

// Reads into a local vector first, so a failure leaves the caller's coefficients untouched, and
// badPart is written only on failure. The text "1.0, 0.98 1.02" gives three numbers, but "1,5"
// gives 1 and 5, since a comma separates and is no decimal sign.
bool parseCoefficients(const QString &text, QVector<double> &coefficients, QString &badPart)
{
    static const QRegularExpression separators(QStringLiteral("[\\s,]+"));
    QVector<double> parsed;
    for (const QString &part : text.split(separators, Qt::SkipEmptyParts)) {
        bool ok = false;
        const double value = part.toDouble(&ok);
        if (!ok) {
            badPart = part;
            return false;
        }
        parsed.append(value);
    }
    coefficients = parsed;
    return true;
}

// Builds the plot and its items once; later updates only replace samples, titles and visibility.
// The items start without samples, until updateView() is called with a record that has data.
ElectrometersPlot::ElectrometersPlot(std::shared_ptr<UiInfo> uiInfo, QWidget *parent,
                                     Qt::WindowFlags flags)
    : RecordView(std::move(uiInfo), parent, flags), m_plot(new QwtPlot(this))
{
    setWindowTitle(QStringLiteral("Electrometer signal plot"));
    m_plot->setMinimumSize(100, 100);
    setWidget(m_plot);
    m_plot->setCanvasBackground(QBrush(Qt::white));
    // The mismatch notice is wider than the canvas of a docked plot.
    m_plot->setPlotLayout(new WholeTitleLayout);
    m_plot->plotLayout()->setAlignCanvasToScales(true);
    m_plot->setAxisTitle(QwtPlot::yLeft, axisTitle(QStringLiteral("Current (fA)")));
    m_plot->setAxisTitle(QwtPlot::xBottom, axisTitle(QStringLiteral("Channel number")));
    // Half a channel on each side keeps the first and last symbols inside the canvas.
    m_plot->axisScaleEngine(QwtPlot::xBottom)->setMargins(0.5, 0.5);
    m_plot->setAutoReplot(true);
    m_plot->setAxisFont(QwtPlot::yLeft, font());
    m_plot->setAxisFont(QwtPlot::xBottom, font());
    QwtText title = m_plot->title();
    title.setFont(font());
    m_plot->setTitle(title);

    m_currentCurve = new QwtPlotCurve;
    m_currentCurve->setStyle(QwtPlotCurve::NoCurve);
    // An outlined diamond of 8 pixels, while the raw current is a filled one of 5, so both stay
    // visible when they fall on the same spot. The curve owns its symbol.
    m_currentCurve->setSymbol(
        new QwtSymbol(QwtSymbol::Diamond, Qt::NoBrush, QPen(tangoSkyBlue3), QSize(8, 8)));
    m_currentCurve->setRenderHint(QwtPlotItem::RenderAntialiased);
    m_currentCurve->attach(m_plot);

    m_rawCurve = new QwtPlotCurve;
    m_rawCurve->setStyle(QwtPlotCurve::NoCurve);
    m_rawCurve->setSymbol(
        new QwtSymbol(QwtSymbol::Diamond, QBrush(tangoButter3), Qt::NoPen, QSize(5, 5)));
    m_rawCurve->setRenderHint(QwtPlotItem::RenderAntialiased);
    m_rawCurve->attach(m_plot);

    // Attached after the points but drawn beneath them, because Qwt gives interval curves a lower
    // z value than curves.
    m_band = new BandCurve;
    m_band->setStyle(QwtPlotIntervalCurve::NoCurve);
    auto *bar = new QwtIntervalSymbol(QwtIntervalSymbol::Bar);
    bar->setPen(QPen(tangoScarletRed2));
    m_band->setSymbol(bar);
    m_band->attach(m_plot);

    m_bottomPanZoom = new PanZoomHelper(m_plot, QwtPlot::xBottom, this);
    m_leftPanZoom = new PanZoomHelper(m_plot, QwtPlot::yLeft, this);

    m_marker = new QwtPlotMarker;
    m_marker->setLineStyle(QwtPlotMarker::VLine);
    m_marker->setLabelAlignment(Qt::AlignRight | Qt::AlignBottom);
    m_marker->attach(m_plot);
    m_marker->hide();

    // Without tracking, the canvas would report mouse moves only while a button is held, and the
    // hover marker would not follow the pointer.
    m_plot->canvas()->setMouseTracking(true);
    m_plot->canvas()->installEventFilter(this);

    auto *useAction = new QAction(QStringLiteral("Use correction"), this);
    useAction->setCheckable(true);
    connect(useAction, &QAction::triggered, this, &ElectrometersPlot::setUseCorrection);
    // Keeps the check mark right when the flag changes by code, as in restoreWindowSetup(). It
    // cannot loop back, since setChecked() does not emit triggered().
    connect(this, &ElectrometersPlot::useCorrectionChanged, useAction, &QAction::setChecked);
    addAction(useAction);
    auto *editAction = new QAction(QStringLiteral("Set coefficients..."), this);
    connect(editAction, &QAction::triggered, this, &ElectrometersPlot::showEditCoefficients);
    addAction(editAction);
    // With this policy the widget's own actions form its context menu, so an addAction() call is
    // enough to extend it.
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

QString ElectrometersPlot::settingsKey() const
{
    return QStringLiteral("electrometersplot");
}

void ElectrometersPlot::updateSetup()
{
    const auto metadata = uiInfo() ? uiInfo()->description.metadata : nullptr;
    // Without metadata the list is empty, and eventFilter() then finds no channel to mark.
    m_names = metadata ? metadata->electrometerNames : QVector<QString>();
}

void ElectrometersPlot::updateView(std::shared_ptr<Record> record)
{
    // The old samples stay in the hidden items; hidden items take no part in drawing or
    // autoscaling.
    if (!record || !record->data) {
        m_band->hide();
        m_currentCurve->hide();
        m_rawCurve->hide();
        return;
    }
    const CurrentPlotSamples samples =
        currentPlotSamples(*record->data, m_useCorrection, m_coefficients);
    // The title is written only while correcting. Without correction there can be no mismatch, and
    // setUseCorrection() has cleared the title on switching off.
    if (m_useCorrection) {
        m_plot->setTitle(samples.mismatch ? kMismatchTitle : QString());
    }
    // Each item takes ownership of its data object and deletes the former one. Passing the bare
    // vectors would install Qwt's own data classes, whose bounds do not leave out the unbounded
    // bands.
    m_band->setSamples(new BandData(samples.band));
    m_currentCurve->setSamples(new PointData(samples.current));
    m_rawCurve->setSamples(new PointData(samples.rawCurrent));
    m_band->show();
    m_currentCurve->setVisible(samples.anyCurrent);
    m_rawCurve->setVisible(samples.anyRawCurrent);
}

void ElectrometersPlot::setUseCorrection(bool b)
{
    // An unchanged flag neither redraws nor emits the signal.
    if (b == m_useCorrection) {
        return;
    }
    // Set before the record is shown again, because updateView() reads the flag to choose the
    // factors.
    m_useCorrection = b;
    showRecord(record());
    if (b) {
        m_plot->setAxisTitle(QwtPlot::yLeft,
                             axisTitle(QStringLiteral("<b>Corrected current</b> (fA)")));
    } else {
        m_plot->setAxisTitle(QwtPlot::yLeft, axisTitle(QStringLiteral("Current (fA)")));
        // Removes a mismatch notice, which updateView() no longer touches once the flag is off.
        m_plot->setTitle(QString());
    }
    emit useCorrectionChanged(b);
}

void ElectrometersPlot::setCoefficients(const QVector<double> &coefficients)
{
    m_coefficients = coefficients;
    // While correction is off every factor is 1, so new coefficients change nothing in the picture
    // and are just kept.
    if (m_useCorrection) {
        showRecord(record());
    }
}

// Asks until the text parses or the user cancels; cancelling leaves the coefficients as they were.
// An empty text is accepted and clears them.
void ElectrometersPlot::showEditCoefficients()
{
    QStringList texts;
    for (const double c : qAsConst(m_coefficients)) {
        // Six significant digits: 1.2345678 is offered as 1.23457, and accepting the dialog stores
        // what the text says.
        texts.append(QString::number(c, 'g', 6));
    }
    QString text = texts.join(QLatin1Char(' '));
    QString label = QStringLiteral("Correction coefficients:");
    for (;;) {
        bool ok = false;
        const QString answer = QInputDialog::getText(
            this, QStringLiteral("Correction coefficients"), label, QLineEdit::Normal, text, &ok);
        if (!ok) {
            return;
        }
        QVector<double> parsed;
        QString badPart;
        if (parseCoefficients(answer, parsed, badPart)) {
            setCoefficients(parsed);
            return;
        }
        label = QStringLiteral(
                    "<b>\"%1\" is not a number. Please fix!</b> <br>Correction coefficients:")
                    .arg(badPart);
        // The next round starts from the rejected text, so only the bad part needs retyping.
        text = answer;
    }
}

bool ElectrometersPlot::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_plot->canvas()) {
        if (event->type() == QEvent::MouseMove) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const double x = m_plot->invTransform(QwtPlot::xBottom, mouse->pos().x());
            // Rounds to the nearest channel and turns it into an index: x = 2.4 gives floor(1.9) =
            // 1, the channel drawn at 2, and x = 2.6 gives index 2. Just left of the first
            // channel's range, x = 0.4 gives -1.
            const double k = std::floor(x - 1.0 + 0.5);
            // The range is tested on the double, before the conversion to int, so values far
            // outside the axis are not converted.
            if (k >= 0 && k < m_names.size()) {
                const int channel = static_cast<int>(k);
                m_marker->setXValue(channel + 1);
                m_marker->setLabel(QwtText(m_names.at(channel)));
                m_marker->show();
            } else {
                m_marker->hide();
            }
        } else if (event->type() == QEvent::Leave) {
            m_marker->hide();
        }
    }
    // The event is not consumed here, as the marker only follows the mouse.
    return RecordView::eventFilter(watched, event);
}

QVariant ElectrometersPlot::saveWindowSetup() const
{
    QVariantList coefficients;
    for (const double c : m_coefficients) {
        // Stored as text with six significant digits, like the text offered in the dialog.
        coefficients.append(QString::number(c, 'g', 6));
    }
    return QVariantMap{{kCoefficientsKey, coefficients}, {kUseCoefficientsKey, m_useCorrection}};
}

void ElectrometersPlot::restoreWindowSetup(const QVariant &setup)
{
    const QVariantMap map = setup.toMap();
    QVector<double> coefficients;
    for (const QVariant &entry : map.value(kCoefficientsKey).toList()) {
        bool ok = false;
        const double value = entry.toDouble(&ok);
        if (!ok) {
            // One unreadable entry discards the whole list, since skipping it would move the later
            // factors to the wrong channels.
            coefficients.clear();
            break;
        }
        coefficients.append(value);
    }
    // Coefficients come before the flag, so that switching correction on already works with the
    // restored factors. A setup without the flag switches correction off.
    setCoefficients(coefficients);
    setUseCorrection(map.value(kUseCoefficientsKey, false).toBool());
}

} // namespace RecordViews

#include "moc_electrometers_plot.cpp"
