#pragma once

// A small measurement for the record views: eight electrometers in two groups, five parameters
// (one named with a U+2212 minus), three opmodes, two spectrum kinds, and one record with data
// and spectra held in a real store. The window frame's and the browser's tests use it too.

#include "data/store/datastore.h"
#include "data/store/ui_info.h"

#include "spectra/spectrum.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

namespace RecordFixture {

using Vector = boost::numeric::ublas::vector<double>;

inline Vector vec(std::initializer_list<double> values)
{
    Vector v(values.size());
    std::copy(values.begin(), values.end(), v.begin());
    return v;
}

inline std::shared_ptr<Spectrometer::SystemVariable>
parameter(int index, const char *name, const QString &desc, const char *unit)
{
    auto variable = std::make_shared<Spectrometer::SystemVariable>();
    variable->name = QString::fromUtf8(name);
    variable->desc = desc;
    variable->unit = QString::fromUtf8(unit);
    variable->index = index;
    return variable;
}

inline std::shared_ptr<Spectrometer::RecordMetadata> metadata()
{
    auto m = std::make_shared<Spectrometer::RecordMetadata>();
    m->instrumentConfiguration = QStringLiteral("fixture");
    m->totalElectrometers = 8;
    for (int i = 0; i < 8; ++i) {
        m->electrometerNames.append(
            QStringLiteral("%1%2").arg(i < 4 ? "pos" : "neg").arg(i % 4 + 1));
    }
    m->parameters = {
        parameter(0, "temp.mean", QStringLiteral("Sample temperature"), "°C"),
        parameter(1, "flow.mean", QStringLiteral("Sample flow"), "l/min"),
        parameter(2, "pressure", QStringLiteral("Air pressure"), "hPa"),
        parameter(3, "hv", QStringLiteral("Corona voltage"), "V"),
        parameter(4, "drift", QStringLiteral("Offset %1 drift").arg(QChar(0x2212)), "fA/s"),
    };
    m->opmodes = {{0, QStringLiteral("ions"), false},
                  {1, QStringLiteral("particles"), false},
                  {2, QStringLiteral("offset"), true}};
    m->electrometerGroups.insert(QStringLiteral("pos"), {0, 4});
    m->electrometerGroups.insert(QStringLiteral("neg"), {4, 8});
    m->variants = {{false, true, 0, QStringLiteral("block"), QStringLiteral("Block averages")}};
    return m;
}

// Particles per cm^3.
inline SpectMath::Unit perCubicCentimetre()
{
    return SpectMath::Unit((SpectMath::Units::m() * 0.01).pow(-3), QStringLiteral("cm^-3"));
}

// "ions pos" is defined on 10 mobilities from 0.32 to 3.2 cm^2/V/s (ascending), "particles"
// on 10 radii from 1 to 20 nm (ascending), so its mobility axis descends.
inline SpectMath::SpectrumInfoPointer kind(const char *name, const char *inverter)
{
    SpectMath::SpectrumInfo info;
    info.name = QString::fromLatin1(name);
    info.inverter_name = QString::fromLatin1(inverter);
    info.yunit = perCubicCentimetre();
    const bool ions = info.name.startsWith(QLatin1String("ions"));
    std::vector<double> points;
    for (int i = 0; i < 10; ++i) {
        points.push_back(ions ? 0.32 * std::pow(10.0, i / 9.0) : std::pow(20.0, i / 9.0));
    }
    if (ions) {
        info.x_scale = SpectMath::DistributionScale::Mobility;
        info.mobility_points = points;
    } else {
        info.x_scale = SpectMath::DistributionScale::Radius;
        info.radius_points = points;
    }
    info.updateAxes();
    info.fillDefaults();
    return std::make_shared<const SpectMath::SpectrumInfo>(info);
}

// A log-normal bump of the given height over the kind's points, with 10 % uncertainty plus a
// floor, as a successful inversion.
inline SpectMath::SpectrumPointer spectrum(const SpectMath::SpectrumInfoPointer &info,
                                           double height)
{
    auto s = std::make_shared<SpectMath::Spectrum>();
    s->info = info;
    const std::size_t n = info->radius_points.size();
    s->values.resize(n);
    s->covariance = SpectMath::Spectrum::BandedMatrix(n, n, 1, 1);
    s->covariance.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const double u = (static_cast<double>(i) - 4.5) / 2.0;
        s->values[i] = height * std::exp(-0.5 * u * u);
        const double sigma = 0.1 * s->values[i] + height * 0.01;
        s->covariance(i, i) = sigma * sigma;
    }
    s->status = SpectMath::Spectrum::kStatusComputed;
    return s;
}

// 2024-05-06 10:00:00 UTC plus seconds.
inline boost::posix_time::ptime at(double seconds)
{
    return boost::posix_time::ptime(boost::gregorian::date(2024, 5, 6),
                                    boost::posix_time::hours(10)) +
           boost::posix_time::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

inline Spectrometer::RecordDataPointer data()
{
    auto d = std::make_shared<Spectrometer::RecordData>();
    d->volt = vec({10.5, 20.25, 30, 40, -10, -20, -30, -40});
    d->params = vec({21.456, 54.0, 1013.25, 4512, -0.0123});
    d->cur = vec({12.5, 30.25, 55.125, 18, -8.5, -25, -40.75, -12});
    d->curvar = vec({4, 9, 16, 2.25, 1, 6.25, 12.25, 0.25});
    d->rawcur = vec({14, 31, 57.5, 19, -6, -24, -39, -10.5});
    return d;
}

// One store holding one "ions" record of 2024-05-06 10:00:00 to 10:05:00 (+02:00) with the
// fixture data and the given spectra attached.
struct Measurement
{
    Measurement()
    {
        uiInfo = std::make_shared<UiInfo>();
        UiInfo::DataDescription description;
        description.metadata = metadata();
        ionsPos = kind("ions pos", "A");
        particles = kind("particles", "B");
        description.spectra = UiInfo::sortedSpectra({particles, ionsPos});
        uiInfo->setDataDescription(description);
        store = std::make_shared<Datastore>();
    }

    // A record whose head has the given opmode and end (not-a-date-time leaves it open).
    RecordPointer addRecord(Spectrometer::RecordDataPointer recordData, int opmode = 0,
                            boost::posix_time::ptime end = at(300))
    {
        auto full = std::make_shared<Spectrometer::FullRecord>();
        full->head = std::make_shared<Spectrometer::RecordHead>();
        full->head->beginTime = at(0);
        full->head->endTime = end;
        full->head->beginUtcOffset = boost::posix_time::hours(2);
        full->head->endUtcOffset = boost::posix_time::hours(2);
        full->head->variant = 0;
        full->head->opmode = opmode;
        full->data = std::move(recordData);
        store->addFullRecord(full);
        return store->records.at(static_cast<std::size_t>(store->indexOfHead(full->head)));
    }

    void attach(const RecordPointer &record, const SpectMath::SpectrumPointerList &spectra)
    {
        auto result = std::make_shared<SpectMath::SpectrumRecord>();
        result->head = record->head;
        result->spectra = spectra;
        store->addSpectra(result);
    }

    std::shared_ptr<UiInfo> uiInfo;
    std::shared_ptr<Datastore> store;
    SpectMath::SpectrumInfoPointer ionsPos;
    SpectMath::SpectrumInfoPointer particles;
};

} // namespace RecordFixture
