/*
 * Reads data files with comma-separated rows, whose "#" header lines describe the columns, into
 * the records of the shared context. The constructor turns each recognised value line into a value
 * reader, in file order, and gives each reader its first column. For every row, readRow then finds
 * or creates the record, sizes its vectors and lets the readers fill it in turn. Parameter names,
 * the electrometer count, channel groups and spectrum kinds live in the context, so a header must
 * agree with what is registered there. A block that disagrees gets a DummyReader with the same
 * column count, which keeps the columns of later blocks aligned.
 */
#include "data/reader/old_line_reader.h"

#include "data/reader/new_line_reader.h"

#include <QRegularExpression>

#include <limits>

namespace {

// Anchoring makes a pattern match the entire text rather than a part of it. The wrapper Qt adds
// does not capture, so group numbers stay those of the given pattern.
QRegularExpression whole(const QString &pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

} // namespace

OldLineReader::OldLineReader(const QList<QByteArray> &lines, ReadContext *context)
    : m_logger(Log::rootLogger(), QStringLiteral("oldLineReader")), m_context(context)
{
    // Both spellings are accepted; the prefix is group 1, so the names are group 2.
    static const QRegularExpression kOpmodes =
        whole(QStringLiteral("(#Operating modes: |#Possible operating modes: )(.*)"));
    static const QRegularExpression kDiagnostics = whole(QStringLiteral("#Diagnostics: (.*)"));
    static const QRegularExpression kDiagnosticsWithVoltages =
        whole(QStringLiteral("#Diagnostic values and voltages: (.*)"));
    static const QRegularExpression kCurrents =
        whole(QStringLiteral("#Electrometer currents: (.*)"));
    static const QRegularExpression kRawCurrents =
        whole(QStringLiteral("#Raw electrometer currents: (.*)"));
    static const QRegularExpression kSpectrum = whole(QStringLiteral("#Result spectrum: (.*)"));

    try {
        for (const QByteArray &bytes : lines) {
            // Lines without "#", such as the row of column names, are not descriptions; that row
            // is checked after the loop.
            if (!bytes.startsWith('#')) {
                continue;
            }
            const QString line = QString::fromUtf8(bytes);
            QRegularExpressionMatch match;
            if ((match = kOpmodes.match(line)).hasMatch()) {
                readOpmodeLine(match.captured(2));
            } else if ((match = kDiagnostics.match(line)).hasMatch()) {
                // The order of appending matters: columns are handed out below in this order, so
                // it has to be the order of the blocks in a row.
                m_valueReaders.append(makeDiagnosticsReader(match.captured(1), false));
            } else if ((match = kDiagnosticsWithVoltages.match(line)).hasMatch()) {
                m_valueReaders.append(makeDiagnosticsReader(match.captured(1), true));
            } else if ((match = kCurrents.match(line)).hasMatch()) {
                m_valueReaders.append(makeElectrometersReader(match.captured(1), false));
            } else if ((match = kRawCurrents.match(line)).hasMatch()) {
                m_valueReaders.append(makeElectrometersReader(match.captured(1), true));
            } else if ((match = kSpectrum.match(line)).hasMatch()) {
                m_valueReaders.append(makeSpectrumReader(match.captured(1)));
            } else {
                LOG_TRACE() << "Unknown header line" << line;
            }
        }
    } catch (const ValueParsingError &error) {
        throw FileReaderError(
            QStringLiteral("Failed to understand header: %1").arg(error.message()));
    }

    // The last line passed in must be the row of column names. With no lines the list stays empty
    // and the size check below throws.
    const QList<QByteArray> columns =
        lines.isEmpty() ? QList<QByteArray>{} : lines.last().split(',');
    if (columns.size() < 3) {
        throw FileReaderError(QStringLiteral(
            "The header row (first after the \"#...\") contains wrong number of elements"));
    }
    if (columns[0].trimmed() != "begintime" || columns[1].trimmed() != "endtime") {
        throw FileReaderError(
            QStringLiteral("Header row does not start with \"begintime,endtime\""));
    }
    // The opmode column is optional and shifts everything after it. With it, a first reader of 4
    // columns takes columns 3 to 6 and the next reader starts at 7; without it they start at 2 and
    // 6.
    m_opmodeColumn = columns[2].trimmed() == "opmode";
    int next = m_opmodeColumn ? 3 : 2;
    for (const auto &reader : m_valueReaders) {
        reader->firstColumn = next;
        next += reader->columnCount;
    }
    m_columnCount = next;
}

void OldLineReader::warn(const QString &message)
{
    m_logger.log(Log::Level::Warning, message);
}

// A name already known keeps its position, because records store an opmode as its index in this
// list.
void OldLineReader::readOpmodeLine(const QString &text)
{
    for (const QString &name : text.split(QStringLiteral(", "))) {
        if (!m_context->opmodeNames.contains(name)) {
            m_context->addOpmode(name);
        }
    }
}

// Returns the position of the name in parameterNames, which is also the range readRow sizes a
// record's params to. For a known name the first registration's description and unit stay in
// force.
int OldLineReader::registerParameter(const QString &name, const QString &humanName,
                                     const QString &unit)
{
    const int known = m_context->parameterNames.indexOf(name);
    if (known >= 0) {
        return known;
    }
    // Taken before the append, so it is the index the new name is about to get.
    const int n = int(m_context->parameterNames.size());
    m_context->parameterNames.append(name);
    auto parameter = std::make_shared<Spectrometer::SystemVariable>();
    parameter->name = name;
    parameter->desc = humanName;
    parameter->unit = unit;
    parameter->index = int(m_context->metadata->parameters.size());
    m_context->metadata->parameters.append(parameter);
    return n;
}

// The indexes follow the column order of a row. With voltages, "T, P" gives T, sens_T, P, sens_P,
// so each voltage comes directly after its value.
std::shared_ptr<ValueReader> OldLineReader::makeDiagnosticsReader(const QString &text,
                                                                  bool withVoltages)
{
    QVector<int> indexes;
    for (QString entry : text.split(QLatin1Char(','))) {
        entry = entry.trimmed();
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (entry.size() >= 2 && entry.startsWith(QLatin1Char('"')) &&
            entry.endsWith(QLatin1Char('"'))) {
            entry = entry.mid(1, entry.size() - 2);
        }
        indexes.append(registerParameter(entry, entry, QString()));
        if (withVoltages) {
            indexes.append(registerParameter(QStringLiteral("sens_%1").arg(entry),
                                             QStringLiteral("Sensor %1").arg(entry),
                                             QStringLiteral("V")));
        }
    }
    return std::make_shared<DiagnosticsReader>(indexes);
}

// Accepts a bare count, "80", or a count with named channel ranges, "80 (a 0 39, b 40 79)". Text
// in neither form throws, which makes the constructor reject the header.
std::shared_ptr<ValueReader> OldLineReader::makeElectrometersReader(const QString &text, bool raw)
{
    static const QRegularExpression kWithGroups = whole(QStringLiteral("\\s*(\\d+)\\s*\\((.*)\\)"));
    static const QRegularExpression kCountOnly = whole(QStringLiteral("\\s*(\\d+)\\s*"));
    static const QRegularExpression kGroupSeparator(QStringLiteral("\\s*,\\s*"));
    static const QRegularExpression kBlanks(QStringLiteral("\\s+"));

    int count = 0;
    QString groupText;
    bool countOk = false;
    QRegularExpressionMatch match = kWithGroups.match(text);
    if (match.hasMatch()) {
        count = match.captured(1).toInt(&countOk);
        groupText = match.captured(2);
    } else if ((match = kCountOnly.match(text)).hasMatch()) {
        count = match.captured(1).toInt(&countOk);
    }
    // A count beyond int is as unreadable as no count at all.
    if (!match.hasMatch() || !countOk) {
        throw ValueParsingError(QStringLiteral("Electrometer currents header line"));
    }
    // Raw blocks have one column per electrometer and the others two, so a count of 80 means 80 or
    // 160 columns. It is worked out first because the early returns below need it.
    const int columns = raw ? count : 2 * count;

    // A count of -1 means that none has been registered yet. Record vectors are sized by the one
    // shared count, so a block with another count cannot be stored.
    if (m_context->electrometerCount != -1 && m_context->electrometerCount != count) {
        warn(QStringLiteral("Electrometer current count not equal to previous value.  "
                            "Electrometer fields will be ignored in this file."));
        return std::make_shared<DummyReader>(columns);
    }
    // Set before the groups are looked at, so the count stays registered even if a conflicting
    // group makes this block ignored.
    m_context->electrometerCount = count;
    m_context->metadata->totalElectrometers = count;

    if (!groupText.isEmpty()) {
        for (const QString &part : groupText.trimmed().split(kGroupSeparator)) {
            const QStringList items = part.trimmed().split(kBlanks);
            if (items.size() != 3) {
                warn(QStringLiteral("Electrometer currents header line is a bit invalid"));
                // Groups read before the malformed one stay registered, and the currents
                // themselves are still read.
                break;
            }
            const QString name = items[0];
            const int first = items[1].trimmed().toInt();
            // The text gives the last channel inclusively and the stored range ends one past it:
            // "a 0 39" becomes {0, 40}.
            const int end = items[2].trimmed().toInt() + 1;
            auto &groups = m_context->metadata->electrometerGroups;
            const auto known = groups.constFind(name);
            if (known != groups.cend()) {
                if (known->first == first && known->second == end) {
                    continue;
                }
                warn(QStringLiteral("Different definition for electrometer channel group %1. "
                                    "Electrometer fields will be ignored in this file.")
                         .arg(name));
                return std::make_shared<DummyReader>(columns);
            }
            // As the end is exclusive, it may equal the count: for 80 electrometers "b 40 79"
            // gives {40, 80} and passes, while "b 40 80" gives 81 and is skipped.
            if (first < 0 || end < first || end > count) {
                warn(QStringLiteral("Invalid electrometer channel group '%1'").arg(name));
                continue;
            }
            groups.insert(name, {first, end});
        }
    }

    QVector<QString> names;
    names.reserve(count);
    for (int i = 0; i < count; ++i) {
        names.append(QString::number(i));
    }
    m_context->metadata->electrometerNames = names;
    return std::make_shared<ElectrometersReader>(count, raw);
}

// The captured groups are, in order, name, kind, quantity, y unit, x scale, x unit and the list of
// points. Only a line that does not fit this form throws; other problems cost just this spectrum,
// with its columns still counted.
std::shared_ptr<ValueReader> OldLineReader::makeSpectrumReader(const QString &text)
{
    static const QRegularExpression kSpectrum =
        whole(QStringLiteral("\"(.*)\"\\s*(\\S*)\\s*(\\S*)\\s*\\(([^\\(\\)]*)\\)\\s*,\\s*(\\S*)\\s*"
                             "\\(([^\\(\\)]*)\\)\\s*(.*)"));
    const QRegularExpressionMatch match = kSpectrum.match(text);
    if (!match.hasMatch()) {
        throw ValueParsingError(QStringLiteral("Spectrum header line"));
    }
    QString kind = match.captured(2);
    if (kind == QLatin1String("dif")) {
        kind = QStringLiteral("density");
    }
    const bool density = kind == QLatin1String("density");
    const QStringList parts = match.captured(7).split(QLatin1Char(','));
    const int n = int(parts.size());
    // A density has a value at each point, any other kind one for each interval between points,
    // with two columns per value. Five points give 10 or 8 columns.
    const int columns = density ? 2 * n : 2 * (n - 1);

    std::vector<double> points;
    for (const QString &part : parts) {
        bool ok = false;
        const QString number = part.trimmed();
        // Parsed in single precision and then widened, so "0.1" is held as about 0.10000000149.
        // Points take part in the sameKind comparison, so a change of precision here can stop a
        // spectrum from matching a registered one.
        const float point = number.toFloat(&ok);
        if (!ok) {
            warn(QStringLiteral("Spectrum header: %1 is not a number").arg(number));
            return std::make_shared<DummyReader>(columns);
        }
        points.push_back(double(point));
    }
    if (!density || match.captured(3) != QLatin1String("num")) {
        warn(QStringLiteral("Not nd spectrum will be ignored"));
        return std::make_shared<DummyReader>(columns);
    }

    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = match.captured(1);
    SpectMath::Unit xUnit;
    try {
        xUnit = parseUnitText(match.captured(6), m_context->units);
        info->yunit = parseUnitText(match.captured(4), m_context->units);
    } catch (const SpectMath::UnitParsingError &error) {
        warn(QStringLiteral("Unit parsing error: %1").arg(error.message()));
        warn(QStringLiteral("Spectrum will be ignored"));
        return std::make_shared<DummyReader>(columns);
    }
    // Any x scale other than "mob" is taken as radius.
    if (match.captured(5) == QLatin1String("mob")) {
        info->x_scale = SpectMath::DistributionScale::Mobility;
        info->mobility_unit = xUnit;
        info->mobility_points = points;
    } else {
        info->x_scale = SpectMath::DistributionScale::Radius;
        info->radius_unit = xUnit;
        info->radius_points = points;
    }
    // Both calls come after the scale, units and points are set and before the hash is used as the
    // key below.
    info->updateAxes();
    info->fillDefaults();

    const auto known = m_context->spectrumInfos.constFind(info->hash);
    if (known != m_context->spectrumInfos.cend()) {
        if (sameKind(**known, *info)) {
            // The registered description is reused instead of the new one, so spectra of one kind
            // from several files share a single object.
            return std::make_shared<SpectrumReader>(*known);
        }
        warn(QStringLiteral("Found a different spectrum with a known hash. Spectrum will be "
                            "ignored in this file."));
        return std::make_shared<DummyReader>(columns);
    }
    m_context->spectrumInfos.insert(info->hash, info);
    return std::make_shared<SpectrumReader>(info);
}

bool OldLineReader::readLine(const QByteArray &line)
{
    RowFields row;
    row.parse(line, ',', m_times);
    return readRow(row);
}

bool OldLineReader::readRow(RowFields &row)
{
    // A result from screenRow settles the row here, before a record is looked up or created for
    // it.
    if (const std::optional<bool> screened = screenRow(row, *m_context, m_columnCount, false)) {
        return *screened;
    }

    bool created = false;
    const RecordPointer record = m_context->recordForRow(row, &created);
    if (created) {
        m_context->prepareNewRecord(record);
    }

    Spectrometer::RecordData &data = *record->data;
    const int parameters = int(m_context->parameterNames.size());
    // The record may predate parameters registered by a later header. Resizing with true preserves
    // the old values, and only the added slots become NaN: going from 3 to 5 parameters fills
    // slots 3 and 4.
    if (int(data.params.size()) < parameters) {
        const std::size_t old = data.params.size();
        data.params.resize(std::size_t(parameters), true);
        for (std::size_t i = old; i < data.params.size(); ++i) {
            data.params[i] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    const int electrometers = m_context->electrometerCount;
    // An empty volt marks a record whose electrometer vectors are not yet sized. All four are
    // filled together and only once, so values already read from another file are not wiped.
    if (data.volt.size() == 0 && electrometers != -1) {
        const boost::numeric::ublas::scalar_vector<double> nan(
            std::size_t(electrometers), std::numeric_limits<double>::quiet_NaN());
        data.volt = nan;
        data.cur = nan;
        data.curvar = nan;
        data.rawcur = nan;
    }
    // Only an unset opmode is filled in, so the first known one wins. A name missing from the list
    // gives -1, which leaves it open for a later row.
    if (m_opmodeColumn && record->head->opmode == -1) {
        record->head->opmode =
            int(m_context->opmodeNames.indexOf(QString::fromUtf8(row.trimmed(2))));
        // The record's copy, which the plots draw by, follows its head.
        record->opmode = record->head->opmode;
    }

    bool failed = false;
    for (const auto &reader : m_valueReaders) {
        try {
            reader->read(row, *m_context->loader, record);
        } catch (const ValueParsingError &error) {
            // The error is kept and the loop goes on, so one unreadable block does not cost the
            // row its other values.
            errors.append(error.message());
            failed = true;
        }
    }
    return failed;
}
