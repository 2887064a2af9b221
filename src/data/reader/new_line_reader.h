#pragma once

// Reads one header block of a current-family data file ("# Tessaro <kind>", a YAML header,
// tab-separated rows) and the rows after it into the records of the shared store.

#include "data/reader/file_reader.h"
#include "data/reader/row_fields.h"

#include "spectra/unit.h"
#include "toval/logger.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVector>

#include <memory>

class NodeMap;

// The unit of a header's unit text; the texts older writers composed from a scale
// ("1e+06/m^3", "1e-09*m", "0.0001/kg*s^2*A") are read as the units they stand for.
// Throws SpectMath::UnitParsingError.
SpectMath::Unit parseUnitText(const QString &text, const SpectMath::UnitDictionary &units);

// Whether a description read from a header is the kind already registered under its hash: equal
// descriptions with equal defining points. The description's own comparison leaves the points
// out, but spectra of other points must not be filed under a registered kind.
bool sameKind(const SpectMath::SpectrumInfo &registered, const SpectMath::SpectrumInfo &read);

class NewLineReader final : public LineReader
{
public:
    enum class FileKind
    {
        Currents = 0,
        Diagnostics = 1,
        Spectra = 2,
        Flags = 3,
        Records = 4
    };

    struct ColumnFlag
    {
        std::shared_ptr<Spectrometer::RecordFlag> flag;
        // The flag is set when the column's digit times 17 exceeds this.
        double threshold = 0.0;
    };

    // Reads the header; throws FileReaderError when it cannot be used. `context` is owned by the
    // FileReader and outlives this reader.
    NewLineReader(const QByteArray &title, const QByteArray &header, ReadContext *context);

    bool readLine(const QByteArray &line) override;
    bool readRow(RowFields &row) override;
    char rowSeparator() const override { return '\t'; }

    FileKind kind() const { return m_kind; }
    int columnCount() const { return m_columnCount; }

private:
    void readHeader(const NodeMap &map);
    void readOpmodes(const NodeMap &map);
    void readElectrometers(const NodeMap &map);
    void readParameters(const NodeMap &map);
    void readFlags(const NodeMap &map);
    void readSpectra(const NodeMap &map);
    void addParameter(const QString &name, const QString &humanName, const QString &unit);
    void computeColumnCount();

    bool readFlagDefinition(const QByteArray &line);
    int opmodeIndex(const QByteArray &name);
    RecordPointer recordFor(const RowFields &row);
    // Notes in the record which of its values this header's rows write.
    void markWrites(Record &record);
    void readCurrents(const RowFields &row, int first, Spectrometer::RecordData &data) const;
    void readVoltages(const RowFields &row, int first, Spectrometer::RecordData &data) const;
    bool readParameterValues(const RowFields &row, int first, Spectrometer::RecordData &data);
    void readSpectrumValues(const RowFields &row, int first, const RecordPointer &record) const;
    bool readFlagIds(const RowFields &row, int field, Spectrometer::RecordData &data);

    Log::Logger m_logger;
    ReadContext *m_context; // owned by the FileReader
    FileKind m_kind = FileKind::Records;
    int m_columnCount = 0;
    bool m_hasElectrometers = false;
    bool m_hasParameters = false;
    bool m_hasFlagColumn = false;
    bool m_hasSpectra = false;
    // Per parameter of this header: its index in ReadContext::parameterNames.
    QList<int> m_parameterMap;
    QList<SpectMath::SpectrumInfoPointer> m_spectra;
    QHash<QByteArray, std::shared_ptr<Spectrometer::RecordFlag>> m_flagsById;
    QVector<ColumnFlag> m_columnFlags;
    // 1 RMS error, 2 mean absolute error, 3 total error, 0 another variable.
    QVector<int> m_inversionVars;
    // The opmode text of the last new record and its index.
    QByteArray m_lastOpmodeText;
    int m_lastOpmode = -1;
    TimeTextCache m_times;
};
