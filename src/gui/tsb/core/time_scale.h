#pragma once

// The browser's horizontal mapping between pixel columns and points in time, and the arithmetic
// that moves it (fit, scroll, follow the present moment, zoom, drag). No widgets: the time view
// and the plots only apply what these functions compute.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QMetaType>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

// Columns are in contents coordinates of the widget that shows the scale.
struct TimeScale
{
    // The time shown at column originPixel; not-a-date-time until assigned.
    boost::posix_time::ptime origin;
    // Microseconds per column; at least 1 once the time view has stored it.
    std::int64_t ticksPerPixel = 1;
    std::int64_t originPixel = 0;

    // A real date-time origin (neither not-a-date-time nor an infinity).
    [[nodiscard]] bool isValid() const { return !origin.is_special(); }

    // origin + (x - originPixel) * ticksPerPixel, in 64-bit integers.
    [[nodiscard]] boost::posix_time::ptime timeAt(std::int64_t x) const;
    // The column of t, the division truncating toward zero. A special t (or origin) gives
    // originPixel, so that callers never divide a special duration.
    [[nodiscard]] std::int64_t pixelAt(const boost::posix_time::ptime &t) const;
    // The same in double precision, for sub-pixel positions of bars, points and highlights.
    [[nodiscard]] double pixelAtF(const boost::posix_time::ptime &t) const;

    bool operator==(const TimeScale &other) const
    {
        return origin == other.origin && ticksPerPixel == other.ticksPerPixel &&
               originPixel == other.originPixel;
    }
    bool operator!=(const TimeScale &other) const { return !(*this == other); }
};

Q_DECLARE_METATYPE(TimeScale)

// Registers "TimeScale" for queued connections; safe to call more than once.
void registerTimeScaleMetaType();

// The number of columns by which content drawn under `from` moves to the right under `to`.
// Only when both are valid, share ticksPerPixel and their origins lie whole columns apart.
bool pixelShift(const TimeScale &from, const TimeScale &to, std::int64_t *shift);

namespace Tsb {

constexpr std::int64_t kMinTicksPerPixel = 1;
// About 27.8 hours per column.
constexpr std::int64_t kMaxTicksPerPixel = 100'000'000'000;

// Every double that becomes a pixel, a column count or a tick count passes through here: it is
// clamped in floating point to the integer type's range first, so an overflowing product never
// reaches an undefined conversion. NaN gives 0; the fraction is truncated toward zero.
template <typename Int> [[nodiscard]] Int clampedInt(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    // The upper limit of a 64-bit type rounds up to 2^63 as a double, which does not fit; the
    // largest double below it does. Narrower limits are exact doubles.
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    const double max = static_cast<double>(std::numeric_limits<Int>::max());
    const double hi = std::numeric_limits<Int>::digits < std::numeric_limits<double>::digits
                          ? max
                          : std::nextafter(max, 0.0);
    return static_cast<Int>(std::clamp(value, lo, hi));
}

[[nodiscard]] std::int64_t clampTicksPerPixel(std::int64_t ticksPerPixel);

// One column's duration in milliseconds, within [100, 1000].
[[nodiscard]] int followIntervalMs(std::int64_t ticksPerPixel);

// ticksPerPixel * multiplier truncated; a zoom step that the truncation would swallow (a few
// microseconds per column) still moves one microsecond in the asked direction.
[[nodiscard]] std::int64_t zoomedTicksPerPixel(std::int64_t ticksPerPixel, double multiplier);

// Keeps `now` 10 columns left of the right edge (half-way on narrow widgets): the origin moves by
// whole columns of the current grid; a positive newTicksPerPixel replaces the current one.
[[nodiscard]] TimeScale followNowScale(const TimeScale &current,
                                       const boost::posix_time::ptime &now,
                                       std::int64_t newTicksPerPixel, std::int64_t contentsWidth);

// begin at column min(w / 2, 10), the range over max(w - 20, 20) columns. Empty for a special
// time.
[[nodiscard]] std::optional<TimeScale> fittedScale(const boost::posix_time::ptime &begin,
                                                   const boost::posix_time::ptime &end,
                                                   std::int64_t contentsWidth);

// Columns to move the content left so that [begin, end] lies in the free band
// [min(w / 2, 10), max(w - 10, w / 2)]; centred when it does not fit; 0 when already inside.
[[nodiscard]] std::int64_t scrollIntoViewShift(const TimeScale &scale,
                                               const boost::posix_time::ptime &begin,
                                               const boost::posix_time::ptime &end,
                                               std::int64_t contentsWidth);

// The time under midPixel stays under it.
[[nodiscard]] TimeScale zoomedScale(const TimeScale &scale, double multiplier,
                                    std::int64_t midPixel);

// The press scale moved by dx columns and zoomed by 1 % per pixel of dy beyond a dead zone of
// deadZone pixels on each side (up zooms out, down zooms in).
[[nodiscard]] TimeScale draggedScale(const TimeScale &press, std::int64_t dx, std::int64_t dy,
                                     std::int64_t deadZone);

// While following the present moment a drag rescales around it instead of panning: the
// ticksPerPixel that keeps the dragged time under the pointer, or nothing when the pointer is at
// or right of the present moment's column.
[[nodiscard]] std::optional<std::int64_t>
followDragTicksPerPixel(std::int64_t currentOriginPixel, const TimeScale &press, std::int64_t dx);

} // namespace Tsb
