#pragma once

// Reads an Orvo package's measurement configuration ("measurement_conf.yaml", or the older
// "configuration.yaml") into the instrument part of the driver's settings and the records'
// metadata. Made once per setup; the caller copies both results and discards the loader.

#include "measurement/orvodaq/orvodaq_settings.h"
#include "records/record_metadata.h"
#include "toval/logger.h"
#include "toval/pack_loader.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

class NodeMap;

namespace Spectrometer {

class GvtnLoader
{
public:
    static constexpr int kSupportedFormat = 4;

    // Reads the whole file. ConfigurationError for what the loader checks itself; node and pack
    // errors pass through unchanged.
    explicit GvtnLoader(std::shared_ptr<Toval::PackLoader> pack);

    OrvoDaqSettings settings;
    // Instrument configuration text and variants are left empty for the setup to fill.
    RecordMetadata metadata;

private:
    void readElectrometers(const NodeMap &root);
    void readGroups(const NodeMap &root);
    void readOpmodes(const NodeMap &root);
    void readParameters(const NodeMap &root);

    Log::Logger m_logger;
    std::shared_ptr<Toval::PackLoader> m_pack;
    int m_format = 0;
    QMap<QString, int> m_parameterIndex;
    QStringList m_parameterNames;
};

} // namespace Spectrometer
