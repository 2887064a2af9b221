#include "wire/json.h"

#include "toval/six_digit_text.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <QStringList>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <limits>
#include <vector>

namespace Wire {

namespace {

// Room for the longest text: "-" and 17 digits, ".", "e-308" and ".0" fit easily.
using NumberBuffer = std::array<char, 48>;
std::size_t formatDouble(double value, DoubleDigits digits, NumberBuffer &buffer);
std::size_t formatDoubleAt(double value, DoubleDigits digits, char *first);

using JsonWriter =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      rapidjson::CrtAllocator,
                      rapidjson::kWriteNanAndInfFlag | rapidjson::kWriteValidateEncodingFlag>;

class VariantWriter
{
public:
    VariantWriter(JsonWriter &writer, const JsonWriteOptions &options)
        : m_writer(writer), m_options(options)
    {
    }

    // Recursion is bounded by kMaxJsonDepth.
    bool write(const QVariant &value, int depth)
    {
        switch (static_cast<QMetaType::Type>(value.userType())) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            return m_writer.Null();
        case QMetaType::Bool:
            return m_writer.Bool(value.toBool());
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::Long:
        case QMetaType::LongLong:
            return m_writer.Int64(value.toLongLong());
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            return m_writer.Uint64(value.toULongLong());
        case QMetaType::Double:
        case QMetaType::Float: {
            NumberBuffer text;
            const std::size_t size = formatDouble(value.toDouble(), m_options.digits, text);
            return m_writer.RawValue(text.data(), size, rapidjson::kNumberType);
        }
        case QMetaType::QString:
            return writeString(value.toString());
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            return m_writer.String(bytes.constData(),
                                   static_cast<rapidjson::SizeType>(bytes.size()));
        }
        case QMetaType::QVariantMap:
            return writeObject(value.toMap(), depth);
        case QMetaType::QVariantHash: {
            const QVariantHash hash = value.toHash();
            QVariantMap map;
            for (auto it = hash.begin(); it != hash.end(); ++it) {
                map.insert(it.key(), it.value());
            }
            return writeObject(map, depth);
        }
        case QMetaType::QVariantList:
            return writeArray(value.toList(), depth);
        case QMetaType::QStringList:
            return writeArray(QVariant(value.toStringList()).toList(), depth);
        default:
            m_error = QStringLiteral("Cannot write a value of type %1 as JSON")
                          .arg(QString::fromLatin1(value.typeName()));
            return false;
        }
    }

    const QString &error() const { return m_error; }

private:
    bool writeString(const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        return m_writer.String(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()));
    }

    bool enter(int depth)
    {
        if (depth >= kMaxJsonDepth) {
            m_error = QStringLiteral("JSON nesting deeper than %1").arg(kMaxJsonDepth);
            return false;
        }
        return true;
    }

    // QVariantMap iterates in QString order, which is UTF-16 code-unit order, so sortKeys needs
    // no extra work once a hash has been turned into a map.
    bool writeObject(const QVariantMap &map, int depth)
    {
        if (!enter(depth) || !m_writer.StartObject()) {
            return false;
        }
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (!writeString(it.key()) || !write(it.value(), depth + 1)) {
                return false;
            }
        }
        return m_writer.EndObject();
    }

    bool writeArray(const QVariantList &list, int depth)
    {
        if (!enter(depth) || !m_writer.StartArray()) {
            return false;
        }
        for (const QVariant &item : list) {
            if (!write(item, depth + 1)) {
                return false;
            }
        }
        return m_writer.EndArray();
    }

    JsonWriter &m_writer;
    const JsonWriteOptions &m_options;
    QString m_error;
};

// Builds the QVariant tree from the parser's events on an explicit stack.
// The double of a JSON number text, correctly rounded, whatever the process's locale.
double cNumber(const std::string &text)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, cLocale);
}

class VariantBuilder
{
public:
    bool Null() { return add(QVariant()); }
    bool Bool(bool b) { return add(b); }
    bool Int(int i) { return add(i); }
    bool Uint(unsigned u)
    {
        return u <= static_cast<unsigned>(std::numeric_limits<int>::max())
                   ? add(static_cast<int>(u))
                   : add(static_cast<qlonglong>(u));
    }
    bool Int64(int64_t i) { return add(static_cast<qlonglong>(i)); }
    bool Uint64(uint64_t u)
    {
        if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
            return add(static_cast<int>(u));
        }
        return u <= static_cast<uint64_t>(std::numeric_limits<qlonglong>::max())
                   ? add(static_cast<qlonglong>(u))
                   : add(static_cast<qulonglong>(u));
    }
    bool Double(double d) { return add(d); }
    // Numbers arrive as their text (the reader runs with kParseNumbersAsStringsFlag) and are
    // converted here: rapidjson's own conversion accepts "Infinity" with a fraction or exponent
    // ("-Infinitye64") and then reads before its buffer, and counts the leading zeros of a zero
    // significand ("0e308"). Integers keep the kinds documented in the header; doubles are
    // rounded correctly by the C library in the "C" locale.
    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        const std::string number(text, length);
        const bool minus = !number.empty() && number.front() == '-';
        const std::string_view body = std::string_view(number).substr(minus ? 1 : 0);
        if (body == "NaN") {
            return add(std::numeric_limits<double>::quiet_NaN());
        }
        if (body == "Infinity" || body == "Inf") {
            return add(minus ? -std::numeric_limits<double>::infinity()
                             : std::numeric_limits<double>::infinity());
        }
        if (body.find_first_of("NaIify") != std::string_view::npos) {
            badNumber = QString::fromStdString(number);
            return false;
        }
        if (body.find_first_of(".eE") == std::string_view::npos) {
            const char *first = number.data();
            const char *last = first + number.size();
            if (minus) {
                std::int64_t i = 0;
                if (std::from_chars(first, last, i).ec == std::errc()) {
                    return i >= std::numeric_limits<int>::min() ? add(static_cast<int>(i))
                                                                : add(static_cast<qlonglong>(i));
                }
            } else {
                std::uint64_t u = 0;
                if (std::from_chars(first, last, u).ec == std::errc()) {
                    return Uint64(u);
                }
            }
            // Beyond 64 bits no integer type holds it: the nearest double, as for a number
            // with a fraction.
        }
        return add(cNumber(number));
    }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        return add(QString::fromUtf8(text, static_cast<int>(length)));
    }
    bool StartObject() { return open(true); }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        m_stack.back().key = QString::fromUtf8(text, static_cast<int>(length));
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(QVariant(m_stack.back().map)); }
    bool StartArray() { return open(false); }
    bool EndArray(rapidjson::SizeType) { return close(QVariant(m_stack.back().list)); }

    QVariant result;
    bool tooDeep = false;
    QString badNumber; // set when a number text was refused

private:
    struct Level
    {
        bool isObject = false;
        QVariantMap map;
        QVariantList list;
        QString key;
    };

    bool add(QVariant value)
    {
        if (m_stack.empty()) {
            result = std::move(value);
        } else if (m_stack.back().isObject) {
            m_stack.back().map.insert(m_stack.back().key, std::move(value));
        } else {
            m_stack.back().list.append(std::move(value));
        }
        return true;
    }

    bool open(bool isObject)
    {
        if (static_cast<int>(m_stack.size()) >= kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        m_stack.emplace_back();
        m_stack.back().isObject = isObject;
        return true;
    }

    bool close(QVariant value)
    {
        m_stack.pop_back();
        return add(std::move(value));
    }

    std::vector<Level> m_stack;
};

// The "%.6g" text of a finite value from about 1e-289 to 1e289 in magnitude on the short path;
// 0 where it leaves the value to std::to_chars (see SixDigitText::write). Writes at most 16
// bytes.
std::size_t formatSixDigits(double value, char *out)
{
    char *const end = SixDigitText::write(out, value, SixDigitText::tables());
    return end ? std::size_t(end - out) : 0;
}

// Writes the text of `value` into the buffer and returns its length. std::to_chars with the
// general format writes exactly what printf's "%.<precision>g" writes, without the locale, the
// heap or a format string to parse; six digits take the short path above first, several times
// faster: pushes write thousands of numbers a second.
std::size_t formatDouble(double value, DoubleDigits digits, NumberBuffer &buffer)
{
    return formatDoubleAt(value, digits, buffer.data());
}

// As formatDouble, into the NumberBuffer's size of room at `first`.
std::size_t formatDoubleAt(double value, DoubleDigits digits, char *const first)
{
    const auto copy = [&](std::string_view text) {
        std::copy(text.begin(), text.end(), first);
        return text.size();
    };
    if (std::isnan(value)) {
        return copy("NaN");
    }
    if (std::isinf(value)) {
        return copy(value > 0 ? "Infinity" : "-Infinity");
    }
    char *const last = first + std::tuple_size_v<NumberBuffer> - 2; // room for ".0"
    const std::size_t shortSize = formatSixDigits(value, first);
    char *end = first + shortSize;
    if (shortSize == 0) {
        end = std::to_chars(first, last, value, std::chars_format::general, 6).ptr;
    }
    if (digits == DoubleDigits::RoundTrip) {
        for (int precision = 7; precision <= 17; ++precision) {
            double back = 0.0;
            std::from_chars(first, end, back);
            if (back == value) {
                break;
            }
            end = std::to_chars(first, last, value, std::chars_format::general, precision).ptr;
        }
    }
    if (std::find_if(first, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        *end++ = '.';
        *end++ = '0';
    }
    return std::size_t(end - first);
}

} // namespace

QByteArray formatJsonDouble(double value, DoubleDigits digits)
{
    NumberBuffer buffer;
    const std::size_t size = formatDouble(value, digits, buffer);
    return QByteArray(buffer.data(), int(size));
}

void appendJsonDouble(QByteArray &out, double value, DoubleDigits digits)
{
    NumberBuffer buffer;
    const std::size_t size = formatDouble(value, digits, buffer);
    out.append(buffer.data(), int(size));
}

void appendJsonNumbers(QByteArray &out, const double *values, std::size_t count,
                       DoubleDigits digits)
{
    const int begin = out.size();
    // The brackets, and each number's longest text with its comma.
    const std::size_t room = 2 + count * (std::tuple_size_v<NumberBuffer> + 1);
    out.resize(begin + int(room));
    char *next = out.data() + begin;
    *next++ = '[';
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            *next++ = ',';
        }
        next += formatDoubleAt(values[i], digits, next);
    }
    *next++ = ']';
    out.resize(int(next - out.constData()));
}

bool appendJsonString(QByteArray &out, const QString &text)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    const QByteArray utf8 = text.toUtf8();
    if (!writer.String(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()))) {
        return false;
    }
    out.append(buffer.GetString(), static_cast<int>(buffer.GetSize()));
    return true;
}

bool writeJson(const QVariant &value, QByteArray &out, const JsonWriteOptions &options,
               QString *error)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    VariantWriter variantWriter(writer, options);
    if (!variantWriter.write(value, 0)) {
        if (error) {
            *error = variantWriter.error().isEmpty() ? QStringLiteral("Cannot write JSON")
                                                     : variantWriter.error();
        }
        return false;
    }
    out = QByteArray(buffer.GetString(), static_cast<int>(buffer.GetSize()));
    return true;
}

bool readJson(const QByteArray &text, QVariant &value, QString *error)
{
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                                rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag;
    VariantBuilder builder;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.constData(), static_cast<size_t>(text.size()));
    const rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, builder);
    if (!ok) {
        if (error) {
            *error = builder.tooDeep
                         ? QStringLiteral("JSON nesting deeper than %1").arg(kMaxJsonDepth)
                     : !builder.badNumber.isNull()
                         ? QStringLiteral("Invalid number '%1' (at byte %2)")
                               .arg(builder.badNumber.left(40))
                               .arg(ok.Offset())
                         : QStringLiteral("%1 (at byte %2)")
                               .arg(QString::fromUtf8(rapidjson::GetParseError_En(ok.Code())))
                               .arg(ok.Offset());
        }
        return false;
    }
    // The stream reads a NUL byte as its end; whatever follows one is not part of a valid text.
    if (stream.Tell() != static_cast<size_t>(text.size())) {
        if (error) {
            *error = QStringLiteral(
                         "The document root must not be followed by other values. (at byte %1)")
                         .arg(stream.Tell());
        }
        return false;
    }
    value = std::move(builder.result);
    return true;
}

} // namespace Wire
