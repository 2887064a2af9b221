#pragma once

// What the data exporter knows of one exported field: its column names and its cells per record.

#include "data/store/record.h"

#include <QByteArray>
#include <QStringList>

// One field of an export setup as columns of the exported files. Immutable once built.
class FieldSource
{
public:
    virtual ~FieldSource();

    // The column names, fixed at construction.
    [[nodiscard]] virtual QStringList headers() const = 0;
    // As many cells as headers; an empty text stands for a missing value.
    [[nodiscard]] virtual QStringList values(const RecordPointer &record) const = 0;
    // The cells of values() in UTF-8, each led by `separator`, appended to `row`. True when any
    // cell is not empty. Sources override it to skip the text lists on long exports.
    virtual bool appendCells(const RecordPointer &record, const QByteArray &separator,
                             QByteArray &row) const;
};
