/*
 * Describes a spectrum's grid and derives what depends on it: the second axis, the hash, units,
 * labels and integration weights. updateAxes converts the axis named by x_scale into the other
 * one, and fractionWeights and Spectrum::distribution later read radii from the result even for a
 * mobility grid. fillDefaults stores a hash of the fields as they stand at that moment. Enum
 * values double as indexes into the name tables, which serve both directions of the text
 * conversion.
 */
#include "spectra/spectrum_info.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace SpectMath {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Each name sits at the index equal to its enum value; reordering one side alone would change the
// meaning of stored names.
const char *const kScaleNames[] = {"mobility", "radius", "diameter"};
const char *const kConcentrationNames[] = {"number", "radius", "diameter", "surface", "volume"};
const char *const kDistributionNames[] = {"density", "fraction"};

template <std::size_t N> QString nameOf(const char *const (&names)[N], std::int32_t value)
{
    if (value < 0 || static_cast<std::size_t>(value) >= N) {
        return QStringLiteral("unknown");
    }
    return QString::fromLatin1(names[value]);
}

template <typename Enum, std::size_t N>
Enum valueOf(const char *const (&names)[N], const QString &name, bool *ok, Enum defaultValue)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (name == QLatin1String(names[i])) {
            return static_cast<Enum>(i);
        }
    }
    if (ok) {
        *ok = false;
    }
    return defaultValue;
}

// Hashes the bit pattern in a fixed byte order, so hosts of either endianness get the same digest.
void addDouble(QCryptographicHash &digest, double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char bytes[sizeof bits];
    qToLittleEndian(bits, bytes);
    digest.addData(bytes, sizeof bytes);
}

void addInt32(QCryptographicHash &digest, std::int32_t value)
{
    char bytes[sizeof value];
    qToLittleEndian(value, bytes);
    digest.addData(bytes, sizeof bytes);
}

void addUnit(QCryptographicHash &digest, const Unit &unit)
{
    digest.addData(unit.text.toUtf8());
    addDouble(digest, unit.scale);
    for (const std::int32_t exponent : unit.exponents) {
        addInt32(digest, exponent);
    }
}

} // namespace

QString distributionScaleName(DistributionScale value)
{
    return nameOf(kScaleNames, static_cast<std::int32_t>(value));
}

QString concentrationTypeName(ConcentrationType value)
{
    return nameOf(kConcentrationNames, static_cast<std::int32_t>(value));
}

QString distributionTypeName(DistributionType value)
{
    return nameOf(kDistributionNames, static_cast<std::int32_t>(value));
}

DistributionScale distributionScaleFromName(const QString &name, bool *ok,
                                            DistributionScale defaultValue)
{
    return valueOf(kScaleNames, name, ok, defaultValue);
}

ConcentrationType concentrationTypeFromName(const QString &name, bool *ok,
                                            ConcentrationType defaultValue)
{
    return valueOf(kConcentrationNames, name, ok, defaultValue);
}

DistributionType distributionTypeFromName(const QString &name, bool *ok,
                                          DistributionType defaultValue)
{
    return valueOf(kDistributionNames, name, ok, defaultValue);
}

// With radius 2 the factors are 1, 2, 4, about 50.3 and about 33.5. Number ignores the radius, so
// it stays 1 for a NaN radius, where the other types give NaN.
double concentrationFactor(ConcentrationType type, double radius)
{
    switch (type) {
    case ConcentrationType::Number:
        return 1.0;
    case ConcentrationType::Radius:
        return radius;
    case ConcentrationType::Diameter:
        return 2.0 * radius;
    case ConcentrationType::Surface:
        return 4.0 * kPi * radius * radius;
    case ConcentrationType::Volume:
        return 4.0 / 3.0 * kPi * radius * radius * radius;
    }
    return 1.0;
}

// The converter works in SI units, so each point is scaled to SI, converted for one charge and
// scaled to the target unit. The ratio of two units gives the factor from the first to the second:
// metres over nanometres multiplies by 1e9. With a Diameter scale neither axis is touched.
void SpectrumInfo::updateAxes()
{
    if (x_scale == DistributionScale::Mobility) {
        const double toRadius = (converter.sizeUnit() / radius_unit).scale;
        const double toSi = (mobility_unit / converter.mobilityUnit()).scale;
        radius_points.resize(mobility_points.size());
        for (std::size_t i = 0; i < mobility_points.size(); ++i) {
            radius_points[i] =
                converter.radiusFromMobility(mobility_points[i] * toSi, 1.0) * toRadius;
        }
    } else if (x_scale == DistributionScale::Radius) {
        const double toSi = (radius_unit / Units::m()).scale;
        const double toMobility = (converter.mobilityUnit() / mobility_unit).scale;
        mobility_points.resize(radius_points.size());
        for (std::size_t i = 0; i < radius_points.size(); ++i) {
            mobility_points[i] =
                converter.mobilityFromRadius(radius_points[i] * toSi, 1.0) * toMobility;
        }
    }
}

// The hash covers both axes as they are now, so an axis filled in later does not enter it.
void SpectrumInfo::fillDefaults()
{
    if (hash.isEmpty()) {
        hash = QString::fromUtf8(computeHash());
    }
    // "ions pos" becomes opmode "ions" and group "pos"; "offset" stays whole with an empty group.
    // An opmode given beforehand leaves the group as it is too.
    if (opmode.isEmpty()) {
        const QString pos = QStringLiteral(" pos");
        const QString neg = QStringLiteral(" neg");
        if (name.endsWith(pos)) {
            opmode = name.chopped(pos.size());
            electrometer_group = QStringLiteral("pos");
        } else if (name.endsWith(neg)) {
            opmode = name.chopped(neg.size());
            electrometer_group = QStringLiteral("neg");
        } else {
            opmode = name;
            electrometer_group = QString();
        }
    }
}

// The order of the additions is part of the result: changing it would give descriptions new
// hashes. inverter_name, comment, opmode and group do not enter.
QByteArray SpectrumInfo::computeHash() const
{
    QCryptographicHash digest(QCryptographicHash::Sha1);
    digest.addData(name.toUtf8());
    for (const double value : mobility_points) {
        addDouble(digest, value);
    }
    for (const double value : radius_points) {
        addDouble(digest, value);
    }
    addUnit(digest, mobility_unit);
    addUnit(digest, radius_unit);
    addUnit(digest, yunit);
    addInt32(digest, static_cast<std::int32_t>(x_scale));
    return QByteArrayLiteral("P") + digest.result().toHex();
}

QString SpectrumInfo::label() const
{
    // Both texts go into one arg call, so a "%2" inside the name is not replaced.
    return QStringLiteral("%1 (%2)").arg(name,
                                         inverter_name.isEmpty() ? hash.left(4) : inverter_name);
}

std::vector<double> SpectrumInfo::points(DistributionScale scale) const
{
    switch (scale) {
    case DistributionScale::Mobility:
        return mobility_points;
    case DistributionScale::Radius:
        return radius_points;
    case DistributionScale::Diameter: {
        std::vector<double> diameters = radius_points;
        for (double &value : diameters) {
            value *= 2.0;
        }
        return diameters;
    }
    }
    return radius_points;
}

const std::vector<double> &SpectrumInfo::xPoints() const
{
    return x_scale == DistributionScale::Mobility ? mobility_points : radius_points;
}

const Unit &SpectrumInfo::xUnit() const
{
    return x_scale == DistributionScale::Mobility ? mobility_unit : radius_unit;
}

const Unit &SpectrumInfo::unitOf(DistributionScale scale) const
{
    return scale == DistributionScale::Mobility ? mobility_unit : radius_unit;
}

// Must follow the powers of the radius in concentrationFactor, because those factors are formed
// from radii in radius_unit.
Unit SpectrumInfo::concentrationUnit(ConcentrationType type) const
{
    switch (type) {
    case ConcentrationType::Number:
        return yunit;
    case ConcentrationType::Radius:
    case ConcentrationType::Diameter:
        return radius_unit * yunit;
    case ConcentrationType::Surface:
        return radius_unit.pow(2) * yunit;
    case ConcentrationType::Volume:
        return radius_unit.pow(3) * yunit;
    }
    return yunit;
}

// Integrates the straight line between neighbouring points over log10 of the axis and splits each
// interval's area between its two ends.
std::vector<double> SpectrumInfo::fractionWeights(const MobilitySize &smaller,
                                                  const MobilitySize &larger,
                                                  ConcentrationType type) const
{
    double lower = 0.0;
    double upper = 0.0;
    if (x_scale == DistributionScale::Mobility) {
        // The larger particle has the smaller mobility.
        lower = larger.mobility * (larger.mobilityUnit / mobility_unit).scale;
        upper = smaller.mobility * (smaller.mobilityUnit / mobility_unit).scale;
    } else {
        lower = smaller.diameter * 0.5 * (smaller.diameterUnit / radius_unit).scale;
        upper = larger.diameter * 0.5 * (larger.diameterUnit / radius_unit).scale;
    }
    const std::vector<double> &grid = xPoints();
    std::vector<double> weights(grid.size(), 0.0);
    if (grid.size() < 2) {
        return weights;
    }

    std::vector<double> x(grid.size());
    std::transform(grid.begin(), grid.end(), x.begin(), [](double v) { return std::log10(v); });
    lower = std::log10(lower);
    upper = std::log10(upper);
    // Mirrors a descending grid so the loop below sees ascending x; the limits change places. x of
    // 0, -1, -2 with limits -1.5 and -0.5 becomes 0, 1, 2 with 0.5 and 1.5. Only the first two
    // points decide the direction.
    if (x[0] > x[1]) {
        for (double &v : x) {
            v = -v;
        }
        const double negatedLower = -upper;
        upper = -lower;
        lower = negatedLower;
    }
    // Must follow the mirroring, so that front and back are the smallest and largest x. A negative
    // limit is open too, because its logarithm is NaN.
    if (std::isnan(lower)) {
        lower = x.front();
    }
    if (std::isnan(upper)) {
        upper = x.back();
    }
    if (lower > upper) {
        return weights;
    }

    for (std::size_t j = 0; j + 1 < x.size(); ++j) {
        const double d = x[j + 1] - x[j];
        // Repeated or unusable points have no width to integrate over.
        if (d == 0.0 || !std::isfinite(d)) {
            continue;
        }
        if (x[j] > upper || lower > x[j + 1]) {
            continue;
        }
        if (x[j] > lower && upper > x[j + 1]) {
            weights[j] += d / 2.0;
            weights[j + 1] += d / 2.0;
            continue;
        }
        // a and b are the limits as shares of the interval, and m is their middle, where a
        // straight line takes its mean. With d = 1, a = 0.5 and b = 1, m is 0.75 and the weights
        // are 0.125 and 0.375.
        const double a = (std::max(lower, x[j]) - x[j]) / d;
        const double b = (std::min(upper, x[j + 1]) - x[j]) / d;
        const double m = (a + b) / 2.0;
        weights[j] += (1.0 - m) * (b - a) * d;
        weights[j + 1] += m * (b - a) * d;
    }

    // The factor uses radii on a mobility grid too, so updateAxes must have run. A missing radius
    // turns even a zero weight into NaN, except for Number.
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double radius =
            i < radius_points.size() ? radius_points[i] : std::numeric_limits<double>::quiet_NaN();
        weights[i] *= concentrationFactor(type, radius);
    }
    return weights;
}

bool SpectrumInfo::operator<(const SpectrumInfo &other) const
{
    if (name != other.name) {
        return name < other.name;
    }
    if (inverter_name != other.inverter_name) {
        return inverter_name < other.inverter_name;
    }
    return hash < other.hash;
}

// Point values are compared only through the hash, so both sides need it filled; inverter_name may
// differ.
bool SpectrumInfo::operator==(const SpectrumInfo &other) const
{
    return name == other.name && radius_points.size() == other.radius_points.size() &&
           mobility_points.size() == other.mobility_points.size() &&
           radius_unit == other.radius_unit && mobility_unit == other.mobility_unit &&
           yunit == other.yunit && x_scale == other.x_scale && hash == other.hash;
}

bool spectrumInfoPointerLess(const SpectrumInfoPointer &left, const SpectrumInfoPointer &right)
{
    // A null description sorts first.
    if (!left || !right) {
        // Two nulls give false, as a strict ordering for sorting requires.
        return !left && right;
    }
    return *left < *right;
}

} // namespace SpectMath
