/*
 * Paints a horizontal gradient between two base-10 logarithmic limits and lets the mouse change
 * them. Dragging, the wheel and setLimits go through apply, which stores a new pair, repaints and
 * emits limitsChanged; the two user gestures then emit limitsEdited as well. A press records the
 * limits and the pointer position, and a drag works from that record until the left button is
 * released. Painting takes its tick and label positions from two free functions that need no
 * widget.
 */
#include "gui/tsb/spectrogram/colorbar.h"

#include "gui/tsb/core/time_scale.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tsb {

namespace {

// Equal limits pass, as the range is then 0. A NaN or infinite range fails one of the comparisons,
// so the results of the divisions in a drag need no check of their own.
bool isAllowedRange(double lower, double upper)
{
    const double range = upper - lower;
    return range >= 0 && range <= 20;
}

// Integer decades are at most 21 + 2 apart for an allowed range; the cap only guards the loops.
constexpr int kMaxDecades = 64;

} // namespace

std::vector<ColorbarTick> colorbarTicks(double lower, double upper, int w)
{
    std::vector<ColorbarTick> ticks;
    const double lo = std::floor(lower);
    const double hi = std::ceil(upper);
    const double span = upper - lower;
    const auto xOf = [&](double v) {
        return static_cast<double>(clampedInt<int>((v - lower) / span * w + 0.5)) - 0.5;
    };
    int count = 0;
    // Limits 1 and 3 give decades 1 and 2 with nine ticks each, 18 in total, and none at 3 itself.
    // With a lower limit of 1.5 the loop still starts at 1, so the first ticks get a negative x
    // and the painter's clip drops them.
    for (double a = lo; a < hi && count < kMaxDecades; ++a, ++count) {
        ticks.push_back({xOf(a), true});
        for (int k = 2; k <= 9; ++k) {
            ticks.push_back({xOf(std::log10(k) + a), false});
        }
    }
    return ticks;
}

std::vector<ColorbarLabel> colorbarLabels(double lower, double upper, int w,
                                          const std::function<double(const QString &)> &width)
{
    std::vector<ColorbarLabel> labels;
    const double span = upper - lower;
    if (!(span > 0) || w <= 0) {
        return labels;
    }
    // Room between two labels.
    constexpr double kGap = 4;
    const auto clear = [&](double left, double right) {
        return std::none_of(labels.cbegin(), labels.cend(), [&](const ColorbarLabel &other) {
            const double otherRight = other.left + width(other.text);
            return left < otherRight + kGap && other.left < right + kGap;
        });
    };
    // The decades first; where fewer than two of them show (a range within a decade or two on a
    // short bar), the ticks at 2 and 5 of each decade, then the other ticks, wherever they
    // leave room for the labels already placed.
    const std::initializer_list<std::initializer_list<int>> kMantissas = {
        {1}, {2, 5}, {3, 4, 6, 7, 8, 9}};
    // Limits 1.2 and 1.9 contain no whole decade, so the first pass places nothing. The second
    // finds 20 at 1.301 and 50 at 1.699; if both fit, the third is skipped.
    for (const std::initializer_list<int> &mantissas : kMantissas) {
        if (labels.size() >= 2) {
            break;
        }
        int count = 0;
        for (double b = std::floor(lower); b <= upper + 1e-9 && count < kMaxDecades; ++b, ++count) {
            for (const int m : mantissas) {
                const double at = b + std::log10(m);
                // The margin keeps a label whose tick falls on a limit when rounding puts the sum
                // slightly outside.
                if (at < lower - 1e-9 || at > upper + 1e-9) {
                    continue;
                }
                const QString text = QString::number(m * std::pow(10.0, b), 'g', 6);
                const double textWidth = width(text);
                // This test also keeps the upper bound of the clamp below at 0 or more, which
                // std::clamp requires.
                if (textWidth > w) {
                    continue;
                }
                // Centred on its tick, moved inside at either end; never cut, never over
                // another.
                const double x = w * (at - lower) / span;
                // On a 300-pixel bar from 1 to 3 the label 1000 is centred at 300; with a width of
                // 30 it would start at 285 and is moved to 270.
                const double left = std::clamp(x - textWidth * 0.5, 0.0, w - textWidth);
                if (clear(left, left + textWidth)) {
                    labels.push_back({text, left});
                }
            }
        }
    }
    std::sort(labels.begin(), labels.end(),
              [](const ColorbarLabel &a, const ColorbarLabel &b) { return a.left < b.left; });
    return labels;
}

bool needsLightText(QRgb background)
{
    // Relative luminance weights of sRGB primaries; the gamma is left out, which is close
    // enough to tell dark from light.
    const double luminance =
        (0.2126 * qRed(background) + 0.7152 * qGreen(background) + 0.0722 * qBlue(background)) /
        255.0;
    return luminance < 0.5;
}

Colorbar::Colorbar(QWidget *parent) : QFrame(parent), m_marked(std::nan(""))
{
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    m_labelFont = font();
    m_labelFont.setPointSizeF(m_labelFont.pointSizeF() - 1);
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
    setCursor(Qt::OpenHandCursor);
    // Without tracking, moves would arrive only while a button is held, and the cursor shape could
    // not follow the pointer.
    setMouseTracking(true);
    setStatusTip(
        tr("Click and drag left/right half of the colorscale to change minimum/maximum values."));
}

void Colorbar::setColormap(Colormap::ColorFunction colormap)
{
    m_colormap = std::move(colormap);
    update();
}

QSize Colorbar::sizeHint() const
{
    return {300, fontMetrics().height() + 5};
}

QSize Colorbar::minimumSizeHint() const
{
    return {3 * fontMetrics().horizontalAdvance(QStringLiteral("1000")),
            fontMetrics().height() + 5};
}

// An unchanged pair is dropped like a refused one, so a receiver of limitsChanged that passes the
// same limits back through setLimits ends the exchange there. The members are set before the
// signal goes out, so lower() and upper() already return the new pair.
bool Colorbar::apply(double lower, double upper)
{
    if (!isAllowedRange(lower, upper) || (lower == m_lower && upper == m_upper)) {
        return false;
    }
    m_lower = lower;
    m_upper = upper;
    update();
    emit limitsChanged(m_lower, m_upper);
    return true;
}

void Colorbar::setLimits(double lower, double upper)
{
    apply(lower, upper);
}

void Colorbar::markValue(double v)
{
    m_marked = v;
    update();
}

bool Colorbar::event(QEvent *event)
{
    // Taken here, a double click does not reach QWidget's default handler, which would treat it as
    // another press and could start a drag.
    if (event->type() == QEvent::MouseButtonDblClick) {
        emit doubleClicked();
        return true;
    }
    if (event->type() == QEvent::ContextMenu) {
        return true;
    }
    return QFrame::event(event);
}

void Colorbar::mousePressEvent(QMouseEvent *event)
{
    const QRect r = contentsRect();
    const int c = event->x() - r.left();
    const int w = r.width();
    m_pressX = event->x();
    m_pressValue = m_lower + (m_upper - m_lower) * c / w;
    m_pressPerPixel = (m_upper - m_lower) / w;
    m_pressLower = m_lower;
    m_pressUpper = m_upper;
    if (event->button() == Qt::LeftButton) {
        // With an even width such as 300, column 150 belongs to neither half and starts no drag.
        if (c < w / 2) {
            m_dragUpper = false;
            m_dragging = true;
        } else if (c > w - w / 2) {
            m_dragUpper = true;
            m_dragging = true;
        }
        if (m_dragging) {
            setCursor(Qt::ClosedHandCursor);
        }
    } else if (event->button() == Qt::RightButton) {
        emit mouseMarkedValue(m_pressValue);
        event->accept();
    }
}

void Colorbar::mouseMoveEvent(QMouseEvent *event)
{
    const QRect r = contentsRect();
    const int c = event->x() - r.left();
    const int w = r.width();
    if (m_dragging) {
        const double d = event->x() - m_pressX;
        const double p = m_pressX - r.left();
        double lower = m_pressLower;
        double upper = m_pressUpper;
        // Moves the limit so that the value gripped at the press stays under the pointer. With
        // limits 1 and 3 on 200 pixels, a press at 150 grips 2.5; dragging to 100 gives 1 + 2 *
        // 150 / 100 = 4, and 2.5 then lies at 100. A pointer on or past the opposite end yields an
        // infinite or reversed range, which apply refuses, so the last accepted limits stay.
        if (m_dragUpper) {
            upper = m_pressLower + (m_pressUpper - m_pressLower) * p / (p + d);
        } else {
            lower = m_pressUpper + (m_pressLower - m_pressUpper) * (w - p) / (w - d - p);
        }
        if (apply(lower, upper)) {
            emit limitsEdited();
        }
        return;
    }
    if (event->buttons() & Qt::RightButton) {
        emit mouseMarkedValue(m_lower + (m_upper - m_lower) * c / w);
        event->accept();
        return;
    }
    const int m = std::min(w / 3, 30);
    setCursor(c < m || c > w - m ? Qt::OpenHandCursor : Qt::ArrowCursor);
}

void Colorbar::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && m_dragging) {
        setCursor(Qt::OpenHandCursor);
        m_dragging = false;
    } else if (event->button() == Qt::RightButton) {
        // NaN tells the receiver that the marking has ended. The bar does not store the value
        // here; m_marked changes through markValue.
        emit mouseMarkedValue(std::numeric_limits<double>::quiet_NaN());
        event->accept();
    }
}

void Colorbar::wheelEvent(QWheelEvent *event)
{
    event->accept();
    // A usual wheel notch reports 120 eighths of a degree, so it comes to 15 degrees and moves the
    // limit by 0.02 of a decade.
    const double step = event->angleDelta().y() / 8.0 / 15.0 * 0.02;
    const bool lowerHalf = event->position().x() < width() / 2.0;
    if (lowerHalf ? apply(m_lower + step, m_upper) : apply(m_lower, m_upper + step)) {
        emit limitsEdited();
    }
}

void Colorbar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    if (!m_colormap) {
        return;
    }
    const QRect r = contentsRect();
    const int w = r.width();
    const int h = r.height();
    if (w <= 0 || h <= 0) {
        return;
    }
    QImage gradient(r.size(), QImage::Format_RGB32);
    for (int i = 0; i < w; ++i) {
        const QRgb colour = m_colormap(static_cast<double>(i) / w);
        for (int y = 0; y < h; ++y) {
            reinterpret_cast<QRgb *>(gradient.scanLine(y))[i] = colour;
        }
    }
    painter.drawImage(r.topLeft(), gradient);
    painter.setClipRect(r);
    painter.translate(r.topLeft());

    QPainterPath ticks;
    for (const ColorbarTick &tick : colorbarTicks(m_lower, m_upper, w)) {
        ticks.moveTo(tick.x, tick.major ? h - 3 : h - 1.5);
        ticks.lineTo(tick.x, h);
    }
    const QPen halo(QColor(255, 255, 255, 128), 3);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.strokePath(ticks, halo);
    painter.strokePath(ticks, QPen(Qt::black));

    const QFontMetrics metrics(m_labelFont);
    // Centres the text in the height above the three-pixel major ticks: with h at 20, a font
    // height of 15 and a descent of 3, the baseline is at 13 and the text spans 1 to 16.
    const int y = (metrics.height() + h - 3) / 2 - metrics.descent();
    // Dark labels over light colours, light ones over dark colours, each with a halo of the
    // other: every label reads on any part of any colormap.
    QPainterPath text;
    QPainterPath lightText;
    const auto textWidth = [&](const QString &s) {
        return static_cast<double>(metrics.horizontalAdvance(s));
    };
    const auto addLabel = [&](double left, const QString &label) {
        const double centre = std::clamp((left + textWidth(label) / 2) / w, 0.0, 1.0);
        QPainterPath &path = needsLightText(m_colormap(centre)) ? lightText : text;
        path.addText(clampedInt<int>(left), y, m_labelFont, label);
    };
    if (std::isnan(m_marked)) {
        for (const ColorbarLabel &label : colorbarLabels(m_lower, m_upper, w, textWidth)) {
            addLabel(label.left, label.text);
        }
    } else {
        const double x = w * (m_marked - m_lower) / (m_upper - m_lower);
        const QString label = QString::number(std::pow(10.0, m_marked), 'g', 6);
        double left = x + 3;
        if (left > w - textWidth(label) - 3) {
            left = w - textWidth(label) - 3;
        }
        // Comes last so that the left margin wins on a bar too narrow for the label. The negated
        // test also catches NaN, which x becomes when both limits equal the marked value.
        if (!(left > 3)) {
            left = 3;
        }
        addLabel(left, label);
    }
    painter.strokePath(text, QPen(QColor(255, 255, 255, 192), 3));
    painter.fillPath(text, Qt::black);
    painter.strokePath(lightText, QPen(QColor(0, 0, 0, 192), 3));
    painter.fillPath(lightText, Qt::white);
}

} // namespace Tsb

#include "moc_colorbar.cpp"
