/*
 * Turns the YAML files of an instrument package into one KelmarDefinition, checking each part as
 * it is read and throwing at the first mistake. The stages depend on each other: the variable
 * files fill the table of names, the variables then get their indices, the groups look their
 * variables up in that table, and what no group claims becomes a mean and standard deviation pair.
 * Groups, lists and lookup maps refer to the same variable objects, so an index set once is seen
 * through each of them.
 */
#include "measurement/runtime/kelmar_definition.h"

#include "toval/errors.h"
#include "toval/pack_loader.h"

#include <utility>

namespace Spectrometer {

namespace {

// A package file named in a node: the name must stay inside the package once cleaned.
QString packageFileName(const Node &node)
{
    const QString name = node.as<QString>();
    // An empty name is refused separately, with the same message as a path that leaves the
    // package.
    if (name.isEmpty() || !Toval::isConfinedPath(name)) {
        throw ConfigurationError(QStringLiteral("File %1 is outside the instrument package at %2")
                                     .arg(name, node.path()));
    }
    return name;
}

// Adds one file's variables to those already read. A name that occurs again in a later file reuses
// the existing object and overwrites its description, unit and size, so the last file wins.
void readVariableFile(KelmarDefinition &definition, const QString &fileName)
{
    const NodeMap variables = loadYamlNode(definition.pack, fileName).toMap();
    for (auto it = variables.begin(); it != variables.end(); ++it) {
        const Node node = variables.child(it);
        const NodeMap entry = node.toMap();
        // The lookup inserts a null pointer for a new name, and the reference lets the object
        // created below land directly in the map.
        std::shared_ptr<SystemVariable> &variable = definition.variablesByName[it.key()];
        if (!variable) {
            variable = std::make_shared<SystemVariable>();
        }
        variable->name = it.key();
        variable->desc = entry[QStringLiteral("desc")].as<QString>();
        variable->unit = entry[QStringLiteral("unit")].as<QString>();
        // A variable without a size entry is a single value.
        variable->size = entry.valueOr(QStringLiteral("size"), 1);
        // Records hold `size` values per variable; a variable without values cannot be read,
        // and one larger than a record frame can carry never arrives.
        if (variable->size < 1 || variable->size > kMaxKelmarVariableSize) {
            throw ConfigurationError(QStringLiteral("Invalid size %1 at %2")
                                         .arg(variable->size)
                                         .arg(entry[QStringLiteral("size")].path()));
        }
    }
}

// Finds the raw variable that a group names under the given key. It returns the object from the
// table itself, not a copy, because the search for ungrouped variables later compares pointers.
std::shared_ptr<SystemVariable> groupVariable(const KelmarDefinition &definition,
                                              const NodeMap &group, const QString &key, int size)
{
    const Node node = group[key];
    const QString name = node.as<QString>();
    const auto variable = definition.variablesByName.value(name);
    if (!variable) {
        throw ConfigurationError(
            QStringLiteral("Invalid variable %1 at %2").arg(name, node.path()));
    }
    // Every electrometer of the group takes one value of the variable.
    if (variable->size != size) {
        throw ConfigurationError(
            QStringLiteral("Variable %1 has %2 values but the group has %3 electrometers at %4")
                .arg(name)
                .arg(variable->size)
                .arg(size)
                .arg(node.path()));
    }
    return variable;
}

// Reads the groups in file order and numbers their electrometers consecutively across all groups.
// The variable files must have been read before, since each group refers to its variables by name.
void readGroups(KelmarDefinition &definition, const QString &fileName)
{
    RecordMetadata &metadata = *definition.metadata;
    const NodeList groups = loadYamlNode(definition.pack, fileName).toList();
    for (int i = 0; i < groups.size(); ++i) {
        const Node groupNode = groups[i];
        const NodeMap group = groupNode.toMap();
        ElectrometerGroupDef def;
        def.id = group[QStringLiteral("id")].as<QString>();
        def.size = group[QStringLiteral("size")].as<int>();
        // Checked before the variables, whose sizes are compared with this one.
        if (def.size < 1) {
            throw ConfigurationError(QStringLiteral("Invalid size %1 at %2")
                                         .arg(def.size)
                                         .arg(group[QStringLiteral("size")].path()));
        }
        def.voltagesVar =
            groupVariable(definition, group, QStringLiteral("voltages_var"), def.size);
        def.rawCurrentsVar =
            groupVariable(definition, group, QStringLiteral("raw_currents_var"), def.size);
        def.durationsVar =
            groupVariable(definition, group, QStringLiteral("durations_var"), def.size);
        const QStringList names = group[QStringLiteral("names")].as<QStringList>();
        if (names.size() != def.size) {
            throw ConfigurationError(
                QStringLiteral("Channel name count does not match electrometer count at %1")
                    .arg(groupNode.path()));
        }
        def.names = names.toVector();
        // The running total is the first free number. Groups of 2 and 3 electrometers get the
        // ranges [0, 2) and [2, 5), and the total ends at 5.
        def.first = metadata.totalElectrometers;
        def.end = def.first + def.size;
        metadata.electrometerGroups.insert(def.id, qMakePair(def.first, def.end));
        metadata.totalElectrometers += def.size;
        // Names are appended in the same order as the ranges, so the position of a name is the
        // number of its electrometer.
        metadata.electrometerNames += def.names;
        // Moving empties def, so this has to come after the last use of its fields.
        definition.groups.append(std::move(def));
    }
}

// Makes a separate object for a derived value, since its index counts positions in the derived
// list while the source keeps its index among the raw variables. Unit and size carry over: a
// source of 4 values has a mean of 4 values.
std::shared_ptr<SystemVariable> derived(const SystemVariable &source, const QString &name,
                                        const QString &desc, int index)
{
    auto variable = std::make_shared<SystemVariable>();
    variable->name = name;
    variable->desc = desc;
    variable->unit = source.unit;
    variable->size = source.size;
    variable->index = index;
    return variable;
}

} // namespace

KelmarDefinition loadKelmarDefinition(const NodeMap &mainYaml,
                                      std::shared_ptr<Toval::PackLoader> pack)
{
    KelmarDefinition definition;
    // The file readers below load through definition.pack, so it has to be in place first.
    definition.pack = std::move(pack);
    definition.metadata = std::make_shared<RecordMetadata>();
    RecordMetadata &metadata = *definition.metadata;

    definition.instrumentId = mainYaml[QStringLiteral("instrument_id")].as<QString>();

    const NodeList opmodes = mainYaml[QStringLiteral("opmodes")].toList();
    const Node offsetNode = mainYaml[QStringLiteral("offset_opmode")];
    const QString offsetOpmode = offsetNode.as<QString>();
    bool offsetFound = false;
    for (int i = 0; i < opmodes.size(); ++i) {
        OpmodeInfo info;
        info.name = opmodes[i].as<QString>();
        // Taken before the append, so it equals the opmode's position in the list, from 0.
        info.index = metadata.opmodes.size();
        info.isOffset = info.name == offsetOpmode;
        offsetFound = offsetFound || info.isOffset;
        metadata.opmodes.append(info);
    }
    // The offset opmode has to be one of the listed opmodes, otherwise no entry would be marked as
    // offset.
    if (!offsetFound) {
        throw ConfigurationError(
            QStringLiteral("Invalid offset opmode %1 at %2").arg(offsetOpmode, offsetNode.path()));
    }
    definition.offsetOpmode = offsetOpmode;

    const NodeList variableFiles = mainYaml[QStringLiteral("raw_variable_defs")].toList();
    for (int i = 0; i < variableFiles.size(); ++i) {
        readVariableFile(definition, packageFileName(variableFiles[i]));
    }
    // Indices are given out only after all files are read, because the map iterates in name order:
    // with "b" in the first file and "a" in the second, "a" gets 0 and "b" gets 1.
    for (const auto &variable : definition.variablesByName) {
        variable->index = definition.variables.size();
        definition.variables.append(variable);
    }

    readGroups(definition, packageFileName(mainYaml[QStringLiteral("electrometer_def")]));

    // Variables that serve a group as voltages, raw currents or durations are left out; the others
    // get a derived pair.
    for (const auto &variable : definition.variables) {
        bool inGroup = false;
        for (const ElectrometerGroupDef &group : definition.groups) {
            inGroup = inGroup || group.voltagesVar == variable ||
                      group.rawCurrentsVar == variable || group.durationsVar == variable;
        }
        if (inGroup) {
            continue;
        }
        DerivedVariable pair;
        pair.source = variable;
        // The index is the list's length before the append. The mean has to be appended before the
        // stddev is made, so that the two get neighbouring indices: the third ungrouped variable
        // gets 4 and 5.
        pair.mean = derived(*variable, variable->name + QStringLiteral(".mean"), variable->desc,
                            definition.derivedVariables.size());
        definition.derivedByName.insert(pair.mean->name, pair.mean);
        definition.derivedVariables.append(pair.mean);
        pair.stddev =
            derived(*variable, variable->name + QStringLiteral(".stddev"),
                    variable->desc + QStringLiteral(" stddev"), definition.derivedVariables.size());
        definition.derivedByName.insert(pair.stddev->name, pair.stddev);
        definition.derivedVariables.append(pair.stddev);
        definition.derivedSources.append(pair);
    }
    metadata.parameters = definition.derivedVariables;
    return definition;
}

// A key that is present gives true even when its value is 0, so the caller can tell a configured 0
// from a missing setting.
bool readSetting(const QVariantMap &settings, const QString &key, int &out)
{
    const auto it = settings.constFind(key);
    if (it == settings.cend()) {
        return false;
    }
    out = it->toInt();
    return true;
}

bool readSetting(const QVariantMap &settings, const QString &key, QString &out)
{
    const auto it = settings.constFind(key);
    if (it == settings.cend()) {
        return false;
    }
    out = it->toString();
    return true;
}

} // namespace Spectrometer
