#pragma once

// The blocks that the processors' backlog tests expect of samples `spacing` seconds apart after a
// stand-still longer than the gap bound.

#include <utility>
#include <vector>

namespace TestSupport {

// The block in progress runs from 0 to `before`, the last sample read in pace; the backlog from
// the next sample on is cut into `full` blocks spanning `bound` seconds each, and the last block
// begins after them and ends at `lastEnd`.
inline std::vector<std::pair<double, double>> backlogBlocks(double before, double spacing,
                                                            double bound, int full, double lastEnd)
{
    std::vector<std::pair<double, double>> blocks{{0.0, before}};
    double begin = before + spacing;
    for (int i = 0; i < full; ++i) {
        blocks.emplace_back(begin, begin + bound);
        begin += bound + spacing;
    }
    blocks.emplace_back(begin, lastEnd);
    return blocks;
}

} // namespace TestSupport
