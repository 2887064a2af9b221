#include "measurement/dataproc/record_filter.h"

#include <algorithm>

namespace Spectrometer {

void filterValues(const RawRecord &record, int width, std::vector<double> &values)
{
    values.resize(width);
    const int known = std::min({width, static_cast<int>(record.currents.size()),
                                static_cast<int>(record.currentValid.size())});
    for (int i = 0; i < known; ++i) {
        values[i] = record.currentValid.testBit(i) ? record.currents(i) : std::nan("");
    }
    for (int i = known; i < width; ++i) {
        values[i] = std::nan("");
    }
}

} // namespace Spectrometer
