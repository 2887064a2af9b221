#include "data/export/data_exporter.h"

#include "data/export/concentration_field_source.h"
#include "data/export/export_setup.h"

#include "datafiles/datafile_format.h"
#include "toval/regular_file.h"
#include "toval/time_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <utility>

#include <unistd.h>

struct DataExporter::OutputFile
{
    explicit OutputFile(QString fileName) : name(std::move(fileName)) {}

    // The name the file was opened by (a QFile opened on a descriptor holds none).
    QString name;
    QFile file;
};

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
    for (auto it = m_files.begin(); it != m_files.end(); ++it) {
        if (!it.value()) {
            continue;
        }
        QFile &file = it.value()->file;
        const QString &name = it.value()->name;
        const bool flushed = file.flush();
        if (!flushed) {
            m_logger.log(
                Log::Level::Error,
                QStringLiteral("Failed to write file '%1': %2").arg(name, file.errorString()));
        }
        file.close();
        // A failed flush leaves its error set: one message per file is enough.
        if (flushed && file.error() != QFileDevice::NoError) {
            m_logger.log(
                Log::Level::Error,
                QStringLiteral("Failed to close file '%1': %2").arg(name, file.errorString()));
        }
    }
    const QString rows =
        m_rowsWritten == 1 ? QStringLiteral("1 row") : QStringLiteral("%1 rows").arg(m_rowsWritten);
    const QString files = m_filesOpened == 1 ? QStringLiteral("1 file")
                                             : QStringLiteral("%1 files").arg(m_filesOpened);
    m_logger.log(m_rowsWritten == 0 ? Log::Level::Warning : Log::Level::Info,
                 QStringLiteral("Exported %1 to %2.").arg(rows, files));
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
    if (!record || !record->head) {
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
        return;
    }
    row += '\n';
    if (writeRow(*file, row)) {
        ++m_rowsWritten;
    }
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
    m_currentName = name;
    m_currentFile = file;
    return file;
}

std::shared_ptr<DataExporter::OutputFile> DataExporter::openFile(const QString &name)
{
    const QString folder = QFileInfo(name).absolutePath();
    if (!QDir(folder).exists() && !QDir().mkpath(folder)) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Failed to create directory '%1'").arg(folder));
    }
    auto file = std::make_shared<OutputFile>(name);
    // A name the user chose may be a link to a file elsewhere, but never a pipe (whose open
    // would wait for a reader for good), a device, a socket or a folder; the file is emptied
    // only once it is known to be a regular one.
    Toval::OpenOptions options;
    options.access = O_WRONLY | O_CREAT;
    Toval::RegularFile opened = Toval::openRegularFile(name, options);
    if (!opened.isOpen() || ::ftruncate(opened.handle(), 0) != 0 ||
        !opened.moveInto(file->file, QIODevice::WriteOnly | QIODevice::Text)) {
        m_logger.log(Log::Level::Error,
                     opened.explained(QStringLiteral("Unable to open file '%1'").arg(name)));
        file.reset();
    }
    // A failed name is remembered too: its rows are dropped without trying again.
    m_files.insert(name, file);
    if (!file) {
        return file;
    }
    ++m_filesOpened;
    QStringList cells = {QStringLiteral("begin time"), QStringLiteral("end time"),
                         QStringLiteral("opmode")};
    for (const auto &source : m_sources) {
        cells += source->headers();
    }
    for (QString &cell : cells) {
        cell = quoteField(cell, m_separator);
    }
    if (!writeRow(*file, cells.join(m_separator).toUtf8() + '\n')) {
        return nullptr;
    }
    return file;
}

bool DataExporter::writeRow(OutputFile &file, const QByteArray &row)
{
    if (file.file.write(row) != row.size()) {
        m_logger.log(Log::Level::Error, QStringLiteral("Failed to write file '%1': %2")
                                            .arg(file.name, file.file.errorString()));
        // One message per file: its further rows are dropped.
        file.file.close();
        m_files.insert(file.name, nullptr);
        if (m_currentName == file.name) {
            m_currentFile.reset();
        }
        return false;
    }
    return true;
}
