#include "data/export/data_exporter.h"

#include "data/export/concentration_field_source.h"
#include "data/export/export_setup.h"

#include "datafiles/datafile_format.h"
#include "toval/errors.h"
#include "toval/regular_file.h"
#include "toval/time_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Rows gather in a file's own buffer and go out in one write of about this size.
constexpr int kBufferBytes = 64 * 1024;

QString rowCount(std::int64_t rows)
{
    return rows == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(rows);
}

// Makes the folder and its missing parents: 0, or the errno of the first that could not be made
// (QDir::mkpath keeps no reason).
int makeFolders(const QString &folder)
{
    const QByteArray path = QFile::encodeName(QDir::cleanPath(folder));
    for (int at = path.indexOf('/', 1);; at = path.indexOf('/', at + 1)) {
        const QByteArray part = at < 0 ? path : path.left(at);
        struct stat info = {};
        if (::stat(part.constData(), &info) != 0) {
            if (::mkdir(part.constData(), 0777) != 0 && errno != EEXIST) {
                return errno;
            }
        } else if (!S_ISDIR(info.st_mode)) {
            return ENOTDIR;
        }
        if (at < 0) {
            return 0;
        }
    }
}

QString fileCount(std::int64_t files)
{
    return files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files);
}

} // namespace

struct DataExporter::OutputFile
{
    explicit OutputFile(QString fileName) : name(std::move(fileName)) {}

    QString name;
    Toval::FileDescriptor fd;
    QByteArray buffer;
    // Rows in the buffer, and whether it starts with the header row.
    std::int64_t bufferedRows = 0;
    bool headerBuffered = false;
    // What the system took: bytes (all whole lines) and the data rows among them.
    qint64 bytes = 0;
    std::int64_t rows = 0;
    // Rows meant for the file that are not in it.
    std::int64_t lost = 0;
    bool failed = false;
};

QString ExportSummary::resultText(bool cancelled) const
{
    QString result = text();
    if (!failures.isEmpty()) {
        result += QLatin1Char('\n') + failures.join(QLatin1Char('\n'));
    }
    if (cancelled) {
        result += QStringLiteral("\nThe export was cancelled.");
    }
    return result;
}

QString ExportSummary::text() const
{
    QString text = QStringLiteral("Exported %1 to %2").arg(rowCount(rows), fileCount(files.size()));
    if (!failures.isEmpty()) {
        text += QStringLiteral("; %1 not exported (%2 failed)")
                    .arg(rowCount(rowsNotExported), fileCount(failures.size()));
    }
    return text + QLatin1Char('.');
}

DataExporter::DataExporter(std::shared_ptr<Spectrometer::RecordMetadata> metadata,
                           QVector<SpectMath::SpectrumInfoPointer> spectrumTable,
                           const QVariant &setup)
    : m_logger(Log::rootLogger(), QStringLiteral("dataexport")), m_metadata(std::move(metadata)),
      m_spectrumTable(std::move(spectrumTable))
{
    const QVariantMap map = setup.toMap();
    const QVariantMap general = map.value(ExportSetup::kGeneral).toMap();
    m_outputFile = general.value(QStringLiteral("output_file")).toString();
    m_localTime = general.value(QStringLiteral("time_zone")).toString() == QLatin1String("local");
    m_addDate = general.value(QStringLiteral("file_name_add_date")).toBool();
    m_addOpmode = general.value(QStringLiteral("file_name_add_opmode")).toBool();
    m_separator = general.value(QStringLiteral("field_separator")).toString();
    m_separatorUtf8 = m_separator.toUtf8();
    m_timeFormat = general.value(QStringLiteral("time_format")).toString();
    splitOutputFile();
    m_row.reserve(4096);
    if (m_metadata) {
        for (const Spectrometer::OpmodeInfo &opmode : m_metadata->opmodes) {
            m_opmodeNamesUtf8.append(opmode.name.toUtf8());
        }
    }

    for (const QVariant &field : map.value(ExportSetup::kFields).toList()) {
        if (field.toMap().value(QStringLiteral("type")).toString() ==
            ExportSetup::kConcentrationType) {
            m_sources.push_back(std::make_shared<ConcentrationFieldSource>(m_spectrumTable, field));
        }
    }
    if (m_outputFile.isEmpty() && !m_sources.empty()) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("No output file given; nothing is exported."));
    }
}

DataExporter::~DataExporter()
{
    finish();
}

const ExportSummary &DataExporter::finish()
{
    if (m_finished) {
        return m_summary;
    }
    m_finished = true;
    m_currentFile.reset();
    m_hasCurrentKey = false;
    for (const std::shared_ptr<OutputFile> &file : m_opened) {
        if (!file->failed) {
            flush(*file);
        }
        // A share (or a failing disk) may tell only at the close that the data did not reach
        // it; a file cut back to its whole rows is closed the same way.
        if (file->fd.isOpen()) {
            if (::close(file->fd.release()) != 0) {
                const int code = errno;
                fail(QStringLiteral("Failed to close file '%1': %2. Its %3 may not all be in it.")
                         .arg(file->name, Toval::systemErrorText(code), rowCount(file->rows)));
                file->lost += file->rows;
                file->rows = 0;
            } else {
                m_summary.files.append(file->name);
            }
        }
        m_summary.rows += file->rows;
        m_summary.rowsNotExported += file->lost;
    }
    m_summary.rowsNotExported += m_rowsUnopened;
    const QString text = m_summary.text();
    m_logger.log(!m_summary.failures.isEmpty() ? Log::Level::Error
                 : m_summary.rows == 0         ? Log::Level::Warning
                                               : Log::Level::Info,
                 text);
    return m_summary;
}

void DataExporter::fail(const QString &message)
{
    m_logger.log(Log::Level::Error, message);
    m_summary.failures.append(message);
}

void DataExporter::splitOutputFile()
{
    const int slash = m_outputFile.lastIndexOf(QLatin1Char('/'));
    const int dot = m_outputFile.indexOf(QLatin1Char('.'), slash + 1);
    if (dot < 0) {
        m_base = m_outputFile;
        m_suffix.clear();
    } else {
        m_base = m_outputFile.left(dot);
        m_suffix = m_outputFile.mid(dot);
    }
}

QString DataExporter::opmodeName(const Record &record) const
{
    if (!record.head || !m_metadata) {
        return QString();
    }
    return m_metadata->opmode(record.head->opmode).name;
}

QString DataExporter::outputFileName(const Record &record) const
{
    if (m_outputFile.isEmpty()) {
        return QString();
    }
    if (!m_addDate && !m_addOpmode) {
        return m_outputFile;
    }
    QString name = m_base;
    if (m_addDate) {
        name += QLatin1Char('-') + formatTime(fileDate(record), QStringLiteral("%Y%m%d"));
    }
    if (m_addOpmode) {
        // Opmode names come from data files: they must not lead the name out of its folder.
        name += QLatin1Char('-') + Spectrometer::DataFile::sanitizedNamePart(opmodeName(record));
    }
    return name + m_suffix;
}

boost::posix_time::ptime DataExporter::fileDate(const Record &record) const
{
    boost::posix_time::ptime begin = record.head->beginTime;
    if (m_localTime && !begin.is_special() && !record.head->beginUtcOffset.is_special()) {
        begin += record.head->beginUtcOffset;
    }
    return begin;
}

QString DataExporter::quoteField(const QString &cell, const QString &separator)
{
    const bool needsQuotes = std::any_of(separator.begin(), separator.end(),
                                         [&cell](QChar c) { return cell.contains(c); });
    if (!needsQuotes) {
        return cell;
    }
    QString quoted = cell;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QByteArray DataExporter::timeCell(const boost::posix_time::ptime &time,
                                  const boost::posix_time::time_duration &offset) const
{
    // A record read without an end time gets an empty cell rather than "not-a-date-time".
    if (time.is_special()) {
        return QByteArray();
    }
    if (m_localTime && !offset.is_special()) {
        return formatTimeWithOffset(time + offset, offset, m_timeFormat).toUtf8();
    }
    return formatTimeWithOffset(time, boost::posix_time::time_duration(0, 0, 0), m_timeFormat)
        .toUtf8();
}

void DataExporter::exportRecord(const RecordPointer &record)
{
    if (m_finished || !record || !record->head) {
        return;
    }
    // One buffer for every row: its capacity stays once reserved.
    QByteArray &row = m_row;
    row.resize(0);
    const Spectrometer::RecordHead &head = *record->head;
    if (!head.beginTime.is_special() && head.beginTime == m_lastEndTime &&
        head.beginUtcOffset == m_lastEndOffset) {
        row += m_lastEndCell;
    } else {
        row += timeCell(head.beginTime, head.beginUtcOffset);
    }
    row += m_separatorUtf8;
    m_lastEndCell = timeCell(head.endTime, head.endUtcOffset);
    m_lastEndTime = head.endTime;
    m_lastEndOffset = head.endUtcOffset;
    row += m_lastEndCell;
    row += m_separatorUtf8;
    const int opmode = head.opmode;
    if (opmode >= 0 && opmode < m_opmodeNamesUtf8.size()) {
        row += m_opmodeNamesUtf8[opmode];
    }
    bool anyCell = false;
    for (const auto &source : m_sources) {
        anyCell = source->appendCells(record, m_separatorUtf8, row) || anyCell;
    }
    if (!anyCell) {
        return;
    }
    const std::shared_ptr<OutputFile> file = fileFor(*record);
    if (!file) {
        // Its file could not be opened (said once) or failed since: the row is counted.
        if (!m_outputFile.isEmpty()) {
            const auto known = m_files.constFind(outputFileName(*record));
            if (known == m_files.constEnd() || !known.value()) {
                ++m_rowsUnopened;
            } else {
                ++known.value()->lost;
            }
        }
        return;
    }
    row += '\n';
    writeRow(*file, row);
}

std::shared_ptr<DataExporter::OutputFile> DataExporter::fileFor(const Record &record)
{
    // Records come in time order: most share the day and opmode of the one before, and so its
    // file, without building the name again.
    const NameKey key{m_addDate ? fileDate(record).date().day_number() : 0,
                      m_addOpmode ? record.head->opmode : 0};
    if (m_hasCurrentKey && key == m_currentKey) {
        return m_currentFile;
    }
    m_currentKey = key;
    m_hasCurrentKey = true;
    const QString name = outputFileName(record);
    if (name == m_currentName) {
        return m_currentFile;
    }
    auto known = m_files.constFind(name);
    std::shared_ptr<OutputFile> file = known != m_files.constEnd() ? known.value() : openFile(name);
    if (file && file->failed) {
        file.reset();
    }
    m_currentName = name;
    m_currentFile = file;
    return file;
}

std::shared_ptr<DataExporter::OutputFile> DataExporter::openFile(const QString &name)
{
    const QString folder = QFileInfo(name).absolutePath();
    int folderError = 0;
    if (!QDir(folder).exists()) {
        folderError = makeFolders(folder);
        if (folderError != 0) {
            m_logger.log(Log::Level::Error,
                         QStringLiteral("Failed to create directory '%1'").arg(folder));
        }
    }
    auto file = std::make_shared<OutputFile>(name);
    // A name the user chose may be a link to a file elsewhere, but never a pipe (whose open
    // would wait for a reader for good), a device, a socket or a folder; the file is emptied
    // only once it is known to be a regular one.
    Toval::OpenOptions options;
    options.access = O_WRONLY | O_CREAT;
    Toval::RegularFile opened = Toval::openRegularFile(name, options);
    int truncateError = 0;
    if (opened.isOpen() && ::ftruncate(opened.handle(), 0) != 0) {
        truncateError = errno;
    }
    if (!opened.isOpen() || truncateError != 0) {
        const QString text = opened.explained(QStringLiteral("Unable to open file '%1'").arg(name));
        m_logger.log(Log::Level::Error, text);
        // The summary says why, as the system put it: for a file whose folder could not be
        // made, why the folder could not.
        QString reason =
            truncateError != 0 ? Toval::systemErrorText(truncateError) : opened.reason();
        if (folderError != 0 && truncateError == 0) {
            reason = QStringLiteral("its folder could not be created (%1)")
                         .arg(Toval::systemErrorText(folderError));
        }
        m_summary.failures.append(opened.refusal() == Toval::RegularFile::Refusal::System ||
                                          truncateError != 0
                                      ? QStringLiteral("%1: %2").arg(text, reason)
                                      : text);
        // An open that failed after it made the file (a failing lookup) leaves it empty: no
        // empty file is left to pass for an export.
        const QFileInfo left(name);
        if (left.isFile() && left.size() == 0) {
            QFile::remove(name);
        }
        // A failed name is remembered too: its rows are counted without trying again.
        m_files.insert(name, nullptr);
        return nullptr;
    }
    file->fd = opened.takeDescriptor();
    file->buffer.reserve(kBufferBytes + 4096);
    m_files.insert(name, file);
    m_opened.push_back(file);
    QStringList cells = {QStringLiteral("begin time"), QStringLiteral("end time"),
                         QStringLiteral("opmode")};
    for (const auto &source : m_sources) {
        cells += source->headers();
    }
    for (QString &cell : cells) {
        cell = quoteField(cell, m_separator);
    }
    if (!writeRow(*file, cells.join(m_separator).toUtf8() + '\n', true)) {
        return nullptr;
    }
    return file;
}

bool DataExporter::writeRow(OutputFile &file, const QByteArray &row, bool header)
{
    if (file.failed) {
        file.lost += header ? 0 : 1;
        return false;
    }
    file.buffer += row;
    if (header) {
        file.headerBuffered = true;
    } else {
        ++file.bufferedRows;
    }
    return file.buffer.size() < kBufferBytes || flush(file);
}

bool DataExporter::flush(OutputFile &file)
{
    const char *data = file.buffer.constData();
    const qint64 size = file.buffer.size();
    qint64 written = 0;
    while (written < size) {
        const ssize_t got = ::write(file.fd.get(), data + written, std::size_t(size - written));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A write that takes nothing of a regular file is a full one.
            writeFailed(file, got < 0 ? errno : ENOSPC, written);
            return false;
        }
        written += got;
    }
    file.bytes += size;
    file.rows += file.bufferedRows;
    file.bufferedRows = 0;
    file.headerBuffered = false;
    file.buffer.resize(0);
    return true;
}

void DataExporter::writeFailed(OutputFile &file, int code, qint64 written)
{
    // The file took `written` bytes of the buffer: its whole lines stay, a line cut inside is
    // cut away, so the file never ends inside a number.
    const char *data = file.buffer.constData();
    // (lastIndexOf from -1 would search the whole buffer.)
    const int lastEnd = written > 0 ? file.buffer.lastIndexOf('\n', int(written) - 1) : -1;
    const qint64 whole = lastEnd < 0 ? 0 : lastEnd + 1;
    std::int64_t lines = 0;
    for (qint64 i = 0; i < whole; ++i) {
        lines += data[i] == '\n' ? 1 : 0;
    }
    const std::int64_t rows = lines - (file.headerBuffered && lines > 0 ? 1 : 0);
    file.rows += rows;
    file.lost += file.bufferedRows - rows;
    file.bytes += whole;
    const bool cut = written > whole;
    file.failed = true;
    file.buffer.clear();
    file.bufferedRows = 0;
    const QString reason = Toval::systemErrorText(code);
    QString message;
    if (file.rows == 0) {
        // Not one row reached it: no file at all says that best.
        file.fd.reset();
        if (QFile::remove(file.name)) {
            file.bytes = 0;
            message = QStringLiteral("Failed to write file '%1': %2. The file was removed: none "
                                     "of its rows reached it.")
                          .arg(file.name, reason);
        } else {
            message = QStringLiteral("Failed to write file '%1': %2. None of its rows reached it.")
                          .arg(file.name, reason);
        }
    } else if (!cut || ::ftruncate(file.fd.get(), file.bytes) == 0) {
        message = QStringLiteral("Failed to write file '%1': %2. It holds the header and %3; the "
                                 "rest of its rows were not exported.")
                      .arg(file.name, reason, rowCount(file.rows));
    } else {
        message = QStringLiteral("Failed to write file '%1': %2. It holds the header, %3 and "
                                 "part of the next, cut by the failure; the rest of its rows "
                                 "were not exported.")
                      .arg(file.name, reason, rowCount(file.rows));
    }
    fail(message);
    dropFile(file);
}

void DataExporter::dropFile(OutputFile &file)
{
    if (m_currentFile.get() == &file) {
        m_currentFile.reset();
    }
}
