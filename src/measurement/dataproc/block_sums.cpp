/*
 * Accumulates rows of samples into running sums, counts and weight sums, and turns such sums into
 * offset-corrected values, means and variances. Each struct holds one kernel body in a static run,
 * and the public function of the matching name hands its arguments to Toval::atCpuLevel, which
 * runs that body. The table kernels call the row kernels once per row, in row order, so both give
 * the same sums. The kernels keep no state: the caller owns every array, sets its starting values
 * and guarantees its length. The last function is a plain loop that marks variances as unknown.
 */
#include "measurement/dataproc/block_sums.h"

#include "toval/vector_dispatch.h"

#include <cmath>
#include <cstddef>
#include <limits>

// The conditions below are selects rather than branches, and the rows are restrict-qualified,
// so that the vectoriser takes every loop. Each kernel's body is written once and compiled for
// the baseline and for wider vector paths, run at the processor level in force: no sum is
// reordered and multiply-adds are never fused (see CMakeLists.txt), so every path gives the same
// bits.

namespace Spectrometer {

namespace {

struct AddRow
{
    // The width parameter is unnamed because the loop does not depend on it; it is there so that
    // row and table kernels can be called alike. Forced inlining lets the body be compiled with
    // the instruction set of the function it ends up in.
    template <std::size_t>
    static inline __attribute__((always_inline)) void run(double *__restrict sums,
                                                          const double *__restrict values, int n)
    {
        for (int i = 0; i < n; ++i) {
            // There is no NaN test here: one NaN in the row makes its sum NaN for good. AddKnown
            // is the variant that leaves such values out.
            sums[i] += values[i];
        }
    }
};

struct AddKnown
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void
    run(double *__restrict sums, double *__restrict counts, const double *__restrict values, int n)
    {
        for (int i = 0; i < n; ++i) {
            // The test relies on NaN being honoured; an option such as -ffinite-math-only would
            // let the compiler drop it. With a sum of 5 and a count of 2, a value of 3 gives 8 and
            // 3, while NaN leaves 5 and 2.
            const bool known = !std::isnan(values[i]);
            sums[i] += known ? values[i] : 0.0;
            // Counts are doubles like the sums, so both updates work on vectors of the same
            // element width.
            counts[i] += known ? 1.0 : 0.0;
        }
    }
};

struct AddKnownWeighted
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void
    run(double *__restrict sums, double *__restrict weightSums, const double *__restrict values,
        const double *__restrict weights, int n)
    {
        // Inlined into the table kernel, the compiler no longer takes the rows for restrict and
        // would check them for overlap on every row; rows never overlap (see the header).
        TOVAL_NO_OVERLAP
        for (int i = 0; i < n; ++i) {
            const bool known = !std::isnan(values[i]);
            // The value is added as it stands, not multiplied by its weight. For sums / weightSums
            // to be a weighted mean, the values must already carry their weights; AddWeighted does
            // the multiplication itself.
            sums[i] += known ? values[i] : 0.0;
            // Only the value decides whether the pair counts: a NaN weight beside a known value
            // would turn the weight sum into NaN.
            weightSums[i] += known ? weights[i] : 0.0;
        }
    }
};

struct AddToRows
{
    template <std::size_t W>
    static inline __attribute__((always_inline)) void run(double *__restrict sums, int rows,
                                                          const double *__restrict values, int n)
    {
        for (int r = 0; r < rows; ++r) {
            // The row offset is computed in long because r * n could overflow an int in a large
            // table. With n = 3, row 2 starts at element 6.
            AddRow::run<W>(sums + static_cast<long>(r) * n, values, n);
        }
    }
};

struct AddKnownToRows
{
    template <std::size_t W>
    static inline __attribute__((always_inline)) void run(double *__restrict sums,
                                                          double *__restrict counts, int rows,
                                                          const double *__restrict values, int n)
    {
        for (int r = 0; r < rows; ++r) {
            // Sums and counts share one layout, so the same offset serves both; the row of values
            // is reused for every r.
            AddKnown::run<W>(sums + static_cast<long>(r) * n, counts + static_cast<long>(r) * n,
                             values, n);
        }
    }
};

struct AddKnownWeightedRows
{
    template <std::size_t W>
    static inline __attribute__((always_inline)) void
    run(double *__restrict sums, double *__restrict weightSums, const double *__restrict values,
        const double *__restrict weights, int rows, int n)
    {
        for (int k = 0; k < rows; ++k) {
            // Here the table is the input and the sums are a single row, the reverse of AddToRows.
            // The rows must be added in ascending k, since floating-point addition in another
            // order can round differently.
            AddKnownWeighted::run<W>(sums, weightSums, values + static_cast<long>(k) * n,
                                     weights + static_cast<long>(k) * n, n);
        }
    }
};

struct AddKnownRows
{
    template <std::size_t W>
    static inline __attribute__((always_inline)) void
    run(double *__restrict sums, double *__restrict counts, const double *__restrict values,
        int rows, int n)
    {
        for (int k = 0; k < rows; ++k) {
            AddKnown::run<W>(sums, counts, values + static_cast<long>(k) * n, n);
        }
    }
};

struct AddFlaggedRows
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void
    run(double *__restrict sums, double *__restrict counts, const double *__restrict values,
        const char *__restrict flags, int rows, int n)
    {
        for (int k = 0; k < rows; ++k) {
            // A branch is harmless here because it is taken once per row, outside the loop over
            // the values that is to be vectorised.
            if (!flags[k]) {
                continue;
            }
            const double *__restrict row = values + static_cast<long>(k) * n;
            for (int i = 0; i < n; ++i) {
                sums[i] += row[i];
                // The flag alone decides: every position of a flagged row is counted, and a NaN in
                // it reaches the sum. Flags 1, 0, 1 add 2 to each count.
                counts[i] += 1.0;
            }
        }
    }
};

struct AddWeighted
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void
    run(double *__restrict weighted, double *__restrict weightSums, const double *__restrict values,
        double w, int n)
    {
        for (int i = 0; i < n; ++i) {
            const bool known = !std::isnan(values[i]);
            // The single weight w applies to the whole row. A value of 3 with w = 0.5 adds 1.5 to
            // the weighted sum and 0.5 to the weight sum; a NaN value adds nothing to either.
            weighted[i] += known ? values[i] * w : 0.0;
            weightSums[i] += known ? w : 0.0;
        }
    }
};

struct AddDeviations
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void run(double *__restrict sums,
                                                          const double *__restrict values,
                                                          const double *__restrict centres, int n)
    {
        for (int i = 0; i < n; ++i) {
            // Only the value is tested, so a NaN centre beside a known value makes the sum NaN.
            sums[i] += std::isnan(values[i]) ? 0.0 : values[i] - centres[i];
        }
    }
};

struct AddSquaredDeviations
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void run(double *__restrict sums,
                                                          const double *__restrict values,
                                                          const double *__restrict centres, int n)
    {
        for (int i = 0; i < n; ++i) {
            // The difference is computed before the test, so that the next line is a plain select;
            // a NaN from a missing value is discarded there. A value of 3 around a centre of 1
            // adds 4.
            const double d = values[i] - centres[i];
            sums[i] += std::isnan(values[i]) ? 0.0 : d * d;
        }
    }
};

struct SubtractOffsets
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void
    run(double *__restrict corrected, const double *__restrict weighted,
        const double *__restrict weightSums, const double *__restrict intercepts,
        const double *__restrict slopes, double t, int n)
    {
        for (int i = 0; i < n; ++i) {
            // Taking the offset off the sum once equals taking it off each value before weighting,
            // as long as one t holds for the whole sum. With a weighted sum of 10, a weight sum of
            // 2, intercept 1, slope 0.5 and t = 4, the line gives 3 and the result is 10 - 2 * 3 =
            // 4. The result overwrites corrected rather than adding to it.
            corrected[i] = weighted[i] - weightSums[i] * (intercepts[i] + slopes[i] * t);
        }
    }
};

struct WeightedMeans
{
    template <std::size_t>
    static inline __attribute__((always_inline)) void
    run(double *__restrict means, double *__restrict variances, const double *__restrict sums,
        const double *__restrict unitVariances, const double *__restrict weightSums, double limit,
        int n)
    {
        const double nan = std::nan("");
        for (int i = 0; i < n; ++i) {
            // The comparison is strict: a weight sum equal to the limit is not enough, and a NaN
            // weight sum fails as well. With a limit of 0 or more, no quotient with a zero or
            // negative divisor is kept.
            const bool enough = weightSums[i] > limit;
            means[i] = enough ? sums[i] / weightSums[i] : nan;
            // The unit variance is the variance at a weight sum of 1. With a sum of 6, a weight
            // sum of 2 and a unit variance of 4, the mean is 3 and the variance 2.
            variances[i] = enough ? unitVariances[i] / weightSums[i] : nan;
        }
    }
};

} // namespace

void addRow(double *__restrict sums, const double *__restrict values, int n)
{
    Toval::atCpuLevel<AddRow>(sums, values, n);
}

void addKnown(double *__restrict sums, double *__restrict counts, const double *__restrict values,
              int n)
{
    Toval::atCpuLevel<AddKnown>(sums, counts, values, n);
}

void addToRows(double *__restrict sums, int rows, const double *__restrict values, int n)
{
    Toval::atCpuLevel<AddToRows>(sums, rows, values, n);
}

void addKnownToRows(double *__restrict sums, double *__restrict counts, int rows,
                    const double *__restrict values, int n)
{
    Toval::atCpuLevel<AddKnownToRows>(sums, counts, rows, values, n);
}

// The whole table goes through one dispatch, where a loop over addKnownWeighted would dispatch
// again for every row.
void addKnownWeightedRows(double *__restrict sums, double *__restrict weightSums,
                          const double *__restrict values, const double *__restrict weights,
                          int rows, int n)
{
    Toval::atCpuLevel<AddKnownWeightedRows>(sums, weightSums, values, weights, rows, n);
}

void addKnownRows(double *__restrict sums, double *__restrict counts,
                  const double *__restrict values, int rows, int n)
{
    Toval::atCpuLevel<AddKnownRows>(sums, counts, values, rows, n);
}

void addFlaggedRows(double *__restrict sums, double *__restrict counts,
                    const double *__restrict values, const char *__restrict flags, int rows, int n)
{
    Toval::atCpuLevel<AddFlaggedRows>(sums, counts, values, flags, rows, n);
}

void addKnownWeighted(double *__restrict sums, double *__restrict weightSums,
                      const double *__restrict values, const double *__restrict weights, int n)
{
    Toval::atCpuLevel<AddKnownWeighted>(sums, weightSums, values, weights, n);
}

void addWeighted(double *__restrict weighted, double *__restrict weightSums,
                 const double *__restrict values, double w, int n)
{
    Toval::atCpuLevel<AddWeighted>(weighted, weightSums, values, w, n);
}

void addDeviations(double *__restrict sums, const double *__restrict values,
                   const double *__restrict centres, int n)
{
    Toval::atCpuLevel<AddDeviations>(sums, values, centres, n);
}

void addSquaredDeviations(double *__restrict sums, const double *__restrict values,
                          const double *__restrict centres, int n)
{
    Toval::atCpuLevel<AddSquaredDeviations>(sums, values, centres, n);
}

void subtractOffsets(double *__restrict corrected, const double *__restrict weighted,
                     const double *__restrict weightSums, const double *__restrict intercepts,
                     const double *__restrict slopes, double t, int n)
{
    Toval::atCpuLevel<SubtractOffsets>(corrected, weighted, weightSums, intercepts, slopes, t, n);
}

void weightedMeans(double *__restrict means, double *__restrict variances,
                   const double *__restrict sums, const double *__restrict unitVariances,
                   const double *__restrict weightSums, double limit, int n)
{
    Toval::atCpuLevel<WeightedMeans>(means, variances, sums, unitVariances, weightSums, limit, n);
}

// Must run after weightedMeans on the same row, which writes every variance and would overwrite
// the NaN set here. Means are left untouched.
void forgetUnknownOffsetVariances(double *variances, const double *unitVariances,
                                  double unknownVariance, int n)
{
    for (int i = 0; i < n; ++i) {
        // Tests the unit variance rather than the finished one, which has been divided by the
        // weight sum: a placeholder of 100 with a weight sum of 4 would show up as 25 and pass as
        // known. The negated comparison catches NaN and a value equal to the placeholder.
        if (!(unitVariances[i] < unknownVariance)) {
            variances[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

} // namespace Spectrometer
