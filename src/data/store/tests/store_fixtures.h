#pragma once

// Small builders for records, heads and spectra used by the store tests and the time-series
// browser's.

#include "data/store/datastore.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>

namespace StoreFixtures {

using boost::posix_time::ptime;

// 2024-03-05 00:00:00 UTC plus the given seconds.
inline ptime at(double seconds)
{
    static const ptime base = boost::posix_time::time_from_string("2024-03-05 00:00:00");
    return base + boost::posix_time::microseconds(static_cast<std::int64_t>(seconds * 1e6));
}

inline Spectrometer::RecordHeadPointer head(double beginS, double endS, int opmode = 0)
{
    auto h = std::make_shared<Spectrometer::RecordHead>();
    h->beginTime = at(beginS);
    h->endTime = at(endS);
    h->opmode = opmode;
    h->variant = 1;
    return h;
}

inline Spectrometer::FullRecordPointer full(const Spectrometer::RecordHeadPointer &h)
{
    auto f = std::make_shared<Spectrometer::FullRecord>();
    f->head = h;
    f->data = std::make_shared<Spectrometer::RecordData>();
    return f;
}

inline SpectMath::SpectrumInfoPointer kind(const QString &name, const QString &inverter = {},
                                           const QString &hash = {})
{
    auto info = std::make_shared<SpectMath::SpectrumInfo>();
    info->name = name;
    info->inverter_name = inverter;
    info->hash = hash.isEmpty() ? QStringLiteral("P%1").arg(name + inverter) : hash;
    return info;
}

inline SpectMath::SpectrumPointer spectrum(const SpectMath::SpectrumInfoPointer &info)
{
    auto s = std::make_shared<SpectMath::Spectrum>();
    s->info = info;
    return s;
}

inline SpectMath::SpectrumRecordPointer spectra(const Spectrometer::RecordHeadPointer &h,
                                                SpectMath::SpectrumPointerList list,
                                                bool skip = false)
{
    auto r = std::make_shared<SpectMath::SpectrumRecord>();
    r->head = h;
    r->spectra = std::move(list);
    r->skip = skip;
    return r;
}

} // namespace StoreFixtures
