#pragma once

// One QVariant <-> JSON text layer for the instrument link and the remote sessions. Both peers
// exchange compact JSON in which NaN, Infinity and -Infinity are allowed as bare words.

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstddef>

namespace Wire {

// Nesting deeper than this is refused by the reader and the writer alike.
constexpr int kMaxJsonDepth = 64;

enum class DoubleDigits
{
    // "%.6g", with ".0" appended when the text holds neither "." nor "e" (3.0, 12345.7, 1e+06).
    Six,
    // The fewest digits from six up that read back to the same double, with the same ".0" rule;
    // for settings that must reach the peer exactly (0.1 stays "0.1", 0.1234567 keeps 7 digits).
    RoundTrip,
};

struct JsonWriteOptions
{
    DoubleDigits digits = DoubleDigits::Six;
    // Object members in ascending order of their keys (UTF-16 code-unit order); otherwise in the
    // map's own order (QVariantMap is already sorted; QVariantHash is not).
    bool sortKeys = false;
};

// Writes value as compact JSON text (UTF-8). Understood: invalid QVariant (null), bool, the
// integer types, double and float, QString, QByteArray (taken as UTF-8 text), QVariantMap,
// QVariantHash, QVariantList and QStringList. Returns false, with a reason in *error when given,
// for any other type or for nesting deeper than kMaxJsonDepth; `out` is then unspecified.
bool writeJson(const QVariant &value, QByteArray &out, const JsonWriteOptions &options = {},
               QString *error = nullptr);

// Reads one JSON text (UTF-8, nothing but white space after it). Integers come out as int when
// they fit, else qlonglong, or qulonglong above the signed range; other numbers as double;
// objects as QVariantMap (a repeated key keeps its last value), arrays as QVariantList, null as
// an invalid QVariant. Parsing is iterative, so deep input cannot exhaust the stack; nesting deeper
// than kMaxJsonDepth, invalid UTF-8 and malformed text return false with a reason in *error.
bool readJson(const QByteArray &text, QVariant &value, QString *error = nullptr);

// The text of one double as the writer writes it; NaN, Infinity and -Infinity for non-finite
// values.
QByteArray formatJsonDouble(double value, DoubleDigits digits = DoubleDigits::Six);

// Appends a number's text as writeJson writes it, for messages written piece by piece.
void appendJsonDouble(QByteArray &out, double value, DoubleDigits digits = DoubleDigits::Six);
// Appends an array of numbers as writeJson writes a list of doubles.
void appendJsonNumbers(QByteArray &out, const double *values, std::size_t count,
                       DoubleDigits digits = DoubleDigits::Six);
// Appends a text as a JSON string, quoted and escaped as writeJson writes it; false (and nothing
// appended) where writeJson would fail on the text.
bool appendJsonString(QByteArray &out, const QString &text);

} // namespace Wire
