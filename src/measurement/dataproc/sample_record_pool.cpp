#include "measurement/dataproc/sample_record_pool.h"

#include <atomic>

namespace Spectrometer {

namespace {

// Records a consumer still holds (a queued signal, a view of the last samples) are left to it;
// the ring only needs to outlast the records in flight.
constexpr std::size_t kPoolRecords = 64;

} // namespace

SampleRecordPool::SampleRecordPool()
{
    m_ring.reserve(kPoolRecords);
}

SampleRecordPool::Entry SampleRecordPool::makeEntry()
{
    Entry entry;
    entry.parts = std::make_shared<Parts>();
    entry.record = std::make_shared<FullRecord>();
    entry.record->head = std::shared_ptr<RecordHead>(entry.parts, &entry.parts->head);
    entry.record->data = std::shared_ptr<RecordData>(entry.parts, &entry.parts->data);
    return entry;
}

bool SampleRecordPool::isFree(const Entry &entry)
{
    // The ring's two pointers and the record's head and data: a count that can only grow
    // through someone who holds one of them. The counts are read relaxed; the fence below
    // orders every access of the last holder, who released its count, before the reuse.
    if (entry.record.use_count() != 1 || entry.parts.use_count() != 3) {
        return false;
    }
    const FullRecord &record = *entry.record;
    if (record.head.get() != &entry.parts->head || record.data.get() != &entry.parts->data) {
        return false;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

FullRecordPointer SampleRecordPool::make(const boost::posix_time::ptime &time, int variant,
                                         int opmode)
{
    if (m_ring.size() < kPoolRecords) {
        m_ring.push_back(makeEntry());
        m_next = m_ring.size() - 1;
    } else if (!isFree(m_ring[m_next])) {
        m_ring[m_next] = makeEntry();
    }
    Entry &entry = m_ring[m_next];
    m_next = (m_next + 1) % kPoolRecords;

    RecordHead &head = entry.parts->head;
    head = RecordHead();
    head.beginTime = time;
    head.endTime = time;
    head.variant = variant;
    head.opmode = opmode;
    head.perSample = true;
    RecordData &data = entry.parts->data;
    data.provisional = false;
    data.offsetsUnknown = false;
    data.flags.clear();
    return entry.record;
}

} // namespace Spectrometer
