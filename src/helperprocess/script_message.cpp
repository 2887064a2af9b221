// The values of a channel's messages, in CBOR (RFC 8949): one array of the message's values.
//
// Whoever sends a message may be a helper whose code has been subverted, so reading one holds
// by construction: no recursion deeper than kMaxMessageDepth, no more than kMaxMessageValues
// values, no allocation for a length the message only claims (a string is read once its bytes are
// there, a list grows with what it holds). Whatever does not read back is refused whole, with
// what and where, and never throws.

#include "helperprocess/script_process.h"

#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QVariantHash>
#include <QVariantMap>

#include <climits>
#include <cstdint>
#include <limits>

namespace HelperProcess {

namespace {

// Turns variants into CBOR by recursion: write() picks the form by the value's type, and the two
// container methods call it back one level deeper. A false result leaves half-written bytes
// behind, so the caller must throw the buffer away, as packMessage does.
class Writer
{
public:
    explicit Writer(QByteArray *bytes) : m_stream(bytes) {}

    bool write(const QVariant &value, int depth)
    {
        // Checked for plain values too, not just containers, so a number one level past the limit
        // also fails. Reader::read makes the same test with the same depths, so both ends agree on
        // the deepest nesting.
        if (depth > kMaxMessageDepth) {
            return false;
        }
        switch (int(value.userType())) {
        // An invalid variant goes as undefined and a null pointer as null. Reader::readSimple
        // keeps the two apart in the same way.
        case QMetaType::UnknownType:
            m_stream.append(QCborSimpleType::Undefined);
            return true;
        case QMetaType::Nullptr:
            m_stream.append(nullptr);
            return true;
        case QMetaType::Bool:
            m_stream.append(value.toBool());
            return true;
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::Char:
        case QMetaType::SChar:
        case QMetaType::Long:
        case QMetaType::LongLong:
            // Only the number travels, not the width of its type: a qint64 of 5 comes back as an
            // int.
            m_stream.append(qint64(value.toLongLong()));
            return true;
        case QMetaType::UInt:
        case QMetaType::UShort:
        case QMetaType::UChar:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            m_stream.append(quint64(value.toULongLong()));
            return true;
        case QMetaType::Double:
        case QMetaType::Float:
            m_stream.append(value.toDouble());
            return true;
        case QMetaType::QByteArray:
            m_stream.append(value.toByteArray());
            return true;
        case QMetaType::QString:
            m_stream.append(value.toString());
            return true;
        case QMetaType::QStringList:
        case QMetaType::QVariantList:
            // A string list becomes a plain array of texts and comes back as a QVariantList; the
            // launcher turns its arguments back with toStringList().
            return writeList(value.toList(), depth);
        case QMetaType::QVariantMap:
            return writeMap(value.toMap(), depth);
        case QMetaType::QVariantHash: {
            // Copied into a map so that writeMap serves both kinds. The hash's order is lost and
            // the keys go out sorted.
            const QVariantHash hash = value.toHash();
            QVariantMap map;
            for (auto it = hash.cbegin(); it != hash.cend(); ++it) {
                map.insert(it.key(), it.value());
            }
            return writeMap(map, depth);
        }
        default:
            // A value of another kind (a date, an address) goes as its text, if it has one.
            if (value.canConvert<QString>()) {
                m_stream.append(value.toString());
                return true;
            }
            return false;
        }
    }

    bool writeList(const QVariantList &list, int depth)
    {
        // The length is announced before the items, so endArray() can tell whether as many were
        // written as promised.
        m_stream.startArray(quint64(list.size()));
        for (const QVariant &item : list) {
            if (!write(item, depth + 1)) {
                return false;
            }
        }
        return m_stream.endArray();
    }

private:
    bool writeMap(const QVariantMap &map, int depth)
    {
        m_stream.startMap(quint64(map.size()));
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            m_stream.append(it.key());
            if (!write(it.value(), depth + 1)) {
                return false;
            }
        }
        return m_stream.endMap();
    }

    QCborStreamWriter m_stream;
};

// Reads one message through a stream that only moves forward. Each read method starts at its value
// and, on success, leaves the stream just past it; on failure it returns false and the callers
// unwind at once. A reader serves a single message, since its value count and its error are not
// reset.
class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : m_size(bytes.size()), m_stream(bytes) {}

    const QString &error() const { return m_error; }

    bool readMessage(QVariantList *values)
    {
        // Empty input ends here too, which includes the empty result packMessage gives when it
        // fails.
        if (m_stream.type() != QCborStreamReader::Array) {
            return fail(QStringLiteral("it is no list of values"));
        }
        QVariant top;
        if (!read(&top, 0)) {
            return false;
        }
        if (m_stream.lastError() != QCborError::NoError) {
            return fail(m_stream.lastError().toString());
        }
        // The outer array may close before the bytes run out: 0x81 0x01 is a whole message of one
        // value, and a third byte after it is refused.
        if (m_stream.currentOffset() != m_size) {
            return fail(QStringLiteral("bytes follow its values"));
        }
        *values = top.toList();
        return true;
    }

private:
    // Keeps the first error with the offset at which it arose. The result is false so that callers
    // can return it directly.
    bool fail(const QString &what)
    {
        if (m_error.isEmpty()) {
            m_error = QStringLiteral("%1 (at byte %2)").arg(what).arg(m_stream.currentOffset());
        }
        return false;
    }

    // The stream may have no error of its own when a form is well made but not accepted here, such
    // as a tag; a general text then stands in.
    bool broken()
    {
        const QCborError error = m_stream.lastError();
        return fail(error == QCborError::NoError ? QStringLiteral("a value of no known form")
                                                 : error.toString());
    }

    bool read(QVariant *value, int depth)
    {
        if (depth > kMaxMessageDepth) {
            return fail(QStringLiteral("values nested more than %1 deep").arg(kMaxMessageDepth));
        }
        // Counted over the whole message, with containers and map keys included: a list holding
        // the map {"a": 1} makes four values. The count rises before the value is decoded.
        if (++m_values > kMaxMessageValues) {
            return fail(QStringLiteral("more than %1 values").arg(kMaxMessageValues));
        }
        switch (m_stream.type()) {
        case QCborStreamReader::UnsignedInteger: {
            const quint64 number = m_stream.toUnsignedInteger();
            // The narrowest of three types is chosen: 5 gives an int, 3000000000 a qint64, and
            // 2^63 a quint64.
            if (number <= quint64(INT_MAX)) {
                *value = int(number);
            } else if (number <= quint64(std::numeric_limits<qint64>::max())) {
                *value = qint64(number);
            } else {
                *value = number;
            }
            return next();
        }
        case QCborStreamReader::NegativeInteger: {
            // The number is -n, with 2^64 as 0.
            const quint64 n = quint64(m_stream.toNegativeInteger());
            // The lowest number accepted is -2^63: there n - 1 is 2^63 - 1, which just fits. Zero
            // needs its own test because n - 1 would wrap around.
            if (n == 0 || n - 1 > quint64(std::numeric_limits<qint64>::max())) {
                return fail(QStringLiteral("a number below the 64-bit range"));
            }
            // One is taken off before the conversion to signed, so that -2^63 does not overflow on
            // the way. For n = 5 this is -1 - 4 = -5.
            const qint64 number = -1 - qint64(n - 1);
            *value = number >= INT_MIN ? QVariant(int(number)) : QVariant(number);
            return next();
        }
        case QCborStreamReader::ByteArray:
            return readBytes(value);
        case QCborStreamReader::String:
            return readText(value);
        case QCborStreamReader::Array:
            return readList(value, depth);
        case QCborStreamReader::Map:
            return readMap(value, depth);
        case QCborStreamReader::SimpleType:
            return readSimple(value);
        case QCborStreamReader::Float16:
            *value = double(m_stream.toFloat16());
            return next();
        case QCborStreamReader::Float:
            *value = double(m_stream.toFloat());
            return next();
        case QCborStreamReader::Double:
            *value = m_stream.toDouble();
            return next();
        default:
            return broken();
        }
    }

    // For values of fixed size. Strings and containers move the stream on by themselves and must
    // not call this as well.
    bool next() { return m_stream.next() || broken(); }

    bool readSimple(QVariant *value)
    {
        switch (m_stream.toSimpleType()) {
        case QCborSimpleType::False:
            *value = false;
            break;
        case QCborSimpleType::True:
            *value = true;
            break;
        case QCborSimpleType::Null:
            *value = QVariant::fromValue(nullptr);
            break;
        case QCborSimpleType::Undefined:
            *value = QVariant();
            break;
        default:
            return fail(QStringLiteral("a value of no known form"));
        }
        return next();
    }

    // True while the chunk about to be read is all there: its length is taken as a claim until
    // then.
    bool chunkPresent()
    {
        const qsizetype chunk = m_stream.currentStringChunkSize();
        if (chunk < 0) {
            return broken();
        }
        // With 10 bytes in the message and the stream at byte 4, a claim of 1000 exceeds the 6
        // left and is refused before the read would allocate for it. Subtracting on this side also
        // avoids adding a huge claim to the offset, which could overflow.
        if (chunk > m_size - m_stream.currentOffset()) {
            return fail(QStringLiteral("a string of %1 bytes past its end").arg(chunk));
        }
        return true;
    }

    // CBOR may split a string into chunks, each with its own length, so the presence check is
    // repeated before each read. The value is set only once the end of the string is reached.
    bool readBytes(QVariant *value)
    {
        QByteArray bytes;
        for (;;) {
            if (!chunkPresent()) {
                return false;
            }
            auto chunk = m_stream.readByteArray();
            if (chunk.status == QCborStreamReader::Error) {
                return broken();
            }
            bytes += chunk.data;
            if (chunk.status == QCborStreamReader::EndOfString) {
                break;
            }
        }
        *value = bytes;
        return true;
    }

    // The same loop as readBytes, but readString also decodes UTF-8, and text that is not valid
    // ends as an error.
    bool readText(QVariant *value)
    {
        QString text;
        for (;;) {
            if (!chunkPresent()) {
                return false;
            }
            auto chunk = m_stream.readString();
            if (chunk.status == QCborStreamReader::Error) {
                return broken();
            }
            text += chunk.data;
            if (chunk.status == QCborStreamReader::EndOfString) {
                break;
            }
        }
        *value = text;
        return true;
    }

    bool readList(QVariant *value, int depth)
    {
        if (!m_stream.enterContainer()) {
            return broken();
        }
        QVariantList list;
        while (m_stream.hasNext()) {
            QVariant item;
            if (!read(&item, depth + 1)) {
                return false;
            }
            list.append(item);
        }
        // The loop also stops when the stream breaks, so the error must be looked at before the
        // list counts as complete. Leaving the container moves the stream past it.
        if (m_stream.lastError() != QCborError::NoError || !m_stream.leaveContainer()) {
            return broken();
        }
        *value = list;
        return true;
    }

    bool readMap(QVariant *value, int depth)
    {
        if (!m_stream.enterContainer()) {
            return broken();
        }
        QVariantMap map;
        while (m_stream.hasNext()) {
            // Tested before the key is read, so a list or map used as a key is never decoded.
            if (m_stream.type() != QCborStreamReader::String) {
                return fail(QStringLiteral("a key that is no text"));
            }
            QVariant key;
            QVariant item;
            if (!read(&key, depth + 1) || !read(&item, depth + 1)) {
                return false;
            }
            // When a key occurs twice, the later value replaces the earlier one.
            map.insert(key.toString(), item);
        }
        if (m_stream.lastError() != QCborError::NoError || !m_stream.leaveContainer()) {
            return broken();
        }
        *value = map;
        return true;
    }

    const qint64 m_size;
    QCborStreamReader m_stream;
    int m_values = 0;
    QString m_error;
};

} // namespace

// Returns empty bytes when a value cannot be written. That cannot be mistaken for a message
// without values, which still takes one byte for its array. The list starts at depth 0, as in
// Reader::readMessage, so its items are at depth 1 on both sides.
QByteArray packMessage(const QVariantList &values)
{
    QByteArray bytes;
    Writer writer(&bytes);
    if (!writer.writeList(values, 0)) {
        return QByteArray();
    }
    return bytes;
}

bool unpackMessage(const QByteArray &message, QVariantList *values, QString *error)
{
    Reader reader(message);
    if (reader.readMessage(values)) {
        return true;
    }
    // The reader fills the list only on success; clearing it drops what the caller had in it
    // before.
    values->clear();
    if (error) {
        *error = reader.error();
    }
    return false;
}

// A refused message and one without values both give an empty list here. Callers that must tell
// them apart need the other overload.
QVariantList unpackMessage(const QByteArray &message)
{
    QVariantList values;
    unpackMessage(message, &values, nullptr);
    return values;
}

} // namespace HelperProcess
