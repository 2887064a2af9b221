/*
 * Derives what to show for a data description: opmode colours and a colour and title for each
 * spectrum kind. It also keeps named variables whose changes are signalled, and parses grid
 * layouts from a package. A new description enters through setDataDescription, which rebuilds the
 * derived tables in one go and then emits configUpdated. Spectrum colours do not start afresh,
 * because those of kinds still present carry over. The layout loader is separate from this state
 * and hands its result back, throwing when an entry is invalid.
 */
#include "data/store/ui_info.h"

#include "toval/errors.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

const QString kLayoutsFile = QStringLiteral("var_grid_layouts.yaml");

// Colour use counts by RGBA value.
using UseCounts = QHash<QRgb, int>;

// Only text is required; an absent optional key leaves the VarGridCell default. A value that is
// present but not recognised throws, with a node path in the message so that the entry can be
// found in the file.
VarGridCell readCell(const NodeMap &map, const Spectrometer::RecordMetadata *metadata)
{
    VarGridCell cell;
    cell.text = map[QStringLiteral("text")].as<QString>();

    const NodeList variables = map.value(QStringLiteral("variables")).toList();
    for (int i = 0; i < variables.size(); ++i) {
        const QString name = variables[i].as<QString>();
        // Without metadata no name can be resolved, so a cell that lists a variable fails, while
        // one with no variables still loads.
        const int index = metadata ? metadata->parameterIndex(name) : -1;
        if (index < 0) {
            throw Spectrometer::ConfigurationError(
                QStringLiteral("Invalid variable \"%1\" specified at %2")
                    .arg(name, variables.path()));
        }
        cell.variables.append(metadata->parameters[index]);
    }

    auto invalidValue = [](const QString &text, const Node &node) {
        return Spectrometer::ConfigurationError(
            QStringLiteral("Invalid value \"%1\" for %2").arg(text, node.path()));
    };
    const Node align = map.value(QStringLiteral("align"));
    if (align.isValid()) {
        const QString text = align.as<QString>();
        if (text == QLatin1String("left")) {
            cell.align = Qt::AlignLeft;
        } else if (text == QLatin1String("right")) {
            cell.align = Qt::AlignRight;
        } else if (text == QLatin1String("center")) {
            cell.align = Qt::AlignHCenter;
        } else {
            throw invalidValue(text, align);
        }
    }
    const Node weight = map.value(QStringLiteral("font_weight"));
    if (weight.isValid()) {
        const QString text = weight.as<QString>();
        if (text == QLatin1String("bold")) {
            cell.bold = true;
        } else if (text != QLatin1String("normal")) {
            throw invalidValue(text, weight);
        }
    }
    const Node color = map.value(QStringLiteral("color"));
    if (color.isValid()) {
        const QString text = color.as<QString>();
        // Checked first because QColor(text) would turn an unknown name into an invalid colour,
        // which looks the same as a cell with no colour set.
        if (!QColor::isValidColor(text)) {
            throw invalidValue(text, color);
        }
        cell.color = QColor(text);
    }
    return cell;
}

} // namespace

// Palette order is priority: earlier colours are handed out first. The shorter lists serve names
// ending in " neg" and " pos". Nothing is derived here; that starts with the first description.
UiInfo::UiInfo(QObject *parent)
    : QObject(parent), units(SpectMath::standardUnits()),
      palette{tangoPlum3,       tangoChocolate3, tangoOrange3,    tangoButter2,     tangoSkyBlue2,
              tangoChameleon2,  tangoPlum2,      tangoChocolate2, tangoScarletRed2, tangoOrange2,
              tangoButter1,     tangoSkyBlue1,   tangoChameleon1, tangoPlum1,       tangoChocolate1,
              tangoScarletRed1, tangoOrange1},
      negPalette{tangoPlum3, tangoSkyBlue2, tangoPlum2, tangoSkyBlue1, tangoPlum1},
      posPalette{tangoOrange3, tangoScarletRed2, tangoOrange2, tangoScarletRed1, tangoOrange1}
{
    defaultSpectrumColors = {
        {QStringLiteral("particles"), tangoSkyBlue3},
        {QStringLiteral("particles neg"), tangoSkyBlue3},
        {QStringLiteral("particles pos"), tangoScarletRed3},
        {QStringLiteral("ions neg"), tangoSkyBlue1},
        {QStringLiteral("ions pos"), tangoScarletRed1},
    };
}

void UiInfo::setDataDescription(const DataDescription &newDescription)
{
    description = newDescription;
    rebuild();
}

void UiInfo::clearDataDescription()
{
    description = DataDescription();
    rebuild();
}

// The signal comes last so that a slot reading the tables finds all of them built from the same
// description. It is sent even if the result is unchanged.
void UiInfo::rebuild()
{
    spectraByHash.clear();
    for (const SpectrumKind &kind : std::as_const(description.spectra)) {
        spectraByHash.insert(kind->hash, kind);
    }
    rebuildOpmodeColors();
    rebuildSpectrumColors();
    rebuildSpectrumNames();
    emit configUpdated();
}

void UiInfo::rebuildOpmodeColors()
{
    opmodeColors.clear();
    if (!description.metadata) {
        return;
    }
    const QMap<QString, QColor> fixed = {
        {QStringLiteral("offset"), tangoButter3},
        {QStringLiteral("particles"), tangoSkyBlue3},
        {QStringLiteral("alterch"), tangoChameleon3},
        {QStringLiteral("ions"), tangoScarletRed3},
    };
    int next = 0;
    for (const Spectrometer::OpmodeInfo &opmode : std::as_const(description.metadata->opmodes)) {
        const auto it = fixed.constFind(opmode.name);
        if (it != fixed.cend()) {
            opmodeColors.append(*it);
        } else {
            opmodeColors.append(palette[next]);
            // Moves on for unknown names alone, so a fixed name leaves no gap in the palette
            // sequence, and returns from entry 16 to 0.
            next = (next + 1) % palette.size();
        }
    }
}

// Drops colours of vanished kinds, counts the colours still in use, then gives each kind without a
// colour the least-used suitable one. Counting before assigning keeps new kinds away from colours
// chosen by hand as long as unused ones remain.
void UiInfo::rebuildSpectrumColors()
{
    for (auto it = spectrumColors.begin(); it != spectrumColors.end();) {
        if (description.spectra.contains(it.key())) {
            ++it;
        } else {
            it = spectrumColors.erase(it);
        }
    }
    UseCounts uses;
    for (const QColor &color : std::as_const(spectrumColors)) {
        ++uses[color.rgba()];
    }

    // One default colour goes to at most one new kind per rebuild.
    QMap<QString, QColor> defaults = defaultSpectrumColors;
    for (const SpectrumKind &kind : std::as_const(description.spectra)) {
        if (spectrumColors.contains(kind)) {
            continue;
        }
        // Taking removes the entry, so a second new kind of the same name gets an invalid colour
        // here and goes straight to its palette.
        QColor candidate = defaults.take(kind->name);
        const QList<QColor> &choices = kind->name.endsWith(QLatin1String(" pos"))   ? posPalette
                                       : kind->name.endsWith(QLatin1String(" neg")) ? negPalette
                                                                                    : palette;
        // The least-used colour wins, the candidate first, then the palette in order.
        for (int n = 0;; ++n) {
            // n is the number of uses still tolerated. Suppose all five pos colours are used once
            // and no default exists: round 0 finds nothing, round 1 picks tangoOrange3, and round
            // 2 accepts it. A palette colour picked in one round always passes in the next, so the
            // loop ends.
            if (candidate.isValid() && uses.value(candidate.rgba()) <= n) {
                break;
            }
            const auto free = std::find_if(choices.cbegin(), choices.cend(), [&](const QColor &c) {
                return uses.value(c.rgba()) <= n;
            });
            if (free != choices.cend()) {
                candidate = *free;
            }
        }
        ++uses[candidate.rgba()];
        spectrumColors.insert(kind, candidate);
    }
}

// Groups kinds by name, keeping description order within a group, because that order decides which
// of two equal tags stays short.
void UiInfo::rebuildSpectrumNames()
{
    spectrumNames.clear();
    QMap<QString, QVector<SpectrumKind>> groups;
    for (const SpectrumKind &kind : std::as_const(description.spectra)) {
        groups[kind->name].append(kind);
    }
    for (const QVector<SpectrumKind> &group : std::as_const(groups)) {
        if (group.size() == 1) {
            spectrumNames.insert(group.front(), group.front()->name);
            continue;
        }
        QSet<QString> given;
        for (const SpectrumKind &kind : group) {
            const QString hashTag = kind->hash.left(4);
            QString tag = !kind->inverter_name.isEmpty() ? kind->inverter_name : kind->comment;
            if (tag.isEmpty()) {
                tag = hashTag;
            } else if (given.contains(tag)) {
                tag = QStringLiteral("%1 %2").arg(tag, hashTag);
            }
            given.insert(tag);
            spectrumNames.insert(kind, QStringLiteral("%1 (%2)").arg(kind->name, tag));
        }
    }
}

// Leaves other kinds' colours as they are. The choice lasts through rebuilds while the kind is in
// the description and is discarded by the first one that lacks it.
void UiInfo::setSpectrumColor(const SpectrumKind &kind, const QColor &color)
{
    spectrumColors.insert(kind, color);
    emit configUpdated();
}

// Emits no signal, unlike setSpectrumColor; an empty comment removes the entry instead of storing
// a blank.
void UiInfo::setSpectrumComment(const SpectrumKind &kind, const QString &comment)
{
    if (comment.isEmpty()) {
        spectrumComments.remove(kind);
    } else {
        spectrumComments.insert(kind, comment);
    }
}

void UiInfo::clearSpectrumComments()
{
    spectrumComments.clear();
}

// A kind missing from the name table falls back to its plain name, and a null kind gives an empty
// name rather than being dereferenced.
QString UiInfo::spectrumTitle(const SpectrumKind &kind) const
{
    const QString name = spectrumNames.value(kind, kind ? kind->name : QString());
    const QString comment = spectrumComments.value(kind);
    return comment.isEmpty() ? name : QStringLiteral("%1 %2").arg(name, comment);
}

// An invalid value removes the variable. The signal follows the change to the map and is skipped
// when nothing changed, so a slot that writes the same value back does not start a loop.
void UiInfo::setVariable(const QString &name, const QVariant &value)
{
    const auto it = variables.find(name);
    if (it == variables.end()) {
        if (!value.isValid()) {
            return;
        }
        variables.insert(name, value);
    } else {
        if (*it == value) {
            return;
        }
        if (value.isValid()) {
            *it = value;
        } else {
            variables.erase(it);
        }
    }
    emit variableChanged(name, value);
}

// Compares the descriptions pointed to, so the list must not hold null pointers. Kinds that
// compare equal keep their input order.
QVector<UiInfo::SpectrumKind> UiInfo::sortedSpectra(const QVector<SpectrumKind> &kinds)
{
    QVector<SpectrumKind> sorted = kinds;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const SpectrumKind &a, const SpectrumKind &b) { return *a < *b; });
    return sorted;
}

QVector<UiInfo::SpectrumKind> UiInfo::sortedSpectra() const
{
    return sortedSpectra(description.spectra);
}

// Columns and rows are read first because layouts refer to them by name. Any exception abandons
// the whole load, so the caller gets all layouts or none.
QVector<std::shared_ptr<VarGridLayout>>
UiInfo::loadVarGridLayouts(const std::shared_ptr<Spectrometer::RecordMetadata> &metadata,
                           const std::shared_ptr<Toval::PackLoader> &pack)
{
    if (!pack || !pack->exists(kLayoutsFile)) {
        return {};
    }
    const NodeMap root = loadYamlNode(pack, kLayoutsFile).toMap();

    QMap<QString, VarGridColumn> columns;
    const NodeMap cols = root[QStringLiteral("cols")].toMap();
    for (auto it = cols.begin(); it != cols.end(); ++it) {
        const NodeMap map = cols.child(it).toMap();
        VarGridColumn column;
        column.name = it.key();
        column.title = map[QStringLiteral("title")].as<QString>();
        // Both widths are optional and keep the column's default when the key is absent, but a
        // width of the wrong type throws.
        map.read(QStringLiteral("width_str"), column.widthStr);
        map.read(QStringLiteral("width"), column.width);
        columns.insert(column.name, column);
    }

    QMap<QString, std::shared_ptr<VarGridRow>> rows;
    const NodeMap rowsMap = root[QStringLiteral("rows")].toMap();
    for (auto it = rowsMap.begin(); it != rowsMap.end(); ++it) {
        const NodeMap cells = rowsMap.child(it).toMap();
        auto row = std::make_shared<VarGridRow>();
        for (auto cellIt = cells.begin(); cellIt != cells.end(); ++cellIt) {
            row->insert(cellIt.key(), readCell(cells.child(cellIt).toMap(), metadata.get()));
        }
        rows.insert(it.key(), row);
    }

    QVector<std::shared_ptr<VarGridLayout>> layouts;
    const NodeList list = root[QStringLiteral("layouts")].toList();
    for (int i = 0; i < list.size(); ++i) {
        const NodeMap map = list[i].toMap();
        auto layout = std::make_shared<VarGridLayout>();
        layout->name = map[QStringLiteral("name")].as<QString>();
        const NodeList rowNames = map[QStringLiteral("rows")].toList();
        for (int r = 0; r < rowNames.size(); ++r) {
            const Node node = rowNames[r];
            const QString name = node.as<QString>();
            const auto found = rows.constFind(name);
            if (found == rows.cend()) {
                throw Spectrometer::ConfigurationError(
                    QStringLiteral("Invalid row \"%1\" specified at %2").arg(name, node.path()));
            }
            // Appends the shared pointer, not a copy: a row named twice, or in two layouts, is one
            // object, and a change through one place shows in the others. Columns below are copied
            // by value.
            layout->rows.append(*found);
        }
        const NodeList colNames = map[QStringLiteral("cols")].toList();
        for (int c = 0; c < colNames.size(); ++c) {
            const Node node = colNames[c];
            const QString name = node.as<QString>();
            const auto found = columns.constFind(name);
            if (found == columns.cend()) {
                throw Spectrometer::ConfigurationError(
                    QStringLiteral("Invalid column \"%1\" specified at %2").arg(name, node.path()));
            }
            layout->cols.append(*found);
        }
        layout->firstColumnIsHeader = map.valueOr(QStringLiteral("first_column_is_header"), true);
        layouts.append(layout);
    }
    return layouts;
}

#include "moc_ui_info.cpp"
