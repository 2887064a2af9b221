/*
 * Supplies do-nothing defaults for the record handlers of Dataproc and reads the filter settings.
 * readDataprocConfiguration stores the weights as configured, unscaled; normalizedFilter scales a
 * copy of them. Both judge the weights by filterNorm and throw ConfigurationError where no usable
 * norm results.
 */
#include "measurement/dataproc.h"

#include "toval/errors.h"
#include "toval/node.h"

#include <cmath>

namespace Spectrometer {

// A single weight of 1.0 has the norm 1, so normalising leaves it as it is.
DataprocSettings::DataprocSettings() : filter(1, 1.0) {}

Dataproc::Dataproc(QObject *parent) : QObject(parent) {}

Dataproc::~Dataproc() = default;

void Dataproc::pushRecord(Spectrometer::RawRecordPointer record)
{
    Q_UNUSED(record)
}

void Dataproc::pushPackedRecord(Spectrometer::PackedRawRecordPointer record)
{
    Q_UNUSED(record)
}

void Dataproc::pushEnd() {}

void Dataproc::reloadScript() {}

QString unfinalizedOffsetsNoteText()
{
    return QStringLiteral("{type: note, message: 'Uses unfinalized offset current estimates'}");
}

double filterNorm(const boost::numeric::ublas::vector<double> &weights)
{
    // Absolute values keep weights of opposite sign from cancelling: {-1, 1} gives 2, not 0. An
    // empty vector gives 0, and a NaN weight makes the norm NaN.
    double norm = 0.0;
    for (const double w : weights) {
        norm += std::abs(w);
    }
    return norm;
}

boost::numeric::ublas::vector<double>
normalizedFilter(const boost::numeric::ublas::vector<double> &weights)
{
    const double norm = filterNorm(weights);
    // A zero norm would divide every filtered current by zero.
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        throw ConfigurationError(QStringLiteral(
            "The weights of the data-processing 'filter' must not all be 0 and must be "
            "finite numbers."));
    }
    boost::numeric::ublas::vector<double> result(weights.size());
    for (std::size_t k = 0; k < weights.size(); ++k) {
        // Signs survive the scaling: {1, -3} has the norm 4 and becomes {0.25, -0.75}.
        result(k) = weights(k) / norm;
    }
    return result;
}

void readDataprocConfiguration(const NodeMap &map, DataprocSettings &settings)
{
    const Node filterNode = map[QStringLiteral("filter")];
    const auto filter = toDoubleVector(filterNode.toList());
    const double norm = filterNorm(filter);
    // Written as a negated comparison so that a NaN norm is refused too; settings.filter is
    // assigned only after this check.
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        throw ConfigurationError(
            QStringLiteral("The weights of '%1' must not all be 0 and must be finite numbers at %2")
                .arg(QStringLiteral("filter"), filterNode.path()));
    }
    settings.filter = filter;
    settings.filterWeightLimit = map[QStringLiteral("filter_weight_limit")].as<double>();
    const QString outsider = QStringLiteral("outsider_drop_threshold");
    // Where both keys are present, this one wins and the other is not read.
    if (map.contains(outsider)) {
        settings.dropThreshold = map[outsider].as<double>();
    } else {
        settings.dropThreshold = map[QStringLiteral("outlier_drop_threshold")].as<double>();
    }
}

} // namespace Spectrometer
