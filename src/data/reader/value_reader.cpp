/*
 * Moves one row's columns into its record: parameters, electrometer currents or a spectrum. Each
 * constructor tells the base how many columns its group takes, and read addresses the fields
 * relative to firstColumn, which must be right before the first call. Only the spectrum reader
 * throws on a field that is no number; the parameter and current readers store whatever row.number
 * gives.
 */
#include "data/reader/value_reader.h"

#include <limits>

ValueReader::~ValueReader() = default;

DiagnosticsReader::DiagnosticsReader(QVector<int> indexes)
    : ValueReader(int(indexes.size())), parameterIndexes(std::move(indexes))
{
}

void DiagnosticsReader::read(const RowFields &row, DatastoreLoader &, const RecordPointer &record)
{
    auto &params = record->data->params;
    for (int i = 0; i < parameterIndexes.size(); ++i) {
        const int index = parameterIndexes[i];
        // An index outside the record's parameters, such as -1, drops that column's value; later
        // columns keep their fields because i still advances.
        if (index >= 0 && std::size_t(index) < params.size()) {
            params[std::size_t(index)] = row.number(firstColumn + i);
        }
    }
}

ElectrometersReader::ElectrometersReader(int count, bool isRaw)
    : ValueReader(isRaw ? count : 2 * count), electrometerCount(count), raw(isRaw)
{
}

void ElectrometersReader::read(const RowFields &row, DatastoreLoader &, const RecordPointer &record)
{
    Spectrometer::RecordData &data = *record->data;
    const std::size_t count = std::size_t(electrometerCount);
    if (raw) {
        data.rawcur.resize(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            data.rawcur[i] = row.number(firstColumn + int(i));
        }
        return;
    }
    data.cur.resize(count, false);
    data.curvar.resize(count, false);
    for (std::size_t i = 0; i < count; ++i) {
        data.cur[i] = row.number(firstColumn + int(i));
        // With firstColumn 3 and 2 electrometers, the currents are fields 3 and 4 and the
        // deviations fields 5 and 6; a deviation of 0.5 is stored as 0.25.
        const double deviation = row.number(firstColumn + electrometerCount + int(i));
        data.curvar[i] = deviation * deviation;
    }
}

// The base is initialized before info, so kind still holds its pointer when the points are
// counted; only then is it moved from.
SpectrumReader::SpectrumReader(SpectMath::SpectrumInfoPointer kind)
    : ValueReader(2 * int(kind->xPoints().size())), info(std::move(kind))
{
}

void SpectrumReader::read(const RowFields &row, DatastoreLoader &load, const RecordPointer &record)
{
    const int x = int(info->xPoints().size());
    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->status = SpectMath::Spectrum::kStatusComputed;
    spectrum->info = info;
    spectrum->values.resize(std::size_t(x));
    spectrum->covariance = SpectMath::Spectrum::BandedMatrix(std::size_t(x), std::size_t(x), 0, 0);
    for (int i = 0; i < x; ++i) {
        const int valueField = firstColumn + i;
        const int deviationField = firstColumn + x + i;
        // Nothing has reached the record yet, so the half-filled spectrum is simply released. The
        // scan ends here too: a malformed field at a later point no longer throws.
        if (row.isBlank(valueField) || row.isBlank(deviationField)) {
            return;
        }
        if (!row.isNumber(valueField)) {
            throw ValueParsingError(QStringLiteral("'%1' is not a floating point number")
                                        .arg(QString::fromUtf8(row.trimmed(valueField))));
        }
        if (!row.isNumber(deviationField)) {
            throw ValueParsingError(QStringLiteral("'%1' is not a floating point number")
                                        .arg(QString::fromUtf8(row.trimmed(deviationField))));
        }
        const double deviation = row.number(deviationField);
        spectrum->values[std::size_t(i)] = row.number(valueField);
        spectrum->covariance(std::size_t(i), std::size_t(i)) = deviation * deviation;
    }
    load.insertSpectrum(record, spectrum);
    record->spectra.append(spectrum);
}

void DummyReader::read(const RowFields &, DatastoreLoader &, const RecordPointer &) {}
