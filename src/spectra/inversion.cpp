/*
 * Turns the measured currents of a record into a spectrum by regularised, weighted least squares.
 * A record's currents become weights and normal equations; a first solution with a uniform
 * regularisation gives the strength for each point, and a second solution uses it. Points that
 * come out negative are then taken out one by one, the result is checked against the currents, and
 * the post-transform and smoothing are applied. invertRecord does this for one record, with a
 * report if asked, and invertRecords for many, several at a time in lanes. Symmetric matrices are
 * held as packed lower triangles, row after row, and working buffers belong to the thread.
 */
#include "spectra/inversion.h"

#include "spectra/inversion_kernels.h"
#include "spectra/inversion_report.h"
#include "spectra/spectrum.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace Inversion {

namespace {

using Kernels::packedIndex;
using Kernels::packedSize;
using Kernels::rawData;

// Variance given to a current that could not be measured, so that it carries no weight.
constexpr double kMissingCurrentVariance = 1e10;
// Bounds the kernel loop of absurd smoothing widths; far beyond any grid in use.
constexpr double kMaxKernelLength = 1 << 24;

// Weights are 1 / v, so zero, negative, infinite and NaN variances are refused.
bool isUsableVariance(double v)
{
    return std::isfinite(v) && v > 0.0;
}

// Mirrors the packed lower triangle into both halves of the n by n matrix, so that whole rows can
// be read in one run.
void unpack(const double *c, std::size_t n, Matrix &full)
{
    full.resize(n, n, false);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            full(i, j) = c[packedIndex(i, j)];
            full(j, i) = c[packedIndex(i, j)];
        }
    }
}

// The dense product a b into `out`, whose storage is kept from call to call; each element
// summed over the inner index in order.
void productInto(const Matrix &a, const Matrix &b, Matrix &out)
{
    const std::size_t rows = a.size1();
    const std::size_t inner = a.size2();
    const std::size_t cols = b.size2();
    out.resize(rows, cols, false);
    // The resize does not clear what an earlier call left, and the loops below only add.
    std::fill(out.data().begin(), out.data().end(), 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        double *o = &out(i, 0);
        for (std::size_t k = 0; k < inner; ++k) {
            const double aik = a(i, k);
            // With k as the middle loop both `out` and b are walked along their rows, which relies
            // on row-major storage. An element still receives its terms in the order k = 0, 1, 2
            // and so on.
            const double *bk = rawData(b) + k * cols;
            for (std::size_t j = 0; j < cols; ++j) {
                o[j] += aik * bk[j];
            }
        }
    }
}

// The n by n band of the main diagonal and one diagonal on each side, element(i, j) at (i, j).
template <typename Element> BandedMatrix tridiagonalOf(std::size_t n, const Element &element)
{
    BandedMatrix band(n, n, 1, 1);
    for (std::size_t i = 0; i < n; ++i) {
        band(i, i) = element(i, i);
        // The last row has no neighbour after it. For n = 3 this asks for seven elements: three on
        // the diagonal and two on each side. Both sides are asked for separately, so `element`
        // need not be symmetric.
        if (i + 1 < n) {
            band(i, i + 1) = element(i, i + 1);
            band(i + 1, i) = element(i + 1, i);
        }
    }
    return band;
}

// The main diagonal and one diagonal on each side of a b, without the rest of the product;
// each element summed over the inner index in order, as productInto sums it.
BandedMatrix tridiagonalOfProduct(const Matrix &a, const Matrix &b)
{
    // Takes (3n - 2) sums over the inner index instead of n * n. The product must be square: b
    // needs as many columns as a has rows.
    const std::size_t n = a.size1();
    const std::size_t inner = a.size2();
    const auto element = [&](std::size_t i, std::size_t j) {
        double sum = 0.0;
        for (std::size_t k = 0; k < inner; ++k) {
            sum += a(i, k) * b(k, j);
        }
        return sum;
    };
    return tridiagonalOf(n, element);
}

} // namespace

// Buffers of one inversion, kept by each thread from record to record so that a record
// allocates nothing but its result.
struct Model::Workspace
{
    std::vector<double> regularised; // packed
    std::vector<double> scratch;     // of the packed inversion
    std::vector<double> normalWork;  // of the normal equations
    Vector firstSolution;
    Vector regulEstimate;
    Vector regulSmoothed;
    std::vector<double> y;
    std::vector<double> weights;
    std::vector<double> normal; // packed
    std::vector<double> rhs;
    std::vector<double> covariance; // packed
    // Its rhs and x are pointers into other buffers, set anew for each record before the removal
    // runs.
    Kernels::RemovalRecord removal;
    std::vector<double> subNormal; // packed
    std::vector<double> subRhs;
    std::vector<double> subInverse; // packed
    Vector vpar;
    Vector x;
    Vector subVpar;
    Vector subX;
    Vector calculated;
    Matrix cpt;
    Matrix wholeCovariance;
    // Of the signal smoothing: the whole covariance and the smoothing matrix times it.
    Matrix fullCovariance;
    Matrix smoothedCovariance;
    // One record of a batch, from its signals to its first regularised solution.
    struct LaneRecord
    {
        std::vector<double> y;
        std::vector<double> weights;
        std::vector<double> normal; // packed
        std::vector<double> rhs;
        std::vector<double> regularised; // packed
        std::vector<double> covariance;  // packed
        Vector firstSolution;
        Vector vpar;
        Vector x;
        Kernels::RemovalRecord removal;
    };
    // Indexed by the record's position within its batch. The arrays of pointers in invertRecords
    // skip failed records, so a lane number there can be lower than the index here.
    LaneRecord lanes[kInversionLanes];
    std::vector<double> laneScratch;
};

Model::Workspace &Model::threadWorkspace()
{
    // All models used on a thread share this one workspace, so a buffer can arrive with the size
    // and contents of another model's record. Code that uses a buffer has to set its size first
    // and must not expect zeros.
    thread_local Workspace ws;
    return ws;
}

// The signal smoothing matrix takes its size from the rows of the instrument matrix, one per
// current, but is applied to the output. finishSolution therefore throws when smoothing is on and
// the output has another number of points. The regularisation smoothing is sized by the columns,
// one per point of the solution.
Model::Model(Parameters parameters)
    : m_parameters(std::move(parameters)),
      m_signalSmoothing(smoothingMatrix(static_cast<int>(m_parameters.instrument_matrix.size1()),
                                        m_parameters.smoothing)),
      m_regulSmoothing(smoothingMatrix(static_cast<int>(m_parameters.instrument_matrix.size2()),
                                       m_parameters.regul_smoothing_coef))
{
    // Kept transposed because the kernel multiplies by the transpose of what it is given, so that
    // the product is with the matrix itself.
    m_regulSmoothingTransposed = boost::numeric::ublas::trans(m_regulSmoothing);
    m_instrumentTransposed = boost::numeric::ublas::trans(m_parameters.instrument_matrix);
    const Matrix &pt = m_parameters.posttransform;
    // For each column, finds the rows from the first to one past the last non-zero element, so
    // that later sums skip the zeros outside. A column 0, 0, 3, 0, 5, 0 gives {2, 5}; the zero
    // between stays in. A column of zeros gives an empty span at size1(), and its sums are zero.
    m_posttransformSpans.resize(pt.size2(), {0, 0});
    for (std::size_t j = 0; j < pt.size2(); ++j) {
        std::size_t first = 0;
        while (first < pt.size1() && pt(first, j) == 0.0) {
            ++first;
        }
        std::size_t end = pt.size1();
        while (end > first && pt(end - 1, j) == 0.0) {
            --end;
        }
        m_posttransformSpans[j] = {first, end};
    }
}

void Model::smoothRegularisation(const double *v, std::size_t n, double *out) const
{
    // out(i) sums S(i, j) v(j) over j in order.
    Kernels::transposedTimes(Toval::cpuLevel(), m_regulSmoothingTransposed, v, n, n, out);
}

void Model::reverseCalculation(const double *x, double *out) const
{
    // out(i) sums A(i, j) x(j) over j in order.
    Kernels::transposedTimes(Toval::cpuLevel(), m_instrumentTransposed, x,
                             m_instrumentTransposed.size1(), m_instrumentTransposed.size2(), out);
}

// Sets the strength of each point from the first solution: the diagonal of the inverse, times
// next_regul_coef, over the square of the value. With 4 on the diagonal, a coefficient of 1 and a
// value of 2 this is 4 * 1 / 4 = 1. Uncertain or small points are thus held down more than large
// ones.
void Model::regularisationEstimate(const double *inverse, const Vector &x0, std::size_t n,
                                   Vector &vpar, Workspace &ws) const
{
    const Parameters &par = m_parameters;
    Vector &v = ws.regulEstimate;
    v.resize(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const double xi = x0(i);
        double vi = inverse[packedIndex(i, i)] * par.next_regul_coef / (xi * xi);
        vi = std::max(vi, par.initial_regul_coef);
        if (par.regul_limit) {
            // The square above hides the sign, so a strongly negative value would get a weak
            // regularisation; with a limit set it gets the limit itself. The limit comes after the
            // lower bound and wins if it is the smaller of the two.
            vi = xi < 0.0 ? *par.regul_limit : std::min(vi, *par.regul_limit);
        }
        v(i) = vi;
    }
    if (par.regul_smoothing_coef != 0.0) {
        // The smoothing matrix fits only the full number of points. Reduced systems do not come
        // here, since removeBySolving hands solveNormal a ready vector.
        if (m_regulSmoothing.size1() != n) {
            throw InversionException(
                "Instrument matrix does not match regularisation smoothing size");
        }
        Vector &smoothed = ws.regulSmoothed;
        smoothed.resize(n, false);
        smoothRegularisation(v.data().begin(), n, smoothed.data().begin());
        // Exchanges the storage of the two workspace buffers, so both stay allocated for the next
        // record.
        v.swap(smoothed);
    }
    vpar = v;
}

// Works on the lower triangle only. A diagonal element of 2 with a strength of 3 becomes 2 * (1 +
// 3) = 8; `normal` itself stays as it was, since the removal cuts its smaller systems from it.
void Model::regularise(const double *normal, const Vector &vpar, std::size_t n, double *out) const
{
    const Parameters &par = m_parameters;
    std::copy(normal, normal + packedSize(n), out);
    for (std::size_t i = 0; i < n; ++i) {
        out[packedIndex(i, i)] *= 1.0 + vpar(i);
    }
    if (par.regul_off_diag_correction) {
        // The column count is that of the full instrument matrix even when n is smaller, so a pair
        // of points gets the same divisor in a reduced system as in the full one. With strengths 4
        // and 9 and 6 columns it is 1 + 6 / 6 = 2, which halves the element.
        const double columns = static_cast<double>(par.instrument_matrix.size2());
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                out[packedIndex(i, j)] /= 1.0 + std::sqrt(vpar(i) * vpar(j)) / columns;
            }
        }
    }
}

// An empty `vpar` asks for the first solution and the estimate, and is filled with it; one of size
// n is used as it is and only the second solution is made. `inverse` receives the packed inverse
// of the regularised matrix, which serves as the covariance. Must not be called with n = 0, where
// an empty vector would have both meanings.
int Model::solveNormal(const double *normal, const double *rhs, std::size_t n, Vector &solution,
                       double *inverse, Vector &vpar, Workspace &ws) const
{
    const Parameters &par = m_parameters;
    const std::size_t size = packedSize(n);
    ws.scratch.resize(invertPackedScratchSize(n));
    solution.resize(n, false);

    if (vpar.size() == 0) {
        // A copy, because the inversion overwrites its matrix and the unscaled one is needed again
        // for the second solution.
        ws.regularised.assign(normal, normal + size);
        for (std::size_t i = 0; i < n; ++i) {
            ws.regularised[packedIndex(i, i)] *= 1.0 + par.initial_regul_coef;
        }
        ws.firstSolution.resize(n, false);
        if (!Kernels::invertPacked(Toval::cpuLevel(), ws.regularised.data(), n, ws.scratch.data(),
                                   rhs, ws.firstSolution.data().begin())) {
            return kStatusInitialNotPositive;
        }
        regularisationEstimate(ws.regularised.data(), ws.firstSolution, n, vpar, ws);
    } else if (vpar.size() != n) {
        throw InversionException("Instrument matrix does not match regularisation vector size");
    }

    regularise(normal, vpar, n, inverse);
    if (!Kernels::invertPacked(Toval::cpuLevel(), inverse, n, ws.scratch.data(), rhs,
                               solution.data().begin())) {
        return kStatusFinalNotPositive;
    }
    return kStatusOk;
}

// Solves for any instrument matrix, without the removal of negatives or the steps after it.
// Variances are taken as given: unlike weighSignals, it has no special treatment of NaN or
// negative currents. Sizes that do not fit throw, while unusable values are told by the status.
int Model::solveRegularised(const Matrix &instrument, const Vector &currents,
                            const Vector &variances, Vector &solution, PackedMatrix &covariance,
                            Vector &vpar) const
{
    const std::size_t m = instrument.size1();
    const std::size_t p = instrument.size2();
    if (currents.size() != m) {
        throw InversionException("Instrument matrix does not match record vector size");
    }
    if (variances.size() != m) {
        throw InversionException("Instrument matrix does not match variance vector size");
    }
    std::vector<double> weights(m);
    for (std::size_t i = 0; i < m; ++i) {
        if (!isUsableVariance(variances(i))) {
            return kStatusBadVariance;
        }
        weights[i] = 1.0 / variances(i);
    }
    std::vector<double> normal(packedSize(p));
    std::vector<double> rhs(p);
    std::vector<double> scratch;
    Kernels::normalEquations(Toval::cpuLevel(), instrument, weights.data(), currents.data().begin(),
                             normal.data(), rhs.data(), scratch);
    // Buffers of its own, so the thread's workspace is not touched.
    Workspace ws;
    std::vector<double> inverse(packedSize(p));
    const int status =
        solveNormal(normal.data(), rhs.data(), p, solution, inverse.data(), vpar, ws);
    // On failure the caller's covariance keeps its old contents.
    if (status == kStatusOk) {
        covariance.resize(p, false);
        std::copy(inverse.begin(), inverse.end(), covariance.data().begin());
    }
    return status;
}

// When the inversion fails only the status is changed; values, covariance and error figures of the
// spectrum stay as they were.
void Model::invertRecord(const Vector &currents, const Vector &variances,
                         SpectMath::Spectrum &spectrum, std::string *report) const
{
    Result result;
    invertRecord(currents, variances, result, report);
    spectrum.status = result.status;
    if (result.status != kStatusOk) {
        return;
    }
    spectrum.values.swap(result.values);
    spectrum.covariance = std::move(result.covariance);
    spectrum.current_rms_error = result.current_rms_error;
    spectrum.current_mean_abs_error = result.current_mean_abs_error;
    spectrum.current_total_error = result.current_total_error;
}

// Weighs the signals, builds the normal equations, solves them and leaves the rest to
// finishRecord. Failures up to the solution return with only the status set and the report
// untouched. With a report, finishRecord also fills a trace of the steps, from which the text is
// made.
void Model::invertRecord(const Vector &currents, const Vector &variances, Result &result,
                         std::string *report) const
{
    const Parameters &par = m_parameters;
    const Matrix &a = par.instrument_matrix;
    const std::size_t m = a.size1();
    const std::size_t p = a.size2();
    if (currents.size() != m || variances.size() != m) {
        throw InversionException("Instrument matrix does not match signal vector size");
    }

    Workspace &ws = threadWorkspace();
    std::vector<double> &y = ws.y;
    std::vector<double> &weights = ws.weights;
    y.resize(m);
    weights.resize(m);
    if (!weighSignals(currents, variances, y.data(), weights.data())) {
        result.status = kStatusBadVariance;
        return;
    }

    std::vector<double> &normal = ws.normal;
    std::vector<double> &rhs = ws.rhs;
    normal.resize(packedSize(p));
    rhs.resize(p);
    Kernels::normalEquations(Toval::cpuLevel(), a, weights.data(), y.data(), normal.data(),
                             rhs.data(), ws.normalWork);

    Vector &vpar = ws.vpar;
    vpar.resize(0, false); // asks for the regularisation estimate
    Vector &x = ws.x;
    std::vector<double> &covariance = ws.covariance;
    covariance.resize(packedSize(p));
    const int status = solveNormal(normal.data(), rhs.data(), p, x, covariance.data(), vpar, ws);
    if (status != kStatusOk) {
        result.status = status;
        return;
    }
    if (!report) {
        finishRecord(currents, normal.data(), rhs.data(), x, vpar, covariance, result, nullptr, ws);
        return;
    }
    Trace trace;
    try {
        finishRecord(currents, normal.data(), rhs.data(), x, vpar, covariance, result, &trace, ws);
    } catch (const InversionException &) {
        // A post-transform or smoothing that does not fit is found after the reverse
        // calculation, whose report stands.
        if (trace.reversed) {
            *report = reportOf(par, currents, trace);
        }
        throw;
    }
    *report = reportOf(par, currents, trace);
}

// Fills y and the weights from the currents, and gives false at the first variance that cannot be
// used, leaving the rest of both arrays unset.
bool Model::weighSignals(const Vector &currents, const Vector &variances, double *y,
                         double *weights) const
{
    const std::size_t m = currents.size();
    for (std::size_t i = 0; i < m; ++i) {
        double yi = currents(i);
        double var = variances(i);
        if (std::isnan(yi)) {
            yi = 0.0;
            var = kMissingCurrentVariance;
        }
        // Widens the variance of negative currents, so that they pull less: a current of -3 with
        // variance 1 gets 1 + 9 = 10 and so a weight of 0.1.
        if (m_parameters.neg_signal_bias && yi < 0.0) {
            var += yi * yi;
        }
        // Checked after the changes above, so a missing current is accepted whatever variance came
        // with it.
        if (!isUsableVariance(var)) {
            return false;
        }
        y[i] = yi;
        weights[i] = 1.0 / var;
    }
    return true;
}

// Takes the negatives out of x and passes it on. The covariance is const here: it remains that of
// the solution with all points, also when some have been removed.
void Model::finishRecord(const Vector &currents, const double *normal, const double *rhs, Vector &x,
                         const Vector &vpar, const std::vector<double> &covariance, Result &result,
                         Trace *trace, Workspace &ws) const
{
    const Parameters &par = m_parameters;
    const std::size_t p = par.instrument_matrix.size2();
    // Copied now, because the removal changes x in place.
    if (trace) {
        trace->vpar = vpar;
        trace->first = x;
    }
    Kernels::RemovalRecord &removal = ws.removal;
    removal.rhs = rhs;
    removal.x = x.data().begin();
    removal.trace = trace;
    ws.laneScratch.resize(Kernels::removeNegativesScratchSize(p, 1));
    // A result other than zero means that the kernel stopped before the end; `removal` then holds
    // the point to go on from.
    if (Kernels::removeNegatives(Toval::cpuLevel(), removal, p, par.neg_remove_iterations,
                                 ws.laneScratch.data(), covariance.data()) != 0) {
        const int status = removeBySolving(normal, rhs, vpar, x, removal, ws);
        if (status != kStatusOk) {
            result.status = status;
            return;
        }
    }
    finishSolution(currents, x, covariance, result, trace, ws);
}

// Continues the removal where the kernel stopped. Each pass solves the system of the active
// points, puts the result into x with zeros elsewhere, and takes out the lowest point if it is
// negative. `from.active` must already lack the point in `from.removed`, as it does after the
// erase at the end of a pass.
int Model::removeBySolving(const double *normal, const double *rhs, const Vector &vpar, Vector &x,
                           Kernels::RemovalRecord &from, Workspace &ws) const
{
    // The reduced normal equations are the full ones restricted to the active points, so they
    // are cut out instead of recomputed.
    const Parameters &par = m_parameters;
    std::vector<std::size_t> &active = from.active;
    std::vector<double> &subNormal = ws.subNormal;
    std::vector<double> &subRhs = ws.subRhs;
    std::vector<double> &subInverse = ws.subInverse;
    Vector &subVpar = ws.subVpar;
    Vector &subX = ws.subX;
    std::size_t removed = from.removed;
    for (std::int32_t step = from.stoppedAt;;) {
        // With no point left there is nothing to solve: every concentration is zero.
        const std::size_t n = active.size();
        if (n > 0) {
            subRhs.resize(n);
            subNormal.resize(packedSize(n));
            subInverse.resize(packedSize(n));
            subVpar.resize(n, false);
            for (std::size_t i = 0; i < n; ++i) {
                // Needs `active` in ascending order, so that active[j] <= active[i] and the
                // element lies in the stored lower triangle. With active points 0, 2 and 3 the
                // third row takes columns 0, 2 and 3 of row 3. The erase below keeps the order.
                const std::size_t ai = active[i];
                subRhs[i] = rhs[ai];
                const double *row = normal + packedIndex(ai, 0);
                double *sub = subNormal.data() + packedIndex(i, 0);
                for (std::size_t j = 0; j <= i; ++j) {
                    sub[j] = row[active[j]];
                }
                // Since the vector is filled, solveNormal makes no new estimate, and the points
                // keep the strengths they got in the full system.
                subVpar(i) = vpar(ai);
            }
            const int status = solveNormal(subNormal.data(), subRhs.data(), n, subX,
                                           subInverse.data(), subVpar, ws);
            if (status != kStatusOk) {
                return status;
            }
        }
        // For a ublas vector this sets the elements to zero and keeps the size, so removed points
        // end as zero.
        x.clear();
        for (std::size_t i = 0; i < n; ++i) {
            x(active[i]) = subX(i);
        }
        if (from.trace) {
            from.trace->removals.push_back({removed, x});
        }
        // The step limit ends the removal even if negative values remain. Stopped at step 2 with a
        // limit of 3, this loop solves once, counts to 3 and returns.
        if (++step >= par.neg_remove_iterations || active.empty()) {
            return kStatusOk;
        }
        std::size_t lowest = 0;
        for (std::size_t k = 1; k < active.size(); ++k) {
            if (x(active[k]) < x(active[lowest])) {
                lowest = k;
            }
        }
        // If the lowest value is not negative, none is.
        if (x(active[lowest]) >= 0.0) {
            return kStatusOk;
        }
        removed = active[lowest];
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(lowest));
    }
}

// Compares the solution with the currents first, then makes the output values and their
// covariance. Of the covariance only the main diagonal and its two neighbours are kept in the
// result. The error figures are already set if a size that does not fit throws later, but the
// status is not.
void Model::finishSolution(const Vector &currents, const Vector &x,
                           const std::vector<double> &covariance, Result &result, Trace *trace,
                           Workspace &ws) const
{
    const Parameters &par = m_parameters;
    const std::size_t m = par.instrument_matrix.size1();
    const std::size_t p = par.instrument_matrix.size2();
    // Reverse calculation against the currents as passed in.
    Vector &calculated = ws.calculated;
    calculated.resize(m, false);
    double sumSquares = 0.0;
    double sumAbs = 0.0;
    double sum = 0.0;
    reverseCalculation(x.data().begin(), calculated.data().begin());
    for (std::size_t i = 0; i < m; ++i) {
        // weighSignals replaced a missing current only in its own copy, so a NaN here makes all
        // three figures NaN.
        const double yi = calculated(i);
        const double e = yi - currents(i);
        sumSquares += e * e;
        sumAbs += std::abs(e);
        sum += e;
    }
    const double count = static_cast<double>(m);
    // Errors of 3 and -4 give sqrt(25) / sqrt(2), about 3.54, here, a mean absolute error of 3.5
    // and a total of -1, where opposite signs cancel.
    result.current_rms_error = std::sqrt(sumSquares) / std::sqrt(count);
    result.current_mean_abs_error = sumAbs / count;
    result.current_total_error = sum;

    if (trace) {
        trace->calculated = calculated;
        trace->reversed = true;
    }

    // Smoothing mixes all elements of the covariance, so it needs the whole matrix; without it the
    // three diagonals are enough and much less is computed.
    const bool smoothing = par.smoothing > 0.0;
    Vector values;
    Matrix &fullCovariance = ws.fullCovariance;
    BandedMatrix band;
    // Element (i, j) of the covariance C, from its packed lower triangle.
    const auto covarianceAt = [&](std::size_t i, std::size_t j) {
        return i >= j ? covariance[packedIndex(i, j)] : covariance[packedIndex(j, i)];
    };
    if (par.posttransform.size1() > 0) {
        const Matrix &pt = par.posttransform;
        if (pt.size1() != p) {
            throw InversionException(
                "Post-transform matrix size does not match intermediate vector size");
        }
        const std::size_t q = pt.size2();
        values.resize(q, false);
        for (std::size_t j = 0; j < q; ++j) {
            const auto [first, end] = m_posttransformSpans[j];
            double v = 0.0;
            for (std::size_t l = first; l < end; ++l) {
                v += x(l) * pt(l, j);
            }
            values(j) = v;
        }
        if (smoothing) {
            // Row j of cpt is column j of C P; C is symmetric, so its rows serve as columns.
            Matrix &c = ws.wholeCovariance;
            unpack(covariance.data(), p, c);
            Matrix &cpt = ws.cpt;
            cpt.resize(q, p, false);
            // The rows are built up by adding, and the buffer still holds the record before.
            std::fill(cpt.data().begin(), cpt.data().end(), 0.0);
            for (std::size_t j = 0; j < q; ++j) {
                const auto [first, end] = m_posttransformSpans[j];
                // __restrict promises the compiler that the two rows do not overlap, which holds
                // as long as `cpt` and `c` are separate matrices.
                double *__restrict out = &cpt(j, 0);
                for (std::size_t l = first; l < end; ++l) {
                    const double plj = pt(l, j);
                    const double *__restrict cl = &c(l, 0);
                    for (std::size_t k = 0; k < p; ++k) {
                        out[k] += cl[k] * plj;
                    }
                }
            }
            // Element (i, j) of P^T C P.
            fullCovariance.resize(q, q, false);
            for (std::size_t i = 0; i < q; ++i) {
                const auto [first, end] = m_posttransformSpans[i];
                for (std::size_t j = 0; j < q; ++j) {
                    const double *cj = &cpt(j, 0);
                    double dot = 0.0;
                    for (std::size_t k = first; k < end; ++k) {
                        dot += pt(k, i) * cj[k];
                    }
                    fullCovariance(i, j) = dot;
                }
            }
        } else {
            // Only the band is kept, so only the elements of C P its dot products read are
            // summed, each over l in order from zero as the whole product sums it.
            const auto element = [&](std::size_t i, std::size_t j) {
                const auto [first, end] = m_posttransformSpans[i];
                const auto [firstL, endL] = m_posttransformSpans[j];
                double dot = 0.0;
                for (std::size_t k = first; k < end; ++k) {
                    double cpjk = 0.0;
                    for (std::size_t l = firstL; l < endL; ++l) {
                        cpjk += covarianceAt(l, k) * pt(l, j);
                    }
                    dot += pt(k, i) * cpjk;
                }
                return dot;
            };
            band = tridiagonalOf(q, element);
        }
    } else {
        // Without a post-transform the solution is the output. It is copied because x belongs to
        // the workspace and is used again.
        values = x;
        if (smoothing) {
            unpack(covariance.data(), p, fullCovariance);
        } else {
            band = tridiagonalOf(p, covarianceAt);
        }
    }

    if (smoothing) {
        const Matrix &s = m_signalSmoothing;
        const std::size_t q = values.size();
        if (s.size1() != q) {
            throw InversionException("Smoothing matrix size does not match output vector size");
        }
        Vector smoothed(q);
        for (std::size_t j = 0; j < q; ++j) {
            double v = 0.0;
            for (std::size_t i = 0; i < q; ++i) {
                v += values(i) * s(i, j);
            }
            smoothed(j) = v;
        }
        values.swap(smoothed);
        Matrix &smoothedCovariance = ws.smoothedCovariance;
        // The smoothed covariance is S C S. No transpose is needed because smoothingMatrix builds
        // a symmetric S, which also makes the sum over i above the same as S times the values.
        productInto(s, fullCovariance, smoothedCovariance);
        band = tridiagonalOfProduct(smoothedCovariance, s);
    }

    result.values.swap(values);
    result.covariance = std::move(band);
    // Set last, so that it is reached only with values and covariance in place.
    result.status = kStatusOk;
}

// Gives each record the steps of invertRecord without a report, but runs the kernels on up to
// kInversionLanes records together. A record that fails gets its status and drops out, and the
// others of its batch go on.
void Model::invertRecords(const Vector *const *currents, const Vector *const *variances,
                          Result *results, std::size_t count, Toval::CpuLevel level) const
{
    const Parameters &par = m_parameters;
    const Matrix &a = par.instrument_matrix;
    const std::size_t m = a.size1();
    const std::size_t p = a.size2();
    // All sizes are checked before the first result is written, so a mismatch throws with the
    // results untouched.
    for (std::size_t r = 0; r < count; ++r) {
        if (currents[r]->size() != m || variances[r]->size() != m) {
            throw InversionException("Instrument matrix does not match signal vector size");
        }
    }
    Workspace &ws = threadWorkspace();
    // Sized once for the most demanding of the three kernels, which use it one after the other.
    ws.laneScratch.resize(std::max({invertPackedScratchSize(p, kInversionLanes),
                                    Kernels::normalEquationsWorkSize(m, p, kInversionLanes),
                                    Kernels::removeNegativesScratchSize(p, kInversionLanes)}));
    const std::size_t size = packedSize(p);
    for (std::size_t first = 0; first < count; first += kInversionLanes) {
        const std::size_t end = std::min(count, first + kInversionLanes);
        // The records of this batch that reach each solution, by lane.
        std::size_t record[kInversionLanes];
        Workspace::LaneRecord *state[kInversionLanes];
        double *packed[kInversionLanes];
        const double *rhs[kInversionLanes];
        double *product[kInversionLanes];
        const double *weights[kInversionLanes];
        const double *y[kInversionLanes];
        std::size_t lanes = 0;
        for (std::size_t r = first; r < end; ++r) {
            Workspace::LaneRecord &lr = ws.lanes[r - first];
            lr.y.resize(m);
            lr.weights.resize(m);
            if (!weighSignals(*currents[r], *variances[r], lr.y.data(), lr.weights.data())) {
                results[r].status = kStatusBadVariance;
                continue;
            }
            lr.normal.resize(size);
            lr.rhs.resize(p);
            // Lanes are filled without gaps. If the second of four records has a bad variance,
            // lanes 0, 1 and 2 hold records 0, 2 and 3, and `record` leads back from the lane to
            // the result.
            record[lanes] = r;
            state[lanes] = &lr;
            weights[lanes] = lr.weights.data();
            y[lanes] = lr.y.data();
            packed[lanes] = lr.normal.data();
            product[lanes] = lr.rhs.data();
            ++lanes;
        }
        if (lanes == 0) {
            continue;
        }
        Kernels::normalEquationsLanes(level, a, weights, y, packed, product, lanes,
                                      ws.laneScratch.data());
        // The initially regularised matrices: the normal ones with their diagonals scaled, as
        // solveNormal scales them; of their inverses only the diagonals are needed.
        const double *normals[kInversionLanes];
        // Points the same arrays at the next step's buffers: `packed` now at the matrices to
        // invert and `product` at the first solutions.
        for (std::size_t l = 0; l < lanes; ++l) {
            Workspace::LaneRecord &lr = *state[l];
            lr.regularised.resize(size);
            lr.firstSolution.resize(p, false);
            normals[l] = lr.normal.data();
            packed[l] = lr.regularised.data();
            rhs[l] = lr.rhs.data();
            product[l] = lr.firstSolution.data().begin();
        }
        unsigned failed = Kernels::invertPackedLanes(
            level, packed, Kernels::LanesSource{normals, 1.0 + par.initial_regul_coef, true}, lanes,
            p, ws.laneScratch.data(), rhs, product);
        std::size_t going = 0;
        for (std::size_t l = 0; l < lanes; ++l) {
            Workspace::LaneRecord &lr = *state[l];
            // Bit l of the mask stands for lane l.
            if (failed & (1u << l)) {
                results[record[l]].status = kStatusInitialNotPositive;
                continue;
            }
            regularisationEstimate(lr.regularised.data(), lr.firstSolution, p, lr.vpar, ws);
            lr.covariance.resize(size);
            regularise(lr.normal.data(), lr.vpar, p, lr.covariance.data());
            lr.x.resize(p, false);
            // Closes the gaps left by failed lanes. `going` is never above l, so no entry is
            // overwritten before it has been read.
            record[going] = record[l];
            state[going] = &lr;
            packed[going] = lr.covariance.data();
            rhs[going] = lr.rhs.data();
            product[going] = lr.x.data().begin();
            ++going;
        }
        if (going == 0) {
            continue;
        }
        // Source and destination are the same matrices here, so the covariances are inverted in
        // place. From here on the bits of `failed` count the lanes as closed up above, not those
        // of the first solution.
        failed = Kernels::invertPackedLanes(level, packed, Kernels::LanesSource{packed}, going, p,
                                            ws.laneScratch.data(), rhs, product);
        // The removal takes the inverses from where the inversion left them.
        Kernels::RemovalRecord *removals[kInversionLanes];
        for (std::size_t l = 0; l < going; ++l) {
            Kernels::RemovalRecord &removal = state[l]->removal;
            removal.rhs = state[l]->rhs.data();
            removal.x = state[l]->x.data().begin();
            // Batches make no reports, so no steps are recorded.
            removal.trace = nullptr;
            removals[l] = &removal;
        }
        const unsigned stopped = Kernels::removeNegativesLanes(
            level, removals, going, failed, p, par.neg_remove_iterations, ws.laneScratch.data());
        for (std::size_t l = 0; l < going; ++l) {
            Workspace::LaneRecord &lr = *state[l];
            Result &result = results[record[l]];
            if (failed & (1u << l)) {
                result.status = kStatusFinalNotPositive;
                continue;
            }
            if (stopped & (1u << l)) {
                // Lanes the kernel could not finish are completed one at a time. This uses the
                // workspace's own buffers for reduced systems, which are separate from those of
                // the lanes still waiting.
                const int status =
                    removeBySolving(lr.normal.data(), lr.rhs.data(), lr.vpar, lr.x, lr.removal, ws);
                if (status != kStatusOk) {
                    result.status = status;
                    continue;
                }
            }
            finishSolution(*currents[record[l]], lr.x, lr.covariance, result, nullptr, ws);
        }
    }
}

// Builds a symmetric matrix that averages neighbours with a raised-cosine kernel and folds back at
// both ends what would fall outside. Width 1 gives the kernel 0.5, 0.25, 0; with n = 3 the first
// row is 0.75, 0.25, 0. Rows sum to 1 as long as the kernel reaches no further than n points. An n
// of zero or less gives an empty matrix.
Matrix smoothingMatrix(int n, double width)
{
    const std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 0;
    Matrix out(size, size);
    std::fill(out.data().begin(), out.data().end(), 0.0);
    // Written as a negation so that a NaN width also gives the identity matrix.
    if (!(width > 0.0)) {
        for (std::size_t i = 0; i < size; ++i) {
            out(i, i) = 1.0;
        }
        return out;
    }
    const double c = width + 1.0;
    // Limited while still a double, since converting a value too large for the integer type is
    // undefined.
    const double kernelLength = std::min(std::floor(c) + 1.0, kMaxKernelLength);
    const auto length = static_cast<std::size_t>(kernelLength);
    // Only the first 2n entries can reach the matrix; all enter the normalisation.
    const std::size_t kept = std::min(length, 2 * size + 1);
    std::vector<double> kernel(kept);
    double tail = 0.0;
    kernel[0] = 1.0;
    for (std::size_t i = 1; i < length; ++i) {
        // Falls from 1 at the centre towards 0 at distance c. For width 1, c is 2: the value at 1
        // is 0.5 and the one at 2 is 0.
        const double k = 0.5 + 0.5 * std::cos(M_PI * static_cast<double>(i) / c);
        tail += k;
        if (i < kept) {
            kernel[i] = k;
        }
    }
    // The centre counts once and the tail twice, for both sides: 1 + 2 * 0.5 = 2 for width 1.
    const double normalisation = 1.0 + 2.0 * tail;
    for (double &k : kernel) {
        k /= normalisation;
    }
    const auto at = [&](std::size_t t) { return t < kept ? kernel[t] : 0.0; };
    for (std::size_t j = 0; j < size; ++j) {
        for (std::size_t l = 0; l < size; ++l) {
            // The indices are unsigned, so the smaller is taken from the larger to avoid wrapping
            // round.
            const std::size_t diff = j > l ? j - l : l - j;
            // At least 1, since j and l are at most size - 1.
            const std::size_t mirror = 2 * size - 1 - j - l;
            // The direct distance, then the distances to the images of point l mirrored at the
            // lower end, at -1 - l, and at the upper end, at 2n - 1 - l. Swapping j and l changes
            // none of them, which gives the symmetry finishSolution relies on.
            out(j, l) = at(diff) + at(j + l + 1) + at(mirror);
        }
    }
    return out;
}

} // namespace Inversion
