/*
 * Fills the settings from the setup's "measurement" map. Each key is looked up on its own, so an
 * absent key leaves its field as it was, and times given in whole seconds are stored as
 * microseconds. The "sequence" list goes on to parseSequence, which checks the steps against
 * `opmodes`; that table must be filled beforehand, or each named step is refused as unknown.
 */
#include "measurement/orvodaq/orvodaq_settings.h"

#include "toval/errors.h"

#include <QRegularExpression>

#include <algorithm>

namespace Spectrometer {

namespace {

constexpr std::int64_t kUsPerSecond = 1'000'000;

// Qt's conversion: a text or number that does not convert gives 0.
int toInteger(const QVariant &value)
{
    return value.toInt();
}

// A list made up of strings alone may arrive as a QStringList; toList() converts it too, so the
// strings "zero" and "20" still form a step of 20 seconds.
bool isList(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantList ||
           value.userType() == QMetaType::QStringList;
}

bool isMap(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantMap ||
           value.userType() == QMetaType::QVariantHash;
}

} // namespace

OrvoDaqSettings::OrvoDaqSettings() = default;

bool isWindowsPortName(const QString &name)
{
    // Compiled once, on the first call. The anchors demand the whole name: "COM3" matches,
    // "/dev/COM3" and "COM" do not.
    static const QRegularExpression pattern(QStringLiteral("^(\\\\\\\\\\.\\\\)?COM[0-9]+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(name).hasMatch();
}

void OrvoDaqSettings::parseConfiguration(const QVariantMap &map)
{
    const auto portIt = map.constFind(QStringLiteral("serial_port"));
    if (portIt != map.cend()) {
        serialPort = portIt.value().toString();
    }
    const auto winPortIt = map.constFind(QStringLiteral("serial_port_win"));
    if (winPortIt != map.cend()) {
        // Setups shared with Windows computers name both; a COM port cannot be opened here.
        const QString winPort = winPortIt.value().toString();
        // With both keys present, "COM3" leaves serial_port in force, while "/dev/ttyS1" replaces
        // it. With serial_port_win alone, its value is taken whatever it is.
        if (portIt == map.cend() || !isWindowsPortName(winPort)) {
            serialPort = winPort;
        }
    }
    const auto alarmIt = map.constFind(QStringLiteral("offset_alarm"));
    if (alarmIt != map.cend()) {
        // Widened before multiplying: 3600 s gives 3,600,000,000 µs, more than a 32-bit int holds.
        offsetAlarmUs = std::int64_t(toInteger(alarmIt.value())) * kUsPerSecond;
    }
    const auto offsetIt = map.constFind(QStringLiteral("default_offset_duration"));
    if (offsetIt != map.cend()) {
        defaultOffsetDurationUs = std::int64_t(toInteger(offsetIt.value())) * kUsPerSecond;
    }
    const auto periodIt = map.constFind(QStringLiteral("simulated_period"));
    if (periodIt != map.cend()) {
        // Text that does not convert counts as 0 and so ends up at the lower limit, 10 ms.
        simulatedPeriodMs =
            std::clamp(toInteger(periodIt.value()), kMinSimulatedPeriodMs, kMaxSimulatedPeriodMs);
    }
    const auto sequenceIt = map.constFind(QStringLiteral("sequence"));
    if (sequenceIt != map.cend()) {
        parseSequence(sequenceIt.value().toList());
    }
}

void OrvoDaqSettings::parseSequence(const QVariantList &list)
{
    // Gathered apart from `sequence`, so an exception at a later entry leaves the previous cycle
    // whole.
    std::vector<OpmodeCycleStep> steps;
    steps.reserve(static_cast<std::size_t>(list.size()));
    for (const QVariant &element : list) {
        OpmodeCycleStep step;
        int seconds = 0;
        if (isList(element)) {
            const QVariantList entry = element.toList();
            if (entry.size() != 2) {
                throw ConfigurationError(QStringLiteral(
                    "Measurement cycle entries must be in the form [mode name, duration]."));
            }
            step.opmode = entry.at(0).toString();
            const auto opmode = opmodes.constFind(step.opmode);
            if (opmode == opmodes.cend()) {
                throw ConfigurationError(
                    QStringLiteral("Unknown opmode name: %1").arg(step.opmode));
            }
            seconds = toInteger(entry.at(1));
            // The list form has no field for this, so the opmode's own entry in the table decides.
            step.isOffset = opmode->isOffset;
        } else if (isMap(element)) {
            const QVariantMap entry = element.toMap();
            step.opmode = entry.value(QStringLiteral("mode")).toString();
            if (!opmodes.contains(step.opmode)) {
                throw ConfigurationError(
                    QStringLiteral("Unknown opmode name: %1").arg(step.opmode));
            }
            // Unlike the list form, whose size is checked, a map without "duration" gets here and
            // yields 0 seconds.
            seconds = toInteger(entry.value(QStringLiteral("duration")));
            // Steps written as maps are never offset steps.
            step.isOffset = false;
        } else {
            throw ConfigurationError(QStringLiteral("Bad measurement cycle definition."));
        }
        step.duration = boost::posix_time::microseconds(std::int64_t(seconds) * kUsPerSecond);
        steps.push_back(step);
    }
    // The cycle refuses negative steps: a schedule cannot run backwards.
    const OpmodeCycle cycle(steps);
    // Only the sign matters, so the tick resolution of the duration type plays no part.
    if (cycle.total.ticks() <= 0) {
        throw ConfigurationError(QStringLiteral("Total duration of measurement cycle is zero."));
    }
    // The cycle built above serves only as a check; the plain steps are what is kept.
    sequence = std::move(steps);
}

} // namespace Spectrometer
