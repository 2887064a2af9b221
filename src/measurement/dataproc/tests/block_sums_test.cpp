#include "measurement/dataproc/block_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace Spectrometer {
namespace {

// Bit patterns, so that -0 and NaN payloads count as differences.
bool sameKernelBits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Widths below, at and past the vector lanes, values with NaNs, tiny and huge magnitudes, and
// sums that already hold values: the rows kernels must give what one call per row gives.
TEST(BlockSums, RowsKernelsMatchOneCallPerRowToTheBit)
{
    for (const int n : {0, 1, 7, 8, 12, 17, 32, 33}) {
        for (const int rows : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " rows " << rows);
            std::vector<double> values(n);
            for (int i = 0; i < n; ++i) {
                values[i] =
                    i % 5 == 3 ? std::nan("") : std::sin(1.7 * i) * std::pow(10.0, i % 9 - 4);
            }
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
    for (const int n : {1, 8, 10, 33}) {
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
            std::vector<double> ones(static_cast<std::size_t>(n), 1.0);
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

} // namespace
} // namespace Spectrometer
