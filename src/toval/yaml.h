#pragma once

// YAML text <-> QVariant trees over libyaml. Maps become QVariantMap, sequences QVariantList,
// scalars QString, bool, int, qlonglong, double or an invalid QVariant (null).

#include "toval/errors.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>

class QIODevice;

namespace Toval {

// What a plain scalar's text stands for; the reader types plain scalars by it and the writer
// single-quotes every QString whose kind is not kYamlString, so that it reads back as a text.
enum YamlScalarKind : int
{
    kYamlNull = 0,
    kYamlTrue = 1,
    kYamlFalse = 2,
    kYamlHex = 3,
    kYamlOctal = 4,
    kYamlBase60Int = 5,
    kYamlInt = 6,
    kYamlFloat = 7,
    kYamlFloatExp = 8,
    kYamlBase60Float = 9,
    kYamlPosInf = 10,
    kYamlNegInf = 11,
    kYamlNaN = 12,
    kYamlDate = 13,
    kYamlTimestamp = 14,
    kYamlSpacedTimestamp = 15,
    kYamlValue = 17,
    kYamlMerge = 18,
    kYamlString = 19,
};

// Reads every document of a YAML stream at construction; throws YamlError (with the source
// name in parentheses) on the first problem, never giving a partial result.
// Anchors stay known across documents. Nesting is capped at kMaxDepth levels and the nodes
// that aliases copy in at kMaxAliasNodes, so hostile input cannot exhaust stack or memory.
class YamlReader
{
public:
    static constexpr int kMaxDepth = 256;
    static constexpr qint64 kMaxAliasNodes = 1000000;

    YamlReader(const QByteArray &data, const QString &sourceName);
    // Reads the device through to its end; a failed device read is a reader error.
    YamlReader(QIODevice *device, const QString &sourceName);

    const QVariantList &documents() const { return m_documents; }

private:
    QVariantList m_documents;
};

QVariantList readYaml(const QByteArray &data, const QString &sourceName = QString());
QVariantList readYaml(QIODevice *device, const QString &sourceName = QString());
// The most bytes readYamlFile reads; a larger file is refused unread.
constexpr qint64 kMaxYamlFileBytes = qint64(64) << 20;
// Source name is the file's name without its folder. Only a regular file is read (links
// followed): a pipe, a device or a folder at the name is refused, as is a file larger than
// kMaxYamlFileBytes, with the message naming what it is. A file that cannot be read is a
// YamlFileError with the system's reason; an error that may pass (isTransientError) is tried
// again first, briefly.
QVariantList readYamlFile(const QString &fileName);

// One document. Throws YamlError "Failed to emit yaml document." for a value that cannot be
// written (an invalid QVariant, a type without a text form).
QByteArray writeYaml(const QVariant &value);
// Streams to the device; false when emitting or writing failed (what was written stays).
bool writeYaml(const QVariant &value, QIODevice *device);

// Kind of a NUL-terminated UTF-8 text as a plain scalar.
int yamlScalarKind(const char *text);

// Text of a double that reads back as a double: shortest round-trip digits, always with a
// "." ("2.0", "1.0e-05"), ".inf", "-.inf" and ".nan" for the special values.
QByteArray yamlDoubleText(double value);

} // namespace Toval
