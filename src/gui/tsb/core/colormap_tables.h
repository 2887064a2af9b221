#pragma once

// The 256-row colour tables of viridis, plasma and inferno, row 0 at the low end, each row
// (red, green, blue) in [0, 1]. Generated from matplotlib's published tables (colormap_tables.cpp).

#include <array>

namespace Colormap {

using ColorTable = std::array<std::array<double, 3>, 256>;

extern const ColorTable kViridisTable;
extern const ColorTable kPlasmaTable;
extern const ColorTable kInfernoTable;

} // namespace Colormap
