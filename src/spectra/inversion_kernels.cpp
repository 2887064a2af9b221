#include "spectra/inversion_kernels.h"

#include "toval/vector_dispatch.h"
#include "spectra/inversion_report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Inversion::Kernels {

namespace {

// Vectors of W doubles, for the paths that have registers of that width; a plain double where
// records go one lane at a time, so that the compiler vectorises those loops along the record.
template <std::size_t W> struct VectorOf;
template <> struct VectorOf<1>
{
    using type = double;
};
template <> struct VectorOf<2>
{
    using type = double __attribute__((vector_size(2 * sizeof(double))));
};
template <> struct VectorOf<4>
{
    using type = double __attribute__((vector_size(4 * sizeof(double))));
};
template <> struct VectorOf<8>
{
    using type = double __attribute__((vector_size(8 * sizeof(double))));
};

// L doubles side by side (one per lane), as vectors of W doubles. Loaded and stored part by
// part: one copy of the whole would go through the stack where vectors are narrower than the
// lanes. Plain inline, as lambdas are: the kernels come out as they did with one lambda each.
template <std::size_t W, std::size_t L = kInversionLanes> struct LaneVectors
{
    using Vec = typename VectorOf<W>::type;
    static constexpr std::size_t kParts = L / W;
    Vec v[kParts];

    static LaneVectors load(const double *from)
    {
        LaneVectors r;
        for (std::size_t h = 0; h < kParts; ++h) {
            std::memcpy(&r.v[h], from + h * W, sizeof(Vec));
        }
        return r;
    }
    void store(double *to) const
    {
        for (std::size_t h = 0; h < kParts; ++h) {
            std::memcpy(to + h * W, &v[h], sizeof(Vec));
        }
    }
    // a + t x, part by part: one multiply and one add (never fused).
    static LaneVectors plusProduct(const LaneVectors &a, const LaneVectors &t, const LaneVectors &x)
    {
        LaneVectors r;
        for (std::size_t h = 0; h < kParts; ++h) {
            r.v[h] = a.v[h] + t.v[h] * x.v[h];
        }
        return r;
    }
    // The same with one t or one x for every double.
    static LaneVectors plusProduct(const LaneVectors &a, double t, const LaneVectors &x)
    {
        LaneVectors r;
        for (std::size_t h = 0; h < kParts; ++h) {
            r.v[h] = a.v[h] + t * x.v[h];
        }
        return r;
    }
    static LaneVectors plusProduct(const LaneVectors &a, const LaneVectors &t, double x)
    {
        LaneVectors r;
        for (std::size_t h = 0; h < kParts; ++h) {
            r.v[h] = a.v[h] + t.v[h] * x;
        }
        return r;
    }
};

// out(i) sums T(j, i) x(j) over j < rows in order, for i < n: a matrix times x, with the rows of
// its transpose T giving column j of the matrix for every i at once.
struct TransposedTimes
{
    // The compiler vectorises it as wide as the level allows.
    template <std::size_t W>
    static inline __attribute__((always_inline)) void
    run(const Matrix &t, const double *x, std::size_t rows, std::size_t n, double *out)
    {
        std::fill(out, out + n, 0.0);
        for (std::size_t j = 0; j < rows; ++j) {
            const double *__restrict column = &t(j, 0);
            const double xj = x[j];
            double *__restrict o = out;
            for (std::size_t i = 0; i < n; ++i) {
                o[i] += column[i] * xj;
            }
        }
    }
};

// f(std::integral_constant<std::size_t, count>{}) for a count of 1 ... N known only at run time.
template <std::size_t N, typename F>
inline __attribute__((always_inline)) void withCount(std::size_t count, F &&f)
{
    if constexpr (N > 0) {
        if (count == N) {
            f(std::integral_constant<std::size_t, N>{});
            return;
        }
        withCount<N - 1>(count, f);
    }
}

// Eight vectors of eight doubles transposed in place: element l of vector u goes to element u
// of vector l. For the copies between records one after another and records side by side.
template <typename Vec> inline __attribute__((always_inline)) void transposeEight(Vec (&v)[8])
{
    using Index = std::int64_t __attribute__((vector_size(8 * sizeof(std::int64_t))));
    constexpr Index kEven = {0, 8, 2, 10, 4, 12, 6, 14};
    constexpr Index kOdd = {1, 9, 3, 11, 5, 13, 7, 15};
    constexpr Index kPairsLow = {0, 1, 8, 9, 4, 5, 12, 13};
    constexpr Index kPairsHigh = {2, 3, 10, 11, 6, 7, 14, 15};
    constexpr Index kHalvesLow = {0, 1, 2, 3, 8, 9, 10, 11};
    constexpr Index kHalvesHigh = {4, 5, 6, 7, 12, 13, 14, 15};
    Vec t[8];
    for (std::size_t u = 0; u < 8; u += 2) {
        t[u] = __builtin_shuffle(v[u], v[u + 1], kEven);
        t[u + 1] = __builtin_shuffle(v[u], v[u + 1], kOdd);
    }
    Vec w[8];
    for (std::size_t u = 0; u < 8; u += 4) {
        w[u] = __builtin_shuffle(t[u], t[u + 2], kPairsLow);
        w[u + 2] = __builtin_shuffle(t[u], t[u + 2], kPairsHigh);
        w[u + 1] = __builtin_shuffle(t[u + 1], t[u + 3], kPairsLow);
        w[u + 3] = __builtin_shuffle(t[u + 1], t[u + 3], kPairsHigh);
    }
    for (std::size_t u = 0; u < 4; ++u) {
        v[u] = __builtin_shuffle(w[u], w[u + 4], kHalvesLow);
        v[u + 4] = __builtin_shuffle(w[u], w[u + 4], kHalvesHigh);
    }
}

// The Bauer-Reinsch Gauss-Jordan inversion of L packed symmetric matrices at once, one per lane
// (L = 1: one record). The classic method runs n cycles, each pivoting on the first element of
// the matrix and moving every element one row and one column up, the pivot's row (the
// multipliers) becoming the last one. Here nothing moves: the matrix is held whole, element
// (i, j) as the L records' values side by side at a + (i stride + j) L, cycle p pivots on
// element (p, p), and the element the classic method calls (r, j) lives at ((r + p) mod n,
// (j + p) mod n). Only the elements of the classic lower triangle are kept; each takes the same
// single multiply and add from the same operands, in the same order, and every multiplier the
// same division, whatever L and the vector width, so each record's result keeps its bits. An
// element outside that triangle may be computed and is never read: it joins the triangle only
// when its row is written whole as a pivot row.
//
// Cycles run in panels of kPanel: the panel's pivot columns give the multipliers, then every row
// takes the panel's cycles in one pass, so a row is loaded and stored once per panel rather
// than once per cycle. Along a row a vector of W doubles holds a part of one element (L >= W)
// or W / L whole elements (L < W; one record: consecutive columns), the multipliers repeated
// across it, and the spans a row updates round out to such units.
//
// The matrices are read from `source` with their diagonals multiplied by its diagonalFactor (as
// the first solution regularises the normal matrix) and the inverses written to `packed`, whole
// or only their diagonals. Lanes past `lanes` repeat the first record and are never written
// back. Returns the lanes whose pivot was not > 0; their matrices stay unchanged.
// One inversion by InvertPacked at vectors of W doubles: the working copy's layout and each step
// on it, every one inlined into the kernel's entry for the level.
template <std::size_t L, std::size_t W> struct PackedInversion
{
    // Element by element in vectors of V doubles; along a row in units of U elements, each
    // a whole number of vectors of W doubles.
    static constexpr std::size_t V = W < L ? W : L;
    static constexpr std::size_t U = W > L ? W / L : 1;
    static constexpr std::size_t kUnit = U * L;
    using Lanes = LaneVectors<V, L>;
    using Unit = LaneVectors<W, kUnit>;
    static constexpr std::size_t kParts = Lanes::kParts;
    // One element's L values as a multiplier across a unit: for one record a plain double,
    // which the vector operations broadcast.
    using Multiplier = std::conditional_t<L == 1, double, Unit>;
    using RowVector = typename VectorOf<W>::type;
    static constexpr std::size_t kPanel = 4;
    static constexpr std::size_t kAlign =
        (L > kInversionBlock ? L : kInversionBlock) * sizeof(double);

    // Where a unit holds one row: the pivots of the panel c ... c + k - 1 from its own rows.
    struct Pivots
    {
        Lanes s[kPanel];
        Lanes x[kPanel][kPanel]; // x[r][q] = x_r(c + q), r < q
    };

    double *const *packed;
    const LanesSource &source;
    std::size_t lanes;
    std::size_t n;
    unsigned allLanes;
    std::size_t stride;
    std::size_t units;
    double *a;
    // Per cycle of a panel: the pivot row it writes (x) and its pivot column before it (t),
    // in two sets where one panel's are read while the next one's are written.
    double *xs[2];
    double *ts[2];
    double *r; // the right-hand sides, n elements
    std::size_t size;
    std::size_t wholeBlocks;
    RowVector rowOffsets; // the row of each double of a unit, from its first
    unsigned failed = 0;

    __attribute__((always_inline))
    PackedInversion(double *const *packedOf, const LanesSource &sourceOf, std::size_t laneCount,
                    std::size_t order, double *scratch)
        : packed(packedOf), source(sourceOf), lanes(laneCount), n(order),
          allLanes((1u << laneCount) - 1), stride(inversionStride(order)),
          units((order + U - 1) / U),
          a(reinterpret_cast<double *>((reinterpret_cast<std::uintptr_t>(scratch) + kAlign - 1) /
                                       kAlign * kAlign)),
          size(packedSize(order)), wholeBlocks(W == L && L == 8 ? size / L * L : 0)
    {
        xs[0] = a + n * stride * L;
        ts[0] = xs[0] + kPanel * stride * L;
        xs[1] = ts[0] + kPanel * stride * L;
        ts[1] = xs[1] + kPanel * stride * L;
        r = ts[1] + kPanel * stride * L;
        if constexpr (U > 1) {
            // Units reach past the elements written: past the lower triangle of the matrix and
            // past n in the pivot rows and columns.
            std::fill(a, xs[1], 0.0);
        }
        for (std::size_t w = 0; w < W; ++w) {
            rowOffsets[w] = static_cast<double>(w / L);
        }
    }

    // The L values of one element repeated across a unit.
    static __attribute__((always_inline)) Unit repeated(const double *e)
    {
        if constexpr (L >= W) {
            return Unit::load(e);
        } else if constexpr (L == 1) {
            // A broadcast; e - 0 keeps every value, the sign of a zero included.
            Unit u;
            u.v[0] = *e - typename VectorOf<W>::type{};
            return u;
        } else {
            Unit u;
            for (std::size_t w = 0; w < W; ++w) {
                u.v[0][w] = e[w % L];
            }
            return u;
        }
    }

    static __attribute__((always_inline)) Multiplier multiplierOf(const double *e)
    {
        if constexpr (L == 1) {
            return *e;
        } else {
            return repeated(e);
        }
    }

    std::size_t lane(std::size_t l) const { return l < lanes ? l : 0; }

    // Copies between the records' packed matrices and the lanes: with registers of a whole
    // element, eight packed elements of every record at a time, transposed in registers.
    __attribute__((always_inline)) void copyLanes(bool in, unsigned skipped)
    {
        // Element (i, j) of packed element f.
        std::size_t i = 0;
        std::size_t j = 0;
        if constexpr (W == L && L == 8) {
            using Vec = typename VectorOf<L>::type;
            for (std::size_t f0 = 0; f0 < wholeBlocks; f0 += L) {
                double *at[L];
                for (std::size_t u = 0; u < L; ++u) {
                    at[u] = a + (i * stride + j) * L;
                    if (++j > i) {
                        ++i;
                        j = 0;
                    }
                }
                Vec v[L];
                if (in) {
                    for (std::size_t l = 0; l < L; ++l) {
                        std::memcpy(&v[l], source.matrices[lane(l)] + f0, sizeof(Vec));
                    }
                    transposeEight(v);
                    for (std::size_t u = 0; u < L; ++u) {
                        std::memcpy(at[u], &v[u], sizeof(Vec));
                    }
                } else {
                    for (std::size_t u = 0; u < L; ++u) {
                        std::memcpy(&v[u], at[u], sizeof(Vec));
                    }
                    transposeEight(v);
                    for (std::size_t l = 0; l < lanes; ++l) {
                        if (!(skipped & (1u << l))) {
                            std::memcpy(packed[l] + f0, &v[l], sizeof(Vec));
                        }
                    }
                }
            }
        }
        // The rest row by row; one lane's rows are whole runs of doubles.
        for (std::size_t f = wholeBlocks; f < size; ++i, j = 0) {
            double *e = a + i * stride * L;
            if constexpr (L == 1) {
                if (in) {
                    std::copy(source.matrices[0] + f, source.matrices[0] + f + i + 1 - j, e + j);
                } else if (!(skipped & 1u)) {
                    std::copy(e + j, e + i + 1, packed[0] + f);
                }
                f += i + 1 - j;
                continue;
            }
            for (; j <= i; ++j, ++f) {
                for (std::size_t l = 0; l < L; ++l) {
                    if (in) {
                        e[j * L + l] = source.matrices[lane(l)][f];
                    } else if (l < lanes && !(skipped & (1u << l))) {
                        packed[l][f] = e[j * L + l];
                    }
                }
            }
        }
    }

    // The diagonals multiplied by the source's diagonalFactor, as the first solution regularises
    // the normal matrix.
    __attribute__((always_inline)) void scaleDiagonal()
    {
        if (source.diagonalFactor != 1.0) {
            Lanes factor;
            for (std::size_t h = 0; h < kParts; ++h) {
                factor.v[h] = typename VectorOf<V>::type{} + source.diagonalFactor;
            }
            for (std::size_t i = 0; i < n; ++i) {
                double *e = a + (i * stride + i) * L;
                Lanes d = Lanes::load(e);
                for (std::size_t h = 0; h < kParts; ++h) {
                    d.v[h] *= factor.v[h];
                }
                d.store(e);
            }
        }
    }

    // The panel's pivot columns and multipliers, cycle by cycle over every row: for cycle q
    // (pivot p = c + q), t_q(i) is element (i, p) brought up to date by the panel's earlier
    // cycles, the rows pivoted in those cycles taking their pivot row's element instead,
    // and x_q(i) = -t_q(i) / s_q with s_q = t_q(p), its sign changed for i < p (the part
    // already inverted), and x_q(p) = 1 / s_q. Column p is copied into t a row at a time;
    // the rest runs in units of rows. False when every lane has failed.
    __attribute__((always_inline)) bool panelColumns(std::size_t c, std::size_t k, double *x,
                                                     double *t, std::size_t first, std::size_t end)
    {
        for (std::size_t q = 0; q < k; ++q) {
            const std::size_t p = c + q;
            double *tq = t + q * stride * L;
            for (std::size_t i = first; i < std::min(end, n); ++i) {
                for (std::size_t l = 0; l < L; ++l) {
                    tq[i * L + l] = a[(i * stride + p) * L + l];
                }
            }
            for (std::size_t rr = 0; rr < q; ++rr) {
                const double *tr = t + rr * stride * L;
                const double *xrp = x + (rr * stride + p) * L;
                const Multiplier m = multiplierOf(xrp);
                for (std::size_t g = first / U; g < end / U; ++g) {
                    Unit::plusProduct(Unit::load(tq + g * kUnit), Unit::load(tr + g * kUnit), m)
                        .store(tq + g * kUnit);
                }
                // That row was the pivot row of cycle c + rr.
                for (std::size_t l = 0; l < L; ++l) {
                    tq[(c + rr) * L + l] = xrp[l];
                }
            }
            const double *s = tq + p * L;
            for (std::size_t l = 0; l < lanes; ++l) {
                if (!(s[l] > 0.0)) {
                    failed |= 1u << l;
                }
            }
            if (failed == allLanes) {
                return false;
            }
            const Multiplier sq = multiplierOf(s);
            double *xq = x + q * stride * L;
            const double pd = static_cast<double>(p);
            for (std::size_t g = first / U; g < end / U; ++g) {
                const Unit v = Unit::load(tq + g * kUnit);
                Unit xi;
                for (std::size_t h = 0; h < Unit::kParts; ++h) {
                    if constexpr (L == 1) {
                        xi.v[h] = -v.v[h] / sq;
                    } else {
                        xi.v[h] = -v.v[h] / sq.v[h];
                    }
                }
                if constexpr (U == 1) {
                    if (g < p) {
                        for (std::size_t h = 0; h < Unit::kParts; ++h) {
                            xi.v[h] = -xi.v[h];
                        }
                    }
                } else {
                    const RowVector rows = static_cast<double>(g * U) + rowOffsets;
                    xi.v[0] = rows < pd ? -xi.v[0] : xi.v[0];
                }
                xi.store(xq + g * kUnit);
            }
            const Lanes sl = Lanes::load(s);
            Lanes reciprocal;
            for (std::size_t h = 0; h < kParts; ++h) {
                reciprocal.v[h] = 1.0 / sl.v[h];
            }
            reciprocal.store(xq + p * L);
            // The pivot rows read zero past n.
            if (end > n) {
                std::fill(xq + n * L, xq + end * L, 0.0);
            }
        }
        return true;
    }

    // Where a unit holds one row: row i's columns of the panel c ... c + k - 1 (i outside
    // it), from the panel's own rows done first. Each row's columns then depend on that row
    // alone, so they follow its update of the previous panel, and the divisions overlap the
    // updates of the rows after it.
    __attribute__((always_inline)) Pivots pivotsOf(std::size_t c, std::size_t k, const double *x,
                                                   const double *t) const
    {
        Pivots pv;
        for (std::size_t q = 0; q < k; ++q) {
            pv.s[q] = Lanes::load(t + (q * stride + c + q) * L);
            for (std::size_t rr = 0; rr < q; ++rr) {
                pv.x[rr][q] = Lanes::load(x + (rr * stride + c + q) * L);
            }
        }
        return pv;
    }

    __attribute__((always_inline)) void columnsOfRow(std::size_t i, std::size_t c, std::size_t k,
                                                     double *x, double *t, const Pivots &pv)
    {
        const double *row = a + i * stride * L;
        Lanes tq[kPanel];
        for (std::size_t q = 0; q < k; ++q) {
            const std::size_t p = c + q;
            Lanes v = Lanes::load(row + p * L);
            for (std::size_t rr = 0; rr < q; ++rr) {
                v = Lanes::plusProduct(v, tq[rr], pv.x[rr][q]);
            }
            tq[q] = v;
            v.store(t + (q * stride + i) * L);
            Lanes xi;
            for (std::size_t h = 0; h < kParts; ++h) {
                xi.v[h] = -v.v[h] / pv.s[q].v[h];
                if (i < p) {
                    xi.v[h] = -xi.v[h];
                }
            }
            xi.store(x + (q * stride + i) * L);
        }
    }

    // Row i takes the cycles of the panel c ... c + k - 1: a row after the panel on the
    // elements still in the classic lower triangle after it, columns c + k ... i, every
    // other row on columns 0 ... i and c + k ... n - 1, a panel row starting from the pivot
    // row it became and taking only the cycles after that. Spans round out to whole units.
    // The pivot rows' units come from `held` where it holds them all (registers enough for
    // a short row), else from memory.
    template <typename Held>
    __attribute__((always_inline)) void updateRow(std::size_t i, std::size_t c, std::size_t k,
                                                  const double *x, const double *t,
                                                  const Held &held)
    {
        constexpr std::size_t kHeld =
            std::tuple_size_v<std::remove_cv_t<std::remove_reference_t<decltype(held[0])>>>;
        double *row = a + i * stride * L;
        const std::size_t firstCycle = i >= c && i < c + k ? i - c + 1 : 0;
        const double *from = firstCycle > 0 ? x + (i - c) * stride * L : row;
        // All of them, so that they stay in registers; those past k are never used.
        Multiplier ti[kPanel];
        for (std::size_t q = 0; q < kPanel; ++q) {
            ti[q] = multiplierOf(t + (q * stride + i) * L);
        }
        const std::size_t throughRow = i / U + 1;
        const std::size_t afterPanel = (c + k) / U;
        std::size_t spans[2][2] = {{afterPanel, throughRow}, {0, 0}};
        if (i < c + k) {
            spans[0][0] = 0;
            if (throughRow < afterPanel) {
                spans[1][0] = afterPanel;
                spans[1][1] = units;
            } else {
                spans[0][1] = units;
            }
        }
        if constexpr (kHeld > 0) {
            // One pass over the row's units, each tested against both spans, so that the
            // held units stay in registers.
            const bool wholePanel = firstCycle == 0 && k == kPanel;
            for (std::size_t u = 0; u < kHeld; ++u) {
                if (!((u >= spans[0][0] && u < spans[0][1]) ||
                      (u >= spans[1][0] && u < spans[1][1]))) {
                    continue;
                }
                Unit v = Unit::load(from + u * kUnit);
                if (wholePanel) {
                    for (std::size_t q = 0; q < kPanel; ++q) {
                        v = Unit::plusProduct(v, ti[q], held[q][u]);
                    }
                } else {
                    for (std::size_t q = firstCycle; q < k; ++q) {
                        v = Unit::plusProduct(v, ti[q], held[q][u]);
                    }
                }
                v.store(row + u * kUnit);
            }
            return;
        }
        for (const auto &span : spans) {
            if (firstCycle == 0 && k == kPanel) {
                for (std::size_t u = span[0]; u < span[1]; ++u) {
                    const std::size_t j = u * kUnit;
                    Unit v = Unit::load(from + j);
                    v = Unit::plusProduct(v, ti[0], Unit::load(x + j));
                    v = Unit::plusProduct(v, ti[1], Unit::load(x + stride * L + j));
                    v = Unit::plusProduct(v, ti[2], Unit::load(x + 2 * stride * L + j));
                    v = Unit::plusProduct(v, ti[3], Unit::load(x + 3 * stride * L + j));
                    v.store(row + j);
                }
                continue;
            }
            switch (k - firstCycle) {
            case 0:
                // A panel's last row only moves into place.
                for (std::size_t u = span[0]; u < span[1]; ++u) {
                    Unit::load(from + u * kUnit).store(row + u * kUnit);
                }
                break;
            case 1:
                cycles<1>(span, from, row, x, firstCycle, ti);
                break;
            case 2:
                cycles<2>(span, from, row, x, firstCycle, ti);
                break;
            case 3:
                cycles<3>(span, from, row, x, firstCycle, ti);
                break;
            default:
                cycles<4>(span, from, row, x, firstCycle, ti);
                break;
            }
        }
    }

    // Row i's cycles of a span for the panel's own rows and a last, shorter panel: as many
    // cycles as are left, each count with a loop of its own.
    template <std::size_t kCount>
    __attribute__((always_inline)) void cycles(const std::size_t (&span)[2], const double *from,
                                               double *row, const double *x, std::size_t firstCycle,
                                               const Multiplier (&ti)[kPanel]) const
    {
        const double *xq = x + firstCycle * stride * L;
        for (std::size_t u = span[0]; u < span[1]; ++u) {
            const std::size_t j = u * kUnit;
            Unit v = Unit::load(from + j);
            for (std::size_t q = 0; q < kCount; ++q) {
                v = Unit::plusProduct(v, ti[firstCycle + q], Unit::load(xq + q * stride * L + j));
            }
            v.store(row + j);
        }
    }

    // The cycles panel by panel where a unit holds one row: each panel's columns follow its
    // rows' update by the previous panel. False when every lane has failed.
    __attribute__((always_inline)) bool invertByRows()
    {
        const std::array<std::array<Unit, 0>, kPanel> inMemory{};
        {
            const std::size_t k = std::min(kPanel, n);
            if (!panelColumns(0, k, xs[0], ts[0], 0, k)) {
                return false;
            }
            const Pivots pv = pivotsOf(0, k, xs[0], ts[0]);
            for (std::size_t i = k; i < n; ++i) {
                columnsOfRow(i, 0, k, xs[0], ts[0], pv);
            }
        }
        std::size_t set = 0;
        for (std::size_t c = 0; c < n; c += kPanel, set ^= 1) {
            const std::size_t k = std::min(kPanel, n - c);
            const double *x = xs[set];
            const double *t = ts[set];
            const std::size_t next = c + k;
            const std::size_t nextK = std::min(kPanel, n - next);
            double *nextX = xs[set ^ 1];
            double *nextT = ts[set ^ 1];
            // The next panel's rows first: they give its pivots.
            for (std::size_t i = next; i < next + nextK; ++i) {
                updateRow(i, c, k, x, t, inMemory);
            }
            if (nextK > 0 && !panelColumns(next, nextK, nextX, nextT, next, next + nextK)) {
                return false;
            }
            const Pivots pv = pivotsOf(next, nextK, nextX, nextT);
            for (std::size_t i = 0; i < next; ++i) {
                updateRow(i, c, k, x, t, inMemory);
                if (nextK > 0) {
                    columnsOfRow(i, next, nextK, nextX, nextT, pv);
                }
            }
            for (std::size_t i = next + nextK; i < n; ++i) {
                updateRow(i, c, k, x, t, inMemory);
                columnsOfRow(i, next, nextK, nextX, nextT, pv);
            }
        }
        return true;
    }

    // Where a unit holds several rows, the columns run across them, cycle by cycle, before
    // each panel's pass over the rows. False when every lane has failed.
    __attribute__((always_inline)) bool invertByUnits()
    {
        double *x = xs[0];
        double *t = ts[0];
        for (std::size_t c = 0; c < n; c += kPanel) {
            const std::size_t k = std::min(kPanel, n - c);
            if (!panelColumns(c, k, x, t, 0, units * U)) {
                return false;
            }
            if constexpr (W == 8 && Unit::kParts == 1) {
                if (units <= 4) {
                    withCount<4>(
                        units, [&](auto count) __attribute__((always_inline)) {
                            rowsPass<decltype(count)::value>(c, k, x, t);
                        });
                    continue;
                }
            }
            rowsPass<0>(c, k, x, t);
        }
        return true;
    }

    // Every row's pass over the panel c ... c + k - 1. With 32 registers of a unit each, a short
    // row's pivot rows (kHeld units) are held in them.
    template <std::size_t kHeld>
    __attribute__((always_inline)) void rowsPass(std::size_t c, std::size_t k, const double *x,
                                                 const double *t)
    {
        std::array<std::array<Unit, kHeld>, kPanel> held;
        for (std::size_t q = 0; q < kPanel; ++q) {
            for (std::size_t u = 0; u < kHeld; ++u) {
                held[q][u] = Unit::load(x + q * stride * L + u * kUnit);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            updateRow(i, c, k, x, t, held);
        }
    }

    // product = C rhs, each element summed over j in order.
    __attribute__((always_inline)) void multiply(const double *const *rhs, double *const *product)
    {
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t l = 0; l < L; ++l) {
                r[j * L + l] = rhs[lane(l)][j];
            }
        }
        // Where a unit holds several rows, the upper triangle mirrored, so that row j holds
        // column j.
        if constexpr (U > 1) {
            for (std::size_t i = 1; i < n; ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    for (std::size_t l = 0; l < L; ++l) {
                        a[(j * stride + i) * L + l] = a[(i * stride + j) * L + l];
                    }
                }
            }
        }
        // Units of rows in groups, so that eight rows' sums are in flight.
        constexpr std::size_t kGroup = U < 8 ? 8 / U : 1;
        std::size_t g0 = 0;
        for (; g0 + kGroup <= units; g0 += kGroup) {
            unitGroup<kGroup>(g0, product);
        }
        if (g0 < units) {
            withCount<kGroup - 1>(
                units - g0, [&](auto rest) __attribute__((always_inline)) {
                    unitGroup<decltype(rest)::value>(g0, product);
                });
        }
    }

    // Element (i, j) of the inverse for the product: at (j, i) in row j where mirrored or after
    // a group's rows, else in the lower triangle.
    __attribute__((always_inline)) const double *element(std::size_t i, std::size_t j) const
    {
        return U > 1 || j >= i ? a + (j * stride + i) * L : a + (i * stride + j) * L;
    }

    // The products of kCount units of rows from unit g0 on.
    template <std::size_t kCount>
    __attribute__((always_inline)) void unitGroup(std::size_t g0, double *const *product) const
    {
        const std::size_t i0 = g0 * U;
        const std::size_t after = std::min(n, i0 + kCount * U);
        Unit sum[kCount] = {};
        for (std::size_t j = 0; j < after; ++j) {
            const Multiplier rj = multiplierOf(r + j * L);
            for (std::size_t q = 0; q < kCount; ++q) {
                sum[q] = Unit::plusProduct(sum[q], Unit::load(element(i0 + q * U, j)), rj);
            }
        }
        for (std::size_t j = after; j < n; ++j) {
            const Multiplier rj = multiplierOf(r + j * L);
            const double *rowJ = a + (j * stride + i0) * L;
            for (std::size_t q = 0; q < kCount; ++q) {
                sum[q] = Unit::plusProduct(sum[q], Unit::load(rowJ + q * kUnit), rj);
            }
        }
        for (std::size_t q = 0; q < kCount; ++q) {
            alignas(64) double out[kUnit];
            sum[q].store(out);
            for (std::size_t u = 0; u < U && i0 + q * U + u < n; ++u) {
                for (std::size_t l = 0; l < lanes; ++l) {
                    if (!(failed & (1u << l))) {
                        product[l][i0 + q * U + u] = out[u * L + l];
                    }
                }
            }
        }
    }

    // The inverses (or their diagonals) into the records that did not fail.
    __attribute__((always_inline)) void writeBack()
    {
        if (source.diagonalOnly) {
            for (std::size_t l = 0; l < lanes; ++l) {
                if (!(failed & (1u << l))) {
                    for (std::size_t i = 0; i < n; ++i) {
                        packed[l][packedIndex(i, i)] = a[(i * stride + i) * L + l];
                    }
                }
            }
        } else {
            copyLanes(false, failed);
        }
    }
};

template <std::size_t L> struct InvertPacked
{
    template <std::size_t W>
    static inline __attribute__((always_inline)) unsigned
    run(double *const *packed, const LanesSource &source, std::size_t lanes, std::size_t n,
        double *scratch, const double *const *rhs, double *const *product)
    {
        if (n == 0) {
            return 0;
        }
        PackedInversion<L, W> inversion(packed, source, lanes, n, scratch);
        inversion.copyLanes(true, 0);
        inversion.scaleDiagonal();
        bool goesOn;
        if constexpr (PackedInversion<L, W>::U == 1) {
            goesOn = inversion.invertByRows();
        } else {
            goesOn = inversion.invertByUnits();
        }
        if (!goesOn) {
            return inversion.failed;
        }
        if (rhs) {
            inversion.multiply(rhs, product);
        }
        inversion.writeBack();
        return inversion.failed;
    }
};

// The normal equations of NormalEquations at vectors of W doubles: where the work holds the
// weighted matrices, and each step on them, every one inlined into the kernel's entry for the
// level.
template <std::size_t L, std::size_t W> struct NormalSums
{
    using Vec = typename VectorOf<W>::type;
    static constexpr std::size_t V = W < L ? W : L;
    using Lanes = LaneVectors<V, L>;
    static constexpr std::size_t kParts = Lanes::kParts;
    // Columns a vector spans, and the group's rows and columns.
    static constexpr std::size_t kSpan = W > L ? W / L : 1;
    static constexpr std::size_t kRows = L == 1 ? 4 : 1;
    static constexpr std::size_t kColumns = L == 1 ? kInversionBlock : (W == 8 ? 12 : 4);
    static constexpr std::size_t kRhsRows = 4;
    static constexpr std::size_t kAlign = L * sizeof(double);

    const double *signals; // A, m rows of p elements
    // Per lane, its packed normal matrix and its right-hand side; the caller's.
    double *const *normal;
    double *const *rhs;
    std::size_t lanes;
    std::size_t m;
    std::size_t p;
    // One record's rows are padded to whole blocks, so that a group's loads stay inside its
    // row; the padding is zero and never stored.
    std::size_t rowLength;
    // In the work, every element as L lanes side by side: W A, m rows of rowLength elements,
    // and the currents y, m elements.
    double *wa;
    double *y;
    // With registers of a whole element, the normal matrices' packed elements side by side,
    // moved to the records eight elements at a time, transposed in registers.
    double *packedLanes;

    __attribute__((always_inline))
    NormalSums(const Matrix &matrix, double *const *normalOf, double *const *rhsOf,
               std::size_t laneCount, double *work)
        : signals(rawData(matrix)), normal(normalOf), rhs(rhsOf), lanes(laneCount),
          m(matrix.size1()), p(matrix.size2()), rowLength(L == 1 ? inversionStride(p) : p),
          wa(reinterpret_cast<double *>((reinterpret_cast<std::uintptr_t>(work) + kAlign - 1) /
                                        kAlign * kAlign)),
          y(wa + m * rowLength * L), packedLanes(y + m * L)
    {
    }

    __attribute__((always_inline)) std::size_t lane(std::size_t l) const
    {
        return l < lanes ? l : 0;
    }

    // W A and y, each element as the L records' values side by side.
    __attribute__((always_inline)) void weigh(const double *const *weights,
                                              const double *const *currents)
    {
        const double *ak = signals;
        for (std::size_t k = 0; k < m; ++k, ak += p) {
            double wk[L];
            for (std::size_t l = 0; l < L; ++l) {
                wk[l] = weights[lane(l)][k];
                y[k * L + l] = currents[lane(l)][k];
            }
            const Lanes w = Lanes::load(wk);
            double *to = wa + k * rowLength * L;
            for (std::size_t j = 0; j < p; ++j) {
                Lanes e;
                for (std::size_t h = 0; h < kParts; ++h) {
                    e.v[h] = ak[j] * w.v[h];
                }
                e.store(to + j * L);
            }
            std::fill(to + p * L, to + rowLength * L, 0.0);
        }
    }

    // r = (W A)^T y, kRhsRows rows at a time.
    __attribute__((always_inline)) void rightHandSides() const
    {
        for (std::size_t i0 = 0; i0 < p; i0 += kRhsRows) {
            const std::size_t rows = std::min(kRhsRows, p - i0);
            Lanes sum[kRhsRows] = {};
            for (std::size_t k = 0; k < m; ++k) {
                const Lanes yk = Lanes::load(y + k * L);
                for (std::size_t r = 0; r < kRhsRows; ++r) {
                    if (r < rows) {
                        const Lanes e = Lanes::load(wa + (k * rowLength + i0 + r) * L);
                        for (std::size_t h = 0; h < kParts; ++h) {
                            sum[r].v[h] += e.v[h] * yk.v[h];
                        }
                    }
                }
            }
            for (std::size_t r = 0; r < rows; ++r) {
                alignas(64) double out[L];
                sum[r].store(out);
                for (std::size_t l = 0; l < lanes; ++l) {
                    rhs[l][i0 + r] = out[l];
                }
            }
        }
    }

    // Rows i0 ... i0 + kRows - 1 (those past the last repeat it and are never stored), columns
    // j0 ... j0 + kCount - 1, of which each row stores those up to its diagonal.
    template <typename Count>
    __attribute__((always_inline)) void group(std::size_t i0, std::size_t j0, Count) const
    {
        constexpr std::size_t kCount = Count::value * kSpan;
        constexpr std::size_t kVectors = kCount * L / W;
        std::size_t rowOf[kRows];
        for (std::size_t r = 0; r < kRows; ++r) {
            rowOf[r] = std::min(i0 + r, p - 1);
        }
        Vec sum[kRows][kVectors] = {};
        const double *signal = signals;
        for (std::size_t k = 0; k < m; ++k, signal += p) {
            const double *row = wa + (k * rowLength + j0) * L;
            double aik[kRows];
            for (std::size_t r = 0; r < kRows; ++r) {
                aik[r] = signal[rowOf[r]];
            }
            // Each vector used as soon as it is loaded: with sixteen registers the sums take
            // them all.
            for (std::size_t f = 0; f < kVectors; ++f) {
                Vec e;
                std::memcpy(&e, row + f * W, sizeof(Vec));
                for (std::size_t r = 0; r < kRows; ++r) {
                    sum[r][f] += aik[r] * e;
                }
            }
        }
        if constexpr (W == L) {
            // Into the packed elements side by side; copied out by spreadLanes.
            for (std::size_t c = 0; c < kCount; ++c) {
                std::memcpy(packedLanes + (packedIndex(i0, j0) + c) * L, &sum[0][c], sizeof(Vec));
            }
        } else {
            // Through memory: indexing the sums themselves at run time would keep them there
            // over the whole loop above.
            alignas(64) double out[kRows][kCount * L];
            for (std::size_t r = 0; r < kRows; ++r) {
                for (std::size_t f = 0; f < kVectors; ++f) {
                    std::memcpy(out[r] + f * W, &sum[r][f], sizeof(Vec));
                }
            }
            for (std::size_t r = 0; r < kRows && i0 + r < p; ++r) {
                const std::size_t i = i0 + r;
                const std::size_t columns = std::min(kCount, i + 1 - j0);
                for (std::size_t l = 0; l < lanes; ++l) {
                    double *to = normal[l] + packedIndex(i, j0);
                    for (std::size_t c = 0; c < columns; ++c) {
                        to[c] = out[r][c * L + l];
                    }
                }
            }
        }
    }

    // N = (W A)^T A, group by group. Column groups outermost, so that the group's weighted
    // columns stay in the first-level cache over all the rows. Every count of columns takes a
    // loop of its own, without tests; one record's are whole vectors.
    __attribute__((always_inline)) void normalMatrices() const
    {
        for (std::size_t j0 = 0; j0 < p; j0 += kColumns) {
            for (std::size_t i0 = j0; i0 < p; i0 += kRows) {
                const std::size_t last = std::min(i0 + kRows, p) - 1;
                const std::size_t columns = std::min(kColumns, last + 1 - j0);
                withCount<kColumns / kSpan>(
                    (columns + kSpan - 1) / kSpan, [&](auto count) __attribute__((always_inline)) {
                        group(i0, j0, count);
                    });
            }
        }
    }

    // With registers of a whole element: the packed elements side by side to each record's
    // matrix.
    __attribute__((always_inline)) void spreadLanes() const
    {
        const std::size_t size = packedSize(p);
        const std::size_t whole = size / L * L;
        for (std::size_t f0 = 0; f0 < whole; f0 += L) {
            Vec v[L];
            for (std::size_t u = 0; u < L; ++u) {
                std::memcpy(&v[u], packedLanes + (f0 + u) * L, sizeof(Vec));
            }
            transposeEight(v);
            for (std::size_t l = 0; l < lanes; ++l) {
                std::memcpy(normal[l] + f0, &v[l], sizeof(Vec));
            }
        }
        for (std::size_t f = whole; f < size; ++f) {
            for (std::size_t l = 0; l < lanes; ++l) {
                normal[l][f] = packedLanes[f * L + l];
            }
        }
    }
};

// N = A^T W A (packed) and r = A^T W y of L records at once (L = 1: one record), each element
// summed over the signals in order, so every record keeps its bits whatever L. The weighted
// matrices W A are held with each element as the L records' values side by side; a vector of
// W doubles holds a part of one element (L >= W) or W / L elements of a row (one record:
// consecutive columns). A group of kRows rows by up to kColumns columns is summed in registers
// over all the signals before it is stored; one record shares each load among four rows, many
// records have a whole vector per element already. Lanes past `lanes` repeat the first record
// and are never written back. The work holds normalEquationsWorkSize(m, p, L) doubles.
template <std::size_t L> struct NormalEquations
{
    template <std::size_t W>
    static inline __attribute__((always_inline)) void
    run(const Matrix &a, const double *const *weights, const double *const *currents,
        double *const *normal, double *const *rhs, std::size_t lanes, double *work)
    {
        NormalSums<L, W> sums(a, normal, rhs, lanes, work);
        sums.weigh(weights, currents);
        sums.rightHandSides();
        sums.normalMatrices();
        if constexpr (W == L) {
            sums.spreadLanes();
        }
    }
};

// One removal by RemoveNegatives at vectors of W doubles: the lanes' inverses, right-hand sides,
// solutions and active points, and each step on them, every one inlined into the kernel's entry
// for the level.
template <std::size_t L, std::size_t W> struct NegativeRemoval
{
    static constexpr std::size_t V = W < L ? W : L;
    using Lanes = LaneVectors<V, L>;
    static constexpr std::size_t kParts = Lanes::kParts;
    // As the inversion aligns its matrices, whose inverses a lane of its own reads from where the
    // inversion left them.
    static constexpr std::size_t kAlign =
        (L > kInversionBlock ? L : kInversionBlock) * sizeof(double);

    RemovalRecord *const *records;
    std::size_t lanes;
    std::size_t p;
    std::size_t stride;
    double *b;
    double *col; // column l of each lane's inverse
    double *r;   // the right-hand sides
    double *xs;  // the solutions
    double *act; // 1 while the point is active, else 0
    bool done[L];
    std::size_t count[L];
    std::size_t removed[L];
    unsigned fallback = 0;

    __attribute__((always_inline))
    NegativeRemoval(RemovalRecord *const *recordsOf, std::size_t laneCount, unsigned skipped,
                    std::size_t points, double *scratch, const double *const *inverses)
        : records(recordsOf), lanes(laneCount), p(points), stride(inversionStride(points)),
          b(reinterpret_cast<double *>((reinterpret_cast<std::uintptr_t>(scratch) + kAlign - 1) /
                                       kAlign * kAlign))
    {
        col = b + p * stride * L;
        r = col + stride * L;
        xs = r + stride * L;
        act = xs + stride * L;
        if (inverses) {
            for (std::size_t i = 0; i < p; ++i) {
                for (std::size_t j = 0; j <= i; ++j) {
                    for (std::size_t l = 0; l < L; ++l) {
                        b[(i * stride + j) * L + l] = inverses[lane(l)][packedIndex(i, j)];
                    }
                }
            }
        }
        for (std::size_t i = 0; i < p; ++i) {
            for (std::size_t l = 0; l < L; ++l) {
                r[i * L + l] = records[lane(l)]->rhs[i];
                xs[i * L + l] = records[lane(l)]->x[i];
                act[i * L + l] = l < lanes ? 1.0 : 0.0;
            }
        }
        for (std::size_t l = 0; l < L; ++l) {
            done[l] = l >= lanes || (skipped & (1u << l));
            count[l] = p;
            removed[l] = 0;
        }
    }

    std::size_t lane(std::size_t l) const { return l < lanes ? l : 0; }

    static Lanes select(const Lanes &flag, const Lanes &yes, const Lanes &no)
    {
        Lanes out;
        for (std::size_t h = 0; h < kParts; ++h) {
            out.v[h] = flag.v[h] > 0.0 ? yes.v[h] : no.v[h];
        }
        return out;
    }

    // Each lane's point to remove in this step, its lowest active concentration (the first of
    // equals, as the one-record loop finds it), marked in stepping; a lane whose lowest is not
    // negative is done, and one whose inverse cannot be cut down further falls back with its
    // record of where it stopped. False when no lane steps.
    __attribute__((always_inline)) bool chooseSteps(std::int32_t step, double *stepping)
    {
        std::size_t lowestAt[L];
        for (std::size_t l = 0; l < lanes; ++l) {
            std::size_t lowest = p;
            double value = 0.0;
            for (std::size_t t = 0; t < p; ++t) {
                const double xt = xs[t * L + l];
                if (act[t * L + l] > 0.0 && (lowest == p || xt < value)) {
                    lowest = t;
                    value = xt;
                }
            }
            lowestAt[l] = lowest;
        }
        bool any = false;
        for (std::size_t l = 0; l < lanes; ++l) {
            if (done[l]) {
                continue;
            }
            if (count[l] == 0) {
                done[l] = true;
                continue;
            }
            const std::size_t lowest = lowestAt[l];
            if (xs[lowest * L + l] >= 0.0) {
                done[l] = true;
                continue;
            }
            removed[l] = lowest;
            act[lowest * L + l] = 0.0;
            --count[l];
            if (!(b[(lowest * stride + lowest) * L + l] > 0.0)) {
                fallback |= 1u << l;
                done[l] = true;
                RemovalRecord &record = *records[l];
                record.stoppedAt = step;
                record.removed = lowest;
                record.active.clear();
                for (std::size_t t = 0; t < p; ++t) {
                    if (act[t * L + l] > 0.0) {
                        record.active.push_back(t);
                    }
                }
                continue;
            }
            stepping[l] = 1.0;
            any = true;
        }
        return any;
    }

    // Column l of each stepping lane's inverse into col; lanes that remove the same point take
    // it together.
    __attribute__((always_inline)) void takeColumns(const double *stepping)
    {
        unsigned pending = 0;
        for (std::size_t l = 0; l < lanes; ++l) {
            if (stepping[l] > 0.0) {
                pending |= 1u << l;
            }
        }
        for (bool first = true; pending != 0; first = false) {
            const std::size_t k = removed[__builtin_ctz(pending)];
            alignas(64) double same[L];
            for (std::size_t l = 0; l < L; ++l) {
                const bool taken = (pending & (1u << l)) && removed[l] == k;
                same[l] = taken ? 1.0 : 0.0;
                if (taken) {
                    pending &= ~(1u << l);
                }
            }
            const Lanes flag = Lanes::load(same);
            for (std::size_t j = 0; j < p; ++j) {
                const Lanes e = Lanes::load(b + (std::max(k, j) * stride + std::min(k, j)) * L);
                (first ? e : select(flag, e, Lanes::load(col + j * L))).store(col + j * L);
            }
        }
    }

    // The stepping lanes' inverses cut down by their removed point: B(i, j) - B(i, l) B(l, j) /
    // B(l, l).
    __attribute__((always_inline)) void cutDown(const double *stepping)
    {
        alignas(64) double pivot[L];
        for (std::size_t l = 0; l < L; ++l) {
            pivot[l] = stepping[l] > 0.0 ? col[removed[l] * L + l] : 1.0;
        }
        const Lanes s = Lanes::load(pivot);
        const Lanes going = Lanes::load(stepping);
        for (std::size_t i = 0; i < p; ++i) {
            // One lane alone skips the rows no longer read; every lane of several takes
            // each row, whose elements one of them may still read.
            if constexpr (L == 1) {
                if (!(act[i] > 0.0)) {
                    continue;
                }
            }
            // Row i's multiplier, divided right before the row so that the divisions overlap
            // the rows before it.
            const Lanes coli = Lanes::load(col + i * L);
            Lanes ci;
            for (std::size_t h = 0; h < kParts; ++h) {
                ci.v[h] = coli.v[h] / s.v[h];
            }
            for (std::size_t j = 0; j <= i; ++j) {
                double *e = b + (i * stride + j) * L;
                const Lanes v = Lanes::load(e);
                const Lanes cj = Lanes::load(col + j * L);
                Lanes updated;
                for (std::size_t h = 0; h < kParts; ++h) {
                    updated.v[h] = v.v[h] - ci.v[h] * cj.v[h];
                }
                // One lane only gets here stepping.
                if constexpr (L == 1) {
                    updated.store(e);
                } else {
                    select(going, updated, v).store(e);
                }
            }
        }
    }

    // The stepping lanes' solutions anew: x(i) sums C(i, t) r(t) over the active t in order,
    // from zero; eight rows at a time, so that eight sums are in flight.
    __attribute__((always_inline)) void solve(const double *stepping)
    {
        constexpr std::size_t kRows = 8;
        const Lanes going = Lanes::load(stepping);
        std::size_t i0 = 0;
        for (; i0 + kRows <= p; i0 += kRows) {
            rowGroup<kRows>(i0, going);
        }
        if (i0 < p) {
            withCount<kRows - 1>(
                p - i0, [&](auto rest) __attribute__((always_inline)) {
                    rowGroup<decltype(rest)::value>(i0, going);
                });
        }
    }

    using Vec = typename VectorOf<V>::type;

    // Term t of a row's sum, with e its element of the inverse.
    __attribute__((always_inline)) void term(std::size_t t, const double *e,
                                             Vec (&sum)[kParts]) const
    {
        if constexpr (L == 1) {
            if (act[t] > 0.0) {
                sum[0] += e[0] * r[t];
            }
            return;
        }
        const Lanes at = Lanes::load(act + t * L);
        const Lanes rt = Lanes::load(r + t * L);
        const Lanes bt = Lanes::load(e);
        for (std::size_t h = 0; h < kParts; ++h) {
            const Vec added = sum[h] + bt.v[h] * rt.v[h];
            sum[h] = at.v[h] > 0.0 ? added : sum[h];
        }
    }

    // The solutions of kCount rows from i0 on.
    template <std::size_t kCount>
    __attribute__((always_inline)) void rowGroup(std::size_t i0, const Lanes &going)
    {
        Vec sum[kCount][kParts] = {};
        // Term t of row q, C(i0 + q, t), at element (i0 + q, t) of the lower triangle before the
        // group's rows, at (t, i0 + q) after them, side by side in row t.
        for (std::size_t t = 0; t < i0; ++t) {
            for (std::size_t q = 0; q < kCount; ++q) {
                term(t, b + ((i0 + q) * stride + t) * L, sum[q]);
            }
        }
        for (std::size_t t = i0; t < i0 + kCount; ++t) {
            for (std::size_t q = 0; q < kCount; ++q) {
                const std::size_t i = i0 + q;
                term(t, b + (std::max(i, t) * stride + std::min(i, t)) * L, sum[q]);
            }
        }
        for (std::size_t t = i0 + kCount; t < p; ++t) {
            const double *rowT = b + (t * stride + i0) * L;
            for (std::size_t q = 0; q < kCount; ++q) {
                term(t, rowT + q * L, sum[q]);
            }
        }
        for (std::size_t q = 0; q < kCount; ++q) {
            const std::size_t i = i0 + q;
            Lanes xi;
            for (std::size_t h = 0; h < kParts; ++h) {
                xi.v[h] = sum[q][h];
            }
            const Lanes zero{};
            xi = select(Lanes::load(act + i * L), xi, zero);
            select(going, xi, Lanes::load(xs + i * L)).store(xs + i * L);
        }
    }

    // The step's solution into the traces of the stepping lanes that keep one.
    void traceStep(const double *stepping) const
    {
        for (std::size_t l = 0; l < lanes; ++l) {
            Trace *trace = records[l]->trace;
            if (trace && stepping[l] > 0.0) {
                Vector x(p);
                for (std::size_t t = 0; t < p; ++t) {
                    x(t) = xs[t * L + l];
                }
                trace->removals.push_back({removed[l], std::move(x)});
            }
        }
    }

    // The solutions into the records not skipped.
    void writeBack(unsigned skipped) const
    {
        for (std::size_t l = 0; l < lanes; ++l) {
            if (!(skipped & (1u << l))) {
                for (std::size_t t = 0; t < p; ++t) {
                    records[l]->x[t] = xs[t * L + l];
                }
            }
        }
    }
};

// The negative concentration removal of L records at once, one per lane (L = 1: one record),
// while the inverse can be cut down: removing point l turns the inverse B of the regularised
// matrix into the one without row and column l, B(i, j) - B(i, l) B(l, j) / B(l, l), exact in
// exact arithmetic and far cheaper than inverting the reduced matrix again. Each lane removes
// its own points, in its own number of steps, and every element of its active points takes the
// same operations in the same order whatever L, so each result keeps its bits. The elements of
// points no longer active are computed and never read. See removeNegatives for the rest.
template <std::size_t L> struct RemoveNegatives
{
    template <std::size_t W>
    static inline __attribute__((always_inline)) unsigned
    run(RemovalRecord *const *records, std::size_t lanes, unsigned skipped, std::size_t p,
        std::int32_t iterations, double *scratch, const double *const *inverses)
    {
        if (p == 0 || iterations <= 0) {
            return 0;
        }
        NegativeRemoval<L, W> removal(records, lanes, skipped, p, scratch, inverses);
        for (std::int32_t step = 0; step < iterations; ++step) {
            alignas(64) double stepping[L] = {};
            if (!removal.chooseSteps(step, stepping)) {
                break;
            }
            removal.takeColumns(stepping);
            removal.cutDown(stepping);
            removal.solve(stepping);
            removal.traceStep(stepping);
        }
        removal.writeBack(skipped);
        return removal.fallback;
    }
};

} // namespace

void normalEquations(Toval::CpuLevel level, const Matrix &a, const double *weights,
                     const double *currents, double *normal, double *rhs, std::vector<double> &work)
{
    work.resize(normalEquationsWorkSize(a.size1(), a.size2(), 1));
    const double *const weightsOf[] = {weights};
    const double *const currentsOf[] = {currents};
    double *const normalOf[] = {normal};
    double *const rhsOf[] = {rhs};
    Toval::atLevel<NormalEquations<1>>(level, a, weightsOf, currentsOf, normalOf, rhsOf,
                                       std::size_t(1), work.data());
}

bool invertPacked(Toval::CpuLevel level, double *packed, std::size_t n, double *scratch,
                  const double *rhs, double *product)
{
    double *const packedOf[] = {packed};
    const double *const rhsOf[] = {rhs};
    double *const productOf[] = {product};
    return Toval::atLevel<InvertPacked<1>>(level, packedOf, LanesSource{packedOf}, std::size_t(1),
                                           n, scratch, rhs ? rhsOf : nullptr, productOf) == 0;
}

void transposedTimes(Toval::CpuLevel level, const Matrix &t, const double *x, std::size_t rows,
                     std::size_t n, double *out)
{
    Toval::atLevel<TransposedTimes>(level, t, x, rows, n, out);
}

unsigned invertPackedLanes(Toval::CpuLevel level, double *const *packed, const LanesSource &source,
                           std::size_t lanes, std::size_t n, double *scratch,
                           const double *const *rhs, double *const *product)
{
    if (lanes == 1) {
        return Toval::atLevel<InvertPacked<1>>(level, packed, source, lanes, n, scratch, rhs,
                                               product);
    }
    return Toval::atLevel<InvertPacked<kInversionLanes>>(level, packed, source, lanes, n, scratch,
                                                         rhs, product);
}

void normalEquationsLanes(Toval::CpuLevel level, const Matrix &a, const double *const *weights,
                          const double *const *currents, double *const *normal, double *const *rhs,
                          std::size_t lanes, double *work)
{
    if (lanes == 1) {
        Toval::atLevel<NormalEquations<1>>(level, a, weights, currents, normal, rhs, lanes, work);
        return;
    }
    Toval::atLevel<NormalEquations<kInversionLanes>>(level, a, weights, currents, normal, rhs,
                                                     lanes, work);
}

unsigned removeNegatives(Toval::CpuLevel level, RemovalRecord &record, std::size_t p,
                         std::int32_t iterations, double *scratch, const double *inverse)
{
    RemovalRecord *records[] = {&record};
    return Toval::atLevel<RemoveNegatives<1>>(level, records, std::size_t(1), 0u, p, iterations,
                                              scratch, &inverse);
}

unsigned removeNegativesLanes(Toval::CpuLevel level, RemovalRecord *const *records,
                              std::size_t lanes, unsigned skipped, std::size_t p,
                              std::int32_t iterations, double *scratch)
{
    if (lanes == 1) {
        return Toval::atLevel<RemoveNegatives<1>>(level, records, lanes, skipped, p, iterations,
                                                  scratch, nullptr);
    }
    return Toval::atLevel<RemoveNegatives<kInversionLanes>>(level, records, lanes, skipped, p,
                                                            iterations, scratch, nullptr);
}

} // namespace Inversion::Kernels

namespace Inversion {

bool invertPacked(double *packed, std::size_t n, double *scratch)
{
    return Kernels::invertPacked(Toval::cpuLevel(), packed, n, scratch, nullptr, nullptr);
}

} // namespace Inversion
