#pragma once

// Writes chosen fields of records to delimited text files: one row per record, files split by
// the record's date and opmode when the setup asks for it.

#include "data/export/field_source.h"

#include "data/store/record.h"

#include "records/record_metadata.h"
#include "spectra/spectrum_info.h"
#include "toval/logger.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariant>
#include <QVector>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class QFile;

// One export run: built from the data description and an export setup, given every record in
// time order, destroyed at the end, which closes the files and logs what was written. One
// thread at a time (the viewer's export job hands it over); failures are logged by "dataexport",
// never thrown.
class DataExporter final
{
public:
    DataExporter(std::shared_ptr<Spectrometer::RecordMetadata> metadata,
                 QVector<SpectMath::SpectrumInfoPointer> spectrumTable, const QVariant &setup);
    ~DataExporter();
    DataExporter(const DataExporter &) = delete;
    DataExporter &operator=(const DataExporter &) = delete;

    // Writes the record's row, or nothing when every field cell is empty or its file failed.
    void exportRecord(const RecordPointer &record);

    // The file of a record: the output file as given, or with "-<date>" and/or "-<opmode>"
    // inserted before the first "." of its file name (appended when it has none).
    [[nodiscard]] QString outputFileName(const Record &record) const;
    // Header cells holding any character of the separator are quoted, inner quotes doubled.
    [[nodiscard]] static QString quoteField(const QString &cell, const QString &separator);

    [[nodiscard]] std::int64_t rowsWritten() const { return m_rowsWritten; }

private:
    struct OutputFile;

    // Day number (when the date is in the name) and opmode index (when the opmode is).
    using NameKey = std::pair<long, int>;

    void splitOutputFile();
    // The begin time whose date goes into the file name.
    [[nodiscard]] boost::posix_time::ptime fileDate(const Record &record) const;
    [[nodiscard]] QString opmodeName(const Record &record) const;
    [[nodiscard]] QByteArray timeCell(const boost::posix_time::ptime &time,
                                      const boost::posix_time::time_duration &offset) const;
    // Empty when the file failed to open or to take a row.
    std::shared_ptr<OutputFile> fileFor(const Record &record);
    std::shared_ptr<OutputFile> openFile(const QString &name);
    // False after a failed write, which is logged once and drops the file's further rows.
    bool writeRow(OutputFile &file, const QByteArray &row);

    Log::Logger m_logger;
    std::shared_ptr<Spectrometer::RecordMetadata> m_metadata;
    QVector<SpectMath::SpectrumInfoPointer> m_spectrumTable;
    QString m_outputFile;
    bool m_localTime = false;
    bool m_addDate = false;
    bool m_addOpmode = false;
    QString m_separator;
    QByteArray m_separatorUtf8;
    QString m_timeFormat;
    // Every name met in this run; a file that failed stays as an empty pointer.
    QHash<QString, std::shared_ptr<OutputFile>> m_files;
    std::shared_ptr<OutputFile> m_currentFile;
    QString m_currentName;
    NameKey m_currentKey;
    bool m_hasCurrentKey = false;
    QString m_base;
    QString m_suffix;
    std::vector<std::shared_ptr<FieldSource>> m_sources;
    // The opmode cells, by opmode index.
    QVector<QByteArray> m_opmodeNamesUtf8;
    QByteArray m_row;
    // The end cell of the last row: the next record usually begins where this one ended.
    boost::posix_time::ptime m_lastEndTime;
    boost::posix_time::time_duration m_lastEndOffset;
    QByteArray m_lastEndCell;
    std::int64_t m_rowsWritten = 0;
    int m_filesOpened = 0;
};
