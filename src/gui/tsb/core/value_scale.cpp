/*
 * Works out which marks and labels a vertical axis shows. linearTicks and logTicks turn limits
 * into marks, placing them through rowOf; placeScaleLabels reduces marks to labels that don't
 * overlap, and labelsBesideBand filters such labels against a band of rows like the one
 * readoutBand returns. On a decade axis the scale and limits hold exponents, and powers of ten are
 * taken only for the text. The functions share no state.
 */
#include "gui/tsb/core/value_scale.h"

#include "gui/tsb/core/time_scale.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

bool ValueScale::isFinite() const
{
    return valid && std::isfinite(value) && std::isfinite(valuePerPixel) && std::isfinite(pixel);
}

bool ValueScale::operator==(const ValueScale &other) const
{
    if (!valid || !other.valid) {
        return valid == other.valid;
    }
    return value == other.value && valuePerPixel == other.valuePerPixel && pixel == other.pixel;
}

namespace Tsb {

namespace {

// Bounds every tick loop: limits a few ulps apart or a zoom to the end of the double range must
// not turn into millions of marks.
constexpr int kMaxTicks = 10'000;

// Turns the upward count into a row from the top: height 100 and pixel 30.4 give 69. The infinity
// or NaN from a valuePerPixel of 0 still becomes an int.
int rowOf(const ValueScale &scale, double v, int height)
{
    return clampedInt<int>(height - scale.pixelOf(v));
}

} // namespace

std::vector<ScaleTick> linearTicks(const ValueScale &scale, double minimum, double maximum,
                                   int height, int lineHeight)
{
    std::vector<ScaleTick> ticks;
    if (!scale.valid || lineHeight < 1) {
        return ticks;
    }
    const double hi = std::max(minimum, maximum);
    const double lo = std::min(minimum, maximum);
    const int n = std::max(2, static_cast<int>(height / lineHeight / 1.5));
    // With limits 0 and 100, height 200 and lines of 15, n is 8, the power 2 and the step 100.
    // Then r is 1 and t 10.4, so the step becomes 10.
    const double power = std::ceil(std::log10((hi - lo) / n));
    double step = std::pow(10.0, power);
    int decimals = clampedInt<int>(-power);
    const double r = (hi - lo) / step;
    // Equal limits end here: the logarithm of 0 is minus infinity, so the step is 0 and r is NaN.
    if (!std::isfinite(r) || !std::isfinite(step) || step <= 0.0) {
        return ticks;
    }
    const double t = 1.3 * n;
    if (t > 10 * r) {
        step /= 10;
        ++decimals;
    } else if (t > 5 * r) {
        step /= 5;
        ++decimals;
    } else if (t > 2 * r) {
        step /= 2;
        ++decimals;
    }
    double first = std::floor(lo / step) * step;
    if (lo > first) {
        first += step;
    }
    if (!std::isfinite(first) || !std::isfinite(hi)) {
        return ticks;
    }
    decimals = std::clamp(decimals, 0, 17);
    // Starting at -1 adds one mark below the lower limit. Each value is computed from first, so
    // rounding does not add up along the axis.
    for (int i = -1; i < kMaxTicks; ++i) {
        const double v = first + i * step;
        if (!(v <= hi + step)) {
            break;
        }
        ticks.push_back({rowOf(scale, v, height), QString::number(v, 'f', decimals), false});
    }
    return ticks;
}

std::vector<ScaleTick> logTicks(const ValueScale &scale, double minimum, double maximum, int height,
                                int lineHeight)
{
    std::vector<ScaleTick> ticks;
    if (!scale.valid || lineHeight < 1 || height <= 0) {
        return ticks;
    }
    // Decades are whole numbers, kept in doubles so that absurd limits cannot overflow.
    double lo = std::floor(std::min(minimum, maximum));
    double hi = std::ceil(std::max(minimum, maximum));
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo >= hi) {
        return ticks;
    }
    // Whole decades per label: 20 decades over 100 rows leave 5 rows each, so lines of 12 need 3.
    double step = std::ceil(lineHeight / (static_cast<double>(height) / (hi - lo)));
    if (step < 2) {
        step = 1;
    }
    // Labels sit on multiples of step. A negative lo moves up here, -7 to -6 with step 3, and the
    // step taken off below brings it under the limit again.
    if (step > 1) {
        lo -= std::fmod(lo, step);
    }
    hi += step;
    lo -= step;
    if ((hi - lo) / step > kMaxTicks) {
        return ticks;
    }
    for (double d = lo; d <= hi; d += step) {
        const double label = d < 0 ? 1.0 / std::pow(10.0, -d) : std::pow(10.0, d);
        ticks.push_back({rowOf(scale, d, height), QString::number(label, 'g', 6), false});
    }
    if (step != 1) {
        return ticks;
    }
    const auto y = [&](double v) { return rowOf(scale, v, height); };
    std::function<void(double, int, int, int, int, int)> subdivide;
    // Marks i * 10^(c + k) for i strictly between a and b, whose rows are yL and yU, then repeats
    // in each gap with units ten times finer. From 1 to 10 at k = 0 it marks 2 to 9; the gap from
    // 1 to 2 becomes 10 to 20 at k = -1. Gaps under three lines high end the recursion.
    subdivide = [&](double c, int a, int b, int k, int yL, int yU) {
        // On an axis whose values fall upwards (mobilities) the decade's start lies above its
        // end: the room is tested between the lower and the upper row either way.
        const int lowerRow = std::max(yL, yU);
        const int upperRow = std::min(yL, yU);
        if (lowerRow < lineHeight || upperRow > height - lineHeight ||
            lowerRow - upperRow < 3 * lineHeight ||
            ticks.size() >= static_cast<std::size_t>(kMaxTicks)) {
            return;
        }
        const double base = c + k;
        int p = y(std::log10(static_cast<double>(a)) + base);
        for (int i = a + 1; i <= b - 1; ++i) {
            const double v = std::log10(static_cast<double>(i)) + base;
            const int row = y(v);
            ScaleTick tick{row, QString(), true};
            if (std::abs(row - yL) > 1.2 * lineHeight && std::abs(row - yU) > 1.2 * lineHeight) {
                // At least 1 - k digits: below the decade of 0.1 the decade alone would round
                // 0.011 to 0.01.
                const int digits = std::max(clampedInt<int>(c + 2 - k), 1 - k);
                // In decades above 1 the extra digits keep 'g' from using an exponent: 200 gets 4
                // digits, while a single one would print 2e+02.
                tick.text = QString::number(std::pow(10.0, v), 'g', digits);
                yL = row;
            }
            ticks.push_back(tick);
            subdivide(c, 10 * (i - 1), 10 * i, k - 1, p, row);
            p = row;
        }
        subdivide(c, 10 * (b - 1), 10 * b, k - 1, p, y(std::log10(static_cast<double>(b)) + base));
    };
    for (double d = lo; d <= hi; ++d) {
        subdivide(d, 1, 10, 0, y(d), y(d + 1));
    }
    return ticks;
}

std::vector<PlacedLabel> placeScaleLabels(const std::vector<ScaleTick> &ticks, int height,
                                          int lineHeight, const QString &topText,
                                          const QString &bottomText)
{
    std::vector<PlacedLabel> placed;
    if (height < lineHeight || lineHeight < 1) {
        return placed;
    }
    const auto place = [&](int centre, const QString &text) {
        const int top = std::clamp(centre - lineHeight / 2, 0, height - lineHeight);
        for (const PlacedLabel &other : placed) {
            if (top < other.top + lineHeight && other.top < top + lineHeight) {
                return;
            }
        }
        placed.push_back({top, text});
    };
    // Earlier ticks win their place, so the decades that logTicks lists first keep their labels
    // over minor marks.
    for (const ScaleTick &tick : ticks) {
        // A tick a rounding off the end still belongs to the axis.
        if (!tick.text.isEmpty() && tick.y >= -1 && tick.y <= height + 1) {
            place(tick.y, tick.text);
        }
    }
    if (placed.size() < 2 && height >= 2 * lineHeight) {
        if (!topText.isEmpty()) {
            place(0, topText);
        }
        if (placed.size() < 2 && !bottomText.isEmpty()) {
            place(height, bottomText);
        }
    }
    return placed;
}

std::vector<PlacedLabel> labelsBesideBand(const std::vector<PlacedLabel> &labels, int lineHeight,
                                          int bandTop, int bandBottom)
{
    std::vector<PlacedLabel> kept;
    for (const PlacedLabel &label : labels) {
        if (label.top + lineHeight <= bandTop || label.top >= bandBottom) {
            kept.push_back(label);
        }
    }
    return kept;
}

QRect readoutBand(int areaWidth, int areaHeight, int cursorRow, QSize size)
{
    const int width = std::clamp(size.width(), 0, std::max(areaWidth, 0));
    // A read-out taller than the area starts at row 0; the max keeps the upper bound from falling
    // below the lower, which std::clamp requires.
    const int top =
        std::clamp(cursorRow - size.height() / 2, 0, std::max(areaHeight - size.height(), 0));
    return {areaWidth - width, top, width, size.height()};
}

QString cursorText(const ValueScale &scale, double value, bool appearLog)
{
    if (appearLog) {
        return QString::number(std::pow(10.0, value), 'g', 3);
    }
    // The power of ten nearest to one pixel's value sets the decimals: 0.02 gives 2, 0.05 gives 1,
    // and 0 gives the maximum of 12.
    const int decimals = std::clamp(
        clampedInt<int>(-std::floor(std::log10(std::abs(scale.valuePerPixel)) + 0.5)), 0, 12);
    return QString::number(value, 'f', decimals);
}

} // namespace Tsb
