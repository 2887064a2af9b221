/*
 * Checks the YAML reader and writer from outside, by exact values, output bytes and error texts.
 * Reader tests feed in bytes, files or devices and look at the QVariant tree that comes out; a
 * table of plain scalars pins both how a text is classified and what it reads as. sameVariant
 * gives the strict comparison wherever an int must not pass for a double or a text. Writer tests
 * check styles and quotes, then send the output through the reader again, so that classifying,
 * writing and reading have to agree.
 */
#include "toval/yaml.h"

#include "support/error_message.h"
#include "support/fault_disk.h"
#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

namespace {

using Toval::readYaml;
using Toval::writeYaml;

constexpr double kInf = std::numeric_limits<double>::infinity();

QString errorOf(const QByteArray &yaml, const QString &source = QString())
{
    return TestSupport::messageOf<Toval::YamlError>([&] { readYaml(yaml, source); });
}

// Gives the root value of a text with one document, be it a scalar, a list or a map. Any other
// count yields a marker text, so the test fails on a comparison instead of calling first() on an
// empty list.
QVariant readScalar(const QByteArray &text)
{
    const QVariantList docs = readYaml(text);
    return docs.size() == 1 ? docs.first() : QVariant(QStringLiteral("<not one document>"));
}

// Same type and value; NaN equals NaN.
::testing::AssertionResult sameVariant(const QVariant &actual, const QVariant &expected)
{
    // Types are compared first because QVariant's own == may convert between numbers, and an int 1
    // would then pass for a double 1.0.
    if (actual.userType() != expected.userType()) {
        return ::testing::AssertionFailure()
               << "type " << actual.typeName() << " (" << actual.toString().toStdString()
               << "), expected " << expected.typeName();
    }
    if (expected.userType() == QMetaType::Double && std::isnan(expected.toDouble())) {
        return std::isnan(actual.toDouble()) ? ::testing::AssertionSuccess()
                                             : ::testing::AssertionFailure() << "not NaN";
    }
    if (expected.userType() == QMetaType::Double) {
        // Doubles must come back bit-exact, signed zero included.
        const double a = actual.toDouble();
        const double e = expected.toDouble();
        // == takes 0.0 and -0.0 for equal; the sign bit tells them apart.
        return a == e && std::signbit(a) == std::signbit(e)
                   ? ::testing::AssertionSuccess()
                   : ::testing::AssertionFailure() << a << " != " << e;
    }
    return actual == expected ? ::testing::AssertionSuccess()
                              : ::testing::AssertionFailure()
                                    << actual.toString().toStdString()
                                    << " != " << expected.toString().toStdString();
}

// One row of the scalar table. Kind and value are kept apart because they can differ: a text may
// be classified as a number or a date and still be read as text.
struct ScalarCase
{
    const char *name;
    const char *text;
    int kind;
    QVariant read; // what a plain scalar of this text reads as
};

// Stands for the row's own text, which the test fills in. It must be defined before kScalars,
// whose rows copy it, since objects in one source file are initialised in order.
const QString kSame = QStringLiteral("<the text itself>");

// Integers read as int while they fit, then as qlonglong, and past 64 bits as their text though
// the kind stays int: 2147483647, 2147483648 and 9223372036854775808 show the three steps. 0x1F is
// 16 + 15 = 31 and 017 is 8 + 7 = 15. Dates, timestamps, base 60 numbers and = have kinds of their
// own but read as text.
const ScalarCase kScalars[] = {
    {"empty", "", Toval::kYamlNull, QVariant()},
    {"tilde", "~", Toval::kYamlNull, QVariant()},
    {"null_word", "Null", Toval::kYamlNull, QVariant()},
    {"yes", "yes", Toval::kYamlTrue, true},
    {"ON", "ON", Toval::kYamlTrue, true},
    {"Off", "Off", Toval::kYamlFalse, false},
    {"y_is_text", "y", Toval::kYamlString, kSame},
    {"hex", "0x1F", Toval::kYamlHex, 31},
    {"negative_hex", "-0x1f", Toval::kYamlHex, -31},
    {"upper_X_is_text", "0X1F", Toval::kYamlString, kSame},
    {"octal", "017", Toval::kYamlOctal, 15},
    {"octal_ten", "010", Toval::kYamlOctal, 8},
    {"not_octal", "09", Toval::kYamlString, kSame},
    {"zero", "0", Toval::kYamlInt, 0},
    {"negative", "-42", Toval::kYamlInt, -42},
    {"plus_sign", "+7", Toval::kYamlInt, 7},
    {"int_max", "2147483647", Toval::kYamlInt, 2147483647},
    {"int_min", "-2147483648", Toval::kYamlInt, int(-2147483647 - 1)},
    {"just_over_int", "2147483648", Toval::kYamlInt, qlonglong(2147483648LL)},
    {"eleven_nines", "99999999999", Toval::kYamlInt, qlonglong(99999999999LL)},
    {"int64_min", "-9223372036854775808", Toval::kYamlInt,
     qlonglong(std::numeric_limits<qlonglong>::min())},
    {"beyond_int64_kept_as_text", "9223372036854775808", Toval::kYamlInt, kSame},
    {"big_hex", "0x100000000", Toval::kYamlHex, qlonglong(4294967296LL)},
    {"underscores", "1_000", Toval::kYamlString, kSame},
    {"exponent_without_point", "1e3", Toval::kYamlString, kSame},
    {"float_exponent", "1.5e+3", Toval::kYamlFloatExp, 1500.0},
    {"exponent_without_sign", "1.5e3", Toval::kYamlString, kSame},
    {"float", "2.5", Toval::kYamlFloat, 2.5},
    {"float_overflow", "1.0e+999", Toval::kYamlFloatExp, kInf},
    {"float_underflow", "1.0e-999", Toval::kYamlFloatExp, 0.0},
    {"trailing_point", "1.", Toval::kYamlFloat, 1.0},
    {"negative_zero", "-0.0", Toval::kYamlFloat, -0.0},
    {"leading_point", ".5", Toval::kYamlString, kSame},
    {"base60", "190:20:30", Toval::kYamlBase60Int, kSame},
    {"base60_float", "20:30.15", Toval::kYamlBase60Float, kSame},
    {"base60_bad_group", "1:60", Toval::kYamlString, kSame},
    {"inf", ".inf", Toval::kYamlPosInf, kInf},
    {"plus_Inf", "+.Inf", Toval::kYamlPosInf, kInf},
    {"minus_INF", "-.INF", Toval::kYamlNegInf, -kInf},
    {"nan", ".NaN", Toval::kYamlNaN, std::numeric_limits<double>::quiet_NaN()},
    {"date", "2001-12-14", Toval::kYamlDate, kSame},
    {"timestamp", "2001-12-14T21:59:43Z", Toval::kYamlTimestamp, kSame},
    {"timestamp_fraction_zone", "2001-12-14t21:59:43.10-05:00", Toval::kYamlTimestamp, kSame},
    {"timestamp_without_zone", "2001-12-14T21:59:43", Toval::kYamlString, kSame},
    {"spaced_timestamp", "2001-12-14 21:59:43.10 -5", Toval::kYamlString, kSame},
    {"spaced_timestamp_two_digit_zone", "2001-12-14 21:59:43.10 -05", Toval::kYamlSpacedTimestamp,
     kSame},
    {"value", "=", Toval::kYamlValue, kSame},
    {"non_ascii", "1\xc2\xb2", Toval::kYamlString, kSame},
};

class ScalarTyping : public ::testing::TestWithParam<ScalarCase>
{
};

TEST_P(ScalarTyping, KindAndPlainReading)
{
    const ScalarCase &c = GetParam();
    EXPECT_EQ(Toval::yamlScalarKind(c.text), c.kind);
    const bool same = c.read.userType() == QMetaType::QString && c.read.toString() == kSame;
    const QVariant expected = same ? QVariant(QString::fromUtf8(c.text)) : c.read;
    // As the value of a key even the empty text makes a document, whose value is null.
    const QVariant read =
        readScalar(QByteArray("k: ") + c.text + "\n").toMap().value(QStringLiteral("k"));
    EXPECT_TRUE(sameVariant(read, expected));
}

// Nothing is trimmed and a matching prefix is not enough: a blank on either side turns 12 into a
// string.
TEST(YamlScalarKind, LooksAtTheWholeText)
{
    EXPECT_EQ(Toval::yamlScalarKind("12 "), Toval::kYamlString);
    EXPECT_EQ(Toval::yamlScalarKind(" 12"), Toval::kYamlString);
    EXPECT_EQ(Toval::yamlScalarKind("<<"), Toval::kYamlMerge);
    EXPECT_EQ(Toval::yamlScalarKind("truely"), Toval::kYamlString);
}

// Row names become test names, so they must be unique and hold only letters, digits and
// underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Table, ScalarTyping, ::testing::ValuesIn(kScalars),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(YamlReader, ReadsMapWithTypedListItems)
{
    const QVariantList docs = readYaml("a: 1\nb: [1, 2.5, yes, ~, '3']\n");
    ASSERT_EQ(docs.size(), 1);
    const QVariantMap map = docs.first().toMap();
    EXPECT_TRUE(sameVariant(map.value(QStringLiteral("a")), 1));
    const QVariantList b = map.value(QStringLiteral("b")).toList();
    ASSERT_EQ(b.size(), 5);
    EXPECT_TRUE(sameVariant(b[0], 1));
    EXPECT_TRUE(sameVariant(b[1], 2.5));
    EXPECT_TRUE(sameVariant(b[2], true));
    EXPECT_FALSE(b[3].isValid());
    EXPECT_TRUE(sameVariant(b[4], QStringLiteral("3")));
}

// Typing depends on how a scalar is written. Quotes and block style keep 12, yes and 7 as texts,
// while a plain 12 tagged !!str still becomes an int. The block text loses its indentation but
// keeps its final line break.
TEST(YamlReader, QuotedAndBlockScalarsStayTextsButTaggedOnesAreTyped)
{
    const QVariantList list = readScalar("- '12'\n- \"yes\"\n- !!str 12\n- |\n  7\n").toList();
    ASSERT_EQ(list.size(), 4);
    EXPECT_TRUE(sameVariant(list[0], QStringLiteral("12")));
    EXPECT_TRUE(sameVariant(list[1], QStringLiteral("yes")));
    EXPECT_TRUE(sameVariant(list[2], 12));
    EXPECT_TRUE(sameVariant(list[3], QStringLiteral("7\n")));
}

// A key is typed first and then turned into text, so 1.50 becomes the key "1.5". For k the later
// value wins. QVariantMap sorts the keys, so document order is lost.
TEST(YamlReader, KeysBecomeTextsAndRepeatedKeysReplace)
{
    const QVariantMap map = readScalar("1.50: a\ntrue: b\nk: 1\nk: 2\n").toMap();
    EXPECT_EQ(map.keys(),
              (QStringList{QStringLiteral("1.5"), QStringLiteral("k"), QStringLiteral("true")}));
    EXPECT_TRUE(sameVariant(map.value(QStringLiteral("k")), 2));
}

// No input means no documents, whereas a bare marker opens one document whose value is null.
TEST(YamlReader, EmptyInputAndBareDocumentMarker)
{
    EXPECT_TRUE(readYaml("").isEmpty());
    const QVariantList docs = readYaml("---\n");
    ASSERT_EQ(docs.size(), 1);
    EXPECT_FALSE(docs.first().isValid());
    EXPECT_EQ(readYaml("--- 1\n--- 2\n").size(), 2);
}

// In YAML an anchor ends with its document; this reader keeps anchors for the whole input, so a
// later document can refer to an earlier one.
TEST(YamlReader, AliasesReachBackIntoEarlierDocuments)
{
    const QVariantList docs = readYaml("--- &a x\n--- *a\n");
    ASSERT_EQ(docs.size(), 2);
    EXPECT_TRUE(sameVariant(docs[1], QStringLiteral("x")));

    // An alias takes over the value as typed at its anchor: the quoted 12 is still a text where *s
    // is used.
    const QVariantMap map = readScalar("q: &s '12'\nr: *s\nl: &l [1, 2]\nm: *l\n").toMap();
    EXPECT_TRUE(sameVariant(map.value(QStringLiteral("r")), QStringLiteral("12")));
    EXPECT_EQ(map.value(QStringLiteral("m")), (QVariantList{1, 2}));
}

// Lines and columns count from 1 and point at the offending node, not at the map or list around
// it.
TEST(YamlReader, ErrorsNameSourceLineAndColumn)
{
    EXPECT_EQ(errorOf("{[1]: 2}", QStringLiteral("f.yaml")),
              QStringLiteral("(f.yaml) A mapping key that can't be represented as a string at "
                             "line 1, column 2"));
    EXPECT_EQ(errorOf("{[1]: 2}"),
              QStringLiteral("A mapping key that can't be represented as a string at line 1, "
                             "column 2"));
    EXPECT_EQ(errorOf("a: 1\n~: 2\n"),
              QStringLiteral("A mapping key that can't be represented as a string at line 2, "
                             "column 1"));
    // A merge key is not expanded but reported as an unknown value.
    EXPECT_EQ(errorOf("<<: {a: 1}\n"), QStringLiteral("Unknown value at line 1, column 1"));
    EXPECT_EQ(errorOf("a: [1, *nope]\n"),
              QStringLiteral("Undefined alias 'nope' at line 1, column 8"));
    // Syntax errors carry two places: where the construct began and where reading got stuck. The
    // message starts in lower case after a source and, as the next check shows, with a capital
    // without one.
    EXPECT_EQ(errorOf("a: [1, 2\n", QStringLiteral("s")),
              QStringLiteral("(s) parser error: while parsing a flow sequence at line 1, "
                             "column 4; did not find expected ',' or ']' at line 2, column 1"));
    EXPECT_EQ(errorOf("a: 'open\n"),
              QStringLiteral("Scanner error: while scanning a quoted scalar at line 1, column 4; "
                             "found unexpected end of stream at line 2, column 1"));
    // A byte that is not UTF-8 is reported by its offset from 0, not by line and column.
    EXPECT_EQ(errorOf("a: \xff\n"),
              QStringLiteral("Reader error: invalid leading UTF-8 octet: #ff at 3"));
}

TEST(YamlReader, NestingIsCappedAt256Levels)
{
    const auto nested = [](int levels) {
        return QByteArray(levels, '[') + QByteArray(levels, ']');
    };
    EXPECT_NO_THROW(readYaml(nested(256)));
    // The bracket that opens level 257 is the one reported, hence column 257.
    EXPECT_EQ(errorOf(nested(257)),
              QStringLiteral("Nesting deeper than 256 levels at line 1, column 257"));
    // An alias may not carry a deep tree deeper than the cap either.
    const QByteArray viaAlias = "a: &deep " + nested(200) + "\nb: " + QByteArray(100, '[') +
                                "*deep" + QByteArray(100, ']') + "\n";
    // The alias stands behind "b: " and 100 brackets, in column 3 + 100 + 1 = 104. The 100 lists
    // around it and the 200 it brings exceed 256 together, though neither does alone.
    EXPECT_EQ(errorOf(viaAlias),
              QStringLiteral("Nesting deeper than 256 levels at line 2, column 104"));
}

TEST(YamlReader, AliasExpansionIsBounded)
{
    QByteArray laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each round adds a list of ten aliases to the list before. a0 holds 10 texts, a1 stands for
    // 100 and a9 for 10 to the power 10, so ten short lines would expand without reasonable limit.
    for (int i = 1; i <= 9; ++i) {
        const QByteArray prev = "*a" + QByteArray::number(i - 1);
        laughs += "a" + QByteArray::number(i) + ": &a" + QByteArray::number(i) + " [";
        for (int k = 0; k < 10; ++k) {
            laughs += (k ? ", " : "") + prev;
        }
        laughs += "]\n";
    }
    EXPECT_TRUE(errorOf(laughs).startsWith(QStringLiteral("Too many alias expansions at line ")))
        << errorOf(laughs).toStdString();
    // Ordinary reuse stays well below the bound.
    EXPECT_NO_THROW(readYaml("base: &b {x: 1, y: [1, 2, 3]}\nc1: *b\nc2: *b\nc3: *b\n"));
}

TEST(YamlReader, ReadsFilesAndDevices)
{
    QTemporaryDir tmp;
    const QString path = tmp.filePath(QStringLiteral("conf.yaml"));
    {
        // Leaving the inner scope closes the file and so writes out its buffer before the reader
        // opens it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("k: [1, 2]\nbad: {[x]: 1}\n");
    }
    // Errors in the text name the file without its directory, while the failure to open below
    // gives the full path.
    EXPECT_EQ(TestSupport::messageOf<Toval::YamlError>([&] { Toval::readYamlFile(path); }),
              QStringLiteral("(conf.yaml) A mapping key that can't be represented as a string at "
                             "line 2, column 7"));
    const QString missing = tmp.filePath(QStringLiteral("none.yaml"));
    EXPECT_EQ(TestSupport::messageOf<Toval::YamlFileError>([&] { Toval::readYamlFile(missing); }),
              QStringLiteral("Could not open file '%1': No such file or directory").arg(missing));

    QBuffer buffer;
    buffer.setData("- a\n- 3\n");
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    // The explicit QVariant makes the inner list a single element: one document that is a list of
    // two items.
    EXPECT_EQ(readYaml(&buffer), (QVariantList{QVariant(QVariantList{QStringLiteral("a"), 3})}));
}

// A file on a failing disk: a read that fails once is tried again; one that keeps failing is told
// as the I/O error it is, never as a fault of the text.
TEST(YamlReader, TriesAFailedReadAgainThenTellsTheSystemsReason)
{
    TestSupport::FaultDisk disk;
    FAULT_DISK_OR_SKIP(disk);
    QFile file(disk.backingPath() + QStringLiteral("/conf.yaml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("k: 1\n");
    file.close();
    const QString path = disk.path() + QStringLiteral("/conf.yaml");
    disk.inject(TestSupport::FaultDisk::Call::Read, TestSupport::FaultDisk::Fault::Eio, 1);
    EXPECT_EQ(Toval::readYamlFile(path), (QVariantList{QVariantMap{{"k", 1}}}));
    // The read fault has to go first, so that the second half deals with failing opens alone.
    // Those end in a YamlFileError with the system's reason.
    disk.clearRules();
    disk.injectFrom(TestSupport::FaultDisk::Call::Open, TestSupport::FaultDisk::Fault::Eio, 1);
    EXPECT_EQ(TestSupport::messageOf<Toval::YamlFileError>([&] { Toval::readYamlFile(path); }),
              QStringLiteral("Could not open file '%1': Input/output error").arg(path));
}

TEST(YamlWriter, OrdersKeysAndChoosesStyles)
{
    QVariantMap inner;
    inner.insert(QStringLiteral("c"), QStringLiteral("x"));
    QVariantMap map;
    map.insert(QStringLiteral("b"), QVariantList{1, 2});
    map.insert(QStringLiteral("a"), inner);
    EXPECT_EQ(writeYaml(map), QByteArray("a:\n  c: x\nb: [1, 2]\n"));

    // Lists of scalars go on one line in brackets; maps and lists of lists take a line per entry.
    // A QStringList is written like a QVariantList.
    const QVariantList listOfLists{QStringList{QStringLiteral("p"), QStringLiteral("q")},
                                   QVariantList{true}};
    EXPECT_EQ(writeYaml(QVariantMap{{QStringLiteral("l"), listOfLists}}),
              QByteArray("l:\n- [p, q]\n- [true]\n"));
}

// Quoting goes by the kind a text would be classified as: the date is quoted although a plain one
// reads as text anyway. The empty text needs quotes because a missing value reads as null.
TEST(YamlWriter, QuotesTextsThatWouldReadAsOtherTypes)
{
    const QVariantList texts{QStringLiteral("true"), QStringLiteral("12"), QStringLiteral(""),
                             QStringLiteral("2024-03-05"), QStringLiteral("plain")};
    EXPECT_EQ(writeYaml(texts), QByteArray("['true', '12', '', '2024-03-05', plain]\n"));
}

// A double's text needs a point, since 2 would read as an int and a form such as 1e-05 as a text.
// That is why the latter is written as 1.0e-05.
TEST(YamlWriter, DoubleTextsAlwaysReadBackAsDoubles)
{
    struct Case
    {
        double value;
        const char *text;
    };
    const Case cases[] = {
        {2.0, "2.0"},
        {1e-05, "1.0e-05"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {1e20, "1.0e+20"},
        {1.5e300, "1.5e+300"},
        {123456789012.0, "123456789012.0"},
        {kInf, ".inf"},
        {-kInf, "-.inf"},
        {std::numeric_limits<double>::quiet_NaN(), ".nan"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Toval::yamlDoubleText(c.value), QByteArray(c.text));
        EXPECT_NE(Toval::yamlScalarKind(c.text), Toval::kYamlString);
    }
}

TEST(YamlWriter, RoundTripKeepsTypesAndValues)
{
    // The qlonglong entries have to lie outside the int range, as a smaller one would read back as
    // int and fail the strict comparison. The largest and the smallest double come back exact only
    // if enough digits are written.
    const QVariantList values{
        0,
        -5,
        qlonglong(99999999999LL),
        qlonglong(std::numeric_limits<qlonglong>::min()),
        2.0,
        1e-05,
        0.1,
        -0.0,
        1.7976931348623157e308,
        4.9406564584124654e-324,
        kInf,
        -kInf,
        std::numeric_limits<double>::quiet_NaN(),
        true,
        false,
        QStringLiteral("12"),
        QStringLiteral("yes"),
        QStringLiteral(""),
        QStringLiteral("~"),
        QStringLiteral("1.5"),
        QStringLiteral(".inf"),
        QStringLiteral("0x10"),
        QStringLiteral("<<"),
        QStringLiteral("="),
        QStringLiteral("2001-12-14T21:59:43Z"),
        QStringLiteral("1e3"),
        QStringLiteral("a: b"),
        QStringLiteral("- x"),
        QStringLiteral("#hash"),
        QStringLiteral("  padded "),
        QStringLiteral("line\nbreak\r\n"),
        QStringLiteral("tab\tand \"quotes\" 'single'"),
        QString::fromUtf8("Grüße → µm³"),
    };
    QVariantMap map;
    map.insert(QStringLiteral("values"), values);
    map.insert(QStringLiteral("12"), QStringLiteral("key that looks like an int"));
    map.insert(QStringLiteral("nested"), QVariantList{QVariantMap{{QStringLiteral("k"), 1.5}}});

    const QByteArray text = writeYaml(map);
    const QVariantList docs = readYaml(text);
    ASSERT_EQ(docs.size(), 1) << text.toStdString();
    const QVariantMap back = docs.first().toMap();
    EXPECT_EQ(back.keys(), map.keys());
    const QVariantList backValues = back.value(QStringLiteral("values")).toList();
    ASSERT_EQ(backValues.size(), values.size());
    for (int i = 0; i < values.size(); ++i) {
        // Items are compared one by one because comparing whole lists would fail on NaN and could
        // let an int pass for a double.
        EXPECT_TRUE(sameVariant(backValues[i], values[i])) << "element " << i << "\n"
                                                           << text.toStdString();
    }
    EXPECT_TRUE(sameVariant(
        back.value(QStringLiteral("nested")).toList().value(0).toMap().value(QStringLiteral("k")),
        1.5));
}

// Null reads as an invalid QVariant, but writing refuses one, so a tree with nulls cannot go back
// out. The overload that returns bytes throws; the one that takes a device returns false.
TEST(YamlWriter, UnwritableValuesFail)
{
    QVariantMap map;
    map.insert(QStringLiteral("a"), QVariant());
    EXPECT_EQ(TestSupport::messageOf<Toval::YamlError>([&] { writeYaml(map); }),
              QStringLiteral("Failed to emit yaml document."));
    QBuffer sink;
    ASSERT_TRUE(sink.open(QIODevice::WriteOnly));
    EXPECT_FALSE(writeYaml(map, &sink));
    EXPECT_TRUE(writeYaml(QVariantList{1, 2}, &sink));
    // Only the last 7 bytes are compared, the length of the expected text, so anything the failed
    // write may have left in front plays no part.
    EXPECT_EQ(sink.data().right(7), QByteArray("[1, 2]\n"));

    QBuffer readOnly;
    ASSERT_TRUE(readOnly.open(QIODevice::ReadOnly));
    EXPECT_FALSE(writeYaml(QVariantList{1, 2}, &readOnly)) << "a failing device write is reported";
}

} // namespace
