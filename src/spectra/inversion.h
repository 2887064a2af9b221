#pragma once

// Regularised weighted least-squares inversion of electrometer currents into a size spectrum:
// currents = instrument matrix x concentrations, with removal of negative concentrations, an
// optional post-transform onto the output grid and an optional output smoothing.

#include <boost/numeric/ublas/banded.hpp>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/symmetric.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include "toval/cpu_level.h"

#include <cstdint>
#include <limits>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace SpectMath {
class Spectrum;
}

namespace Inversion {

struct Trace;
namespace Kernels {
struct RemovalRecord;
}

using Vector = boost::numeric::ublas::vector<double>;
using Matrix = boost::numeric::ublas::matrix<double>;
// Lower triangle row by row: element (i, j), j <= i, at i(i+1)/2 + j.
using PackedMatrix = boost::numeric::ublas::symmetric_matrix<double, boost::numeric::ublas::lower,
                                                             boost::numeric::ublas::row_major>;
using BandedMatrix = boost::numeric::ublas::banded_matrix<double>;

// Size mismatches between a model and the vectors given to it.
class InversionException : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Records a batched inversion inverts at once.
constexpr std::size_t kInversionLanes = 8;

// Status codes of an inversion.
constexpr int kStatusOk = 0;
constexpr int kStatusNotComputed = 1;
constexpr int kStatusBadVariance = 2;
constexpr int kStatusInitialNotPositive = 3;
constexpr int kStatusFinalNotPositive = 4;

// What an inverter file defines.
struct Parameters
{
    Matrix instrument_matrix; // m signals x p intermediate points
    Matrix posttransform;     // p x q, or empty for no post-transform
    double initial_regul_coef = 0.1;
    double next_regul_coef = 2.0;
    std::int32_t neg_remove_iterations = 10;
    double neg_remove_coef = 0.5; // kept for the file's sake; no step uses it
    double smoothing = 0.0;       // output smoothing width; <= 0 is off
    double regul_smoothing_coef = 2.0;
    bool regul_off_diag_correction = false;
    std::optional<double> regul_limit;
    Vector total_weights; // q integration weights of the output grid, for the report's totals
    bool neg_signal_bias = true;
};

// The outcome of one record's inversion. Values and covariance stay empty unless status is 0;
// the statistics are NaN until the reverse calculation ran.
struct Result
{
    Vector values;
    BandedMatrix covariance;
    double current_rms_error = std::numeric_limits<double>::quiet_NaN();
    double current_mean_abs_error = std::numeric_limits<double>::quiet_NaN();
    double current_total_error = std::numeric_limits<double>::quiet_NaN();
    int status = kStatusNotComputed;
};

// One inverter's inversion model. Immutable after construction, so any number of threads may
// invert with the same model at once.
class Model
{
public:
    explicit Model(Parameters parameters);

    const Parameters &parameters() const { return m_parameters; }
    // Smoothing of the per-point regularisation (size p).
    const Matrix &regulSmoothing() const { return m_regulSmoothing; }

    // Fills values, covariance, statistics and status of the spectrum; the report, when given,
    // is replaced by an HTML account of the steps once the first solution succeeded.
    // Throws InversionException on size mismatches.
    void invertRecord(const Vector &currents, const Vector &variances,
                      SpectMath::Spectrum &spectrum, std::string *report = nullptr) const;
    void invertRecord(const Vector &currents, const Vector &variances, Result &result,
                      std::string *report = nullptr) const;
    // invertRecord for count records at once, several per vector register: every result is
    // bitwise the one invertRecord gives, with the kernel version of any level. Throws
    // InversionException when a record's sizes do not match the model (before inverting any)
    // or the model's own sizes do not match; results are then unspecified.
    void invertRecords(const Vector *const *currents, const Vector *const *variances,
                       Result *results, std::size_t count,
                       Toval::CpuLevel level = Toval::cpuLevel()) const;

    // One regularised solution with the given instrument matrix. An empty vpar is computed
    // (and returned) from an initially regularised solution; a non-empty one is used as is.
    // Returns a status code; throws InversionException on size mismatches.
    int solveRegularised(const Matrix &instrument, const Vector &currents, const Vector &variances,
                         Vector &solution, PackedMatrix &covariance, Vector &vpar) const;

private:
    struct Workspace;
    static Workspace &threadWorkspace();
    // out = S_reg v, n = size of S_reg.
    void smoothRegularisation(const double *v, std::size_t n, double *out) const;
    // out = A x with A the instrument matrix (m values).
    void reverseCalculation(const double *x, double *out) const;

    int solveNormal(const double *normal, const double *rhs, std::size_t n, Vector &solution,
                    double *inverse, Vector &vpar, Workspace &ws) const;
    // Weights and currents of a record's signals (missing ones weightless, negative ones
    // biased); false when a variance is unusable.
    bool weighSignals(const Vector &currents, const Vector &variances, double *y,
                      double *weights) const;
    // The regularisation estimate from the initially regularised solution x0 and the diagonal
    // of its inverse (packed); n values.
    void regularisationEstimate(const double *inverse, const Vector &x0, std::size_t n,
                                Vector &vpar, Workspace &ws) const;
    // The regularised matrix: normal with vpar on its diagonal (and off-diagonal correction).
    void regularise(const double *normal, const Vector &vpar, std::size_t n, double *out) const;
    // Everything after the first regularised solution x with its covariance: negative
    // concentration removal, reverse calculation, post-transform and smoothing.
    // The trace, when given, takes the vectors the report shows.
    void finishRecord(const Vector &currents, const double *normal, const double *rhs, Vector &x,
                      const Vector &vpar, const std::vector<double> &covariance, Result &result,
                      Trace *trace, Workspace &ws) const;
    // The negative concentration removal from where cutting down the inverse stopped: each
    // further step solves the reduced normal equations anew. Returns a status code.
    int removeBySolving(const double *normal, const double *rhs, const Vector &vpar, Vector &x,
                        Kernels::RemovalRecord &from, Workspace &ws) const;
    // The part of finishRecord after the negative concentration removal: the reverse
    // calculation, post-transform and smoothing of the final solution x.
    void finishSolution(const Vector &currents, const Vector &x,
                        const std::vector<double> &covariance, Result &result, Trace *trace,
                        Workspace &ws) const;

    Parameters m_parameters;
    // Rows [first, end) of each post-transform column outside which the column is zero; the
    // products skip the zeros (exact: they only ever add zero terms).
    std::vector<std::pair<std::size_t, std::size_t>> m_posttransformSpans;
    Matrix m_signalSmoothing;
    Matrix m_regulSmoothing;
    Matrix m_regulSmoothingTransposed;
    Matrix m_instrumentTransposed;
};

// Inverts a symmetric positive definite matrix held packed (n(n+1)/2 values, lower triangle
// row by row) in place by the Bauer-Reinsch method. The scratch holds
// invertPackedScratchSize(n) doubles. False when a pivot is not > 0 (NaN included); the
// content is then unchanged.
bool invertPacked(double *packed, std::size_t n, double *scratch);

// Rows of the inversion's working copy are a whole number of blocks of this many doubles.
constexpr std::size_t kInversionBlock = 8;
constexpr std::size_t inversionStride(std::size_t n)
{
    return (n + kInversionBlock - 1) / kInversionBlock * kInversionBlock;
}
// For `lanes` matrices inverted side by side.
constexpr std::size_t invertPackedScratchSize(std::size_t n, std::size_t lanes = 1)
{
    // The matrices, two panels of four cycles' pivot rows and columns and the right-hand sides,
    // aligned to a block.
    return ((n + 16) * inversionStride(n) + n) * lanes + kInversionBlock;
}

// n x n matrix that smooths with a raised-cosine kernel of the given width, reflected at both
// ends so that every row sums to 1 while the kernel is not longer than the grid.
// A width that is not > 0 gives the identity.
Matrix smoothingMatrix(int n, double width);

} // namespace Inversion
