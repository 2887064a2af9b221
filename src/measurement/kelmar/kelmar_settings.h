#pragma once

// What the Kelmar driver is given: the instrument facts fixed at construction, the link settings
// parsed from the measurement configuration, and the link's timing constants.

#include "measurement/runtime/opmode_cycle.h"
#include "records/record_metadata.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Spectrometer {

struct KelmarDefinition;

// Instrument facts from the instrument definition; fixed for the driver's life.
struct KelmarInstrumentSettings
{
    QString instrumentId;
    QMap<QString, std::shared_ptr<SystemVariable>> variables;
    QVector<OpmodeInfo> opmodes;
    bool noRawStream = false;
    bool requestControl = true;

    // The instrument id, raw variables and opmodes of the definition; the flags at their defaults.
    static KelmarInstrumentSettings fromDefinition(const KelmarDefinition &definition);
};

struct KelmarLinkSettings
{
    enum ConnectionType
    {
        Local = 1,
        Tcp = 2,
    };

    // Local-socket name; for TCP a host, or "host:port".
    QString address;
    int connectionType = Tcp;
    std::vector<OpmodeCycleStep> sequence;
    std::int64_t defaultOffsetDurationUs = 20'000'000;
    bool autoDiscover = true;
};

// The link's delays and periods. The defaults are the instrument protocol's; tests shorten them.
struct KelmarLinkTuning
{
    int watchdogPeriodMs = 1000;
    int watchdogTicks = 10;       // silent ticks before the connection is restarted
    int keepAliveTicks = 3;       // ticks without anything sent before a "ping" goes out
    int greetingTimeoutMs = 5000; // one deadline for the whole greeting line
    int socketErrorDelayMs = 1000;
    int greetingTimeoutDelayMs = 5000;
    int greetingFailureDelayMs = 10000;
    int protocolFailureDelayMs =
        60000; // corrupted message, unserialisable message, wrong instrument
    int watchdogDelayMs = 100;
    int offerDelayMs = 100;
    int discoveryPeriodMs = 30000;
    // Offers from addresses not yet in the candidate list: at most
    // KelmarInstrument::kMaxNewCandidates become candidates (each with its "Found" line) in each
    // window of this length (from the first of them); the rest are ignored and counted in one
    // line when the window ends.
    int newCandidateWindowMs = 60000;
    // The instrument's "log" notifications: at most deviceLogLines in each window of
    // deviceLogWindowMs (from the first line of the window); the rest are dropped and counted in
    // one line when the window ends.
    int deviceLogLines = 30;
    int deviceLogWindowMs = 60000;
    quint16 defaultPort = 55400;    // TCP port when the address names none
    quint16 instrumentPort = 55400; // TCP port of a discovered instrument
    quint16 discoveryListenPort = 55403;
    quint16 discoveryPort = 55404; // destination of the discovery datagram
    // Where discovery datagrams go; empty means every broadcast address of every interface that
    // can broadcast. Loopback has no broadcast flag, so tests name 127.0.0.1 here.
    std::function<QList<QHostAddress>()> broadcastTargets;
};

// Reads the link settings from a measurement configuration into `target`; keys that are absent
// keep the target's values, except the address, which is rebuilt on every parse. Throws
// ConfigurationError for a bad "sequence".
void parseLinkSettings(KelmarLinkSettings &target, const QVariantMap &configuration,
                       const QVector<OpmodeInfo> &opmodes);

// The measurement cycle from its list form: entries [mode name, seconds] or {mode, duration}.
// Throws ConfigurationError for a malformed entry, an unknown opmode, a negative duration or a
// total duration of 0 or less.
std::vector<OpmodeCycleStep> parseSequence(const QVariantList &list,
                                           const QVector<OpmodeInfo> &opmodes);

// The bool form of readSetting: when the key is present its value as bool is stored and true is
// returned; otherwise out is left unchanged.
bool readSetting(const QVariantMap &settings, const QString &key, bool &out);

} // namespace Spectrometer
