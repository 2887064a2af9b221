#pragma once

// Items laid out left to right in rows of a given width, as a legend's entries are. No widgets:
// the legend only paints at the places given here.

#include <QPoint>

#include <vector>

namespace Tsb {

// The top-left corner of each item of `widths` laid out in rows at most `width` wide, `gap`
// apart within a row, rows `lineHeight` apart; an item wider than `width` takes a row of its own.
// The rows they take are the last y / lineHeight + 1 (none without items).
[[nodiscard]] std::vector<QPoint> flowRows(const std::vector<int> &widths, int width, int gap,
                                           int lineHeight);

} // namespace Tsb
