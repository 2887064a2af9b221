#include "spectra/mobility_converter.h"

#include <cmath>

namespace SpectMath {

namespace {

// The iteration settles within a few dozen steps for every finite positive mobility; the bound
// only keeps a pathological input from holding a thread.
constexpr int kMaxIterations = 10000;

bool isFinitePositive(double value)
{
    return std::isfinite(value) && value > 0.0;
}

} // namespace

MobilityConverter::MobilityConverter()
    : m_sizeUnit(Units::m()),
      m_mobilityUnit(Units::m() * Units::m() / Units::s() / Units::V(), QStringLiteral("m^2/s/V"))
{
}

double MobilityConverter::mobilityFromRadius(double radius, double charges) const
{
    if (std::isnan(radius)) {
        return radius;
    }
    const double r = m_metresToNanometres * radius;
    const double e = std::exp(-m_c * r / m_meanFreePathNm);
    return ((e * m_b + m_a) * (m_meanFreePathNm / r) + 1.0) * (m_mobilityConstant * charges / r) /
           m_squareCmPerSquareM;
}

double MobilityConverter::radiusFromMobility(double mobility, double charges) const
{
    if (std::isnan(mobility)) {
        return mobility;
    }
    if (!isFinitePositive(mobility)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Radius in nm without the Cunningham correction.
    const double k = m_mobilityConstant * charges / (m_squareCmPerSquareM * mobility);
    if (!isFinitePositive(k)) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    double previous = 100.0;
    double next = 100.0;
    for (int i = 0; i < kMaxIterations; ++i) {
        previous = 0.2 * previous + 0.8 * next;
        const double e = std::exp(-m_c * previous / m_meanFreePathNm);
        next = ((e * m_b + m_a) * (m_meanFreePathNm / previous) + 1.0) * k;
        // Written as "not yet close" so that a NaN estimate ends the loop.
        if (!(std::abs(previous - next) > 0.001 * previous)) {
            return next / m_metresToNanometres;
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

MobilitySize MobilityConverter::fromDiameter(double value, const Unit &unit) const
{
    MobilitySize size;
    size.diameter = value;
    size.diameterUnit = unit;
    size.mobility = mobilityFromRadius(value * 0.5 * (unit / m_sizeUnit).scale, 1.0);
    size.mobilityUnit = m_mobilityUnit;
    return size;
}

MobilitySize MobilityConverter::fromMobility(double value, const Unit &unit) const
{
    MobilitySize size;
    size.mobility = value;
    size.mobilityUnit = unit;
    size.diameter = 2.0 * radiusFromMobility(value * (unit / m_mobilityUnit).scale, 1.0);
    size.diameterUnit = m_sizeUnit;
    return size;
}

} // namespace SpectMath
