/*
 * Tests the regularised inversion of electrometer currents, comparing it with hand-worked cases, a
 * slower dense computation and itself. The helpers first build synthetic instruments and noisy
 * records, then solve them with plain full matrices: referenceSolve gives one solution and
 * referenceInvert adds the removal of negative points, the error statistics, the post-transform
 * and the smoothing. The tests feed the same record to a Model and compare the result within a
 * tolerance set by rounding. A second kind of test demands identical bits between the one-record
 * path, the batched path and the processor levels, so there even the order of a sum matters. The
 * processor level is chosen by an argument or by a scoped cap, which holds until its block ends.
 */
#include "spectra/inversion.h"

#include "spectra/tests/identity_instrument.h"
#include "spectra/tests/synthetic_instrument.h"
#include "toval/cpu_level.h"
#include "toval/vector_dispatch.h"

#include "support/error_message.h"
#include "support/non_finite.h"
#include "support/qt_print.h"
#include "support/vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <set>
#include <string>
#include <vector>

using Inversion::Matrix;
using Inversion::Model;
using Inversion::Parameters;
using Inversion::Result;
using Inversion::Vector;
using SpectraTest::identity;
using SpectraTest::plainIdentity;
using TestSupport::kNaN;
using TestSupport::vec;

namespace {

// Vector of n equal elements. Besides unit variances it supplies all-zero and all-negative
// records, and referenceInvert uses it with 0.0 to clear a solution before refilling it.
Vector ones(std::size_t n, double value = 1.0)
{
    Vector v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v(i) = value;
    }
    return v;
}

// ---- Independent dense reference of the same algorithm -------------------------------------

// Gauss-Jordan inversion with partial pivoting of a full matrix; an algorithm unlike the
// packed one under test.
Matrix denseInverse(Matrix a)
{
    // The argument is taken by value because the elimination reduces it to the identity. The same
    // row operations, applied to a matrix that starts as the identity, build up the inverse. The
    // matrix must be invertible, as a zero pivot is divided by without a check.
    const std::size_t n = a.size1();
    Matrix inv = identity(n);
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < n; ++r) {
            // The strict comparison keeps the first of equally large candidates. Taking the
            // largest magnitude as pivot keeps the factors f at most 1 for the rows below, which
            // limits the growth of rounding errors.
            if (std::abs(a(r, col)) > std::abs(a(pivot, col))) {
                pivot = r;
            }
        }
        // Both matrices swap the same rows, or the operations recorded in inv would no longer
        // belong to a. If the pivot is already in place, the row is swapped with itself and
        // nothing changes.
        for (std::size_t c = 0; c < n; ++c) {
            std::swap(a(col, c), a(pivot, c));
            std::swap(inv(col, c), inv(pivot, c));
        }
        // The pivot is copied first because the loop overwrites a(col, col) with 1 when c reaches
        // col; the elements after it would otherwise be divided by 1.
        const double d = a(col, col);
        for (std::size_t c = 0; c < n; ++c) {
            a(col, c) /= d;
            inv(col, c) /= d;
        }
        for (std::size_t r = 0; r < n; ++r) {
            if (r != col) {
                // Copied for the same reason as the pivot: the loop turns a(r, col) into zero at c
                // == col, while later columns and inv still need the old factor. Rows above and
                // below the pivot are both cleared, so no back substitution follows.
                const double f = a(r, col);
                for (std::size_t c = 0; c < n; ++c) {
                    a(r, c) -= f * a(col, c);
                    inv(r, c) -= f * inv(col, c);
                }
            }
        }
    }
    return inv;
}

// Plain triple loop, adding the products from k = 0 upwards. The columns of a must equal the rows
// of b; the sizes are not compared here.
Matrix mul(const Matrix &a, const Matrix &b)
{
    Matrix out(a.size1(), b.size2());
    for (std::size_t i = 0; i < a.size1(); ++i) {
        for (std::size_t j = 0; j < b.size2(); ++j) {
            double s = 0;
            for (std::size_t k = 0; k < a.size2(); ++k) {
                s += a(i, k) * b(k, j);
            }
            out(i, j) = s;
        }
    }
    return out;
}

Matrix transpose(const Matrix &a)
{
    Matrix t(a.size2(), a.size1());
    for (std::size_t i = 0; i < a.size1(); ++i) {
        for (std::size_t j = 0; j < a.size2(); ++j) {
            t(j, i) = a(i, j);
        }
    }
    return t;
}

// Adds each row's products in ascending column order. x needs at least a.size2() elements.
Vector mulVec(const Matrix &a, const Vector &x)
{
    Vector out(a.size1());
    for (std::size_t i = 0; i < a.size1(); ++i) {
        double s = 0;
        for (std::size_t j = 0; j < a.size2(); ++j) {
            s += a(i, j) * x(j);
        }
        out(i) = s;
    }
    return out;
}

// What the dense computation yields for one record. The statistics start as NaN so that a
// comparison with EXPECT_NEAR fails if one was not filled in.
struct Reference
{
    Vector values;
    // Full matrix, although the comparison reads only its diagonal and the elements next to it. It
    // belongs to the first solution, before any point is removed.
    Matrix covariance;
    double rms = kNaN;
    double meanAbs = kNaN;
    double total = kNaN;
    // Number of removal steps taken, which is also the number of points forced to zero.
    int removed = 0;
};

// One regularised solution straight from the written steps, with dense matrices.
Vector referenceSolve(const Parameters &par, const Matrix &a, const Vector &y, const Vector &var,
                      Vector &vpar, Matrix *covariance)
{
    const std::size_t m = a.size1();
    const std::size_t p = a.size2();
    Matrix wa(m, p);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            // Dividing row i by its variance gives the weighted matrix directly, so the product
            // with the transpose below is A'WA with W = diag(1/var). The currents get the same
            // weights before they are projected to r.
            wa(i, j) = a(i, j) / var(i);
        }
    }
    const Matrix at = transpose(a);
    const Matrix n = mul(at, wa);
    Vector wy(m);
    for (std::size_t i = 0; i < m; ++i) {
        wy(i) = y(i) / var(i);
    }
    const Vector r = mulVec(at, wy);
    // An empty vpar asks for the regularisation to be derived from a first, lightly regularised
    // solution, and hands it back to the caller. A filled one is used as it stands. That lets the
    // solutions with fewer points keep the regularisation found for the whole set.
    if (vpar.size() == 0) {
        Matrix n0 = n;
        for (std::size_t i = 0; i < p; ++i) {
            // The coefficient scales the diagonal instead of being added to it: with 0.1 a
            // diagonal of 1 becomes 1.1. A diagonal of exactly 0, from a point that no channel
            // sees, therefore stays 0 and the matrix stays singular.
            n0(i, i) *= 1 + par.initial_regul_coef;
        }
        const Matrix c0 = denseInverse(n0);
        const Vector x0 = mulVec(c0, r);
        vpar.resize(p);
        for (std::size_t i = 0; i < p; ++i) {
            // Points that are small compared with their variance are regularised more. For a unit
            // diagonal with coefficients 0.1 and 2, a current of 1 gives x0 = 1/1.1 and v = 1.1 *
            // 2 / 1 = 2.2, while a current of 10 gives 0.022, which is raised to 0.1. With
            // positive coefficients x0 = 0 divides by zero and v becomes infinite.
            double v =
                std::max(c0(i, i) * par.next_regul_coef / (x0(i) * x0(i)), par.initial_regul_coef);
            // The square above hides the sign of x0, so a negative point is singled out here and
            // gets the whole limit, however small its own v. The other points are merely capped:
            // with a limit of 0.5, 2.2 becomes 0.5 and 0.1 stays.
            if (par.regul_limit) {
                v = x0(i) < 0 ? *par.regul_limit : std::min(v, *par.regul_limit);
            }
            vpar(i) = v;
        }
        // Mixes the regularisation of neighbouring points. Capping comes first, so the mixing
        // works on limited values. An infinite v does not survive this step cleanly: multiplied by
        // a zero of the smoothing matrix it gives NaN.
        if (par.regul_smoothing_coef != 0) {
            vpar = mulVec(Inversion::smoothingMatrix(int(p), par.regul_smoothing_coef), vpar);
        }
    }
    // Starts again from the unregularised matrix, not from n0, so that the initial coefficient
    // enters only through vpar and is not applied twice.
    Matrix nreg = n;
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            if (i == j) {
                nreg(i, i) *= 1 + vpar(i);
            } else if (par.regul_off_diag_correction) {
                // Divides by the number of columns of the whole instrument matrix, not by p, which
                // shrinks as points are removed. The divisor of a given pair thus stays the same
                // in the reduced solutions. With 14 points and both v at 0.5 it is 1 + 0.5/14,
                // about 1.036.
                nreg(i, j) /=
                    1 + std::sqrt(vpar(i) * vpar(j)) / double(par.instrument_matrix.size2());
            }
        }
    }
    const Matrix c = denseInverse(nreg);
    // The reduced solutions pass a null pointer here, which leaves the caller with the covariance
    // of the whole first solution.
    if (covariance) {
        *covariance = c;
    }
    return mulVec(c, r);
}

// Dense counterpart of Model::invertRecord. It solves for the whole set of points, then removes
// the most negative one and solves again with the remaining columns until no negative is left or
// the iterations run out. Errors are taken before the post-transform and smoothing change the
// values. Missing currents must be replaced beforehand by asTheReferenceSeesIt, because a NaN is
// not handled here.
Reference referenceInvert(const Parameters &par, const Vector &currents, const Vector &variances)
{
    const Matrix &a = par.instrument_matrix;
    const std::size_t m = a.size1();
    const std::size_t p = a.size2();
    Vector y = currents;
    Vector var = variances;
    for (std::size_t i = 0; i < m; ++i) {
        // A negative current is given less weight by adding its square to its variance: a current
        // of -2 with variance 0 ends up with variance 4. Only the working copy changes.
        if (par.neg_signal_bias && y(i) < 0) {
            var(i) += y(i) * y(i);
        }
    }
    Reference ref;
    // Left empty so that the first solution derives it; the loop below then picks its elements for
    // the points still in use.
    Vector vpar;
    Matrix c;
    Vector x = referenceSolve(par, a, y, var, vpar, &c);
    std::vector<bool> removed(p, false);
    // Removes at most one point per step, since dropping a point changes the solution for the
    // others and may lift a further negative above zero.
    for (int step = 0; step < par.neg_remove_iterations; ++step) {
        int lowest = -1;
        for (std::size_t j = 0; j < p; ++j) {
            // Removed points are skipped by their flag, because their value of 0 would otherwise
            // compete with positive ones. The strict comparison makes the first of equal values
            // win, so (-1, -1, 1) loses point 0.
            if (!removed[j] && (lowest < 0 || x(j) < x(lowest))) {
                lowest = int(j);
            }
        }
        // Ends when no point is left or the lowest one is not negative; a value of exactly zero
        // does not count as negative.
        if (lowest < 0 || x(lowest) >= 0) {
            break;
        }
        removed[lowest] = true;
        ++ref.removed;
        std::vector<std::size_t> active;
        for (std::size_t j = 0; j < p; ++j) {
            if (!removed[j]) {
                active.push_back(j);
            }
        }
        // Keeps the columns and the regularisation of the active points in the same order, so that
        // index k means the same point in sub, subVpar and the reduced solution.
        Matrix sub(m, active.size());
        Vector subVpar(active.size());
        for (std::size_t k = 0; k < active.size(); ++k) {
            for (std::size_t i = 0; i < m; ++i) {
                sub(i, k) = a(i, active[k]);
            }
            subVpar(k) = vpar(active[k]);
        }
        const Vector xs = referenceSolve(par, sub, y, var, subVpar, nullptr);
        // Clearing first leaves removed points at exactly 0. The reduced values then go back to
        // their own places: with 4 points and point 1 removed, active is {0, 2, 3} and xs(1) lands
        // in x(2).
        x = ones(p, 0.0);
        for (std::size_t k = 0; k < active.size(); ++k) {
            x(active[k]) = xs(k);
        }
    }
    const Vector yhat = mulVec(a, x);
    double ss = 0;
    double sumAbs = 0;
    double sum = 0;
    for (std::size_t i = 0; i < m; ++i) {
        // Calculated minus measured, against the currents as given. A solution that regularisation
        // has shrunk therefore tends to a negative total.
        const double e = yhat(i) - currents(i);
        ss += e * e;
        sumAbs += std::abs(e);
        sum += e;
    }
    ref.rms = std::sqrt(ss / double(m));
    ref.meanAbs = sumAbs / double(m);
    ref.total = sum;
    ref.values = x;
    ref.covariance = c;
    // The matrix has one row per point and one column per output value, so its transpose maps the
    // solution to the output. The covariance is transformed on both sides to match.
    if (par.posttransform.size1() > 0) {
        ref.values = mulVec(transpose(par.posttransform), x);
        ref.covariance = mul(mul(transpose(par.posttransform), c), par.posttransform);
    }
    if (par.smoothing > 0) {
        // The size is the number of channels, so the values must have that length by now. This
        // holds with a post-transform that maps to the channels, or without one if there are as
        // many points as channels. The matrix is symmetric, which is why the covariance product
        // needs no transpose.
        const Matrix s = Inversion::smoothingMatrix(int(m), par.smoothing);
        ref.values = mulVec(transpose(s), ref.values);
        ref.covariance = mul(mul(s, ref.covariance), s);
    }
    return ref;
}

// Synthetic record: a two-mode distribution with alternating deviations of two standard
// deviations, so that the inversion has to remove a negative point.
void syntheticRecord(const Matrix &a, Vector &currents, Vector &variances)
{
    const int p = int(a.size2());
    Vector truth = SyntheticInstrument::logNormal(p, 800, 0.02, 0.5);
    truth += SyntheticInstrument::logNormal(p, 300, 1.0, 0.3);
    currents = mulVec(a, truth);
    variances.resize(currents.size());
    for (std::size_t i = 0; i < currents.size(); ++i) {
        // Taken from the undisturbed current, before the next line shifts it. A current of 100
        // gives 3.5, so even channels rise by 7 and odd ones drop by 7, with a variance of 12.25.
        const double sigma = 0.03 * std::abs(currents(i)) + 0.5;
        currents(i) += (i % 2 == 0 ? 2.0 : -2.0) * sigma;
        variances(i) = sigma * sigma;
    }
}

// A synthetic instrument and the options of its inversion.
struct SyntheticSetup
{
    int channels; // signals of the instrument matrix
    // The case tables fill these members by position, so their order carries meaning: {16, 14,
    // true, 0, true, true} is 16 channels, 14 points, a post-transform, no signal smoothing, the
    // off-diagonal correction and the limit. A new member belongs at the end.
    int points;
    bool posttransform = false;
    // Width of the smoothing of the output values. It needs a post-transform or as many points as
    // channels, since the smoothing matrix is sized by the channels.
    double smoothing = 0.0;
    bool offDiagonal = false;
    bool limit = false; // regularisation limit 0.5
    // Width of the smoothing applied to the regularisation; 0 turns it off.
    double regulSmoothing = 2.0;
    bool unseenPoint = false; // the middle point is seen by no electrometer
};

// Turns a row of a case table into parameters. Options without a counterpart in the setup, such as
// the regularisation coefficients and the number of removal steps, keep their defaults.
Parameters parametersOf(const SyntheticSetup &s)
{
    Parameters par;
    par.instrument_matrix = SyntheticInstrument::instrumentMatrix(s.channels, s.points);
    if (s.posttransform) {
        par.posttransform = SyntheticInstrument::interpolation(s.points, s.channels);
    }
    par.smoothing = s.smoothing;
    par.regul_off_diag_correction = s.offDiagonal;
    // The limit is optional and stays unset otherwise, which differs from a limit of 0.
    if (s.limit) {
        par.regul_limit = 0.5;
    }
    par.regul_smoothing_coef = s.regulSmoothing;
    if (s.unseenPoint) {
        for (int i = 0; i < s.channels; ++i) {
            // A column of zeros gives the normal matrix a zero on its diagonal, which a
            // regularisation that multiplies the diagonal cannot lift. With 10 points it is point
            // 5.
            par.instrument_matrix(i, s.points / 2) = 0.0;
        }
    }
    return par;
}

// Uniform numbers in [-0.5, 0.5) from a linear congruential generator, the same everywhere.
class Uniform
{
public:
    explicit Uniform(std::uint32_t seed) : m_state(seed) {}

    double operator()()
    {
        // Unsigned arithmetic wraps modulo 2^32 by definition, which is what makes the sequence
        // repeatable on any platform.
        m_state = m_state * 1664525u + 1013904223u;
        // Drops the 8 lowest bits, the least random ones of such a generator. The remaining 24
        // bits divide by 2^24 without rounding, so the result can reach -0.5 but not 0.5.
        return double(m_state >> 8) / double(1u << 24) - 0.5;
    }

private:
    // Advanced by each call. Functions take the generator by reference, so later records continue
    // the sequence and changing the number of draws in one record changes those after it.
    std::uint32_t m_state;
};

// The currents `clean` with noise of up to `amplitude` times three standard deviations, and
// their variances; a standard deviation is 3 % of the current plus 0.5.
void noisyRecord(const Vector &clean, double amplitude, Uniform &unit, Vector &currents,
                 Vector &variances)
{
    currents = clean;
    variances.resize(clean.size());
    for (std::size_t i = 0; i < clean.size(); ++i) {
        // Based on the clean current, so the variance describes the noise level and not the noise
        // actually drawn.
        const double sigma = 0.03 * std::abs(clean(i)) + 0.5;
        // Doubling the draw gives a factor from -1 up to just below 1. For a clean current of 100
        // and amplitude 0.5 the shift is at most 0.5 * 3 * 3.5 = 5.25. Large amplitudes push
        // currents below zero, which is what leads to removed points.
        currents(i) += amplitude * unit() * 2.0 * sigma * 3.0;
        variances(i) = sigma * sigma;
    }
}

// A missing current as the inversion counts it: zero with a huge variance.
void asTheReferenceSeesIt(Vector &currents, Vector &variances)
{
    // Works in place, so callers pass copies: the model under test has to receive the NaN itself.
    // The given variance of a missing current is discarded.
    for (std::size_t i = 0; i < currents.size(); ++i) {
        if (std::isnan(currents(i))) {
            currents(i) = 0.0;
            variances(i) = 1e10;
        }
    }
}

// Values and covariance band against the dense reference, each failure naming the element:
// values within `valueTolerance` of the largest value, covariances within
// `covarianceTolerance` of their row's diagonal element.
void expectNearReference(const Result &r, const Reference &ref, double valueTolerance,
                         double covarianceTolerance)
{
    // Equal sizes come first because the loops index both sides. A failed ASSERT leaves this
    // helper but not the calling test.
    ASSERT_EQ(r.values.size(), ref.values.size());
    // One scale for the whole vector, so that a value near zero is not held to a tolerance of its
    // own tiny size. If the reference is zero throughout, the tolerance is zero and the values
    // must match exactly.
    double scale = 0;
    for (std::size_t i = 0; i < ref.values.size(); ++i) {
        scale = std::max(scale, std::abs(ref.values(i)));
    }
    for (std::size_t i = 0; i < ref.values.size(); ++i) {
        EXPECT_NEAR(r.values(i), ref.values(i), valueTolerance * scale) << "value " << i;
        const double diagonal = std::abs(ref.covariance(i, i));
        EXPECT_NEAR(r.covariance(i, i), ref.covariance(i, i), covarianceTolerance * diagonal)
            << "covariance " << i << ", " << i;
        // The last row has no right-hand neighbour. Elements further from the diagonal are not
        // compared.
        if (i + 1 < ref.values.size()) {
            EXPECT_NEAR(r.covariance(i, i + 1), ref.covariance(i, i + 1),
                        covarianceTolerance * diagonal)
                << "covariance " << i << ", " << i + 1;
        }
    }
}

// Stricter than ==: 0.0 and -0.0 differ here, while two NaN with the same bits count as equal. The
// second point matters for records with missing currents, whose statistics are NaN.
bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A double with other bits than expected fails naming `what` and both values in full.
void expectSameBits(double actual, double expected, const std::string &what)
{
    if (!sameBits(actual, expected)) {
        // 17 significant digits are enough to tell any two different doubles apart; with the
        // default precision both numbers could print alike.
        ADD_FAILURE() << what << ": " << std::setprecision(17) << actual << " instead of "
                      << expected;
    }
}

// Every double of `actual` has the bits of the one in `expected`.
void expectSameBits(const Result &actual, const Result &expected)
{
    // After a failed inversion the values are empty, so the status and statistics carry the
    // comparison.
    EXPECT_EQ(actual.status, expected.status);
    expectSameBits(actual.current_rms_error, expected.current_rms_error, "rms error");
    expectSameBits(actual.current_mean_abs_error, expected.current_mean_abs_error,
                   "mean absolute error");
    expectSameBits(actual.current_total_error, expected.current_total_error, "total error");
    ASSERT_EQ(actual.values.size(), expected.values.size());
    for (std::size_t i = 0; i < expected.values.size(); ++i) {
        expectSameBits(actual.values(i), expected.values(i), "value " + std::to_string(i));
    }
    const auto &a = actual.covariance;
    const auto &e = expected.covariance;
    // Shape and bandwidths are settled before the loop, which uses the expected matrix's band to
    // index both matrices.
    ASSERT_EQ(a.size1(), e.size1());
    ASSERT_EQ(a.size2(), e.size2());
    ASSERT_EQ(a.lower(), e.lower());
    ASSERT_EQ(a.upper(), e.upper());
    for (std::size_t i = 0; i < e.size1(); ++i) {
        // The guard avoids unsigned wrap-around in the rows near the top. With one lower diagonal
        // row 0 starts at column 0 and row 3 at column 2; the loop's own condition ends the row at
        // the upper diagonal or the last column.
        const std::size_t first = i > e.lower() ? i - e.lower() : 0;
        for (std::size_t j = first; j < e.size2() && j <= i + e.upper(); ++j) {
            expectSameBits(a(i, j), e(i, j),
                           "covariance " + std::to_string(i) + ", " + std::to_string(j));
        }
    }
}

} // namespace

// ---- Smoothing matrix ------------------------------------------------------------------------

TEST(SmoothingMatrix, SizeFiveWidthTwoHasTheRaisedCosineKernel)
{
    const Matrix s = Inversion::smoothingMatrix(5, 2.0);
    // Kernel 1/3, 1/4, 1/12 worked by hand; tolerance: a few rounding steps of 1/12.
    const double row2[] = {1.0 / 12, 1.0 / 4, 1.0 / 3, 1.0 / 4, 1.0 / 12};
    for (int l = 0; l < 5; ++l) {
        EXPECT_NEAR(s(2, l), row2[l], 1e-15) << l;
    }
    // Row 0 folds the kernel back at the edge: 1/3 + 1/4, 1/4 + 1/12, 1/12.
    EXPECT_NEAR(s(0, 0), 7.0 / 12, 1e-15);
    EXPECT_NEAR(s(0, 1), 1.0 / 3, 1e-15);
    EXPECT_NEAR(s(0, 2), 1.0 / 12, 1e-15);
    // Compared exactly: column 3 lies outside the kernel directly and after folding, so nothing is
    // added to it.
    EXPECT_EQ(s(0, 3), 0.0);
}

TEST(SmoothingMatrix, RowsSumToOneAndWidthZeroIsIdentity)
{
    // Fractional widths are included because the kernel then does not end on a grid point, and 6.0
    // reaches past the edges of a matrix of 9.
    for (double width : {0.5, 1.0, 2.0, 3.7, 6.0}) {
        SCOPED_TRACE(width);
        const Matrix s = Inversion::smoothingMatrix(9, width);
        for (int j = 0; j < 9; ++j) {
            double sum = 0;
            for (int l = 0; l < 9; ++l) {
                sum += s(j, l);
                // Exact symmetry, not just to rounding. The reference relies on it when it uses
                // the matrix in place of its transpose.
                EXPECT_EQ(s(j, l), s(l, j));
            }
            EXPECT_NEAR(sum, 1.0, 1e-14); // nine rounded terms
        }
    }
    // NaN has a place of its own next to the negative widths because every ordering comparison
    // with it is false.
    for (double width : {0.0, -1.0, -3.0, kNaN}) {
        const Matrix s = Inversion::smoothingMatrix(4, width);
        for (int j = 0; j < 4; ++j) {
            for (int l = 0; l < 4; ++l) {
                EXPECT_EQ(s(j, l), j == l ? 1.0 : 0.0) << width;
            }
        }
    }
    EXPECT_EQ(Inversion::smoothingMatrix(0, 2.0).size1(), 0u);
}

// ---- Packed inversion ------------------------------------------------------------------------

TEST(PackedInversion, MatchesADenseInverse)
{
    const Matrix a = SyntheticInstrument::instrumentMatrix(12, 9);
    Matrix n = mul(transpose(a), a);
    for (std::size_t i = 0; i < n.size1(); ++i) {
        // Raising the diagonal by a tenth keeps the matrix clearly positive definite, which the
        // packed inversion requires of its pivots.
        n(i, i) *= 1.1;
    }
    // Packed storage holds the lower triangle row by row, so element (i, j) with j <= i sits at i
    // * (i + 1) / 2 + j. The 9 x 9 matrix takes 45 doubles.
    std::vector<double> packed;
    for (std::size_t i = 0; i < n.size1(); ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            packed.push_back(n(i, j));
        }
    }
    std::vector<double> scratch(Inversion::invertPackedScratchSize(n.size1()));
    // The inverse replaces the matrix in the same storage, with working space provided by the
    // caller. Hence the dense inverse below starts from n and not from packed.
    ASSERT_TRUE(Inversion::invertPacked(packed.data(), n.size1(), scratch.data()));
    const Matrix expected = denseInverse(n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n.size1(); ++i) {
        for (std::size_t j = 0; j <= i; ++j, ++k) {
            // Relative 1e-9: condition number of the regularised matrix (~1e4) times rounding.
            EXPECT_NEAR(packed[k], expected(i, j), 1e-9 * std::abs(expected(i, i))) << i << j;
        }
    }
}

// The classic Bauer-Reinsch loop over packed storage, shifting the matrix each cycle: the
// formulation whose rounding the blocked kernel must keep exactly.
bool classicBauerReinsch(std::vector<double> &a, std::size_t n)
{
    // Holds the scaled pivot column of the current cycle; x[i - 1] belongs to row i, counted from
    // 1.
    std::vector<double> x(n + 1);
    for (std::size_t k = n; k >= 1; --k) {
        // The pivot is found at the front in each cycle because the previous one moved the matrix
        // up and left by one. Traced for {4, 2, 3}: the first cycle has s = 4, x[1] = -0.5 and
        // leaves {2, -0.5, 0.25}; the second has s = 2, x[1] = -0.25 and leaves {0.375, -0.25,
        // 0.5}, which is the inverse.
        const double s = a[0];
        // Written as a negation so that a NaN pivot fails too. A failure after the first cycle
        // leaves the matrix partly transformed.
        if (!(s > 0.0)) {
            return false;
        }
        std::size_t m = 1;
        for (std::size_t i = 2; i <= n; ++i) {
            // q is where row i starts and m where it ends, so t below is the row's element in the
            // pivot column.
            const std::size_t q = m;
            m += i;
            const double t = a[q];
            // Rows beyond k already hold parts of the inverse and take the plus sign; those still
            // to be pivoted take the minus sign. The value is stored before the inner loop, which
            // uses it for the diagonal element.
            x[i - 1] = i > k ? t / s : -t / s;
            for (std::size_t j = q + 1; j < m; ++j) {
                // The target lies one row up and one column left of a[j]. Rows go in ascending
                // order, so the row being overwritten has already been read.
                a[j - i] = a[j] + t * x[j - q];
            }
        }
        // The pivot's row and column return as the last row: the reciprocal in the corner and the
        // stored x in front of it. After the loop m is the number of packed elements.
        a[m - 1] = 1.0 / s;
        for (std::size_t i = 2; i <= n; ++i) {
            a[m - n + i - 2] = x[i - 1];
        }
    }
    return true;
}

// Sizes around the vector block and the four-cycle panels, matrices from well to badly
// conditioned and with exact zeros.
TEST(PackedInversion, KeepsTheBitsOfTheClassicLoop)
{
    // The start must not be zero, since a xorshift generator would then give zeros for ever.
    std::uint64_t state = 88172645463325252ull;
    const auto uniform = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The upper 53 bits fit a double exactly, so the numbers do not depend on a rounding mode.
        return double(state >> 11) / double(1ull << 53) - 0.5;
    };
    for (std::size_t n = 1; n <= 41; ++n) {
        for (const double ridge : {1e-6, 1.0, 100.0}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " ridge " << ridge);
            Matrix g(n, n);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j < n; ++j) {
                    g(i, j) = (i + j) % 5 == 0 ? 0.0 : uniform();
                }
            }
            Matrix gram = mul(g, transpose(g));
            std::vector<double> packed;
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = 0; j <= i; ++j) {
                    // The product of g with its transpose has no negative eigenvalues, and the
                    // ridge on the diagonal makes it positive definite, so both inversions have to
                    // succeed. For n = 1 g is zero and the ridge is the whole matrix.
                    packed.push_back(gram(i, j) + (i == j ? ridge : 0.0));
                }
            }
            std::vector<double> classic = packed;
            ASSERT_TRUE(classicBauerReinsch(classic, n));
            // At every processor level: each runs the rows in vectors of its own width.
            for (const Toval::CpuLevel level : Toval::supportedCpuLevels()) {
                SCOPED_TRACE(testing::Message() << "level " << int(level));
                // invertPacked takes no level argument, so the cap selects the code that runs. It
                // is lifted at the end of each pass.
                const Toval::ScopedCpuLevelCap cap(level);
                // The inversion works in place, so each level starts from a fresh copy.
                std::vector<double> inverse = packed;
                std::vector<double> scratch(Inversion::invertPackedScratchSize(n));
                ASSERT_TRUE(Inversion::invertPacked(inverse.data(), n, scratch.data()));
                for (std::size_t k = 0; k < inverse.size(); ++k) {
                    // Same bits: a file written from either must not differ in its last digit.
                    ASSERT_EQ(std::memcmp(&inverse[k], &classic[k], sizeof(double)), 0)
                        << "element " << k << ": " << inverse[k] << " vs " << classic[k];
                }
            }
        }
    }
}

TEST(PackedInversion, FailsOnAPivotThatIsNotPositive)
{
    struct Case
    {
        const char *name;
        std::vector<double> packed; // 2 x 2
    };
    // The failures strike at different cycles. In {1, 2, 1} the first pivot is 1 and the second is
    // 1 - 2 * 2 = -3; "nan_later" likewise passes the first cycle. This matters for the check that
    // the input is unchanged, because an error in the second cycle comes after work has been done.
    const Case cases[] = {
        {"zero_pivot", {0.0, 0.0, 1.0}}, {"indefinite", {1.0, 2.0, 1.0}},
        {"negative", {-1.0, 0.0, 1.0}},  {"nan", {kNaN, 0.0, 1.0}},
        {"nan_later", {1.0, 0.0, kNaN}},
    };
    for (const Case &c : cases) {
        std::vector<double> packed = c.packed;
        std::vector<double> scratch(Inversion::invertPackedScratchSize(2));
        EXPECT_FALSE(Inversion::invertPacked(packed.data(), 2, scratch.data())) << c.name;
        // A failure leaves the matrix as it was (NaN compared by its bits).
        EXPECT_EQ(std::memcmp(packed.data(), c.packed.data(), 3 * sizeof(double)), 0) << c.name;
    }
    std::vector<double> two = {4.0, 2.0, 3.0}; // [[4,2],[2,3]], det 8
    std::vector<double> scratch(Inversion::invertPackedScratchSize(2));
    ASSERT_TRUE(Inversion::invertPacked(two.data(), 2, scratch.data()));
    EXPECT_DOUBLE_EQ(two[0], 3.0 / 8);
    EXPECT_DOUBLE_EQ(two[1], -2.0 / 8);
    EXPECT_DOUBLE_EQ(two[2], 4.0 / 8);
}

// ---- Fixed points and hand-calculable cases --------------------------------------------------

TEST(InversionModel, IdentityWithoutRegularisationReturnsTheCurrents)
{
    // With the identity and no regularisation the normal matrix is diag(1/var), so the solution is
    // the currents and the covariance the variances. These variances are powers of two and divide
    // without rounding, which permits the exact zeros expected of the errors.
    const Model model(plainIdentity(4));
    const Vector y = vec({1.5, 0.25, 3.0, 8.0});
    const Vector var = vec({1.0, 0.25, 4.0, 0.5});
    Result r;
    model.invertRecord(y, var, r);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.values.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(r.values(i), y(i));
        EXPECT_DOUBLE_EQ(r.covariance(i, i), var(i));
    }
    EXPECT_EQ(r.covariance(0, 1), 0.0);
    EXPECT_EQ(r.current_rms_error, 0.0);
    EXPECT_EQ(r.current_total_error, 0.0);
}

TEST(InversionModel, NegativeRemovalFollowsTheHandCalculation)
{
    struct Case
    {
        const char *name;
        Vector currents;
        int iterations;
        Vector expected;
    };
    // In the first case one step is enough, as the lowest value left is then 1. With ties and a
    // single step, the second -1 stays. In the last case the points go in the order -3, -2, -1,
    // and the loop must then stop although seven steps remain.
    const Case cases[] = {
        {"one_negative_removed", vec({1, -1, 2}), 10, vec({1, 0, 2})},
        {"no_iterations_keeps_negatives", vec({1, -1, 2}), 0, vec({1, -1, 2})},
        {"ties_remove_the_first", vec({-1, -1, 1}), 1, vec({0, -1, 1})},
        {"removal_stops_with_no_point_left", vec({-1, -2, -3}), 10, vec({0, 0, 0})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parameters par = plainIdentity(3);
        par.neg_remove_iterations = c.iterations;
        const Model model(par);
        Result r;
        model.invertRecord(c.currents, ones(3), r);
        ASSERT_EQ(r.status, 0);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(r.values(i), c.expected(i)) << i;
        }
    }
}

TEST(InversionModel, RemovingEveryPointGivesZerosWithDefaultRegularisation)
{
    Parameters par;
    // Everything but the matrix keeps its default, so the removal runs with derived and smoothed
    // regularisation. Having no point left is a valid result with status 0, not a failed
    // inversion.
    par.instrument_matrix = SyntheticInstrument::instrumentMatrix(5, 5);
    const Model model(par);
    Result r;
    model.invertRecord(ones(5, -1.0), ones(5), r);
    ASSERT_EQ(r.status, 0);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(r.values(i), 0.0) << i;
    }
}

TEST(InversionModel, ExactZeroEndsTheRemoval)
{
    // x0 = (1, 0, 2); the zero point gets an infinite regularisation and stays 0, the others
    // v = 1/y^2: 1 and 0.25, so x = (0.5, 0, 1.6). The report shows no removal step.
    Parameters par = plainIdentity(3);
    par.next_regul_coef = 1.0;
    const Model model(par);
    Result r;
    std::string report;
    model.invertRecord(vec({1, 0, 2}), ones(3), r, &report);
    ASSERT_EQ(r.status, 0);
    EXPECT_DOUBLE_EQ(r.values(0), 0.5);
    EXPECT_EQ(r.values(1), 0.0);
    EXPECT_DOUBLE_EQ(r.values(2), 1.6);
    // A removal step would add a table row headed 1, as the report test shows.
    EXPECT_EQ(report.find("<tr><th>1</th>"), std::string::npos) << report;
}

TEST(InversionModel, RegularisationFollowsTheHandCalculation)
{
    // Identity, unit variances, coefficients 0.1 and 2: x0 = y/1.1, C0 = 1/1.1, so
    // v = 1.1 * 2 / y^2, at least 0.1, at most the limit 0.5, and the limit where x0 < 0.
    Parameters par = plainIdentity(4);
    par.initial_regul_coef = 0.1;
    par.next_regul_coef = 2.0;
    const Vector y = vec({1.0, 10.0, -1.0, 2.0});
    // For y = 1 the formula gives 2.2; for 10 it gives 0.022, raised to 0.1; for -1 again 2.2,
    // since the square loses the sign; for 2 it gives 2.2 / 4 = 0.55. With the limit, 0.1 stays
    // because its point is positive and below 0.5.
    const double expected[] = {2.2, 0.1, 2.2, 0.55};
    const double limited[] = {0.5, 0.1, 0.5, 0.5};
    for (bool withLimit : {false, true}) {
        SCOPED_TRACE(withLimit);
        if (withLimit) {
            par.regul_limit = 0.5;
        }
        // Built inside the loop, after the limit has been set in the parameters.
        const Model model(par);
        Vector x;
        Inversion::PackedMatrix c;
        // Empty on entry, which requests the derivation of the regularisation. It has to be
        // declared anew in each pass, or the second would reuse the values of the first.
        Vector vpar;
        ASSERT_EQ(model.solveRegularised(par.instrument_matrix, y, ones(4), x, c, vpar), 0);
        ASSERT_EQ(vpar.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            // Two roundings of the division chain.
            EXPECT_NEAR(vpar(i), withLimit ? limited[i] : expected[i], 1e-14) << i;
            // The final diagonal is 1 + v, without the initial 1.1: for y = 1 the result is 1 /
            // 3.2 = 0.3125.
            EXPECT_NEAR(x(i), y(i) / (1 + vpar(i)), 1e-14) << i;
            EXPECT_NEAR(c(i, i), 1 / (1 + vpar(i)), 1e-15) << i;
        }
        EXPECT_EQ(vpar(2), withLimit ? 0.5 : vpar(2)); // exactly the limit
    }
}

TEST(InversionModel, WritesTheHtmlReport)
{
    Parameters par = plainIdentity(2);
    // With unit weights the bold column is the plain sum of the points: 1 - 1 = 0 before the
    // removal and 1 + 0 = 1 after it.
    par.total_weights = vec({1.0, 1.0});
    const Model model(par);
    Result r;
    // Old text shows that the report is replaced and not appended to.
    std::string report = "old";
    model.invertRecord(vec({1, -1}), ones(2), r, &report);
    EXPECT_EQ(report,
              "<h4>Negative concentration removal</h4><table cellpadding='1'>"
              "<tr><th>vpar</th><td></td><td>0</td><td>0</td>"
              "</tr><tr><th>i</th><td><b>0</b></td><td>1</td><td>-1</td></tr>"
              "<tr><th>1</th><td><b>1</b></td><td>1</td><td><font color='red'>0</font></td></tr>"
              "</table><br><h4>Reverse calculation</h4><table cellpadding='1'>"
              "<tr><th>elm.</th><th>measured</th><th>calculated</th></tr>"
              "<tr><td>0</td><td>1</td><td>1</td></tr>"
              "<tr><td>1</td><td>-1</td><td>0</td></tr>"
              "<tr><th>sum</th><td>0</td><td>1</td></tr></table>");
    // Errors (0, 1): rms 1/sqrt(2), mean abs 0.5, total 1.
    EXPECT_DOUBLE_EQ(r.current_rms_error, 1 / std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(r.current_mean_abs_error, 0.5);
    EXPECT_DOUBLE_EQ(r.current_total_error, 1.0);
}

// ---- Status paths and size checks -----------------------------------------------------------

TEST(InversionModel, UnusableVarianceGivesStatusTwo)
{
    // None of these gives a usable weight 1/var: it would be infinite, negative, NaN or zero.
    for (double bad : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(bad);
        const Model model(plainIdentity(3));
        Result r;
        std::string report = "untouched";
        model.invertRecord(vec({1, 2, 3}), vec({1, bad, 1}), r, &report);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.values.size(), 0u);
        // A record rejected for its variances leaves the caller's report alone.
        EXPECT_EQ(report, "untouched");
        Vector x;
        Inversion::PackedMatrix c;
        Vector vpar;
        EXPECT_EQ(model.solveRegularised(identity(3), vec({1, 2, 3}), vec({1, bad, 1}), x, c, vpar),
                  2);
    }
}

TEST(InversionModel, NegativeSignalBiasRaisesTheVariance)
{
    // A zero variance on a negative current becomes y^2 before it is checked.
    Parameters par = plainIdentity(2);
    par.neg_signal_bias = true;
    // Without this the negative point would be removed and its value reported as 0 instead of -2.
    par.neg_remove_iterations = 0;
    const Model model(par);
    Result r;
    model.invertRecord(vec({-2, 1}), vec({0, 1}), r);
    ASSERT_EQ(r.status, 0);
    EXPECT_DOUBLE_EQ(r.covariance(0, 0), 4.0);
    EXPECT_DOUBLE_EQ(r.values(0), -2.0);
}

TEST(InversionModel, NanCurrentCountsAsZeroWithHugeVarianceAndSpoilsTheStatistics)
{
    // Two electrometers see one point. With (2, NaN) the second counts as 0 with variance
    // 1e10: x = 2 / (1 + 1e-10), covariance 1 / (1 + 1e-10).
    Parameters par = plainIdentity(1);
    // plainIdentity supplies the options without regularisation; its matrix is then replaced by
    // one with two channels and a single point.
    par.instrument_matrix = Matrix(2, 1);
    par.instrument_matrix(0, 0) = 1.0;
    par.instrument_matrix(1, 0) = 1.0;
    const Model model(par);
    Result r;
    model.invertRecord(vec({2, kNaN}), ones(2), r);
    ASSERT_EQ(r.status, 0);
    EXPECT_DOUBLE_EQ(r.values(0), 2 / (1 + 1e-10));
    EXPECT_DOUBLE_EQ(r.covariance(0, 0), 1 / (1 + 1e-10));
    // The errors are taken against the current as measured, so the NaN reaches all three
    // statistics even though the solution itself is finite.
    EXPECT_TRUE(std::isnan(r.current_rms_error));
    EXPECT_TRUE(std::isnan(r.current_mean_abs_error));
    EXPECT_TRUE(std::isnan(r.current_total_error));
}

TEST(InversionModel, SingularNormalMatrixGivesStatusThree)
{
    Parameters par = plainIdentity(3);
    par.instrument_matrix(1, 1) = 0.0; // point 1 is seen by no electrometer
    const Model model(par);
    Result r;
    model.invertRecord(vec({1, 2, 3}), ones(3), r);
    // Status 3 marks a failure of the first solution, before the regularisation is derived. The
    // values stay empty.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.values.size(), 0u);
}

TEST(InversionModel, NanRegularisationGivesStatusFour)
{
    // All currents zero: x0 = 0 makes every v infinite, and the smoothing's zero kernel tail
    // times infinity is NaN, so the final pivot is NaN.
    Parameters par;
    par.instrument_matrix = SyntheticInstrument::instrumentMatrix(6, 6);
    const Model model(par);
    Result r;
    model.invertRecord(ones(6, 0.0), ones(6), r);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.values.size(), 0u);
}

TEST(InversionModel, SizeMismatchesThrow)
{
    using Inversion::InversionException;
    using TestSupport::messageOf;
    Parameters par = plainIdentity(3);
    const Model model(par);
    Result r;
    EXPECT_EQ(messageOf<InversionException>([&] {
                  model.invertRecord(vec({1, 2}), ones(3), r);
              }),
              "Instrument matrix does not match signal vector size");
    // The currents fit here and the variances do not; both are checked and share one message.
    EXPECT_EQ(messageOf<InversionException>([&] { model.invertRecord(ones(3), ones(4), r); }),
              "Instrument matrix does not match signal vector size");
    Vector x;
    Inversion::PackedMatrix c;
    Vector vpar;
    EXPECT_EQ(messageOf<InversionException>(
                  [&] { model.solveRegularised(identity(3), ones(2), ones(3), x, c, vpar); }),
              "Instrument matrix does not match record vector size");
    EXPECT_EQ(messageOf<InversionException>(
                  [&] { model.solveRegularised(identity(3), ones(3), ones(2), x, c, vpar); }),
              "Instrument matrix does not match variance vector size");

    Parameters bad = plainIdentity(3);
    // Two rows against three points: the transform cannot be applied to the solution.
    bad.posttransform = identity(2);
    EXPECT_EQ(messageOf<InversionException>([&] { Model(bad).invertRecord(ones(3), ones(3), r); }),
              "Post-transform matrix size does not match intermediate vector size");
    // A call that throws leaves a status different from 0 and from the codes 2, 3 and 4 of records
    // that could not be solved.
    EXPECT_EQ(r.status, 1);
}

// ---- Against synthetic and independent results ----------------------------------------------

TEST(InversionModel, RecoversAKnownDistributionFromSyntheticCurrents)
{
    const int m = 20;
    const int p = 20;
    Parameters par;
    par.instrument_matrix = SyntheticInstrument::instrumentMatrix(m, p);
    const Model model(par);
    const Vector truth = SyntheticInstrument::logNormal(p, 1000, 0.05, 0.8);
    const Vector currents = mulVec(par.instrument_matrix, truth);
    Vector variances(m);
    for (int i = 0; i < m; ++i) {
        // A tenth of a per cent of the current plus a small constant, which keeps the variance
        // positive where a current is close to zero. The currents carry no noise, so the deviation
        // found comes from the regularisation.
        variances(i) = std::pow(0.001 * currents(i) + 1e-3, 2);
    }
    Result r;
    model.invertRecord(currents, variances, r);
    ASSERT_EQ(r.status, 0);
    double totalTruth = 0;
    double totalFound = 0;
    double largestCurrent = 0;
    for (int j = 0; j < p; ++j) {
        totalTruth += truth(j);
        totalFound += r.values(j);
        // The diagonal regularisation (at least 0.1) shrinks the solution by a few per cent of
        // the peak (1000); 5 % of the peak bounds every point.
        EXPECT_NEAR(r.values(j), truth(j), 0.05 * 1000) << j;
    }
    for (int i = 0; i < m; ++i) {
        largestCurrent = std::max(largestCurrent, currents(i));
    }
    // The same shrinking leaves the total a few per cent low.
    EXPECT_NEAR(totalFound, totalTruth, 0.05 * totalTruth);
    EXPECT_LT(totalFound, totalTruth);
    // The shrunk solution still reproduces the currents to 3 % of the largest one.
    EXPECT_LT(r.current_rms_error, 0.03 * largestCurrent);
}

TEST(InversionModel, AgreesWithAnIndependentDenseComputation)
{
    struct Case
    {
        const char *name;
        SyntheticSetup setup;
    };
    const Case cases[] = {
        {"plain", {16, 14}},
        {"posttransform", {16, 14, true}},
        {"smoothing", {16, 16, false, 2.0}},
        {"posttransform_and_smoothing", {16, 14, true, 1.5}},
        {"off_diagonal_correction_and_limit", {16, 14, true, 0, true, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Parameters par = parametersOf(c.setup);
        const Model model(par);
        Vector currents;
        Vector variances;
        syntheticRecord(par.instrument_matrix, currents, variances);
        Result r;
        model.invertRecord(currents, variances, r);
        ASSERT_EQ(r.status, 0);
        const Reference ref = referenceInvert(par, currents, variances);
        // Guards the test itself: without a removed point the comparison would pass without
        // touching the reduced solutions.
        EXPECT_GE(ref.removed, 1) << "the record should exercise the removal";
        // Condition number (~1e4) times double rounding.
        expectNearReference(r, ref, 1e-9, 1e-9);
        EXPECT_NEAR(r.current_rms_error, ref.rms, 1e-9 * ref.rms);
    }
}

// Signal smoothing of the values, with and without a post-transform: the smoothing matrix
// applied in plain order to the values of the same inversion without smoothing gives the same
// bits; the covariance band agrees with the dense reference; and a model that has inverted
// other records (and failed on one) in between gives every double as it gave the first time.
TEST(InversionModel, SignalSmoothingKeepsItsBits)
{
    struct Case
    {
        const char *name;
        SyntheticSetup setup;
    };
    const Case cases[] = {
        {"smoothing", {16, 16, false, 2.0}},
        {"posttransform_and_smoothing", {16, 14, true, 1.5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Parameters par = parametersOf(c.setup);
        Vector currents;
        Vector variances;
        syntheticRecord(par.instrument_matrix, currents, variances);
        const Model model(par);
        Result first;
        model.invertRecord(currents, variances, first);
        ASSERT_EQ(first.status, 0);

        Parameters unsmoothedPar = par;
        // The one difference between the two models, so the values compared below differ by the
        // smoothing alone.
        unsmoothedPar.smoothing = 0;
        Result unsmoothed;
        Model(unsmoothedPar).invertRecord(currents, variances, unsmoothed);
        ASSERT_EQ(unsmoothed.status, 0);
        const std::size_t q = unsmoothed.values.size();
        const Matrix s = Inversion::smoothingMatrix(int(q), c.setup.smoothing);
        ASSERT_EQ(first.values.size(), q);
        for (std::size_t j = 0; j < q; ++j) {
            double v = 0.0;
            for (std::size_t i = 0; i < q; ++i) {
                // Starts from 0.0 and adds in ascending order. Another order could round
                // differently and break the comparison of bits.
                v += unsmoothed.values(i) * s(i, j);
            }
            expectSameBits(first.values(j), v, "value " + std::to_string(j));
        }
        expectNearReference(first, referenceInvert(par, currents, variances), 1e-9, 1e-9);

        Uniform unit(99u);
        Vector otherCurrents;
        Vector otherVariances;
        // Work on other records overwrites whatever the model keeps between calls, so a leftover
        // from them would show in the repeated inversion.
        noisyRecord(currents, 1.0, unit, otherCurrents, otherVariances);
        Result other;
        model.invertRecord(otherCurrents, otherVariances, other);
        // Zero currents make the regularisation infinite and its smoothing NaN, so this call fails
        // and the repeat below starts after a failure.
        model.invertRecord(ones(currents.size(), 0.0), variances, other);
        EXPECT_NE(other.status, 0);
        Result again;
        model.invertRecord(currents, variances, again);
        expectSameBits(again, first);
    }
}

// Points removed one after another reuse the inverse of the whole regularised matrix, cut down
// by each removed point. Records with 0 to 7 removed points, with and without missing currents,
// must still agree with the dense computation that inverts every reduced matrix anew.
TEST(InversionModel, ReducedSolutionsAgreeWithFreshInversionsForEveryRemovalCount)
{
    const int m = 16;
    const int p = 14;
    // No post-transform and no signal smoothing, so a removed point appears as a zero in the
    // values and cannot be blurred by its neighbours.
    Parameters par = parametersOf({m, p, false, 0, true});
    const Model model(par);
    const Vector truth = SyntheticInstrument::logNormal(p, 800, 0.02, 0.5);
    const Vector clean = mulVec(par.instrument_matrix, truth);
    std::set<int> removalCounts;
    // Stops once eight different removal counts have been met. The limit of 400 seeds keeps the
    // loop finite if some count does not turn up.
    for (int seed = 0; seed < 400 && removalCounts.size() < 8; ++seed) {
        SCOPED_TRACE(seed);
        // The odd factor maps different seeds to different starting states modulo 2^32, and
        // spreads neighbouring seeds far apart.
        Uniform unit(2654435761u * std::uint32_t(seed + 1));
        Vector currents;
        Vector variances;
        // Noise grows with the seed, so ever more points come out negative.
        noisyRecord(clean, 0.5 + 0.05 * seed, unit, currents, variances);
        // Seeds 0, 3, 6 and so on lose one current, in a channel that moves with the seed.
        const bool missing = seed % 3 == 0;
        if (missing) {
            currents(seed % m) = kNaN;
        }
        Vector referenceCurrents = currents;
        Vector referenceVariances = variances;
        asTheReferenceSeesIt(referenceCurrents, referenceVariances);
        Result r;
        model.invertRecord(currents, variances, r);
        ASSERT_EQ(r.status, 0);
        const Reference ref = referenceInvert(par, referenceCurrents, referenceVariances);
        removalCounts.insert(ref.removed);
        // The covariance is that of the whole first solution, which no removal touches; its two
        // inversions differ by the matrix's conditioning times double rounding.
        expectNearReference(r, ref, 1e-12, 1e-10);
        EXPECT_EQ(std::isnan(r.current_rms_error), missing);
    }
    // Exactly 0 to 7: a record with eight or more removals would take the place of one of these
    // and fail here.
    EXPECT_EQ(removalCounts, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// ---- Several records at once -----------------------------------------------------------------

// Records inverted several at once, one per vector lane, with every kernel version this
// processor runs, give every double of their results exactly as one at a time. The records mix
// missing currents, negative ones, removed points, unusable variances and systems that fail in
// the first or the final solution, in batches that leave lanes empty.
TEST(BatchedInversion, KeepsTheBitsOfOneRecordAtATime)
{
    struct Case
    {
        const char *name;
        SyntheticSetup setup;
    };
    const Case cases[] = {
        {"bench_size", {30, 30, true}},
        {"plain", {16, 14}},
        {"smoothing", {16, 16, false, 2.0}},
        {"posttransform_and_smoothing", {16, 14, true, 1.5}},
        {"off_diagonal_and_limit", {16, 14, true, 0, true, true}},
        {"no_regularisation_smoothing", {12, 9, false, 0, false, false, 0.0}},
        {"wide", {30, 41, true}},
        {"one_point", {4, 1, false, 0, false, false, 0.0}},
        {"unseen_point", {10, 10, false, 0, false, false, 2.0, true}},
    };
    // Collected over all the cases, because a single setup need not reach each kind of failure.
    std::set<int> statuses;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.setup.channels;
        const Parameters par = parametersOf(c.setup);
        const Model model(par);
        const Vector truth = SyntheticInstrument::logNormal(c.setup.points, 800, 0.02, 0.5);
        const Vector clean = mulVec(par.instrument_matrix, truth);
        // Three rounds of the nine-way switch below, so each disturbance occurs three times and at
        // different noise levels. The amplitude grows from 0.5 to 8.3.
        const std::size_t count = 27;
        std::vector<Vector> currents(count);
        std::vector<Vector> variances(count);
        Uniform unit(12345u);
        for (std::size_t r = 0; r < count; ++r) {
            noisyRecord(clean, 0.5 + 0.3 * double(r), unit, currents[r], variances[r]);
            // Remainders 1 and 3 give missing currents and unusable variances, the latter NaN for
            // odd records and 0 for even ones. Remainder 5 clears the currents, which makes the
            // regularisation infinite. Remainder 7 gives one channel a weight of 1e300, which
            // swamps the others. The disturbed channel moves with r, taken modulo the channels
            // because "one_point" has only four.
            switch (r % 9) {
            case 1:
                currents[r](r % channels) = kNaN;
                currents[r]((r + 3) % channels) = kNaN;
                break;
            case 3:
                variances[r](r % channels) = r % 2 ? kNaN : 0.0;
                break;
            case 5:
                currents[r] = ones(channels, 0.0);
                break;
            case 7:
                variances[r](r % channels) = 1e-300;
                break;
            default:
                break;
            }
        }
        std::vector<Result> single(count);
        for (std::size_t r = 0; r < count; ++r) {
            model.invertRecord(currents[r], variances[r], single[r]);
            statuses.insert(single[r].status);
        }
        std::vector<const Vector *> currentPointers;
        std::vector<const Vector *> variancePointers;
        for (std::size_t r = 0; r < count; ++r) {
            // The pointers stay valid because the two outer vectors are not resized after this
            // point.
            currentPointers.push_back(&currents[r]);
            variancePointers.push_back(&variances[r]);
        }
        for (const Toval::CpuLevel level : Toval::entryLevels()) {
            SCOPED_TRACE(int(level));
            // Whole runs, runs that leave lanes empty and lone records (a run of 13 ends with
            // one).
            for (const std::size_t run : {count, std::size_t(3), std::size_t(13), std::size_t(1)}) {
                // Fresh results for each run length, so that values from an earlier run cannot
                // stand in for ones not written.
                std::vector<Result> batched(count);
                for (std::size_t first = 0; first < count; first += run) {
                    // The last run may be shorter: 27 records in runs of 13 split into 13, 13 and
                    // 1.
                    const std::size_t n = std::min(run, count - first);
                    model.invertRecords(currentPointers.data() + first,
                                        variancePointers.data() + first, batched.data() + first, n,
                                        level);
                }
                for (std::size_t r = 0; r < count; ++r) {
                    SCOPED_TRACE(testing::Message() << "record " << r);
                    expectSameBits(batched[r], single[r]);
                }
            }
        }
    }
    // Shows that the comparison covered solved records, unusable variances and failures in the
    // first and in the final solution.
    EXPECT_EQ(statuses, (std::set<int>{0, 2, 3, 4}));
}

// One record at a time and several at once at the level in force, with the processor level
// capped at each level this machine runs: every double as the baseline gives it.
TEST(InversionModel, EveryProcessorLevelGivesTheBaselineBits)
{
    struct Case
    {
        const char *name;
        SyntheticSetup setup;
    };
    const Case cases[] = {
        {"bench_size", {30, 30, true}},
        {"smoothing_and_off_diagonal", {16, 14, true, 1.5, true}},
        {"wide", {30, 41, true}},
        {"one_point", {4, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.setup.channels;
        const Parameters par = parametersOf(c.setup);
        const Model model(par);
        const Vector clean = mulVec(par.instrument_matrix,
                                    SyntheticInstrument::logNormal(c.setup.points, 800, 0.02, 0.5));
        const std::size_t count = 5;
        std::vector<Vector> currents(count, clean);
        std::vector<Vector> variances(count, Vector(channels));
        std::vector<const Vector *> currentPointers;
        std::vector<const Vector *> variancePointers;
        for (std::size_t r = 0; r < count; ++r) {
            for (int i = 0; i < channels; ++i) {
                const double sigma = 0.03 * std::abs(clean(i)) + 0.5;
                // Deviations of up to three standard deviations from a sine of the indices, which
                // needs no generator. Multiplying the record number by 31 gives the records
                // different patterns.
                currents[r](i) += std::sin(1.9 * double(r * 31 + std::size_t(i))) * 3.0 * sigma;
                variances[r](i) = sigma * sigma;
            }
            currentPointers.push_back(&currents[r]);
            variancePointers.push_back(&variances[r]);
        }
        // Set after the pointers were collected; they refer to the same vector, so the batched
        // path sees the missing current too.
        currents[1](0) = kNaN;
        std::vector<Result> baseline(count);
        {
            // Confined to this block, so the cap has ended before the loop below sets its own.
            const Toval::ScopedCpuLevelCap cap(Toval::CpuLevel::Baseline);
            for (std::size_t r = 0; r < count; ++r) {
                model.invertRecord(currents[r], variances[r], baseline[r]);
            }
        }
        for (const Toval::CpuLevel level : Toval::supportedCpuLevels()) {
            SCOPED_TRACE(testing::Message() << "level " << int(level));
            const Toval::ScopedCpuLevelCap cap(level);
            std::vector<Result> batched(count);
            // No level is passed, so the batch runs at the level in force, which the cap has just
            // set.
            model.invertRecords(currentPointers.data(), variancePointers.data(), batched.data(),
                                count);
            for (std::size_t r = 0; r < count; ++r) {
                SCOPED_TRACE(testing::Message() << "record " << r);
                Result single;
                model.invertRecord(currents[r], variances[r], single);
                expectSameBits(single, baseline[r]);
                expectSameBits(batched[r], baseline[r]);
            }
        }
    }
}

// Records with zero to many removed points, missing currents and a post-transform, record by
// record: near the dense reference, and every double of the one-record path given as well by
// the batched path at each kernel level and by the baseline processor level.
TEST(InversionModel, RemovalAndPosttransformAgreeWithTheReferenceAndKeepTheirBits)
{
    struct Case
    {
        const char *name;
        SyntheticSetup setup;
    };
    const Case cases[] = {
        {"bench_size", {30, 30, true}},
        {"plain", {16, 14}},
        {"off_diagonal", {16, 13, true, 0, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.setup.channels;
        const Parameters par = parametersOf(c.setup);
        const Model model(par);
        const Vector clean = mulVec(par.instrument_matrix,
                                    SyntheticInstrument::logNormal(c.setup.points, 800, 0.02, 0.5));
        const std::size_t count = 12;
        std::vector<Vector> currents(count);
        std::vector<Vector> variances(count);
        std::vector<Result> single(count);
        Uniform unit(777u);
        int removals = 0;
        for (std::size_t r = 0; r < count; ++r) {
            SCOPED_TRACE(testing::Message() << "record " << r);
            noisyRecord(clean, 0.5 + 0.4 * double(r), unit, currents[r], variances[r]);
            // Records 1, 5 and 9 miss one current each.
            const bool missing = r % 4 == 1;
            if (missing) {
                currents[r](r % channels) = kNaN;
            }
            std::string report;
            // The report is requested here but not in the later runs, so the comparison of bits
            // also shows that writing it leaves the numbers unchanged.
            model.invertRecord(currents[r], variances[r], single[r], &report);
            ASSERT_EQ(single[r].status, 0);
            // Counts records with at least one removed point, not points: the red zero marks a
            // removed point, and the comparison adds 0 or 1.
            removals += report.find("<font color='red'>") != std::string::npos;

            Vector referenceCurrents = currents[r];
            Vector referenceVariances = variances[r];
            asTheReferenceSeesIt(referenceCurrents, referenceVariances);
            const Reference ref = referenceInvert(par, referenceCurrents, referenceVariances);
            // Condition number (~1e4) times double rounding.
            expectNearReference(single[r], ref, 1e-9, 1e-9);
            if (missing) {
                EXPECT_TRUE(std::isnan(single[r].current_rms_error));
                EXPECT_TRUE(std::isnan(single[r].current_mean_abs_error));
                EXPECT_TRUE(std::isnan(single[r].current_total_error));
            } else {
                EXPECT_NEAR(single[r].current_rms_error, ref.rms, 1e-9 * ref.rms);
                // The mean absolute error is at most the rms error, so the latter serves as its
                // scale. The total is a sum over the channels, hence the extra factor in its
                // tolerance.
                EXPECT_NEAR(single[r].current_mean_abs_error, ref.meanAbs, 1e-9 * ref.rms);
                EXPECT_NEAR(single[r].current_total_error, ref.total, 1e-9 * ref.rms * channels);
            }
        }
        // At least half of the twelve records have to exercise the removal.
        EXPECT_GE(removals, 6);

        std::vector<const Vector *> currentPointers;
        std::vector<const Vector *> variancePointers;
        for (std::size_t r = 0; r < count; ++r) {
            currentPointers.push_back(&currents[r]);
            variancePointers.push_back(&variances[r]);
        }
        for (const Toval::CpuLevel level : Toval::entryLevels()) {
            SCOPED_TRACE(testing::Message() << "kernel level " << int(level));
            std::vector<Result> batched(count);
            model.invertRecords(currentPointers.data(), variancePointers.data(), batched.data(),
                                count, level);
            for (std::size_t r = 0; r < count; ++r) {
                SCOPED_TRACE(testing::Message() << "record " << r);
                expectSameBits(batched[r], single[r]);
            }
        }
        // Declared after the batched runs so that it does not affect them; it holds until the end
        // of this case.
        const Toval::ScopedCpuLevelCap cap(Toval::CpuLevel::Baseline);
        for (std::size_t r = 0; r < count; ++r) {
            SCOPED_TRACE(testing::Message() << "baseline, record " << r);
            Result baseline;
            model.invertRecord(currents[r], variances[r], baseline);
            expectSameBits(single[r], baseline);
        }
    }
}

// Two points almost alike (their columns differ by about 1e-10) and a regularisation of about
// 4e-28: the inverse cut down by the first removal has lost every digit of the second point's
// diagonal, so the second removal solves the reduced equations anew, and so does the third.
TEST(InversionModel, RemovalSolvesAnewWhereTheInverseCannotBeCutDown)
{
    const double rows[6][5] = {
        // four columns of the instrument matrix, then the current
        {1.284511387348175, 1.2845113872530052, 0.14865487813949585, 0.02423173189163208,
         1.4868695735931396},
        {1.1514447927474976, 1.1514447927281328, 0.44618719816207886, 0.066575109958648682,
         0.716583251953125},
        {0.71476531028747559, 0.71476531028372192, 0.39119762182235718, 0.52496594190597534,
         -0.012879610061645508},
        {0.69105929136276245, 0.69105929132050836, 0.50352752208709717, 0.45995515584945679,
         -1.3398458957672119},
        {0.6139487624168396, 0.61394876245894991, 0.20626622438430786, 0.53173738718032837,
         -1.9477169513702393},
        {0.9589083194732666, 0.95890831950912769, 0.60730588436126709, 0.12911832332611084,
         1.6121227741241455},
    };
    Parameters par;
    par.instrument_matrix = Matrix(6, 4);
    Vector currents(6);
    Vector variances = ones(6, 0.01);
    Vector biased = variances; // as the negative signal bias leaves them
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 4; ++j) {
            par.instrument_matrix(i, j) = rows[i][j];
        }
        currents(i) = rows[i][4];
        // solveRegularised takes the variances as given, so the square is added here for the
        // comparison further down. The current of about -1.948 goes from 0.01 to about 3.804.
        if (currents(i) < 0) {
            biased(i) += currents(i) * currents(i);
        }
    }
    // The limit lies below the initial coefficient and wins for each point: v is first raised to
    // at least 1.1e-10, then cut to 3.9e-28. Added to 1 in double precision that vanishes, so the
    // final solution has practically no help from the regularisation against the two similar
    // columns.
    par.regul_limit = 3.9111381535442128e-28;
    par.initial_regul_coef = 1.1210763009871986e-10;
    // Without smoothing the regularisation of point 2 does not depend on its neighbours.
    par.regul_smoothing_coef = 0.0;
    const Model model(par);
    Result single;
    std::string report;
    model.invertRecord(currents, variances, single, &report);
    ASSERT_EQ(single.status, 0);
    // Points 0, 1 and 3 removed in that order: only point 2 is left.
    EXPECT_NE(report.find("<tr><th>3</th>"), std::string::npos) << report;
    EXPECT_EQ(report.find("<tr><th>4</th>"), std::string::npos) << report;
    ASSERT_EQ(single.values.size(), 4u);
    EXPECT_EQ(single.values(0), 0.0);
    EXPECT_EQ(single.values(1), 0.0);
    EXPECT_EQ(single.values(3), 0.0);
    // The last step is the regularised solution of point 2 alone, with its share of the
    // regularisation: the same sums in the same order, so the same bits.
    Vector x;
    Inversion::PackedMatrix c;
    Vector vpar;
    // Called for vpar, which is empty here and gets filled. The solution and covariance are
    // overwritten by the second call.
    ASSERT_EQ(model.solveRegularised(par.instrument_matrix, currents, biased, x, c, vpar), 0);
    Matrix alone(6, 1);
    for (std::size_t i = 0; i < 6; ++i) {
        alone(i, 0) = rows[i][2];
    }
    // Not empty, so the second call uses this value instead of deriving one from the single
    // column.
    Vector aloneVpar = vec({vpar(2)});
    ASSERT_EQ(model.solveRegularised(alone, currents, biased, x, c, aloneVpar), 0);
    EXPECT_EQ(single.values(2), x(0));

    // The same record three times, so several lanes need a new solution in the same step and must
    // not disturb one another.
    const Vector *currentPointers[] = {&currents, &currents, &currents};
    const Vector *variancePointers[] = {&variances, &variances, &variances};
    for (const Toval::CpuLevel level : Toval::entryLevels()) {
        SCOPED_TRACE(int(level));
        Result batched[3];
        model.invertRecords(currentPointers, variancePointers, batched, 3, level);
        for (const Result &r : batched) {
            expectSameBits(r, single);
        }
    }
}

TEST(BatchedInversion, SizeMismatchThrowsBeforeInverting)
{
    const Model model(plainIdentity(3));
    const Vector good = ones(3);
    const Vector bad = ones(4);
    // The mismatch is in the second record, behind one that could be inverted.
    const Vector *currents[] = {&good, &bad};
    const Vector *variances[] = {&good, &good};
    Result results[2];
    EXPECT_THROW(model.invertRecords(currents, variances, results, 2),
                 Inversion::InversionException);
    // The first result is untouched, so the sizes of the whole batch are checked before any record
    // is inverted.
    EXPECT_EQ(results[0].status, Inversion::kStatusNotComputed);
}
