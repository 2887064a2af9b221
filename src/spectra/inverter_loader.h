#pragma once

// Finding and reading inverters: inverter files (".inverter", ".kvix"), packs of them (".kvip",
// ".zip"), maps of further paths (".invmap") and folders of any of these. Problems with one item
// become one line of an error list and never stop the search.

#include "spectra/inversion.h"
#include "spectra/inverter.h"
#include "spectra/spectrum_info.h"
#include "spectra/unit.h"

#include "toval/errors.h"

#include <QByteArray>
#include <QMultiMap>
#include <QString>
#include <QStringList>
#include <QVector>

class Node;

// An inverter file, pack entry or map file cannot be used; the message says which and why.
class InverterFileError : public Toval::Exception
{
public:
    using Toval::Exception::Exception;
};

namespace SpectMath {

// Far more than any inverter needs (a 400 x 400 matrix of 17-digit numbers is 3.4 MB of text). An
// inverter file is held, hashed and parsed whole, so a larger one is refused before it is read.
constexpr qint64 kMaxInverterFileBytes = qint64(8) << 20;
// What the inverter files of one pack may hold together: deflate packs up to 1032 bytes into one,
// so a small pack could otherwise hold gigabytes.
constexpr qint64 kMaxInverterPackBytes = qint64(32) << 20;
// The most bytes a map file may hold; a larger one is refused unread.
constexpr qint64 kMaxInverterMapBytes = qint64(16) << 20;

// Every inverter under the path, keyed by opmode, duplicates (by hash) removed. A path that does
// not exist may run into a pack ("pack.kvip/sub/a.inverter"): the pack members whose path begins
// with the rest are loaded. Messages are appended to errors when it is given.
InverterMap findInverters(const QString &path, const UnitDictionary &units,
                          QStringList *errors = nullptr);
// Each path in order, merged, duplicates removed at the end.
InverterMap findInverters(const QStringList &paths, const UnitDictionary &units,
                          QStringList *errors = nullptr);

// The paths a map file lists, relative ones resolved against its folder. Only a regular file of
// at most kMaxInverterMapBytes is read. Throws InverterFileError.
QStringList readInverterMapFile(const QString &path);

// The inverter files of a zip pack whose member path begins with prefix (all for an empty one).
// Each is read through the checked zip reader: an entry whose sizes, data or CRC disagree, or
// that holds more than kMaxInverterFileBytes, costs that entry with a line naming the pack and
// the entry.
InverterMap readInverterPack(const QString &packPath, const QString &prefix,
                             const UnitDictionary &units, QStringList *errors = nullptr);

// One inverter file's bytes; sourceName names it in messages and gives the default inverter
// name. Throws InverterFileError, also for more than kMaxInverterFileBytes.
InverterPointer parseInverterFile(const QByteArray &bytes, const QString &sourceName,
                                  const UnitDictionary &units);

// An inverter from the root node of an inverter file; hash identifies it. Refuses an inverter
// whose matrices do not fit each other or its size grid. Throws NodeError.
InverterPointer readInverter(const Node &root, const UnitDictionary &units, const QString &hash);

// A matrix map ("rows", "cols", "data", "mult"); every element is divided by "mult".
// Throws NodeError.
Inversion::Matrix readInverterMatrix(const Node &node);

// Keeps the first inverter of each description hash, in iteration order.
void removeDuplicateInverters(InverterMap &map);

// 40 lower-case hexadecimal digits of the SHA-1 of the bytes.
QByteArray contentHash(const QByteArray &bytes);

// The descriptions of all inverters, in map order.
QVector<SpectrumInfoPointer> spectrumInfoList(const InverterMap &map);
// The descriptions by opmode, in the same order.
QMultiMap<QString, SpectrumInfoPointer> spectrumInfoMap(const InverterMap &map);

} // namespace SpectMath
