#pragma once

// Small builders for records, heads and spectra used by the store tests and the time-series
// browser's.

#include "data/store/datastore.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <vector>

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

// A spectrum record as the inverter fills it, not yet published: a test may still set its hint.
inline std::shared_ptr<SpectMath::SpectrumRecord> spectra(const Spectrometer::RecordHeadPointer &h,
                                                          SpectMath::SpectrumPointerList list,
                                                          bool skip = false)
{
    auto r = std::make_shared<SpectMath::SpectrumRecord>();
    r->head = h;
    r->spectra = std::move(list);
    r->skip = skip;
    return r;
}

// One signal of a store as its listeners see it, in order.
struct Event
{
    char kind; // 'u' updated, 'r' removed
    int index;
    RecordPointer record;
    int flags;
};

// Appends each updated and removed signal of the store to `events` as it is emitted.
inline void recordEvents(Datastore &store, std::vector<Event> &events)
{
    QObject::connect(&store, &Datastore::updated, &store, [&events](int i, RecordPointer r, int f) {
        events.push_back({'u', i, r, f});
    });
    QObject::connect(&store, &Datastore::removed, &store, [&events](int i, RecordPointer r) {
        events.push_back({'r', i, r, 0});
    });
}

} // namespace StoreFixtures
