/*
 * Turns the voltage steps between two successive records into currents and marks what integrator
 * resets have spoiled. A first pass over the configured channels finds resets and moves their
 * blanking ends; a second computes the currents, whose validity needs both records' voltages.
 * blankedUntil must be kept from one record to the next, and held can still change here.
 */
#include "measurement/orvodaq/electrometer_currents.h"

#include <QBitArray>

#include <cmath>

namespace Spectrometer {

namespace {

void clearBit(QBitArray &bits, int i)
{
    if (i >= 0 && i < bits.size()) {
        bits.clearBit(i);
    }
}

} // namespace

QVector<int> computeCurrents(RawRecord &current, RawRecord &held, const OrvoDaqSettings &settings,
                             QVector<qint64> &blankedUntil)
{
    const int n = int(current.electrometers.size());
    QVector<double> dV(n);
    for (int i = 0; i < n; ++i) {
        // A channel the held record lacks gets NaN and so takes the reset path.
        dV[i] = i < int(held.electrometers.size())
                    ? current.electrometers(i) - held.electrometers(i)
                    : std::nan("");
    }
    current.electrometerValid.fill(true);

    // Microseconds to ticks: 2000 us at 1000000 ticks per second gives 2000.
    const double blankingTicks =
        double(settings.resetBlankingTimeUs) / 1000.0 * settings.tickFrequency / 1000.0;
    const auto sameGroup = [&settings](int a, int b) {
        return a >= 0 && b >= 0 && a < settings.electrometerGroups.size() &&
               b < settings.electrometerGroups.size() &&
               settings.electrometerGroups.at(a) == settings.electrometerGroups.at(b);
    };
    const auto invalidate = [&](int i) {
        clearBit(held.electrometerValid, i);
        clearBit(held.currentValid, i);
        clearBit(current.electrometerValid, i);
    };

    QVector<int> reported;
    for (const ElectrometerChannel &channel : settings.electrometerChannels) {
        const int i = channel.index;
        if (i < 0 || i >= n || i >= blankedUntil.size()) {
            continue;
        }
        // NaN compares false, so a voltage that is not a number counts as a reset.
        const bool normal = std::fabs(dV[i]) < settings.resetThreshold;
        if (normal) {
            // The step is normal again, but the integrator is still settling.
            if (blankedUntil[i] > current.tickCount) {
                current.electrometerValid.clearBit(i);
            }
            continue;
        }
        // With blanking until 5000, a reset at 4000 only extends it, while one at 6000 is
        // reported.
        if (blankedUntil[i] < current.tickCount) {
            reported.append(i);
        }
        const double until = double(current.tickCount) + blankingTicks;
        // Converting NaN or infinity to an integer is undefined, hence the fallback.
        blankedUntil[i] = std::isfinite(until) ? static_cast<qint64>(until) : current.tickCount;
        invalidate(i);
        // Neighbours lose this record pair only; their own blanking end is not moved.
        if (i > 0 && sameGroup(i - 1, i)) {
            invalidate(i - 1);
        }
        if (i < n - 1 && sameGroup(i + 1, i)) {
            invalidate(i + 1);
        }
    }

    const double interval = current.duration;
    const bool intervalValid = std::isfinite(interval) && interval > 0.0;
    for (int i = 0; i < n; ++i) {
        const double factor = i < int(settings.electrometerFactors.size())
                                  ? settings.electrometerFactors(i)
                                  : std::nan("");
        current.currents(i) = intervalValid ? factor * dV[i] / interval : std::nan("");
    }
    current.currentValid = held.electrometerValid & current.electrometerValid;
    if (!intervalValid) {
        // A board counter that did not advance gives no interval; such currents mean nothing.
        current.currentValid.fill(false);
    }
    return reported;
}

} // namespace Spectrometer
