#include "records/raw_record.h"

#include <algorithm>
#include <limits>

namespace Spectrometer {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

RawRecord::RawRecord(int n, int m)
    : duration(kNaN), electrometers(std::max(n, 0), kNaN), electrometerValid(std::max(n, 0), false),
      currents(std::max(n, 0), kNaN), currentValid(std::max(n, 0), false),
      diagnostics(std::max(m, 0), kNaN)
{
}

} // namespace Spectrometer
