#pragma once

// The description of one kind of spectrum: name, opmode and electrometer group, size points on a
// mobility and a radius axis with their units, and an identifying hash.

#include "spectra/mobility_converter.h"
#include "spectra/unit.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace SpectMath {

// Which axis the size points were defined on. Diameter is no valid x scale of a description.
enum class DistributionScale : std::int32_t
{
    Mobility = 0,
    Radius = 1,
    Diameter = 2
};
enum class ConcentrationType : std::int32_t
{
    Number = 0,
    Radius = 1,
    Diameter = 2,
    Surface = 3,
    Volume = 4,
};
enum class DistributionType : std::int32_t
{
    Density = 0,
    Fraction = 1
};

// Names as written to data-file headers and saved view settings; "unknown" outside the table.
QString distributionScaleName(DistributionScale value);
QString concentrationTypeName(ConcentrationType value);
QString distributionTypeName(DistributionType value);

// The exact (case-sensitive) name gives its value; any other text gives defaultValue and sets
// *ok to false. *ok is never set to true, so callers initialise it.
DistributionScale
distributionScaleFromName(const QString &name, bool *ok = nullptr,
                          DistributionScale defaultValue = DistributionScale::Mobility);
ConcentrationType
concentrationTypeFromName(const QString &name, bool *ok = nullptr,
                          ConcentrationType defaultValue = ConcentrationType::Number);
DistributionType
distributionTypeFromName(const QString &name, bool *ok = nullptr,
                         DistributionType defaultValue = DistributionType::Density);

// Factor by which a number concentration at radius r (in any radius unit) becomes the
// concentration of the given type: 1, r, 2r, 4 pi r^2 or 4/3 pi r^3.
double concentrationFactor(ConcentrationType type, double radius);

// Built in a local by its producer, completed with fillDefaults and updateAxes, then shared
// read-only through SpectrumInfoPointer.
struct SpectrumInfo
{
    // Recomputes the axis that was not given (by x_scale) from the one that was.
    void updateAxes();
    // Fills an empty hash from computeHash and an empty opmode (and the group) from the name.
    void fillDefaults();
    // "P" and the lower-case hex SHA-1 of the name, points, units and x scale.
    [[nodiscard]] QByteArray computeHash() const;
    // "name (inverter_name)", or with the first four characters of the hash.
    [[nodiscard]] QString label() const;

    [[nodiscard]] std::vector<double> points(DistributionScale scale) const;
    // The axis named by x_scale; any x scale other than mobility reads as radius.
    [[nodiscard]] const std::vector<double> &xPoints() const;
    [[nodiscard]] const Unit &xUnit() const;
    [[nodiscard]] const Unit &unitOf(DistributionScale scale) const;
    [[nodiscard]] Unit concentrationUnit(ConcentrationType type) const;

    // One weight per point of the x axis: the sum of weight × value is the concentration of the
    // given type between the two size limits. A NaN limit is open.
    [[nodiscard]] std::vector<double> fractionWeights(const MobilitySize &smaller,
                                                      const MobilitySize &larger,
                                                      ConcentrationType type) const;

    // Orders by name, inverter name, hash.
    bool operator<(const SpectrumInfo &other) const;
    // Same kind: name, point counts, the three units, x scale and hash.
    bool operator==(const SpectrumInfo &other) const;
    bool operator!=(const SpectrumInfo &other) const { return !(*this == other); }

    QString name;
    QString inverter_name;
    QString comment;
    QString opmode;
    // Empty means all electrometers.
    QString electrometer_group;
    std::vector<double> radius_points;
    std::vector<double> mobility_points;
    Unit radius_unit = Units::nm();
    Unit mobility_unit = Units::cm2PerVs();
    // Number concentration per unit of the x axis.
    Unit yunit;
    MobilityConverter converter;
    DistributionScale x_scale = DistributionScale::Mobility;
    QString hash;
};

using SpectrumInfoPointer = std::shared_ptr<const SpectrumInfo>;

bool spectrumInfoPointerLess(const SpectrumInfoPointer &left, const SpectrumInfoPointer &right);

} // namespace SpectMath

// Plot settings travel in signals of the distribution views.
Q_DECLARE_METATYPE(SpectMath::DistributionScale)
Q_DECLARE_METATYPE(SpectMath::ConcentrationType)
Q_DECLARE_METATYPE(SpectMath::DistributionType)
