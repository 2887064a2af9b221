/*
 * Implements unit arithmetic, the composing of unit texts, the named units and the parser. The
 * operators and pow work on scale, exponents and text side by side; when an operand has no text
 * the result has none either, and toString composes one from the numbers. parseUnit reads a text
 * from left to right as a small state machine and builds its result with the same operators,
 * looking names up in the dictionary it is given. Named units are function-local statics that are
 * all built during static initialisation.
 */
#include "spectra/unit.h"

#include <fmt/format.h>

#include <QRegularExpression>
#include <QStringList>

#include <cstdlib>
#include <utility>

namespace SpectMath {

namespace {

// In the order of Unit::Exponents: the index of a name is the index of its exponent, so the two
// must change together.
const char *const kBaseNames[Unit::kBaseCount] = {"m", "kg", "s", "A", "K", "mol", "cd"};

// The index must lie in 0 to kBaseCount - 1; it is not checked.
Unit baseUnit(int index)
{
    Unit unit;
    unit.exponents[static_cast<std::size_t>(index)] = 1;
    return Unit(unit, QString::fromLatin1(kBaseNames[index]));
}

// True when the text holds "*" or "/" outside every pair of parentheses, so that it needs
// parentheses as an operand of "/" or "^".
bool needsParentheses(const QString &text)
{
    int depth = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('(')) {
            ++depth;
        } else if (c == QLatin1Char(')')) {
            --depth;
        } else if (depth == 0 && (c == QLatin1Char('*') || c == QLatin1Char('/'))) {
            return true;
        }
    }
    return false;
}

// "m/s" becomes "(m/s)", while "cm^2" and "(m/s)" stay as they are.
QString operandText(const QString &text)
{
    return needsParentheses(text) ? QStringLiteral("(%1)").arg(text) : text;
}

// Exponents of a parsed unit stay within this bound, so that no sum or product of two of them
// (after a check in 64 bits) can overflow. Real units need single digits.
constexpr std::int64_t kMaxParsedExponent = 1'000'000;

// The bound itself is allowed: 1000000 passes and 1000001 throws. The argument has 64 bits so that
// callers can form the sum or product first and test it afterwards.
void requireBoundedExponent(std::int64_t exponent)
{
    if (exponent > kMaxParsedExponent || exponent < -kMaxParsedExponent) {
        throw UnitParsingError(QStringLiteral("Bad syntax"));
    }
}

// Goes through the bits of |n| from the lowest, squaring the base at each step. For 2^10 the bits
// are 1010: the base runs through 2, 4, 16, 256 and the result takes 4 * 256 = 1024. With n = 0
// the loop is skipped and the result is 1 for any base.
double powerBySquaring(double base, int n)
{
    // Widened so that the magnitude of INT_MIN fits.
    std::int64_t remaining = std::llabs(static_cast<long long>(n));
    double result = 1.0;
    while (remaining > 0) {
        if (remaining & 1) {
            result *= base;
        }
        remaining >>= 1;
        if (remaining > 0) {
            base *= base;
        }
    }
    // Inverting once at the end keeps the rounding small: 10^-9 is 1 / 10^9 with an exact divisor,
    // not a product of nine rounded tenths.
    return n < 0 ? 1.0 / result : result;
}

} // namespace

Unit::Unit(const Unit &other, const QString &replacementText)
    : text(replacementText.isNull() ? other.text : replacementText), scale(other.scale),
      exponents(other.exponents)
{
}

Unit Unit::pow(int n) const
{
    Unit result;
    result.scale = powerBySquaring(scale, n);
    for (std::size_t i = 0; i < exponents.size(); ++i) {
        // The product is formed in 32 bits, so the caller must keep it in range; parseUnit checks
        // it before calling pow.
        result.exponents[i] = exponents[i] * n;
    }
    if (!text.isEmpty()) {
        // One multi-argument arg(): a "%1" inside the text stays as it is.
        result.text = QStringLiteral("%1^%2").arg(operandText(text), QString::number(n));
    }
    return result;
}

QString Unit::toString() const
{
    if (!text.isEmpty()) {
        return text;
    }
    // Each term brings its own leading "*" or "/", which is settled at the end: "*m^2/kg" loses
    // its star and "/s" becomes "1/s".
    QString terms;
    for (std::size_t i = 0; i < exponents.size(); ++i) {
        const std::int32_t e = exponents[i];
        const QString name = QString::fromLatin1(kBaseNames[i]);
        if (e == 1) {
            terms += QLatin1Char('*') + name;
        } else if (e == -1) {
            terms += QLatin1Char('/') + name;
        } else if (e > 1) {
            terms += QStringLiteral("*%1^%2").arg(name, QString::number(e));
        } else if (e < -1) {
            // Widened before the sign changes, because the magnitude of the smallest 32-bit value
            // does not fit in 32 bits.
            terms +=
                QStringLiteral("/%1^%2").arg(name, QString::number(-static_cast<std::int64_t>(e)));
        }
    }
    // A NaN scale is also "not exactly 1" and prints as a number.
    if (!(scale == 1.0)) {
        // Six significant digits, so the text can be less precise than the scale: 1/3 prints as
        // 0.333333. The number takes the place in front of the first operator, giving "1e-09*m".
        return QString::fromStdString(fmt::format("{:.6g}", scale)) + terms;
    }
    if (terms.isEmpty()) {
        return QStringLiteral("1");
    }
    if (terms.startsWith(QLatin1Char('/'))) {
        return QLatin1Char('1') + terms;
    }
    // With a scale of 1 and a first term that is multiplied, only the leading "*" has to go.
    return terms.mid(1);
}

bool Unit::operator==(const Unit &other) const
{
    // Texts count too: "10^-9*m" and "nm" describe the same quantity but are not equal.
    return exponents == other.exponents && scale == other.scale && text == other.text;
}

Unit operator*(const Unit &left, const Unit &right)
{
    Unit result;
    result.scale = left.scale * right.scale;
    for (std::size_t i = 0; i < result.exponents.size(); ++i) {
        result.exponents[i] = left.exponents[i] + right.exponents[i];
    }
    if (!left.text.isEmpty() && !right.text.isEmpty()) {
        // Operands need no parentheses here: a*(b/c) and a*b/c have the same value when read from
        // left to right.
        result.text = QStringLiteral("%1*%2").arg(left.text, right.text);
    }
    return result;
}

Unit operator*(const Unit &unit, double factor)
{
    Unit result;
    result.scale = unit.scale * factor;
    result.exponents = unit.exponents;
    return result;
}

Unit operator*(double factor, const Unit &unit)
{
    Unit result;
    result.scale = factor * unit.scale;
    result.exponents = unit.exponents;
    return result;
}

Unit operator/(const Unit &left, const Unit &right)
{
    Unit result;
    result.scale = left.scale / right.scale;
    for (std::size_t i = 0; i < result.exponents.size(); ++i) {
        result.exponents[i] = left.exponents[i] - right.exponents[i];
    }
    if (!left.text.isEmpty() && !right.text.isEmpty()) {
        // Both sides are wrapped if needed. Dividing "kg" by "m/s" gives "kg/(m/s)"; a plain
        // "kg/m/s" would mean kg/(m*s).
        result.text = QStringLiteral("%1/%2").arg(operandText(left.text), operandText(right.text));
    }
    return result;
}

namespace Units {

const Unit &m()
{
    // Built on the first call, which C++ makes thread-safe, and shared by all later calls through
    // the reference.
    static const Unit unit = baseUnit(0);
    return unit;
}

const Unit &kg()
{
    static const Unit unit = baseUnit(1);
    return unit;
}

const Unit &s()
{
    static const Unit unit = baseUnit(2);
    return unit;
}

const Unit &A()
{
    static const Unit unit = baseUnit(3);
    return unit;
}

const Unit &K()
{
    static const Unit unit = baseUnit(4);
    return unit;
}

const Unit &mol()
{
    static const Unit unit = baseUnit(5);
    return unit;
}

const Unit &cd()
{
    static const Unit unit = baseUnit(6);
    return unit;
}

const Unit &V()
{
    // The arithmetic gives the exponents {2, 1, -3, -1, 0, 0, 0}; the constructor then replaces
    // the composed text with "V".
    static const Unit unit(m().pow(2) * kg() / s().pow(3) / A(), QStringLiteral("V"));
    return unit;
}

const Unit &nm()
{
    static const Unit unit(m() * 1e-9, QStringLiteral("nm"));
    return unit;
}

const Unit &cm2PerVs()
{
    // Evaluated from left to right, so the scale is exactly the double 0.01 * 0.01, the same one
    // the parser gets from squaring "cm".
    static const Unit unit(0.01 * m() * 0.01 * m() / s() / V(), QStringLiteral("cm^2/s/V"));
    return unit;
}

} // namespace Units

namespace {

// Builds every named unit before the program's entry, so that later readers on any thread
// only read them.
const bool kNamedUnitsBuilt = [] {
    // This call also builds m, s and V, and through V also kg and A. A new named unit that none of
    // these calls reaches needs a line of its own here.
    Units::cm2PerVs();
    Units::nm();
    Units::mol();
    Units::K();
    Units::cd();
    return true;
}();

} // namespace

UnitDictionary standardUnits()
{
    // A new dictionary for each call, with every key equal to the text of its unit.
    UnitDictionary units;
    for (int i = 0; i < Unit::kBaseCount; ++i) {
        const Unit base = baseUnit(i);
        units.insert(base.text, base);
    }
    // Needs the base units inserted above: value() would return a default, dimensionless unit for
    // a missing key.
    const Unit volt(units.value(QStringLiteral("m")).pow(2) * units.value(QStringLiteral("kg")) /
                        units.value(QStringLiteral("s")).pow(3) / units.value(QStringLiteral("A")),
                    QStringLiteral("V"));
    units.insert(volt.text, volt);
    units.insert(QStringLiteral("nm"),
                 Unit(units.value(QStringLiteral("m")) * 1e-9, QStringLiteral("nm")));
    units.insert(QStringLiteral("cm"),
                 Unit(units.value(QStringLiteral("m")) * 0.01, QStringLiteral("cm")));
    units.insert(QStringLiteral("kV"), Unit(volt * 1000.0, QStringLiteral("kV")));
    return units;
}

Unit parseUnit(const QString &unitText, const UnitDictionary &dictionary, const QString &resultText)
{
    const QString finalText = resultText.isNull() ? unitText : resultText;
    // The whole text is tried as a key first, so a dictionary may hold names that the grammar
    // below could not read as one token, such as names with operators or blanks.
    const auto whole = dictionary.constFind(unitText);
    if (whole != dictionary.constEnd()) {
        return Unit(whole.value(), finalText);
    }

    // \G: a match begins where the previous token ended. Letters, digits and blanks are
    // Unicode's, so a unit name such as "µs" is read whole.
    static const QRegularExpression number(
        QStringLiteral("\\G([-+]?(\\d+(\\.\\d*)?|\\d*\\.\\d+)([eE][-+]?\\d+)?)\\s*"),
        QRegularExpression::UseUnicodePropertiesOption);
    // Takes no fraction: in "m^2.5" it reads the 2, and the rest then fails as an operator.
    static const QRegularExpression exponent(QStringLiteral("\\G([-+]?(\\d+)([eE][-+]?\\d+)?)\\s*"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression name(QStringLiteral("\\G(\\w*)\\s*"),
                                         QRegularExpression::UseUnicodePropertiesOption);
    static const QRegularExpression op(QStringLiteral("\\G([\\*/\\^])\\s*"),
                                       QRegularExpression::UseUnicodePropertiesOption);

    enum class State
    {
        Factor,
        Operator,
        Exponent
    };
    enum class Operation
    {
        Multiply,
        Divide
    };

    // Dimensionless with scale 1, and the first pending operation is a multiplication, so the
    // first factor is taken over unchanged.
    Unit accumulated;
    Unit factor;
    Operation pending = Operation::Multiply;
    State state = State::Factor;
    // Folds the finished factor into the result with the operator that stood before it. This waits
    // until the next "*", "/" or the end, so that "^" binds first: in "1/cm^3" the factor grows
    // from cm to cm^3 before the division gives 1e6 and m^-3.
    const auto combine = [&] {
        const std::int64_t sign = pending == Operation::Multiply ? 1 : -1;
        for (std::size_t i = 0; i < accumulated.exponents.size(); ++i) {
            requireBoundedExponent(std::int64_t(accumulated.exponents[i]) +
                                   sign * std::int64_t(factor.exponents[i]));
        }
        accumulated = pending == Operation::Multiply ? accumulated * factor : accumulated / factor;
    };
    QRegularExpressionMatch match;
    // Leaves its result in the shared match, so captures must be read before the next call. Each
    // token includes its trailing blanks, and adding its length leads straight to the next token.
    const auto matchesAt = [&unitText, &match](const QRegularExpression &expression, int position) {
        match = expression.match(unitText, position);
        return match.hasMatch();
    };
    const QString badSyntax = QStringLiteral("Bad syntax");

    int position = 0;
    while (position < unitText.size()) {
        switch (state) {
        case State::Factor:
            if (matchesAt(number, position)) {
                // Clears the exponents of the previous factor; otherwise the 2 in "m*2" would
                // still carry a metre.
                factor = Unit();
                factor.scale = match.captured(1).toDouble();
                position += match.capturedLength();
            } else {
                // The name expression matches everywhere, possibly with an empty name.
                matchesAt(name, position);
                const QString unitName = match.captured(1);
                const auto known = dictionary.constFind(unitName);
                // The empty name is refused even if the dictionary has an empty key. Every
                // accepted factor thus consumes at least one character and the loop ends.
                if (unitName.isEmpty() || known == dictionary.constEnd()) {
                    throw UnitParsingError(QStringLiteral("Unknown unit '%1'").arg(unitName));
                }
                factor = known.value();
                position += match.capturedLength();
            }
            state = State::Operator;
            break;
        case State::Operator: {
            if (!matchesAt(op, position)) {
                throw UnitParsingError(badSyntax);
            }
            const QString symbol = match.captured(1);
            position += match.capturedLength();
            if (symbol == QLatin1String("^")) {
                state = State::Exponent;
            } else {
                // Must come before pending changes: in "m/s*s" the "*" completes the division by
                // the first s and only then sets the operation for the second.
                combine();
                pending = symbol == QLatin1String("*") ? Operation::Multiply : Operation::Divide;
                state = State::Factor;
            }
            break;
        }
        case State::Exponent: {
            if (!matchesAt(exponent, position)) {
                throw UnitParsingError(badSyntax);
            }
            bool ok = false;
            int power = match.captured(1).toInt(&ok, 10);
            // A form such as "2e1" matches the expression but is no plain integer, nor does a
            // number beyond int convert. The power is then 0, which turns the factor into a
            // dimensionless 1.
            if (!ok) {
                power = 0;
            }
            for (const std::int32_t e : factor.exponents) {
                requireBoundedExponent(std::int64_t(e) * power);
            }
            factor = factor.pow(power);
            position += match.capturedLength();
            // Back to Operator, so another "^" may follow and raises the result so far: "m^2^3" is
            // (m^2)^3 = m^6.
            state = State::Operator;
            break;
        }
        }
    }
    // Only a complete factor may end the text. Empty text and "m*" stop in Factor, "m^" in
    // Exponent.
    if (state != State::Operator) {
        throw UnitParsingError(badSyntax);
    }
    // No operator follows the last factor, so it is folded in here.
    combine();
    return Unit(accumulated, finalText);
}

} // namespace SpectMath
