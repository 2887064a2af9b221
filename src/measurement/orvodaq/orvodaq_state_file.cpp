#include "measurement/orvodaq/orvodaq_state_file.h"

#include <QVariant>
#include <QVector>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <tuple>

namespace Spectrometer {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The bytes that end a run of plain text on a line: line ends, quotes, comments, the key's end and
// escapes.
bool isSpecial(char c)
{
    return c == '\n' || c == '\r' || c == '"' || c == ';' || c == '=' || c == '\\';
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return c - 'A' + 10;
}

struct Line
{
    int start = 0;
    int length = 0;
    int equals = -1; // the first "=" outside quotes; -1: none
};

// The next logical line from pos: leading blanks skipped, comment lines (";" first) passed over,
// a quoted text or an escaped line end carried on to the next line, a ";" outside quotes ending
// the line. False at the end of data.
bool nextLine(const QByteArray &data, int &pos, Line &line)
{
    const int size = data.size();
    bool quoted = false;
    line.equals = -1;
    int start = pos;
    while (start < size && isSpace(data.at(start))) {
        ++start;
    }
    int i = start;
    while (i < size) {
        const char c = data.at(i);
        ++i;
        if (!isSpecial(c)) {
            continue;
        }
        if (c == '=') {
            if (!quoted && line.equals == -1) {
                line.equals = i - 1;
            }
        } else if (c == '\n' || c == '\r') {
            if (i == start + 1) {
                ++start;
            } else if (!quoted) {
                --i;
                break;
            }
        } else if (c == '\\') {
            if (i < size) {
                const char escaped = data.at(i++);
                if (i < size) {
                    const char next = data.at(i);
                    if ((escaped == '\n' && next == '\r') || (escaped == '\r' && next == '\n')) {
                        ++i;
                    }
                }
            }
        } else if (c == '"') {
            quoted = !quoted;
        } else if (i == start + 1) { // ';' opening a comment line
            while (i < size && data.at(i) != '\n' && data.at(i) != '\r') {
                ++i;
            }
            while (i < size && isSpace(data.at(i))) {
                ++i;
            }
            start = i;
        } else if (!quoted) { // ';' after text: the rest of the line is a comment
            --i;
            break;
        }
    }
    pos = i;
    line.start = start;
    line.length = i - start;
    return line.length > 0;
}

// A key as the file spells it: "\" stands for "/", "%XX" and "%UXXXX" for any other character,
// each byte else one Latin-1 character.
QString unescapedKey(const QByteArray &data, int from, int to)
{
    QString result;
    result.reserve(to - from);
    int i = from;
    while (i < to) {
        const char c = data.at(i);
        if (c == '\\') {
            result += QLatin1Char('/');
            ++i;
            continue;
        }
        if (c != '%' || i == to - 1) {
            result += QLatin1Char(c);
            ++i;
            continue;
        }
        int first = i + 1;
        int digits = 2;
        if (data.at(first) == 'U') {
            ++first;
            digits = 4;
        }
        bool ok = false;
        const int code = first + digits > to ? 0 : data.mid(first, digits).toInt(&ok, 16);
        if (!ok) {
            result += QLatin1Char('%');
            ++i;
            continue;
        }
        result += QChar(static_cast<char16_t>(code & 0xFFFF));
        i = first + digits;
    }
    return result;
}

void escapeKey(const QString &key, QByteArray &out)
{
    for (int i = 0; i < key.size(); ++i) {
        const char16_t c = key.at(i).unicode();
        if (c == '/' && i + 1 == key.size()) {
            // "\" before the "=" would escape it: a key that ends in "/" (which only a hand edit
            // makes) ends in "%2F", which reads back the same.
            out += "%2F";
        } else if (c == '/') {
            out += '\\';
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-' || c == '.') {
            out += char(c);
        } else if (c <= 0xFF) {
            out += '%';
            out += kHexDigits[c / 16];
            out += kHexDigits[c % 16];
        } else {
            out += "%U";
            for (int shift = 12; shift >= 0; shift -= 4) {
                out += kHexDigits[(c >> shift) & 0xF];
            }
        }
    }
}

void chopTrailingBlanks(QString &text, int limit)
{
    int n = text.size();
    while (n > limit &&
           (text.at(n - 1) == QLatin1Char(' ') || text.at(n - 1) == QLatin1Char('\t'))) {
        --n;
    }
    text.truncate(n);
}

char16_t simpleEscape(char c, bool *known)
{
    *known = true;
    switch (c) {
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    case 'v':
        return '\v';
    case '"':
    case '?':
    case '\'':
    case '\\':
        return char16_t(c);
    default:
        *known = false;
        return 0;
    }
}

struct ParsedValue
{
    bool isList = false;
    QString text;
    QStringList list;
};

// The value of a line from `from` to `to`: blanks around it dropped unless quoted, escapes
// resolved, and a list where a "," stands outside quotes.
ParsedValue unescapedValue(const QByteArray &data, int from, int to, bool utf8)
{
    ParsedValue value;
    QString &text = value.text;
    bool inQuotes = false;
    bool quoted = false; // the current item was quoted somewhere
    int i = from;
    auto skipBlanks = [&] {
        while (i < to && (data.at(i) == ' ' || data.at(i) == '\t')) {
            ++i;
        }
    };
    skipBlanks();
    // Trailing blanks are dropped only after the last escape, quote or item start, and not at
    // all when the value ends in an unfinished escape.
    int chopLimit = text.size();
    bool chop = true;
    while (i < to) {
        const char c = data.at(i);
        if (c == '\\') {
            ++i;
            if (i >= to) {
                chop = false;
                break;
            }
            const char e = data.at(i++);
            bool known = false;
            const char16_t simple = simpleEscape(e, &known);
            if (known) {
                text += QChar(simple);
            } else if ((e == 'x' && i < to && isHexDigit(data.at(i))) || (e >= '0' && e <= '7')) {
                // Hexadecimal after "\x", octal after "\0" to "\7", as many digits as follow;
                // the character is the low 16 bits.
                const bool hex = e == 'x';
                std::uint32_t code = hex ? 0 : std::uint32_t(e - '0');
                while (i < to) {
                    const char d = data.at(i);
                    if (hex && isHexDigit(d)) {
                        code = code * 16 + std::uint32_t(hexValue(d));
                    } else if (!hex && d >= '0' && d <= '7') {
                        code = code * 8 + std::uint32_t(d - '0');
                    } else {
                        break;
                    }
                    ++i;
                }
                text += QChar(static_cast<char16_t>(code & 0xFFFF));
            } else if (e == '\n' || e == '\r') {
                // An escaped line end continues the value on the next line.
                if (i < to) {
                    const char next = data.at(i);
                    if ((next == '\n' || next == '\r') && next != e) {
                        ++i;
                    }
                }
            } else if (e == 'x' && i >= to) {
                chop = false;
                break;
            }
            // Any other escaped character is dropped.
            chopLimit = text.size();
            continue;
        }
        if (c == '"') {
            ++i;
            quoted = true;
            inQuotes = !inQuotes;
            if (!inQuotes) {
                skipBlanks();
                chopLimit = text.size();
            }
            continue;
        }
        if (c == ',' && !inQuotes) {
            if (!quoted) {
                chopTrailingBlanks(text, chopLimit);
            }
            value.isList = true;
            value.list.append(text);
            text.clear();
            quoted = false;
            ++i;
            skipBlanks();
            chopLimit = 0;
            continue;
        }
        int j = i + 1;
        while (j < to && data.at(j) != '\\' && data.at(j) != '"' && data.at(j) != ',') {
            ++j;
        }
        if (utf8) {
            text += QString::fromUtf8(data.constData() + i, j - i);
        } else {
            text += QString::fromLatin1(data.constData() + i, j - i);
        }
        i = j;
    }
    if (chop && !quoted) {
        chopTrailingBlanks(text, chopLimit);
    }
    if (value.isList) {
        value.list.append(text);
        text.clear();
    }
    return value;
}

// A value as QSettings writes it: control characters and, without UTF-8, every character past
// ASCII escaped; quoted when it holds ";", "," or "=" or starts or ends with a blank.
void escapeValue(const QString &text, bool utf8, QByteArray &out)
{
    const bool encode = utf8 && !text.startsWith(QLatin1String("@ByteArray(")) &&
                        !text.startsWith(QLatin1String("@Variant("));
    const int start = out.size();
    bool needsQuotes = false;
    bool escapeNextIfHex = false;
    for (int i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == ';' || c == ',' || c == '=') {
            needsQuotes = true;
        }
        // After a numeric escape a hexadecimal digit would be read as part of it.
        if (escapeNextIfHex && c < 0x80 && isHexDigit(char(c))) {
            out += "\\x" + QByteArray::number(uint(c), 16);
            continue;
        }
        escapeNextIfHex = false;
        switch (c) {
        case '\0':
            out += "\\0";
            escapeNextIfHex = true;
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        case '"':
        case '\\':
            out += '\\';
            out += char(c);
            break;
        default:
            if (c <= 0x1F || (c >= 0x7F && !encode)) {
                out += "\\x" + QByteArray::number(uint(c), 16);
                escapeNextIfHex = true;
            } else if (encode && c >= 0x7F) {
                // A character beyond 16 bits is encoded whole, from both of its halves; half of
                // one alone has no UTF-8, and a byte-order mark would be dropped where a run of
                // text starts: both are escaped.
                const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() &&
                                  text.at(i + 1).isLowSurrogate();
                if ((QChar::isSurrogate(c) && !pair) || c == 0xFEFF) {
                    out += "\\x" + QByteArray::number(uint(c), 16);
                    escapeNextIfHex = true;
                } else {
                    out += text.mid(i, pair ? 2 : 1).toUtf8();
                    i += pair ? 1 : 0;
                }
            } else {
                out += char(c);
            }
        }
    }
    if (needsQuotes ||
        (start < out.size() && (out.at(start) == ' ' || out.at(out.size() - 1) == ' '))) {
        out.insert(start, '"');
        out += '"';
    }
}

struct StoredText
{
    bool isText = true;
    bool isBytes = false;
    QString text;
};

// A value as QSettings takes it: "@" opens a stored form, of which "@@" stands for an "@" of the
// text and "@String(...)" and "@ByteArray(...)" for a text; the others (a variant, a rectangle,
// "@Invalid()", ...) are no text.
StoredText storedText(const QString &raw)
{
    StoredText stored;
    stored.text = raw;
    if (!raw.startsWith(QLatin1Char('@'))) {
        return stored;
    }
    if (raw.endsWith(QLatin1Char(')'))) {
        if (raw.startsWith(QLatin1String("@String("))) {
            stored.text = raw.mid(8, raw.size() - 9);
            return stored;
        }
        if (raw.startsWith(QLatin1String("@ByteArray("))) {
            stored.text = raw.mid(11, raw.size() - 12);
            stored.isBytes = true;
            return stored;
        }
    }
    if (raw.startsWith(QLatin1String("@@"))) {
        stored.text = raw.mid(1);
        return stored;
    }
    stored.isText = false;
    return stored;
}

} // namespace

QString OrvoDaqStateFile::normalizedKey(const QString &key)
{
    return key.split(QLatin1Char('/'), Qt::SkipEmptyParts).join(QLatin1Char('/'));
}

OrvoDaqStateFile OrvoDaqStateFile::parse(const QByteArray &bytes)
{
    OrvoDaqStateFile file;
    int pos = 0;
    if (bytes.startsWith("\xEF\xBB\xBF")) {
        file.m_utf8 = true;
        pos = 3;
    }

    // First the sections, each a name ("" for [General], else "name/") with its lines gathered
    // from every place it appears; a section keeps the place where it first appears.
    QMap<QString, QByteArray> sections;
    // The byte-order mark belongs to no section (QSettings reads it into the first line, which
    // then holds no setting or names another key).
    QString current;
    int currentStart = pos;
    auto flush = [&](int end) {
        QByteArray &data = sections[current];
        if (!data.isEmpty()) {
            data.append('\n');
        }
        data += bytes.mid(currentStart, end - currentStart);
    };
    Line line;
    while (nextLine(bytes, pos, line)) {
        if (bytes.at(line.start) == '[') {
            flush(line.start);
            // Looked for within the line only: a file of lines "[" would else be searched to its
            // end once per line.
            const char *begin = bytes.constData() + line.start;
            const auto *found =
                static_cast<const char *>(std::memchr(begin, ']', std::size_t(line.length)));
            const int close = found ? line.start + int(found - begin) : -1;
            QByteArray name;
            if (close == -1) {
                ++file.m_damagedLines;
                name = bytes.mid(line.start + 1, line.length - 1);
            } else {
                name = bytes.mid(line.start + 1, close - line.start - 1);
            }
            name = name.trimmed();
            if (name.compare("general", Qt::CaseInsensitive) == 0) {
                current.clear();
            } else {
                // "[%General]" names a section called "General", apart from [General].
                current = name.compare("%general", Qt::CaseInsensitive) == 0
                              ? QString::fromLatin1(name.mid(1))
                              : unescapedKey(name, 0, name.size());
                current += QLatin1Char('/');
            }
            currentStart = pos;
        }
    }
    flush(bytes.size());

    // Then the keys of each section, in the order of the sections' names.
    for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
        const QByteArray &data = it.value();
        int at = 0;
        while (nextLine(data, at, line)) {
            if (line.equals == -1) {
                if (data.at(line.start) != ';') {
                    ++file.m_damagedLines;
                }
                continue;
            }
            int keyEnd = line.equals;
            while (keyEnd > line.start &&
                   (data.at(keyEnd - 1) == ' ' || data.at(keyEnd - 1) == '\t')) {
                --keyEnd;
            }
            // A key read with a leading "/" would be written back into [General] without it,
            // beside a key of that name: it is read without it.
            QString key = it.key() + unescapedKey(data, line.start, keyEnd);
            int slashes = 0;
            while (slashes < key.size() && key.at(slashes) == QLatin1Char('/')) {
                ++slashes;
            }
            key.remove(0, slashes);
            ParsedValue parsed =
                unescapedValue(data, line.equals + 1, line.start + line.length, file.m_utf8);
            Value value;
            value.isList = parsed.isList;
            value.text = std::move(parsed.text);
            value.list = std::move(parsed.list);
            // A key read twice keeps its last value.
            file.m_values.insert(key, std::move(value));
        }
    }
    return file;
}

std::optional<QString> OrvoDaqStateFile::text(const QString &key) const
{
    const auto it = m_values.constFind(normalizedKey(key));
    if (it == m_values.cend()) {
        return std::nullopt;
    }
    if (it->isList) {
        return it->list.join(QStringLiteral(", "));
    }
    const StoredText stored = storedText(it->text);
    return stored.isText ? stored.text : it->text;
}

std::optional<double> OrvoDaqStateFile::number(const QString &key) const
{
    const auto it = m_values.constFind(normalizedKey(key));
    if (it == m_values.cend() || it->isList) {
        return std::nullopt;
    }
    const StoredText stored = storedText(it->text);
    if (!stored.isText) {
        return std::nullopt;
    }
    bool ok = false;
    const double number =
        stored.isBytes ? stored.text.toLatin1().toDouble(&ok) : stored.text.toDouble(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return number;
}

void OrvoDaqStateFile::setNumber(const QString &key, double value)
{
    Value stored;
    // As QVariant writes a double: the shortest text that reads back the same.
    stored.text = QVariant(value).toString();
    m_values.insert(normalizedKey(key), std::move(stored));
}

QByteArray OrvoDaqStateFile::toBytes() const
{
    // Keys with a "/" go to the section named by what stands before the first one, the rest to
    // [General]; sections and their keys in the order of their names.
    QMap<QString, QVector<std::pair<QString, const Value *>>> sections;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        const QString &key = it.key();
        const int slash = key.indexOf(QLatin1Char('/'));
        sections[slash == -1 ? QString() : key.left(slash)].append(
            {slash == -1 ? key : key.mid(slash + 1), &*it});
    }

    // The byte-order mark of a file read as UTF-8 stays, so that it is read as UTF-8 again.
    QByteArray out = m_utf8 ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    for (auto section = sections.cbegin(); section != sections.cend(); ++section) {
        QByteArray header;
        escapeKey(section.key(), header);
        if (header.isEmpty()) {
            header = "[General]";
        } else if (header.compare("general", Qt::CaseInsensitive) == 0) {
            // Apart from [General], which holds the keys without a section.
            header = "[%" + header + ']';
        } else {
            header = '[' + header + ']';
        }
        if (section != sections.cbegin()) {
            out += '\n';
        }
        out += header;
        out += '\n';
        for (const auto &[name, value] : *section) {
            escapeKey(name, out);
            out += '=';
            if (value->isList) {
                for (int i = 0; i < value->list.size(); ++i) {
                    if (i != 0) {
                        out += ", ";
                    }
                    escapeValue(value->list.at(i), m_utf8, out);
                }
            } else {
                escapeValue(value->text, m_utf8, out);
            }
            out += '\n';
        }
    }
    return out;
}

} // namespace Spectrometer
