/*
 * Supplies the shared groundwork of the data processors: empty slot bodies for a processor to
 * override, the reading of the filter and drop settings, and the mathematics of the offset-current
 * line. Configuration goes through readDataprocConfiguration, which checks the filter but stores
 * it as configured; normalizedFilter scales it separately. For offsets, fitOffsetLine turns
 * weighted points into a line, and offsetResidualVariance then measures how far the points scatter
 * about it. The functions share no state, so a result depends on the arguments alone.
 */
#include "measurement/dataproc/dataproc.h"

#include "toval/errors.h"
#include "toval/node.h"
#include "toval/time_text.h"

#include <algorithm>
#include <cmath>

namespace Spectrometer {

// The default filter is a single weight of 1.0, not an empty vector: an empty one has norm 0 and
// normalizedFilter would refuse it.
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

void Dataproc::measurementStopped() {}

void Dataproc::reloadScript() {}

QString unfinalizedOffsetsNoteText()
{
    return QStringLiteral("{type: note, message: 'Uses unfinalized offset current estimates'}");
}

void fillVector(boost::numeric::ublas::vector<double> &v, int size, double value)
{
    // The false tells ublas not to preserve the old elements, which the fill overwrites anyway.
    v.resize(static_cast<std::size_t>(std::max(size, 0)), false);
    std::fill(v.begin(), v.end(), value);
}

// Absolute values keep weights of opposite sign from cancelling: 1 and -1 give 2, not 0. An empty
// filter gives 0.
double filterNorm(const boost::numeric::ublas::vector<double> &weights)
{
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
    // Dividing by the norm makes the absolute weights sum to 1: 3 and -1 have norm 4 and become
    // 0.75 and -0.25.
    boost::numeric::ublas::vector<double> result(weights.size());
    for (std::size_t k = 0; k < weights.size(); ++k) {
        result(k) = weights(k) / norm;
    }
    return result;
}

void readDataprocConfiguration(const NodeMap &map, DataprocSettings &settings)
{
    const Node filterNode = map[QStringLiteral("filter")];
    const auto filter = toDoubleVector(filterNode.toList());
    const double norm = filterNorm(filter);
    // Written as !(norm > 0.0) so that a NaN norm is refused too. The same test as in
    // normalizedFilter, made here so that the message can give the node's path. It runs before the
    // first assignment, so a refused filter leaves settings untouched.
    if (!(norm > 0.0) || !std::isfinite(norm)) {
        throw ConfigurationError(
            QStringLiteral("The weights of '%1' must not all be 0 and must be finite numbers at %2")
                .arg(QStringLiteral("filter"), filterNode.path()));
    }
    settings.filter = filter;
    settings.filterWeightLimit = map[QStringLiteral("filter_weight_limit")].as<double>();
    const QString outsider = QStringLiteral("outsider_drop_threshold");
    // Either key is accepted; when both are present, outsider_drop_threshold wins.
    if (map.contains(outsider)) {
        settings.dropThreshold = map[outsider].as<double>();
    } else {
        settings.dropThreshold = map[QStringLiteral("outlier_drop_threshold")].as<double>();
    }
}

RecordHeadPointer sampleRecordHead(const boost::posix_time::ptime &time, int variant, int opmode)
{
    auto head = std::make_shared<RecordHead>();
    head->beginTime = time;
    head->endTime = time;
    head->variant = variant;
    head->opmode = opmode;
    head->perSample = true;
    return head;
}

// Two passes: weighted means first, then sums centred on them. With weight 1, the points (0, 1)
// and (2, 5) give means 1 and 3, q = 2 and sxy = 4, hence slope 2 and intercept 1.
OffsetLine fitOffsetLine(const std::vector<OffsetPoint> &points)
{
    const auto usable = [](const OffsetPoint &p) {
        return p.inFit && !std::isnan(p.y) && p.w != 0.0;
    };
    double sw = 0.0;
    double swx = 0.0;
    double swy = 0.0;
    // A line needs two usable points at different times. Checked on the times themselves: for a
    // single time the centred sum below is zero only up to rounding, and a rounding residue
    // would pass for a fitted line.
    bool spread = false;
    bool first = true;
    double firstX = 0.0;
    for (const OffsetPoint &p : points) {
        if (!usable(p)) {
            continue;
        }
        if (first) {
            firstX = p.x;
            first = false;
        } else if (p.x != firstX) {
            spread = true;
        }
        sw += p.w;
        swx += p.w * p.x;
        swy += p.w * p.y;
    }
    OffsetLine line;
    // The untouched line has fitted false and NaN coefficients. The test on sw also guards the two
    // divisions below.
    if (!spread || sw == 0.0) {
        return line;
    }
    const double meanX = swx / sw;
    const double meanY = swy / sw;
    // Centred sums: the same line as the raw normal equations, without their cancellation.
    double q = 0.0;
    double sxy = 0.0;
    for (const OffsetPoint &p : points) {
        if (!usable(p)) {
            continue;
        }
        q += p.w * (p.x - meanX) * (p.x - meanX);
        sxy += p.w * (p.x - meanX) * (p.y - meanY);
    }
    // Even with distinct times, q can underflow to 0 or overflow, and the slope would then be
    // meaningless.
    if (q != 0.0 && std::isfinite(q)) {
        line.fitted = true;
        line.slope = sxy / q;
        line.intercept = meanY - line.slope * meanX;
    }
    return line;
}

// Weights play no part here. With NaN coefficients, as from an unfitted line, every residual is
// NaN and the result is unknownVariance. Residuals 1, -1 and 2 give 6 / 3 = 2.
double offsetResidualVariance(const std::vector<OffsetPoint> &points, double intercept,
                              double slope, double unknownVariance)
{
    double squares = 0.0;
    int residuals = 0;
    for (const OffsetPoint &p : points) {
        const double r = p.y - (intercept + slope * p.x);
        if (!std::isnan(r)) {
            squares += r * r;
            ++residuals;
        }
    }
    return residuals >= 3 ? squares / residuals : unknownVariance;
}

QString blocksFinalisedAtStopText(std::size_t blocks)
{
    return QStringLiteral("Measurement stopped: %1 finalised with the offset currents known now")
        .arg(countText(qint64(blocks), QStringLiteral("block"), QStringLiteral("blocks")));
}

QString scriptReadWaitText(const QString &lane, qint64 seconds, bool answered)
{
    if (answered) {
        return QStringLiteral("The instrument package '%1' was read after %2 s: the dataproc "
                              "script is reloaded")
            .arg(lane)
            .arg(seconds);
    }
    return QStringLiteral("The instrument package '%1' has not been read for %2 s: its disk does "
                          "not answer. The dataproc script is reloaded once it has been read")
        .arg(lane)
        .arg(seconds);
}

} // namespace Spectrometer

#include "moc_dataproc.cpp"
