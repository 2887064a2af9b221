/*
 * Turns the collected settings and the package's YAML configuration into a ready processor:
 * averaging periods are added first, then create() picks the configuration map, completes a copy
 * of the settings and hands the processor its script.
 */
#include "measurement/dataproc/old_dataproc_factory.h"

#include "measurement/dataproc/dataproc_script.h"
#include "measurement/dataproc/old_dataproc.h"
#include "toval/errors.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

namespace Spectrometer {

void OldDataprocFactory::addAveragingVariant(int variant, int seconds)
{
    // Both lists grow together, so that one index gives a period and its variant.
    averagingPeriods.push_back(boost::posix_time::seconds(seconds));
    periodVariants.push_back(variant);
}

std::unique_ptr<OldDataproc> OldDataprocFactory::create()
{
    if (!m_pack) {
        throw ConfigurationError(
            QStringLiteral("Dataproc configuration 'dataproc_conf.yaml' was not found."));
    }
    const QString confFile = QStringLiteral("dataproc_conf.yaml");
    const bool hasOwnFile = m_pack->exists(confFile);
    NodeMap configuration =
        loadYamlNode(m_pack, hasOwnFile ? confFile : QStringLiteral("configuration.yaml")).toMap();
    // The package's own file wins; configuration.yaml counts only without it, and then must hold
    // the section.
    if (!hasOwnFile) {
        if (!configuration.contains(QStringLiteral("dataproc"))) {
            throw ConfigurationError(
                QStringLiteral("Dataproc configuration 'dataproc_conf.yaml' was not found."));
        }
        configuration = configuration[QStringLiteral("dataproc")].toMap();
    }

    // Reading into a copy leaves the factory's own settings unchanged by the configuration.
    DataprocSettings settings(*this);
    readDataprocConfiguration(configuration, settings);
    settings.pack = m_pack;
    auto processor = std::make_unique<OldDataproc>(settings);
    auto script = std::make_unique<DataprocScript>();
    // Metadata and package go in before setScriptHooks(), which takes the script over and loads it
    // at once.
    script->setMetadata(settings.recordMetadata);
    script->setPack(m_pack);
    // Loads the package's dataproc_init.lua; a failure is logged and the hooks stay unused.
    processor->setScriptHooks(std::move(script));
    return processor;
}

} // namespace Spectrometer
