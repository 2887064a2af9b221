#pragma once

// Spectrum kinds with known grids, records carrying spectra of a known distribution, and the
// entries of the "dataexport" logger, for the export tests.

#include "data/store/record.h"

#include "spectra/spectrum.h"
#include "spectra/spectrum_info.h"
#include "spectra/unit.h"
#include "toval/logger.h"

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <QStringList>
#include <QVariantMap>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace ExportTest {

// Entries of the logger "dataexport" while it lives, as "level: message".
class LogCapture
{
public:
    LogCapture()
    {
        m_connection = Log::rootLogger()->addListener([this](Log::Entry entry) {
            if (entry.source == QLatin1String("dataexport")) {
                m_entries.append(QStringLiteral("%1: %2").arg(entry.level).arg(entry.message));
            }
        });
    }
    ~LogCapture() { m_connection.disconnect(); }

    const QStringList &entries() const { return m_entries; }

private:
    QStringList m_entries;
    boost::signals2::connection m_connection;
};

// Radii 0.5, 1, 2, ... 32 nm (diameters 1 to 64 nm, two points per factor of four), defined on
// the radius axis, number concentration in 1/cm^3 per unit of log10 size.
inline SpectMath::SpectrumInfoPointer
diameterKind(const QString &name = QStringLiteral("particles"))
{
    auto kind = std::make_shared<SpectMath::SpectrumInfo>();
    kind->name = name;
    kind->inverter_name = QStringLiteral("inv");
    kind->yunit = SpectMath::parseUnit(QStringLiteral("1/cm^3"), SpectMath::standardUnits());
    kind->x_scale = SpectMath::DistributionScale::Radius;
    for (int i = 0; i < 7; ++i) {
        kind->radius_points.push_back(0.5 * std::pow(2.0, i));
    }
    kind->updateAxes();
    kind->fillDefaults();
    return kind;
}

// Mobilities 3.2 down to 0.0032 cm^2/V/s in 13 steps (falling, as instruments store them),
// defined on the mobility axis.
inline SpectMath::SpectrumInfoPointer mobilityKind(const QString &name = QStringLiteral("ions"))
{
    auto kind = std::make_shared<SpectMath::SpectrumInfo>();
    kind->name = name;
    kind->inverter_name = QStringLiteral("inv");
    kind->yunit = SpectMath::parseUnit(QStringLiteral("1/cm^3"), SpectMath::standardUnits());
    kind->x_scale = SpectMath::DistributionScale::Mobility;
    for (int i = 0; i < 13; ++i) {
        kind->mobility_points.push_back(3.2 * std::pow(10.0, -i / 4.0));
    }
    kind->updateAxes();
    kind->fillDefaults();
    return kind;
}

// A spectrum of the kind whose value at each point is f(log10 of the point on the kind's x
// axis), with standard deviation `sigma` everywhere.
inline SpectMath::SpectrumPointer spectrumOf(const SpectMath::SpectrumInfoPointer &kind,
                                             const std::function<double(double)> &f,
                                             double sigma = 0.0,
                                             int status = SpectMath::Spectrum::kStatusComputed)
{
    auto spectrum = std::make_shared<SpectMath::Spectrum>();
    spectrum->info = kind;
    const std::vector<double> &x = kind->xPoints();
    spectrum->values.resize(x.size());
    spectrum->covariance = SpectMath::Spectrum::BandedMatrix(x.size(), x.size(), 1, 1);
    for (std::size_t i = 0; i < x.size(); ++i) {
        spectrum->values[i] = f(std::log10(x[i]));
        spectrum->covariance(i, i) = sigma * sigma;
    }
    spectrum->status = status;
    return spectrum;
}

inline boost::posix_time::ptime at(const char *text)
{
    return boost::posix_time::time_from_string(text);
}

// A record of `seconds` length beginning at `begin` (UTC) with that UTC offset.
inline RecordPointer makeRecord(const char *begin, int opmode,
                                const SpectMath::SpectrumPointerList &spectra = {},
                                int offsetHours = 0, int seconds = 10)
{
    auto head = std::make_shared<Spectrometer::RecordHead>();
    head->beginTime = at(begin);
    head->endTime = head->beginTime + boost::posix_time::seconds(seconds);
    head->beginUtcOffset = boost::posix_time::hours(offsetHours);
    head->endUtcOffset = head->beginUtcOffset;
    head->opmode = opmode;
    auto record = std::make_shared<Record>();
    record->head = head;
    record->spectra = spectra;
    return record;
}

// A concentration field as the export setup holds it when a setup names no more than its type:
// no spectra, number concentration, every part off, one decade, diameter scales.
inline QVariantMap defaultConcentrationField()
{
    return {
        {QStringLiteral("type"), QStringLiteral("concentration")},
        {QStringLiteral("spectra"), QStringList()},
        {QStringLiteral("concentration_type"), QStringLiteral("number")},
        {QStringLiteral("material_density"), 0.0},
        {QStringLiteral("total_concentration_enabled"), false},
        {QStringLiteral("decade_fractions_enabled"), false},
        {QStringLiteral("decade_fractions_number"), 1},
        {QStringLiteral("decade_fractions_scale"), QStringLiteral("diameter")},
        {QStringLiteral("decade_fractions_from"), 0.0},
        {QStringLiteral("decade_fractions_to"), 0.0},
        {QStringLiteral("custom_fractions_enabled"), false},
        {QStringLiteral("custom_fractions_scale"), QStringLiteral("diameter")},
        {QStringLiteral("custom_fractions_data"), QString()},
    };
}

} // namespace ExportTest
