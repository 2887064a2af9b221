#pragma once

// The doubles that are not numbers or not finite, as tests feed them to code that must cope.

#include <limits>

namespace TestSupport {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace TestSupport
