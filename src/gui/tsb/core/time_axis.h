#pragma once

// Tick steps and label formats of the time axis, and the geometry of its ticks and labels for one
// scale and width. No widgets: the time view only paints what planAxis and planCursor return.

#include "gui/tsb/core/time_scale.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace Tsb {

// Formats are formatTime formats; `first` is the lower text row, `second` the upper one.
struct TickRow
{
    std::int64_t stepUs;
    QString first;
    QString second;
};

// 1 s to 1 day; minor (time of the tick) and major (date of the stretch) formats.
const std::vector<TickRow> &axisTickRows();
// The first axis row whose step exceeds 60 columns' duration, else one day with no minor labels;
// planAxis then labels by the calendar: days, Mondays, months or quarters, whichever fits, under
// month or year stretches, or only the years.
const TickRow &axisRowFor(std::int64_t ticksPerPixel);

using TextWidth = std::function<int(const QString &)>;

// As above, and the step also leaves room between the widest times of its format as drawn:
// labels never touch, whatever the font. The axis is planned with this row.
const TickRow &axisRowFor(std::int64_t ticksPerPixel, const TextWidth &textWidth);

// 1 s to 1 day; the cursor label's time and date formats.
const std::vector<TickRow> &cursorTickRows();
// The first cursor row whose step exceeds one column's duration, else the date alone.
const TickRow &cursorRowFor(std::int64_t ticksPerPixel);

// A text in the rectangle (left, row * fontHeight, width, fontHeight); row 0 is the upper row.
struct AxisLabel
{
    QString text;
    std::int64_t left = 0;
    std::int64_t width = 0;
    int row = 0;
    int alignment = 0; // Qt::Alignment flags
};

struct AxisPlan
{
    // Columns of the short tick marks and of the wide marks between date stretches.
    std::vector<std::int64_t> ticks;
    std::vector<std::int64_t> boundaries;
    std::vector<AxisLabel> labels;
};

// Ticks fall on whole multiples of the step counted from midnight, from one step before the left
// edge to one step after the right edge; every time is shown with offsetUs added. Labels keep
// their text inside [0, width]: a time that an edge would cut is left out, a date is moved
// inside its edge, or left out where that would run into the next date. Empty for an invalid
// scale or a scale outside the calendar's years.
[[nodiscard]] AxisPlan planAxis(const TimeScale &scale, std::int64_t width, std::int64_t offsetUs,
                                const TextWidth &textWidth);

// The two-row label of the time cursor at `column` (contents coordinates), centred on it but
// moved inside [0, width] near an edge, with its background rectangle (the union of both labels,
// 10 pixels wider on each side) in bgLeft/bgWidth.
struct CursorPlan
{
    AxisLabel lower;
    AxisLabel upper;
    std::int64_t bgLeft = 0;
    std::int64_t bgWidth = 0;
};

[[nodiscard]] CursorPlan planCursor(const TimeScale &scale, std::int64_t column, std::int64_t width,
                                    std::int64_t offsetUs, const TextWidth &textWidth);

// The axis labels that stay readable beside the cursor: those whose span meets the cursor's
// background are left out, so that no tick label shows half under the cursor's read-out.
[[nodiscard]] std::vector<AxisLabel> labelsBesideCursor(const std::vector<AxisLabel> &labels,
                                                        const CursorPlan &cursor);

} // namespace Tsb
