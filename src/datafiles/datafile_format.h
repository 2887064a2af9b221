#pragma once

// The pieces of the daily data-file format that both the writer and readers need: file-name
// templates, header blocks, column lines, data lines, flag declarations and header matching.
// Everything here is pure text work; opening, locking and writing files belongs to the writer.

#include "records/records.h"
#include "spectra/spectrum.h"
#include "spectra/spectrum_info.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

namespace Spectrometer::DataFile {

enum class Kind
{
    Raw,
    Records,
    Diagnostics,
    Currents,
    Spectra,
    Log
};

// "# Tessaro records" and so on.
QByteArray titleLine(Kind kind);
// The "file type" header value: "raw", "records", ...; empty for the log.
QString fileTypeName(Kind kind);

// A name from a package or setup made safe as part of a file name: "/", "\\", ":" and control
// characters become "_", and ".." becomes "__".
QString sanitizedNamePart(const QString &name);
// The text with every "%" doubled, so that formatTime keeps it literally.
QString literalForTemplate(const QString &text);

// Name templates, passed through formatTime with each line's time. The folder, variant and
// opmode are taken literally (and the variant and opmode sanitised); only the date pattern holds
// time directives.
QString rawFileTemplate(const QString &folder, const QString &datePattern);
QString logFileTemplate(const QString &folder, const QString &datePattern);
// "<folder>/<pattern>-<variant>", to which ".records", ".diagnostics" or ".currents" is added.
QString variantBaseTemplate(const QString &folder, const QString &variant,
                            const QString &datePattern);
QString spectraFileTemplate(const QString &variantBase, const QString &opmode);

// "Tessaro <version> revision <40 hex digits> date <build date and time>".
QString softwareText();

// The keys shared by raw data, records, diagnostics and currents headers.
QVariantMap commonHeaderMap(const RecordMetadata &metadata, const QString &software);
// The whole map of a spectra header ("file type" included).
QVariantMap spectraHeaderMap(const QString &opmodeName, const RecordMetadata &metadata,
                             const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars,
                             const QString &software);

// The YAML header as "# " lines, the last one being "# ". When the map cannot be written as
// YAML the result is the single line "# ** Software error: failed to create headers **" and
// *ok (when given) is set to false.
QList<QByteArray> yamlHeaderLines(const QVariantMap &map, bool *ok = nullptr);

// Column lines, names joined by tabs.
QByteArray rawColumnLine(const RecordMetadata &metadata);
QByteArray recordsColumnLine(const RecordMetadata &metadata);
QByteArray diagnosticsColumnLine(const RecordMetadata &metadata);
QByteArray currentsColumnLine(const RecordMetadata &metadata);
QByteArray spectraColumnLine(const QList<SpectMath::SpectrumInfoPointer> &kinds,
                             bool inversionVars);

// Cells. 'g' with 6 significant digits ("1e-05", "nan", "inf").
QByteArray numberCell(double value);
// numberCell's text appended to the line.
void appendNumberCell(QByteArray &line, double value);
// As numberCell, but empty for NaN.
QByteArray numberCellOrEmpty(double value);
// 'f' with 9 decimals, for raw data ("nan" for NaN).
QByteArray rawNumberCell(double value);
// formatTime(time + offset, format) followed by utcOffsetText(offset).
QByteArray timeCell(const boost::posix_time::ptime &time,
                    const boost::posix_time::time_duration &offset, const QString &format);

// Begin time, end time and opmode cells.
void appendHeadCells(QByteArray &line, const RecordHead &head, const RecordMetadata &metadata,
                     const QString &timeFormat);

// Data lines. Vectors shorter than the metadata's counts give empty cells where values are
// missing, so a line always has the cells of its column line. Each appendXLine appends xLine's
// text to `line`, so that a writer can reuse one buffer.
QByteArray rawLine(const RawRecord &record, const RecordMetadata &metadata);
void appendRawLine(QByteArray &line, const RawRecord &record, const RecordMetadata &metadata);
void appendRecordsLine(QByteArray &line, const RecordHead &head, const RecordData &data,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const QByteArray &flagsCell);
QByteArray recordsLine(const RecordHead &head, const RecordData &data,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const QByteArray &flagsCell);
QByteArray diagnosticsLine(const RecordHead &head, const RecordData &data,
                           const RecordMetadata &metadata, const QString &timeFormat);
void appendDiagnosticsLine(QByteArray &line, const RecordHead &head, const RecordData &data,
                           const RecordMetadata &metadata, const QString &timeFormat);
QByteArray currentsLine(const RecordHead &head, const RecordData &data,
                        const RecordMetadata &metadata, const QString &timeFormat);
void appendCurrentsLine(QByteArray &line, const RecordHead &head, const RecordData &data,
                        const RecordMetadata &metadata, const QString &timeFormat);

// Why a kind's cells of a spectra line stayed empty although the record had a computed spectrum
// of that kind.
using MalformedSpectrumHandler =
    std::function<void(const SpectMath::SpectrumInfoPointer &kind, const SpectMath::Spectrum &)>;

// For each kind, the first spectrum of that kind (same description pointer) decides: a computed
// one with as many values as the kind has points gives values and deviations, anything else
// gives empty cells. A computed spectrum of the wrong size is handed to onMalformed.
QByteArray spectraLine(const RecordHead &head, const SpectMath::SpectrumPointerList &spectra,
                       const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const MalformedSpectrumHandler &onMalformed = {});
void appendSpectraLine(QByteArray &line, const RecordHead &head,
                       const SpectMath::SpectrumPointerList &spectra,
                       const QList<SpectMath::SpectrumInfoPointer> &kinds, bool inversionVars,
                       const RecordMetadata &metadata, const QString &timeFormat,
                       const MalformedSpectrumHandler &onMalformed = {});

// "yyyy-MM-dd hh:mm:ss.zzz<TAB>level<TAB>source<TAB>message", a tab after each line feed of the
// message.
QByteArray logLine(const Log::Entry &entry);
// The local day of a log entry: its time in whole seconds, as local time by the C runtime.
boost::posix_time::ptime logEntryLocalTime(const Log::Entry &entry);

// Flag identifiers: the shortest prefix (2 to 39 digits) of the text's lower-case hex SHA-1
// that is free or already declared for the same text. *isNew tells whether it must be declared.
QByteArray flagIdentifier(const QHash<QByteArray, QByteArray> &declared, const QByteArray &utf8Text,
                          bool *isNew);
// "# flag <id>: <text>"; the text is quoted and escaped when it holds CR or LF or starts with a
// double quote, so that the line stays one line and reads back exactly.
QByteArray flagDeclarationLine(const QByteArray &identifier, const QString &text);
// Reads a declaration line (a trailing "\r" is ignored). False for any other line.
bool parseFlagDeclarationLine(const QByteArray &line, QByteArray *identifier, QString *text);

// Follows a file line by line to tell whether its last header block equals `header`. Lines are
// given without their line end; a trailing "\r" is ignored.
class HeaderMatcher
{
public:
    explicit HeaderMatcher(QList<QByteArray> header = {});
    // Continues a file already followed up to a line end, with the count reached there.
    HeaderMatcher(QList<QByteArray> header, int count);

    void addLine(QByteArray line);
    // The last header block seen equals the header (and nothing but data has followed).
    bool matches() const { return !m_header.isEmpty() && m_count == m_header.size(); }
    int count() const { return m_count; }

private:
    QList<QByteArray> m_header;
    int m_count = 0;
};

// Splits a data or column line into its cells; a trailing "\r" is ignored.
QList<QByteArray> splitCells(QByteArray line);

} // namespace Spectrometer::DataFile
