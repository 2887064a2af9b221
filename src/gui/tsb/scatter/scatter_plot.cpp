/*
 * Draws one value per record as markers over the time axis, with the cursor lines and the current
 * record painted on top. Settings, pens, curves and cached columns are gathered in m_source, which
 * is handed to the current ScatterKind for drawing, labelling and measuring. The setters and
 * reloadSetup bring the derived parts of m_source in step before they ask for a redraw, and the
 * store's signals are passed on to the kind. drawRange paints a strip of columns, while
 * drawOverlay adds what changes with the cursor or the current record.
 */
#include "gui/tsb/scatter/scatter_plot.h"

#include "gui/tsb/core/vector_state.h"
#include "gui/tsb/scatter/scatter_markers.h"

#include "data/store/ui_info.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <deque>

namespace Tsb {

ScatterPlot::ScatterPlot(QWidget *parent) : Plot(parent)
{
    // The same two pixels by which drawRange and visibleValueRange widen their span, and by which
    // a label's record may lie outside the plot.
    setRecordMargin(2);
    m_labelText.setTextFormat(Qt::RichText);
    // No fixed width: drawOverlay places the label by its natural size.
    m_labelText.setTextWidth(-1);
    QTextOption option;
    option.setAlignment(Qt::AlignRight);
    m_labelText.setTextOption(option);
}

void ScatterPlot::setUiInfo(std::shared_ptr<UiInfo> uiInfo)
{
    // Must come before the move below, which drops the pointer to the old object. Others may share
    // that object and keep it alive, so its signals would still arrive here.
    if (m_source.uiInfo) {
        disconnect(m_source.uiInfo.get(), nullptr, this, nullptr);
    }
    m_source.uiInfo = std::move(uiInfo);
    if (m_source.uiInfo) {
        connect(m_source.uiInfo.get(), &UiInfo::configUpdated, this, &ScatterPlot::reloadSetup);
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
    // Looked up before the settings are moved from. Kinds are compared by address, which works
    // because scatterKind returns a reference to a lasting object for a type.
    const ScatterKind &kind = scatterKind(settings.type);
    m_source.settings = std::move(settings);
    if (&kind != m_kind) {
        // A kind keeps its column only while it is shown.
        m_source.variablePoints.clear();
        m_source.fractionPoints.clear();
        m_kind = &kind;
    }
    updateParameterIndex();
    // The curve weights are computed from the settings, so a change within the same kind needs new
    // curves too.
    if (m_kind->usesCurves()) {
        rebuildCurves();
    }
    requestFullRedraw();
}

void ScatterPlot::reloadSetup()
{
    m_source.opmodePens.clear();
    m_source.lightOpmodePens.clear();
    m_parameterNames.clear();
    const std::shared_ptr<UiInfo> &uiInfo = m_source.uiInfo;
    if (!uiInfo) {
        return;
    }
    for (const QColor &c : uiInfo->opmodeColors) {
        QPen pen(c, 1);
        pen.setJoinStyle(Qt::MiterJoin);
        m_source.opmodePens.append(pen);
        // Halfway towards white, staying in range without a clamp: 0 becomes 127, 100 becomes 177
        // and 255 becomes 254.
        QPen light(QColor(static_cast<int>(c.red() * 0.5 + 127),
                          static_cast<int>(c.green() * 0.5 + 127),
                          static_cast<int>(c.blue() * 0.5 + 127), 255),
                   1);
        light.setJoinStyle(Qt::MiterJoin);
        m_source.lightOpmodePens.append(light);
    }
    if (const auto &metadata = uiInfo->description.metadata) {
        for (const auto &parameter : metadata->parameters) {
            // A null parameter still takes a place, so that an index into this list is also an
            // index into metadata->parameters.
            m_parameterNames.append(parameter ? parameter->name : QString());
        }
    }
    // Needs the names filled in above.
    updateParameterIndex();
    rebuildCurves();
    requestFullRedraw();
}

void ScatterPlot::updateParameterIndex()
{
    // Becomes -1 when the setup has no parameter of that name.
    m_source.parameterIndex = m_parameterNames.indexOf(m_source.settings.parameterName);
}

// Builds a curve for each visible spectrum kind, with weights from the current ScatterKind. The
// map is keyed by the address of the spectrum's description, so it has to be rebuilt when the
// UiInfo is replaced or reconfigured.
void ScatterPlot::rebuildCurves()
{
    m_source.clearCurves();
    const std::shared_ptr<UiInfo> &uiInfo = m_source.uiInfo;
    if (!uiInfo) {
        return;
    }
    for (const auto &kind : uiInfo->description.spectra) {
        if (!kind || !m_source.settings.visibleSpectra.contains(kind->hash)) {
            continue;
        }
        SpectrumCurve curve;
        curve.weights = m_kind->weightsFor(m_source.settings, *kind);
        const QColor colour = uiInfo->spectrumColors.value(kind);
        curve.pen = QPen(colour);
        // Two digits with a leading zero, as an HTML colour needs: 5 gives 05 and 255 gives ff.
        const auto hex = [](int c) { return QStringLiteral("%1").arg(c, 2, 16, QLatin1Char('0')); };
        // This form of arg replaces its markers in one pass, so passing "%5" for %5 leaves that
        // marker in the result for a later arg call. A red curve gives "<font
        // color='#ff0000'>title:</font> %5".
        curve.labelFormat = QStringLiteral("<font color='#%1%2%3'>%4:</font> %5")
                                .arg(hex(colour.red()), hex(colour.green()), hex(colour.blue()),
                                     uiInfo->spectrumTitle(kind), QStringLiteral("%5"));
        m_source.curves.insert(kind.get(), curve);
    }
    m_source.takeCurveList();
}

std::optional<ScatterAxes> ScatterPlot::axes(int height) const
{
    const TimeScale &ts = timeScale();
    if (!ts.isValid() || !m_scale.valid) {
        return std::nullopt;
    }
    ScatterAxes a;
    a.originUs = microsSinceEpoch(ts.origin);
    a.ticksPerPixel = static_cast<double>(ts.ticksPerPixel);
    a.originPixel = static_cast<double>(ts.originPixel);
    a.height = height;
    a.value = m_scale.value;
    a.valuePerPixel = m_scale.valuePerPixel;
    a.pixel = m_scale.pixel;
    return a;
}

// The column of the record's middle time, as a fraction of a pixel. With 1,000,000 microseconds
// per pixel and the origin at pixel 100, a record 60 s after the origin lies at 160.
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
    // The columns describe records of the previous store.
    m_source.variablePoints.clear();
    m_source.fractionPoints.clear();
    // Connected after the base class, whose connections to the old store it also dropped.
    if (Datastore *store = this->datastore()) {
        // The handlers read m_kind when the signal arrives, so a change of kind needs no
        // reconnecting.
        connect(store, &Datastore::updated, this,
                [this](int index, std::shared_ptr<Record> record, int flags) {
                    m_kind->updated(m_source, this->datastore(), index, record, flags);
                });
        connect(store, &Datastore::recordsUpdated, this,
                [this](const QVector<int> &indices, int flags) {
                    m_kind->updated(m_source, this->datastore(), indices, flags);
                });
        connect(store, &Datastore::removed, this, [this](int index, std::shared_ptr<Record>) {
            m_kind->removed(m_source, this->datastore(), index);
        });
    }
}

void ScatterPlot::drawRange(QPainter *painter, int x0, int x1)
{
    // Painted before the early returns, so that a strip without a store or valid scales still gets
    // its background.
    drawBackground(painter, x0, x1);
    Datastore *store = datastore();
    if (!store) {
        return;
    }
    const TimeScale &ts = timeScale();
    const RecordIterator begin = store->records.cbegin();
    const RecordIterator end = store->records.cend();
    // Two pixels wider than the strip on both sides, because the marker of a record just outside
    // can reach into it.
    const RecordIterator first = firstRecordEndingAtOrAfter(begin, end, ts.timeAt(x0 - 2));
    const RecordIterator last = firstRecordBeginningAtOrAfter(first, end, ts.timeAt(x1 + 2));
    const int h = contentsRect().height();
    const std::optional<ScatterAxes> a = axes(h);
    if (!a) {
        return;
    }
    settleVectorState();
    ScatterMarkers markers(painter, h, false, x0, x1);
    m_kind->drawRange(markers, *a, m_source, *store, static_cast<std::size_t>(first - begin),
                      static_cast<std::size_t>(last - begin));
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
    // The cursor lines above use widget coordinates; the record and its label are placed from the
    // corner of the contents. The restore at the end undoes the shift.
    painter->translate(contentsRect().topLeft());
    const int h = contentsRect().height();
    ScatterMarkers markers(painter, h, true, 0, 0);
    if (const std::optional<ScatterAxes> a = axes(h)) {
        settleVectorState();
        // The record alone, as a range of one.
        std::deque<RecordPointer> one{current};
        m_kind->drawRecords(markers, *a, m_source, one.cbegin(), one.cend());
    }
    if (m_source.settings.datalabels) {
        const double x = recordX(*current);
        const int w = contentsRect().width();
        const auto [text, anchor] = m_kind->labelFor(m_source, m_scale, *current);
        if (x >= -2 && x <= w + 2 && !text.isEmpty()) {
            m_labelText.setText(text);
            // Prepared with the painter's font before the size is read, so that the box fits the
            // text as drawn.
            m_labelText.prepare(QTransform(), painter->font());
            const QSizeF size = m_labelText.size();
            const double tw = size.width();
            const double th = size.height();
            // Eight pixels left of the point, but inside a margin of 4. With w 400 and tw 60, x
            // 300 gives 232, x 398 gives 330, and x 30 would give -38 and is held at 4.
            const int left =
                std::max(4, std::min(clampedInt<int>(w - 4 - tw), clampedInt<int>(x - tw - 8)));
            // The anchor is a height above the bottom edge on which the label is centred. With h
            // 100 and th 16, an anchor of 40 gives 52, while an anchor of 2 would give 90 and is
            // held at 80.
            const int top = m_kind->labelAtBottom()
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

// Repeats the setting, record and margin tests of drawOverlay, so a change to when the label is
// drawn belongs in both.
QString ScatterPlot::currentLabelText() const
{
    const std::shared_ptr<Record> &current = currentRecord();
    if (!m_source.settings.datalabels || !current || !current->head || !timeScale().isValid() ||
        !m_scale.valid) {
        return {};
    }
    const double x = recordX(*current);
    if (x < -2 || x > contentsRect().width() + 2) {
        return {};
    }
    return m_kind->labelFor(m_source, m_scale, *current).first;
}

std::pair<double, double> ScatterPlot::visibleValueRange() const
{
    Datastore *store = datastore();
    if (!store) {
        return {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};
    }
    const TimeScale &ts = timeScale();
    // The span is half open: if the searches give 9 and 25, records 10 to 24 are taken. A result
    // of -1 here gives 0, the first record.
    const int first = store->indexAtOrBefore(ts.timeAt(-2)) + 1;
    const int end = store->indexAtOrAfter(ts.timeAt(contentsRect().width() + 2));
    ScatterValueRange range;
    // Negative indices are raised to 0 before the cast, which would otherwise turn them into huge
    // unsigned numbers.
    m_kind->takeValues(m_source, *store, static_cast<std::size_t>(std::max(first, 0)),
                       std::min(static_cast<std::size_t>(std::max(end, 0)), store->records.size()),
                       range);
    return {range.lo, range.hi};
}

PixelInterval ScatterPlot::dirtyRange(int, const std::shared_ptr<Record> &record, int flags)
{
    // The kind judges the flags first, so a change it does not draw costs no pixel computation.
    return m_kind->redrawsFor(flags) ? recordPixelRange(record) : PixelInterval();
}

PixelInterval ScatterPlot::batchDirtyRange(const QVector<int> &indices, int flags)
{
    return m_kind->redrawsFor(flags) ? recordsPixelHull(indices) : PixelInterval();
}

void ScatterPlot::mouseMoveEvent(QMouseEvent *event)
{
    Plot::mouseMoveEvent(event);
    // After the base class has handled the move, so that the repaint draws the cursor lines from
    // the state it leaves.
    update();
}

void ScatterPlot::leaveEvent(QEvent *event)
{
    Plot::leaveEvent(event);
    update();
}

} // namespace Tsb

#include "moc_scatter_plot.cpp"
