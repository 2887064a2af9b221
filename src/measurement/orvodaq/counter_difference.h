#pragma once

namespace Spectrometer {

// Ticks between two readings of the board's 16-bit counter, which wraps at 65536.
int counterDifference(int counter, int lastCounter);

} // namespace Spectrometer
