#pragma once

// Physical units of spectrum axes and values: a display text, a scale to SI and the exponents
// of the seven SI base units, with their arithmetic, their text form and a small parser.

#include "toval/errors.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <array>
#include <cstdint>
#include <exception>

namespace SpectMath {

// Thrown by parseUnit; callers turn the message into one of their own.
class UnitParsingError : public Toval::TextError
{
public:
    using Toval::TextError::TextError;
};

// One unit. Value in SI = value in this unit × scale. Exponents in the order m, kg, s, A, K, mol,
// cd. The default unit is dimensionless with a null text.
struct Unit
{
    static constexpr int kBaseCount = 7;
    using Exponents = std::array<std::int32_t, kBaseCount>;

    Unit() = default;
    // A null replacement keeps the source's text; any other, also an empty one, replaces it.
    Unit(const Unit &other, const QString &replacementText);
    Unit(const Unit &other) = default;
    Unit &operator=(const Unit &other) = default;

    // Scale raised to n, exponents multiplied by n; the text becomes "text^n" (null when empty).
    [[nodiscard]] Unit pow(int n) const;

    // The text when it is non-empty, otherwise a text composed from scale and exponents
    // ("1e-09*m", "m^2/kg", "1/s", "1").
    [[nodiscard]] QString toString() const;

    // Exponents, scale (as doubles, so a NaN scale never compares equal) and texts.
    bool operator==(const Unit &other) const;
    bool operator!=(const Unit &other) const { return !(*this == other); }

    QString text;
    double scale = 1.0;
    Exponents exponents{};
};

Unit operator*(const Unit &left, const Unit &right);
// Scaling by a number always gives a null text.
Unit operator*(const Unit &unit, double factor);
Unit operator*(double factor, const Unit &unit);
Unit operator/(const Unit &left, const Unit &right);

using UnitDictionary = QMap<QString, Unit>;

// The unit names a parser knows (base units, "V", "nm", "cm", "kV"), each with its name as text.
UnitDictionary standardUnits();

// Parses texts such as "nm", "1/cm^3" or "cm^2/s/V" against the dictionary. The result carries
// resultText when that is non-null, otherwise unitText. Throws UnitParsingError.
Unit parseUnit(const QString &unitText, const UnitDictionary &dictionary,
               const QString &resultText = QString());

// The named units, built once and only read afterwards.
namespace Units {
const Unit &m();
const Unit &kg();
const Unit &s();
const Unit &A();
const Unit &K();
const Unit &mol();
const Unit &cd();
const Unit &V();
const Unit &nm();
// "cm^2/s/V", the default mobility unit.
const Unit &cm2PerVs();
} // namespace Units

} // namespace SpectMath
