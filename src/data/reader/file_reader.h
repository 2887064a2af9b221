#pragma once

// Reads the viewer's data files of both families, one after another, into one record store:
// the rows of every file that describe one time end up in one record.

#include "data/reader/errors.h"
#include "data/store/datastore.h"
#include "data/store/datastore_loader.h"
#include "data/store/record.h"

#include "records/records.h"
#include "spectra/spectrum_info.h"
#include "spectra/unit.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class LineSource;
class RowFields;

// A warning held back while a worker reads a file on its own; logged when the file is merged.
struct DeferredWarning
{
    QString source;
    Log::Level level = Log::Level::Warning;
    QString message;
};

// Record::loadMarks of a record read on its own: the values its rows wrote, which the merge
// copies into a stored record of the same time.
enum LoadMark : std::uint8_t
{
    kWroteCurrents = 1,
    kWroteVoltages = 2,
    kWroteParameters = 4
};

// What the reader and every line reader it makes share over all files of one reading.
struct ReadContext
{
    // Grows the record's parameter vector to the known parameters and its four electrometer
    // vectors to the electrometer count (while that is known), new entries NaN. Never shrinks.
    void padRecord(const RecordPointer &record) const;
    // New empty data (not provisional) and a cleared skip mark, then padded.
    void prepareNewRecord(const RecordPointer &record);
    // The record whose middle time equals the row's, or a new one inserted in time order with a
    // head of the row's times (variant 0, opmode -1) and no data yet; *created tells which.
    RecordPointer recordForRow(const RowFields &row, bool *created) const;
    // The row ends before the window or begins after it (a row without a begin time begins at
    // its end).
    bool isOutsideWindow(const RowFields &row) const;
    // Appends an opmode to the names and the metadata; returns its index.
    int addOpmode(const QString &name);
    // Logs through `logger`, or keeps the warning in `deferred` when that is set.
    void warn(Log::Logger &logger, Log::Level level, const QString &message) const;

    std::shared_ptr<Spectrometer::RecordMetadata> metadata;
    // Every spectrum kind of any header, by hash.
    QMap<QString, SpectMath::SpectrumInfoPointer> spectrumInfos;
    SpectMath::UnitDictionary units;
    // Position = opmode index in record heads; in step with the metadata's opmodes.
    QStringList opmodeNames;
    // Position = index into every record's parameter vector.
    QStringList parameterNames;
    // -1 until a header gives the count; every later header must agree with it.
    int electrometerCount = -1;
    std::shared_ptr<Datastore> datastore;
    // Not owned: the loader of the store while a reading is under way; every record and index
    // entry of a row goes through it.
    DatastoreLoader *loader = nullptr;
    // Rows ending before windowBegin or beginning after windowEnd are skipped silently.
    boost::posix_time::ptime windowBegin;
    boost::posix_time::ptime windowEnd;
    // One flag object per distinct text over all files.
    QHash<QString, std::shared_ptr<Spectrometer::RecordFlag>> flagsByText;
    // The fewest parameters and electrometers (-1: unknown) a record was made with: when they
    // are the final counts, no record needs padding.
    int fewestParameters = std::numeric_limits<int>::max();
    int fewestElectrometers = std::numeric_limits<int>::max();

    // A worker reading one file into a store of its own, from a copy of the context, sets these.
    // Warnings wait here instead of being logged.
    std::vector<DeferredWarning> *deferred = nullptr;
    // Rows mark their writes in Record::loadMarks, and spectra stay out of the index.
    bool filePass = false;
    // The file holds what a merge cannot take (an older-family block, or blocks writing different
    // parameter sets): it must be read again in turn.
    bool unsupported = false;
    // Headers that set the electrometer names.
    int electrometerHeaders = 0;
    // The parameter indices the file's rows write, once a row has written some.
    QList<int> writtenParameters;
    bool hasWrittenParameters = false;
};

// Reads the rows of one header block.
class LineReader
{
public:
    virtual ~LineReader();
    // One line, its line end included. True when the row produced messages in `errors` (its good
    // values are kept all the same).
    virtual bool readLine(const QByteArray &line) = 0;
    // A data row already cut and converted with rowSeparator(); the same as readLine otherwise.
    virtual bool readRow(RowFields &row) = 0;
    virtual char rowSeparator() const = 0;

    // The messages of the row being read.
    QStringList errors;

protected:
    // The checks before a data row's values are read: its field count (`columns`, or one more
    // where a last extra field is allowed), its end time and the window. Empty when the row is to
    // be read; otherwise what readRow returns: true with the message in `errors`, false for a
    // row outside the window.
    std::optional<bool> screenRow(const RowFields &row, const ReadContext &context, int columns,
                                  bool extraField);
};

// A run of equal row errors not reported yet.
struct PendingRowError
{
    // True and `text` set when a run was pending; the message stays as it is.
    bool flush();

    // Null while no run is pending.
    QString message;
    // 1-based line numbers within the file.
    int firstRow = 0;
    int lastRow = 0;
    QString text;
    QString fileName;
};

// A chosen file that was not read whole: it could not be opened, or a read failed in it (a
// failing disk or share). The rows before a failed read are in the store.
struct FileReadFailure
{
    QString path;
    // Lines read before the failure; 0 when it could not be opened.
    int rowsRead = 0;
    bool opened = false;
    // The system's reason ("Input/output error"), or what the name is ("it is a pipe, not a
    // regular file").
    QString reason;
    // The logged message, naming the file.
    QString message;
};

class FileReader
{
public:
    // The window end is inclusive: rows beginning up to 1 µs after it are still read.
    FileReader(const SpectMath::UnitDictionary &units, const boost::posix_time::ptime &begin,
               const boost::posix_time::ptime &end);
    ~FileReader();
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    // Reads one file; returns its number of lines (header and comment lines included), 0 when it
    // cannot be opened; at a read error, the lines before it. Every problem is logged; nothing
    // is thrown.
    int readFile(const QString &path);
    // Reads the files in this order, with the result of readFile one by one. With `threads`
    // worker threads, each reads whole files ahead into a store of its own, and this thread
    // merges them in order; a file the merge refuses is read again in turn here while the same
    // workers convert its rows ahead. Without, every file is read in turn. `progress` is called
    // after each file with its index and line count; returning false stops before the next file.
    // Returns the line count of each file read.
    std::vector<int> readFiles(const QStringList &paths, int threads,
                               const std::function<bool(int, int)> &progress = {});
    // Brings every record to the final vector sizes; call once after the last file.
    void padRecords();

    std::shared_ptr<Datastore> datastore() const { return m_datastore; }
    std::shared_ptr<Spectrometer::RecordMetadata> metadata() const { return m_context.metadata; }
    // In hash order.
    std::vector<SpectMath::SpectrumInfoPointer> spectrumInfos() const;
    // The files read so far that could not be read whole, in reading order.
    const std::vector<FileReadFailure> &readFailures() const { return m_readFailures; }

private:
    class FileState;
    struct FilePass;
    class FilePool;
    class RowFeed;

    std::shared_ptr<LineReader> parseHeader(ReadContext &context, const QList<QByteArray> &lines);
    // A line's bytes as cut from the file; row is its converted data row, if any.
    void readLine(ReadContext &context, FileState &state, const char *line, int size,
                  RowFields *row);
    // Places a data row through `read(LineReader &)` and gathers its errors into runs.
    template <typename Read> void placeRow(ReadContext &context, FileState &state, Read read);
    void finishFile(ReadContext &context, FileState &state, const LineSource &source);
    // Keeps the failure of a merged pass, if it had one.
    void noteFailure(const FilePass &pass);
    void logWarning(const QString &message);

    // Reads the lines of the pass's file into records of the pass's context, its rows converted
    // by the pool's workers ahead (none: as they are placed), up to the file's end or until it
    // turns out to hold what a merge cannot take.
    void readPass(FilePass &pass, FilePool *pool);
    // Files what the pass read into the store as reading it in turn would have (for a pass read
    // in turn, already done), or logs that its file could not be opened. False when a pass read
    // ahead must be read again in turn instead.
    bool merge(FilePass &pass);

    Log::Logger m_logger;
    SpectMath::UnitDictionary m_units;
    std::shared_ptr<Datastore> m_datastore;
    ReadContext m_context;
    // Changes whenever a merge adds to the context's lists and whenever a file is read in turn.
    std::uint64_t m_contextVersion = 0;
    // Loggers of deferred warnings by name, beside m_logger.
    std::map<QString, std::unique_ptr<Log::Logger>> m_deferredLoggers;
    std::vector<FileReadFailure> m_readFailures;
};
