/*
 * Checks that the summing kernels give identical bits whichever way they are run. The first two
 * tests run kernels that take several rows in one call and compare them with a reference built by
 * calling the one-row kernels row after row from the same starting sums. The last test has no such
 * reference: everyKernel runs the kernels over fixed inputs and returns their outputs in a fixed
 * order, once under the baseline cap and once for each supported level, and the lists are compared
 * entry by entry. All comparisons go through sameKernelBits, so a difference in the last bit
 * fails.
 */
#include "measurement/dataproc/block_sums.h"

#include "toval/cpu_level.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace Spectrometer {
namespace {

// Bit patterns, so that -0 and NaN payloads count as differences.
bool sameKernelBits(const std::vector<double> &a, const std::vector<double> &b)
{
    // Sizes are compared first, so memcmp reads within both buffers. Empty vectors skip it because
    // their data() may be null, which memcmp does not allow even for a length of zero.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Widths below, at and past the vector lanes, values with NaNs, tiny and huge magnitudes, and
// sums that already hold values: the rows kernels must give what one call per row gives.
TEST(BlockSums, RowsKernelsMatchOneCallPerRowToTheBit)
{
    // Width 0 makes every table empty: the kernels then have nothing to add, and the comparison
    // passes on equal sizes alone.
    for (const int n : {0, 1, 7, 8, 12, 17, 32, 33}) {
        for (const int rows : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " rows " << rows);
            std::vector<double> values(n);
            for (int i = 0; i < n; ++i) {
                // NaN falls on indices 3, 8, 13 and so on, so width 1 has none and width 7 has
                // one. The other values are scaled by 1e-4 up to 1e4.
                values[i] =
                    i % 5 == 3 ? std::nan("") : std::sin(1.7 * i) * std::pow(10.0, i % 9 - 4);
            }
            // Each row starts from different sums, so a kernel that wrote a row's result into
            // another row would show.
            std::vector<double> start(std::size_t(rows) * n);
            for (std::size_t k = 0; k < start.size(); ++k) {
                start[k] = std::cos(0.3 * double(k)) * 1e3 + 0.1;
            }

            std::vector<double> sums = start;
            std::vector<double> counts = start;
            std::vector<double> plain = start;
            std::vector<double> expectedSums = start;
            std::vector<double> expectedCounts = start;
            std::vector<double> expectedPlain = start;
            for (int r = 0; r < rows; ++r) {
                // Rows lie end to end without padding: row r starts at r * n, and each gets the
                // same n values.
                addKnown(expectedSums.data() + r * n, expectedCounts.data() + r * n, values.data(),
                         n);
                addRow(expectedPlain.data() + r * n, values.data(), n);
            }
            addKnownToRows(sums.data(), counts.data(), rows, values.data(), n);
            addToRows(plain.data(), rows, values.data(), n);
            EXPECT_TRUE(sameKernelBits(sums, expectedSums));
            EXPECT_TRUE(sameKernelBits(counts, expectedCounts));
            EXPECT_TRUE(sameKernelBits(plain, expectedPlain));
        }
    }
}

// A table of rows with NaNs here and there, and every other row flagged: adding the rows in one
// call must give what one call per row gives.
TEST(BlockSums, TableKernelsMatchOneCallPerRowToTheBit)
{
    // No width here is a multiple of 7, so the NaN at every seventh entry moves to another column
    // from row to row. At width 8 it sits in column 2 of row 0 and column 1 of row 1.
    for (const int n : {1, 8, 10, 33}) {
        // With no rows the reference loop does not run, so the kernels must leave the starting
        // sums untouched.
        for (const int rows : {0, 1, 5}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " rows " << rows);
            std::vector<double> values(std::size_t(rows) * n);
            std::vector<double> weights(values.size());
            for (std::size_t k = 0; k < values.size(); ++k) {
                values[k] = k % 7 == 2 ? std::nan("") : std::sin(0.9 * double(k)) * 1e-3 + 1e2;
                weights[k] = 0.25 + 0.125 * double(k % 3);
            }
            std::vector<char> flags(static_cast<std::size_t>(rows));
            for (int k = 0; k < rows; ++k) {
                flags[std::size_t(k)] = k % 2 == 0 ? 1 : 0;
            }
            std::vector<double> start(static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                start[std::size_t(i)] = 0.1 * i;
            }
            std::vector<double> a = start, b = start, c = start, d = start, e = start, f = start;
            std::vector<double> ea = start, eb = start, ec = start, ed = start, ee = start,
                                ef = start;
            // Adding a row of ones counts the flagged rows in each column: of 5 rows, 0, 2 and 4
            // are flagged, so each entry of ef grows by 3.
            std::vector<double> ones(static_cast<std::size_t>(n), 1.0);
            // Rows are added in ascending order. Floating-point addition is not associative, so a
            // table kernel that added them in another order could round differently.
            for (int k = 0; k < rows; ++k) {
                addKnownWeighted(ea.data(), eb.data(), values.data() + k * n,
                                 weights.data() + k * n, n);
                addKnown(ec.data(), ed.data(), values.data() + k * n, n);
                if (flags[std::size_t(k)]) {
                    addRow(ee.data(), values.data() + k * n, n);
                    addRow(ef.data(), ones.data(), n);
                }
            }
            addKnownWeightedRows(a.data(), b.data(), values.data(), weights.data(), rows, n);
            addKnownRows(c.data(), d.data(), values.data(), rows, n);
            addFlaggedRows(e.data(), f.data(), values.data(), flags.data(), rows, n);
            EXPECT_TRUE(sameKernelBits(a, ea));
            EXPECT_TRUE(sameKernelBits(b, eb));
            EXPECT_TRUE(sameKernelBits(c, ec));
            EXPECT_TRUE(sameKernelBits(d, ed));
            EXPECT_TRUE(sameKernelBits(e, ee));
            EXPECT_TRUE(sameKernelBits(f, ef));
        }
    }
}

struct KernelOutput
{
    const char *kernel;
    std::vector<double> values;
};

// Every kernel once over a table of `rows` rows of n values with NaNs, -0 and wide magnitudes,
// onto sums that already hold values.
std::vector<KernelOutput> everyKernel(int n)
{
    const int rows = 3;
    const std::size_t size = std::size_t(rows) * std::size_t(n);
    std::vector<double> table(size), weights(size), start(size);
    for (std::size_t k = 0; k < size; ++k) {
        // NaN is tested first, so entry 16, which meets both conditions, is NaN. The first -0 is
        // entry 5.
        table[k] = k % 6 == 4    ? std::nan("")
                   : k % 11 == 5 ? -0.0
                                 : std::sin(1.3 * double(k)) * std::pow(10.0, double(k % 9) - 4);
        weights[k] = 0.25 + 0.125 * double(k % 3);
        start[k] = std::cos(0.3 * double(k)) * 1e3 + 0.1;
    }
    // One flag for each of the table's rows; it must change along with the row count above.
    const std::vector<char> flags = {1, 0, 1};
    // The one-row kernels see only the table's first n entries, so they meet a NaN (entry 4) and a
    // -0 (entry 5) only from width 7 on among the widths tested.
    const std::vector<double> row(table.begin(), table.begin() + n);
    const std::vector<double> centres(start.begin(), start.begin() + n);
    const std::vector<double> slopes(weights.begin(), weights.begin() + n);
    std::vector<KernelOutput> out;
    // The list copies its vectors, so a result is kept even though a and b are overwritten for the
    // next kernel. Several outputs are joined into one run of values.
    const auto add = [&](const char *kernel, std::initializer_list<std::vector<double>> parts) {
        KernelOutput o{kernel, {}};
        for (const std::vector<double> &part : parts) {
            o.values.insert(o.values.end(), part.begin(), part.end());
        }
        out.push_back(std::move(o));
    };
    std::vector<double> a(centres), b(centres);
    addRow(a.data(), row.data(), n);
    add("addRow", {a});
    // Both sums are reset before each kernel, so a difference in one kernel does not carry over
    // into the results of the next.
    a = b = centres;
    addKnown(a.data(), b.data(), row.data(), n);
    add("addKnown", {a, b});
    std::vector<double> ra(start), rb(start);
    addToRows(ra.data(), rows, row.data(), n);
    add("addToRows", {ra});
    ra = rb = start;
    addKnownToRows(ra.data(), rb.data(), rows, row.data(), n);
    add("addKnownToRows", {ra, rb});
    a = b = centres;
    addKnownWeightedRows(a.data(), b.data(), table.data(), weights.data(), rows, n);
    add("addKnownWeightedRows", {a, b});
    a = b = centres;
    addKnownRows(a.data(), b.data(), table.data(), rows, n);
    add("addKnownRows", {a, b});
    a = b = centres;
    addFlaggedRows(a.data(), b.data(), table.data(), flags.data(), rows, n);
    add("addFlaggedRows", {a, b});
    a = b = centres;
    addKnownWeighted(a.data(), b.data(), row.data(), slopes.data(), n);
    add("addKnownWeighted", {a, b});
    a = b = centres;
    addWeighted(a.data(), b.data(), row.data(), 0.375, n);
    add("addWeighted", {a, b});
    a = centres;
    addDeviations(a.data(), row.data(), slopes.data(), n);
    add("addDeviations", {a});
    a = centres;
    addSquaredDeviations(a.data(), row.data(), slopes.data(), n);
    add("addSquaredDeviations", {a});
    std::vector<double> corrected(std::size_t(n), 0.0);
    // The arguments need only the right length, not a sensible meaning, since the results are
    // compared between levels and not with expected numbers; slopes can therefore serve twice.
    subtractOffsets(corrected.data(), row.data(), slopes.data(), centres.data(), slopes.data(),
                    1.5e3, n);
    add("subtractOffsets", {corrected});
    a = b = centres;
    weightedMeans(a.data(), b.data(), row.data(), centres.data(), slopes.data(), 0.3, n);
    add("weightedMeans", {a, b});
    return out;
}

// Every processor level this machine runs gives what the baseline gives, to the bit, at widths
// below, at and past the vector lanes.
TEST(BlockSums, EveryProcessorLevelGivesTheBaselineBits)
{
    for (const int n : {1, 3, 4, 7, 8, 9, 16, 17, 33}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        // The baseline is computed in a scope of its own, so that its cap is gone before the loop
        // sets one for each level.
        std::vector<KernelOutput> baseline;
        {
            const Toval::ScopedCpuLevelCap cap(Toval::CpuLevel::Baseline);
            baseline = everyKernel(n);
        }
        for (const Toval::CpuLevel level : Toval::supportedCpuLevels()) {
            SCOPED_TRACE(testing::Message() << "level " << int(level));
            const Toval::ScopedCpuLevelCap cap(level);
            const std::vector<KernelOutput> got = everyKernel(n);
            // Stops the test here if the lists differ in length, because the loop below indexes
            // both by the same k.
            ASSERT_EQ(got.size(), baseline.size());
            for (std::size_t k = 0; k < got.size(); ++k) {
                EXPECT_TRUE(sameKernelBits(got[k].values, baseline[k].values)) << got[k].kernel;
            }
        }
    }
}

} // namespace
} // namespace Spectrometer
