#pragma once

// Counts a driver's attempts to reach its instrument at one place (an address, a socket name)
// since it last reached it, and says which of them deserve a line of the program log: a driver
// that retries every second for as long as the instrument is away would otherwise write 3,600
// lines an hour into the day log and push the reason out of the log dock. Attempts that go from
// place to place (candidates found by discovery, each dropped after a few failures) are each the
// first at their place and are all said.

#include <QString>

namespace Spectrometer {

class ConnectionAttempts final
{
public:
    // Counts one more attempt at `place`; its number in the run of attempts there, from 1. An
    // attempt at another place than the last begins a new run.
    int next(const QString &place);
    // The instrument was reached, or a measurement starts: the next attempt is the first again.
    void reset();
    [[nodiscard]] int count() const { return m_count; }

    // Whether attempt number `n` of a run gets a line: the 1st, 10th, 100th and 1000th, then
    // every 1000th.
    [[nodiscard]] static bool isSaid(int n);

private:
    QString m_place;
    int m_count = 0;
};

} // namespace Spectrometer
