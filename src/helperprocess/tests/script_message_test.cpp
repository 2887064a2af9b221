// The values of a helper's messages: every kind comes back as it went, and a message made to
// hurt the reader (nested without end, lengths it does not hold, cut short, of the wrong kinds) is
// refused with what and where, never with a crash, an exception or an allocation of its claim.
#include "helperprocess/script_process.h"
#include "scripthost/script_value.h"

#include <QPoint>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using HelperProcess::kMaxMessageDepth;
using HelperProcess::kMaxMessageValues;
using HelperProcess::packMessage;
using HelperProcess::unpackMessage;

// Takes ints so that bytes above 0x7f can be written as plain hex literals; the conversion to char
// keeps the low eight bits, so values belong in 0 to 255.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (const int value : values) {
        bytes.append(char(value));
    }
    return bytes;
}

// Builds from the inside out: depth 0 gives the bare 1, depth 2 gives [[1]]. The number at the
// centre is no level of its own, so the result holds exactly depth lists.
QVariant nestedLists(int depth)
{
    QVariant value = 1;
    for (int i = 0; i < depth; ++i) {
        value = QVariantList{value};
    }
    return value;
}

// What unpacking says of a message; empty when it reads back.
QString refusalOf(const QByteArray &message)
{
    // Starts with a value in it, so that the emptiness check below proves that a failed read
    // clears the caller's list and does not merely leave it alone.
    QVariantList values{QStringLiteral("left over")};
    QString error;
    if (unpackMessage(message, &values, &error)) {
        return QString();
    }
    // Both forms of unpackMessage have to agree on a refusal: the one with an error clears its
    // list, the short one returns an empty list.
    EXPECT_TRUE(values.isEmpty());
    EXPECT_TRUE(unpackMessage(message).isEmpty());
    // A refusal without a reason still gives text here, so an empty result means only that the
    // message was read. The tests that look for a non-empty result depend on this.
    return error.isEmpty() ? QStringLiteral("(no reason given)") : error;
}

// Sends each value through packMessage and unpackMessage and compares both its type and its value
// with what the table expects. Some kinds change on the way by design: a float returns as a
// double, a hash as a map, a string list as a list of values.
TEST(ScriptMessage, EveryKindComesBackAsItWent)
{
    struct Case
    {
        QVariant sent;
        // The type the value must have after reading. It is checked apart from the value because
        // QVariant compares numbers of different types by value: a 1.0 that came back as the int 1
        // would still be equal.
        int kind;
        QVariant back;
    };
    const QVariant invalid;
    const std::vector<Case> cases = {
        {invalid, QMetaType::UnknownType, invalid},
        {QVariant::fromValue(nullptr), QMetaType::Nullptr, QVariant::fromValue(nullptr)},
        {true, QMetaType::Bool, true},
        {false, QMetaType::Bool, false},
        {0, QMetaType::Int, 0},
        {-1, QMetaType::Int, -1},
        {INT_MAX, QMetaType::Int, INT_MAX},
        {INT_MIN, QMetaType::Int, INT_MIN},
        // Integers in int's range come back as int, whatever their width.
        {qint64(5), QMetaType::Int, 5},
        {qint64(INT_MAX) + 1, QMetaType::LongLong, qint64(INT_MAX) + 1},
        {qint64(INT_MIN) - 1, QMetaType::LongLong, qint64(INT_MIN) - 1},
        {std::numeric_limits<qint64>::min(), QMetaType::LongLong,
         std::numeric_limits<qint64>::min()},
        {std::numeric_limits<quint64>::max(), QMetaType::ULongLong,
         std::numeric_limits<quint64>::max()},
        {uint(7), QMetaType::Int, 7},
        // A double stays one, whole or not.
        {1.0, QMetaType::Double, 1.0},
        {-0.5, QMetaType::Double, -0.5},
        {1e300, QMetaType::Double, 1e300},
        {std::numeric_limits<double>::denorm_min(), QMetaType::Double,
         std::numeric_limits<double>::denorm_min()},
        {std::numeric_limits<double>::infinity(), QMetaType::Double,
         std::numeric_limits<double>::infinity()},
        {0.25f, QMetaType::Double, 0.25},
        // Text and bytes stay apart; bytes keep zeros and what is no UTF-8.
        {QString(), QMetaType::QString, QString()},
        {QStringLiteral("µm ≥ 3 \U0001F600"), QMetaType::QString,
         QStringLiteral("µm ≥ 3 \U0001F600")},
        {QByteArray(), QMetaType::QByteArray, QByteArray()},
        {QByteArray("a\0\xff\xfe", 4), QMetaType::QByteArray, QByteArray("a\0\xff\xfe", 4)},
        {QStringList{QStringLiteral("a"), QStringLiteral("b")}, QMetaType::QVariantList,
         QVariantList{QStringLiteral("a"), QStringLiteral("b")}},
        {QVariantList{}, QMetaType::QVariantList, QVariantList{}},
        {QVariantMap{{QString(), 1}, {QStringLiteral("k"), QVariantList{2.5, QByteArray("x")}}},
         QMetaType::QVariantMap,
         QVariantMap{{QString(), 1}, {QStringLiteral("k"), QVariantList{2.5, QByteArray("x")}}}},
        {QVariantHash{{QStringLiteral("h"), true}}, QMetaType::QVariantMap,
         QVariantMap{{QStringLiteral("h"), true}}},
    };
    for (const Case &c : cases) {
        // An invalid QVariant has no type name (a null pointer), hence the fallback.
        SCOPED_TRACE(c.sent.typeName() ? c.sent.typeName() : "invalid");
        const QByteArray message = packMessage({QStringLiteral("kind"), c.sent});
        // The ASSERT checks leave the whole test, so cases after a failing one are not tried; the
        // size check also guards the access to values[1] below.
        ASSERT_FALSE(message.isEmpty());
        QVariantList values;
        QString error;
        ASSERT_TRUE(unpackMessage(message, &values, &error)) << error.toStdString();
        ASSERT_EQ(values.size(), 2);
        EXPECT_EQ(values[1].userType(), c.kind);
        EXPECT_EQ(values[1], c.back);
    }
    // NaN stays out of the table because it is not equal to itself; only its type and std::isnan
    // can show that it survived.
    const QVariantList nan = unpackMessage(packMessage({std::nan("")}));
    ASSERT_EQ(nan.size(), 1);
    EXPECT_EQ(nan[0].userType(), QMetaType::Double);
    EXPECT_TRUE(std::isnan(nan[0].toDouble()));
    // Negative zero equals 0.0, so a comparison would not notice a lost sign; signbit does.
    const QVariantList negativeZero = unpackMessage(packMessage({-0.0}));
    EXPECT_TRUE(std::signbit(negativeZero.value(0).toDouble()));
    EXPECT_EQ(unpackMessage(packMessage({})), QVariantList());
}

TEST(ScriptMessage, TypicalMessagesComeBackWhole)
{
    // A hundred doubles from -3.0 up to about 6.9, most of them with no exact binary form.
    QVariantList record;
    for (int i = 0; i < 100; ++i) {
        record.append(i * 0.1 - 3.0);
    }
    const QByteArray megabyte(1 << 20, 'x');
    const QVariantList raw{QStringLiteral("raw"), record};
    const QVariantList log{QStringLiteral("log"), 6, QString::fromLatin1(megabyte)};
    EXPECT_EQ(unpackMessage(packMessage(raw)), raw);
    EXPECT_EQ(unpackMessage(packMessage(log)), log);

    // A copy of tables nested as deep as a copy may be, inside an ask's lists, still travels.
    QVariant copy = 1.0;
    // Each pass wraps the copy in a map and a list, two levels for one table.
    for (int i = 0; i < LuaUtils::CopyLimits{}.maxDepth; ++i) {
        copy = QVariantMap{{QStringLiteral("t"), QVariantList{QByteArray("k"), copy}},
                           {QStringLiteral("i"), i}};
    }
    // Adds three levels around the copy: the message's own list and two inside it. The deepest
    // list is then at 2 * maxDepth + 3, which must stay within kMaxMessageDepth: with 160,
    // maxDepth can grow to 78 (159 levels) before this message is refused.
    const QVariantList asked{QStringLiteral("ask"), QStringLiteral("call"),
                             QVariantList{1, QVariantList{copy}}};
    EXPECT_EQ(unpackMessage(packMessage(asked)), asked);
}

TEST(ScriptMessage, DepthAndCountBoundsHoldOnBothSides)
{
    // The message's own list is the first level.
    const QVariantList deepest{nestedLists(kMaxMessageDepth - 1)};
    // 159 nested lists and the message's own make 160, exactly the bound; the next line has one
    // level more and must not be packed at all.
    EXPECT_EQ(unpackMessage(packMessage(deepest)), deepest);
    EXPECT_TRUE(packMessage({nestedLists(kMaxMessageDepth)}).isEmpty());
    // A QPoint is no kind of the message and has no conversion to text, so the whole message is
    // refused and not just this value.
    EXPECT_TRUE(packMessage({QVariant::fromValue(QPoint(1, 2))}).isEmpty());

    // packMessage will not produce a message that is too deep, so one is made by hand from the
    // deepest allowed.
    QByteArray tooDeep = packMessage(deepest);
    // The last byte is the innermost 1. Two bytes take its place, one more list and a 1 within it,
    // which brings the nesting to 161 levels and leaves the rest of the message well formed.
    tooDeep.replace(tooDeep.size() - 1, 1, bytesOf({0x81, 0x01}));
    EXPECT_TRUE(refusalOf(tooDeep).contains(QStringLiteral("nested more than 160 deep")))
        << refusalOf(tooDeep).toStdString();

    // The message's own list counts as a value too, so 1048575 items fill the bound of 1048576,
    // and the one appended later goes past it.
    QVariantList most;
    most.reserve(kMaxMessageValues - 1);
    for (int i = 0; i < kMaxMessageValues - 1; ++i) {
        most.append(QVariant());
    }
    const QByteArray full = packMessage(most);
    EXPECT_EQ(unpackMessage(full).size(), kMaxMessageValues - 1);
    most.append(QVariant());
    const QString refused = refusalOf(packMessage(most));
    EXPECT_TRUE(refused.contains(QStringLiteral("more than 1048576 values")))
        << refused.toStdString();
}

// Feeds handmade bytes to the reader, and each reason must contain the case's text. Several cases
// claim far more than they hold, such as seven bytes that announce 2 GB: a reader that reserved
// memory by the claim would ask for all of it before it noticed the end.
TEST(ScriptMessage, HostileMessagesAreRefusedWithWhatAndWhere)
{
    struct Case
    {
        const char *name;
        QByteArray message;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"nothing", QByteArray(), ""},
        {"no list", bytesOf({0x01}), "no list of values"},
        {"nested 30000 deep", QByteArray(30000, char(0x81)) + bytesOf({0x01}), "160 deep"},
        {"nested in maps", QByteArray(30000, char(0xa1)), ""},
        {"a list claiming 2^31-1 items", bytesOf({0x9a, 0x7f, 0xff, 0xff, 0xff, 0x01}), ""},
        {"a list claiming 2^64-1 items",
         bytesOf({0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), ""},
        {"a map claiming 2^31-1 pairs", bytesOf({0x81, 0xba, 0x7f, 0xff, 0xff, 0xff}), ""},
        {"bytes claiming 2 GB", bytesOf({0x81, 0x5a, 0x7f, 0xff, 0xff, 0xff, 0x61}),
         "past its end"},
        {"text claiming 2^63 bytes",
         bytesOf({0x81, 0x7b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x61}), ""},
        {"a chunk claiming 2 GB",
         bytesOf({0x81, 0x5f, 0x41, 0x61, 0x5a, 0x7f, 0xff, 0xff, 0xff, 0x61}), "past its end"},
        {"bytes after the values", bytesOf({0x81, 0x01, 0x00}), "bytes follow"},
        {"a second message", bytesOf({0x81, 0x01, 0x81, 0x01}), "bytes follow"},
        {"a key that is a number", bytesOf({0x81, 0xa1, 0x01, 0x02}), "key that is no text"},
        {"a tagged value", bytesOf({0x81, 0xc1, 0x00}), ""},
        {"a simple value of no kind", bytesOf({0x81, 0xe0}), "no known form"},
        {"a number below 64 bits",
         bytesOf({0x81, 0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "below"},
        {"text that is no UTF-8", bytesOf({0x81, 0x62, 0xff, 0xfe}), ""},
        {"a break outside a list", bytesOf({0x81, 0xff}), ""},
        {"an open list never closed", bytesOf({0x9f, 0x01, 0x02}), ""},
        {"a reserved length", bytesOf({0x81, 0x1c}), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString refused = refusalOf(c.message);
        EXPECT_TRUE(refused.contains(QLatin1String(c.says))) << refused.toStdString();
        // This also catches a message that was wrongly accepted: refusalOf then returns an empty
        // string, which has no position in it, and neither has its fallback text. The empty
        // message is exempt, having no byte to point at.
        if (!c.message.isEmpty()) {
            EXPECT_TRUE(refused.contains(QStringLiteral("at byte"))) << refused.toStdString();
        }
    }
    // A list of open length that is closed reads as any other.
    EXPECT_EQ(unpackMessage(bytesOf({0x9f, 0x01, 0x02, 0xff})), (QVariantList{1, 2}));
}

// Cuts one message of mixed kinds at each length from 0 to one byte short of the whole, so that
// cuts fall inside numbers, text, bytes, lists and maps as well as between them. No beginning of a
// message may pass for a shorter valid one.
TEST(ScriptMessage, EveryCutOfAMessageIsRefused)
{
    const QByteArray message = packMessage(
        {QStringLiteral("done"), false, QVariantList{1.5, qint64(1) << 40, QByteArray("bytes")},
         QVariantMap{{QStringLiteral("hooks"), QStringList{QStringLiteral("on_raw_record")}}},
         QVariant(), -7});
    // The whole message has to read back first; if it were broken itself, the refusals of its
    // parts would prove nothing.
    ASSERT_FALSE(unpackMessage(message).isEmpty());
    for (int length = 0; length < message.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(refusalOf(message.left(length)).isEmpty());
    }
}

} // namespace
