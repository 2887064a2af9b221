/*
 * Adds rows of values column by column into running arrays and turns the finished sums into means
 * and variances. The caller owns the arrays, sets the accumulators before the first row and passes
 * rows of at least n elements that do not overlap. Of the adding functions, addRow alone does not
 * skip a NaN value.
 */
#include "measurement/block_sums.h"

#include <cmath>

// The conditions below are selects rather than branches, and the rows are restrict-qualified,
// so that the vectoriser takes every loop.

namespace Spectrometer {

void addRow(double *__restrict sums, const double *__restrict values, int n)
{
    for (int i = 0; i < n; ++i) {
        sums[i] += values[i];
    }
}

void addKnown(double *__restrict sums, double *__restrict counts, const double *__restrict values,
              int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        // Adding 0.0 in place of a NaN matters because a NaN, once in a running sum, would never
        // leave it.
        sums[i] += known ? values[i] : 0.0;
        counts[i] += known ? 1.0 : 0.0;
    }
}

void addKnownWeighted(double *__restrict sums, double *__restrict weightSums,
                      const double *__restrict values, const double *__restrict weights, int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        sums[i] += known ? values[i] : 0.0;
        weightSums[i] += known ? weights[i] : 0.0;
    }
}

void addWeighted(double *__restrict weighted, double *__restrict weightSums,
                 const double *__restrict values, double w, int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        weighted[i] += known ? values[i] * w : 0.0;
        weightSums[i] += known ? w : 0.0;
    }
}

void addDeviations(double *__restrict sums, const double *__restrict values,
                   const double *__restrict centres, int n)
{
    for (int i = 0; i < n; ++i) {
        // The test looks at the value alone, so a known value with a NaN centre still turns the
        // sum into NaN.
        sums[i] += std::isnan(values[i]) ? 0.0 : values[i] - centres[i];
    }
}

void addSquaredDeviations(double *__restrict sums, const double *__restrict values,
                          const double *__restrict centres, int n)
{
    for (int i = 0; i < n; ++i) {
        const double d = values[i] - centres[i];
        sums[i] += std::isnan(values[i]) ? 0.0 : d * d;
    }
}

void subtractOffsets(double *__restrict corrected, const double *__restrict weighted,
                     const double *__restrict weightSums, const double *__restrict intercepts,
                     const double *__restrict slopes, double t, int n)
{
    for (int i = 0; i < n; ++i) {
        // Takes a line in t off a sum already weighted: 10 with weight sum 2, intercept 1, slope
        // 0.5 and t = 2 gives 10 - 2 * (1 + 1) = 6.
        corrected[i] = weighted[i] - weightSums[i] * (intercepts[i] + slopes[i] * t);
    }
}

void weightedMeans(double *__restrict means, double *__restrict variances,
                   const double *__restrict sums, const double *__restrict unitVariances,
                   const double *__restrict weightSums, double limit, int n)
{
    const double nan = std::nan("");
    for (int i = 0; i < n; ++i) {
        // The comparison is strict, so with a limit of 0 a column without weight becomes NaN
        // instead of a division by zero; a NaN weight sum fails it too.
        const bool enough = weightSums[i] > limit;
        means[i] = enough ? sums[i] / weightSums[i] : nan;
        variances[i] = enough ? unitVariances[i] / weightSums[i] : nan;
    }
}

} // namespace Spectrometer
