#include "data/reader/file_reader.h"

#include "data/reader/line_source.h"
#include "data/reader/new_line_reader.h"
#include "data/reader/old_line_reader.h"
#include "data/reader/row_fields.h"
#include "toval/time_text.h"

#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// Points the context at a loader of its store while it lives, then back at the one before (a
// reading inside another joins the other's load, which files the records).
class LoadScope final
{
public:
    explicit LoadScope(ReadContext &context)
        : m_context(context), m_previous(context.loader), m_load(*context.datastore)
    {
        context.loader = &m_load;
    }
    ~LoadScope() { m_context.loader = m_previous; }
    LoadScope(const LoadScope &) = delete;
    LoadScope &operator=(const LoadScope &) = delete;

private:
    ReadContext &m_context;
    DatastoreLoader *m_previous; // not owned
    DatastoreLoader m_load;
};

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

// Line i of the chunk cut and converted into `row` (reused from row to row, so that its
// buffers stay warm and few), when it is a data row.
QString readFailureMessage(const QString &path, int rowsRead, const QString &reason)
{
    return rowsRead == 0
               ? QStringLiteral("Failed to read '%1': %2. Nothing of it was read.")
                     .arg(path, reason)
               : QStringLiteral("Failed to read '%1' after row %2: %3. The rest of the file was "
                                "not read.")
                     .arg(path)
                     .arg(rowsRead)
                     .arg(reason);
}

RowFields *convertRow(const LineChunk &chunk, std::size_t i, RowFields &row, TimeTextCache &times)
{
    if (chunk.separators[i] == 0) {
        return nullptr;
    }
    row.parse(chunk.lineBegin(i), chunk.lineSize(i), chunk.separators[i], times);
    return &row;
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

void ReadContext::prepareNewRecord(const RecordPointer &record)
{
    fewestParameters = std::min(fewestParameters, int(parameterNames.size()));
    fewestElectrometers = std::min(fewestElectrometers, electrometerCount);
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
    RecordPointer found = loader->find(middle);
    if (found) {
        *created = false;
        return found;
    }
    auto head = std::make_shared<Spectrometer::RecordHead>();
    head->beginTime = begin;
    head->endTime = row.endTime();
    head->beginUtcOffset = hasBegin ? row.beginOffset() : row.endOffset();
    head->endUtcOffset = row.endOffset();
    head->variant = 0;
    head->opmode = -1;
    *created = true;
    return loader->insertRecord(middle, head);
}

bool ReadContext::isOutsideWindow(const RowFields &row) const
{
    const auto &begin = row.beginTime().is_not_a_date_time() ? row.endTime() : row.beginTime();
    return row.endTime() < windowBegin || begin > windowEnd;
}

void ReadContext::warn(Log::Logger &logger, Log::Level level, const QString &message) const
{
    if (deferred) {
        deferred->push_back({logger.name(), level, message});
    } else {
        logger.log(level, message);
    }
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

std::optional<bool> LineReader::screenRow(const RowFields &row, const ReadContext &context,
                                          int columns, bool extraField)
{
    const int fields = row.size();
    if (fields != columns && !(extraField && fields == columns + 1)) {
        errors.append(QStringLiteral("%1 found, %2 expected")
                          .arg(countText(fields, QStringLiteral("field"), QStringLiteral("fields")))
                          .arg(columns));
        return true;
    }
    if (row.endTime().is_not_a_date_time()) {
        errors.append(QStringLiteral("Failed to read end time"));
        return true;
    }
    if (context.isOutsideWindow(row)) {
        return false;
    }
    return std::nullopt;
}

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
    QString path;
    int row = 0;
    bool inHeader = false;
    QList<QByteArray> headerLines;
    std::shared_ptr<LineReader> lineReader;
    PendingRowError pending;
};

FileReader::FileReader(const SpectMath::UnitDictionary &units,
                       const boost::posix_time::ptime &begin, const boost::posix_time::ptime &end)
    : m_logger(Log::rootLogger(), QStringLiteral("filereader")), m_units(units),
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

// One file's reading. Read in turn, it reads into the reader's own context and store, here and
// now. Read ahead on a worker, it reads into a copy of the context as the merge last left it,
// with a store of its own, and keeps its warnings for the merge, which takes what it read into
// the store as reading it in turn would have.
struct FileReader::FilePass
{
    FilePass(int fileIndex, const QString &filePath, ReadContext &inTurn)
        : index(fileIndex), path(filePath), context(&inTurn)
    {
    }
    // Ahead, from a copy of `from` (its store, loader and metadata left out) at the context's
    // version then; set up by aheadFrom.
    FilePass(int fileIndex, const QString &filePath, const ReadContext &from,
             std::uint64_t fromVersion)
        : index(fileIndex), path(filePath), context(&copy), version(fromVersion), copy(from)
    {
    }
    // Gives the copy its own metadata, a store of its own, and keeps its warnings.
    void aheadFrom(const Spectrometer::RecordMetadata &metadata)
    {
        copy.metadata = std::make_shared<Spectrometer::RecordMetadata>(metadata);
        opmodes = int(copy.opmodeNames.size());
        parameters = int(copy.parameterNames.size());
        spectrumKinds = int(copy.spectrumInfos.size());
        electrometers = copy.electrometerCount;
        electrometerGroups = copy.metadata->electrometerGroups;
        copy.datastore = std::make_shared<Datastore>();
        copy.datastore->limited = false;
        copy.deferred = &warnings;
        copy.filePass = true;
    }
    FilePass(const FilePass &) = delete;
    FilePass &operator=(const FilePass &) = delete;

    bool ahead() const { return context == &copy; }

    int index = 0;
    QString path;
    bool opened = false;
    QString openFailure; // the warning for a file that could not be opened
    int rows = 0;        // lines read; 0 for a file that could not be opened
    // The file could not be opened, or a read in it failed; with its message.
    std::optional<FileReadFailure> failure;
    // Where the rows go: the reader's own context, or `copy`.
    ReadContext *context = nullptr;
    // Read ahead: the context's version and list sizes when the copy was taken.
    std::uint64_t version = 0;
    int opmodes = 0;
    int parameters = 0;
    int spectrumKinds = 0;
    int electrometers = -1;
    QMap<QString, QPair<int, int>> electrometerGroups;
    ReadContext copy;
    std::vector<DeferredWarning> warnings;
};

// Worker threads that read the files on their own, in order, at most a few files ahead of the
// merge, each from a copy of the context as the merge last left it; and that convert the rows of
// a file the merging thread reads in turn, chunk by chunk, ahead of it.
class FileReader::FilePool
{
public:
    static constexpr std::size_t kChunksAhead = 10;

    // Lines of a file read in turn; the rows are converted by a worker or by the merging thread.
    struct Chunk
    {
        LineChunk lines;
        // Guarded by m_mutex.
        bool converted = false;
    };

    FilePool(FileReader &reader, const QStringList &paths, int threads)
        : m_reader(reader), m_paths(paths), m_ahead(std::size_t(threads + 1))
    {
        publish();
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { work(); });
        }
    }

    ~FilePool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        for (std::thread &thread : m_threads) {
            thread.join();
        }
    }

    FilePool(const FilePool &) = delete;
    FilePool &operator=(const FilePool &) = delete;

    // Waits for file `index`, read alone.
    std::unique_ptr<FilePass> take(int index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_done.count(index) != 0; });
        auto pass = std::move(m_done[index]);
        m_done.erase(index);
        return pass;
    }

    // After file `index` is merged: later files may start, and those starting now read from the
    // context as it is (when `changed`). The pass is freed on a worker.
    void merged(int index, bool changed, std::unique_ptr<FilePass> pass)
    {
        if (changed) {
            publish();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_merged = index + 1;
            m_settled = !changed;
            m_trash.push_back(std::move(pass));
        }
        m_changed.notify_all();
    }

    // Queues the chunk's rows for converting; chunks are converted in the order queued.
    void convert(const std::shared_ptr<Chunk> &chunk)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            chunk->converted = false;
            m_toConvert.push_back(chunk);
        }
        m_changed.notify_all();
    }

    // Waits until the chunk's rows are converted. Rather than wait for a worker to be scheduled
    // on a busy machine (or to finish a whole file), the calling thread converts the earliest
    // chunks still queued itself, its own first.
    void waitConverted(Chunk &chunk, TimeTextCache &times)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!chunk.converted) {
            if (m_toConvert.empty()) {
                m_changed.wait(lock, [&] { return chunk.converted || !m_toConvert.empty(); });
                continue;
            }
            convertFirst(lock, times);
        }
    }

private:
    // Converts the first queued chunk, the lock released meanwhile.
    void convertFirst(std::unique_lock<std::mutex> &lock, TimeTextCache &times)
    {
        const std::shared_ptr<Chunk> chunk = std::move(m_toConvert.front());
        m_toConvert.pop_front();
        lock.unlock();
        chunk->lines.convertRows(times);
        lock.lock();
        chunk->converted = true;
        m_changed.notify_all();
    }

    // While merges still add to the context, a file read from an older copy would have to be
    // read again in turn: files are read one at a time until a merge adds nothing.
    bool mayStart() const
    {
        return m_next < m_paths.size() &&
               std::size_t(m_next - m_merged) < (m_settled ? m_ahead : std::size_t(1));
    }

    void publish()
    {
        ReadContext copy = m_reader.m_context;
        copy.datastore.reset();
        copy.loader = nullptr;
        auto metadata = std::make_shared<const Spectrometer::RecordMetadata>(*copy.metadata);
        copy.metadata.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_snapshot = std::move(copy);
        m_snapshotMetadata = std::move(metadata);
        m_version = m_reader.m_contextVersion;
    }

    void work()
    {
        TimeTextCache times;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_changed.wait(lock, [&] {
                return m_stopping || !m_toConvert.empty() || !m_trash.empty() || mayStart();
            });
            if (m_stopping) {
                return;
            }
            // The merging thread waits for these.
            if (!m_toConvert.empty()) {
                convertFirst(lock, times);
                continue;
            }
            if (!m_trash.empty()) {
                std::vector<std::unique_ptr<FilePass>> trash;
                trash.swap(m_trash);
                lock.unlock();
                trash.clear();
                lock.lock();
                continue;
            }
            const int index = m_next++;
            auto pass = std::make_unique<FilePass>(index, m_paths.at(index), m_snapshot, m_version);
            const std::shared_ptr<const Spectrometer::RecordMetadata> metadata = m_snapshotMetadata;
            lock.unlock();
            pass->aheadFrom(*metadata);
            m_reader.readPass(*pass, nullptr);
            lock.lock();
            m_done[pass->index] = std::move(pass);
            m_changed.notify_all();
        }
    }

    FileReader &m_reader;
    QStringList m_paths;
    std::size_t m_ahead;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex from here on.
    ReadContext m_snapshot;
    std::shared_ptr<const Spectrometer::RecordMetadata> m_snapshotMetadata;
    std::uint64_t m_version = 0;
    int m_next = 0;
    int m_merged = 0;
    bool m_settled = false;
    std::map<int, std::unique_ptr<FilePass>> m_done;
    std::vector<std::unique_ptr<FilePass>> m_trash;
    std::deque<std::shared_ptr<Chunk>> m_toConvert;
    bool m_stopping = false;
    // Not guarded: started in the constructor, joined in the destructor.
    std::vector<std::thread> m_threads;
};

// The lines of a file, chunk by chunk, with their data rows converted: each as it is placed, or
// by the pool's workers a few chunks ahead. At most FilePool::kChunksAhead chunks are in flight,
// so memory stays bounded however large the file is.
class FileReader::RowFeed
{
public:
    RowFeed(LineSource &source, FilePool *pool) : m_source(source), m_pool(pool) {}

    // The next lines of the file; null at its end.
    LineChunk *next()
    {
        if (!m_pool) {
            return m_source.next(m_chunk) ? &m_chunk : nullptr;
        }
        if (m_current) {
            m_spare.push_back(std::move(m_current));
        }
        while (m_more && m_ahead.size() < FilePool::kChunksAhead) {
            // The rows' buffers are used again, so converting allocates nothing per row.
            std::shared_ptr<FilePool::Chunk> chunk;
            if (m_spare.empty()) {
                chunk = std::make_shared<FilePool::Chunk>();
            } else {
                chunk = std::move(m_spare.back());
                m_spare.pop_back();
            }
            m_more = m_source.next(chunk->lines);
            if (m_more) {
                m_pool->convert(chunk);
                m_ahead.push_back(std::move(chunk));
            }
        }
        if (m_ahead.empty()) {
            return nullptr;
        }
        m_current = std::move(m_ahead.front());
        m_ahead.pop_front();
        m_pool->waitConverted(*m_current, m_times);
        return &m_current->lines;
    }

    // Line i of the last lines, converted, when it is a data row.
    RowFields *row(std::size_t i)
    {
        if (!m_pool) {
            return convertRow(m_chunk, i, m_row, m_times);
        }
        LineChunk &lines = m_current->lines;
        return lines.separators[i] ? &lines.rows[i] : nullptr;
    }

private:
    LineSource &m_source;
    FilePool *m_pool; // not owned; null: rows converted here
    TimeTextCache m_times;
    // Without a pool: the lines, and their one row converted at a time.
    LineChunk m_chunk;
    RowFields m_row;
    // With a pool: the chunks queued for converting, the one being placed, and spares.
    std::deque<std::shared_ptr<FilePool::Chunk>> m_ahead;
    std::shared_ptr<FilePool::Chunk> m_current;
    std::vector<std::shared_ptr<FilePool::Chunk>> m_spare;
    bool m_more = true;
};

int FileReader::readFile(const QString &path)
{
    FilePass pass(0, path, m_context);
    readPass(pass, nullptr);
    merge(pass);
    return pass.rows;
}

void FileReader::readPass(FilePass &pass, FilePool *pool)
{
    ReadContext &context = *pass.context;
    // A file's rows interleave in time as well (its blocks follow one another). Read ahead, the
    // pass's records are filed in order into its own store when the file ends; read in turn, they
    // join the reading's load, or one of the file's own when it is read alone.
    std::optional<LoadScope> load;
    if (!context.loader) {
        load.emplace(context);
    }
    LineSource source(pass.path);
    pass.opened = source.open();
    if (!pass.opened) {
        pass.openFailure = source.openFailure();
        pass.failure = FileReadFailure{pass.path, 0, false, source.openReason(), pass.openFailure};
        return;
    }
    FileState state;
    state.path = pass.path;
    state.pending.fileName = QFileInfo(pass.path).fileName();
    RowFeed feed(source, pool);
    while (!context.unsupported) {
        LineChunk *lines = feed.next();
        if (!lines) {
            break;
        }
        for (std::size_t i = 0; i < lines->size() && !context.unsupported; ++i) {
            readLine(context, state, lines->lineBegin(i), lines->lineSize(i), feed.row(i));
        }
    }
    finishFile(context, state, source);
    pass.rows = state.row;
    if (!source.readFailure().isEmpty()) {
        pass.failure =
            FileReadFailure{pass.path, state.row, true, source.readFailure(),
                            readFailureMessage(state.path, state.row, source.readFailure())};
    }
}

std::vector<int> FileReader::readFiles(const QStringList &paths, int threads,
                                       const std::function<bool(int, int)> &progress)
{
    // The rows of the files interleave in time (a spectra file per opmode, then the records
    // file): appending and sorting once at the end, also after a stop, beats inserting in the
    // middle of the store again and again.
    const LoadScope load(m_context);
    // Workers read whole files ahead into stores of their own; this thread only merges them in
    // order, moving the records over (or copying a file's values into the records of earlier
    // files). A file the merge refuses, and every file when there are no workers, is read in
    // turn here.
    std::optional<FilePool> pool;
    if (threads > 0) {
        pool.emplace(*this, paths, threads);
    }
    std::vector<int> counts;
    for (int i = 0; i < paths.size(); ++i) {
        const std::uint64_t version = m_contextVersion;
        std::unique_ptr<FilePass> ahead;
        if (pool) {
            ahead = pool->take(i);
        }
        if (ahead && merge(*ahead)) {
            counts.push_back(ahead->rows);
        } else {
            FilePass inTurn(i, paths[i], m_context);
            readPass(inTurn, pool ? &*pool : nullptr);
            merge(inTurn);
            counts.push_back(inTurn.rows);
        }
        if (pool) {
            // A pass read ahead is freed on a worker.
            pool->merged(i, version != m_contextVersion, std::move(ahead));
        }
        if (progress && !progress(i, counts.back())) {
            break;
        }
    }
    return counts;
}

namespace {

void growTo(Spectrometer::RecordData &data, int parameters, int electrometers)
{
    growWithNaN(data.params, parameters);
    growWithNaN(data.volt, electrometers);
    growWithNaN(data.cur, electrometers);
    growWithNaN(data.curvar, electrometers);
    growWithNaN(data.rawcur, electrometers);
}

void copyFirst(const boost::numeric::ublas::vector<double> &from,
               boost::numeric::ublas::vector<double> &to, int count)
{
    std::copy(from.begin(), from.begin() + count, to.begin());
}

} // namespace

bool FileReader::merge(FilePass &pass)
{
    if (!pass.opened) {
        logWarning(pass.openFailure);
        noteFailure(pass);
        return true;
    }
    if (!pass.ahead()) {
        // The file may have changed the context anywhere (an older-family header also changes
        // electrometer groups).
        ++m_contextVersion;
        noteFailure(pass);
        return true;
    }
    DatastoreLoader &load = *m_context.loader;
    ReadContext &local = pass.copy;
    if (local.unsupported) {
        return false;
    }
    // The copy was read from the context as it is now; or the file added nothing to its lists
    // and the electrometer count was settled alike, so every index the file's rows used means
    // the same here.
    const bool sameContext = pass.version == m_contextVersion;
    const bool addedNothing = int(local.opmodeNames.size()) == pass.opmodes &&
                              int(local.parameterNames.size()) == pass.parameters &&
                              int(local.spectrumInfos.size()) == pass.spectrumKinds &&
                              local.electrometerCount == pass.electrometers &&
                              m_context.electrometerCount == pass.electrometers &&
                              m_context.metadata->electrometerGroups == pass.electrometerGroups;
    if (!sameContext && !addedNothing) {
        return false;
    }
    noteFailure(pass);

    for (const DeferredWarning &warning : pass.warnings) {
        if (warning.source == m_logger.name()) {
            m_logger.log(warning.level, warning.message);
        } else {
            auto &logger = m_deferredLoggers[warning.source];
            if (!logger) {
                logger = std::make_unique<Log::Logger>(Log::rootLogger(), warning.source);
            }
            logger->log(warning.level, warning.message);
        }
    }

    Spectrometer::RecordMetadata &metadata = *m_context.metadata;
    if (sameContext && !addedNothing) {
        m_context.opmodeNames = local.opmodeNames;
        m_context.parameterNames = local.parameterNames;
        m_context.spectrumInfos = local.spectrumInfos;
        m_context.electrometerCount = local.electrometerCount;
        metadata.opmodes = local.metadata->opmodes;
        metadata.parameters = local.metadata->parameters;
        metadata.totalElectrometers = local.metadata->totalElectrometers;
        metadata.electrometerGroups = local.metadata->electrometerGroups;
        ++m_contextVersion;
    }
    if (local.electrometerHeaders > 0) {
        metadata.electrometerNames = local.metadata->electrometerNames;
    }
    if (metadata.instrumentConfiguration.isEmpty()) {
        metadata.instrumentConfiguration = local.metadata->instrumentConfiguration;
    }
    m_context.fewestParameters = std::min(m_context.fewestParameters, local.fewestParameters);
    m_context.fewestElectrometers =
        std::min(m_context.fewestElectrometers, local.fewestElectrometers);
    // One flag object per text over all files.
    QHash<const Spectrometer::RecordFlag *, std::shared_ptr<Spectrometer::RecordFlag>> flagMap;
    for (auto it = local.flagsByText.cbegin(); it != local.flagsByText.cend(); ++it) {
        auto &flag = m_context.flagsByText[it.key()];
        if (!flag) {
            flag = it.value();
        } else if (flag != it.value()) {
            flagMap.insert(it.value().get(), flag);
        }
    }
    const auto mapFlags = [&](std::vector<std::shared_ptr<Spectrometer::RecordFlag>> &flags) {
        if (flagMap.isEmpty()) {
            return;
        }
        for (auto &flag : flags) {
            const auto found = flagMap.constFind(flag.get());
            if (found != flagMap.cend()) {
                flag = *found;
            }
        }
    };

    // A file that added nothing was padded to the lists of its copy; these may have grown since.
    const int parameters = int(m_context.parameterNames.size());
    const int electrometers = m_context.electrometerCount;
    const QList<int> &written = local.writtenParameters;
    for (RecordPointer &record : local.datastore->records) {
        Spectrometer::RecordData &data = *record->data;
        const RecordPointer found = load.find(record->time);
        if (!found) {
            if (!sameContext) {
                growTo(data, parameters, electrometers);
            }
            mapFlags(data.flags);
            record->loadMarks = 0;
            const RecordPointer stored = load.adoptRecord(std::move(record));
            for (const auto &spectrum : std::as_const(stored->spectra)) {
                load.insertSpectrum(stored, spectrum);
            }
            continue;
        }
        // The rows of the file met a record of an earlier file: they pad it as they would have
        // and write what they wrote.
        const RecordPointer &stored = found;
        Spectrometer::RecordData &to = *stored->data;
        if (sameContext) {
            growTo(to, int(data.params.size()), int(data.cur.size()));
        } else {
            growTo(to, parameters, electrometers);
        }
        const int e = std::max(local.electrometerCount, 0);
        if ((record->loadMarks & kWroteCurrents) != 0) {
            copyFirst(data.cur, to.cur, e);
            copyFirst(data.curvar, to.curvar, e);
            copyFirst(data.rawcur, to.rawcur, e);
        }
        if ((record->loadMarks & kWroteVoltages) != 0) {
            copyFirst(data.volt, to.volt, e);
        }
        if ((record->loadMarks & kWroteParameters) != 0) {
            for (const int index : written) {
                to.params[std::size_t(index)] = data.params[std::size_t(index)];
            }
        }
        mapFlags(data.flags);
        to.flags.insert(to.flags.end(), data.flags.begin(), data.flags.end());
        for (const auto &spectrum : std::as_const(record->spectra)) {
            load.insertSpectrum(stored, spectrum);
            stored->spectra.append(spectrum);
        }
    }
    return true;
}

void FileReader::readLine(ReadContext &context, FileState &state, const char *text, int size,
                          RowFields *row)
{
    state.row += 1;
    // A data row of the open block's family is placed from its converted fields; every other
    // line is read as text.
    if (row && size > 0 && text[0] != '#' && !state.inHeader) {
        if (state.lineReader && row->separator() == state.lineReader->rowSeparator()) {
            placeRow(context, state, [&](LineReader &reader) { return reader.readRow(*row); });
            return;
        }
    }
    const QByteArray line(text, size);
    bool isDataRow = true;
    if (line.startsWith('#')) {
        if (state.pending.flush()) {
            context.warn(m_logger, Log::Level::Warning, state.pending.text);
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
            context.warn(m_logger, Log::Level::Warning,
                         QStringLiteral("File %1, row %2: Header ended unexpectedly. Trying to "
                                        "make sense of it anyway.")
                             .arg(state.pending.fileName)
                             .arg(state.row));
            state.headerLines.append(QByteArray());
        }
        try {
            state.lineReader = parseHeader(context, state.headerLines);
        } catch (const FileReaderError &error) {
            context.warn(m_logger, Log::Level::Warning,
                         QStringLiteral("File %1, header at rows %2 to %3: %4. Subsequent data "
                                        "rows will not be read.")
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

    placeRow(context, state, [&](LineReader &reader) {
        return row && row->separator() == reader.rowSeparator() ? reader.readRow(*row)
                                                                : reader.readLine(line);
    });
}

template <typename Read>
void FileReader::placeRow(ReadContext &context, FileState &state, Read read)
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
                context.warn(m_logger, Log::Level::Warning, state.pending.text);
            }
        }
    }
    reader.errors.clear();
}

void FileReader::noteFailure(const FilePass &pass)
{
    if (pass.failure) {
        m_readFailures.push_back(*pass.failure);
    }
}

void FileReader::finishFile(ReadContext &context, FileState &state, const LineSource &source)
{
    if (state.pending.flush()) {
        context.warn(m_logger, Log::Level::Warning, state.pending.text);
    }
    // Not the file's end: the rows after the failure are missing, and the user must know that
    // the data shown are not the whole file.
    if (!source.readFailure().isEmpty()) {
        context.warn(m_logger, Log::Level::Error,
                     readFailureMessage(state.path, state.row, source.readFailure()));
    }
    // A file being written ends in the line being appended; the next reading has it whole.
    if (const qint64 bytes = source.unterminatedBytes(); bytes > 0) {
        context.warn(m_logger, Log::Level::Warning,
                     QStringLiteral("File %1, row %2: Incomplete last line skipped (%3 bytes "
                                    "without a line feed)")
                         .arg(state.pending.fileName)
                         .arg(state.row + 1)
                         .arg(bytes));
    }
    // Passed over unread; each held its row as an empty line.
    for (const qint64 row : source.overlongRows()) {
        context.warn(m_logger, Log::Level::Warning,
                     QStringLiteral("File %1, row %2: Line skipped: it holds more than %3 bytes")
                         .arg(state.pending.fileName)
                         .arg(row)
                         .arg(LineSource::kMaxLineBytes));
    }
    const qint64 unnamed = source.overlongLineCount() - qint64(source.overlongRows().size());
    if (unnamed > 0) {
        context.warn(m_logger, Log::Level::Warning,
                     QStringLiteral("File %1: %2 more lines of more than %3 bytes skipped")
                         .arg(state.pending.fileName)
                         .arg(unnamed)
                         .arg(LineSource::kMaxLineBytes));
    }
}

std::shared_ptr<LineReader> FileReader::parseHeader(ReadContext &context,
                                                    const QList<QByteArray> &lines)
{
    const QByteArray &title = lines.first();
    if (title.startsWith("#Only records") || title.startsWith("#All measured")) {
        if (context.filePass) {
            context.unsupported = true;
            return {};
        }
        if (lines.size() < 2) {
            throw FileReaderError(QStringLiteral("Header too short"));
        }
        QList<QByteArray> rest;
        for (int i = 1; i < lines.size(); ++i) {
            rest.append(lines[i].trimmed());
        }
        return std::make_shared<OldLineReader>(rest, &context);
    }
    if (title.startsWith("# Tessaro")) {
        if (lines.size() < 2) {
            throw FileReaderError(QStringLiteral("Header too short"));
        }
        QByteArray header;
        for (int i = 1; i + 1 < lines.size(); ++i) {
            header.append(lines[i].constData() + 1, lines[i].size() - 1);
        }
        return std::make_shared<NewLineReader>(title, header, &context);
    }
    throw FileReaderError(QStringLiteral("Unexpected header data"));
}

void FileReader::padRecords()
{
    if (m_context.fewestParameters >= int(m_context.parameterNames.size()) &&
        m_context.fewestElectrometers >= m_context.electrometerCount) {
        return;
    }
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
    m_logger.log(Log::Level::Warning, message);
}
