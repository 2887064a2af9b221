#pragma once

#include <limits>

namespace Toval {

// The quiet NaN that stands for a value not known, not measured or not computable.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace Toval
