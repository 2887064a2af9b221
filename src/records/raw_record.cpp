/*
 * Sizes a sample's vectors and bit arrays from the two counts and marks every value as not yet
 * measured.
 */
#include "records/raw_record.h"

#include "toval/nan.h"

#include <algorithm>

namespace Spectrometer {

RawRecord::RawRecord(int n, int m)
    : duration(Toval::kNaN), electrometers(std::max(n, 0), Toval::kNaN),
      electrometerValid(std::max(n, 0), false), currents(std::max(n, 0), Toval::kNaN),
      currentValid(std::max(n, 0), false), diagnostics(std::max(m, 0), Toval::kNaN)
{
}

} // namespace Spectrometer
