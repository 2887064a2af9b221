/*
 * Turns definition data and configuration maps into the settings structures of the driver.
 * parseLinkSettings overlays a configuration on an existing target and hands its "sequence" entry
 * to parseSequence, which checks each step against the known opmodes. Errors in the cycle leave as
 * ConfigurationError, while other values are converted without complaint.
 */
#include "measurement/kelmar/kelmar_settings.h"

#include "measurement/runtime/kelmar_definition.h"
#include "toval/errors.h"

namespace Spectrometer {

// The definition's metadata must be set, since it is dereferenced without a check.
KelmarInstrumentSettings
KelmarInstrumentSettings::fromDefinition(const KelmarDefinition &definition)
{
    KelmarInstrumentSettings settings;
    settings.instrumentId = definition.instrumentId;
    settings.variables = definition.variablesByName;
    settings.opmodes = definition.metadata->opmodes;
    return settings;
}

bool readSetting(const QVariantMap &settings, const QString &key, bool &out)
{
    const auto it = settings.find(key);
    if (it == settings.end()) {
        return false;
    }
    // Presence alone decides: a value that can't be read as a bool is stored as false and still
    // returns true.
    out = it->toBool();
    return true;
}

std::vector<OpmodeCycleStep> parseSequence(const QVariantList &list,
                                           const QVector<OpmodeInfo> &opmodes)
{
    std::vector<OpmodeCycleStep> steps;
    std::int64_t totalUs = 0;
    for (const QVariant &entry : list) {
        QString name;
        qlonglong seconds = 0;
        // A string is kept out of the list branch, so it ends in the error below instead of being
        // taken apart as a list.
        if (entry.canConvert<QVariantList>() && entry.userType() != QMetaType::QString) {
            const QVariantList pair = entry.toList();
            if (pair.size() != 2) {
                throw ConfigurationError(
                    QStringLiteral("Measurement cycle entries must be in the form [mode name, "
                                   "duration]."));
            }
            name = pair.at(0).toString();
            // Text that is no number converts to 0, which passes as a step of zero length.
            seconds = pair.at(1).toLongLong();
        } else if (entry.userType() == QMetaType::QVariantMap ||
                   entry.userType() == QMetaType::QVariantHash) {
            const QVariantMap map = entry.toMap();
            name = map.value(QStringLiteral("mode")).toString();
            seconds = map.value(QStringLiteral("duration")).toLongLong();
        } else {
            throw ConfigurationError(QStringLiteral("Bad measurement cycle definition."));
        }
        const auto opmode = std::find_if(opmodes.begin(), opmodes.end(),
                                         [&name](const OpmodeInfo &o) { return o.name == name; });
        if (opmode == opmodes.end()) {
            throw ConfigurationError(QStringLiteral("Unknown opmode name: %1").arg(name));
        }
        if (seconds < 0) {
            throw ConfigurationError(
                QStringLiteral("Negative duration %1 s for opmode %2 in the measurement cycle.")
                    .arg(seconds)
                    .arg(name));
        }
        OpmodeCycleStep step;
        step.opmode = name;
        step.duration = boost::posix_time::seconds(seconds);
        // Whether a step is an offset comes from the opmode's definition, not from the
        // configuration entry.
        step.isOffset = opmode->isOffset;
        totalUs += seconds * 1'000'000;
        steps.push_back(step);
    }
    // Single steps may last 0 s as long as the sum is positive: steps of 0 s and 30 s give
    // 30,000,000 and pass, a lone 0 s step or an empty list throws.
    if (totalUs <= 0) {
        throw ConfigurationError(QStringLiteral("Total duration of measurement cycle is zero."));
    }
    return steps;
}

void parseLinkSettings(KelmarLinkSettings &target, const QVariantMap &configuration,
                       const QVector<OpmodeInfo> &opmodes)
{
    QString connectionType = QStringLiteral("tcp");
    readSetting(configuration, QStringLiteral("connection_type"), connectionType);
    // Only the exact text "local" selects the local socket; any other text, or no key, gives TCP.
    target.connectionType = connectionType == QLatin1String("local") ? KelmarLinkSettings::Local
                                                                     : KelmarLinkSettings::Tcp;
    QString address;
    // The order sets the precedence: "address" wins over "serial_port_win", which wins over
    // "serial_port".
    readSetting(configuration, QStringLiteral("serial_port"), address);
    readSetting(configuration, QStringLiteral("serial_port_win"), address);
    readSetting(configuration, QStringLiteral("address"), address);
    target.address = address;
    readSetting(configuration, QStringLiteral("auto_discover"), target.autoDiscover);
    int offsetSeconds = 0;
    if (readSetting(configuration, QStringLiteral("default_offset_duration"), offsetSeconds)) {
        // Widened before multiplying, because 3000 s is already 3,000,000,000 µs, too much for a
        // 32-bit int.
        target.defaultOffsetDurationUs = std::int64_t(offsetSeconds) * 1'000'000;
    }
    const auto sequence = configuration.find(QStringLiteral("sequence"));
    if (sequence != configuration.end()) {
        // If this throws, the target keeps its old sequence, but the fields assigned above already
        // hold the new values.
        target.sequence = parseSequence(sequence->toList(), opmodes);
    }
}

} // namespace Spectrometer
