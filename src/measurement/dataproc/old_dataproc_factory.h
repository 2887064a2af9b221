#pragma once

// Collects what the Orvo data processor needs from the measurement setup, reads the package's
// data-processing configuration and makes the processor.

#include "measurement/dataproc/dataproc.h"

#include <memory>

namespace Toval {
class PackLoader;
}

namespace Spectrometer {

class OldDataproc;

class OldDataprocFactory final : public DataprocSettings
{
public:
    OldDataprocFactory() = default;

    void setPackLoader(std::shared_ptr<Toval::PackLoader> loader) { m_pack = std::move(loader); }
    // Appends a period of `seconds` whole seconds whose averages get variant `variant`.
    void addAveragingVariant(int variant, int seconds);

    // Reads dataproc_conf.yaml, or the map "dataproc" of configuration.yaml when the package has
    // no such file, and makes a processor without parent. Throws PackLoaderError, NodeError or
    // ConfigurationError; no processor exists then.
    std::unique_ptr<OldDataproc> create();

private:
    std::shared_ptr<Toval::PackLoader> m_pack;
};

} // namespace Spectrometer
