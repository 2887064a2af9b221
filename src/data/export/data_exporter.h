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
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

// What one export run put on the disk: rows and files count only what the system took (every
// write and the close of the file succeeded); rows meant for a file that failed are counted as
// not exported, and each failure names its file and the system's reason.
struct ExportSummary
{
    std::int64_t rows = 0;
    // The files that hold them, in the order they were opened.
    QStringList files;
    std::int64_t rowsNotExported = 0;
    // One text per failed file (or folder), as logged.
    QStringList failures;

    [[nodiscard]] bool ok() const { return failures.isEmpty() && rows > 0; }
    // "Exported 12 rows to 1 file.", followed by "; 10 rows not exported (1 file failed)" when
    // something failed.
    [[nodiscard]] QString text() const;
    // What the export dialog shows at the end: text(), each failure on a line of its own, and
    // that the export was cancelled.
    [[nodiscard]] QString resultText(bool cancelled) const;
};

// One export run: built from the data description and an export setup, given every record in
// time order, then finished (or destroyed), which writes what is still buffered, closes the files
// and logs what reached them. One thread at a time (the viewer's export job hands it over);
// failures are logged by "dataexport", never thrown. A write that fails (a full disk, a failing
// share) ends its file at its last whole row: a row cut by the failure is cut away, and a file
// left without any row is removed.
class DataExporter final
{
public:
    DataExporter(std::shared_ptr<Spectrometer::RecordMetadata> metadata,
                 QVector<SpectMath::SpectrumInfoPointer> spectrumTable, const QVariant &setup);
    // Finishes the run when finish() was not called.
    ~DataExporter();
    DataExporter(const DataExporter &) = delete;
    DataExporter &operator=(const DataExporter &) = delete;

    // Writes the record's row, or nothing when every field cell is empty or its file failed.
    void exportRecord(const RecordPointer &record);
    // Writes what is buffered, closes every file and logs the run's one closing line; once only
    // (later calls return the same summary). No row is taken after it.
    const ExportSummary &finish();

    // The file of a record: the output file as given, or with "-<date>" and/or "-<opmode>"
    // inserted before the first "." of its file name (appended when it has none).
    [[nodiscard]] QString outputFileName(const Record &record) const;
    // Header cells holding any character of the separator are quoted, inner quotes doubled.
    [[nodiscard]] static QString quoteField(const QString &cell, const QString &separator);

    // Once finished: the rows that reached the files.
    [[nodiscard]] std::int64_t rowsWritten() const { return m_summary.rows; }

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
    // Takes a row (or the header) into the file's buffer and writes the buffer once it is full;
    // false once the file failed, whose further rows are counted as not exported.
    bool writeRow(OutputFile &file, const QByteArray &row, bool header = false);
    // Writes the buffer whole; false (the failure logged, the file cut back and closed) when
    // the system refused part of it.
    bool flush(OutputFile &file);
    void writeFailed(OutputFile &file, int code, qint64 written);
    // Drops a failed file from the names in use: its further rows are only counted.
    void dropFile(OutputFile &file);
    void fail(const QString &message);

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
    // The files opened, in order, for closing and the summary.
    std::vector<std::shared_ptr<OutputFile>> m_opened;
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
    // Rows meant for a name whose file could not be opened.
    std::int64_t m_rowsUnopened = 0;
    bool m_finished = false;
    ExportSummary m_summary;
};
