#include "data/reader/file_reader.h"

#include "data/reader/line_source.h"
#include "data/reader/new_line_reader.h"
#include "data/reader/old_line_reader.h"
#include "data/reader/row_fields.h"

#include <QFileInfo>
#include <QScopeGuard>

#include <limits>

namespace {

constexpr int kWarning = 4;

bool opensHeader(const QByteArray &line)
{
    return line.startsWith("# Tessaro") || line.startsWith("#Only records") ||
           line.startsWith("#All measured");
}

void growWithNaN(boost::numeric::ublas::vector<double> &values, int size)
{
    const std::size_t old = values.size();
    if (size < 0 || std::size_t(size) <= old) {
        return;
    }
    values.resize(std::size_t(size), true);
    for (std::size_t i = old; i < std::size_t(size); ++i) {
        values[i] = std::numeric_limits<double>::quiet_NaN();
    }
}

} // namespace

void ReadContext::padRecord(const RecordPointer &record) const
{
    Spectrometer::RecordData &data = *record->data;
    growWithNaN(data.params, int(parameterNames.size()));
    if (electrometerCount >= 0) {
        growWithNaN(data.volt, electrometerCount);
        growWithNaN(data.cur, electrometerCount);
        growWithNaN(data.curvar, electrometerCount);
        growWithNaN(data.rawcur, electrometerCount);
    }
}

void ReadContext::prepareNewRecord(const RecordPointer &record) const
{
    record->data = std::make_shared<Spectrometer::RecordData>();
    record->data->provisional = false;
    record->skip = false;
    padRecord(record);
}

RecordPointer ReadContext::recordForRow(const RowFields &row, bool *created) const
{
    // A row without a begin time lasts no time at all.
    const bool hasBegin = !row.beginTime().is_not_a_date_time();
    const auto &begin = hasBegin ? row.beginTime() : row.endTime();
    const auto middle = recordMidTime(begin, row.endTime());
    auto position = datastore->lowerBound(middle);
    if (position != datastore->records.end() && (*position)->time == middle) {
        *created = false;
        return *position;
    }
    auto head = std::make_shared<Spectrometer::RecordHead>();
    head->beginTime = begin;
    head->endTime = row.endTime();
    head->beginUtcOffset = hasBegin ? row.beginOffset() : row.endOffset();
    head->endUtcOffset = row.endOffset();
    head->variant = 0;
    head->opmode = -1;
    *created = true;
    return *datastore->insertRecord(position, middle, head);
}

bool ReadContext::isOutsideWindow(const RowFields &row) const
{
    const auto &begin = row.beginTime().is_not_a_date_time() ? row.endTime() : row.beginTime();
    return row.endTime() < windowBegin || begin > windowEnd;
}

int ReadContext::addOpmode(const QString &name)
{
    opmodeNames.append(name);
    Spectrometer::OpmodeInfo opmode;
    opmode.index = int(metadata->opmodes.size());
    opmode.name = name;
    opmode.isOffset = name == QLatin1String("offset");
    metadata->opmodes.append(opmode);
    return opmode.index;
}

LineReader::~LineReader() = default;

bool PendingRowError::flush()
{
    if (message.isNull()) {
        return false;
    }
    text = firstRow == lastRow
               ? QStringLiteral("File %1, row %2: %3").arg(fileName).arg(firstRow).arg(message)
               : QStringLiteral("File %1, rows %2 to %3: %4")
                     .arg(fileName)
                     .arg(firstRow)
                     .arg(lastRow)
                     .arg(message);
    return true;
}

// Where readFile is within one file.
class FileReader::FileState
{
public:
    int row = 0;
    bool inHeader = false;
    QList<QByteArray> headerLines;
    std::shared_ptr<LineReader> lineReader;
    PendingRowError pending;
};

FileReader::FileReader(const SpectMath::UnitDictionary &units,
                       const boost::posix_time::ptime &begin, const boost::posix_time::ptime &end)
    : m_logger(Log::rootLogger(), QStringLiteral("filereader")),
      m_units(units),
      m_datastore(std::make_shared<Datastore>())
{
    m_datastore->limited = false;
    m_context.metadata = std::make_shared<Spectrometer::RecordMetadata>();
    m_context.units = m_units;
    m_context.electrometerCount = -1;
    m_context.windowBegin = begin;
    m_context.windowEnd = end.is_special() ? end : end + boost::posix_time::microseconds(1);
    m_context.datastore = m_datastore;
}

FileReader::~FileReader() = default;

int FileReader::readFile(const QString &path)
{
    LineSource source(path);
    if (!source.open()) {
        logWarning(QStringLiteral("Failed to open '%1'").arg(path));
        return 0;
    }
    FileState state;
    state.pending.fileName = QFileInfo(path).fileName();
    LineChunk chunk;
    TimeTextCache times;
    while (source.next(chunk)) {
        chunk.convertRows(times);
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            readLine(state, chunk.lineBegin(i), chunk.lineSize(i),
                     chunk.separators[i] ? &chunk.rows[i] : nullptr);
        }
    }
    finishFile(state);
    return state.row;
}

std::vector<int> FileReader::readFiles(const QStringList &paths, int threads,
                                       const std::function<bool(int, int)> &progress)
{
    // The rows of the files interleave in time (a spectra file per opmode, then the records
    // file): appending and sorting once at the end, also after a stop, beats inserting in the
    // middle of the store again and again.
    m_datastore->beginBulkLoad();
    const auto endBulkLoad = qScopeGuard([this] { m_datastore->endBulkLoad(); });
    std::vector<int> counts;
    if (threads < 1) {
        for (int i = 0; i < paths.size(); ++i) {
            counts.push_back(readFile(paths[i]));
            if (progress && !progress(i, counts.back())) {
                break;
            }
        }
        return counts;
    }
    PrefetchedFiles files(paths, threads);
    for (int i = 0; i < paths.size(); ++i) {
        LineChunk chunk;
        if (!files.opened(i)) {
            logWarning(QStringLiteral("Failed to open '%1'").arg(paths[i]));
            counts.push_back(0);
            // Takes the file's end mark, so the next file comes to the front.
            files.next(i, chunk);
        } else {
            FileState state;
            state.pending.fileName = QFileInfo(paths[i]).fileName();
            while (files.next(i, chunk)) {
                for (std::size_t j = 0; j < chunk.size(); ++j) {
                    readLine(state, chunk.lineBegin(j), chunk.lineSize(j),
                             chunk.separators[j] ? &chunk.rows[j] : nullptr);
                }
            }
            finishFile(state);
            counts.push_back(state.row);
        }
        if (progress && !progress(i, counts.back())) {
            break;
        }
    }
    return counts;
}

void FileReader::readLine(FileState &state, const char *text, int size, RowFields *row)
{
    state.row += 1;
    // A data row of the open block's family is placed from its converted fields; every other
    // line is read as text.
    if (row && size > 0 && text[0] != '#' && !state.inHeader) {
        if (state.lineReader && row->separator() == state.lineReader->rowSeparator()) {
            placeRow(state, [&](LineReader &reader) { return reader.readRow(*row); });
            return;
        }
    }
    const QByteArray line(text, size);
    bool isDataRow = true;
    if (line.startsWith('#')) {
        if (state.pending.flush()) {
            logWarning(state.pending.text);
        }
        state.pending.message = QString();
        if (opensHeader(line)) {
            // An unfinished header block before this one is dropped.
            state.inHeader = true;
            state.headerLines = {line};
            isDataRow = false;
        } else if (state.inHeader) {
            state.headerLines.append(line);
            isDataRow = false;
        }
    } else if (state.inHeader) {
        state.inHeader = false;
        state.lineReader.reset();
        if (line.startsWith("begintime") || line.startsWith("begin_time")) {
            state.headerLines.append(line);
        } else {
            logWarning(QStringLiteral("File %1, row %2: Header ended unexpectedly. Trying to make "
                                      "sense of it anyway.")
                           .arg(state.pending.fileName)
                           .arg(state.row));
            state.headerLines.append(QByteArray());
        }
        try {
            state.lineReader = parseHeader(state.headerLines);
        } catch (const FileReaderError &error) {
            logWarning(QStringLiteral("File %1, header at rows %2 to %3: %4. Subsequent data rows "
                                      "will not be read.")
                           .arg(state.pending.fileName)
                           .arg(state.row - int(state.headerLines.size()) + 1)
                           .arg(state.row)
                           .arg(error.message()));
        }
        state.headerLines.clear();
        return;
    }
    if (!isDataRow || !state.lineReader) {
        return;
    }

    placeRow(state, [&](LineReader &reader) {
        return row && row->separator() == reader.rowSeparator() ? reader.readRow(*row)
                                                                : reader.readLine(line);
    });
}

template <typename Read> void FileReader::placeRow(FileState &state, Read read)
{
    LineReader &reader = *state.lineReader;
    if (read(reader)) {
        const QString message = reader.errors.join(QStringLiteral("; "));
        if (!state.pending.message.isNull() && message == state.pending.message) {
            state.pending.lastRow = state.row;
        } else {
            const bool flushed = state.pending.flush();
            state.pending.message = message;
            state.pending.firstRow = state.pending.lastRow = state.row;
            if (flushed) {
                logWarning(state.pending.text);
            }
        }
    }
    reader.errors.clear();
}

void FileReader::finishFile(FileState &state)
{
    if (state.pending.flush()) {
        logWarning(state.pending.text);
    }
}

std::shared_ptr<LineReader> FileReader::parseHeader(const QList<QByteArray> &lines)
{
    const QByteArray &title = lines.first();
    if (title.startsWith("#Only records") || title.startsWith("#All measured")) {
        if (lines.size() < 2) {
            throw FileReaderError(QStringLiteral("Header too short"));
        }
        QList<QByteArray> rest;
        for (int i = 1; i < lines.size(); ++i) {
            rest.append(lines[i].trimmed());
        }
        return std::make_shared<OldLineReader>(rest, &m_context);
    }
    if (title.startsWith("# Tessaro")) {
        if (lines.size() < 2) {
            throw FileReaderError(QStringLiteral("Header too short"));
        }
        QByteArray header;
        for (int i = 1; i + 1 < lines.size(); ++i) {
            header.append(lines[i].constData() + 1, lines[i].size() - 1);
        }
        return std::make_shared<NewLineReader>(title, header, &m_context);
    }
    throw FileReaderError(QStringLiteral("Unexpected header data"));
}

void FileReader::padRecords()
{
    for (const RecordPointer &record : m_datastore->records) {
        m_context.padRecord(record);
    }
}

std::vector<SpectMath::SpectrumInfoPointer> FileReader::spectrumInfos() const
{
    return {m_context.spectrumInfos.cbegin(), m_context.spectrumInfos.cend()};
}

void FileReader::logWarning(const QString &message)
{
    m_logger.log(kWarning, message);
}
