/*
 * Turns raw rows, full records, spectra and program log entries into text lines and appends each
 * to a day file chosen by its time. Applying the settings closes the files in use and builds a new
 * set, each with its name template and header block. A data line is then built in one shared
 * buffer and goes through a common path that opens the right day's file, writes, and notes a
 * failure instead of letting it reach the caller. Log entries take a path of their own, since
 * reporting a failed log write makes another log entry. Lines are withheld while another program
 * has the folder, and records measured in such a time stay out afterwards too. Queued items are
 * counted per file and day, and must be counted off under the same key.
 */
#include "datafiles/plain_file_output.h"

#include "datafiles/datafile_format.h"
#include "datafiles/day_file.h"
#include "toval/computer_clock.h"
#include "toval/safety_net.h"
#include "toval/time_text.h"

#include <boost/signals2/connection.hpp>

#include <QCoreApplication>
#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <utility>

using boost::posix_time::ptime;

namespace Spectrometer {

namespace {

// The line buffer's first capacity; lines longer than that grow it once.
constexpr int kLineCapacity = 8192;

// Times in which another program had the folder that are remembered; a program gives its
// folder way only when it was removed and taken meanwhile, so a few are plenty.
constexpr int kMaxGivenAway = 16;

// Counts a queued item as taken once its slot is done with it: one the disk holds up is still
// left, and counted should the stop give up on it.
class TakenAtEnd
{
public:
    TakenAtEnd(WriterBacklog &backlog, QString key, const boost::gregorian::date &day,
               qint64 bytes = 0)
        : m_backlog(backlog), m_key(std::move(key)), m_day(day), m_bytes(bytes)
    {
    }
    // Runs on each way out of a slot, early returns and exceptions included, so a record that
    // writes no line is still counted off. Key, day and bytes are fixed at construction, before
    // the slot does its work.
    ~TakenAtEnd() { m_backlog.taken(m_key, m_day, m_bytes); }
    TakenAtEnd(const TakenAtEnd &) = delete;
    TakenAtEnd &operator=(const TakenAtEnd &) = delete;

private:
    WriterBacklog &m_backlog; // owned by the writer
    QString m_key;
    boost::gregorian::date m_day;
    qint64 m_bytes;
};

// Only the elements are counted, not the vector object or the allocator's overhead: 100 values of
// 8 bytes give 800.
qint64 vectorBytes(const boost::numeric::ublas::vector<double> &values)
{
    return qint64(values.size() * sizeof(double));
}

// A special offset is ignored, as adding it would turn a usable time into a special one. The sum
// decides the day file: 23:30 with an offset of two hours becomes 01:30 of the next day, and the
// line goes into that day's file.
ptime localTime(const ptime &time, const boost::posix_time::time_duration &offset)
{
    return time.is_special() || offset.is_special() ? time : time + offset;
}

} // namespace

// Counts from the clock's own epoch, so only differences between two readings mean anything;
// setting the computer's time does not shift them.
std::int64_t PlainFileOutput::steadyClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               Toval::SteadyClock::now().time_since_epoch())
        .count();
}

struct PlainFileOutput::LogCollector
{
    // The listener appends from whichever thread logs while the writer takes entries out, hence
    // the lock next to the list.
    struct Entries
    {
        QMutex mutex;
        QList<Log::Entry> list; // guarded by mutex
    };
    // Shared with the listener, which a logging thread may be running as the writer goes.
    std::shared_ptr<Entries> entries = std::make_shared<Entries>();
    // Disconnects by itself when the collector is destroyed. Declared after the entries, it goes
    // before them.
    boost::signals2::scoped_connection connection;
};

// The log reaches the writer in one of two ways: as queued calls, one per entry, or gathered in a
// list that the writer empties during its own write calls. The settings are applied before the
// constructor returns, so the files are set up before the first record is taken.
PlainFileOutput::PlainFileOutput(Settings settings, QObject *parent, LogDelivery logDelivery,
                                 FailureSaying failureSaying)
    : QObject(parent), m_logger(QStringLiteral("filewriter")), m_settings(std::move(settings)),
      m_logsFailures(failureSaying == FailureSaying::Logged), m_clockMs(steadyClockMs)
{
    if (logDelivery == LogDelivery::Queued) {
        // Without the registration the queued connection fails and the program log stays empty.
        Log::registerMetaType();
        // Counted first, so that an entry is never taken before it was counted.
        const std::shared_ptr<WriterBacklog> counted = m_backlog;
        // Runs directly in the logging thread, while the entry itself is still on its way through
        // the queue. The count holds its own share of the backlog, and key and day are the ones
        // addLogEntry counts off later; a different day there would leave both days miscounted.
        QObject::connect(
            Log::rootLogger(), &Log::Logger::newEntry, this,
            [counted](const Log::Entry &entry) {
                counted->queued(WriterBacklog::logKey(), DataFile::logEntryLocalTime(entry).date());
            },
            Qt::DirectConnection);
        Log::rootLogger()->connectQueued(this, &PlainFileOutput::addLogEntry);
    } else {
        m_logCollector = std::make_unique<LogCollector>();
        m_logCollector->connection = Log::rootLogger()->addListener(
            [entries = m_logCollector->entries](const Log::Entry &entry) {
                const QMutexLocker locker(&entries->mutex);
                entries->list.append(entry);
            });
    }
    applySettings();
}

// Without a collector the logger is used even when failures are not to be logged, as there is no
// list to put them in. With one, the entry goes straight into the list and bypasses the root
// logger, so other listeners do not see it.
void PlainFileOutput::sayFailure(Log::Level level, const QString &text)
{
    if (m_logsFailures || !m_logCollector) {
        m_logger.log(level, text);
        return;
    }
    // Written at the next write call or the close, never from inside the failing one, and never
    // into the window's log: the copy's caller says once that it failed.
    Log::Entry entry;
    entry.level = Log::levelNumber(level);
    entry.source = QStringLiteral("filewriter");
    entry.message = text;
    const QMutexLocker locker(&m_logCollector->entries->mutex);
    m_logCollector->entries->list.append(entry);
}

PlainFileOutput::~PlainFileOutput()
{
    // What was queued after this object's deletion was (the stop's own log lines, a late record)
    // is written still; entries logged from here on are not queued to it any more.
    QObject::disconnect(Log::rootLogger(), nullptr, this, nullptr);
    // Qt delivers posted events only in the thread the receiver lives in, so from another thread
    // this step is left out. Restricting it to MetaCall runs the waiting slot calls and no other
    // kinds of event.
    if (thread() == QThread::currentThread()) {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    if (m_logCollector) {
        // The entries until now, this writer's last failures among them; those that writing
        // them logs are not written any more.
        m_logCollector->connection.disconnect();
        // Two passes, because the first can itself add entries through sayFailure when a write
        // fails. With the listener disconnected nothing else fills the list, so the second pass
        // picks up just those.
        writeCollectedLog();
        writeCollectedLog();
    }
    // givenAway announces only the first such line of this object's life; the total is said here.
    if (m_givenAwayLines > 0) {
        m_logger.log(
            Log::Level::Warning,
            QStringLiteral("File output: %1 measured while the data folder was in use "
                           "by another measurement program %2 not written.")
                .arg(countText(m_givenAwayLines, QStringLiteral("line"), QStringLiteral("lines")))
                .arg(m_givenAwayLines == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    }
    reportForgottenFailures();
    // Closing may write once more (a file found removed) and uses the clock and the logger,
    // which go with this object.
    m_variantFiles.clear();
    m_rawFile.reset();
    m_logFile.reset();
}

// The lock covers only the copy, so another thread can hand over settings while the writer works.
// The rebuild runs at once in the writer's own thread and is queued from any other. It reads
// m_settings when it runs, so after two quick changes both rebuilds use the later one.
void PlainFileOutput::setSettings(const Settings &settings)
{
    {
        QMutexLocker locker(&m_mutex);
        m_settings = settings;
    }
    QMetaObject::invokeMethod(this, &PlainFileOutput::applySettings, Qt::AutoConnection);
}

// A map that cannot be turned into lines costs a warning, not the file: whatever lines came back
// are still used.
QList<QByteArray> PlainFileOutput::headerLines(const QVariantMap &map)
{
    bool ok = true;
    QList<QByteArray> lines = DataFile::yamlHeaderLines(map, &ok);
    if (!ok) {
        m_logger.log(Log::Level::Warning, QStringLiteral("Failed to create output file headers."));
    }
    return lines;
}

// The map is taken by value, so the file type set here does not leak into the headers of the files
// built after it from the same map. The order is title, map lines, column line, the last directly
// above the data.
QList<QByteArray> PlainFileOutput::headerBlock(const QByteArray &title, QVariantMap map,
                                               const QString &fileType,
                                               const QByteArray &columnLine)
{
    map.insert(QStringLiteral("file type"), fileType);
    QList<QByteArray> block{title};
    block += headerLines(map);
    block.append(columnLine);
    return block;
}

// Works on a copy taken under the lock, so building headers and closing files never blocks
// setSettings. The old files are closed before the new ones are made: a new file for the same name
// could otherwise meet the old one's lock.
void PlainFileOutput::applySettings()
{
    Settings settings;
    {
        QMutexLocker locker(&m_mutex);
        settings = m_settings;
    }
    m_metadata = settings.metadata;
    m_timeFormat = settings.timeFormat;
    m_saveInversionVars = settings.saveInversionVars;
    // The kinds already warned about are remembered by address, and an address may belong to
    // another kind once the old settings are gone. Clearing the set also lets each kind warn once
    // more under the new settings.
    m_reportedKinds.clear();

    // The failures belong to the files about to go; the next lines find out afresh.
    reportForgottenFailures();
    updateWriteFailure();
    m_rawFile.reset();
    m_logFile.reset();
    m_variantFiles.clear();

    // Without metadata no header or column line can be built, so no file is made, and the write
    // methods return when they find none.
    if (!m_metadata) {
        m_backlog->setFiles({});
        return;
    }
    const RecordMetadata &metadata = *m_metadata;
    const QString software = DataFile::softwareText();
    const QVariantMap common = DataFile::commonHeaderMap(metadata, software);
    const QString &folder = settings.path;
    const QString &pattern = settings.fileNamePattern;

    using DataFile::Kind;
    if (settings.saveRaw) {
        m_rawFile = std::make_shared<File>(DataFile::rawFileTemplate(folder, pattern),
                                           headerBlock(DataFile::titleLine(Kind::Raw), common,
                                                       DataFile::fileTypeName(Kind::Raw),
                                                       DataFile::rawColumnLine(metadata)));
        m_rawFile->checkHeader = false;
        m_rawFile->logger = &m_logger;
        m_rawFile->clockMs = &m_clockMs;
        m_rawFile->writer = this;
    }
    if (settings.saveLog) {
        m_logFile = std::make_shared<File>(DataFile::logFileTemplate(folder, pattern),
                                           QList<QByteArray>{DataFile::titleLine(Kind::Log)});
        m_logFile->logger = &m_logger;
        m_logFile->clockMs = &m_clockMs;
        m_logFile->writer = this;
        m_logFile->isProgramLog = true;
    }

    for (auto it = settings.variants.cbegin(); it != settings.variants.cend(); ++it) {
        const VariantSettings &variant = it.value();
        auto files = std::make_shared<StdFiles>();
        files->settings = variant;
        QVariantMap map = common;
        map.insert(QStringLiteral("dataproc variant"), variant.name);
        const QString base = DataFile::variantBaseTemplate(folder, variant.name, pattern);
        // The variant's table files, each with its own header.
        struct TableFile
        {
            bool save;
            // Names the StdFiles member that receives the file, so one loop can fill three
            // different members. A table that is not saved leaves its member null, which the write
            // methods take as nothing to write.
            std::shared_ptr<File> StdFiles::*file;
            Kind kind;
            const char *suffix;
            QByteArray (*columnLine)(const RecordMetadata &);
        };
        const TableFile tables[] = {
            {variant.saveRecords, &StdFiles::records, Kind::Records, ".records",
             &DataFile::recordsColumnLine},
            {variant.saveDiagnostics, &StdFiles::diagnostics, Kind::Diagnostics, ".diagnostics",
             &DataFile::diagnosticsColumnLine},
            {variant.saveCurrents, &StdFiles::currents, Kind::Currents, ".currents",
             &DataFile::currentsColumnLine},
        };
        for (const TableFile &table : tables) {
            if (table.save) {
                (*files).*table.file = std::make_shared<File>(
                    base + QLatin1String(table.suffix),
                    headerBlock(DataFile::titleLine(table.kind), map,
                                DataFile::fileTypeName(table.kind), table.columnLine(metadata)));
            }
        }
        // The container shares the StdFiles object, so spectra files added to it further down are
        // seen through this entry as well. It is inserted even when no table is saved, as the
        // variant may still have spectra.
        m_variantFiles.insert(it.key(), files);

        if (!variant.saveSpectra) {
            continue;
        }
        for (const OpmodeInfo &opmode : metadata.opmodes) {
            QList<SpectMath::SpectrumInfoPointer> kinds;
            // Null kinds are left out here, so the sorting and the column line can use the
            // pointers unchecked. An opmode left without kinds gets no file.
            for (const auto &kind : settings.spectra.values(opmode.name)) {
                if (kind) {
                    kinds.append(kind);
                }
            }
            if (kinds.isEmpty()) {
                continue;
            }
            // The settings container promises no useful order. The sorted list goes into the
            // header, the column line and spectrumInfos alike, which keeps the cells of each later
            // line under their own column names.
            std::sort(kinds.begin(), kinds.end(), SpectMath::spectrumInfoPointerLess);
            QList<QByteArray> header{DataFile::titleLine(Kind::Spectra)};
            header += headerLines(DataFile::spectraHeaderMap(opmode.name, metadata, kinds,
                                                             settings.saveInversionVars, software));
            header.append(DataFile::spectraColumnLine(kinds, settings.saveInversionVars));

            auto spectraFile = std::make_shared<SpectraFile>();
            spectraFile->file =
                std::make_shared<File>(DataFile::spectraFileTemplate(base, opmode.name), header);
            spectraFile->spectrumInfos = kinds;
            // Stored by the opmode's index, as writeSpectra looks the file up by the opmode number
            // in the record's head; the name serves only for the template and the header.
            files->spectraFiles.insert(opmode.index, spectraFile);
        }
    }
    // Maps a backlog key to the files its items write into. A records key can carry three
    // templates, because one queued full record may give a line in each of the records,
    // diagnostics and currents files; a spectra key carries one.
    QHash<QString, QList<QPair<QString, bool>>> names;
    if (m_rawFile) {
        names[WriterBacklog::rawKey()].append({m_rawFile->fileNameTemplate, true});
    }
    if (m_logFile) {
        names[WriterBacklog::logKey()].append({m_logFile->fileNameTemplate, false});
    }
    for (auto it = m_variantFiles.cbegin(); it != m_variantFiles.cend(); ++it) {
        const StdFiles &files = **it;
        for (const auto &file : {files.records, files.diagnostics, files.currents}) {
            if (file) {
                file->logger = &m_logger;
                file->clockMs = &m_clockMs;
                file->writer = this;
                names[WriterBacklog::recordsKey(it.key())].append({file->fileNameTemplate, false});
            }
        }
        for (auto spectra = files.spectraFiles.cbegin(); spectra != files.spectraFiles.cend();
             ++spectra) {
            File &file = *spectra.value()->file;
            file.logger = &m_logger;
            file.clockMs = &m_clockMs;
            file.writer = this;
            names[WriterBacklog::spectraKey(it.key(), spectra.key())].append(
                {file.fileNameTemplate, false});
        }
    }
    m_backlog->setFiles(std::move(names));
}

// Needs m_line to end with its line feed once build has run, as writeEndedLine adds none. A line
// that depends on nothing in the open file may be built beforehand and passed with an empty build.
template <typename Build>
void PlainFileOutput::writeChecked(File &file, const ptime &time, Build &&build)
{
    // Must come before build: preparing may open another day's file, which starts with no flags
    // declared, and a flags cell made earlier could name a flag that the new file does not
    // explain.
    file.prepare(time);
    build();
    file.writeEndedLine(m_line);
}

// Called once per line and file, so a full record withheld from three files counts as three lines.
// A FileOutputError is caught inside the step and tied to its file; other exceptions are left to
// runSafely. Either way the caller goes on to its next file.
template <typename Step> void PlainFileOutput::guarded(const File &file, Step &&step)
{
    if (m_heldBack) {
        ++m_heldBackLines;
        return;
    }
    Toval::runSafely(m_logger, "file output", [&] {
        try {
            step();
        } catch (const FileOutputError &error) {
            noteFailure(file, error);
            return;
        }
        // A good write matters only while some failure is still open, so the usual case costs one
        // check.
        if (!m_failures.isEmpty()) {
            noteWritten(file);
        }
    });
}

// All data lines share this buffer, so one must be written before the next is started. The
// capacity is checked each time, but the reserve normally happens only for the first line.
void PlainFileOutput::startLine()
{
    // Emptied with its capacity kept: a buffer without reserved capacity would be freed.
    if (m_line.capacity() < kLineCapacity) {
        m_line.reserve(kLineCapacity);
    }
    m_line.resize(0);
}

// A variant that is not in the settings gives a null pointer, which callers must test before use.
std::shared_ptr<PlainFileOutput::StdFiles>
PlainFileOutput::variantFilesFor(const RecordHead &head) const
{
    return m_variantFiles.value(head.variant);
}

// An estimate from the record alone: the struct plus its vectors' elements. With 10 electrometers,
// 10 currents and 5 diagnostics of 8 bytes each, that is the struct's size plus 200. A missing
// record counts as one byte, not as zero.
qint64 PlainFileOutput::backlogBytes(const RawRecordPointer &record)
{
    if (!record) {
        return 1;
    }
    return qint64(sizeof(RawRecord)) + vectorBytes(record->electrometers) +
           vectorBytes(record->currents) + vectorBytes(record->diagnostics);
}

// Head and data are added only when present, so a null record still counts as the size of an empty
// one. The flags' texts are not included.
qint64 PlainFileOutput::backlogBytes(const FullRecordPointer &record)
{
    qint64 bytes = qint64(sizeof(FullRecord));
    if (record && record->head) {
        bytes += qint64(sizeof(RecordHead));
    }
    if (record && record->data) {
        const RecordData &data = *record->data;
        bytes += qint64(sizeof(RecordData)) + vectorBytes(data.volt) + vectorBytes(data.params) +
                 vectorBytes(data.cur) + vectorBytes(data.curvar) + vectorBytes(data.rawcur);
    }
    return bytes;
}

qint64 PlainFileOutput::backlogBytes(const SpectMath::SpectrumRecordPointer &record)
{
    qint64 bytes = qint64(sizeof(SpectMath::SpectrumRecord));
    if (record) {
        for (const SpectMath::SpectrumPointer &spectrum : record->spectra) {
            if (spectrum) {
                bytes += qint64(sizeof(SpectMath::Spectrum)) + vectorBytes(spectrum->values);
            }
        }
    }
    return bytes;
}

// Takes the drops out of the backlog as it reads them, so each is said once, with one message per
// file. The record slots call it when they next run, which is after the writer has got going
// again.
void PlainFileOutput::sayDrops()
{
    for (const WriterBacklog::Left &file : m_backlog->takeUnsaidDrops()) {
        m_logger.log(
            Log::Level::Error,
            QStringLiteral("File output: %1 for \"%2\" %3 dropped while its disk did "
                           "not answer. Data was lost!")
                .arg(countText(file.lines, QStringLiteral("line"), QStringLiteral("lines")))
                .arg(file.file)
                .arg(file.lines == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    }
}

QString PlainFileOutput::backlogKey(const RawRecordPointer &)
{
    return WriterBacklog::rawKey();
}

// Such records get the variant number -1, so they do not count as lines still owed to a real
// variant's file. The conditions must match the early returns of fullRecord.
QString PlainFileOutput::backlogKey(const FullRecordPointer &record)
{
    // Per-sample and provisional records are never written (fullRecord).
    if (!record || !record->head || !record->data || record->head->perSample ||
        record->data->provisional) {
        return WriterBacklog::recordsKey(-1);
    }
    return WriterBacklog::recordsKey(record->head->variant);
}

boost::gregorian::date PlainFileOutput::backlogDay(const RawRecordPointer &record)
{
    return record ? record->time.date() : boost::gregorian::date();
}

// The local begin day, worked out just as for the write itself, so a record is counted under the
// day whose file it goes into. Without a head the result is not a date.
boost::gregorian::date PlainFileOutput::backlogDay(const FullRecordPointer &record)
{
    return record && record->head
               ? localTime(record->head->beginTime, record->head->beginUtcOffset).date()
               : boost::gregorian::date();
}

boost::gregorian::date PlainFileOutput::backlogDay(const SpectMath::SpectrumRecordPointer &record)
{
    return record && record->head
               ? localTime(record->head->beginTime, record->head->beginUtcOffset).date()
               : boost::gregorian::date();
}

// Skipped spectra go under a key of their own, matching writeSpectra, which writes nothing for
// them.
QString PlainFileOutput::backlogKey(const SpectMath::SpectrumRecordPointer &record)
{
    return record && record->head && !record->skip
               ? WriterBacklog::spectraKey(record->head->variant, record->head->opmode)
               : WriterBacklog::spectraKey(-1, -1);
}

// Queued even from the writer's own thread: the change takes its place behind the records already
// waiting, which are thus still handled under the earlier state. A direct call would overtake
// them.
void PlainFileOutput::setHeldBack(bool held, const QDateTime &at)
{
    QMetaObject::invokeMethod(
        this, [this, held, at] { holdBack(held, at); }, Qt::QueuedConnection);
}

// A repeated call with the same state changes nothing; in particular it does not move the start of
// the time being held.
void PlainFileOutput::holdBack(bool held, const QDateTime &at)
{
    if (held == m_heldBack) {
        return;
    }
    // Kept in UTC, counted from 1970: 86,400,000 ms become midnight of 2 January 1970. An invalid
    // time stands for now.
    const ptime atUtc = at.isValid() ? ptime(boost::gregorian::date(1970, 1, 1)) +
                                           boost::posix_time::milliseconds(at.toMSecsSinceEpoch())
                                     : boost::posix_time::microsec_clock::universal_time();
    if (held) {
        m_heldSince = atUtc;
        // The other program locks and writes these files now: none stays open here, and what
        // the removed files got since last seen is not written again into the other's files.
        m_heldBack = true;
        for (const auto &file : {m_rawFile, m_logFile}) {
            if (file) {
                file->letGo();
            }
        }
        for (const auto &files : std::as_const(m_variantFiles)) {
            for (const auto &file : {files->records, files->diagnostics, files->currents}) {
                if (file) {
                    file->letGo();
                }
            }
            for (const auto &spectraFile : std::as_const(files->spectraFiles)) {
                spectraFile->file->letGo();
            }
        }
        return;
    }
    m_heldBack = false;
    // Records of that time still come (finalised once the offsets around them are known, an hour
    // later at most): they are not written over the other program's.
    if (m_givenAway.size() >= kMaxGivenAway) {
        // The oldest span makes room for the seventeenth. Records measured in the span removed are
        // no longer recognised by givenAway.
        m_givenAway.removeFirst();
    }
    // The end is never before the start, even if the computer's clock was set back meanwhile: held
    // from 12:00 and released at a clock reading of 11:58, the span is stored as 12:00 to 12:00.
    m_givenAway.append({m_heldSince, std::max(atUtc, m_heldSince)});
    if (m_heldBackLines > 0) {
        const auto lines = std::exchange(m_heldBackLines, 0);
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("File output: %1 %2 not written while the data folder was "
                                    "in use by another measurement program.")
                         .arg(countText(lines, QStringLiteral("line"), QStringLiteral("lines")))
                         .arg(lines == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    }
}

void PlainFileOutput::setWaiting(bool waiting)
{
    QMetaObject::invokeMethod(
        this, [this, waiting] { wait(waiting); }, Qt::AutoConnection);
}

// Only log entries wait; data lines do not look at this state. m_waiting must be false before the
// kept entries are passed on, or writeLogEntry would put them back into the list. They are written
// in the order they came.
void PlainFileOutput::wait(bool waiting)
{
    if (waiting == m_waiting) {
        return;
    }
    m_waiting = waiting;
    if (waiting) {
        return;
    }
    for (const Log::Entry &entry : std::exchange(m_keptEntries, {})) {
        writeLogEntry(entry);
    }
    if (m_keptDropped > 0) {
        const auto entries = std::exchange(m_keptDropped, 0);
        m_logger.log(
            Log::Level::Warning,
            QStringLiteral("File output: the first %1 of the program log before the "
                           "start %2 not written.")
                .arg(countText(entries, QStringLiteral("entry"), QStringLiteral("entries")))
                .arg(entries == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    }
}

// Not a plain question: a true answer also counts a line as not written. Callers therefore ask
// last, once they know there is a file the line would have gone into. A special begin time belongs
// to no span and is let through.
bool PlainFileOutput::givenAway(const ptime &begin, const ptime &end)
{
    if (m_givenAway.isEmpty() || begin.is_special()) {
        return false;
    }
    // With a span of 12:00 to 12:10, a record of 11:50 to 12:00 is written and one of 11:55 to
    // 12:05 is not. A raw row has equal begin and end and is compared with both limits included,
    // so one at exactly 12:00 or 12:10 is left out.
    const bool instant = end.is_special() || end <= begin;
    for (const auto &[from, until] : std::as_const(m_givenAway)) {
        // A record that only touches the time (ends as the other program took the folder) is
        // this program's; a raw row counts at its time.
        if (instant ? begin >= from && begin <= until : begin < until && end > from) {
            if (m_givenAwayLines++ == 0) {
                m_logger.log(Log::Level::Warning,
                             QStringLiteral("File output: lines measured between %1 and %2 UTC, "
                                            "while the data folder was in use by another "
                                            "measurement program, are not written; that "
                                            "program's files hold its own records of that time.")
                                 .arg(timeToText(from), timeToText(until)));
            }
            return true;
        }
    }
    return false;
}

void PlainFileOutput::rawRecord(RawRecordPointer record)
{
    // Built before the checks below, so the row is counted off even when one of them returns. The
    // key, day and size functions accept a null record.
    const TakenAtEnd taken(*m_backlog, backlogKey(record), backlogDay(record),
                           backlogBytes(record));
    if (m_backlog->hasUnsaidDrops()) {
        sayDrops();
    }
    // The order matters: the record is tested before its time is read, and givenAway comes last so
    // that rows nobody asked to save are not counted as lost to the other program.
    if (!m_rawFile || !m_metadata || !record || givenAway(record->time, record->time)) {
        return;
    }
    guarded(*m_rawFile, [&] {
        startLine();
        DataFile::appendRawLine(m_line, *record, *m_metadata);
        m_line += '\n';
        writeChecked(*m_rawFile, record->time, [] {});
    });
}

void PlainFileOutput::fullRecord(FullRecordPointer record)
{
    const TakenAtEnd taken(*m_backlog, backlogKey(record), backlogDay(record),
                           backlogBytes(record));
    if (m_backlog->hasUnsaidDrops()) {
        sayDrops();
    }
    if (!record || !record->head || !record->data) {
        return;
    }
    if (record->head->perSample || record->data->provisional) {
        return;
    }
    // Three separate guarded writes: a failure in one file does not keep the record out of the
    // other two.
    writeRecords(*record->head, *record->data);
    writeDiagnostics(*record->head, *record->data);
    writeCurrents(*record->head, *record->data);
}

void PlainFileOutput::writeRecords(const RecordHead &head, const RecordData &data)
{
    // Before the checks, so gathered log entries get written even when this record gives no line.
    writeCollectedLog();
    if (data.provisional || !m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files || !files->records) {
        return;
    }
    if (givenAway(head.beginTime, head.endTime)) {
        return;
    }
    File &file = *files->records;
    const ptime time = localTime(head.beginTime, head.beginUtcOffset);
    guarded(file, [&] {
        // The declarations go into the file the line goes into: built again after a reopening.
        writeChecked(file, time, [&] {
            // flagsCell may append declaration lines to the file, so it has to finish before the
            // data line is written; a reader then meets a flag's declaration before its first use.
            const QByteArray flags = file.flagsCell(time, data.flags);
            startLine();
            DataFile::appendRecordsLine(m_line, head, data, *m_metadata, m_timeFormat, flags);
            m_line += '\n';
        });
    });
}

void PlainFileOutput::writeDiagnostics(const RecordHead &head, const RecordData &data)
{
    if (!m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files || !files->diagnostics || givenAway(head.beginTime, head.endTime)) {
        return;
    }
    guarded(*files->diagnostics, [&] {
        startLine();
        DataFile::appendDiagnosticsLine(m_line, head, data, *m_metadata, m_timeFormat);
        m_line += '\n';
        writeChecked(*files->diagnostics, localTime(head.beginTime, head.beginUtcOffset), [] {});
    });
}

void PlainFileOutput::writeCurrents(const RecordHead &head, const RecordData &data)
{
    if (data.provisional || !m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files || !files->currents || givenAway(head.beginTime, head.endTime)) {
        return;
    }
    guarded(*files->currents, [&] {
        startLine();
        DataFile::appendCurrentsLine(m_line, head, data, *m_metadata, m_timeFormat);
        m_line += '\n';
        writeChecked(*files->currents, localTime(head.beginTime, head.beginUtcOffset), [] {});
    });
}

void PlainFileOutput::writeSpectra(const RecordHead &head,
                                   const SpectMath::SpectrumPointerList &spectra, bool skip)
{
    writeCollectedLog();
    if (skip || !m_metadata) {
        return;
    }
    const auto files = variantFilesFor(head);
    if (!files) {
        return;
    }
    // An opmode without any kinds to save has no file, and its spectra are passed over without
    // being counted.
    const auto spectraFile = files->spectraFiles.value(head.opmode);
    if (!spectraFile || givenAway(head.beginTime, head.endTime)) {
        return;
    }
    guarded(*spectraFile->file, [&] {
        startLine();
        DataFile::appendSpectraLine(m_line, head, spectra, spectraFile->spectrumInfos,
                                    m_saveInversionVars, *m_metadata, m_timeFormat,
                                    [this](const SpectMath::SpectrumInfoPointer &kind,
                                           const SpectMath::Spectrum &spectrum) {
                                        reportMalformedSpectrum(kind, spectrum);
                                    });
        m_line += '\n';
        writeChecked(*spectraFile->file, localTime(head.beginTime, head.beginUtcOffset), [] {});
    });
}

// Said once per kind until the settings are applied again, otherwise each spectra line could
// repeat it. It is called in the middle of building m_line, so nothing here may touch that buffer.
void PlainFileOutput::reportMalformedSpectrum(const SpectMath::SpectrumInfoPointer &kind,
                                              const SpectMath::Spectrum &spectrum)
{
    if (m_reportedKinds.contains(kind.get())) {
        return;
    }
    m_reportedKinds.insert(kind.get());
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Spectrum \"%1\" has %2 values for %3 size points; its cells "
                                "are left empty.")
                     .arg(kind->name)
                     .arg(spectrum.values.size())
                     .arg(kind->radius_points.size()));
}

void PlainFileOutput::spectra(SpectMath::SpectrumRecordPointer record)
{
    const TakenAtEnd taken(*m_backlog, backlogKey(record), backlogDay(record),
                           backlogBytes(record));
    if (m_backlog->hasUnsaidDrops()) {
        sayDrops();
    }
    if (!record || !record->head) {
        return;
    }
    writeSpectra(*record->head, record->spectra, record->skip);
}

void PlainFileOutput::addLogEntry(Log::Entry msg)
{
    // The size is left at zero, matching how entries are counted when they are logged. The entry
    // is counted off even if it is only kept for later or lost.
    const TakenAtEnd taken(*m_backlog, WriterBacklog::logKey(),
                           DataFile::logEntryLocalTime(msg).date());
    writeLogEntry(msg);
}

void PlainFileOutput::writeCollectedLog()
{
    if (!m_logCollector) {
        return;
    }
    QList<Log::Entry> entries;
    {
        // Held just for the swap. Writing under this lock would deadlock: a failed write logs, and
        // both the listener and sayFailure lock the same mutex, which cannot be locked twice by
        // one thread.
        const QMutexLocker locker(&m_logCollector->entries->mutex);
        entries.swap(m_logCollector->entries->list);
    }
    // What writing these logs waits for the next call.
    for (const Log::Entry &entry : std::as_const(entries)) {
        writeLogEntry(entry);
    }
}

// Does not go through guarded, as failures of the log file are counted and said apart from those
// of the data files. Waiting is tested before the held state, so an entry kept at the start is
// judged by the state at the time it is finally written.
void PlainFileOutput::writeLogEntry(const Log::Entry &msg)
{
    if (!m_logFile) {
        return;
    }
    if (m_waiting) {
        // The latest are kept: they tell what led to the start.
        if (m_keptEntries.size() >= kMaxKeptEntries) {
            m_keptEntries.removeFirst();
            ++m_keptDropped;
        }
        m_keptEntries.append(msg);
        return;
    }
    // Shares its count with the data lines, so the message at the end of the hold covers both.
    if (m_heldBack) {
        ++m_heldBackLines;
        return;
    }
    // Its own line buffer: an entry logged while a data line is built must not empty m_line.
    QByteArray line = DataFile::logLine(msg);
    line += '\n';
    try {
        m_logFile->prepare(DataFile::logEntryLocalTime(msg));
        m_logFile->writeEndedLine(line);
    } catch (const FileOutputError &error) {
        // Said once when it begins: the report comes back here as an entry, fails the same way
        // and says nothing more. Nothing marks the status bar: an idle log would keep it marked
        // long after the cause has gone.
        // The lines lost are counted, and the count said once the log writes again or the
        // writer ends.
        ++m_logLost;
        // With a full disk, the first entry sets m_logFailure and logs an error; that error comes
        // back, fails with the same message and is only counted. A different message is said
        // again.
        if (error.message() != m_logFailure) {
            m_logFailure = error.message();
            m_logReport = int(m_failureReports.size());
            m_failureReports.append(FailureReport{error.message(), error.reason(), 0, {}, true});
            m_logger.log(Log::Level::Error,
                         QStringLiteral("File output error: %1").arg(error.message()));
        }
        // Taken only after the append and the logging above, since growing the list could move its
        // elements and leave an earlier reference dangling. m_logReport is set together with
        // m_logFailure, so a repeated message finds its own report.
        FailureReport &report = m_failureReports[m_logReport];
        ++report.lost;
        // By the day file this entry was meant for, so losses before and after midnight are
        // counted apart.
        ++report.lostByFile[m_logFile->preparedName()];
        return;
    }
    // Forgotten after a good write, so the same failure is announced anew if it returns.
    m_logFailure.clear();
    if (m_logLost > 0) {
        // Set to zero before logging, because the notice itself arrives here as an entry and would
        // otherwise announce the same loss again.
        const auto lost = std::exchange(m_logLost, 0);
        m_logger.log(Log::Level::Notice,
                     QStringLiteral("File output: writing into \"%1\" again; %2 of the program "
                                    "log %3 lost.")
                         .arg(m_logFile->lockedFile ? m_logFile->lockedFile->fileName()
                                                    : m_logFile->fileNameTemplate)
                         .arg(countText(lost, QStringLiteral("line"), QStringLiteral("lines")))
                         .arg(lost == 1 ? QStringLiteral("was") : QStringLiteral("were")));
    }
}

} // namespace Spectrometer

#include "moc_plain_file_output.cpp"
