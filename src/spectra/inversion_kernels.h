#pragma once

// The inversion's hot kernels, each written once for vectors of any width and run at the
// processor level asked for. Every level gives the same bits: each
// element takes the same operations, in the same order, at every width.

#include "spectra/inversion.h"
#include "spectra/inversion_report.h"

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
void normalEquations(Toval::CpuLevel level, const Matrix &a, const double *weights,
                     const double *currents, double *normal, double *rhs,
                     std::vector<double> &work);

// invertPacked (see inversion.h) that also gives product = inverse x rhs (n values) when rhs
// is given.
bool invertPacked(Toval::CpuLevel level, double *packed, std::size_t n, double *scratch,
                  const double *rhs, double *product);

// out(i) sums T(j, i) x(j) over j < rows in order, for i < n: a matrix times x, with the rows of
// its transpose T giving column j of the matrix for every i at once.
void transposedTimes(Toval::CpuLevel level, const Matrix &t, const double *x, std::size_t rows,
                     std::size_t n, double *out);

// ---- Records side by side, one per lane (kInversionLanes) ----------------------------------
// A lone record (lanes = 1) runs the kernels' one-lane versions, several times faster than
// eight lanes of which seven repeat it.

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
// with rhs to `product`: the same kernel with the records side by side, so each record's
// result keeps its bits. Returns the lanes whose pivot was not > 0; their matrices stay
// unchanged. The scratch holds invertPackedScratchSize(n, kInversionLanes) doubles.
unsigned invertPackedLanes(Toval::CpuLevel level, double *const *packed, const LanesSource &source,
                           std::size_t lanes, std::size_t n, double *scratch,
                           const double *const *rhs, double *const *product);

// normalEquations for `lanes` records at once, each record with the sums of the one-record
// version. The work holds normalEquationsWorkSize(m, p, kInversionLanes) doubles.
void normalEquationsLanes(Toval::CpuLevel level, const Matrix &a, const double *const *weights,
                          const double *const *currents, double *const *normal, double *const *rhs,
                          std::size_t lanes, double *work);

// One record's negative concentration removal: in, its first regularised solution and the
// right-hand side of its normal equations; out, its final solution, or where the removal stopped.
struct RemovalRecord
{
    const double *rhs = nullptr; // p values
    double *x = nullptr;         // p values
    Trace *trace = nullptr;      // takes each step's solution when given
    // Set when a step met a pivot that is not > 0 (the inverse cannot be cut down further):
    // the step, the point it removed and the points left; x is then the solution before it.
    std::int32_t stoppedAt = -1;
    std::size_t removed = 0;
    std::vector<std::size_t> active;
};

// Removes negative concentrations, the lowest first, up to `iterations` times while any is
// left, from the inverse of the regularised matrix (packed): each step cuts the removed point
// out of the inverse and solves again. Returns 1 when the record stopped at a step (see
// RemovalRecord), else 0. The scratch holds removeNegativesScratchSize(p, 1) doubles.
unsigned removeNegatives(Toval::CpuLevel level, RemovalRecord &record, std::size_t p,
                         std::int32_t iterations, double *scratch, const double *inverse);

// removeNegatives for `lanes` records at once, right after invertPackedLanes on the same lanes
// and scratch, whose inverses it takes from where that left them; the skipped lanes are left
// alone. Returns the lanes that stopped at a step. Each record's results are the ones
// removeNegatives gives. The scratch holds removeNegativesScratchSize(p, kInversionLanes)
// doubles.
unsigned removeNegativesLanes(Toval::CpuLevel level, RemovalRecord *const *records,
                              std::size_t lanes, unsigned skipped, std::size_t p,
                              std::int32_t iterations, double *scratch);

constexpr std::size_t normalEquationsWorkSize(std::size_t m, std::size_t p, std::size_t lanes)
{
    return (m * inversionStride(p) + m + p * (p + 1) / 2) * lanes + lanes;
}

constexpr std::size_t removeNegativesScratchSize(std::size_t p, std::size_t lanes)
{
    return (p + 5) * inversionStride(p) * lanes + kInversionBlock;
}

} // namespace Inversion::Kernels
