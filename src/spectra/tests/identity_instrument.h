#pragma once

// The simplest instrument to follow by hand: an identity matrix without regularisation, so
// every solution is the currents themselves.

#include "spectra/inversion.h"

#include <cstddef>

namespace SpectraTest {

inline Inversion::Matrix identity(std::size_t n)
{
    Inversion::Matrix m(n, n);
    m.clear();
    for (std::size_t i = 0; i < n; ++i) {
        m(i, i) = 1.0;
    }
    return m;
}

inline Inversion::Parameters plainIdentity(std::size_t n)
{
    Inversion::Parameters p;
    p.instrument_matrix = identity(n);
    p.initial_regul_coef = 0.0;
    p.next_regul_coef = 0.0;
    p.regul_smoothing_coef = 0.0;
    p.neg_signal_bias = false;
    return p;
}

} // namespace SpectraTest
