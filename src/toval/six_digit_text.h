#pragma once

// The six-significant-digit text of a double ('g' 6, as printf's "%.6g" and Qt's
// QByteArray::number(value, 'g', 6) write it) on a short path: one scaling by a power of ten
// and whole-word stores, one number at a time (write) or a run of numbers at once (makeRun,
// eight to a register where the processor has AVX-512). The data files and the JSON writer both
// take it; what it leaves (zero, tiny, huge, non-finite values and near ties) each finishes its
// own way.

#include <QtEndian>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace SixDigitText {

inline constexpr char kDigitPairs[] = "00010203040506070809"
                                      "10111213141516171819"
                                      "20212223242526272829"
                                      "30313233343536373839"
                                      "40414243444546474849"
                                      "50515253545556575859"
                                      "60616263646566676869"
                                      "70717273747576777879"
                                      "80818283848586878889"
                                      "90919293949596979899";

// Two digits in the low bytes of a word, first digit first in memory.
inline std::uint64_t pairBytes(std::uint32_t value)
{
    return qFromLittleEndian<quint16>(kDigitPairs + 2 * value);
}

// Eight bytes at out, the lowest first.
inline void storeBytes(char *out, std::uint64_t bytes)
{
    qToLittleEndian<quint64>(bytes, out);
}

inline constexpr std::uint64_t kZeroDigits = 0x3030'3030'3030'3030ull;
// "0.000000" as stored by storeBytes.
inline constexpr std::uint64_t kFractionStart = 0x3030'3030'3030'2e30ull;

// The short path's decimal exponents and the binary ones it takes.
inline constexpr int kMinDecimal = -300;
inline constexpr int kMaxDecimal = 310;
inline constexpr int kMinBiased = 1023 - 960; // about 1e-289
inline constexpr int kMaxBiased = 1023 + 960; // about 1e289

// How a magnitude with a given biased binary exponent b is scaled to six digits: its decimal
// exponent is floor(log10(2^(b-1023))), or one more from the power of ten above that on.
struct DecimalScaling
{
    double nextPower;
    // 10^(5 - exponent) below nextPower, 10^(4 - exponent) from it on; each within one ulp.
    double scales[2];
    int exponent;
};

// The layouts of a text by decimal exponent: "0.000123" to "123456" for -4 to 5, one each,
// then "1.23e-05" with a two-digit and "1.23e+123" with a three-digit exponent.
inline constexpr int kFixedLayouts = 10;
inline constexpr int kLayouts = kFixedLayouts + 2;
// A layout's byte order for each count of significant digits (0 to 7, though only 1 to 6
// occur) and sign.
inline constexpr int kOrders = kLayouts * 8 * 2;

// The short path's tables, made once; a run of numbers looks them up once.
struct Tables
{
    // By biased binary exponent.
    DecimalScaling scalings[2048];
    // Per decimal exponent from kMinDecimal on, its "e-05", "e+123" text in the low bytes as
    // storeBytes writes them, its layout in byte 6 and the text's length in the top byte.
    std::uint64_t exponentTexts[kMaxDecimal - kMinDecimal + 1];
    // For the run path (see makeRun): by (layout * 8 + significant digits) * 2 + sign, where
    // each byte of the text comes from in the word of the digits, ".0-" and the exponent text,
    // and the text's length.
    alignas(16) std::uint8_t orders[kOrders][16];
    std::uint32_t orderSizes[kOrders];
};

const Tables &tables();

// The texts of up to kRunSize numbers, made together.
inline constexpr int kRunSize = 32;
struct Run
{
    // Each text from the start of its slot; the bytes after it, and the slots after the last
    // number up to the next eighth, are unspecified.
    alignas(64) char texts[kRunSize][16];
    // 0 where the value is left to the caller's exact path, as write leaves it.
    std::uint8_t sizes[kRunSize];
};

// Writes the texts of values[0] to values[count - 1] (count at most kRunSize) into run: each
// as write writes it, or size 0 where write returns nullptr. Takes the widest path the
// processor level in force allows (Toval::cpuLevel).
void makeRun(Run &run, const double *values, int count);

// The two paths of makeRun, for the tests: the wide one needs x86-64-v4 (AVX-512).
void makeRunPortable(Run &run, const double *values, int count);
bool wideRunAvailable();
void makeRunWide(Run &run, const double *values, int count);

// The 'g' 6 text of value for finite values from about 1e-289 to 1e289, from one scaling by a
// power of ten: the scaled value is off by a few 1e-10 at most, so six digits are exact unless
// the rest lies that close to a half. Then (and for zero, tiny, huge and non-finite values)
// nullptr is returned. The text is at most 13 bytes, but up to 16 bytes at out may be written.
// Always inlined: in loops over numbers a call per number shows in the time.
__attribute__((always_inline)) inline char *write(char *out, double value, const Tables &tables)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    if (biased < kMinBiased || biased > kMaxBiased) {
        return nullptr;
    }
    const DecimalScaling &scaling = tables.scalings[biased];
    const double magnitude = std::fabs(value);
    const int above = magnitude >= scaling.nextPower ? 1 : 0;
    int exponent = scaling.exponent + above;
    // In [1e5, 1e6) but for values within an ulp of a power of ten.
    const double scaled = magnitude * scaling.scales[above];
    const auto whole = static_cast<std::int64_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    constexpr double kMargin = 1e-6;
    if (std::fabs(fraction - 0.5) < kMargin) {
        return nullptr;
    }
    auto digitsValue = static_cast<int>(whole) + (fraction > 0.5 ? 1 : 0);
    if (digitsValue >= 1000000) {
        // 999999.5 and above, or a power of ten just above the step: rounds to 1.00000e(n+1).
        if (digitsValue > 1000000) {
            return nullptr;
        }
        digitsValue = 100000;
        ++exponent;
    } else if (digitsValue < 100000) {
        return nullptr;
    }

    // The six digits as the first six bytes of one word, written with whole-word stores:
    // building them byte by byte in memory and reading them back stalls the store forwarding.
    const auto six = static_cast<std::uint32_t>(digitsValue);
    const std::uint32_t high = six / 10000;
    const std::uint32_t low4 = six - high * 10000;
    const std::uint32_t middle = low4 / 100;
    const std::uint64_t digits =
        pairBytes(high) | pairBytes(middle) << 16 | pairBytes(low4 - middle * 100) << 32;
    // Up to the last digit that is not zero. Most numbers keep all six: a branch the processor
    // predicts lets the next number start before this one's length is computed.
    int significant = 6;
    if (__builtin_expect(six % 10 == 0, 0)) {
        const std::uint64_t nonZero = (digits ^ kZeroDigits) & 0xffff'ffff'ffffull;
        significant = (63 - __builtin_clzll(nonZero)) / 8 + 1;
    }

    char *next = out;
    *next = '-';
    next += value < 0 ? 1 : 0;
    if (exponent < -4 || exponent >= 6) {
        storeBytes(next, digits);
        next[1] = '.';
        storeBytes(next + 2, digits >> 8);
        next += significant > 1 ? significant + 1 : 1;
        const std::uint64_t suffix = tables.exponentTexts[exponent - kMinDecimal];
        storeBytes(next, suffix);
        return next + (suffix >> 56);
    }
    if (exponent >= 0) {
        storeBytes(next, digits);
        next += exponent + 1;
        if (significant > exponent + 1) {
            *next = '.';
            storeBytes(next + 1, digits >> (8 * (exponent + 1)));
            next += significant - exponent;
        }
        return next;
    }
    // 0.0001 to 0.999999: "0." and -exponent - 1 zeros before the digits.
    storeBytes(next, kFractionStart);
    next += 1 - exponent;
    storeBytes(next, digits);
    return next + significant;
}

} // namespace SixDigitText
