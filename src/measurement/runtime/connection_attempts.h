#pragma once

// Counts a driver's attempts to reach its instrument since it last reached it, and says which of
// them deserve a line of the program log: a driver that retries every second for as long as the
// instrument is away would otherwise write 3,600 lines an hour and push the reason out of view.

namespace Spectrometer {

class ConnectionAttempts final
{
public:
    // Counts one more attempt; its number, from 1.
    int next() { return ++m_count; }
    // The instrument was reached, or a measurement starts: the next attempt is the first again.
    void reset() { m_count = 0; }
    [[nodiscard]] int count() const { return m_count; }

    // Whether attempt number `n` gets a line at info level: the 1st, 10th, 100th and 1000th, then
    // every 1000th. The others are logged at debug level.
    [[nodiscard]] static bool isSaid(int n);

private:
    int m_count = 0;
};

} // namespace Spectrometer
