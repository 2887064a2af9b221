/*
 * Paints a vertical value axis with its title, ticks and cursor read-out, and lets the user pan
 * and zoom it. The axis is held twice, as a value range and as a scale of values per pixel counted
 * upwards from the bottom of the contents; setting one derives the other, and a flag stops the
 * derivation from running back. Changes mark a cached pixmap dirty, which the next paint renders
 * again. Tick labels and the cursor are painted over the cache, so moving the cursor does not
 * render it anew. On a resize the range stays and the scale is recomputed.
 */
#include "gui/tsb/vertical_scale_widget.h"

#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScreen>
#include <QTextLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace Tsb {

namespace {

// A scale that draws: finite, with values changing along the axis. Values may fall upwards (a
// mobility axis, where particle size grows upwards).
bool isDrawable(const ValueScale &scale)
{
    // An invalid scale passes as well, since that is how a caller takes the range away through
    // setScale.
    return !scale.valid || (scale.isFinite() && scale.valuePerPixel != 0.0);
}

// The label is wrapped into the left 70 % of the contents, less its 5 px inset; the tick labels
// keep the rest.
int labelColumnWidth(int contentsWidth)
{
    // Truncated: 101 px of contents give 65.7, so a column of 65 px. minimumSizeHint,
    // readableHeight and renderCache share this so that they agree on where the label wraps.
    return static_cast<int>(contentsWidth * 0.7 - 5);
}

// A word wider than this many average characters is cut rather than squeezing every plot of the
// browser.
constexpr int kMaxWholeWordChars = 24;

// The lines of a label that QPainter::drawText wrapped into `column` px and drew within `drawn`:
// each as wide as its own text (and 2 px for glyphs reaching past their advance), the rows of
// `drawn` shared out among them.
std::vector<QRect> labelLines(const QString &label, const QFont &font, int column,
                              const QRect &drawn)
{
    QString text = label;
    // QTextLayout does not break lines at a newline character, only at the Unicode line separator.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<int> widths;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(column);
        widths.push_back(static_cast<int>(std::ceil(line.naturalTextWidth())) + 2);
    }
    layout.endLayout();
    std::vector<QRect> lines;
    const int n = static_cast<int>(widths.size());
    for (int i = 0; i < n && !drawn.isEmpty(); ++i) {
        // Multiplying before dividing leaves no gap between the lines: 40 rows for three lines
        // give the tops 0, 13 and 26 and the end 40.
        const int top = drawn.top() + drawn.height() * i / n;
        const int bottom = drawn.top() + drawn.height() * (i + 1) / n;
        lines.emplace_back(drawn.left(), top,
                           std::min(widths[static_cast<std::size_t>(i)], drawn.width() + 2),
                           bottom - top);
    }
    return lines;
}

} // namespace

VerticalScaleWidget::VerticalScaleWidget(QWidget *parent) : QFrame(parent)
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    m_lineHeight = fontMetrics().height();
    QColor brush = palette().color(QPalette::Window);
    brush.setAlphaF(0.8);
    m_cursorBrush = QBrush(brush);
    setReadOnly(false);
    // NaN equals neither end of the range set next, so setMinMax cannot take that range for the
    // present one and return early.
    m_minimum = std::nan("");
    m_maximum = std::nan("");
    setMinMax(0.0, 100.0);
}

QSize VerticalScaleWidget::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(QStringLiteral("0.000000")) + 10, 2 * m_lineHeight};
}

QSize VerticalScaleWidget::minimumSizeHint() const
{
    // Text is laid out at fractional advances: a word rounded down to whole pixels would wrap.
    const QFontMetricsF metrics(font());
    const int maxWord = kMaxWholeWordChars * fontMetrics().averageCharWidth();
    int widestWord = 0;
    static const QRegularExpression kSpaces(QStringLiteral("\\s+"));
    for (const QString &word : m_label.split(kSpaces, Qt::SkipEmptyParts)) {
        const int advance = static_cast<int>(std::ceil(metrics.horizontalAdvance(word)));
        widestWord = std::max(widestWord, std::min(maxWord, advance));
    }
    int contents = m_icon.isNull() ? 0 : 5 + m_icon.width();
    if (widestWord > 0) {
        // Inverts labelColumnWidth: a word of 40 px needs (40 + 5) / 0.7, rounded up to 65 px. The
        // frame is added only at the end, because the column is a share of the contents alone.
        contents = std::max(contents, static_cast<int>(std::ceil((widestWord + 5) / 0.7)));
        // The column is truncated to whole pixels.
        while (labelColumnWidth(contents) < widestWord) {
            ++contents;
        }
    }
    const int frame = 2 * frameWidth();
    return {contents + frame, frame};
}

int VerticalScaleWidget::readableHeight() const
{
    const int frame = 2 * frameWidth();
    // Before the layout has run, the widget may be narrower than it is going to be, and the label
    // would seem to wrap into more lines.
    const int contentsWidth = std::max(width(), minimumSizeHint().width()) - frame;
    // As renderCache lays them out: the icon, the wrapped label, a margin under it.
    int label = m_icon.isNull() ? 5 : m_icon.height() + 9;
    if (!m_label.isEmpty()) {
        label += fontMetrics()
                     .boundingRect(QRect(0, 0, labelColumnWidth(contentsWidth), 10'000),
                                   Qt::TextWordWrap, m_label)
                     .height();
    }
    label += 5;
    // At least three text lines, even for a short or missing label.
    int contents = std::max(label, 3 * m_lineHeight);
    // A little more where that gives the axis a third labelled tick.
    if (m_rangeValid && m_minimum != m_maximum) {
        // Each height is tried with the scale the present range would have there, and the first
        // one with three labels wins. With a line height of 15 px the search runs from 45 to 60; a
        // label already higher than 60 skips it, and without a hit the height stays as it was.
        for (int h = contents; h <= 4 * m_lineHeight; ++h) {
            const ValueScale scale(m_minimum, (m_maximum - m_minimum) / h, 0);
            const std::vector<ScaleTick> ticks =
                m_appearLog ? logTicks(scale, m_minimum, m_maximum, h, m_lineHeight)
                            : linearTicks(scale, m_minimum, m_maximum, h, m_lineHeight);
            if (placeScaleLabels(ticks, h, m_lineHeight, QString(), QString()).size() >= 3) {
                contents = h;
                break;
            }
        }
    }
    return contents + frame;
}

void VerticalScaleWidget::setScale(ValueScale scale)
{
    setScale(scale, true);
}

// updateMinMax is false when the scale was itself derived from the range, which then keeps its
// exact ends instead of taking them back rounded. A scale that cannot be drawn is dropped and the
// present one stays.
void VerticalScaleWidget::setScale(ValueScale scale, bool updateMinMax)
{
    if (!isDrawable(scale)) {
        return;
    }
    if (scale.valid == m_rangeValid && scale == m_scale) {
        return;
    }
    m_scale = scale;
    if (updateMinMax) {
        // Must precede minMaxFromScale, which does nothing without a valid range. Taking the range
        // away thus leaves the old end values in place. With updateMinMax set, minMaxChanged goes
        // out before scaleChanged.
        m_rangeValid = scale.valid;
        minMaxFromScale();
    }
    emit scaleChanged(m_scale);
    markDirty();
}

void VerticalScaleWidget::setMinMax(double min, double max)
{
    setMinMax(min, max, true);
}

// NaN at either end means no range. Infinite or equal ends are refused, but min may exceed max,
// for an axis whose values fall upwards.
void VerticalScaleWidget::setMinMax(double min, double max, bool updateScale)
{
    const bool valid = !std::isnan(min) && !std::isnan(max);
    if (valid && (!std::isfinite(min) || !std::isfinite(max) || min == max)) {
        return;
    }
    // NaN differs from itself, so a plain comparison would see a change each time an absent range
    // is set again.
    const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    if (valid == m_rangeValid && same(min, m_minimum) && same(max, m_maximum)) {
        return;
    }
    m_minimum = min;
    m_maximum = max;
    if (updateScale) {
        // Set before the scale is derived, as scaleFromMinMax returns at once without a valid
        // range. The old scale then stays, and renderCache leaves out the ticks because of this
        // flag.
        m_rangeValid = valid;
        scaleFromMinMax();
    }
    emit minMaxChanged(m_minimum, m_maximum);
    markDirty();
}

void VerticalScaleWidget::scaleFromMinMax()
{
    if (!m_rangeValid) {
        return;
    }
    const int h = contentsRect().height();
    // Pixel 0 at the bottom holds the minimum: 0 to 100 over 200 px gives 0.5 per pixel. Without
    // height there is nothing to divide by; the range is kept, and the next resize derives the
    // scale from it.
    setScale(h > 0 ? ValueScale(m_minimum, (m_maximum - m_minimum) / h, 0) : ValueScale(), false);
}

void VerticalScaleWidget::minMaxFromScale()
{
    if (!m_rangeValid) {
        return;
    }
    const int h = contentsRect().height();
    // The reverse of scaleFromMinMax: 0 at pixel 0 with 0.5 per pixel over 200 px gives the ends 0
    // and 100.
    const double low = m_scale.valueAt(0);
    const double high = m_scale.valueAt(h);
    if (!std::isnan(m_minimum) && !std::isnan(m_maximum) && low == m_minimum && high == m_maximum) {
        return;
    }
    m_minimum = low;
    m_maximum = high;
    emit minMaxChanged(m_minimum, m_maximum);
    markDirty();
}

void VerticalScaleWidget::setLabel(QString label)
{
    m_label = label;
    setToolTip(label);
    markDirty();
    // The minimum width depends on the widest word, so the layout has to ask for it again.
    updateGeometry();
}

void VerticalScaleWidget::setAppearLog(bool b)
{
    if (b == m_appearLog) {
        return;
    }
    m_appearLog = b;
    renderCache();
}

void VerticalScaleWidget::setReadOnly(bool b)
{
    if (b == m_readOnly) {
        return;
    }
    m_readOnly = b;
    if (b) {
        setCursor(Qt::ArrowCursor);
        setStatusTip(QString());
    } else {
        setCursor(Qt::OpenHandCursor);
        setStatusTip(tr("Click and drag vertically to pan, horizontally to zoom. Double click to "
                        "autoscale."));
    }
}

void VerticalScaleWidget::showCursor(bool on, int y)
{
    // While the cursor is off its position does not matter, so repeated calls to hide it cost no
    // repaint.
    if (on == m_cursorOn && (!on || y == m_cursorY)) {
        return;
    }
    m_cursorOn = on;
    m_cursorY = y;
    // Painted at once rather than queued, so that the line keeps up with the pointer.
    repaint();
}

void VerticalScaleWidget::setIcon(QPixmap icon)
{
    m_icon = icon;
    markDirty();
    updateGeometry();
}

// Only notes the need; paintEvent renders, so several changes before one paint cost a single
// rendering.
void VerticalScaleWidget::markDirty()
{
    m_cacheDirty = true;
    update();
}

void VerticalScaleWidget::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    // The range is what a resize preserves, so the values per pixel follow the new height.
    scaleFromMinMax();
    markDirty();
}

void VerticalScaleWidget::renderCache()
{
    m_cacheDirty = false;
    // Emptied before the early returns, so that an axis without size or scale keeps no labels or
    // title areas from its previous state.
    m_labels.clear();
    m_titleParts.clear();
    const QSize size = contentsRect().size();
    if (m_cache.isNull() || m_cache.size() != size) {
        m_cache = QPixmap(size);
    }
    if (size.isEmpty()) {
        return;
    }
    m_cache.fill(Qt::transparent);
    if (!m_scale.valid) {
        return;
    }
    QPainter painter(&m_cache);
    const int w = m_cache.width();
    const int h = m_cache.height();
    int y0 = 5;
    if (!m_icon.isNull()) {
        painter.drawPixmap(5, 5, m_icon);
        m_titleParts.emplace_back(QPoint(5, 5), m_icon.size());
        // 5 px above the icon and 4 below: an icon 16 px high puts the label at 25.
        y0 = m_icon.height() + 9;
    }
    if (!m_label.isEmpty()) {
        painter.setPen(palette().color(QPalette::Dark));
        QRect drawn;
        painter.drawText(QRect(5, y0, labelColumnWidth(w), h - 5), Qt::TextWordWrap, m_label,
                         &drawn);
        for (const QRect &line : labelLines(m_label, font(), labelColumnWidth(w), drawn)) {
            // paintEvent tests these areas against the cursor's band, so parts cut off by the
            // pixmap must not count.
            m_titleParts.push_back(line.intersected(QRect(0, 0, w, h)));
        }
    }
    // Without a range the icon and the label are still shown, only the ticks and values are left
    // out.
    if (!m_rangeValid) {
        return;
    }
    const std::vector<ScaleTick> ticks =
        m_appearLog ? logTicks(m_scale, m_minimum, m_maximum, h, m_lineHeight)
                    : linearTicks(m_scale, m_minimum, m_maximum, h, m_lineHeight);
    for (const ScaleTick &tick : ticks) {
        painter.setPen(tick.minor ? Qt::gray : Qt::black);
        painter.drawLine(w - 4, tick.y, w, tick.y);
    }
    // The values at the ends, for an axis too short for two labelled ticks.
    const auto endText = [&](int row) {
        // row counts from the top and the scale from the bottom: row 0 reads the upper end, row h
        // the lower one. A logarithmic axis holds exponents, so a value of 3 is shown as 1e+03.
        const double v = m_scale.valueAt(h - row);
        return m_appearLog ? QString::number(std::pow(10.0, v), 'g', 2)
                           : cursorText(m_scale, v, false);
    };
    // Painted with the cursor, which replaces the labels it would cover.
    m_labels = placeScaleLabels(ticks, h, m_lineHeight, endText(0), endText(h));
}

void VerticalScaleWidget::paintEvent(QPaintEvent *)
{
    const QRect r = contentsRect();
    if (m_cacheDirty || m_cache.size() != r.size()) {
        renderCache();
    }
    QPainter painter(this);
    drawFrame(&painter);
    painter.drawPixmap(r.topLeft(), m_cache);
    const bool cursor = m_cursorOn && m_scale.valid;
    const QString readout = cursor ? readoutText() : QString();
    // Placed before the labels are drawn, because the labels under the band are left out. The band
    // is in widget coordinates, the labels count from the top of the contents.
    const QRect band = cursor ? readoutPlace(readout) : QRect();
    painter.setPen(Qt::black);
    for (const PlacedLabel &label :
         cursor ? labelsBesideBand(m_labels, m_lineHeight, band.top() - r.top(),
                                   band.bottom() + 1 - r.top())
                : m_labels) {
        painter.drawText(QRect(r.left(), r.top() + label.top, r.width() - 6, m_lineHeight),
                         Qt::AlignRight | Qt::AlignTop, label.text);
    }
    if (!cursor) {
        return;
    }
    // Over the title the band is opaque: no half-covered title line shows through the value.
    const bool overTitle =
        std::any_of(m_titleParts.cbegin(), m_titleParts.cend(), [&](const QRect &part) {
            return part.translated(r.topLeft()).intersects(band);
        });
    // rgb() drops the alpha of the translucent brush, which makes the band opaque.
    painter.fillRect(band, overTitle ? QBrush(m_cursorBrush.color().rgb()) : m_cursorBrush);
    painter.setPen(Qt::black);
    painter.drawLine(r.right(), m_cursorY, r.right() - 3, m_cursorY);
    painter.drawText(QRect(r.left(), band.top() + 2, r.width() - 6, m_lineHeight),
                     Qt::AlignRight | Qt::AlignTop, readout);
}

QString VerticalScaleWidget::readoutText() const
{
    // The cursor's row counts downwards in the widget, the scale upwards from the bottom of the
    // contents.
    return cursorText(m_scale, m_scale.valueAt(contentsRect().bottom() - m_cursorY), m_appearLog);
}

QRect VerticalScaleWidget::readoutPlace(const QString &readout) const
{
    const QRect r = contentsRect();
    // Right-aligned 6 px from the edge, as the tick labels, with a margin on its left.
    const QSize size(fontMetrics().horizontalAdvance(readout) + 10, m_lineHeight + 4);
    // The extra 4 px of height leave 2 px above and below the text, which paintEvent draws 2 px
    // under the top of the band.
    return readoutBand(r.width(), r.height(), m_cursorY - r.top(), size).translated(r.topLeft());
}

QRect VerticalScaleWidget::cursorReadout() const
{
    if (!m_cursorOn || !m_scale.valid) {
        return {};
    }
    return readoutPlace(readoutText());
}

void VerticalScaleWidget::mousePressEvent(QMouseEvent *event)
{
    // An invalid scale has no numbers to anchor a drag on.
    if (m_readOnly || !m_scale.valid) {
        QFrame::mousePressEvent(event);
        return;
    }
    if (event->button() != Qt::LeftButton || m_dragging) {
        return;
    }
    m_pressX = event->x();
    m_pressY = event->y();
    const QRect r = contentsRect();
    const double b = r.top() + r.height() - m_pressY;
    // The same axis anchored at the pressed value. With 0 to 100 over 200 px and contents starting
    // at y 2, a press at y 52 lies 150 px up, at value 75.
    m_dragStartScale = ValueScale(m_scale.valueAt(b), m_scale.valuePerPixel, b);
    m_dragging = true;
    setCursor(Qt::ClosedHandCursor);
}

void VerticalScaleWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (m_readOnly || !m_dragging) {
        QFrame::mouseMoveEvent(event);
        return;
    }
    const QPoint global = event->globalPos();
    QPoint jump;
    if (const QScreen *screen = QGuiApplication::screenAt(global)) {
        const QRect g = screen->geometry();
        // A later match replaces an earlier one, so in a corner only the vertical jump is made.
        // Landing 10 px short of the full size avoids the opposite zone: on a screen 1920 px wide,
        // 1917 goes to 7.
        if (global.x() < g.x() + 5) {
            jump = QPoint(g.width() - 10, 0);
        }
        if (global.x() > g.x() + g.width() - 5) {
            jump = QPoint(10 - g.width(), 0);
        }
        if (global.y() < g.y() + 5) {
            jump = QPoint(0, g.height() - 10);
        }
        if (global.y() > g.y() + g.height() - 5) {
            jump = QPoint(0, 10 - g.height());
        }
    }
    // Taken before the press point moves with the jump, since the event still has the old
    // position; the shift then keeps the next distances continuous.
    const int dx = event->x() - m_pressX;
    const int dy = event->y() - m_pressY;
    if (!jump.isNull()) {
        m_pressX += jump.x();
        m_pressY += jump.y();
        QCursor::setPos(global + jump);
    }
    // Computed from the press, not from the last move. Dragging 20 px down moves the value 75 from
    // pixel 150 to 130, and 0 to 100 becomes 10 to 110; 10 px to the right multiplies the values
    // per pixel by about 0.904, zooming in around the pressed value.
    const ValueScale candidate(m_dragStartScale.value,
                               std::pow(0.99, dx) * m_dragStartScale.valuePerPixel,
                               m_dragStartScale.pixel - dy);
    if (candidate.isFinite()) {
        setScale(candidate, true);
    }
}

void VerticalScaleWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_readOnly || !m_dragging || event->button() != Qt::LeftButton) {
        QFrame::mouseReleaseEvent(event);
        return;
    }
    setCursor(Qt::OpenHandCursor);
    m_dragging = false;
}

void VerticalScaleWidget::mouseDoubleClickEvent(QMouseEvent *)
{
    emit requestAutoscale();
}

void VerticalScaleWidget::wheelEvent(QWheelEvent *event)
{
    // A read-only axis leaves the wheel to the base class, while an editable one accepts it even
    // when it cannot zoom at the moment.
    if (m_readOnly) {
        QFrame::wheelEvent(event);
        return;
    }
    event->accept();
    if (m_dragging || !m_scale.valid) {
        return;
    }
    const QRect r = contentsRect();
    const double b = r.top() + r.height() - static_cast<int>(event->position().y());
    const double delta = event->angleDelta().y();
    // Zooms around the value under the pointer. The delta is in eighths of a degree and a notch is
    // 15 degrees, so 120 gives one factor of 0.9. At pixel 150 of 0 to 100 over 200 px, 0.5 per
    // pixel becomes 0.45 and the range 7.5 to 97.5, with 75 staying in place.
    setScale(ValueScale(m_scale.valueAt(b),
                        m_scale.valuePerPixel * std::pow(0.9, delta * 0.125 / 15), b),
             true);
}

} // namespace Tsb

#include "moc_vertical_scale_widget.cpp"
