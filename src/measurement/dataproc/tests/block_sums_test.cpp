#include "measurement/dataproc/block_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace Spectrometer {
namespace {

// Bit patterns, so that -0 and NaN payloads count as differences.
bool sameBits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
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
                values[i] = i % 5 == 3 ? std::nan("") : std::sin(1.7 * i) * std::pow(10.0, i % 9 - 4);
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
            EXPECT_TRUE(sameBits(sums, expectedSums));
            EXPECT_TRUE(sameBits(counts, expectedCounts));
            EXPECT_TRUE(sameBits(plain, expectedPlain));
        }
    }
}

} // namespace
} // namespace Spectrometer
