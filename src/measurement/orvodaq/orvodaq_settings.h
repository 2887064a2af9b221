#pragma once

// Everything the Orvo driver needs to know about its instrument and its measurement, as one
// copyable value: the instrument part comes from the package's measurement configuration, the
// rest from the setup's "measurement" map.

#include "measurement/runtime/opmode_cycle.h"
#include "records/record_metadata.h"

#include <boost/numeric/ublas/vector.hpp>

#include <QHash>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include <cstdint>
#include <limits>
#include <vector>

namespace Spectrometer {

// One electrometer on the board's measured slots.
struct ElectrometerChannel
{
    std::uint8_t chn = 0; // ADC channel; its bits also select the converter
    std::uint8_t ext = 0; // selector byte of setChannel
    int index = 0;        // the electrometer's index in records
    double capacity = 0.0;
    double corr = 0.0;
};

// One diagnostic parameter measured on the board.
struct ParameterChannel
{
    std::uint8_t chn = 0;
    std::uint8_t mux = 0;
    int index = 0; // parameter index
};

// One control (PID) loop of the board.
struct ControlChannel
{
    int index = 0;   // parameter index of the controlled parameter
    int input = 0;   // position of the feedback input in the measured parameters
    int target = -1; // parameter index of the target parameter, -1 when none
    int dac = 0;     // DAC channel
    QString label;
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
};

// A diagnostic parameter whose value is kept in the state file between runs.
struct PersistentParameter
{
    QString name;
    int index = 0; // parameter index
    double defaultValue = std::numeric_limits<double>::quiet_NaN();
};

// A DAC output that follows the value of a parameter.
struct DacOutput
{
    int index = 0; // parameter index
    int dac = 0;   // DAC channel
};

struct OrvoDaqSettings
{
    // Least and greatest pace of simulated records: a pace of 0 would give zero intervals, and
    // the driver's thread sleeps this long per record.
    static constexpr int kMinSimulatedPeriodMs = 10;
    static constexpr int kMaxSimulatedPeriodMs = 60'000;

    OrvoDaqSettings();

    // Applies the keys of one "measurement" map. ConfigurationError for a bad "sequence"; this
    // value may then be partly changed, so callers parse into a copy.
    void parseConfiguration(const QVariantMap &map);
    // Replaces `sequence`. ConfigurationError for a bad entry, an unknown opmode, a negative step
    // or a total duration of zero or less.
    void parseSequence(const QVariantList &list);

    int generation = -1;
    QVector<ElectrometerChannel> electrometerChannels;
    QVector<ParameterChannel> parameterChannels;
    QVector<ControlChannel> controlChannels;
    QVector<PersistentParameter> persistentParameters;
    QVector<DacOutput> dacOutputs;
    // capacity × corr per electrometer index: volts per second to current.
    boost::numeric::ublas::vector<double> electrometerFactors;
    // Group number per electrometer index; 0 also for electrometers in no group.
    QVector<int> electrometerGroups;
    // INI file of the persistent values; null for none.
    QString stateFile;
    int ticksParameter = -1;
    int timeParameter = -1;
    // Hz; must equal the board's own.
    double tickFrequency = std::numeric_limits<double>::quiet_NaN();
    QHash<QString, OpmodeInfo> opmodes;
    QString offsetOpmode;
    std::vector<OpmodeCycleStep> sequence;
    std::int64_t reconnectIntervalUs = 1'000'000;
    // Kept with the settings; the driver takes no action on it.
    std::int64_t offsetAlarmUs = 1'200'000'000;
    std::int64_t resetBlankingTimeUs = 10'000'000;
    // Volts between two samples that count as an integrator reset.
    double resetThreshold = 3.0;
    std::int64_t defaultOffsetDurationUs = 20'000'000;
    bool simulate = false;
    QString serialPort;
    int simulatedPeriodMs = 100;
    std::uint16_t timePadding = 0;
    // Empty accepts any board.
    QString instrumentName;
};

// "COM3", "com12" or "\\.\COM10": a port name that only means something on Windows.
bool isWindowsPortName(const QString &name);

} // namespace Spectrometer
