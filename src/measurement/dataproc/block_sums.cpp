#include "measurement/dataproc/block_sums.h"

#include <cmath>

// The conditions below are selects rather than branches, and the rows are restrict-qualified,
// so that the vectoriser takes every loop. Each kernel also gets wider vector paths, picked when
// the program loads, besides the baseline kept for every other processor: no sum is reordered
// and multiply-adds are never fused (see CMakeLists.txt), so every path gives the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && __GNUC__ >= 11
#define ROW_KERNEL __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define ROW_KERNEL
#endif

namespace Spectrometer {

ROW_KERNEL void addRow(double *__restrict sums, const double *__restrict values, int n)
{
    for (int i = 0; i < n; ++i) {
        sums[i] += values[i];
    }
}

ROW_KERNEL void addKnown(double *__restrict sums, double *__restrict counts,
                         const double *__restrict values, int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        sums[i] += known ? values[i] : 0.0;
        counts[i] += known ? 1.0 : 0.0;
    }
}

ROW_KERNEL void addToRows(double *__restrict sums, int rows, const double *__restrict values, int n)
{
    for (int r = 0; r < rows; ++r) {
        double *__restrict row = sums + static_cast<long>(r) * n;
        for (int i = 0; i < n; ++i) {
            row[i] += values[i];
        }
    }
}

ROW_KERNEL void addKnownToRows(double *__restrict sums, double *__restrict counts, int rows,
                               const double *__restrict values, int n)
{
    for (int r = 0; r < rows; ++r) {
        double *__restrict sumRow = sums + static_cast<long>(r) * n;
        double *__restrict countRow = counts + static_cast<long>(r) * n;
        for (int i = 0; i < n; ++i) {
            const bool known = !std::isnan(values[i]);
            sumRow[i] += known ? values[i] : 0.0;
            countRow[i] += known ? 1.0 : 0.0;
        }
    }
}

ROW_KERNEL void addKnownWeightedRows(double *__restrict sums, double *__restrict weightSums,
                                     const double *__restrict values,
                                     const double *__restrict weights, int rows, int n)
{
    for (int k = 0; k < rows; ++k) {
        const double *__restrict row = values + static_cast<long>(k) * n;
        const double *__restrict rowWeights = weights + static_cast<long>(k) * n;
        for (int i = 0; i < n; ++i) {
            const bool known = !std::isnan(row[i]);
            sums[i] += known ? row[i] : 0.0;
            weightSums[i] += known ? rowWeights[i] : 0.0;
        }
    }
}

ROW_KERNEL void addKnownRows(double *__restrict sums, double *__restrict counts,
                             const double *__restrict values, int rows, int n)
{
    for (int k = 0; k < rows; ++k) {
        const double *__restrict row = values + static_cast<long>(k) * n;
        for (int i = 0; i < n; ++i) {
            const bool known = !std::isnan(row[i]);
            sums[i] += known ? row[i] : 0.0;
            counts[i] += known ? 1.0 : 0.0;
        }
    }
}

ROW_KERNEL void addFlaggedRows(double *__restrict sums, double *__restrict counts,
                               const double *__restrict values, const char *__restrict flags,
                               int rows, int n)
{
    for (int k = 0; k < rows; ++k) {
        if (!flags[k]) {
            continue;
        }
        const double *__restrict row = values + static_cast<long>(k) * n;
        for (int i = 0; i < n; ++i) {
            sums[i] += row[i];
            counts[i] += 1.0;
        }
    }
}

ROW_KERNEL void addKnownWeighted(double *__restrict sums, double *__restrict weightSums,
                                 const double *__restrict values, const double *__restrict weights,
                                 int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        sums[i] += known ? values[i] : 0.0;
        weightSums[i] += known ? weights[i] : 0.0;
    }
}

ROW_KERNEL void addWeighted(double *__restrict weighted, double *__restrict weightSums,
                            const double *__restrict values, double w, int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        weighted[i] += known ? values[i] * w : 0.0;
        weightSums[i] += known ? w : 0.0;
    }
}

ROW_KERNEL void addDeviations(double *__restrict sums, const double *__restrict values,
                              const double *__restrict centres, int n)
{
    for (int i = 0; i < n; ++i) {
        sums[i] += std::isnan(values[i]) ? 0.0 : values[i] - centres[i];
    }
}

ROW_KERNEL void addSquaredDeviations(double *__restrict sums, const double *__restrict values,
                                     const double *__restrict centres, int n)
{
    for (int i = 0; i < n; ++i) {
        const double d = values[i] - centres[i];
        sums[i] += std::isnan(values[i]) ? 0.0 : d * d;
    }
}

ROW_KERNEL void subtractOffsets(double *__restrict corrected, const double *__restrict weighted,
                                const double *__restrict weightSums,
                                const double *__restrict intercepts,
                                const double *__restrict slopes, double t, int n)
{
    for (int i = 0; i < n; ++i) {
        corrected[i] = weighted[i] - weightSums[i] * (intercepts[i] + slopes[i] * t);
    }
}

ROW_KERNEL void weightedMeans(double *__restrict means, double *__restrict variances,
                              const double *__restrict sums, const double *__restrict unitVariances,
                              const double *__restrict weightSums, double limit, int n)
{
    const double nan = std::nan("");
    for (int i = 0; i < n; ++i) {
        const bool enough = weightSums[i] > limit;
        means[i] = enough ? sums[i] / weightSums[i] : nan;
        variances[i] = enough ? unitVariances[i] / weightSums[i] : nan;
    }
}

} // namespace Spectrometer
