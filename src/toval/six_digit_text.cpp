#include "toval/six_digit_text.h"

#include <algorithm>
#include <cstdlib>

namespace SixDigitText {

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
            text[7] = char(size);
            made->exponentTexts[exponent - kMinDecimal] = qFromLittleEndian<quint64>(text);
        }
        return made;
    }();
    return *kTables;
}

} // namespace SixDigitText
