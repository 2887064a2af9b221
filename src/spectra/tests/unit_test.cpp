/*
 * Checks units in both directions: texts parsed into a scale and exponents, and units turned back
 * into texts. Two parameterised tests run tables of good and bad texts through parseUnit with the
 * standard dictionary; the other tests cover arithmetic, equality, the named units, the dictionary
 * and the readable form of a text. Expected exponents follow the order m, kg, s, A, K, mol, cd.
 * Scales are compared exactly where both sides arrive at the same double, and with a relative
 * tolerance where decimal factors round.
 */
#include "spectra/unit.h"
#include "spectra/unit_text.h"

#include "support/error_message.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using SpectMath::parseUnit;
using SpectMath::readableUnitText;
using SpectMath::standardUnits;
using SpectMath::Unit;
using SpectMath::UnitParsingError;

namespace {

// Sets the fields directly, without the unit arithmetic, so that toString can be tested on its
// own. Leaving out the text gives a null one, and {} as exponents makes the unit dimensionless.
Unit makeUnit(double scale, Unit::Exponents exponents, const QString &text = QString())
{
    Unit unit;
    unit.scale = scale;
    unit.exponents = exponents;
    unit.text = text;
    return unit;
}

// One good text with the unit it must give. The name becomes part of the test's name, so it must
// be unique in the table and hold only letters, digits and underscores.
struct ParseCase
{
    const char *name;
    const char *text;
    double scale;
    Unit::Exponents exponents; // m, kg, s, A, K, mol, cd
};

// Scales worked by hand from the dictionary (cm 0.01, kV 1000, V = m^2 kg s^-3 A^-1).
const ParseCase kParseCases[] = {
    {"whole_dictionary_key", "nm", 1e-9, {1, 0, 0, 0, 0, 0, 0}},
    {"inverse_cubic_centimetre", "1/cm^3", 1e6, {-3, 0, 0, 0, 0, 0, 0}},
    {"mobility", "cm^2/s/V", 1e-4, {0, -1, 2, 1, 0, 0, 0}},
    {"repeated_power", "m^2^3", 1, {6, 0, 0, 0, 0, 0, 0}},
    {"raised_number", "10^-9*m", 1e-9, {1, 0, 0, 0, 0, 0, 0}},
    {"blanks_between_tokens", "kV * s", 1000, {2, 1, -2, -1, 0, 0, 0}},
    {"decimal_number", "2.5e3*m", 2500, {1, 0, 0, 0, 0, 0, 0}},
    {"exponent_with_mantissa_is_zero", "m^2e1", 1, {0, 0, 0, 0, 0, 0, 0}},
    {"left_to_right", "m/s*s", 1, {1, 0, 0, 0, 0, 0, 0}},
};

class ParseUnit : public ::testing::TestWithParam<ParseCase>
{
};

TEST_P(ParseUnit, GivesScaleExponentsAndItsOwnText)
{
    const ParseCase &c = GetParam();
    const Unit unit = parseUnit(QString::fromLatin1(c.text), standardUnits());
    // Relative 1e-12: the scales are products of a few decimal factors.
    EXPECT_NEAR(unit.scale, c.scale, std::abs(c.scale) * 1e-12);
    // Integers, so compared exactly. For "cm^2/s/V" the seconds go 0 - 1 + 3 = 2, because V itself
    // holds s^-3, and the metres cancel as 2 - 2 = 0.
    EXPECT_EQ(unit.exponents, c.exponents);
    // Without a result text the unit keeps the input as typed, blanks included, as in "kV * s".
    EXPECT_EQ(unit.text, QString::fromLatin1(c.text));
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseUnit, ::testing::ValuesIn(kParseCases),
                         [](const auto &param) { return std::string(param.param.name); });

// One bad text with the whole message expected. "Unknown unit" quotes the name read where a factor
// was due, which is empty when no word character stands there; the other failures give "Bad
// syntax".
struct ErrorCase
{
    const char *name;
    const char *text;
    const char *message;
};

// In "2 m" the number takes its blank along, and m then stands where an operator is due. In
// "m^65536^65536" the first power is within the parser's bound, while the second would give
// 4294967296.
const ErrorCase kErrorCases[] = {
    {"empty", "", "Bad syntax"},
    {"ends_after_times", "m*", "Bad syntax"},
    {"ends_after_power", "m^", "Bad syntax"},
    {"ends_after_divide", "m/", "Bad syntax"},
    {"factor_without_operator", "2 m", "Bad syntax"},
    {"power_without_integer", "m^x", "Bad syntax"},
    {"leading_blank", " m", "Unknown unit ''"},
    {"unknown_name", "xyz", "Unknown unit 'xyz'"},
    {"unknown_name_after_operator", "m/furlong", "Unknown unit 'furlong'"},
    // Latin-1 texts: a name of Unicode letters is read whole.
    {"unknown_name_of_unicode_letters", "m/\xb5s", "Unknown unit '\xb5s'"},
    {"operator_where_factor_expected", "m*/s", "Unknown unit ''"},
    // Exponents that would overflow 32 bits are refused, never wrapped.
    {"exponent_sum_overflows", "m^2147483647*m", "Bad syntax"},
    {"exponent_difference_overflows", "1/m^2147483647/m^2", "Bad syntax"},
    {"power_of_a_power_overflows", "m^65536^65536", "Bad syntax"},
    {"power_of_a_large_exponent", "m^1000001", "Bad syntax"},
};

class ParseUnitError : public ::testing::TestWithParam<ErrorCase>
{
};

TEST_P(ParseUnitError, ThrowsTheFixedText)
{
    const ErrorCase &c = GetParam();
    // Latin-1 decoding turns the single byte \xb5 into one letter, in the text as well as in the
    // expected message.
    EXPECT_EQ(TestSupport::messageOf<UnitParsingError>(
                  [&] { parseUnit(QString::fromLatin1(c.text), standardUnits()); }),
              QString::fromLatin1(c.message));
}

INSTANTIATE_TEST_SUITE_P(Texts, ParseUnitError, ::testing::ValuesIn(kErrorCases),
                         [](const auto &param) { return std::string(param.param.name); });

TEST(ParseUnitText, ResultTextReplacesTheParsedText)
{
    const Unit nm = parseUnit(QStringLiteral("nm"), standardUnits(), QStringLiteral("radius"));
    EXPECT_EQ(nm.text, QStringLiteral("radius"));
    EXPECT_EQ(nm.scale, 1e-9);

    // An empty but non-null result text also replaces the parsed one. toString then composes a
    // text from the numbers: 1 / 0.01^3 prints as 1e+06 with six digits.
    const Unit empty = parseUnit(QStringLiteral("1/cm^3"), standardUnits(), QStringLiteral(""));
    EXPECT_TRUE(empty.text.isEmpty());
    EXPECT_EQ(empty.toString(), QStringLiteral("1e+06/m^3"));
}

TEST(ParseUnitText, MobilityTextEqualsTheNamedMobilityUnit)
{
    // Equality compares scales as exact doubles, so the parser and the named unit must both reach
    // 0.01 * 0.01 with the same rounding.
    EXPECT_EQ(parseUnit(QStringLiteral("cm^2/s/V"), standardUnits()), SpectMath::Units::cm2PerVs());
    EXPECT_EQ(parseUnit(QStringLiteral("nm"), standardUnits()), SpectMath::Units::nm());
}

TEST(ParseUnitText, OrderOfMultiplyAndDivideGivesTheSameUnit)
{
    const auto dictionary = standardUnits();
    // "kg/m*s" means (kg/m)*s, not kg/(m*s). Both results get the same empty text, since differing
    // texts alone would make them unequal.
    const Unit a = parseUnit(QStringLiteral("kg/m*s"), dictionary, QStringLiteral(""));
    const Unit b = parseUnit(QStringLiteral("kg*s/m"), dictionary, QStringLiteral(""));
    EXPECT_EQ(a, b);
}

TEST(ParseUnitText, SameDimensionAndScaleWithAnotherTextIsNotEqual)
{
    const Unit parsed = parseUnit(QStringLiteral("10^-9*m"), standardUnits());
    // An exact comparison holds here: 10^9 is exact in a double, so 1 / 10^9 is rounded once, to
    // the same value as the literal 1e-9.
    EXPECT_EQ(parsed.scale, SpectMath::Units::nm().scale);
    EXPECT_EQ(parsed.exponents, SpectMath::Units::nm().exponents);
    EXPECT_NE(parsed, SpectMath::Units::nm());
}

TEST(StandardUnits, HoldsTheKnownNamesWithTheirOwnTexts)
{
    const auto dictionary = standardUnits();
    // QMap returns its keys sorted, capitals before small letters, so "kV" precedes "kg". A new
    // standard unit must be added here in that order.
    EXPECT_EQ(dictionary.keys(),
              (QStringList{"A", "K", "V", "cd", "cm", "kV", "kg", "m", "mol", "nm", "s"}));
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
        EXPECT_EQ(it.value().text, it.key());
    }
    EXPECT_EQ(dictionary.value("kV").scale, 1000.0);
    EXPECT_EQ(dictionary.value("kV").exponents, (Unit::Exponents{2, 1, -3, -1, 0, 0, 0}));
    // The dictionary computes V from its own entries, so this keeps the two definitions equal.
    EXPECT_EQ(dictionary.value("V"), SpectMath::Units::V());
}

// One unit with the text toString must give. Composed terms follow the fixed base order, whatever
// their sign, which is why the mobility prints /kg before *s^2.
struct PrintCase
{
    const char *name;
    Unit unit;
    const char *printed;
};

TEST(UnitToString, ComposesATextWhenTheTextIsEmpty)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const PrintCase cases[] = {
        {"default", Unit(), "1"},
        {"own_text_wins", makeUnit(5, {1, 0, 0, 0, 0, 0, 0}, "furlong"), "furlong"},
        {"square_metre_per_kilogram", makeUnit(1, {2, -1, 0, 0, 0, 0, 0}, ""), "m^2/kg"},
        {"per_second", makeUnit(1, {0, 0, -1, 0, 0, 0, 0}), "1/s"},
        {"number_only", makeUnit(1000, {}), "1000"},
        {"nanometre", makeUnit(1e-9, {1, 0, 0, 0, 0, 0, 0}), "1e-09*m"},
        {"mobility", makeUnit(1e-4, {0, -1, 2, 1, 0, 0, 0}), "0.0001/kg*s^2*A"},
        {"six_digits", makeUnit(1.0 / 3.0, {}), "0.333333"},
        {"nan_scale", makeUnit(nan, {0, 0, 0, 0, 0, 0, 1}), "nan*cd"},
        {"all_bases", makeUnit(1, {1, 1, 1, 1, 1, 1, 1}), "m*kg*s*A*K*mol*cd"},
    };
    for (const PrintCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.unit.toString(), QString::fromLatin1(c.printed));
    }
}

TEST(UnitArithmetic, CombinesScalesExponentsAndTexts)
{
    const Unit m = SpectMath::Units::m();
    const Unit kg = SpectMath::Units::kg();
    const Unit s = SpectMath::Units::s();
    const Unit mPerS = m / s;

    EXPECT_EQ(mPerS.text, QStringLiteral("m/s"));
    // Without the parentheses the text would read kg/m/s, which divides by the seconds instead of
    // multiplying by them.
    EXPECT_EQ((kg / mPerS).text, QStringLiteral("kg/(m/s)"));
    EXPECT_EQ((m / kg).text, QStringLiteral("m/kg"));
    EXPECT_EQ(mPerS.pow(2).text, QStringLiteral("(m/s)^2"));
    // The operator already stands inside parentheses, so no second pair is added.
    EXPECT_EQ(Unit(mPerS, "(m/s)").pow(-1).text, QStringLiteral("(m/s)^-1"));
    EXPECT_EQ((m * kg).text, QStringLiteral("m*kg"));
    EXPECT_EQ((Unit(m, "a*b") * Unit(m, "c/d")).text, QStringLiteral("a*b*c/d"));

    const Unit withEmpty = m * Unit(kg, "");
    // One empty operand text is enough to drop the text of the product, while the exponents still
    // hold both operands.
    EXPECT_TRUE(withEmpty.text.isNull());
    EXPECT_EQ(withEmpty.exponents, (Unit::Exponents{1, 1, 0, 0, 0, 0, 0}));
    EXPECT_TRUE((m * 2.0).text.isNull());
    EXPECT_TRUE((2.0 * m).text.isNull());
    EXPECT_EQ((2.0 * m).scale, 2.0);
    EXPECT_TRUE(Unit(m, "").pow(2).text.isNull());
}

TEST(UnitArithmetic, PowerRaisesTheScaleAndMultipliesExponents)
{
    const Unit cm = standardUnits().value("cm");
    const Unit cubic = cm.pow(-3);
    // Relative 1e-12: 0.01 is not exact in binary.
    EXPECT_NEAR(cubic.scale, 1e6, 1e-6);
    EXPECT_EQ(cubic.exponents, (Unit::Exponents{-3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(cubic.text, QStringLiteral("cm^-3"));
    EXPECT_EQ(cm.pow(0).scale, 1.0);
    EXPECT_EQ(cm.pow(0).exponents, Unit::Exponents{});
    EXPECT_EQ(makeUnit(2, {}).pow(10).scale, 1024.0);
    // The "%1" belongs to the unit's text and must not be taken for a placeholder.
    EXPECT_EQ(Unit(cm, "%1 cm").pow(2).text, QStringLiteral("%1 cm^2"));
}

TEST(UnitEquality, NanScaleNeverEqual)
{
    const Unit nanUnit = makeUnit(std::numeric_limits<double>::quiet_NaN(), {});
    EXPECT_FALSE(nanUnit == nanUnit);
    EXPECT_EQ(Unit(), Unit());
    // A null and an empty QString compare equal, so this replacement does not affect equality.
    EXPECT_EQ(Unit(), Unit(Unit(), ""));
}

TEST(NamedUnits, HaveTheirTablesValues)
{
    using namespace SpectMath::Units;
    EXPECT_EQ(V().exponents, (Unit::Exponents{2, 1, -3, -1, 0, 0, 0}));
    EXPECT_EQ(V().scale, 1.0);
    EXPECT_EQ(V().text, QStringLiteral("V"));
    EXPECT_EQ(nm().scale, 1e-9);
    EXPECT_EQ(cm2PerVs().exponents, (Unit::Exponents{0, -1, 2, 1, 0, 0, 0}));
    // Written as the same product that builds the unit, so that both sides round alike.
    EXPECT_EQ(cm2PerVs().scale, 0.01 * 0.01);
    EXPECT_EQ(cm2PerVs().text, QStringLiteral("cm^2/s/V"));
    EXPECT_EQ(mol().toString(), QStringLiteral("mol"));
}

// The volume unit read "nm^3*1/cm^3" in the plots: a factor 1/x of a product reads as a
// quotient, worked by hand; texts without one stay as they are.
TEST(ReadableUnitText, WritesAFactorOneOverXAsAQuotient)
{
    // The last two texts hold no "*1/" and must come back unchanged.
    const struct Case
    {
        const char *text;
        const char *readable;
    } cases[] = {
        {"nm^3*1/cm^3", "nm^3/cm^3"}, {"nm*1/cm^3", "nm/cm^3"}, {"nm*1/(cm*s)", "nm/(cm*s)"},
        {"1/cm^3", "1/cm^3"},         {"cm^2/s/V", "cm^2/s/V"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readableUnitText(QString::fromLatin1(c.text)), QString::fromLatin1(c.readable));
    }
}

} // namespace
