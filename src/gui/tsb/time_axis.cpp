/*
 * Works out where a two-row time axis and a cursor label go, as plain data with columns, widths
 * and alignments, and paints nothing. The zoom in microseconds per pixel selects a tick step and
 * two text formats from a static table; the planners then turn columns into times, format them and
 * measure the text through the caller's function. An invalid scale gives an empty plan.
 */
#include "gui/tsb/time_axis.h"

#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <Qt>

#include <stdexcept>

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace Tsb {

namespace {

// Steps are in microseconds, but planAxis() divides them by kSecond for its rounding, so a step
// has to be a whole number of seconds and at least one.
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Ticks are at least this many columns apart.
constexpr std::int64_t kMinTickSpacing = 60;

TickRow row(std::int64_t stepUs, const char *first, const char *second)
{
    return {stepUs, QString::fromLatin1(first), QString::fromLatin1(second)};
}

} // namespace

const std::vector<TickRow> &axisTickRows()
{
    static const std::vector<TickRow> rows = {
        row(kSecond, "%S", "%Y-%m-%d %H:%M"),
        row(5 * kSecond, "%S", "%Y-%m-%d %H:%M"),
        row(10 * kSecond, "%S", "%Y-%m-%d %H:%M"),
        row(30 * kSecond, "%S", "%Y-%m-%d %H:%M"),
        row(kMinute, "%H:%M", "%Y-%m-%d"),
        row(5 * kMinute, "%H:%M", "%Y-%m-%d"),
        row(15 * kMinute, "%H:%M", "%Y-%m-%d"),
        row(30 * kMinute, "%H:%M", "%Y-%m-%d"),
        row(kHour, "%H:00", "%Y-%m-%d"),
        row(3 * kHour, "%H:00", "%Y-%m-%d"),
        row(6 * kHour, "%H:00", "%Y-%m-%d"),
        row(12 * kHour, "%H:00", "%Y-%m-%d"),
        row(kDay, "%d", "%Y-%m"),
    };
    return rows;
}

// The first step wide enough wins, so the table has to stay in ascending order. At 1,000,000
// microseconds per pixel a step must exceed 60 seconds; the one-minute row merely equals that, so
// the five-minute row is used.
const TickRow &axisRowFor(std::int64_t ticksPerPixel)
{
    static const TickRow fallback = row(kDay, "", "%Y-%m");
    for (const TickRow &r : axisTickRows()) {
        if (r.stepUs > kMinTickSpacing * ticksPerPixel) {
            return r;
        }
    }
    return fallback;
}

const std::vector<TickRow> &cursorTickRows()
{
    static const std::vector<TickRow> rows = {
        row(kSecond, "%H:%M:%S", "%Y-%m-%d"),
        row(kMinute, "%H:%M:%S", "%Y-%m-%d"),
        row(kHour, "%H:%M", "%Y-%m-%d"),
        row(kDay, "%H:00", "%Y-%m-%d"),
    };
    return rows;
}

// The step is weighed against a single pixel, as the text need not be finer than one column. At 60
// seconds per pixel the minute row fails the strict comparison, and the hour row drops the
// seconds.
const TickRow &cursorRowFor(std::int64_t ticksPerPixel)
{
    static const TickRow fallback = row(kDay, "", "%Y-%m-%d");
    for (const TickRow &r : cursorTickRows()) {
        if (r.stepUs > ticksPerPixel) {
            return r;
        }
    }
    return fallback;
}

AxisPlan planAxis(const TimeScale &scale, std::int64_t width, std::int64_t offsetUs,
                  const TextWidth &textWidth)
{
    AxisPlan plan;
    if (!scale.isValid()) {
        return plan;
    }
    const TickRow &r = axisRowFor(scale.ticksPerPixel);
    const auto step = microseconds(r.stepUs);
    const auto offset = microseconds(offsetUs);
    // Dates beyond the calendar's years throw from the date conversions; such a scale shows no
    // axis rather than breaking the paint.
    try {
        const ptime t0 = scale.timeAt(0);
        const std::int64_t daySeconds = t0.time_of_day().total_seconds();
        const std::int64_t stepSeconds = r.stepUs / kSecond;
        // Rounds the time of day down to a step and goes back one more, so a label centred left of
        // the edge can still reach into view. With 12:34:56 and a five-minute step, 45296 - 296
        // gives 12:30:00 and the walk starts from 12:25:00. The display offset shifts the text
        // later, not the tick positions.
        ptime tick = ptime(t0.date(), seconds(daySeconds - daySeconds % stepSeconds)) - step;
        const ptime end = scale.timeAt(width) + step;

        QString major = formatTime(tick + offset, r.second);
        QString lastMinor;
        std::int64_t lastBoundary = -1;
        while (tick < end) {
            const ptime next = tick + step;
            const std::int64_t x = scale.pixelAt(next);
            plan.ticks.push_back(x);

            const QString minor = formatTime(next + offset, r.first);
            if (minor != lastMinor) {
                const int w = textWidth(minor);
                plan.labels.push_back({minor, x - w / 2, w, 1, Qt::AlignHCenter});
                lastMinor = minor;
            }

            const QString nextMajor = formatTime(next + offset, r.second);
            // A section closes where its text changes; the last tick closes whatever is still
            // open.
            if (nextMajor != major || next >= end) {
                const std::int64_t left = lastBoundary > 0 ? lastBoundary : 0;
                const std::int64_t right = std::min(x, width);
                int alignment = Qt::AlignHCenter;
                // Text too wide for its section is held to the boundary in view: left-aligned when
                // the right edge cuts the section, right-aligned when the left edge does. A
                // section cut by both stays centred.
                if (textWidth(major) > right - left) {
                    if (right == width && left > 0) {
                        alignment = Qt::AlignLeft;
                    } else if (left == 0 && right < width) {
                        alignment = Qt::AlignRight;
                    }
                }
                plan.labels.push_back({major, left, right - left, 0, alignment});
                plan.boundaries.push_back(x);
                major = nextMajor;
                lastBoundary = x;
            }
            tick = next;
        }
    } catch (const std::out_of_range &) {
        return {};
    }
    return plan;
}

CursorPlan planCursor(const TimeScale &scale, std::int64_t column, std::int64_t offsetUs,
                      const TextWidth &textWidth)
{
    CursorPlan plan;
    if (!scale.isValid()) {
        return plan;
    }
    const TickRow &r = cursorRowFor(scale.ticksPerPixel);
    const ptime t = scale.timeAt(column) + microseconds(offsetUs);
    try {
        plan.lower.text = formatTime(t, r.first);
        plan.upper.text = formatTime(t, r.second);
    } catch (const std::out_of_range &) {
        return {};
    }
    const int lowerWidth = textWidth(plan.lower.text);
    const int upperWidth = textWidth(plan.upper.text);
    plan.lower = {plan.lower.text, column - lowerWidth / 2, lowerWidth, 1, Qt::AlignCenter};
    plan.upper = {plan.upper.text, column - upperWidth / 2, upperWidth, 0, Qt::AlignCenter};
    // Ten columns of padding around the wider text. For column 200 and widths 60 and 80 the lefts
    // are 170 and 160, so the background runs from 150 to 250.
    const std::int64_t left = std::min(plan.lower.left, plan.upper.left) - 10;
    const std::int64_t right =
        std::max(plan.lower.left + lowerWidth, plan.upper.left + upperWidth) + 10;
    plan.bgLeft = left;
    plan.bgWidth = right - left;
    return plan;
}

} // namespace Tsb
