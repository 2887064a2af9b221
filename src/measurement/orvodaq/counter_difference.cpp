/*
 * Subtracts two counter readings modulo 65536.
 */
#include "measurement/orvodaq/counter_difference.h"

namespace Spectrometer {

int counterDifference(int counter, int lastCounter)
{
    // 5 after 65530: -65525, masked to 11.
    return (counter - lastCounter) & 0xFFFF;
}

} // namespace Spectrometer
