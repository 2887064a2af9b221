/*
 * Reads an instrument pack's YAML configuration into the settings that drive the board and the
 * metadata that describes it. The constructor does all the work and throws ConfigurationError on
 * the values it rejects, so a finished loader has passed its checks. The steps build on each
 * other: electrometers set the count that groups are checked against and take up slots that
 * measured parameters must share. Parameters are numbered first, then the measure, control and
 * output lists refer to them by name.
 */
#include "measurement/orvodaq/gvtn_loader.h"

#include "toval/errors.h"
#include "toval/node.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Spectrometer {

namespace {

const QString kMeasurementConf = QStringLiteral("measurement_conf.yaml");
const QString kOldConfiguration = QStringLiteral("configuration.yaml");

// The board is told how many channels it measures and controls in one byte each, and each
// electrometer index is a position in the records of those measured channels, so nothing larger
// than this can be measured; an index beyond it would only size the record vectors.
constexpr int kMaxBoardChannels = 255;

ConfigurationError unknownParameter(const QString &name, const QString &path)
{
    return ConfigurationError(
        QStringLiteral("Unknown diagnostic parameter '%1' at %2").arg(name, path));
}

// For example 300 becomes 44 and -1 becomes 255.
std::uint8_t toByte(int value)
{
    // Stored as one byte; larger values keep their low 8 bits.
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

GvtnLoader::GvtnLoader(std::shared_ptr<Toval::PackLoader> pack)
    : m_logger(Log::rootLogger(), QStringLiteral("gvtnloader")), m_pack(std::move(pack))
{
    // The older file name is used only when the pack lacks the newer one.
    const QString fileName =
        m_pack->exists(kMeasurementConf) ? kMeasurementConf : kOldConfiguration;
    const NodeMap root = loadYamlNode(m_pack, fileName).toMap();

    // A missing or negative format becomes 0.
    m_format = std::max(0, root.valueOr(QStringLiteral("format"), 0));
    settings.generation = root.valueOr(QStringLiteral("generation"), 1);
    // Checked before the sections are read, so a pack of another format fails with this message
    // and not with one about some setting inside it.
    if (m_format != kSupportedFormat) {
        throw ConfigurationError(
            QStringLiteral("Unsupported instrument file format: %1. (Supported min: %2, max: %3)")
                .arg(m_format)
                .arg(kSupportedFormat)
                .arg(kSupportedFormat));
    }

    const Node tickNode = root[QStringLiteral("tick_frequency")];
    settings.tickFrequency = tickNode.as<double>();
    // Tick counts become durations by this divisor; without a positive one every current is blank.
    if (!(std::isfinite(settings.tickFrequency) && settings.tickFrequency > 0.0)) {
        throw ConfigurationError(QStringLiteral("Invalid tick frequency %1 at %2")
                                     .arg(settings.tickFrequency)
                                     .arg(tickNode.path()));
    }
    // Keeps the low 16 bits: 65537 becomes 1, and a missing setting gives 0.
    settings.timePadding =
        static_cast<std::uint16_t>(root.valueOr(QStringLiteral("time_padding"), 0) & 0xFFFF);
    settings.instrumentName = root.valueOr(QStringLiteral("instrument_name"), QString());

    // The order matters: readGroups needs the electrometer count, and readParameters needs the
    // number of electrometer channels for its limit.
    readElectrometers(root);
    readGroups(root);
    readOpmodes(root);
    readParameters(root);
}

// Works in two passes: the first collects the channels and finds the largest index, the second
// fills the vectors, which can be sized only once that index is known.
void GvtnLoader::readElectrometers(const NodeMap &root)
{
    const NodeList list = root[QStringLiteral("electrometers")].toList();
    QStringList names;
    int count = 0;
    for (int i = 0; i < list.size(); ++i) {
        const Node node = list[i];
        const NodeMap entry = node.toMap();
        ElectrometerChannel channel;
        const Node indexNode = entry[QStringLiteral("index")];
        channel.index = indexNode.as<int>();
        // Indices size the record vectors; a negative one has no place in them.
        if (channel.index < 0) {
            throw ConfigurationError(QStringLiteral("Electrometer index must not be negative at %1")
                                         .arg(indexNode.path()));
        }
        // The largest index accepted is 254, which makes 255 positions.
        if (channel.index >= kMaxBoardChannels) {
            throw ConfigurationError(
                QStringLiteral("Electrometer index %1 is beyond the %2 channels the board can "
                               "measure at %3")
                    .arg(channel.index)
                    .arg(kMaxBoardChannels)
                    .arg(indexNode.path()));
        }
        channel.chn = toByte(entry[QStringLiteral("chn")].as<int>());
        channel.ext = toByte(entry[QStringLiteral("ext")].as<int>());
        channel.capacity = entry[QStringLiteral("capacity")].as<double>();
        channel.corr = entry[QStringLiteral("corr")].as<double>();
        // Names are gathered in the same order as the channels, so position i means the same entry
        // in both lists in the second pass.
        names.append(entry[QStringLiteral("name")].as<QString>());
        settings.electrometerChannels.append(channel);
        // The count follows the largest index, not the number of entries. Entries with indices 0
        // and 5 give 6 positions, and 1 to 4 keep a factor of 0 and an empty name.
        count = std::max(count, channel.index + 1);
    }

    settings.electrometerFactors = boost::numeric::ublas::vector<double>(count, 0.0);
    metadata.electrometerNames = QVector<QString>(count);
    for (int i = 0; i < settings.electrometerChannels.size(); ++i) {
        const ElectrometerChannel &channel = settings.electrometerChannels.at(i);
        // computeCurrents multiplies the voltage step by this factor and divides by the interval,
        // so capacity and correction are combined once here.
        settings.electrometerFactors(channel.index) = channel.capacity * channel.corr;
        metadata.electrometerNames[channel.index] = names.at(i);
    }
    metadata.totalElectrometers = count;
}

// Gives each electrometer the number of its group, which computeCurrents compares to decide
// whether a reset also spoils a neighbour.
void GvtnLoader::readGroups(const NodeMap &root)
{
    const int count = metadata.totalElectrometers;
    settings.electrometerGroups = QVector<int>(count, 0);
    const NodeMap groups = root[QStringLiteral("groups")].toMap();
    int number = 0;
    // Groups are numbered in the order the map yields them; their names are kept only in the
    // metadata.
    for (auto it = groups.begin(); it != groups.end(); ++it, ++number) {
        const Node node = groups.child(it);
        const NodeList range = node.toList();
        if (range.size() != 2) {
            throw ConfigurationError(
                QStringLiteral(
                    "Setting '%1' must be a list with two elements: [lower index, upper index]")
                    .arg(node.path()));
        }
        const int lower = range[0].as<int>();
        const int upper = range[1].as<int>();
        // Both bounds are inclusive and a group needs at least two members. With 4 electrometers
        // [1, 3] passes, while [2, 2] and [2, 4] are refused.
        if (!(0 <= lower && lower < upper && upper < count)) {
            throw ConfigurationError(
                QStringLiteral("Condition 0 <= 'lower index' < 'upper index' < 'channel count' "
                               "not met for group defined at '%1'")
                    .arg(node.path()));
        }
        // The metadata holds the range with an exclusive end, so [1, 3] is stored as (1, 4).
        metadata.electrometerGroups.insert(it.key(), qMakePair(lower, upper + 1));
        for (int i = lower; i <= upper; ++i) {
            // Where ranges overlap, the group handled later takes the shared electrometers.
            settings.electrometerGroups[i] = number;
        }
    }
}

// An opmode's index is its position in the configured list. The offset opmode must be one of those
// names, so it is looked up after they have all been added.
void GvtnLoader::readOpmodes(const NodeMap &root)
{
    const QStringList names = root[QStringLiteral("opmodes")].as<QStringList>();
    for (int i = 0; i < names.size(); ++i) {
        OpmodeInfo info;
        info.index = i;
        info.name = names.at(i);
        metadata.opmodes.append(info);
        settings.opmodes.insert(info.name, info);
    }
    const Node offsetNode = root[QStringLiteral("offset_opmode")];
    const QString offset = offsetNode.as<QString>();
    const auto it = settings.opmodes.find(offset);
    if (it == settings.opmodes.end()) {
        throw ConfigurationError(
            QStringLiteral("Invalid offset opmode %1 at %2").arg(offset, offsetNode.path()));
    }
    // The settings and the metadata hold separate copies of each opmode, so the flag has to be set
    // in both.
    it->isOffset = true;
    metadata.opmodes[it->index].isOffset = true;
    settings.offsetOpmode = offset;
}

// Numbers the parameters in use, then resolves the measure, control and dac lists and the special
// parameters against those numbers. The measure list must be done before control, whose inputs
// refer to positions in it.
void GvtnLoader::readParameters(const NodeMap &root)
{
    const NodeMap definitions = root[QStringLiteral("parameters")].toMap();
    const QStringList use = root[QStringLiteral("use")].as<QStringList>();
    // Only names listed under "use" get an index; a definition left out of that list counts as
    // unknown to the lists below. The order of "use" therefore fixes the order of values in a
    // record.
    for (int i = 0; i < use.size(); ++i) {
        const QString &name = use.at(i);
        m_parameterNames.append(name);
        const NodeMap definition = definitions[name].toMap();
        auto variable = std::make_shared<SystemVariable>();
        variable->name = name;
        variable->desc = definition[QStringLiteral("humanname")].as<QString>();
        variable->unit = definition[QStringLiteral("unit")].as<QString>();
        // Views and scripts read a record's value of the parameter at this index.
        variable->index = i;
        metadata.parameters.append(variable);
        if (definition.valueOr(QStringLiteral("persistent"), false)) {
            PersistentParameter persistent;
            persistent.name = name;
            persistent.index = i;
            // Without a configured default the value is NaN, which marks it as not set and cannot
            // be mistaken for a real reading.
            persistent.defaultValue = definition.valueOr(QStringLiteral("default"),
                                                         std::numeric_limits<double>::quiet_NaN());
            settings.persistentParameters.append(persistent);
        }
        m_parameterIndex.insert(name, i);
    }

    QStringList measured;
    const Node measureNode = root[QStringLiteral("measure")];
    const NodeList measureList = measureNode.toList();
    // Electrometers and measured parameters share the one-byte channel count: 200 electrometers
    // leave room for 55 parameters, and a 56th is refused.
    const int measuredSlots = settings.electrometerChannels.size() + measureList.size();
    if (measuredSlots > kMaxBoardChannels) {
        throw ConfigurationError(
            QStringLiteral("The board measures at most %1 channels, but %2 electrometers and %3 "
                           "parameters are configured at %4")
                .arg(kMaxBoardChannels)
                .arg(settings.electrometerChannels.size())
                .arg(measureList.size())
                .arg(measureNode.path()));
    }
    for (int k = 0; k < measureList.size(); ++k) {
        const Node nameNode = measureList[k];
        const QString name = nameNode.as<QString>();
        if (!m_parameterIndex.contains(name)) {
            throw unknownParameter(name, nameNode.path());
        }
        // The position in this list is what a control channel's input refers to, so it must grow
        // in step with parameterChannels.
        measured.append(name);
        const Node pairNode = definitions[name].toMap()[QStringLiteral("measure")];
        const NodeList pair = pairNode.toList();
        if (pair.size() != 2) {
            throw ConfigurationError(
                QStringLiteral("Setting '%1' must be a list with two elements: [chn, mux]")
                    .arg(pairNode.path()));
        }
        ParameterChannel channel;
        channel.chn = toByte(pair[0].as<int>());
        channel.mux = toByte(pair[1].as<int>());
        // This index is the parameter's place in a record, which can differ from the channel's
        // place in the measure list.
        channel.index = m_parameterIndex.value(name);
        settings.parameterChannels.append(channel);
    }

    const Node controlNode = root.value(QStringLiteral("control"));
    const NodeList controlList = controlNode.toList();
    if (controlList.size() > kMaxBoardChannels) {
        throw ConfigurationError(
            QStringLiteral("The board controls at most %1 channels, but %2 are configured at %3")
                .arg(kMaxBoardChannels)
                .arg(controlList.size())
                .arg(controlNode.path()));
    }
    for (int k = 0; k < controlList.size(); ++k) {
        const Node nameNode = controlList[k];
        const QString name = nameNode.as<QString>();
        if (!m_parameterIndex.contains(name)) {
            throw unknownParameter(name, nameNode.path());
        }
        const NodeMap definition = definitions[name].toMap();
        ControlChannel channel;
        channel.index = m_parameterIndex.value(name);
        channel.dac = definition[QStringLiteral("dac")].as<int>();
        channel.kp = definition[QStringLiteral("kp")].as<double>();
        channel.kd = definition[QStringLiteral("kd")].as<double>();
        channel.ki = definition[QStringLiteral("ki")].as<double>();
        channel.label = definition[QStringLiteral("label")].as<QString>();
        const Node inputNode = definition[QStringLiteral("input")];
        const QString input = inputNode.as<QString>();
        // The input is a position among the measured parameters, not a parameter index. With "use"
        // as a, b, c and "measure" as c, a, the input a gives 1 although its parameter index is 0.
        channel.input = measured.indexOf(input);
        // indexOf gives -1 for a name that is not measured, so an input that is in use but missing
        // from the measure list is refused too.
        if (channel.input < 0) {
            throw unknownParameter(input, inputNode.path());
        }
        const Node targetNode = definition[QStringLiteral("target")];
        const QString target = targetNode.as<QString>();
        // A target needs only to be in use, as it is stored by parameter index and not by measured
        // position.
        if (!m_parameterIndex.contains(target)) {
            throw unknownParameter(target, targetNode.path());
        }
        channel.target = m_parameterIndex.value(target);
        settings.controlChannels.append(channel);
    }

    // These outputs take their dac number from the same definition key as control channels, but
    // need none of the regulation settings.
    const NodeList dacList = root.value(QStringLiteral("dac")).toList();
    for (int k = 0; k < dacList.size(); ++k) {
        const Node nameNode = dacList[k];
        const QString name = nameNode.as<QString>();
        if (!m_parameterIndex.contains(name)) {
            throw unknownParameter(name, nameNode.path());
        }
        DacOutput output;
        output.index = m_parameterIndex.value(name);
        output.dac = definitions[name].toMap()[QStringLiteral("dac")].as<int>();
        settings.dacOutputs.append(output);
    }

    // When the key yields no name the field keeps the value it had, so both special parameters are
    // optional. A name that is given must be in use.
    const auto readSpecial = [this, &root](const QString &key, int &field) {
        QString name;
        if (root.read(key, name)) {
            if (!m_parameterIndex.contains(name)) {
                throw ConfigurationError(
                    QStringLiteral("Unknown diagnostic parameter '%1'").arg(name));
            }
            field = m_parameterIndex.value(name);
        }
    };
    // Has to come after the "use" loop, which fills the index these names are looked up in.
    readSpecial(QStringLiteral("time"), settings.timeParameter);
    readSpecial(QStringLiteral("ticks"), settings.ticksParameter);
}

} // namespace Spectrometer
