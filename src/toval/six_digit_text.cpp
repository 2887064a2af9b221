#include "toval/six_digit_text.h"

#include "toval/cpu_level.h"
#include "toval/vector_dispatch.h"

#include <algorithm>
#include <cstdlib>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace SixDigitText {

namespace {

// Where the run path's source word holds each byte: the six digits first, then these.
constexpr std::uint8_t kPointByte = 6;
constexpr std::uint8_t kZeroByte = 7;
constexpr std::uint8_t kMinusByte = 8;
constexpr std::uint8_t kExponentByte = 9;
// A byte of the order that gives 0.
constexpr std::uint8_t kNoByte = 0x80;

int layoutOf(int exponent)
{
    if (exponent >= -4 && exponent < kFixedLayouts - 4) {
        return exponent + 4;
    }
    return std::abs(exponent) < 100 ? kFixedLayouts : kFixedLayouts + 1;
}

// The source bytes of the text of a layout with `significant` digits (1 to 6) in printf's 'g'
// rules: trailing zeros and a point with nothing after it are left out.
int makeOrder(int layout, int significant, bool negative, std::uint8_t *order)
{
    int size = 0;
    const auto put = [&](int byte) { order[size++] = std::uint8_t(byte); };
    if (negative) {
        put(kMinusByte);
    }
    if (layout >= kFixedLayouts) {
        put(0);
        if (significant > 1) {
            put(kPointByte);
            for (int digit = 1; digit < significant; ++digit) {
                put(digit);
            }
        }
        const int exponentSize = layout == kFixedLayouts ? 4 : 5;
        for (int byte = 0; byte < exponentSize; ++byte) {
            put(kExponentByte + byte);
        }
        return size;
    }
    const int exponent = layout - 4;
    if (exponent >= 0) {
        for (int digit = 0; digit <= exponent; ++digit) {
            put(digit);
        }
        if (significant > exponent + 1) {
            put(kPointByte);
            for (int digit = exponent + 1; digit < significant; ++digit) {
                put(digit);
            }
        }
        return size;
    }
    put(kZeroByte);
    put(kPointByte);
    for (int zero = 0; zero < -exponent - 1; ++zero) {
        put(kZeroByte);
    }
    for (int digit = 0; digit < significant; ++digit) {
        put(digit);
    }
    return size;
}

} // namespace

const Tables &tables()
{
    static const Tables *const kTables = [] {
        auto *made = new Tables;
        const auto power = [](int k) { return std::pow(10.0, k); };
        for (int biased = 0; biased < 2048; ++biased) {
            const int exponent =
                std::clamp(static_cast<int>(std::floor((biased - 1023) * 0.30102999566398120)),
                           kMinDecimal, kMaxDecimal - 1);
            made->scalings[biased] = {
                power(exponent + 1), {power(5 - exponent), power(4 - exponent)}, exponent};
        }
        for (int exponent = kMinDecimal; exponent <= kMaxDecimal; ++exponent) {
            char text[8] = {};
            int size = 0;
            text[size++] = 'e';
            text[size++] = exponent < 0 ? '-' : '+';
            const int magnitude = std::abs(exponent);
            if (magnitude >= 100) {
                text[size++] = char('0' + magnitude / 100);
            }
            text[size++] = char('0' + magnitude / 10 % 10);
            text[size++] = char('0' + magnitude % 10);
            text[6] = char(layoutOf(exponent));
            text[7] = char(size);
            made->exponentTexts[exponent - kMinDecimal] = qFromLittleEndian<quint64>(text);
        }
        for (int layout = 0; layout < kLayouts; ++layout) {
            for (int significant = 0; significant < 8; ++significant) {
                for (int negative = 0; negative < 2; ++negative) {
                    const int index = (layout * 8 + significant) * 2 + negative;
                    std::uint8_t *order = made->orders[index];
                    std::fill(order, order + 16, kNoByte);
                    made->orderSizes[index] =
                        significant >= 1 && significant <= 6
                            ? std::uint32_t(makeOrder(layout, significant, negative != 0, order))
                            : 0;
                }
            }
        }
        return made;
    }();
    return *kTables;
}

void makeRunPortable(Run &run, const double *values, int count)
{
    const Tables &numberTables = tables();
    for (int i = 0; i < count; ++i) {
        char *const text = run.texts[i];
        const char *const end = write(text, values[i], numberTables);
        run.sizes[i] = end ? std::uint8_t(end - text) : 0;
    }
}

#if defined(__x86_64__)

bool wideRunAvailable()
{
    return Toval::detectedCpuLevel() >= Toval::CpuLevel::X86_64_V4;
}

// GCC 12's AVX-512 headers start some intrinsics from an undefined register, which its
// -Wuninitialized then names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// write's arithmetic for eight numbers at once, one per lane: the scaled value, its rounding
// and the checks are write's own, operation for operation, so a text is made for exactly the
// values write makes one for, with the same digits. The digits are split in each lane's word
// (three pairs, then tens and ones of each pair at once), and one byte shuffle per number lays
// them out with the point, zeros, sign and exponent, by an order looked up from the layout, the
// count of significant digits and the sign.
namespace {

// Eight numbers of a run, from values[0] on, count of them present (1 to 8), into slots
// texts[0] to texts[7] and sizes[0] to sizes[count - 1].
TOVAL_TARGET_X86_64_V4 __attribute__((always_inline)) inline void
wideLanes(const Tables &numberTables, const double *values, int count, char (*texts)[16],
          std::uint8_t *sizes)
{
    const auto present = static_cast<__mmask8>((1u << count) - 1);
    const __m512d one = _mm512_set1_pd(1.0);
    // Missing and out-of-range values go through as 1.0, so that every step stays defined,
    // and are left out at the end.
    const __m512d value = _mm512_mask_loadu_pd(one, present, values);
    const __m512i bits = _mm512_castpd_si512(value);
    const __m512i biased = _mm512_and_si512(_mm512_srli_epi64(bits, 52), _mm512_set1_epi64(0x7ff));
    const __mmask8 inRange =
        _mm512_cmple_epu64_mask(_mm512_sub_epi64(biased, _mm512_set1_epi64(kMinBiased)),
                                _mm512_set1_epi64(kMaxBiased - kMinBiased));
    // The scaling's row in doubles: nextPower, scales[0], scales[1], then the exponent.
    static_assert(sizeof(DecimalScaling) == 4 * sizeof(double));
    const __m512i row =
        _mm512_slli_epi64(_mm512_mask_blend_epi64(inRange, _mm512_set1_epi64(1023), biased), 2);
    const double *const scalingBase = &numberTables.scalings[0].nextPower;
    const __m512d magnitude = _mm512_mask_blend_pd(inRange, one, _mm512_abs_pd(value));
    const __m512d nextPower = _mm512_i64gather_pd(row, scalingBase, 8);
    const __m512i exponentWords =
        _mm512_i64gather_epi64(_mm512_add_epi64(row, _mm512_set1_epi64(3)), scalingBase, 8);
    const __mmask8 above = _mm512_cmp_pd_mask(magnitude, nextPower, _CMP_GE_OQ);
    const __m512i scaleRow = _mm512_add_epi64(
        row, _mm512_mask_blend_epi64(above, _mm512_set1_epi64(1), _mm512_set1_epi64(2)));
    const __m512d scale = _mm512_i64gather_pd(scaleRow, scalingBase, 8);
    const __m256i oneInt = _mm256_set1_epi32(1);
    __m256i exponent = _mm512_cvtepi64_epi32(exponentWords);
    exponent = _mm256_mask_add_epi32(exponent, above, exponent, oneInt);
    // The exponent text, fetched before the rounding is known: a carry into the next power of
    // ten (rare) fetches it again below.
    const auto *const exponentBase =
        reinterpret_cast<const long long *>(numberTables.exponentTexts);
    __m512i suffix = _mm512_i32gather_epi64(
        _mm256_sub_epi32(exponent, _mm256_set1_epi32(kMinDecimal)), exponentBase, 8);

    const __m512d scaled = _mm512_mul_pd(magnitude, scale);
    const __m256i whole = _mm512_cvttpd_epi32(scaled);
    const __m512d fraction = _mm512_sub_pd(scaled, _mm512_cvtepi32_pd(whole));
    const __m512d half = _mm512_set1_pd(0.5);
    const __mmask8 nearTie = _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(fraction, half)),
                                                _mm512_set1_pd(1e-6), _CMP_LT_OQ);
    const __mmask8 roundsUp = _mm512_cmp_pd_mask(fraction, half, _CMP_GT_OQ);
    __m256i six = _mm256_mask_add_epi32(whole, roundsUp, whole, oneInt);
    // 999999.5 and above, or a power of ten just above the step: 1.00000e(n+1).
    const __mmask8 carries = _mm256_cmpeq_epi32_mask(six, _mm256_set1_epi32(1000000));
    six = _mm256_mask_mov_epi32(six, carries, _mm256_set1_epi32(100000));
    if (carries != 0) {
        exponent = _mm256_mask_add_epi32(exponent, carries, exponent, oneInt);
        suffix = _mm512_i32gather_epi64(_mm256_sub_epi32(exponent, _mm256_set1_epi32(kMinDecimal)),
                                        exponentBase, 8);
    }
    const __mmask8 made = inRange & static_cast<__mmask8>(~nearTie) &
                          _mm256_cmpge_epi32_mask(six, _mm256_set1_epi32(100000)) &
                          _mm256_cmple_epi32_mask(six, _mm256_set1_epi32(999999));

    // Three pairs in 16-bit lanes (n / 10000 and n / 100 by multiplying), then each pair's
    // tens ((pair * 103) >> 10 is pair / 10 for pairs below 179) and ones.
    const __m512i six64 = _mm512_cvtepu32_epi64(six);
    const __m512i high =
        _mm512_srli_epi64(_mm512_mul_epu32(six64, _mm512_set1_epi64(0xd1b71759)), 45);
    const __m512i hundreds =
        _mm512_srli_epi64(_mm512_mul_epu32(six64, _mm512_set1_epi64(0x51eb851f)), 37);
    const __m512i hundred = _mm512_set1_epi64(100);
    const __m512i middle = _mm512_sub_epi64(hundreds, _mm512_mul_epu32(high, hundred));
    const __m512i last = _mm512_sub_epi64(six64, _mm512_mul_epu32(hundreds, hundred));
    const __m512i pairs = _mm512_or_si512(
        high, _mm512_or_si512(_mm512_slli_epi64(middle, 16), _mm512_slli_epi64(last, 32)));
    const __m512i tens = _mm512_srli_epi16(_mm512_mullo_epi16(pairs, _mm512_set1_epi16(103)), 10);
    const __m512i ones = _mm512_sub_epi16(pairs, _mm512_mullo_epi16(tens, _mm512_set1_epi16(10)));
    const __m512i sixDigits = _mm512_set1_epi64(0xffff'ffff'ffffll);
    const __m512i zeros = _mm512_set1_epi64(0x3030'3030'3030ll);
    const __m512i digits = _mm512_and_si512(
        _mm512_add_epi64(_mm512_or_si512(tens, _mm512_slli_epi16(ones, 8)), zeros), sixDigits);
    // Up to the last digit that is not zero; the first one never is.
    const __m512i nonZero = _mm512_or_si512(_mm512_xor_si512(digits, zeros), _mm512_set1_epi64(1));
    const __m512i significant =
        _mm512_sub_epi64(_mm512_set1_epi64(8), _mm512_srli_epi64(_mm512_lzcnt_epi64(nonZero), 3));

    const __m512i layout = _mm512_and_si512(_mm512_srli_epi64(suffix, 48), _mm512_set1_epi64(0xff));
    const __m512i order = _mm512_add_epi64(
        _mm512_add_epi64(_mm512_slli_epi64(layout, 4), _mm512_slli_epi64(significant, 1)),
        _mm512_srli_epi64(bits, 63));
    // Each number's source: the digits, ".0" in one word; "-" and the exponent text in the
    // other, the two side by side.
    const __m512i low = _mm512_or_si512(digits, _mm512_set1_epi64(0x302ell << 48));
    const __m512i highWord = _mm512_or_si512(
        _mm512_slli_epi64(_mm512_and_si512(suffix, _mm512_set1_epi64(0xff'ffff'ffffll)), 8),
        _mm512_set1_epi64('-'));
    // Four texts a register: each one's source and order side by side in 16-byte lanes, the
    // order's two words fetched at once, one shuffle for the four.
    const __m512i orderWords = _mm512_slli_epi64(order, 1);
    const __m512i wordOfOrder = _mm512_setr_epi64(0, 1, 0, 1, 0, 1, 0, 1);
    const auto *const orderBase = reinterpret_cast<const long long *>(numberTables.orders);
    for (int quarter = 0; quarter < 2; ++quarter) {
        const int first = 4 * quarter;
        // Lanes first to first + 3 of two registers, interleaved.
        const __m512i pick = _mm512_setr_epi64(first, first + 8, first + 1, first + 9, first + 2,
                                               first + 10, first + 3, first + 11);
        const __m512i source = _mm512_permutex2var_epi64(low, pick, highWord);
        const __m512i shuffle = _mm512_i64gather_epi64(
            _mm512_add_epi64(_mm512_permutex2var_epi64(orderWords, pick, orderWords), wordOfOrder),
            orderBase, 8);
        _mm512_store_si512(texts[first], _mm512_shuffle_epi8(source, shuffle));
    }
    const __m256i size =
        _mm256_maskz_mov_epi32(made, _mm512_i64gather_epi32(order, numberTables.orderSizes, 4));
    _mm_mask_storeu_epi8(sizes, present, _mm256_cvtepi32_epi8(size));
}

} // namespace

TOVAL_TARGET_X86_64_V4 void makeRunWide(Run &run, const double *values, int count)
{
    const Tables &numberTables = tables();
    for (int first = 0; first < count; first += 8) {
        wideLanes(numberTables, values + first, std::min(count - first, 8), run.texts + first,
                  run.sizes + first);
    }
}

#pragma GCC diagnostic pop

void makeRun(Run &run, const double *values, int count)
{
    if (Toval::cpuLevel() >= Toval::CpuLevel::X86_64_V4) {
        makeRunWide(run, values, count);
    } else {
        makeRunPortable(run, values, count);
    }
}

#else

bool wideRunAvailable()
{
    return false;
}

void makeRunWide(Run &run, const double *values, int count)
{
    makeRunPortable(run, values, count);
}

void makeRun(Run &run, const double *values, int count)
{
    makeRunPortable(run, values, count);
}

#endif

} // namespace SixDigitText
