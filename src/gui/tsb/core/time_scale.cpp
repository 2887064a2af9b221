/*
 * Maps between times and pixel columns with a linear scale: origin lies at column originPixel, and
 * each column spans ticksPerPixel microseconds. timeAt and pixelAt convert in either direction,
 * and the functions below them derive new scales for following the current time, fitting a range,
 * zooming and dragging. Those functions keep no state: each takes a scale or plain numbers and
 * returns a result for the caller to apply.
 */
#include "gui/tsb/core/time_scale.h"

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

namespace {

// Microseconds from `from` to `to`; both must be real date-times.
std::int64_t usBetween(const ptime &from, const ptime &to)
{
    return (to - from).total_microseconds();
}

} // namespace

ptime TimeScale::timeAt(std::int64_t x) const
{
    // Far outside the calendar's years the product is capped: such a time is never drawn, but
    // the arithmetic must not overflow on the way there.
    constexpr std::int64_t kLimitUs = 400'000'000'000'000'000; // about 12,700 years
    std::int64_t us = 0;
    if (__builtin_sub_overflow(x, originPixel, &us) ||
        __builtin_mul_overflow(us, ticksPerPixel, &us)) {
        // On overflow the cap takes the sign of the true product: a column right of the origin
        // gives a late time when ticksPerPixel is positive.
        us = (x >= originPixel) == (ticksPerPixel >= 0) ? kLimitUs : -kLimitUs;
    }
    return origin + microseconds(std::clamp(us, -kLimitUs, kLimitUs));
}

std::int64_t TimeScale::pixelAt(const ptime &t) const
{
    if (t.is_special() || origin.is_special()) {
        return originPixel;
    }
    // Integer division truncates towards zero, so at 1000 us per column every time from 999 us
    // before the origin to 999 us after it lands on originPixel.
    return usBetween(origin, t) / std::max<std::int64_t>(ticksPerPixel, 1) + originPixel;
}

double TimeScale::pixelAtF(const ptime &t) const
{
    if (t.is_special() || origin.is_special()) {
        return static_cast<double>(originPixel);
    }
    return static_cast<double>(usBetween(origin, t)) /
               static_cast<double>(std::max<std::int64_t>(ticksPerPixel, 1)) +
           static_cast<double>(originPixel);
}

void registerTimeScaleMetaType()
{
    qRegisterMetaType<TimeScale>("TimeScale");
}

// On success, adding *shift to a column of `from` gives the column of the same time in `to`. That
// needs equal zoom and origins a whole number of columns apart; otherwise *shift is left
// untouched.
bool pixelShift(const TimeScale &from, const TimeScale &to, std::int64_t *shift)
{
    if (!from.isValid() || !to.isValid() || from.ticksPerPixel != to.ticksPerPixel ||
        from.ticksPerPixel < 1) {
        return false;
    }
    const std::int64_t originDiff = usBetween(to.origin, from.origin);
    if (originDiff % from.ticksPerPixel != 0) {
        return false;
    }
    *shift = to.originPixel + originDiff / from.ticksPerPixel - from.originPixel;
    return true;
}

namespace Tsb {

std::int64_t clampTicksPerPixel(std::int64_t ticksPerPixel)
{
    return std::clamp(ticksPerPixel, kMinTicksPerPixel, kMaxTicksPerPixel);
}

int followIntervalMs(std::int64_t ticksPerPixel)
{
    // Dividing by 1000 gives the milliseconds one column lasts: 250,000 us per column yields 250
    // ms.
    return static_cast<int>(std::clamp<std::int64_t>(ticksPerPixel / 1000, 100, 1000));
}

std::int64_t zoomedTicksPerPixel(std::int64_t ticksPerPixel, double multiplier)
{
    const auto zoomed = clampedInt<std::int64_t>(static_cast<double>(ticksPerPixel) * multiplier);
    // A small scale can swallow the multiplier (3 * 1.1 gives 3 again), so the result is pushed
    // one step in the requested direction.
    if (zoomed == ticksPerPixel && multiplier > 1.0) {
        return ticksPerPixel + 1;
    }
    if (zoomed == ticksPerPixel && multiplier < 1.0) {
        return ticksPerPixel - 1;
    }
    return zoomed;
}

TimeScale followNowScale(const TimeScale &current, const ptime &now, std::int64_t newTicksPerPixel,
                         std::int64_t contentsWidth)
{
    TimeScale scale = current;
    if (now.is_special()) {
        return scale;
    }
    const std::int64_t grid = std::max<std::int64_t>(current.ticksPerPixel, 1);
    std::int64_t d = current.isValid() ? usBetween(current.origin, now) : 0;
    // Moving the origin by whole columns of the current zoom lets pixelShift succeed while the
    // zoom stays the same: with a grid of 1000, 12,345 us becomes 12,000.
    d -= d % grid;
    if (newTicksPerPixel > 0) {
        scale.ticksPerPixel = newTicksPerPixel;
    }
    scale.originPixel = std::max(contentsWidth - 10, contentsWidth / 2);
    scale.origin = current.isValid() ? current.origin + microseconds(d) : now;
    return scale;
}

std::optional<TimeScale> fittedScale(const ptime &begin, const ptime &end,
                                     std::int64_t contentsWidth)
{
    if (begin.is_special() || end.is_special()) {
        return std::nullopt;
    }
    const std::int64_t columns = std::max<std::int64_t>(contentsWidth - 20, 20);
    TimeScale scale;
    scale.origin = begin;
    // A width of 820 leaves 800 columns, so 8 s gives 10,000 us per column, with begin at column
    // 10 and end at 810.
    scale.ticksPerPixel = clampTicksPerPixel(usBetween(begin, end) / columns);
    scale.originPixel = std::min<std::int64_t>(contentsWidth / 2, 10);
    return scale;
}

// Subtracting the result from originPixel brings the range into view. With a width of 500 the
// margins are 10 and 490, so an end at 520 gives 30; a range too wide for them is centred.
std::int64_t scrollIntoViewShift(const TimeScale &scale, const ptime &begin, const ptime &end,
                                 std::int64_t contentsWidth)
{
    const std::int64_t w = contentsWidth;
    const std::int64_t left = std::min<std::int64_t>(w / 2, 10);
    const std::int64_t right = std::max<std::int64_t>(w - 10, w / 2);
    const std::int64_t b = scale.pixelAt(begin);
    const std::int64_t e = scale.pixelAt(end);
    if (right - left < e - b) {
        return (e + b) / 2 - (left + right) / 2;
    }
    if (e > right) {
        return e - right;
    }
    if (b < left) {
        return b - left;
    }
    return 0;
}

TimeScale zoomedScale(const TimeScale &scale, double multiplier, std::int64_t midPixel)
{
    TimeScale zoomed;
    // The time under midPixel becomes the origin, so it stays in place while the rest scales
    // around it.
    zoomed.origin = scale.timeAt(midPixel);
    zoomed.ticksPerPixel = zoomedTicksPerPixel(scale.ticksPerPixel, multiplier);
    zoomed.originPixel = midPixel;
    return zoomed;
}

TimeScale draggedScale(const TimeScale &press, std::int64_t dx, std::int64_t dy,
                       std::int64_t deadZone)
{
    std::int64_t beyond = 0;
    if (dy < 0) {
        // Taking the dead zone off the distance makes the zoom start smoothly at its edge: with a
        // zone of 5, dy = -15 counts as -10 and multiplies ticksPerPixel by about 1.11.
        beyond = std::min<std::int64_t>(dy + deadZone, 0);
    } else if (dy > 0) {
        beyond = std::max<std::int64_t>(dy - deadZone, 0);
    }
    TimeScale dragged = press;
    dragged.ticksPerPixel = clampedInt<std::int64_t>(static_cast<double>(press.ticksPerPixel) *
                                                     std::pow(0.99, static_cast<double>(beyond)));
    dragged.originPixel = press.originPixel + dx;
    return dragged;
}

std::optional<std::int64_t> followDragTicksPerPixel(std::int64_t currentOriginPixel,
                                                    const TimeScale &press, std::int64_t dx)
{
    const std::int64_t diff = currentOriginPixel - press.originPixel;
    // The dragged point has reached or passed the fixed origin column, so no positive scale could
    // fit the duration between them.
    if (diff - dx <= 0) {
        return std::nullopt;
    }
    // The same duration now spans diff - dx columns: with diff 400 and dx 200, ticksPerPixel
    // doubles.
    return press.ticksPerPixel * diff / (diff - dx);
}

} // namespace Tsb
