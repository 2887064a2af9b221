/*
 * Turns one header block of a tab-separated data file into a column layout, then uses that layout
 * to place the rows below it into records. The constructor picks the file kind from the title
 * line, adds what the YAML header names to the ReadContext shared by all files, and fixes the
 * column count last, since it depends on everything read before. After that, readRow screens each
 * row, finds or makes the record for its time and hands the fields from index 3 on to the routines
 * for that kind. Flag declaration lines met between rows feed the lookup that later rows use.
 */
#include "data/reader/new_line_reader.h"

#include "datafiles/datafile_format.h"
#include "toval/node.h"
#include "toval/time_text.h"
#include "toval/yaml.h"

#include <cmath>

namespace {

// Far beyond any instrument; a header that claims more is damaged.
constexpr int kMaxElectrometers = 100000;

// A digit's position in this text is its value, which readParameterValues relies on. Only
// upper-case letters are listed, so "a" is not found as a digit.
QString hexDigits()
{
    return QStringLiteral("0123456789ABCDEF");
}

// A text that only names or describes (a label, a unit to show, a note): no column and no value
// of the file depends on it, so a value of another type is passed over for the fallback rather
// than costing the file its rows. A missing node gives the fallback too.
QString informationalText(const Node &node, const QString &fallback = QString())
{
    if (!node.isValid()) {
        return fallback;
    }
    try {
        return node.as<QString>();
    } catch (const NodeTypeError &) {
        // Only a type mismatch is absorbed here; any other exception from the node still reaches
        // the caller.
        return fallback;
    }
}

NodeMap childMap(const NodeMap &map, const QString &key)
{
    return map[key].toMap();
}

} // namespace

// Three unit spellings in SI base units are swapped for the customary ones before parsing; they
// must match the whole text exactly. The last follows from 1 V = 1 kg*m^2/(s^3*A): 1 cm^2/(V*s) is
// 0.0001 m^2/(V*s), which reduces to 0.0001 s^2*A/kg. Any other text goes to the parser unchanged,
// and its UnitParsingError is left to the caller.
SpectMath::Unit parseUnitText(const QString &text, const SpectMath::UnitDictionary &units)
{
    QString unitText = text;
    if (unitText == QLatin1String("1e+06/m^3")) {
        unitText = QStringLiteral("1/cm^3");
    } else if (unitText == QLatin1String("1e-09*m")) {
        unitText = QStringLiteral("nm");
    } else if (unitText == QLatin1String("0.0001/kg*s^2*A")) {
        unitText = QStringLiteral("cm^2/s/V");
    }
    return SpectMath::parseUnit(unitText, units);
}

// Equality of the infos is not enough to share one object: the x points must agree exactly as
// well, because their number decides how many columns a spectrum takes in a row.
bool sameKind(const SpectMath::SpectrumInfo &registered, const SpectMath::SpectrumInfo &read)
{
    return registered == read && registered.xPoints() == read.xPoints();
}

// Throws FileReaderError for an unknown title or an unusable header, so a constructed reader has a
// known kind and a column count. Entries that the header had already added to the context before
// the failure stay there.
NewLineReader::NewLineReader(const QByteArray &title, const QByteArray &header,
                             ReadContext *context)
    : m_logger(Log::rootLogger(), QStringLiteral("newLineReader")), m_context(context)
{
    // Trimming drops the line end that the title line still carries; the comparisons below are
    // exact and case-sensitive.
    const QByteArray kindText = title.trimmed();
    if (kindText == "# Tessaro currents") {
        m_kind = FileKind::Currents;
    } else if (kindText == "# Tessaro diagnostics") {
        m_kind = FileKind::Diagnostics;
    } else if (kindText == "# Tessaro spectra") {
        m_kind = FileKind::Spectra;
    } else if (kindText == "# Tessaro flags") {
        m_kind = FileKind::Flags;
    } else if (kindText == "# Tessaro records") {
        m_kind = FileKind::Records;
    } else {
        throw FileReaderError(QStringLiteral("Unknown file"));
    }

    QVariantList documents;
    try {
        documents = Toval::readYaml(header, QStringLiteral("<header data>"));
    } catch (const Toval::YamlError &error) {
        throw FileReaderError(QStringLiteral("Yaml error: %1").arg(error.message()));
    }
    // An empty header is not an error in itself. Whether the kind can do without one is decided by
    // computeColumnCount: a flags file can, and a records file can once an earlier header has
    // given the electrometer count.
    if (!documents.isEmpty()) {
        if (documents.first().type() != QVariant::Map) {
            throw FileReaderError(QStringLiteral("Header has bad structure"));
        }
        const Node root(documents.first(),
                        std::make_shared<NodeIdentity>(nullptr, QStringLiteral("header")));
        // Node errors, such as a missing key or a value of the wrong type, become FileReaderError
        // like the YAML errors above, so a caller handles one exception type for a bad header.
        try {
            readHeader(root.toMap());
        } catch (const NodeError &error) {
            throw FileReaderError(error.message());
        }
    }
    computeColumnCount();
}

void NewLineReader::readHeader(const NodeMap &map)
{
    // The first file's text names the data: a save writes it into the files it makes.
    const QString configurationKey = QStringLiteral("instrument configuration");
    if (m_context->metadata->instrumentConfiguration.isEmpty() && map.contains(configurationKey)) {
        m_context->metadata->instrumentConfiguration =
            informationalText(map.value(configurationKey));
    }
    readOpmodes(map);
    readElectrometers(map);
    readParameters(map);
    // A records file gets no flag column of the one-digit-per-flag form; its flags are given as
    // ids, which readFlagIds looks up.
    if (m_kind != FileKind::Records) {
        readFlags(map);
    }
    readSpectra(map);
}

// Only names new to the context are added, so an opmode's index is its position over all files,
// not in this header. Rows carry the name itself, so no map from this header's positions is
// needed.
void NewLineReader::readOpmodes(const NodeMap &map)
{
    if (!map.contains(QStringLiteral("opmodes"))) {
        return;
    }
    const NodeList opmodes = map[QStringLiteral("opmodes")].toList();
    for (int i = 0; i < opmodes.size(); ++i) {
        const QString name = opmodes[i].as<QString>();
        if (!m_context->opmodeNames.contains(name)) {
            m_context->addOpmode(name);
        }
    }
}

// All range and consistency checks come before the first write to the context, so a header they
// refuse leaves the electrometer count, groups and names of earlier files as they were.
void NewLineReader::readElectrometers(const NodeMap &map)
{
    // The writer leaves "electrometer groups" out when a setup defines none; such a header still
    // describes its electrometers.
    const QString totalKey = QStringLiteral("total electrometers");
    const QString namesKey = QStringLiteral("electrometer names");
    const QString groupsKey = QStringLiteral("electrometer groups");
    // Without both keys m_hasElectrometers stays unset, and computeColumnCount then refuses a
    // currents or diagnostics file even if an earlier file gave the count.
    if (!map.contains(totalKey) || !map.contains(namesKey)) {
        return;
    }

    const Node totalNode = map[totalKey];
    const int total = totalNode.as<int>();
    // The limit is checked before anything is sized by the count; padded records hold four vectors
    // of this length.
    if (total < 0 || total > kMaxElectrometers) {
        throw FileReaderError(QStringLiteral("'%1' must be a count from 0 to %2, but was %3")
                                  .arg(totalNode.path())
                                  .arg(kMaxElectrometers)
                                  .arg(total));
    }
    const NodeList names = map[namesKey].toList();
    if (names.size() != total) {
        throw FileReaderError(
            QStringLiteral("'%1' must hold %2, but holds %3")
                .arg(names.path())
                .arg(countText(total, QStringLiteral("name"), QStringLiteral("names")))
                .arg(names.size()));
    }

    QMap<QString, QPair<int, int>> groups;
    if (map.contains(groupsKey)) {
        const NodeMap groupMap = childMap(map, groupsKey);
        for (auto it = groupMap.begin(); it != groupMap.end(); ++it) {
            const NodeList range = groupMap.child(it).toList();
            // A list that is too short gives -1 instead of being indexed past its end, and the
            // check below reports it together with bad bounds. Elements after the second are
            // ignored.
            const int first = range.size() >= 2 ? range[0].as<int>() : -1;
            const int last = range.size() >= 2 ? range[1].as<int>() : -1;
            if (range.size() < 2 || first < 0 || last < first || last >= total) {
                throw FileReaderError(
                    QStringLiteral("'%1' must be [first, last] with 0 <= first <= last < %2")
                        .arg(range.path())
                        .arg(total));
            }
            // The header's last index is inclusive, the stored one is exclusive: [0, 4] becomes
            // {0, 5}.
            groups.insert(it.key(), {first, last + 1});
        }
    }

    // Existing records are sized and filled by the first count, so a file with another count
    // cannot share the store.
    if (m_context->electrometerCount != -1 && m_context->electrometerCount != total) {
        throw FileReaderError(QStringLiteral("Electrometer count does not match previous value"));
    }
    // This must be tested before the count is assigned below. The first header to describe
    // electrometers sets the groups, even to none; each later one must repeat them exactly, so
    // leaving the groups out after a file that had some is refused.
    if (m_context->electrometerCount == -1) {
        m_context->metadata->electrometerGroups = groups;
    } else if (groups != m_context->metadata->electrometerGroups) {
        throw FileReaderError(QStringLiteral("Different eletrometer groups"));
    }
    m_context->electrometerCount = total;
    m_context->metadata->totalElectrometers = total;
    QVector<QString> electrometerNames;
    electrometerNames.reserve(total);
    for (int i = 0; i < total; ++i) {
        // A name that is not usable as text falls back to the electrometer's index. The names of
        // the latest header replace those of earlier ones, unlike the groups.
        electrometerNames.append(informationalText(names[i], QString::number(i)));
    }
    m_context->metadata->electrometerNames = electrometerNames;
    m_context->electrometerHeaders += 1;
    m_hasElectrometers = true;
}

void NewLineReader::readParameters(const NodeMap &map)
{
    // "diagnostic parameters" wins when a header has both keys; "parameters" is then not looked
    // at.
    QString key = QStringLiteral("diagnostic parameters");
    if (!map.contains(key)) {
        key = QStringLiteral("parameters");
        if (!map.contains(key)) {
            return;
        }
    }
    // Set for an empty list too: a diagnostics file may have no parameter columns, but its header
    // must say so.
    m_hasParameters = true;
    const NodeList parameters = map[key].toList();
    for (int i = 0; i < parameters.size(); ++i) {
        const Node element = parameters[i];
        // An entry is either a map with a name and optional description and unit, or just the
        // name, which then also serves as the description.
        if (element.value().type() == QVariant::Map) {
            const NodeMap entry = element.toMap();
            const QString name = entry[QStringLiteral("name")].as<QString>();
            addParameter(name, informationalText(entry[QStringLiteral("humanname")], name),
                         informationalText(entry[QStringLiteral("unit")]));
        } else {
            const QString name = element.as<QString>();
            addParameter(name, name, QString());
        }
    }
}

// Adds one entry to m_parameterMap per call, so that position j there is the file's parameter
// column j and the value is the index in every record's parameter vector. If the context knows a
// and b and this header lists b and c, the map becomes [1, 2]. A known name keeps the description
// and unit it was first registered with.
void NewLineReader::addParameter(const QString &name, const QString &humanName, const QString &unit)
{
    const int known = m_context->parameterNames.indexOf(name);
    if (known >= 0) {
        m_parameterMap.append(known);
        return;
    }
    auto parameter = std::make_shared<Spectrometer::SystemVariable>();
    parameter->name = name;
    parameter->desc = humanName;
    parameter->unit = unit;
    // The index is taken before the append, and the name list and the metadata grow together; if
    // they fell out of step, values would be shown under the wrong parameter.
    parameter->index = int(m_context->metadata->parameters.size());
    m_context->parameterNames.append(name);
    m_context->metadata->parameters.append(parameter);
    m_parameterMap.append(parameter->index);
}

void NewLineReader::readFlags(const NodeMap &map)
{
    if (!map.contains(QStringLiteral("flags"))) {
        return;
    }
    // The key alone adds the column, even when its list is empty; each row must then have an empty
    // cell there.
    m_hasFlagColumn = true;
    const NodeList flags = map[QStringLiteral("flags")].toList();
    for (int i = 0; i < flags.size(); ++i) {
        const NodeMap entry = flags[i].toMap();
        QString type = entry[QStringLiteral("type")].as<QString>();
        if (type.isEmpty()) {
            type = QStringLiteral("note");
        }
        const QString message = entry[QStringLiteral("message")].as<QString>();
        // This rebuilt text is the flag's identity over all files: equal type and message give the
        // same object, whatever the header's own quoting or key order. Escaping keeps quotes
        // inside a message from ending it early.
        const QString text = QStringLiteral("{type: \"%1\", message: \"%2\"}")
                                 .arg(escapeText(type), escapeText(message));
        // The lookup inserts a null pointer for a new text, and the reference lets the flag be
        // stored in that same entry.
        auto &flag = m_context->flagsByText[text];
        if (!flag) {
            flag = std::make_shared<Spectrometer::RecordFlag>(text);
        }
        // Position here is the character position in the row's flag cell, so every entry is
        // appended, repeated ones included. Without "freq" the threshold is 0, and any digit above
        // 0 raises the flag.
        m_columnFlags.append({flag, entry.valueOr<double>(QStringLiteral("freq"), 0.0)});
    }
}

// Builds m_spectra in the order of the header, which is also the order of the column groups in a
// row. Kinds already known from other files are shared rather than duplicated, so spectra of
// several files can refer to one info object.
void NewLineReader::readSpectra(const NodeMap &map)
{
    if (!map.contains(QStringLiteral("spectra"))) {
        return;
    }
    m_hasSpectra = true;
    const NodeList spectra = map[QStringLiteral("spectra")].toList();
    for (int i = 0; i < spectra.size(); ++i) {
        const NodeMap entry = spectra[i].toMap();
        auto info = std::make_shared<SpectMath::SpectrumInfo>();
        info->name = entry[QStringLiteral("name")].as<QString>();
        info->inverter_name = informationalText(entry.value(QStringLiteral("inverter_name")));
        info->comment = informationalText(entry.value(QStringLiteral("comment")));
        const NodeList xpoints = entry[QStringLiteral("xpoints")].toList();
        std::vector<double> points;
        points.reserve(std::size_t(xpoints.size()));
        for (int p = 0; p < xpoints.size(); ++p) {
            points.push_back(xpoints[p].as<double>());
        }
        const QString xunit = entry[QStringLiteral("xunit")].as<QString>();
        const QString yunit = entry[QStringLiteral("yunit")].as<QString>();
        const QString scale = entry[QStringLiteral("scale")].as<QString>();
        const Node hash = entry.value(QStringLiteral("hash"));
        // A missing or null hash is accepted and leaves the info's own initial value; a hash of
        // the wrong type costs the file its header.
        if (hash.isValid() && !hash.value().isNull()) {
            info->hash = hash.as<QString>();
        }

        SpectMath::Unit xUnit;
        try {
            xUnit = parseUnitText(xunit, m_context->units);
            info->yunit = parseUnitText(yunit, m_context->units);
        } catch (const SpectMath::UnitParsingError &error) {
            throw FileReaderError(QStringLiteral("Invalid unit: %1").arg(error.message()));
        }
        // The scale decides whether the x points and their unit are mobilities or radii. There is
        // no default, since the numbers mean nothing without it.
        if (scale == QLatin1String("mobility")) {
            info->x_scale = SpectMath::DistributionScale::Mobility;
            info->mobility_unit = xUnit;
            info->mobility_points = points;
        } else if (scale == QLatin1String("radius")) {
            info->x_scale = SpectMath::DistributionScale::Radius;
            info->radius_unit = xUnit;
            info->radius_points = points;
        } else {
            throw FileReaderError(QStringLiteral("Unknown scale \"%1\"").arg(scale));
        }
        // Both steps come before the lookup, which needs the info's final hash and x points.
        info->updateAxes();
        info->fillDefaults();

        SpectMath::SpectrumInfoPointer kind = info;
        const auto known = m_context->spectrumInfos.constFind(info->hash);
        if (known != m_context->spectrumInfos.cend()) {
            if (sameKind(**known, *info)) {
                kind = *known;
            } else {
                m_context->warn(m_logger, Log::Level::Warning,
                                QStringLiteral("Found a different spectrum with a known hash."));
                int n = 1;
                // The first free suffix is taken: if "ab" and "ab-1" are registered, the new kind
                // becomes "ab-2". Inserting it under "ab" would replace the kind that spectra
                // already read refer to.
                while (m_context->spectrumInfos.contains(
                    QStringLiteral("%1-%2").arg(info->hash).arg(n))) {
                    ++n;
                }
                // kind still points to this same object, so the insertion below uses the new hash.
                info->hash = QStringLiteral("%1-%2").arg(info->hash).arg(n);
            }
        }
        m_spectra.append(kind);
        m_context->spectrumInfos.insert(kind->hash, kind);
    }

    if (map.contains(QStringLiteral("inversion_vars"))) {
        const NodeList variables = map[QStringLiteral("inversion_vars")].toList();
        for (int i = 0; i < variables.size(); ++i) {
            const QString name = variables[i].as<QString>();
            // An unknown variable gets code 0 instead of being left out: its column still counts
            // towards the row width and the step to the next spectrum, but its value is not
            // stored.
            m_inversionVars.append(name == QLatin1String("current_rms_error")        ? 1
                                   : name == QLatin1String("current_mean_abs_error") ? 2
                                   : name == QLatin1String("current_total_error")    ? 3
                                                                                     : 0);
        }
    }
}

// The first three fields of each kind are the row's times and opmode. With e = 2 electrometers and
// p = 3 parameters, a currents row has 9 columns, a diagnostics row 8 (9 with flags) and a records
// row 15. A spectrum of 10 points with 2 inversion variables takes 22 columns, so a row of one
// such spectrum has 25.
void NewLineReader::computeColumnCount()
{
    const int e = m_context->electrometerCount;
    const int p = int(m_parameterMap.size());
    switch (m_kind) {
    case FileKind::Currents:
        if (!m_hasElectrometers) {
            throw FileReaderError(QStringLiteral("Header does not describe electrometers"));
        }
        m_columnCount = 3 + 3 * e;
        break;
    case FileKind::Diagnostics:
        if (!m_hasElectrometers || !m_hasParameters) {
            throw FileReaderError(
                QStringLiteral("Header does not describe electrometers or diagnostics"));
        }
        m_columnCount = 3 + e + p + (m_hasFlagColumn ? 1 : 0);
        break;
    case FileKind::Spectra:
        if (!m_hasSpectra) {
            throw FileReaderError(QStringLiteral("Header does not describe spectra"));
        }
        m_columnCount = 3;
        for (const auto &kind : m_spectra) {
            // Each spectrum takes its values, as many deviations, and then one column per
            // inversion variable.
            m_columnCount += 2 * int(kind->xPoints().size()) + int(m_inversionVars.size());
        }
        break;
    case FileKind::Flags:
        m_columnCount = 4;
        break;
    case FileKind::Records:
        // Without a count from this or an earlier header the columns cannot be placed.
        if (e < 0) {
            throw FileReaderError(QStringLiteral("Header does not describe electrometers"));
        }
        m_columnCount = 4 + 4 * e + p;
        break;
    }
}

// Lines starting with "#" change only the flag lookup or are ignored; all others are cut here and
// take the same path as rows converted ahead.
bool NewLineReader::readLine(const QByteArray &line)
{
    if (line.startsWith('#')) {
        return readFlagDefinition(line);
    }
    RowFields row;
    row.parse(line, '\t', m_times);
    return readRow(row);
}

// Returns true when the row left a message in errors, though everything readable in it has been
// stored. The routines called below index fields and record vectors without checking, which holds
// because screenRow has checked the field count and recordFor has padded the record.
bool NewLineReader::readRow(RowFields &row)
{
    // One field beyond the columns is allowed and ignored.
    if (const std::optional<bool> screened = screenRow(row, *m_context, m_columnCount, true)) {
        return *screened;
    }

    const RecordPointer record = recordFor(row);
    Spectrometer::RecordData &data = *record->data;
    if (m_context->filePass) {
        markWrites(*record);
    }
    bool failed = false;
    switch (m_kind) {
    case FileKind::Currents:
        readCurrents(row, 3, data);
        break;
    case FileKind::Diagnostics:
        readVoltages(row, 3, data);
        failed = readParameterValues(row, 3 + m_context->electrometerCount, data);
        break;
    case FileKind::Spectra:
        readSpectrumValues(row, 3, record);
        break;
    case FileKind::Flags:
        failed = readFlagIds(row, 3, data);
        break;
    // Blocks in column order: three of currents, one of voltages, the parameters, then the flag
    // ids. With e = 2 and p = 3 they start at fields 3, 9, 11 and 14.
    case FileKind::Records: {
        const int e = m_context->electrometerCount;
        readCurrents(row, 3, data);
        readVoltages(row, 3 + 3 * e, data);
        failed = readParameterValues(row, 3 + 4 * e, data);
        const int flagField = 3 + 4 * e + int(m_parameterMap.size()) + (m_hasFlagColumn ? 1 : 0);
        // The call stands before "|| failed" so that the flags are read even when the parameters
        // reported an error.
        failed = readFlagIds(row, flagField, data) || failed;
        break;
    }
    }
    return failed;
}

// Records which value groups this row wrote, for the later merge. Flags and spectra have no mark.
void NewLineReader::markWrites(Record &record)
{
    std::uint8_t marks = 0;
    switch (m_kind) {
    case FileKind::Currents:
        marks = kWroteCurrents;
        break;
    case FileKind::Diagnostics:
        marks = kWroteVoltages | kWroteParameters;
        break;
    case FileKind::Records:
        marks = kWroteCurrents | kWroteVoltages | kWroteParameters;
        break;
    case FileKind::Spectra:
    case FileKind::Flags:
        break;
    }
    if ((marks & kWroteParameters) != 0) {
        // The merge copies one set of parameter columns per file.
        if (!m_context->hasWrittenParameters) {
            m_context->hasWrittenParameters = true;
            // The lists are compared in column order, so a second block with the same parameters
            // in another order also counts as different.
            m_context->writtenParameters = m_parameterMap;
        } else if (m_context->writtenParameters != m_parameterMap) {
            m_context->unsupported = true;
        }
    }
    record.loadMarks |= marks;
}

// A new record takes its opmode from this row. A record that already exists keeps the one it has,
// even if this row names another, so the first row read for a time decides.
RecordPointer NewLineReader::recordFor(const RowFields &row)
{
    bool created = false;
    const RecordPointer record = m_context->recordForRow(row, &created);
    if (created) {
        m_context->prepareNewRecord(record);
        record->head->opmode = opmodeIndex(row.trimmed(2));
        // The record's copy, which the plots draw by, follows its head.
        record->opmode = record->head->opmode;
    } else {
        // The record may date from before this header added parameters or gave the electrometer
        // count; without padding, the indices written next could lie past the end of its vectors.
        m_context->padRecord(record);
    }
    return record;
}

// Runs of rows with the same opmode are answered from the last lookup, without decoding or
// searching. A name that no header listed is registered on first sight.
int NewLineReader::opmodeIndex(const QByteArray &name)
{
    if (m_lastOpmode >= 0 && name == m_lastOpmodeText) {
        return m_lastOpmode;
    }
    const QString text = QString::fromUtf8(name);
    int index = m_context->opmodeNames.indexOf(text);
    if (index < 0) {
        index = m_context->addOpmode(text);
    }
    m_lastOpmodeText = name;
    m_lastOpmode = index;
    return index;
}

// The columns are grouped by quantity, not by electrometer: with e = 2 and first = 3, fields 3 and
// 4 go to cur, 5 and 6 to curvar, 7 and 8 to rawcur.
void NewLineReader::readCurrents(const RowFields &row, int first,
                                 Spectrometer::RecordData &data) const
{
    const int e = m_context->electrometerCount;
    for (int i = 0; i < e; ++i) {
        data.cur[std::size_t(i)] = row.number(first + i);
        data.curvar[std::size_t(i)] = row.number(first + e + i);
        data.rawcur[std::size_t(i)] = row.number(first + 2 * e + i);
    }
}

void NewLineReader::readVoltages(const RowFields &row, int first,
                                 Spectrometer::RecordData &data) const
{
    const int e = m_context->electrometerCount;
    for (int i = 0; i < e; ++i) {
        data.volt[std::size_t(i)] = row.number(first + i);
    }
}

bool NewLineReader::readParameterValues(const RowFields &row, int first,
                                        Spectrometer::RecordData &data)
{
    const int p = int(m_parameterMap.size());
    for (int j = 0; j < p; ++j) {
        // Parameters that this file does not list keep what another file wrote for the same time,
        // or NaN. If a header lists a name twice, the later column wins.
        data.params[std::size_t(m_parameterMap[j])] = row.number(first + j);
    }
    if (!m_hasFlagColumn) {
        return false;
    }
    const int field = first + p;
    const int length = int(row.end(field) - row.begin(field));
    // The cell holds one character per flag of the header, with no separators. At any other length
    // characters and flags cannot be matched up, so no flag is taken from it; the parameters above
    // stay stored.
    if (length != m_columnFlags.size()) {
        errors.append(QStringLiteral("Ignoring invalid flags data"));
        return true;
    }
    static const QString kDigits = hexDigits();
    const char *text = row.begin(field);
    for (int i = 0; i < length; ++i) {
        const int digit = kDigits.indexOf(QLatin1Char(text[i]));
        // Multiplying by 17 spreads the digits 0 to 15 over 0 to 255, the scale of the thresholds:
        // "8" gives 136 and "F" gives 255. The comparison is strict, so with a threshold of 136
        // "8" does not raise the flag but "9" (153) does. A character that is no digit is passed
        // over without a message.
        if (digit >= 0 && digit * 17 > m_columnFlags[i].threshold) {
            data.flags.push_back(m_columnFlags[i].flag);
        }
    }
    return false;
}

void NewLineReader::readSpectrumValues(const RowFields &row, int first,
                                       const RecordPointer &record) const
{
    int field = first;
    const int variables = int(m_inversionVars.size());
    for (const auto &kind : m_spectra) {
        const int x = int(kind->xPoints().size());
        // A failed inversion is written as empty cells; it stays failed.
        bool allEmpty = true;
        // Only the value columns are tested. One filled cell is enough to keep the spectrum, and
        // deviations alone are not.
        for (int i = 0; i < x && allEmpty; ++i) {
            allEmpty = row.isBlank(field + i);
        }
        if (!allEmpty) {
            auto spectrum = std::make_shared<SpectMath::Spectrum>();
            spectrum->status = SpectMath::Spectrum::kStatusComputed;
            spectrum->info = kind;
            spectrum->values.resize(std::size_t(x), false);
            // Only the diagonal is stored, and every element of it is set below.
            spectrum->covariance.resize(std::size_t(x), std::size_t(x), 0, 0, false);
            for (int i = 0; i < x; ++i) {
                spectrum->values[std::size_t(i)] = row.number(field + i);
                const double deviation = row.number(field + x + i);
                // The file gives standard deviations and the diagonal holds variances: 0.5 is
                // stored as 0.25.
                spectrum->covariance(std::size_t(i), std::size_t(i)) = deviation * deviation;
            }
            for (int j = 0; j < variables; ++j) {
                const double value = row.number(field + 2 * x + j);
                switch (m_inversionVars[j]) {
                case 1:
                    spectrum->current_rms_error = value;
                    break;
                case 2:
                    spectrum->current_mean_abs_error = value;
                    break;
                case 3:
                    spectrum->current_total_error = value;
                    break;
                default:
                    break;
                }
            }
            // A file read on its own enters its spectra in the index when it is merged.
            if (!m_context->filePass) {
                m_context->loader->insertSpectrum(record, spectrum);
            }
            record->spectra.append(spectrum);
        }
        // Runs for a skipped spectrum as well; otherwise every later spectrum in the row would be
        // read from the wrong columns.
        field += 2 * x + variables;
    }
}

// Ids are separated by "!", and empty pieces are skipped, so "a!!b" gives a and b. Known ids are
// stored even when others are undefined, and the row gets one message however many are missing.
bool NewLineReader::readFlagIds(const RowFields &row, int field, Spectrometer::RecordData &data)
{
    bool undefined = false;
    const QByteArray cell(row.begin(field), int(row.end(field) - row.begin(field)));
    if (cell.isEmpty()) {
        return false;
    }
    for (const QByteArray &id : cell.split('!')) {
        if (id.isEmpty()) {
            continue;
        }
        // Only declarations read earlier by this same reader are found, so a flag's line must come
        // before the first row that uses it.
        const auto flag = m_flagsById.constFind(id);
        if (flag == m_flagsById.cend()) {
            undefined = true;
        } else {
            data.flags.push_back(*flag);
        }
    }
    if (undefined) {
        errors.append(QStringLiteral("Encounterend undefined flag ids"));
    }
    return undefined;
}

bool NewLineReader::readFlagDefinition(const QByteArray &line)
{
    // Any other "#" line is an ordinary comment and no error.
    if (!line.startsWith("# flag ")) {
        return false;
    }
    QByteArray content = line;
    // The line arrives with its line end, which would otherwise become part of the text now that
    // white space at its end is kept.
    while (content.endsWith('\n') || content.endsWith('\r')) {
        content.chop(1);
    }
    QByteArray id;
    QString text;
    // The writer's own form reads back exactly, white space at the ends of the text included.
    if (!Spectrometer::DataFile::parseFlagDeclarationLine(content, &id, &text)) {
        // The looser form, with 7 being the length of "# flag ": quotes and spaces around the
        // parts are optional. From # flag "a1" : "Rain" the id is a1 and the text Rain. The first
        // colon separates the two, so a text may contain more of them.
        const QByteArray rest = content.mid(7).trimmed();
        const int colon = rest.indexOf(':');
        if (colon < 0) {
            errors.append(QStringLiteral("Invalid flag definition line"));
            return true;
        }
        id = rest.left(colon).trimmed();
        if (id.size() >= 2 && id.startsWith('"') && id.endsWith('"')) {
            id = id.mid(1, id.size() - 2);
        }
        const QByteArray value = rest.mid(colon + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            text = unescapeQuotedText(QString::fromUtf8(value.mid(1, value.size() - 2)));
        } else {
            text = QString::fromUtf8(value);
        }
    }
    // The same table as for header flags, so a flag declared here and one built by readFlags with
    // an identical text are one object.
    auto &flag = m_context->flagsByText[text];
    if (!flag) {
        flag = std::make_shared<Spectrometer::RecordFlag>(text);
    }
    // Declaring an id again redirects it for the rows that follow; records already filled keep the
    // flag they were given.
    m_flagsById.insert(id, flag);
    return false;
}
