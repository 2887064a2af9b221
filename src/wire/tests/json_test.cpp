/*
 * Pins down the JSON layer's text and types from both directions. Number formatting is checked
 * against a table and then in bulk against std::to_chars; the writer is compared with literal
 * texts, and the reader by value and by QMetaType. Some tests join the two, reading back what was
 * written. Refusal tests require both a false return and a non-empty error, and the depth limit is
 * tried on both the writer and the reader.
 */
#include "wire/json.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QPointF>
#include <QVariantHash>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Wire::DoubleDigits;

// One value with its expected text in both DoubleDigits modes. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct DoubleCase
{
    const char *name;
    double value;
    const char *six;
    const char *roundTrip;
};

// The two texts differ only where six digits do not read back to the same double: 0.1234567 needs
// a seventh, while the smallest denormal manages with six because its neighbours lie a full
// 4.94e-324 away.
const DoubleCase kDoubles[] = {
    {"whole_number_gets_point_zero", 3.0, "3.0", "3.0"},
    {"two_stays_two_point_zero", 2.0, "2.0", "2.0"},
    {"rounds_to_six_digits", 12345.678, "12345.7", "12345.678"},
    {"seven_digits_need_seven", 0.1234567, "0.123457", "0.1234567"},
    {"tenth_reads_back_in_six", 0.1, "0.1", "0.1"},
    {"exponent_keeps_its_form", 1e6, "1e+06", "1e+06"},
    {"small_exponent", 1.5e-7, "1.5e-07", "1.5e-07"},
    {"negative_whole", -42.0, "-42.0", "-42.0"},
    {"zero", 0.0, "0.0", "0.0"},
    {"needs_all_seventeen", 0.1 + 0.2, "0.3", "0.30000000000000004"},
    // The longest texts there are.
    {"largest", 1.7976931348623157e308, "1.79769e+308", "1.7976931348623157e+308"},
    {"smallest_denormal", -4.9406564584124654e-324, "-4.94066e-324", "-4.94066e-324"},
    {"negative_zero", -0.0, "-0.0", "-0.0"},
    {"nan_bare_word", std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
    {"infinity", std::numeric_limits<double>::infinity(), "Infinity", "Infinity"},
    {"minus_infinity", -std::numeric_limits<double>::infinity(), "-Infinity", "-Infinity"},
};

class DoubleText : public ::testing::TestWithParam<DoubleCase>
{
};

TEST_P(DoubleText, FormatsSixDigitsAndRoundTrip)
{
    const DoubleCase &c = GetParam();
    EXPECT_EQ(Wire::formatJsonDouble(c.value, DoubleDigits::Six), QByteArray(c.six));
    EXPECT_EQ(Wire::formatJsonDouble(c.value, DoubleDigits::RoundTrip), QByteArray(c.roundTrip));
    // NaN compares unequal even to itself, so the comparison below would fail for it; reading the
    // bare words is covered in ReadsValuesWithTheirNumberKinds.
    if (std::isfinite(c.value)) {
        QVariant back;
        ASSERT_TRUE(Wire::readJson(c.roundTrip, back));
        EXPECT_EQ(back.toDouble(), c.value) << "the round-trip text must read back exactly";
    }
}

INSTANTIATE_TEST_SUITE_P(Doubles, DoubleText, ::testing::ValuesIn(kDoubles),
                         [](const auto &caseInfo) { return std::string(caseInfo.param.name); });

// The six-digit text against printf's "%.6g" (as std::to_chars writes it) with the ".0" rule,
// over random bit patterns of every exponent and over the values where a short cut would go
// wrong first: near ties of the sixth digit, powers of ten and their neighbours, 999999.5 steps.
TEST(DoubleText, SixDigitsAreThoseOfPrintfForAnyValue)
{
    // The reference text. General format drops trailing zeros, so 3.0 arrives as "3" and gets its
    // ".0" here, while "1e+06" is left alone because it holds an "e".
    const auto expected = [](double value) {
        char text[64];
        char *end =
            std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6).ptr;
        QByteArray result(text, int(end - text));
        if (!result.contains('.') && !result.contains('e') && !result.contains('n') &&
            !result.contains('i')) {
            result += ".0";
        }
        return result;
    };
    std::vector<double> values;
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 random(42);
    for (int k = 0; k < 200000; ++k) {
        // Random bits, unlike random numbers from a range, spread evenly over the exponents.
        // Patterns with all exponent bits set are NaN or infinite and are dropped below.
        const std::uint64_t bits = random();
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isfinite(value)) {
            values.push_back(value);
        }
    }
    // Adds the value, the three doubles on either side of it, and the negatives of all seven: 14
    // entries a call. Rounding must change direction somewhere within such a group when the value
    // is close to a tie.
    const auto neighbours = [&values](double value) {
        double below = value;
        double above = value;
        for (int step = 0; step < 3; ++step) {
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, HUGE_VAL);
            values.insert(values.end(), {below, above, -below, -above});
        }
        values.insert(values.end(), {value, -value});
    };
    // Stopping at 300 either way keeps every product a finite, normal double.
    for (int exponent = -300; exponent <= 300; ++exponent) {
        const double power = std::pow(10.0, exponent);
        neighbours(power);
        // Rounding up here carries through all six digits and raises the exponent: 9.999995
        // becomes either 9.99999 or 10.0.
        neighbours(9.999995 * power);
        neighbours(1.234565 * power);
        neighbours(5.000005 * power);
        neighbours(1.000005 * power);
    }
    for (int k = 0; k < 20000; ++k) {
        // A tie of the sixth digit in the decimal text: 1.234565e-3 and so on.
        const double digits = 100000.5 + double(random() % 900000);
        const int exponent = int(random() % 40) - 20;
        neighbours(digits * std::pow(10.0, exponent - 5));
    }
    int wrong = 0;
    for (const double value : values) {
        const QByteArray text = Wire::formatJsonDouble(value, DoubleDigits::Six);
        // The counter moves only on a mismatch. The first five are reported, with the value in hex
        // to identify the exact double, and the rest are just counted for the final check.
        if (text != expected(value) && ++wrong <= 5) {
            ADD_FAILURE() << std::hexfloat << value << ": " << text.toStdString() << " instead of "
                          << expected(value).toStdString();
        }
    }
    EXPECT_EQ(wrong, 0);
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. After a failure the caller still gets whatever was written.
QByteArray write(const QVariant &value, Wire::JsonWriteOptions options = {})
{
    QByteArray out;
    QString error;
    EXPECT_TRUE(Wire::writeJson(value, out, options, &error)) << error.toStdString();
    return out;
}

TEST(JsonWriter, WritesCompactTextOfEveryKind)
{
    const QVariantMap request{
        {"id", 2},
        {"method", "set_var"},
        {"params",
         QVariantMap{{"flow", 2.0},
                     {"gain", std::numeric_limits<double>::quiet_NaN()},
                     {"on", true},
                     {"list", QVariantList{1, -2LL, 3u, QVariant(), QStringLiteral("a\"b\n")}},
                     {"pid", qlonglong(1) << 40},
                     {"names", QStringList{"x", "y"}},
                     {"bytes", QByteArray("\xc3\xa4")},
                     {"f", 0.5f}}},
    };
    // Members follow QVariantMap's key order, not the order of the initialiser above: "flow" is
    // given first but "bytes" is written first. The two bytes c3 a4 are the UTF-8 form of "ä" and
    // pass through unescaped.
    EXPECT_EQ(write(request),
              QByteArray(R"({"id":2,"method":"set_var","params":{"bytes":"ä","f":0.5,"flow":2.0,)"
                         R"("gain":NaN,"list":[1,-2,3,null,"a\"b\n"],"names":["x","y"],)"
                         R"("on":true,"pid":1099511627776}})"));
}

TEST(JsonWriter, SortsHashKeysByCodeUnit)
{
    // QVariantHash has no fixed iteration order, so only sortKeys makes a literal comparison
    // possible. "Zeta" leads because "Z" (0x5A) is below every lower-case letter.
    const QVariantHash reply{
        {"result", "ok"}, {"id", 7}, {"error", QVariantMap{{"message", "m"}}}, {"Zeta", 1}};
    Wire::JsonWriteOptions options;
    options.sortKeys = true;
    EXPECT_EQ(write(reply, options),
              QByteArray(R"({"Zeta":1,"error":{"message":"m"},"id":7,"result":"ok"})"));
}

TEST(JsonWriter, RefusesWhatJsonCannotCarry)
{
    struct Case
    {
        const char *name;
        QVariant value;
    };
    // One empty list wrapped kMaxJsonDepth times gives 65 levels, one more than allowed.
    QVariant deep = QVariantList{};
    for (int i = 0; i < Wire::kMaxJsonDepth; ++i) {
        deep = QVariantList{deep};
    }
    const Case cases[] = {
        {"date_time", QVariant(QDateTime::currentDateTimeUtc())},
        {"nested_unknown", QVariantMap{{"a", QVariantList{QVariant(QPointF(1, 2))}}}},
        {"invalid_utf8_bytes", QByteArray("\xff\xfe")},
        {"too_deep", deep},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the result and the error are checked, since the content of out is unspecified after
        // a failure.
        QByteArray out;
        QString error;
        EXPECT_FALSE(Wire::writeJson(c.value, out, {}, &error));
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(JsonReader, ReadsValuesWithTheirNumberKinds)
{
    QVariant value;
    ASSERT_TRUE(Wire::readJson(
        R"( {"id": 3, "clock": 1700000000123456789, "big": 18446744073709551615, "u": 4000000000,)"
        R"( "x": 2.0, "n": NaN, "i": -Infinity, "p": Infinity, "s": "\u00e4\n", "t": true,)"
        R"( "z": null, "l": [1, [2]], "dup": 1, "dup": 2} )",
        value));
    const QVariantMap map = value.toMap();
    // The kinds follow from size: 3 fits an int, 1700000000123456789 needs 64 bits, and
    // 18446744073709551615 is 2^64 - 1, beyond the signed range.
    EXPECT_EQ(map["id"].userType(), QMetaType::Int);
    EXPECT_EQ(map["clock"].userType(), QMetaType::LongLong);
    EXPECT_EQ(map["clock"].toLongLong(), 1700000000123456789LL);
    EXPECT_EQ(map["big"].userType(), QMetaType::ULongLong);
    EXPECT_EQ(map["big"].toULongLong(), 18446744073709551615ULL);
    EXPECT_EQ(map["u"].toLongLong(), 4000000000LL);
    EXPECT_EQ(map["x"].userType(), QMetaType::Double);
    EXPECT_TRUE(std::isnan(map["n"].toDouble()));
    EXPECT_EQ(map["i"].toDouble(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(map["p"].toDouble(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(map["s"].toString(), QStringLiteral("ä\n"));
    EXPECT_TRUE(map["t"].toBool());
    // Looking up a missing key in a const map also yields an invalid QVariant, so contains() is
    // what proves that the null member was stored.
    EXPECT_TRUE(map.contains("z"));
    EXPECT_FALSE(map["z"].isValid());
    EXPECT_EQ(map["l"].toList().at(1).toList().at(0).toInt(), 2);
    EXPECT_EQ(map["dup"].toInt(), 2);
}

TEST(JsonReader, ReadsNumberTextsExactly)
{
    struct Case
    {
        const char *text;
        double expected;
    };
    // The long text lies just above the midpoint between 0.3 and 0.30000000000000004; cutting it
    // to 0.30000000000000001 before converting would give 0.3. The last one is 2^64, one past the
    // qulonglong range, and therefore a double.
    const Case cases[] = {
        {"0.1", 0.1},
        {"0e308", 0.0},
        {"-0.0", -0.0},
        {"-1e-400", -0.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        // More digits than a double holds: rounded once, to the nearest.
        {"0.30000000000000001665334536937734810635447502136230468750001", 0.30000000000000004},
        {"18446744073709551616", 18446744073709551616.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        QVariant value;
        ASSERT_TRUE(Wire::readJson(c.text, value));
        EXPECT_EQ(value.userType(), QMetaType::Double);
        EXPECT_EQ(value.toDouble(), c.expected);
        // -0.0 == 0.0 holds, so the sign needs its own check; "-1e-400" underflows to zero but
        // must stay negative.
        EXPECT_EQ(std::signbit(value.toDouble()), std::signbit(c.expected));
    }
    QVariant value;
    // The smallest int, the value just below it, and the smallest qlonglong, whose magnitude is
    // one more than the largest positive value.
    ASSERT_TRUE(Wire::readJson("[-2147483648, -2147483649, -9223372036854775808]", value));
    const QVariantList list = value.toList();
    EXPECT_EQ(list.at(0).userType(), QMetaType::Int);
    EXPECT_EQ(list.at(1).userType(), QMetaType::LongLong);
    EXPECT_EQ(list.at(2).toLongLong(), std::numeric_limits<qlonglong>::min());
}

TEST(JsonReader, WriterOutputReadsBack)
{
    // These values survive the default options: 1.5 is exact in six digits, and -3 comes back as
    // the int it was.
    const QVariantMap original{{"a", QVariantList{1.5, -3, "x"}}, {"b", QVariantMap{{"c", false}}}};
    QVariant back;
    ASSERT_TRUE(Wire::readJson(write(original), back));
    EXPECT_EQ(back.toMap(), original);
}

TEST(JsonReader, RefusesMalformedAndDeepInput)
{
    struct Case
    {
        const char *name;
        // A QByteArray rather than a C string, so that the NUL case keeps its eighth byte; cut at
        // the NUL, it would be valid JSON.
        QByteArray text;
    };
    // The "too_deep" text has matching brackets, 65 of each, so depth is the only ground for
    // refusing it.
    const Case cases[] = {
        {"empty", ""},
        {"truncated", R"({"id":1,)"},
        {"trailing_garbage", R"({"id":1}x)"},
        {"two_values", "1 2"},
        {"bare_word", "nan"},
        // Non-finite words take no fraction or exponent.
        {"infinity_exponent", "-Infinitye64"},
        {"nan_fraction", "[NaN.5]"},
        {"invalid_utf8", "\"\xff\""},
        {"embedded_nul", QByteArray("{\"a\":1}\0", 8)},
        {"too_deep",
         QByteArray(Wire::kMaxJsonDepth + 1, '[') + QByteArray(Wire::kMaxJsonDepth + 1, ']')},
        // Far deeper than any stack would take by recursion.
        {"very_deep", QByteArray(1'000'000, '[')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QVariant value;
        QString error;
        EXPECT_FALSE(Wire::readJson(c.text, value, &error));
        EXPECT_FALSE(error.isEmpty());
    }
    QVariant value;
    // The counterpart of "too_deep": exactly 64 levels must pass, which fixes the limit from both
    // sides.
    EXPECT_TRUE(Wire::readJson(
        QByteArray(Wire::kMaxJsonDepth, '[') + QByteArray(Wire::kMaxJsonDepth, ']'), value))
        << "nesting up to the limit is accepted";
}

} // namespace
