#include "measurement/dataproc/record_filter.h"

#include <algorithm>

namespace Spectrometer {

void filterValues(const RawRecord &record, int width, std::vector<double> &values)
{
    values.resize(width);
    const int known = std::min({width, static_cast<int>(record.currents.size()),
                                static_cast<int>(record.currentValid.size())});
    // The validity bits read straight from the array's bytes, as testBit reads them, so that the
    // loop needs no call per value.
    const double nan = std::nan("");
    double *out = values.data();
    if (known > 0) {
        const auto *bits = reinterpret_cast<const unsigned char *>(record.currentValid.bits());
        const double *currents = &record.currents(0);
        for (int i = 0; i < known; ++i) {
            out[i] = ((bits[i >> 3] >> (i & 7)) & 1) != 0 ? currents[i] : nan;
        }
    }
    for (int i = std::max(known, 0); i < width; ++i) {
        out[i] = nan;
    }
}

} // namespace Spectrometer
