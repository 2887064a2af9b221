/*
 * Answers lookups on a single record and turns boost times into plain microsecond integers. The
 * special time values, which have no tick count, are given fixed results before any subtraction
 * from the epoch.
 */
#include "data/store/record.h"

#include <cmath>
#include <limits>

namespace {

const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

template <typename Vector> bool hasValue(const Vector &values, int index)
{
    // The sign is tested before the cast, which would turn -1 into a huge index.
    return index >= 0 && static_cast<std::size_t>(index) < values.size() &&
           !std::isnan(values[static_cast<std::size_t>(index)]);
}

} // namespace

SpectMath::SpectrumPointer Record::spectrum(const SpectMath::SpectrumInfoPointer &info) const
{
    return spectrum(info.get());
}

SpectMath::SpectrumPointer Record::spectrum(const SpectMath::SpectrumInfo *info) const
{
    for (const auto &s : spectra) {
        if (s && s->info.get() == info) {
            return s;
        }
    }
    return {};
}

bool Record::hasCurrent(int electrometer) const
{
    return data && hasValue(data->cur, electrometer);
}

bool Record::hasRawCurrent(int electrometer) const
{
    return data && hasValue(data->rawcur, electrometer);
}

boost::posix_time::ptime effectiveEnd(const Spectrometer::RecordHead &head)
{
    if (head.endTime.is_not_a_date_time()) {
        return head.beginTime + boost::posix_time::microseconds(1);
    }
    return head.endTime;
}

std::int64_t microsSinceEpoch(const boost::posix_time::ptime &time)
{
    // Infinities give 0 here too, so this value cannot order records; timeOrderKey does that.
    if (time.is_special()) {
        return 0;
    }
    return (time - kEpoch).total_microseconds();
}

std::int64_t timeOrderKey(const boost::posix_time::ptime &time)
{
    if (time.is_pos_infinity()) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (time.is_not_a_date_time()) {
        // One below the key of +infinity, which keeps the two apart: a missing time sorts after
        // real times, yet still before +infinity.
        return std::numeric_limits<std::int64_t>::max() - 1;
    }
    if (time.is_neg_infinity()) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return (time - kEpoch).total_microseconds();
}

std::deque<RecordPointer> snapshotRecords(const std::deque<RecordPointer> &records)
{
    std::deque<RecordPointer> copies;
    for (const RecordPointer &record : records) {
        // Copying the Record duplicates its shared pointers, so replacing data in the stored
        // record leaves the copy pointing at the old data.
        copies.push_back(std::make_shared<Record>(*record));
    }
    return copies;
}
