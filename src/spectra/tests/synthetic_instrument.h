#pragma once

// A plausible stand-in for a real instrument: electrometers with log-normal transfer functions
// over a log-spaced mobility grid, and a log-normal particle distribution to measure with it.
// The same model drives tools/make_inverters.py.

#include "spectra/inversion.h"

#include <cmath>

namespace SyntheticInstrument {

constexpr double kMinMobility = 0.003; // cm^2/s/V
constexpr double kMaxMobility = 3.2;   // cm^2/s/V

// p mobilities, log-spaced from kMinMobility to kMaxMobility.
inline Inversion::Vector mobilityGrid(int p)
{
    Inversion::Vector z(p);
    const double lo = std::log(kMinMobility);
    const double hi = std::log(kMaxMobility);
    for (int j = 0; j < p; ++j) {
        z(j) = std::exp(lo + (hi - lo) * j / (p > 1 ? p - 1 : 1));
    }
    return z;
}

// m x p: electrometer i collects mobilities around its own centre, neighbours overlapping.
// Elements are in fA per particle/cm^3.
inline Inversion::Matrix instrumentMatrix(int m, int p)
{
    Inversion::Matrix a(m, p);
    const Inversion::Vector z = mobilityGrid(p);
    const double lo = std::log(kMinMobility);
    const double hi = std::log(kMaxMobility);
    const double spacing = (hi - lo) / (m > 1 ? m - 1 : 1);
    const double width = 1.2 * spacing;
    for (int i = 0; i < m; ++i) {
        const double centre = lo + spacing * i;
        for (int j = 0; j < p; ++j) {
            const double u = (std::log(z(j)) - centre) / width;
            a(i, j) = 0.02 * std::exp(-0.5 * u * u);
        }
    }
    return a;
}

// Concentration per grid point of a log-normal mode: total / cm^3 around the mobility mode.
inline Inversion::Vector logNormal(int p, double total, double mode, double logWidth)
{
    const Inversion::Vector z = mobilityGrid(p);
    Inversion::Vector n(p);
    for (int j = 0; j < p; ++j) {
        const double u = (std::log(z(j)) - std::log(mode)) / logWidth;
        n(j) = total * std::exp(-0.5 * u * u);
    }
    return n;
}

// p x q linear interpolation in log mobility from the p-point grid onto a q-point grid over
// the same range: row j holds how much of point j goes to each output point.
inline Inversion::Matrix interpolation(int p, int q)
{
    Inversion::Matrix t(p, q);
    t.clear();
    const Inversion::Vector in = mobilityGrid(p);
    const Inversion::Vector out = mobilityGrid(q);
    for (int k = 0; k < q; ++k) {
        const double x = std::log(out(k));
        int j = 0;
        while (j + 2 < p && std::log(in(j + 1)) < x) {
            ++j;
        }
        const double x0 = std::log(in(j));
        const double x1 = std::log(in(j + 1));
        const double f = std::min(1.0, std::max(0.0, (x - x0) / (x1 - x0)));
        t(j, k) += 1.0 - f;
        t(j + 1, k) += f;
    }
    return t;
}

} // namespace SyntheticInstrument
