#pragma once

// Row kernels of the data processors' passes over a block: each adds one sample's row of n
// values to running sums, value by value, so that a sum over the samples adds its values in
// sample order at any width. A value left out adds +0; the sums start at +0 and so never
// become -0, which leaves them unchanged to the bit. No row overlaps another argument.

namespace Spectrometer {

// sums[i] += values[i].
void addRow(double *sums, const double *values, int n);

// Where values[i] is not NaN: sums[i] += values[i] and counts[i] += 1.
void addKnown(double *sums, double *counts, const double *values, int n);

// The same row added to `rows` rows of sums that lie one after another: for every row r,
// sums[r * n + i] += values[i].
void addToRows(double *sums, int rows, const double *values, int n);

// The same for addKnown: for every row r, where values[i] is not NaN, sums[r * n + i] +=
// values[i] and counts[r * n + i] += 1.
void addKnownToRows(double *sums, double *counts, int rows, const double *values, int n);

// Rows 0 .. rows - 1 of sample-major tables with n values a row, each added in order to the same
// sums as one addKnownWeighted (or addKnown) call per row would add it.
void addKnownWeightedRows(double *sums, double *weightSums, const double *values,
                          const double *weights, int rows, int n);
void addKnownRows(double *sums, double *counts, const double *values, int rows, int n);

// Rows 0 .. rows - 1 whose flag is set, in order: sums[i] += values[k * n + i] and
// counts[i] += 1.
void addFlaggedRows(double *sums, double *counts, const double *values, const char *flags, int rows,
                    int n);

// Where values[i] is not NaN: sums[i] += values[i] and weightSums[i] += weights[i].
void addKnownWeighted(double *sums, double *weightSums, const double *values, const double *weights,
                      int n);

// Where values[i] is not NaN: weighted[i] += values[i] * w and weightSums[i] += w.
void addWeighted(double *weighted, double *weightSums, const double *values, double w, int n);

// Where values[i] is not NaN: sums[i] += values[i] - centres[i].
void addDeviations(double *sums, const double *values, const double *centres, int n);

// Where values[i] is not NaN: sums[i] += (values[i] - centres[i])².
void addSquaredDeviations(double *sums, const double *values, const double *centres, int n);

// corrected[i] = weighted[i] - weightSums[i] * (intercepts[i] + slopes[i] * t): filter sums
// with the offset current of the line at t taken off.
void subtractOffsets(double *corrected, const double *weighted, const double *weightSums,
                     const double *intercepts, const double *slopes, double t, int n);

// Where weightSums[i] > limit: means[i] = sums[i] / weightSums[i] and
// variances[i] = unitVariances[i] / weightSums[i]; NaN elsewhere.
void weightedMeans(double *means, double *variances, const double *sums,
                   const double *unitVariances, const double *weightSums, double limit, int n);

// Where unitVariances[i] is not below `unknownVariance`, the placeholder of an offset current
// that no offset block has measured (NaN included): variances[i] becomes NaN, unknown. As a huge
// number it would still reach the inversion, which regularises such currents into a flat
// spectrum of noise near 1e-20 that looks real on a log scale; an unknown variance makes it
// refuse them, so the average has no spectrum.
void forgetUnknownOffsetVariances(double *variances, const double *unitVariances,
                                  double unknownVariance, int n);

} // namespace Spectrometer
