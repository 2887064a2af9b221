#pragma once

// Per-sample records come once a sample and mostly die young: a small ring keeps each record with
// its head and data and hands it out again once no one else holds any part of it, so that a
// per-sample record costs no allocation instead of eight.

#include "records/full_record.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace Spectrometer {

// Used on the processor's thread only; the records it hands out may be released on any thread.
class SampleRecordPool final
{
public:
    SampleRecordPool();

    // A record whose head is sampleRecordHead(time, variant, opmode) and whose data is not
    // provisional and has no flags. Its vectors hold what an earlier record left in them: the
    // caller sizes and fills every one before the record is published.
    FullRecordPointer make(const boost::posix_time::ptime &time, int variant, int opmode);

private:
    // One allocation for the head and the data; the record's pointers share its count.
    struct Parts
    {
        RecordHead head;
        RecordData data;
    };
    struct Entry
    {
        FullRecordPointer record;
        std::shared_ptr<Parts> parts;
    };

    static Entry makeEntry();
    // Nobody but the ring holds the record, its head or its data.
    static bool isFree(const Entry &entry);

    std::vector<Entry> m_ring;
    std::size_t m_next = 0;
};

} // namespace Spectrometer
