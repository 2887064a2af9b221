/*
 * Gives sources that do not override appendCells() their row output, built from values(); empty
 * cells still get their separator.
 */
#include "data/export/field_source.h"

FieldSource::~FieldSource() = default;

bool FieldSource::appendCells(const RecordPointer &record, const QByteArray &separator,
                              QByteArray &row) const
{
    bool any = false;
    for (const QString &cell : values(record)) {
        row += separator;
        row += cell.toUtf8();
        any = any || !cell.isEmpty();
    }
    return any;
}
