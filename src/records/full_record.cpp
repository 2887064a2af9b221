#include "records/full_record.h"

#include <limits>

namespace Spectrometer {

namespace {

// boost compares not-a-date-time unequal to itself; a head read back from a file without an end
// must still equal the stored one.
bool sameTime(const boost::posix_time::ptime &a, const boost::posix_time::ptime &b)
{
    if (a.is_not_a_date_time() || b.is_not_a_date_time()) {
        return a.is_not_a_date_time() && b.is_not_a_date_time();
    }
    return a == b;
}

} // namespace

bool operator==(const RecordHead &a, const RecordHead &b)
{
    return sameTime(a.beginTime, b.beginTime) && sameTime(a.endTime, b.endTime) &&
           a.beginUtcOffset == b.beginUtcOffset && a.endUtcOffset == b.endUtcOffset &&
           a.variant == b.variant && a.opmode == b.opmode && a.perSample == b.perSample;
}

double measuredCurrentVariance(const RecordData &data, std::size_t i)
{
    if (data.offsetsUnknown || i >= data.curvar.size()) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    return data.curvar(i);
}

void registerRecordMetaTypes()
{
    qRegisterMetaType<RecordHeadPointer>("Spectrometer::RecordHeadPointer");
    qRegisterMetaType<FullRecordPointer>("Spectrometer::FullRecordPointer");
}

} // namespace Spectrometer
