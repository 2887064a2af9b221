#pragma once

// The messages the remote server sends, as QVariant trees ready for the JSON writer: pushes of
// raw and averaged records, the data description and log entries. Pure functions, so they are
// tested and measured without sockets.

#include "records/full_record.h"
#include "records/raw_record.h"
#include "records/record_metadata.h"
#include "toval/logger.h"

#include <QHash>
#include <QString>
#include <QVariantMap>
#include <QVector>

namespace Spectrometer {

// Numbers record flags for the clients in the order they are first sent, from 0. Keyed by the
// flag's text, so equal texts share one index however many flag objects carry them, and the
// table grows only with distinct texts. Indices stay valid for the table's whole life.
class FlagTable final
{
public:
    int indexOf(const Spectrometer::RecordFlag &flag);
    // Empty for a negative index or one not given out yet.
    QString text(int index) const;
    int size() const { return m_texts.size(); }

private:
    QHash<QString, int> m_indices;
    QVector<QString> m_texts;
};

// {"method": name, "params": params}.
QVariantMap pushMessage(const QString &name, const QVariantMap &params);

// "params" of a "raw_data" push. Times are milliseconds since 1970 UTC (null for a time that is
// not a date-time).
QVariantMap rawDataParams(const Spectrometer::RawRecord &record);

// "params" of an "avg_data" push; registers the record's flags in `flags`. Times are local times
// with their UTC offset, e.g. "2024-03-05 09:08:09.012345+02:00".
QVariantMap avgDataParams(const Spectrometer::FullRecord &record,
                          const Spectrometer::RecordMetadata &metadata,
                          Spectrometer::FlagTable &flags);

// The framed "avg_data" push of a record, byte for byte what the JSON writer makes of
// pushMessage("avg_data", avgDataParams(...)) with sorted keys, written straight from the record
// without the QVariant tree: serialised once for every session that streams averages. Empty when
// the text does not fit in a frame or cannot be written.
QByteArray avgDataFrame(const Spectrometer::FullRecord &record,
                        const Spectrometer::RecordMetadata &metadata,
                        Spectrometer::FlagTable &flags);

// Result of "get_data_info".
QVariantMap dataInfo(const Spectrometer::RecordMetadata &metadata);

// The bare log-entry object: level, source, text and local time to the second.
QVariantMap logEntryMessage(const Log::Entry &entry);

} // namespace Spectrometer
