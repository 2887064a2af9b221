#pragma once

// Conversion between the electrical mobility of a singly charged particle in air and its size,
// with the Cunningham slip correction.

#include "spectra/unit.h"

#include <limits>

namespace SpectMath {

// One particle size given both ways, each number with its unit. NaN marks a number not set.
struct MobilitySize
{
    double diameter = std::numeric_limits<double>::quiet_NaN();
    double mobility = std::numeric_limits<double>::quiet_NaN();
    Unit diameterUnit;
    Unit mobilityUnit;
};

// A small value object; its coefficients are fixed at construction.
class MobilityConverter
{
public:
    MobilityConverter();

    // Radius in metres to mobility in m^2/(V s). A NaN radius is returned unchanged.
    [[nodiscard]] double mobilityFromRadius(double radius, double charges) const;
    // Mobility in m^2/(V s) to radius in metres, by a damped fixed-point iteration. NaN when the
    // mobility (or the number of charges) is not finite and positive, or when the iteration does
    // not settle within its bound.
    [[nodiscard]] double radiusFromMobility(double mobility, double charges) const;

    // Keeps the diameter and its unit; the mobility is in mobilityUnit().
    [[nodiscard]] MobilitySize fromDiameter(double value, const Unit &unit) const;
    // Keeps the mobility and its unit; the diameter is in sizeUnit() (metres).
    [[nodiscard]] MobilitySize fromMobility(double value, const Unit &unit) const;

    // "m"
    [[nodiscard]] const Unit &sizeUnit() const { return m_sizeUnit; }
    // "m^2/s/V"
    [[nodiscard]] const Unit &mobilityUnit() const { return m_mobilityUnit; }

private:
    // Cunningham correction Cc(r) = 1 + (lambda / r)(A + B exp(-C r / lambda)), r in nm.
    double m_a = 1.05;
    double m_b = 0.558;
    double m_c = 0.999;
    double m_meanFreePathNm = 66.5;
    // cm^2/(V s) of a singly charged particle of radius 1 nm without the correction.
    double m_mobilityConstant = 0.00472;
    double m_metresToNanometres = 1e9;
    double m_squareCmPerSquareM = 10000.0;
    Unit m_sizeUnit;
    Unit m_mobilityUnit;
};

} // namespace SpectMath
