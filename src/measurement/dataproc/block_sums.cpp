#include "measurement/dataproc/block_sums.h"

#include "toval/cpu_level.h"

#include <cmath>

// The conditions below are selects rather than branches, and the rows are restrict-qualified,
// so that the vectoriser takes every loop. Each kernel's body is written once and compiled for
// the baseline and for wider vector paths, run at the processor level in force: no sum is
// reordered and multiply-adds are never fused (see CMakeLists.txt), so every path gives the same
// bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && __GNUC__ >= 11
#define ROW_KERNEL_VERSIONS(name, params, args)                                                    \
    static __attribute__((target("arch=x86-64-v4"))) void name##V4 params                          \
    {                                                                                              \
        name##In args;                                                                             \
    }                                                                                              \
    static __attribute__((target("arch=x86-64-v3"))) void name##V3 params                          \
    {                                                                                              \
        name##In args;                                                                             \
    }                                                                                              \
    void name params                                                                               \
    {                                                                                              \
        switch (Toval::cpuLevel()) {                                                               \
        case Toval::CpuLevel::X86_64_V4:                                                           \
            return name##V4 args;                                                                  \
        case Toval::CpuLevel::X86_64_V3:                                                           \
            return name##V3 args;                                                                  \
        default:                                                                                   \
            return name##In args;                                                                  \
        }                                                                                          \
    }
#else
#define ROW_KERNEL_VERSIONS(name, params, args)                                                    \
    void name params                                                                               \
    {                                                                                              \
        name##In args;                                                                             \
    }
#endif

namespace Spectrometer {

namespace {

inline __attribute__((always_inline)) void addRowIn(double *__restrict sums,
                                                    const double *__restrict values, int n)
{
    for (int i = 0; i < n; ++i) {
        sums[i] += values[i];
    }
}

inline __attribute__((always_inline)) void addKnownIn(double *__restrict sums,
                                                      double *__restrict counts,
                                                      const double *__restrict values, int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        sums[i] += known ? values[i] : 0.0;
        counts[i] += known ? 1.0 : 0.0;
    }
}

inline __attribute__((always_inline)) void addToRowsIn(double *__restrict sums, int rows,
                                                       const double *__restrict values, int n)
{
    for (int r = 0; r < rows; ++r) {
        double *__restrict row = sums + static_cast<long>(r) * n;
        for (int i = 0; i < n; ++i) {
            row[i] += values[i];
        }
    }
}

inline __attribute__((always_inline)) void addKnownToRowsIn(double *__restrict sums,
                                                            double *__restrict counts, int rows,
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

inline __attribute__((always_inline)) void addKnownWeightedRowsIn(double *__restrict sums,
                                                                  double *__restrict weightSums,
                                                                  const double *__restrict values,
                                                                  const double *__restrict weights,
                                                                  int rows, int n)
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

inline __attribute__((always_inline)) void addKnownRowsIn(double *__restrict sums,
                                                          double *__restrict counts,
                                                          const double *__restrict values, int rows,
                                                          int n)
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

inline __attribute__((always_inline)) void
addFlaggedRowsIn(double *__restrict sums, double *__restrict counts,
                 const double *__restrict values, const char *__restrict flags, int rows, int n)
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

inline __attribute__((always_inline)) void
addKnownWeightedIn(double *__restrict sums, double *__restrict weightSums,
                   const double *__restrict values, const double *__restrict weights, int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        sums[i] += known ? values[i] : 0.0;
        weightSums[i] += known ? weights[i] : 0.0;
    }
}

inline __attribute__((always_inline)) void addWeightedIn(double *__restrict weighted,
                                                         double *__restrict weightSums,
                                                         const double *__restrict values, double w,
                                                         int n)
{
    for (int i = 0; i < n; ++i) {
        const bool known = !std::isnan(values[i]);
        weighted[i] += known ? values[i] * w : 0.0;
        weightSums[i] += known ? w : 0.0;
    }
}

inline __attribute__((always_inline)) void addDeviationsIn(double *__restrict sums,
                                                           const double *__restrict values,
                                                           const double *__restrict centres, int n)
{
    for (int i = 0; i < n; ++i) {
        sums[i] += std::isnan(values[i]) ? 0.0 : values[i] - centres[i];
    }
}

inline __attribute__((always_inline)) void addSquaredDeviationsIn(double *__restrict sums,
                                                                  const double *__restrict values,
                                                                  const double *__restrict centres,
                                                                  int n)
{
    for (int i = 0; i < n; ++i) {
        const double d = values[i] - centres[i];
        sums[i] += std::isnan(values[i]) ? 0.0 : d * d;
    }
}

inline __attribute__((always_inline)) void
subtractOffsetsIn(double *__restrict corrected, const double *__restrict weighted,
                  const double *__restrict weightSums, const double *__restrict intercepts,
                  const double *__restrict slopes, double t, int n)
{
    for (int i = 0; i < n; ++i) {
        corrected[i] = weighted[i] - weightSums[i] * (intercepts[i] + slopes[i] * t);
    }
}

inline __attribute__((always_inline)) void
weightedMeansIn(double *__restrict means, double *__restrict variances,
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

} // namespace

ROW_KERNEL_VERSIONS(addRow, (double *__restrict sums, const double *__restrict values, int n),
                    (sums, values, n))
ROW_KERNEL_VERSIONS(addKnown,
                    (double *__restrict sums, double *__restrict counts,
                     const double *__restrict values, int n),
                    (sums, counts, values, n))
ROW_KERNEL_VERSIONS(addToRows,
                    (double *__restrict sums, int rows, const double *__restrict values, int n),
                    (sums, rows, values, n))
ROW_KERNEL_VERSIONS(addKnownToRows,
                    (double *__restrict sums, double *__restrict counts, int rows,
                     const double *__restrict values, int n),
                    (sums, counts, rows, values, n))
ROW_KERNEL_VERSIONS(addKnownWeightedRows,
                    (double *__restrict sums, double *__restrict weightSums,
                     const double *__restrict values, const double *__restrict weights, int rows,
                     int n),
                    (sums, weightSums, values, weights, rows, n))
ROW_KERNEL_VERSIONS(addKnownRows,
                    (double *__restrict sums, double *__restrict counts,
                     const double *__restrict values, int rows, int n),
                    (sums, counts, values, rows, n))
ROW_KERNEL_VERSIONS(addFlaggedRows,
                    (double *__restrict sums, double *__restrict counts,
                     const double *__restrict values, const char *__restrict flags, int rows,
                     int n),
                    (sums, counts, values, flags, rows, n))
ROW_KERNEL_VERSIONS(addKnownWeighted,
                    (double *__restrict sums, double *__restrict weightSums,
                     const double *__restrict values, const double *__restrict weights, int n),
                    (sums, weightSums, values, weights, n))
ROW_KERNEL_VERSIONS(addWeighted,
                    (double *__restrict weighted, double *__restrict weightSums,
                     const double *__restrict values, double w, int n),
                    (weighted, weightSums, values, w, n))
ROW_KERNEL_VERSIONS(addDeviations,
                    (double *__restrict sums, const double *__restrict values,
                     const double *__restrict centres, int n),
                    (sums, values, centres, n))
ROW_KERNEL_VERSIONS(addSquaredDeviations,
                    (double *__restrict sums, const double *__restrict values,
                     const double *__restrict centres, int n),
                    (sums, values, centres, n))
ROW_KERNEL_VERSIONS(subtractOffsets,
                    (double *__restrict corrected, const double *__restrict weighted,
                     const double *__restrict weightSums, const double *__restrict intercepts,
                     const double *__restrict slopes, double t, int n),
                    (corrected, weighted, weightSums, intercepts, slopes, t, n))
ROW_KERNEL_VERSIONS(weightedMeans,
                    (double *__restrict means, double *__restrict variances,
                     const double *__restrict sums, const double *__restrict unitVariances,
                     const double *__restrict weightSums, double limit, int n),
                    (means, variances, sums, unitVariances, weightSums, limit, n))

} // namespace Spectrometer

#undef ROW_KERNEL_VERSIONS
