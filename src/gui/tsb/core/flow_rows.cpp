/*
 * Places items greedily in one pass, carrying the right edge of the last one placed.
 */
#include "gui/tsb/core/flow_rows.h"

namespace Tsb {

std::vector<QPoint> flowRows(const std::vector<int> &widths, int width, int gap, int lineHeight)
{
    std::vector<QPoint> places;
    places.reserve(widths.size());
    int x = 0;
    int y = 0;
    for (const int w : widths) {
        // Without x > 0, an over-wide first item would leave an empty row above it.
        if (x > 0 && x + gap + w > width) {
            x = 0;
            y += lineHeight;
        }
        const int left = x > 0 ? x + gap : 0;
        places.emplace_back(left, y);
        x = left + w;
    }
    return places;
}

} // namespace Tsb
