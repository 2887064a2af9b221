#include "toval/six_digit_text.h"

#include "toval/cpu_level.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// printf's "%.6g" text, as std::to_chars writes it.
std::string printfText(double value)
{
    char text[64];
    const char *end =
        std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6).ptr;
    return std::string(text, std::size_t(end - text));
}

// Every exponent and bit pattern, and the values where a short cut goes wrong first.
std::vector<double> hardValues()
{
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN(),
                                  kInfinity,
                                  -kInfinity,
                                  5e-324,
                                  -2.2250738585072009e-308,
                                  2.2250738585072014e-308,
                                  1.7976931348623157e308,
                                  123456.5,
                                  -1234565.0,
                                  999999.5,
                                  9.999995e-3,
                                  -9.999995e-3,
                                  0.0001,
                                  9.99999e-5,
                                  99999.95,
                                  100000.0,
                                  999999.0,
                                  1e289,
                                  1e-289};
    std::mt19937_64 random(7);
    for (int i = 0; i < 300'000; ++i) {
        const std::uint64_t bits = random();
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        values.push_back(value);
    }
    for (int i = 0; i < 100'000; ++i) {
        // The magnitudes measurements have: 1e-35 to 1e10, both signs.
        const double magnitude = std::pow(10.0, -35.0 + 45.0 * double(random() >> 11) * 0x1p-53);
        values.push_back(random() & 1 ? -magnitude : magnitude);
    }
    for (int exponent = -323; exponent <= 308; ++exponent) {
        const double power = std::pow(10.0, exponent);
        for (const double mantissa : {1.0, 9.999995, 9.9999949999, 1.000005, 1.234565, 5.5}) {
            double below = mantissa * power;
            double above = below;
            for (int step = 0; step < 3; ++step) {
                values.insert(values.end(), {below, -above});
                below = std::nextafter(below, 0.0);
                above = std::nextafter(above, kInfinity);
            }
        }
        for (int j = 0; j < 20; ++j) {
            // A tie of the sixth digit in the decimal text, and its neighbours.
            const double tie =
                (100000.5 + double(random() % 900000)) * std::pow(10.0, exponent - 5);
            values.insert(values.end(),
                          {tie, -std::nextafter(tie, 0.0), std::nextafter(tie, kInfinity)});
        }
    }
    // Whole numbers, whose ties at seven digits and more are exact.
    for (int j = 0; j < 20'000; ++j) {
        const std::uint64_t whole = random() >> (11 + random() % 50);
        values.insert(values.end(), {double(whole), double(whole / 10 * 10 + 5)});
    }
    return values;
}

using MakeRun = void (*)(SixDigitText::Run &, const double *, int);

// Each path against write and printf: a text exactly where write gives one, and then printf's.
// Runs of every length from 1 to 8, so that a lane past the end is never read or written.
void expectPrintfTexts(MakeRun makeRun)
{
    const std::vector<double> values = hardValues();
    const SixDigitText::Tables &tables = SixDigitText::tables();
    std::size_t wrong = 0;
    std::size_t made = 0;
    std::size_t first = 0;
    for (int length = 1; first < values.size(); length = length % SixDigitText::kRunSize + 1) {
        const int count = int(std::min<std::size_t>(std::size_t(length), values.size() - first));
        SixDigitText::Run run;
        std::memset(run.sizes, 0xee, sizeof run.sizes);
        makeRun(run, values.data() + first, count);
        for (int i = 0; i < SixDigitText::kRunSize; ++i) {
            if (i >= count) {
                EXPECT_EQ(run.sizes[i], 0xee) << "a lane past the end was written";
                continue;
            }
            const double value = values[first + std::size_t(i)];
            char text[16];
            const char *end = SixDigitText::write(text, value, tables);
            const std::string single =
                end ? std::string(text, std::size_t(end - text)) : std::string();
            const std::string ran(run.texts[i], run.sizes[i]);
            made += ran.empty() ? 0 : 1;
            if ((ran != single || (!ran.empty() && ran != printfText(value))) && ++wrong <= 5) {
                ADD_FAILURE() << std::hexfloat << value << ": run \"" << ran << "\", one by one \""
                              << single << "\", printf \"" << printfText(value) << "\"";
            }
        }
        first += std::size_t(count);
    }
    EXPECT_EQ(wrong, 0u) << "of " << values.size();
    // The short path takes all but the values outside its range and the near ties.
    EXPECT_GT(made, values.size() * 3 / 5);
}

} // namespace

TEST(SixDigitRuns, PortablePathWritesPrintfTexts)
{
    expectPrintfTexts(SixDigitText::makeRunPortable);
}

TEST(SixDigitRuns, WidePathWritesPrintfTexts)
{
    if (!SixDigitText::wideRunAvailable()) {
        GTEST_SKIP() << "this processor has no x86-64-v4";
    }
    expectPrintfTexts(SixDigitText::makeRunWide);
}

// makeRun with the processor level capped at each level this machine runs: printf's texts at
// every one.
TEST(SixDigitRuns, EveryProcessorLevelWritesPrintfTexts)
{
    for (const Toval::CpuLevel level : Toval::supportedCpuLevels()) {
        SCOPED_TRACE(int(level));
        const Toval::ScopedCpuLevelCap cap(level);
        expectPrintfTexts(SixDigitText::makeRun);
    }
}
