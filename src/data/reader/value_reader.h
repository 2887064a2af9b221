#pragma once

// The value readers of the older file family: each stands for the run of columns that one
// describing header line announces, and puts one row's run into the row's record.

#include "data/reader/errors.h"
#include "data/reader/row_fields.h"
#include "data/store/datastore_loader.h"
#include "data/store/record.h"

#include "spectra/spectrum_info.h"

#include <QVector>

#include <memory>

class ValueReader
{
public:
    explicit ValueReader(int columns) : columnCount(columns) {}
    virtual ~ValueReader();
    // Reads fields firstColumn to firstColumn + columnCount - 1 of the row. Throws
    // ValueParsingError for a field it cannot use; what it read before stays.
    virtual void read(const RowFields &row, DatastoreLoader &load, const RecordPointer &record) = 0;

    int columnCount = 0;
    // Set by the line reader.
    int firstColumn = 0;
};

class DiagnosticsReader final : public ValueReader
{
public:
    explicit DiagnosticsReader(QVector<int> parameterIndexes);
    void read(const RowFields &row, DatastoreLoader &load, const RecordPointer &record) override;

    // Per column, the index into the record's parameter vector.
    QVector<int> parameterIndexes;
};

class ElectrometersReader final : public ValueReader
{
public:
    ElectrometersReader(int electrometerCount, bool raw);
    // Raw: one current per electrometer. Otherwise the currents, then their standard deviations
    // (stored squared, as variances).
    void read(const RowFields &row, DatastoreLoader &load, const RecordPointer &record) override;

    int electrometerCount = 0;
    bool raw = false;
};

class SpectrumReader final : public ValueReader
{
public:
    explicit SpectrumReader(SpectMath::SpectrumInfoPointer info);
    // The values, then their standard deviations. An empty cell drops the row's spectrum.
    void read(const RowFields &row, DatastoreLoader &load, const RecordPointer &record) override;

    SpectMath::SpectrumInfoPointer info;
};

// Skips the columns of a group that cannot be read, so the rest of the row still lines up.
class DummyReader final : public ValueReader
{
public:
    using ValueReader::ValueReader;
    void read(const RowFields &row, DatastoreLoader &load, const RecordPointer &record) override;
};
