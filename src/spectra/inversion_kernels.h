#pragma once

// The inversion's hot kernels, each written once for vectors of any width and run at the
// processor level asked for (Best: the level in force). Every level gives the same bits: each
// element takes the same operations, in the same order, at every width.

#include "spectra/inversion.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Inversion::Kernels {

// Elements of a packed symmetric matrix: the lower triangle row by row.
inline std::size_t packedSize(std::size_t n)
{
    return n * (n + 1) / 2;
}

inline std::size_t packedIndex(std::size_t i, std::size_t j)
{
    return i * (i + 1) / 2 + j;
}

inline const double *rawData(const Matrix &m)
{
    return m.data().begin();
}

// ---- One record --------------------------------------------------------------------------

// N = A^T W A (packed) and r = A^T W y, each element summed over the signals in order. The work
// buffer is kept from call to call.
void normalEquations(KernelLevel level, const Matrix &a, const double *weights,
                     const double *currents, double *normal, double *rhs,
                     std::vector<double> &work);

// invertPacked (see inversion.h) that also gives product = inverse x rhs (n values) when rhs
// is given.
bool invertPacked(KernelLevel level, double *packed, std::size_t n, double *scratch,
                  const double *rhs, double *product);

// out(i) sums T(j, i) x(j) over j < rows in order, for i < n: a matrix times x, with the rows of
// its transpose T giving column j of the matrix for every i at once.
void transposedTimes(KernelLevel level, const Matrix &t, const double *x, std::size_t rows,
                     std::size_t n, double *out);

// x = C r with C packed, each element summed over j in order.
void packedTimes(const double *c, const double *r, std::size_t n, double *x);

// The inverse of a symmetric matrix with row and column l taken out, from the inverse B of the
// whole one: B(i, j) - B(i, l) B(l, j) / B(l, l), in place (packed, n rows before). Exact in
// exact arithmetic; far cheaper than inverting the reduced matrix again. False when the pivot
// is not > 0, leaving b unchanged.
bool downdatePacked(double *b, std::size_t n, std::size_t l, std::vector<double> &column);

// ---- Records side by side, one per lane (kInversionLanes) ----------------------------------

// Where invertPackedLanes reads its matrices: with their diagonals multiplied by
// diagonalFactor (as the first solution regularises the normal matrix); of the inverses only
// the diagonals are written when diagonalOnly.
struct LanesSource
{
    const double *const *matrices;
    double diagonalFactor = 1.0;
    bool diagonalOnly = false;
};

// invertPacked for `lanes` records at once, the inverses written to `packed` and the products
// with rhs to `product`. Every lane takes exactly the steps of the one-record version on every
// element that is ever read, in the same order, so each record's result keeps its bits.
// Returns the lanes whose pivot was not > 0; their matrices stay unchanged. The scratch holds
// invertPackedLanesScratchSize(n) doubles.
unsigned invertPackedLanes(KernelLevel level, double *const *packed, const LanesSource &source,
                           std::size_t lanes, std::size_t n, double *scratch,
                           const double *const *rhs, double *const *product);

// normalEquations for `lanes` records at once, each record with the sums of the one-record
// version. The work holds normalEquationsLanesWorkSize(m, p) doubles.
void normalEquationsLanes(KernelLevel level, const Matrix &a, const double *const *weights,
                          const double *const *currents, double *const *normal, double *const *rhs,
                          std::size_t lanes, double *work);

// The negative concentration removal for `lanes` records at once, while the inverse can be cut
// down (see downdatePacked), right after invertPackedLanes on the same lanes and scratch, whose
// inverses it takes from where that left them. x (p values a record) is replaced by the final
// solution, except for the skipped lanes and the lanes returned: those met a pivot that is not
// > 0, where the one-record removal solves anew, and must take it from their x as it was. The
// scratch holds removeNegativesLanesScratchSize(p) doubles.
unsigned removeNegativesLanes(KernelLevel level, const double *const *rhs, double *const *x,
                              std::size_t lanes, unsigned skipped, std::size_t p,
                              std::int32_t iterations, double *scratch);

constexpr std::size_t invertPackedLanesScratchSize(std::size_t n)
{
    // The matrix, two panels' pivot rows and columns and the right-hand sides, aligned to a
    // whole element.
    return ((n + 16) * inversionStride(n) + n) * kInversionLanes + kInversionLanes;
}

constexpr std::size_t normalEquationsLanesWorkSize(std::size_t m, std::size_t p)
{
    return (m * p + m + p * (p + 1) / 2) * kInversionLanes + kInversionLanes;
}

constexpr std::size_t removeNegativesLanesScratchSize(std::size_t p)
{
    return (p + 5) * inversionStride(p) * kInversionLanes + kInversionLanes;
}

} // namespace Inversion::Kernels
