/*
 * Turns YAML text into QVariant trees and back, on top of libyaml's event interface. For reading,
 * Parser pulls one event at a time and convert() recurses through them, building lists, maps and
 * typed scalars; faults leave as exceptions. For writing, Emitter walks the QVariant and sends
 * events in the order libyaml demands. Both directions share classify(): the reader types plain
 * scalars with it, and the writer quotes a string that it would take for something else, so the
 * patterns and the number formatting must change together. An input or output has to be attached
 * through get() before readAll() or write() runs.
 */
#include "toval/yaml.h"

#include "toval/folder_listing.h"
#include "toval/regular_file.h"

#include <yaml.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIODevice>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace Toval {

namespace {

// ---- Plain-scalar classification -----------------------------------------------------------

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Walks a NUL-terminated text; every matcher consumes what it accepts.
struct Cursor
{
    // The terminating NUL matches no digit, sign or blank, so the matchers stop there by
    // themselves without a length check.
    const char *p;

    bool atEnd() const { return *p == '\0'; }
    bool eat(char c)
    {
        if (*p == c) {
            ++p;
            return true;
        }
        return false;
    }
    bool eatSign() { return eat('+') || eat('-'); }
    int digits()
    {
        int n = 0;
        while (isDigit(*p)) {
            ++p;
            ++n;
        }
        return n;
    }
    // On failure the digits already accepted stay consumed, so a caller that wants to try another
    // pattern needs a fresh or copied cursor.
    bool exactDigits(int n)
    {
        for (int i = 0; i < n; ++i) {
            if (!isDigit(*p)) {
                return false;
            }
            ++p;
        }
        return true;
    }
    int blanks()
    {
        int n = 0;
        while (*p == ' ' || *p == '\t') {
            ++p;
            ++n;
        }
        return n;
    }
};

bool isOneOf(const char *text, std::initializer_list<const char *> words)
{
    return std::any_of(words.begin(), words.end(),
                       [text](const char *w) { return std::strcmp(text, w) == 0; });
}

// Takes an optional sign, a lower-case "0x" and at least one hexadecimal digit: "-0x1F" matches,
// while "0x" and "0X1F" do not and end up as strings.
bool matchHex(const char *text)
{
    Cursor c{text};
    c.eatSign();
    if (!c.eat('0') || !c.eat('x') || !isHexDigit(*c.p)) {
        return false;
    }
    while (isHexDigit(*c.p)) {
        ++c.p;
    }
    return c.atEnd();
}

// The leading zero must be followed by at least one octal digit. "010" matches; a lone "0" is left
// to matchInt(), and "08" matches neither of the two and stays a string.
bool matchOctal(const char *text)
{
    Cursor c{text};
    c.eatSign();
    if (!c.eat('0')) {
        return false;
    }
    int n = 0;
    while (*c.p >= '0' && *c.p <= '7') {
        ++c.p;
        ++n;
    }
    return n > 0 && c.atEnd();
}

// Sign, digits, then one or more ":" groups of 0-59 in one or two digits.
bool eatBase60(Cursor &c)
{
    c.eatSign();
    if (c.digits() == 0) {
        return false;
    }
    int groups = 0;
    while (c.eat(':')) {
        if (!isDigit(*c.p)) {
            return false;
        }
        // Two digits are taken only when the first is 0-5. In "1:30" the group is 30; in "1:75"
        // only the 7 is consumed, and the 5 left over makes the caller's end test fail. Looking at
        // p[1] stays within the text because *p is a digit here, not the NUL.
        if (*c.p <= '5' && isDigit(c.p[1])) {
            c.p += 2;
        } else {
            c.p += 1;
        }
        ++groups;
    }
    return groups > 0;
}

bool matchInt(const char *text)
{
    Cursor c{text};
    c.eatSign();
    // A leading zero is allowed only as the whole number, so "0" and "-0" are integers but "09" is
    // not.
    if (c.eat('0')) {
        return c.atEnd();
    }
    return c.digits() > 0 && c.atEnd();
}

// The point and a digit before it are required, digits after it are not: "1." and "1.5" pass, ".5"
// and "15" do not. What follows, such as an exponent, is left for the caller.
bool eatFloat(Cursor &c)
{
    c.eatSign();
    if (c.digits() == 0 || !c.eat('.')) {
        return false;
    }
    c.digits();
    return true;
}

bool matchInfinityWord(const char *text)
{
    return isOneOf(text, {".inf", ".Inf", ".INF"});
}

// Checks the digit counts only, not the ranges: "2024-99-99" counts as a date too. The reader
// hands dates on as text, so no calendar value is computed from it.
bool eatDate(Cursor &c)
{
    return c.exactDigits(4) && c.eat('-') && c.exactDigits(2) && c.eat('-') && c.exactDigits(2);
}

bool eatTime(Cursor &c)
{
    if (!(c.exactDigits(2) && c.eat(':') && c.exactDigits(2) && c.eat(':') && c.exactDigits(2))) {
        return false;
    }
    if (c.eat('.')) {
        c.digits();
    }
    return true;
}

// Accepts "Z", "+01" or "+01:30". Minutes without the colon, as in "+0130", are left unread, so
// the caller's end test turns them down.
bool eatZone(Cursor &c)
{
    if (c.eat('Z')) {
        return true;
    }
    if (!c.eatSign() || !c.exactDigits(2)) {
        return false;
    }
    return !c.eat(':') || c.exactDigits(2);
}

// Finds the kind of a plain scalar by trying the patterns in turn; the first one that covers the
// whole text wins, and a text that none covers is a string. A matcher may move its cursor before
// it fails, so each pattern group starts with a new one.
int classify(const char *text)
{
    // The patterns consist of printable ASCII only, so a DEL or any byte of a multi-byte UTF-8
    // character already settles that this is a string.
    for (const char *p = text; *p; ++p) {
        if (static_cast<unsigned char>(*p) >= 127) {
            return kYamlString;
        }
    }
    // The words match exactly in the listed spellings, so "nULL" is a string. The empty text is
    // null, which is how a key without a value comes out.
    if (isOneOf(text, {"", "~", "null", "Null", "NULL"})) {
        return kYamlNull;
    }
    if (isOneOf(text, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) {
        return kYamlTrue;
    }
    if (isOneOf(text, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})) {
        return kYamlFalse;
    }
    if (matchHex(text)) {
        return kYamlHex;
    }
    if (matchOctal(text)) {
        return kYamlOctal;
    }
    {
        Cursor c{text};
        if (eatBase60(c)) {
            if (c.atEnd()) {
                return kYamlBase60Int;
            }
            // The base 60 groups end at the point, so "1:30.5" gets here with ".5" left. If
            // anything but digits follows, the text falls through to the later patterns.
            if (c.eat('.')) {
                c.digits();
                if (c.atEnd()) {
                    return kYamlBase60Float;
                }
            }
        }
    }
    if (matchInt(text)) {
        return kYamlInt;
    }
    {
        Cursor c{text};
        if (eatFloat(c)) {
            if (c.atEnd()) {
                return kYamlFloat;
            }
            // The exponent needs its sign, and eatFloat() has already demanded the point. "1.5e+3"
            // is a float, while "1.5e3" and "1e+3" stay strings; withPoint() writes numbers to
            // suit this.
            if ((c.eat('e') || c.eat('E')) && c.eatSign() && c.digits() > 0 && c.atEnd()) {
                return kYamlFloatExp;
            }
        }
    }
    if (matchInfinityWord(text) || (text[0] == '+' && matchInfinityWord(text + 1))) {
        return kYamlPosInf;
    }
    if (text[0] == '-' && matchInfinityWord(text + 1)) {
        return kYamlNegInf;
    }
    if (isOneOf(text, {".nan", ".NaN", ".NAN"})) {
        return kYamlNaN;
    }
    {
        Cursor c{text};
        if (eatDate(c)) {
            if (c.atEnd()) {
                return kYamlDate;
            }
            // The "T" form is tried on a copy, so that c still stands right after the date when
            // the spaced form is tried next.
            Cursor t = c;
            if ((t.eat('T') || t.eat('t')) && eatTime(t) && eatZone(t) && t.atEnd()) {
                return kYamlTimestamp;
            }
            // Blanks are needed on both sides of the time and the zone is not optional:
            // "2024-03-05 07:08:09 +01:00" matches, but without the zone the text is an ordinary
            // string.
            if (c.blanks() > 0 && eatTime(c) && c.blanks() > 0 && eatZone(c) && c.atEnd()) {
                return kYamlSpacedTimestamp;
            }
        }
    }
    if (std::strcmp(text, "=") == 0) {
        return kYamlValue;
    }
    if (std::strcmp(text, "<<") == 0) {
        return kYamlMerge;
    }
    return kYamlString;
}

// int when it fits, qlonglong when only 64 bits hold it, the text itself beyond that (never a
// silent 0).
QVariant integerValue(const char *text, int base)
{
    Cursor c{text};
    // The sign has to be noted before eatSign() steps over it, as the digits are converted as an
    // unsigned magnitude.
    const bool negative = *c.p == '-';
    c.eatSign();
    if (base == 16) {
        c.p += 2; // "0x"
    }
    bool ok = false;
    const qulonglong magnitude =
        QByteArray::fromRawData(c.p, int(std::strlen(c.p))).toULongLong(&ok, base);
    // The negative range reaches one further than the positive one: a magnitude of
    // 9223372036854775808 is accepted after a minus sign, and becomes the text without one.
    const qulonglong limit = negative ? qulonglong(std::numeric_limits<qlonglong>::max()) + 1
                                      : qulonglong(std::numeric_limits<qlonglong>::max());
    if (!ok || magnitude > limit) {
        return QString::fromUtf8(text);
    }
    // Negating while still unsigned avoids signed overflow for the smallest 64-bit value, whose
    // magnitude has no positive qlonglong.
    const qlonglong v = negative ? qlonglong(0 - magnitude) : qlonglong(magnitude);
    if (v >= INT_MIN && v <= INT_MAX) {
        return int(v);
    }
    return v;
}

// The pattern guarantees the syntax, so a reported failure only means out of range: the
// overflow to infinity or the underflow to zero is kept, as IEEE arithmetic would give it.
QVariant floatValue(const char *text)
{
    return QByteArray::fromRawData(text, int(std::strlen(text))).toDouble();
}

// ---- Reading ---------------------------------------------------------------------------------

struct Event
{
    yaml_event_t e{};
    // Set only after yaml_parser_parse() has filled the event; the destructor leaves an event
    // alone that was never filled.
    bool valid = false;

    Event() = default;
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;
    ~Event()
    {
        if (valid) {
            yaml_event_delete(&e);
        }
    }
};

// A converted subtree with its size, which aliases need for their limits. For [1, [2, 3]] the
// inner list has 3 nodes and height 1, so the outer one has 1 + 1 + 3 = 5 nodes and height 2.
struct Converted
{
    QVariant value;
    qint64 nodes = 1; // nodes of the tree, aliases counted by what they copy in
    int height = 0;   // collection levels, 0 for a scalar
};

// libyaml counts lines and columns from zero, people from one.
QString at(const yaml_mark_t &mark)
{
    return QStringLiteral("at line %1, column %2").arg(mark.line + 1).arg(mark.column + 1);
}

QString text(const char *s)
{
    return QString::fromUtf8(s ? s : "");
}

class Parser
{
public:
    explicit Parser(const QString &sourceName) : m_sourceName(sourceName)
    {
        // A throw from the constructor means the destructor does not run, so yaml_parser_delete()
        // is called only on a parser that was initialized.
        if (!yaml_parser_initialize(&m_parser)) {
            throw YamlError(QStringLiteral("Could not initialize the parser object"));
        }
    }
    ~Parser() { yaml_parser_delete(&m_parser); }
    Parser(const Parser &) = delete;
    Parser &operator=(const Parser &) = delete;

    yaml_parser_t *get() { return &m_parser; }

    // Runs through the whole stream and returns one value per document. convert() consumes a root
    // node up to its closing event, so the next event seen here is the document's end. An empty
    // stream gives an empty list.
    QVariantList readAll()
    {
        QVariantList documents;
        for (;;) {
            Event event;
            next(event);
            switch (event.e.type) {
            case YAML_STREAM_START_EVENT:
            case YAML_DOCUMENT_END_EVENT:
                break;
            case YAML_DOCUMENT_START_EVENT: {
                Event node;
                // The event after a document start is the root node; its depth of 1 is the first
                // level that checkDepth() counts.
                next(node);
                documents.append(convert(node.e, 1).value);
                break;
            }
            case YAML_STREAM_END_EVENT:
                return documents;
            default:
                fail(QStringLiteral("Internal error %1").arg(at(event.e.start_mark)));
            }
        }
    }

private:
    struct Anchor
    {
        QVariant value;
        qint64 nodes = 1;
        int height = 0;
    };

    [[noreturn]] void fail(const QString &message) const { throw YamlError(message, m_sourceName); }

    // Gets the next event or throws with libyaml's own message. Callers can therefore use the
    // event without a test of their own.
    void next(Event &event)
    {
        if (!yaml_parser_parse(&m_parser, &event.e)) {
            fail(libyamlMessage());
        }
        event.valid = true;
    }

    QString libyamlMessage() const
    {
        const yaml_parser_t &p = m_parser;
        const auto lineCol = [](const yaml_mark_t &m) {
            return QStringLiteral("line %1, column %2").arg(m.line + 1).arg(m.column + 1);
        };
        switch (p.error) {
        case YAML_MEMORY_ERROR:
            return QStringLiteral("Memory error: Not enough memory for parsing");
        case YAML_READER_ERROR:
            // A problem value of -1 stands for no offending value; otherwise it is shown in
            // hexadecimal.
            if (p.problem_value != -1) {
                return QStringLiteral("Reader error: %1: #%2 at %3")
                    .arg(text(p.problem))
                    .arg(p.problem_value, 0, 16)
                    .arg(p.problem_offset);
            }
            return QStringLiteral("Reader error: %1 at %2")
                .arg(text(p.problem))
                .arg(p.problem_offset);
        case YAML_SCANNER_ERROR:
        case YAML_PARSER_ERROR: {
            const QString kind = p.error == YAML_SCANNER_ERROR ? QStringLiteral("Scanner error")
                                                               : QStringLiteral("parser error");
            if (p.context) {
                return QStringLiteral("%1: %2 at %3; %4 at %5")
                    .arg(kind, text(p.context), lineCol(p.context_mark), text(p.problem),
                         lineCol(p.problem_mark));
            }
            return QStringLiteral("%1: %2 at %3")
                .arg(kind, text(p.problem), lineCol(p.problem_mark));
        }
        default:
            return QStringLiteral("Internal error");
        }
    }

    // Called only once a node is complete, so an alias inside its own anchored collection does not
    // find that collection, and the tree cannot contain itself. An anchor name used again replaces
    // the earlier entry for the aliases that follow.
    void remember(const yaml_char_t *anchor, const Converted &c)
    {
        if (anchor) {
            m_anchors.insert(QString::fromUtf8(reinterpret_cast<const char *>(anchor)),
                             Anchor{c.value, c.nodes, c.height});
        }
    }

    // Runs before a collection's children are read, which also bounds the recursion of convert().
    // A depth equal to the limit still passes.
    void checkDepth(int depth, const yaml_mark_t &mark) const
    {
        if (depth > YamlReader::kMaxDepth) {
            fail(QStringLiteral("Nesting deeper than %1 levels %2")
                     .arg(YamlReader::kMaxDepth)
                     .arg(at(mark)));
        }
    }

    QVariant scalar(const yaml_event_t &e) const
    {
        const auto &s = e.data.scalar;
        const char *value = reinterpret_cast<const char *>(s.value);
        // True for a quoted or block scalar without a tag: "12" in quotes stays text and is not
        // classified. The length is used because an escape in double quotes can put a NUL inside
        // the text.
        if (s.quoted_implicit) {
            return QString::fromUtf8(value, int(s.length));
        }
        switch (yamlScalarKind(value)) {
        case kYamlNull:
            return QVariant();
        case kYamlTrue:
            return true;
        case kYamlFalse:
            return false;
        case kYamlHex:
            return integerValue(value, 16);
        case kYamlOctal:
            return integerValue(value, 8);
        case kYamlInt:
            return integerValue(value, 10);
        case kYamlFloat:
        case kYamlFloatExp:
            return floatValue(value);
        case kYamlPosInf:
            return std::numeric_limits<double>::infinity();
        case kYamlNegInf:
            return -std::numeric_limits<double>::infinity();
        case kYamlNaN:
            return std::numeric_limits<double>::quiet_NaN();
        // These kinds are recognised but not converted: 12:30 is returned as the text "12:30", not
        // as the number 750.
        case kYamlBase60Int:
        case kYamlBase60Float:
        case kYamlDate:
        case kYamlTimestamp:
        case kYamlSpacedTimestamp:
        case kYamlValue:
        case kYamlString:
            return QString::fromUtf8(value, int(s.length));
        default:
            // An unquoted "<<" ends here, so merge keys are refused with their position; in quotes
            // it is an ordinary string.
            fail(QStringLiteral("Unknown value %1").arg(at(e.start_mark)));
        }
    }

    // Converts the node that starts with e and pulls the events of its children itself, up to and
    // including the matching end event. The depth is the level the node would have as a
    // collection, 1 for the root.
    Converted convert(const yaml_event_t &e, int depth)
    {
        switch (e.type) {
        case YAML_SCALAR_EVENT: {
            Converted c{scalar(e)};
            remember(e.data.scalar.anchor, c);
            return c;
        }
        case YAML_SEQUENCE_START_EVENT: {
            checkDepth(depth, e.start_mark);
            QVariantList list;
            Converted c;
            c.height = 1;
            for (;;) {
                Event child;
                next(child);
                if (child.e.type == YAML_SEQUENCE_END_EVENT) {
                    break;
                }
                Converted item = convert(child.e, depth + 1);
                list.append(item.value);
                c.nodes += item.nodes;
                // A collection is one level higher than its highest child; an empty one, or one
                // holding only scalars, keeps height 1.
                c.height = std::max(c.height, item.height + 1);
            }
            c.value = list;
            remember(e.data.sequence_start.anchor, c);
            return c;
        }
        case YAML_MAPPING_START_EVENT: {
            checkDepth(depth, e.start_mark);
            QVariantMap map;
            Converted c;
            c.height = 1;
            for (;;) {
                Event keyEvent;
                next(keyEvent);
                if (keyEvent.e.type == YAML_MAPPING_END_EVENT) {
                    break;
                }
                const Converted key = convert(keyEvent.e, depth + 1);
                // Keys become strings, so an integer key 1 is stored as "1". Null, list and map
                // keys are refused.
                if (!key.value.isValid() || !key.value.canConvert<QString>() ||
                    key.value.userType() == QMetaType::QVariantList ||
                    key.value.userType() == QMetaType::QVariantMap) {
                    fail(QStringLiteral("A mapping key that can't be represented as a string %1")
                             .arg(at(keyEvent.e.start_mark)));
                }
                // A mapping delivers its events in pairs; for a key with nothing after it the
                // parser supplies an empty scalar, which reads as null.
                Event valueEvent;
                next(valueEvent);
                Converted value = convert(valueEvent.e, depth + 1);
                // A repeated key replaces the earlier value, though the nodes of both stay
                // counted. The map sorts by key, so the order in the text is not kept.
                map.insert(key.value.toString(), value.value);
                c.nodes += key.nodes + value.nodes;
                c.height = std::max({c.height, key.height + 1, value.height + 1});
            }
            c.value = map;
            remember(e.data.mapping_start.anchor, c);
            return c;
        }
        case YAML_ALIAS_EVENT: {
            const QString name =
                QString::fromUtf8(reinterpret_cast<const char *>(e.data.alias.anchor));
            const auto it = m_anchors.constFind(name);
            if (it == m_anchors.constEnd()) {
                fail(QStringLiteral("Undefined alias '%3' at line %1, column %2")
                         .arg(e.start_mark.line + 1)
                         .arg(e.start_mark.column + 1)
                         .arg(name));
            }
            // The copy shares its data, but every later walk over the tree pays for the nodes
            // it stands for, so nested aliases are bounded by what they expand to.
            m_aliasNodes += it->nodes;
            // The total grows with what each alias stands for. If a is a list of 10 scalars (11
            // nodes), two aliases of it in b add 22 and give b 23 nodes; two aliases of b add
            // another 46, for 68 in all.
            if (m_aliasNodes > YamlReader::kMaxAliasNodes) {
                fail(QStringLiteral("Too many alias expansions %1").arg(at(e.start_mark)));
            }
            // The copied tree brings its own levels: an alias at depth 3 to a tree of height 2
            // fills levels 3 and 4, hence the minus 1. A scalar adds no level.
            if (it->height > 0) {
                checkDepth(depth + it->height - 1, e.start_mark);
            }
            return Converted{it->value, it->nodes, it->height};
        }
        default:
            fail(QStringLiteral("Internal error %1").arg(at(e.start_mark)));
        }
    }

    yaml_parser_t m_parser{};
    QString m_sourceName;
    QHash<QString, Anchor> m_anchors;
    // Runs over the whole stream and is not reset between documents.
    qint64 m_aliasNodes = 0;
};

// Read callback for libyaml, where 1 with a size of zero means the end of the input. Returning 0
// reports a failure, which next() turns into an exception.
int readDevice(void *data, unsigned char *buffer, size_t size, size_t *sizeRead)
{
    auto *device = static_cast<QIODevice *>(data);
    const qint64 n = device->read(reinterpret_cast<char *>(buffer), qint64(size));
    if (n < 0) {
        return 0;
    }
    *sizeRead = size_t(n);
    return 1;
}

// ---- Writing ---------------------------------------------------------------------------------

// Shortest digits may lack the "." (and the exponent sign) that the float patterns need.
QByteArray withPoint(QByteArray digits)
{
    // Without these repairs the number would be read back as a string or an integer: "5" becomes
    // "5.0" and "1e+20" becomes "1.0e+20".
    int e = digits.indexOf('e');
    if (e < 0) {
        if (!digits.contains('.')) {
            digits.append(".0");
        }
        return digits;
    }
    if (!digits.left(e).contains('.')) {
        digits.insert(e, ".0");
        // The inserted ".0" has pushed the "e" two places to the right, and the sign test below
        // must look behind it.
        e += 2;
    }
    if (digits.at(e + 1) != '+' && digits.at(e + 1) != '-') {
        digits.insert(e + 1, '+');
    }
    return digits;
}

QByteArray floatText(float value)
{
    if (!std::isfinite(value)) {
        return yamlDoubleText(double(value));
    }
    char buffer[64];
    // Formatting as a float gives the shortest digits for that type: 0.1f is written as 0.1, where
    // a detour through double would show its rounding error.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return withPoint(QByteArray(buffer, int(result.ptr - buffer)));
}

class Emitter
{
public:
    Emitter() { m_ok = yaml_emitter_initialize(&m_emitter) != 0; }
    ~Emitter() { yaml_emitter_delete(&m_emitter); }
    Emitter(const Emitter &) = delete;
    Emitter &operator=(const Emitter &) = delete;

    yaml_emitter_t *get() { return &m_emitter; }

    // Sends one complete stream with a single document; the chain stops at the first failure. As
    // it ends the stream, an Emitter serves for one call only.
    bool write(const QVariant &value)
    {
        if (!m_ok) {
            return false;
        }
        yaml_emitter_set_unicode(&m_emitter, 1);
        // A negative width turns line folding off, so long texts stay on one line.
        yaml_emitter_set_width(&m_emitter, -1);
        yaml_event_t e;
        return yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING) && send(e) &&
               yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1) && send(e) &&
               emitValue(value) && yaml_document_end_event_initialize(&e, 1) && send(e) &&
               yaml_stream_end_event_initialize(&e) && send(e) && yaml_emitter_flush(&m_emitter);
    }

private:
    // The emitter owns the event from here on, whether emitting succeeds or not.
    bool send(yaml_event_t &e) { return yaml_emitter_emit(&m_emitter, &e) != 0; }

    // With no tag and both implicit flags set, no tag is written and libyaml may change a style
    // that does not suit the text. It copies the bytes, so the const_cast leads to no write into
    // utf8.
    bool emitScalar(const QByteArray &utf8, yaml_scalar_style_t style)
    {
        yaml_event_t e;
        return yaml_scalar_event_initialize(
                   &e, nullptr, nullptr,
                   reinterpret_cast<yaml_char_t *>(const_cast<char *>(utf8.constData())),
                   utf8.size(), 1, 1, style) &&
               send(e);
    }

    // A text that would read back as another kind gets quotes: the strings "12", "yes" and "" are
    // written as '12', 'yes' and ''. For other texts libyaml chooses the style and quotes where
    // the syntax needs it.
    bool emitString(const QString &s)
    {
        const QByteArray utf8 = s.toUtf8();
        return emitScalar(utf8, yamlScalarKind(utf8.constData()) == kYamlString
                                    ? YAML_ANY_SCALAR_STYLE
                                    : YAML_SINGLE_QUOTED_SCALAR_STYLE);
    }

    bool emitList(const QVariantList &list)
    {
        // Lists without inner maps or lists go on one line as [1, 2, 3]; an empty list does too.
        const bool nested = std::any_of(list.begin(), list.end(), [](const QVariant &v) {
            return v.userType() == QMetaType::QVariantMap ||
                   v.userType() == QMetaType::QVariantList;
        });
        yaml_event_t e;
        if (!yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1,
                                                  nested ? YAML_ANY_SEQUENCE_STYLE
                                                         : YAML_FLOW_SEQUENCE_STYLE) ||
            !send(e)) {
            return false;
        }
        for (const QVariant &item : list) {
            if (!emitValue(item)) {
                return false;
            }
        }
        return yaml_sequence_end_event_initialize(&e) && send(e);
    }

    bool emitValue(const QVariant &value)
    {
        switch (value.userType()) {
        case QMetaType::Bool:
            return emitScalar(value.toBool() ? QByteArrayLiteral("true")
                                             : QByteArrayLiteral("false"),
                              YAML_PLAIN_SCALAR_STYLE);
        case QMetaType::Double:
            return emitScalar(yamlDoubleText(value.toDouble()), YAML_PLAIN_SCALAR_STYLE);
        case QMetaType::Float:
            return emitScalar(floatText(value.toFloat()), YAML_PLAIN_SCALAR_STYLE);
        case QMetaType::QVariantMap: {
            const QVariantMap map = value.toMap();
            yaml_event_t e;
            if (!yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1,
                                                     YAML_ANY_MAPPING_STYLE) ||
                !send(e)) {
                return false;
            }
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                // Keys go through emitString() as well, so a key "1" is written in quotes and
                // stays a string.
                if (!emitString(it.key()) || !emitValue(it.value())) {
                    return false;
                }
            }
            return yaml_mapping_end_event_initialize(&e) && send(e);
        }
        case QMetaType::QVariantList:
            return emitList(value.toList());
        case QMetaType::QStringList: {
            QVariantList list;
            for (const QString &s : value.toStringList()) {
                list.append(s);
            }
            return emitList(list);
        }
        case QMetaType::QString:
            return emitString(value.toString());
        default:
            // Integers and other types with a string form are written plain below. An invalid
            // value, which is also what a YAML null reads as, makes the whole write fail.
            if (!value.isValid() || !value.canConvert<QString>()) {
                return false;
            }
            return emitScalar(value.toString().toUtf8(), YAML_PLAIN_SCALAR_STYLE);
        }
    }

    yaml_emitter_t m_emitter{};
    bool m_ok = false;
};

int writeToArray(void *data, unsigned char *buffer, size_t size)
{
    static_cast<QByteArray *>(data)->append(reinterpret_cast<const char *>(buffer), int(size));
    return 1;
}

// A short write counts as a failure, which makes yaml_emitter_emit() or the final flush fail and
// write() return false.
int writeToDevice(void *data, unsigned char *buffer, size_t size)
{
    auto *device = static_cast<QIODevice *>(data);
    return device->write(reinterpret_cast<const char *>(buffer), qint64(size)) == qint64(size);
}

} // namespace

YamlReader::YamlReader(const QByteArray &data, const QString &sourceName)
{
    Parser parser(sourceName);
    // libyaml reads straight from these bytes without a copy of its own. They are needed only
    // until readAll() returns, since the resulting values own their text.
    yaml_parser_set_input_string(parser.get(),
                                 reinterpret_cast<const unsigned char *>(data.constData()),
                                 size_t(data.size()));
    m_documents = parser.readAll();
}

YamlReader::YamlReader(QIODevice *device, const QString &sourceName)
{
    Parser parser(sourceName);
    yaml_parser_set_input(parser.get(), readDevice, device);
    m_documents = parser.readAll();
}

QVariantList readYaml(const QByteArray &data, const QString &sourceName)
{
    return YamlReader(data, sourceName).documents();
}

QVariantList readYaml(QIODevice *device, const QString &sourceName)
{
    return YamlReader(device, sourceName).documents();
}

QVariantList readYamlFile(const QString &fileName)
{
    // Setup and state files may lie in folders other accounts write: only a regular file of a
    // bounded size is read, and never by waiting on a pipe.
    OpenOptions options;
    options.maxBytes = kMaxYamlFileBytes;
    QByteArray content;
    for (int attempt = 1;; ++attempt) {
        RegularFile file = openRegularFile(fileName, options);
        if (file.isOpen() && file.readAll(&content)) {
            break;
        }
        const bool system = file.refusal() == RegularFile::Refusal::System;
        // Only transient system faults are tried again, with a new open each time; a refusal for
        // the file's type or size is final. With kDiskAttempts at n there are at most n tries and
        // n - 1 pauses, which block the calling thread.
        if (system && isTransientError(file.errorCode()) && attempt < kDiskAttempts) {
            QThread::msleep(kDiskRetryMs);
            continue;
        }
        const QString text = QStringLiteral("Could not open file '%1'").arg(fileName);
        // The system's words say which fault it was: not there, not ours, an I/O error.
        throw YamlFileError(system ? QStringLiteral("%1: %2").arg(text, file.reason())
                                   : file.explained(text));
    }
    // Parsing happens after the retry loop, so a syntax error is reported at once. Its message
    // carries the bare file name, not the path.
    return readYaml(content, QFileInfo(fileName).fileName());
}

QByteArray writeYaml(const QVariant &value)
{
    QByteArray out;
    Emitter emitter;
    yaml_emitter_set_output(emitter.get(), writeToArray, &out);
    if (!emitter.write(value)) {
        throw YamlError(QStringLiteral("Failed to emit yaml document."));
    }
    return out;
}

// Returns false where the other overload throws. By then part of the text may already have reached
// the device.
bool writeYaml(const QVariant &value, QIODevice *device)
{
    Emitter emitter;
    yaml_emitter_set_output(emitter.get(), writeToDevice, device);
    return emitter.write(value);
}

int yamlScalarKind(const char *text)
{
    return classify(text);
}

QByteArray yamlDoubleText(double value)
{
    if (std::isnan(value)) {
        return QByteArrayLiteral(".nan");
    }
    if (std::isinf(value)) {
        return value > 0 ? QByteArrayLiteral(".inf") : QByteArrayLiteral("-.inf");
    }
    // The shortest digits that read back as the same double take at most 24 characters, so the
    // buffer cannot run out.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return withPoint(QByteArray(buffer, int(result.ptr - buffer)));
}

} // namespace Toval
