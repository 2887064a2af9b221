#include "gui/tsb/core/time_axis.h"

#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <Qt>

#include <algorithm>
#include <limits>
#include <stdexcept>

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

namespace Tsb {

namespace {

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

// Ticks are at least this many columns apart.
constexpr std::int64_t kMinTickSpacing = 60;
// Date labels moved inside the axis keep at least this many columns from their neighbours.
constexpr std::int64_t kMinLabelGap = 4;

TickRow row(std::int64_t stepUs, const char *first, const char *second)
{
    return {stepUs, QString::fromLatin1(first), QString::fromLatin1(second)};
}

// A date label as placed in its stretch, with the columns its text covers.
struct MajorLabel
{
    AxisLabel label;
    std::int64_t textLeft = 0;
    std::int64_t textRight = 0;
    std::int64_t stretch = 0;
};

// Where the painter puts a text of textWidth columns in the label's rectangle.
std::int64_t textLeftOf(const AxisLabel &label, std::int64_t textWidth)
{
    if (label.alignment & Qt::AlignLeft) {
        return label.left;
    }
    if (label.alignment & Qt::AlignRight) {
        return label.left + label.width - textWidth;
    }
    return label.left + (label.width - textWidth) / 2;
}

// A date label whose text would be cut by an edge of the axis is moved inside, as long as at
// least half of it stays over its own stretch and it runs into no label already placed; else,
// and when it is wider than the axis, it is left out. Labels that are moved are tried widest
// stretch first, so a narrow edge stretch gives way to its neighbour.
std::vector<AxisLabel> fitDateLabels(const std::vector<AxisLabel> &labels, std::int64_t width,
                                     const TextWidth &textWidth)
{
    std::vector<MajorLabel> placed;
    std::vector<MajorLabel> moved;
    for (const AxisLabel &label : labels) {
        if (label.width <= 0) {
            continue; // its stretch lies outside the axis
        }
        const std::int64_t tw = textWidth(label.text);
        MajorLabel major{label, textLeftOf(label, tw), 0, label.width};
        major.textRight = major.textLeft + tw;
        if (major.textLeft >= 0 && major.textRight <= width) {
            placed.push_back(major);
        } else if (tw <= width) {
            major.textLeft = std::clamp<std::int64_t>(major.textLeft, 0, width - tw);
            major.textRight = major.textLeft + tw;
            major.label.left = major.textLeft;
            major.label.width = tw;
            // Mostly over the next stretch, the date would read as that stretch's date.
            const std::int64_t overOwn = std::min(major.textRight, label.left + label.width) -
                                         std::max(major.textLeft, label.left);
            if (2 * overOwn >= tw) {
                moved.push_back(major);
            }
        }
    }
    std::stable_sort(moved.begin(), moved.end(), [](const MajorLabel &a, const MajorLabel &b) {
        return a.stretch > b.stretch;
    });
    for (const MajorLabel &candidate : moved) {
        const bool clashes =
            std::any_of(placed.begin(), placed.end(), [&candidate](const MajorLabel &other) {
                return candidate.textLeft < other.textRight + kMinLabelGap &&
                       other.textLeft < candidate.textRight + kMinLabelGap;
            });
        if (!clashes) {
            placed.push_back(candidate);
        }
    }
    std::sort(placed.begin(), placed.end(),
              [](const MajorLabel &a, const MajorLabel &b) { return a.textLeft < b.textLeft; });
    std::vector<AxisLabel> fitted;
    fitted.reserve(placed.size());
    for (const MajorLabel &major : placed) {
        fitted.push_back(major.label);
    }
    return fitted;
}

// The calendar steps of scales where days are closer than kMinTickSpacing: every day labelled,
// Mondays labelled, first days of months labelled, first days of quarters labelled, or years only.
enum class CalendarLevel
{
    Days,
    Weeks,
    Months,
    Quarters,
    Years,
};

// Ticks and labels by calendar dates of the local time (the offset added): day numbers under
// month stretches while days or weeks fit, month names under year stretches while months or
// quarters fit, else the years alone. Every label that is drawn fits between its neighbours.
AxisPlan planCalendarAxis(const TimeScale &scale, std::int64_t width, std::int64_t offsetUs,
                          const TextWidth &textWidth)
{
    using boost::gregorian::date;
    using boost::gregorian::days;
    AxisPlan plan;
    const auto offset = microseconds(offsetUs);
    const double dayColumns = static_cast<double>(kDay) / static_cast<double>(scale.ticksPerPixel);
    // The widest text of each kind, with room on both sides.
    int dayText = 0;
    for (const char *digits : {"00", "28", "31"}) {
        dayText = std::max(dayText, textWidth(QString::fromLatin1(digits)));
    }
    int monthText = 0;
    for (int month = 1; month <= 12; ++month) {
        monthText = std::max(
            monthText, textWidth(formatTime(ptime(date(2001, month, 1)), QStringLiteral("%b"))));
    }
    const double dayLabel = dayText + 2.0 * kMinLabelGap;
    const double monthLabel = monthText + 2.0 * kMinLabelGap;
    CalendarLevel level = CalendarLevel::Years;
    if (dayColumns >= dayLabel) {
        level = CalendarLevel::Days;
    } else if (7 * dayColumns >= dayLabel) {
        level = CalendarLevel::Weeks;
    } else if (28 * dayColumns >= monthLabel) {
        level = CalendarLevel::Months;
    } else if (90 * dayColumns >= monthLabel) {
        level = CalendarLevel::Quarters;
    }
    const bool dayStretches = level == CalendarLevel::Days || level == CalendarLevel::Weeks;
    const QString minorFormat = dayStretches ? QStringLiteral("%d") : QStringLiteral("%b");
    const QString majorFormat = dayStretches ? QStringLiteral("%Y-%m") : QStringLiteral("%Y");
    // Tick marks closer than this are not told apart; coarser ones are drawn instead.
    constexpr double kMinMarkSpacing = 3;

    const date first = (scale.timeAt(0) + offset).date() - days(1);
    const date last = (scale.timeAt(width) + offset).date() + days(1);
    QString major = formatTime(ptime(first), majorFormat);
    std::int64_t lastBoundary = -1;
    std::int64_t lastLabelRight = std::numeric_limits<std::int64_t>::min() / 2;
    std::vector<AxisLabel> majors;
    for (date day = first; day <= last; day += days(1)) {
        const ptime local(day);
        const std::int64_t x = scale.pixelAt(local - offset);
        const int dayOfMonth = day.day();
        const int month = day.month();
        const bool monday = day.day_of_week().as_number() == 1;
        bool tick = false;
        bool label = false;
        switch (level) {
        case CalendarLevel::Days:
            tick = label = true;
            break;
        case CalendarLevel::Weeks:
            tick = dayColumns >= kMinMarkSpacing || monday;
            label = monday;
            break;
        case CalendarLevel::Months:
            tick = (7 * dayColumns >= kMinMarkSpacing && monday) || dayOfMonth == 1;
            label = dayOfMonth == 1;
            break;
        case CalendarLevel::Quarters:
            tick = dayOfMonth == 1;
            label = dayOfMonth == 1 && (month - 1) % 3 == 0;
            break;
        case CalendarLevel::Years:
            tick = dayOfMonth == 1 && (28 * dayColumns >= kMinMarkSpacing || month == 1);
            break;
        }
        const QString nextMajor = formatTime(local, majorFormat);
        if (nextMajor != major) {
            const std::int64_t left = lastBoundary > 0 ? lastBoundary : 0;
            const std::int64_t right = std::clamp<std::int64_t>(x, 0, width);
            majors.push_back({major, left, right - left, 0, Qt::AlignHCenter});
            plan.boundaries.push_back(x);
            major = nextMajor;
            lastBoundary = x;
        }
        if (tick) {
            plan.ticks.push_back(x);
        }
        if (label) {
            // Centred on its tick; left out where an edge would cut it or it would touch the
            // label before it.
            const QString text = formatTime(local, minorFormat);
            const int w = textWidth(text);
            const std::int64_t left = x - w / 2;
            if (left >= 0 && left + w <= width && left >= lastLabelRight + kMinLabelGap) {
                plan.labels.push_back({text, left, w, 1, Qt::AlignHCenter});
                lastLabelRight = left + w;
            }
        }
    }
    const std::int64_t left = lastBoundary > 0 ? lastBoundary : 0;
    if (left < width) {
        majors.push_back({major, left, width - left, 0, Qt::AlignHCenter});
    }
    // A month or year wider than its stretch at an edge keeps the side that stays in the axis.
    for (AxisLabel &stretch : majors) {
        if (textWidth(stretch.text) > stretch.width) {
            if (stretch.left + stretch.width == width && stretch.left > 0) {
                stretch.alignment = Qt::AlignLeft;
            } else if (stretch.left == 0 && stretch.width < width) {
                stretch.alignment = Qt::AlignRight;
            }
        }
    }
    const std::vector<AxisLabel> dates = fitDateLabels(majors, width, textWidth);
    plan.labels.insert(plan.labels.end(), dates.begin(), dates.end());
    return plan;
}

} // namespace

const std::vector<TickRow> &axisTickRows()
{
    static const std::vector<TickRow> rows = {
        row(kSecond, "%H:%M:%S", "%Y-%m-%d"),      row(5 * kSecond, "%H:%M:%S", "%Y-%m-%d"),
        row(10 * kSecond, "%H:%M:%S", "%Y-%m-%d"), row(30 * kSecond, "%H:%M:%S", "%Y-%m-%d"),
        row(kMinute, "%H:%M", "%Y-%m-%d"),         row(2 * kMinute, "%H:%M", "%Y-%m-%d"),
        row(5 * kMinute, "%H:%M", "%Y-%m-%d"),     row(10 * kMinute, "%H:%M", "%Y-%m-%d"),
        row(15 * kMinute, "%H:%M", "%Y-%m-%d"),    row(30 * kMinute, "%H:%M", "%Y-%m-%d"),
        row(kHour, "%H:00", "%Y-%m-%d"),           row(2 * kHour, "%H:00", "%Y-%m-%d"),
        row(3 * kHour, "%H:00", "%Y-%m-%d"),       row(6 * kHour, "%H:00", "%Y-%m-%d"),
        row(12 * kHour, "%H:00", "%Y-%m-%d"),      row(kDay, "%d", "%Y-%m"),
    };
    return rows;
}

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

const TickRow &axisRowFor(std::int64_t ticksPerPixel, const TextWidth &textWidth)
{
    static const TickRow fallback = row(kDay, "", "%Y-%m");
    // The widest digits in every place: no time of the row is wider.
    static const ptime widest(boost::gregorian::date(2028, 8, 28),
                              boost::posix_time::hours(20) + boost::posix_time::minutes(58) +
                                  seconds(58));
    for (const TickRow &r : axisTickRows()) {
        if (r.stepUs <= kMinTickSpacing * ticksPerPixel) {
            continue;
        }
        const double columns = static_cast<double>(r.stepUs) / static_cast<double>(ticksPerPixel);
        if (columns >= textWidth(formatTime(widest, r.first)) + 2.0 * kMinLabelGap) {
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
    const TickRow &r = axisRowFor(scale.ticksPerPixel, textWidth);
    const auto step = microseconds(r.stepUs);
    const auto offset = microseconds(offsetUs);
    // Dates beyond the calendar's years throw from the date conversions; such a scale shows no
    // axis rather than breaking the paint.
    try {
        // The fallback row (days closer than the table's spacing): the calendar labels days,
        // weeks, months or years, whichever fits.
        if (r.first.isEmpty()) {
            return planCalendarAxis(scale, width, offsetUs, textWidth);
        }
        const ptime t0 = scale.timeAt(0);
        const std::int64_t daySeconds = t0.time_of_day().total_seconds();
        const std::int64_t stepSeconds = r.stepUs / kSecond;
        ptime tick = ptime(t0.date(), seconds(daySeconds - daySeconds % stepSeconds)) - step;
        const ptime end = scale.timeAt(width) + step;

        QString major = formatTime(tick + offset, r.second);
        QString lastMinor;
        std::int64_t lastBoundary = -1;
        std::vector<AxisLabel> majors;
        while (tick < end) {
            const ptime next = tick + step;
            const std::int64_t x = scale.pixelAt(next);
            plan.ticks.push_back(x);

            const QString minor = formatTime(next + offset, r.first);
            if (minor != lastMinor) {
                // A time centred on its tick is left out where an edge would cut it: moved
                // aside, it would name the wrong tick.
                const int w = textWidth(minor);
                if (x - w / 2 >= 0 && x - w / 2 + w <= width) {
                    plan.labels.push_back({minor, x - w / 2, w, 1, Qt::AlignHCenter});
                }
                lastMinor = minor;
            }

            const QString nextMajor = formatTime(next + offset, r.second);
            if (nextMajor != major || next >= end) {
                const std::int64_t left = lastBoundary > 0 ? lastBoundary : 0;
                const std::int64_t right = std::min(x, width);
                int alignment = Qt::AlignHCenter;
                if (textWidth(major) > right - left) {
                    if (right == width && left > 0) {
                        alignment = Qt::AlignLeft;
                    } else if (left == 0 && right < width) {
                        alignment = Qt::AlignRight;
                    }
                }
                majors.push_back({major, left, right - left, 0, alignment});
                plan.boundaries.push_back(x);
                major = nextMajor;
                lastBoundary = x;
            }
            tick = next;
        }
        const std::vector<AxisLabel> dates = fitDateLabels(majors, width, textWidth);
        plan.labels.insert(plan.labels.end(), dates.begin(), dates.end());
    } catch (const std::out_of_range &) {
        return {};
    }
    return plan;
}

CursorPlan planCursor(const TimeScale &scale, std::int64_t column, std::int64_t width,
                      std::int64_t offsetUs, const TextWidth &textWidth)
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
    // Near an edge both rows move inside together; the mark stays on the cursor column.
    const std::int64_t textLeft = std::min(plan.lower.left, plan.upper.left);
    const std::int64_t textRight =
        std::max(plan.lower.left + lowerWidth, plan.upper.left + upperWidth);
    std::int64_t shift = 0;
    if (textRight - textLeft <= width) {
        if (textLeft < 0) {
            shift = -textLeft;
        } else if (textRight > width) {
            shift = width - textRight;
        }
    }
    plan.lower.left += shift;
    plan.upper.left += shift;
    const std::int64_t left = textLeft + shift - 10;
    const std::int64_t right = textRight + shift + 10;
    plan.bgLeft = left;
    plan.bgWidth = right - left;
    return plan;
}

std::vector<AxisLabel> labelsBesideCursor(const std::vector<AxisLabel> &labels,
                                          const CursorPlan &cursor)
{
    std::vector<AxisLabel> kept;
    const std::int64_t left = cursor.bgLeft;
    const std::int64_t right = cursor.bgLeft + cursor.bgWidth;
    for (const AxisLabel &label : labels) {
        if (cursor.bgWidth <= 0 || label.left + label.width <= left || label.left >= right) {
            kept.push_back(label);
        }
    }
    return kept;
}

} // namespace Tsb
