/*
 * Keeps a time-ordered list of records and, for each kind of spectrum, an index of the records
 * that have one. The two are tied by the same time key: lookups bisect by it, then scan the
 * records sharing it for the wanted one. New data enters through the add, upsert and spectra
 * calls, which first find or create the record, then fill it and emit a signal with its index. A
 * limited store evicts from the front before it inserts, so an index holds only until the next
 * insertion or eviction. Index changes that shift or remove existing entries also change the index
 * revision.
 */
#include "data/store/datastore.h"

#include "data/store/datastore_loader.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

namespace {

using boost::posix_time::ptime;

// Lower bound by key over a random-access range. Records mostly arrive at either end, so the
// first and the last element are tested before bisecting.
template <typename It, typename KeyOf>
It lowerBoundOn(It first, It last, std::int64_t key, KeyOf keyOf)
{
    // Also covers an empty range, so the test of the last element below has an element to read.
    if (first == last || keyOf(*first) >= key) {
        return first;
    }
    if (keyOf(*(last - 1)) < key) {
        return last;
    }
    return std::partition_point(first, last, [&](const auto &e) { return keyOf(e) < key; });
}

// Lower bound by key for a key expected near the end, where spectra arrive (a reinversion's
// workers finish their runs a little out of order): steps back from the end by doubling
// distances, then bisects the last step, so it touches only the entries near the end.
template <typename It, typename KeyOf>
It lowerBoundFromEnd(It first, It last, std::int64_t key, KeyOf keyOf)
{
    // Every entry in [high, last) has a key not less than `key`.
    It high = last;
    // With 100 entries and the answer at 95, this probes 99, 97 and 93, then bisects only 94 to
    // 97.
    std::ptrdiff_t step = 1;
    while (high != first) {
        // The step is cut to what is left, so the last probe lands exactly on the first entry and
        // never before it.
        const It low = high - std::min<std::ptrdiff_t>(step, high - first);
        if (keyOf(*low) < key) {
            return std::partition_point(low + 1, high,
                                        [&](const auto &e) { return keyOf(e) < key; });
        }
        high = low;
        step *= 2;
    }
    return first;
}

std::int64_t entryKey(const SpectrumRecord &entry)
{
    return entry.timeKey;
}

void registerStoreMetaTypes()
{
    // The static makes the registration run once however many stores are built. Registering the
    // type lets queued signals carry a record pointer.
    static const int id = qRegisterMetaType<RecordPointer>("std::shared_ptr<Record>");
    Q_UNUSED(id)
}

} // namespace

// Gives the time a record is filed under. A record without an end is filed at its begin. Lookups
// by head or by times must derive their key through this same function, or they would bisect to
// the wrong place.
ptime recordMidTime(const ptime &begin, const ptime &end)
{
    if (end.is_not_a_date_time()) {
        return begin;
    }
    boost::posix_time::time_duration d = end - begin;
    // A special duration, as from an infinite end, has no microsecond count to halve, so the
    // duration itself is divided and stays special. An ordinary one is halved in whole
    // microseconds: 5 becomes 2.
    if (d.is_special()) {
        d = d / 2;
    } else {
        d = boost::posix_time::microseconds(d.total_microseconds() / 2);
    }
    return begin + d;
}

Datastore::Datastore(QObject *parent) : QObject(parent)
{
    changeIndexRevision();
    registerStoreMetaTypes();
}

std::size_t Datastore::lowerBoundIndex(std::int64_t timeKey) const
{
    return static_cast<std::size_t>(
        lowerBoundOn(records.begin(), records.end(), timeKey, recordKey) - records.begin());
}

// Several records can share one time key, so the whole run of equal keys is tried and the first
// that satisfies the predicate wins. Gives -1 when none does.
template <typename Pred> int Datastore::findAtTime(std::int64_t timeKey, Pred pred) const
{
    for (std::size_t i = lowerBoundIndex(timeKey);
         i < records.size() && recordKey(records[i]) == timeKey; ++i) {
        if (pred(*records[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Empties the store by swapping, without freeing a record here, and hands the contents out as an
// opaque pointer: they are destroyed when the caller lets go of it. No signal is emitted, so
// telling views is up to the caller.
std::shared_ptr<void> Datastore::takeContents()
{
    struct Contents
    {
        RecordList records;
        QMap<SpectMath::SpectrumInfoPointer, std::shared_ptr<SpectrumIndex>> spectra;
    };
    auto contents = std::make_shared<Contents>();
    contents->records.swap(records);
    contents->spectra.swap(spectra);
    m_lastHeadIndex = 0;
    changeIndexRevision();
    return contents;
}

Datastore::~Datastore()
{
    // The loader may outlive the store; clearing its back pointer keeps it from reaching a
    // destroyed object.
    if (m_loader) {
        m_loader->m_store = nullptr;
    }
}

Datastore::Position Datastore::lowerBound(const ptime &time)
{
    return records.begin() + static_cast<std::ptrdiff_t>(lowerBoundIndex(timeOrderKey(time)));
}

// The position must be the lower bound for this time. It isn't checked, and a wrong one would
// break the order every bisection relies on.
Datastore::Position Datastore::insertRecord(Position position, const ptime &time,
                                            const Spectrometer::RecordHeadPointer &head)
{
    return placeRecord(position, newRecord(time, head));
}

RecordPointer Datastore::newRecord(const ptime &time, const Spectrometer::RecordHeadPointer &head)
{
    auto record = std::make_shared<Record>();
    record->time = time;
    record->head = head;
    if (head) {
        record->opmode = head->opmode;
        record->beginUs = microsSinceEpoch(head->beginTime);
        // A record without a proper end counts as one microsecond long, so its span is not empty:
        // begin 100 gives end 101 and middle 100.
        record->endUs =
            head->endTime.is_special() ? record->beginUs + 1 : microsSinceEpoch(head->endTime);
        record->middleUs = (record->beginUs + record->endUs) / 2;
        record->middleTime = head->beginTime +
                             boost::posix_time::microseconds((record->endUs - record->beginUs) / 2);
    }
    return record;
}

Datastore::Position Datastore::adoptRecord(RecordPointer record)
{
    // Found before the call below, because the record is moved from there and its time could no
    // longer be read.
    const Position position = lowerBound(record->time);
    return placeRecord(position, std::move(record));
}

// Inserts at the position, first evicting the oldest records when the store is limited and full.
// With a maximum of 3, three records and position 2, one record goes, the position becomes 1 and
// the store holds 3 again.
Datastore::Position Datastore::placeRecord(Position position, RecordPointer record)
{
    if (limited && maxRecords >= 1 && records.size() >= static_cast<std::size_t>(maxRecords)) {
        // Popping invalidates iterators, so the position is carried as an index and lowered with
        // each eviction.
        std::ptrdiff_t k = position - records.begin();
        while (records.size() > static_cast<std::size_t>(maxRecords - 1)) {
            const RecordPointer oldest = records.front();
            records.pop_front();
            dropIndexEntries(oldest);
            // Slots run here between eviction and insertion, with the new record not yet in the
            // store. One that inserts or removes records directly would make the carried index
            // wrong.
            emit removed(0, oldest);
            --k;
        }
        // A position among the evicted records would have gone negative; such a record goes to the
        // front.
        position = records.begin() + std::max<std::ptrdiff_t>(k, 0);
    }
    return records.insert(position, std::move(record));
}

void Datastore::changeIndexRevision()
{
    // One counter over all stores: a store made where another was freed starts anew.
    static std::atomic<std::uint64_t> next{1};
    // Relaxed order is enough, as the counter only has to give distinct numbers and guards no
    // other data.
    m_indexRevision = next.fetch_add(1, std::memory_order_relaxed);
}

void Datastore::dropIndexEntries(const RecordPointer &record)
{
    // The removed record is the oldest, so its entries sit in the leading run of each kind's
    // entries not later than its time; entries of other records at that time stay.
    const std::int64_t key = recordKey(record);
    for (const auto &index : std::as_const(spectra)) {
        for (auto it = index->begin(); it != index->end() && entryKey(*it) <= key;) {
            if (it->record == record) {
                it = index->erase(it);
                changeIndexRevision();
            } else {
                ++it;
            }
        }
    }
}

// Files the spectrum in the index of its kind, made on first use. Null arguments are ignored. An
// entry appended at the end leaves the places of the others as they were, so the revision changes
// only when entries have shifted.
void Datastore::insertSpectrum(const RecordPointer &record,
                               const SpectMath::SpectrumPointer &spectrum)
{
    if (!record || !spectrum) {
        return;
    }
    std::shared_ptr<SpectrumIndex> &slot = spectra[spectrum->info];
    if (!slot) {
        slot = std::make_shared<SpectrumIndex>();
    }
    if (insertEntry(*slot, record, spectrum)) {
        changeIndexRevision();
    }
}

// Keeps one entry per record: a second spectrum for the same record replaces the first in place.
// Returns true only when a new entry went in before others and so shifted them.
bool Datastore::insertEntry(SpectrumIndex &index, const RecordPointer &record,
                            const SpectMath::SpectrumPointer &spectrum)
{
    bool moved = false;
    const std::int64_t key = recordKey(record);
    auto p = lowerBoundFromEnd(index.begin(), index.end(), key, entryKey);
    auto same = p;
    // Other records may share this time key; they are passed over to see whether this record
    // already has an entry among them.
    while (same != index.end() && entryKey(*same) == key && same->record != record) {
        ++same;
    }
    if (same != index.end() && same->record == record) {
        same->spectrum = spectrum;
        p = same;
    } else {
        // Has to be read before the insertion, which invalidates the iterator.
        moved = p != index.end();
        p = index.insert(p,
                         SpectrumRecord{record, spectrum, -1, record->beginUs, record->endUs, key});
    }

    const std::int64_t t = record->middleUs;
    // A gap is the distance from an entry's middle to its nearest neighbour's, -1 while it has
    // none. Between middles 100 and 160, each with gap 60, a new entry at 120 gets gap 20; the
    // first drops to 20 and the last to 40.
    auto shrink = [](std::int64_t &gap, std::int64_t distance) {
        gap = gap == -1 ? distance : std::min(gap, distance);
    };
    // A replaced entry still carries its old gap, so it is measured anew from both sides.
    p->gap = -1;
    if (p != index.begin()) {
        SpectrumRecord &prev = *(p - 1);
        const std::int64_t d = t - prev.record->middleUs;
        shrink(p->gap, d);
        shrink(prev.gap, d);
    }
    if (p + 1 != index.end()) {
        SpectrumRecord &next = *(p + 1);
        const std::int64_t d = next.record->middleUs - t;
        shrink(p->gap, d);
        shrink(next.gap, d);
    }
    return moved;
}

void Datastore::removeSpectrum(const SpectMath::SpectrumInfoPointer &info)
{
    removeSpectrum(info.get());
}

// Removes a kind from the indexes first and then from each record's own list, so slots called for
// a changed record no longer find its index. The pointer is only compared, never followed, so it
// doesn't matter if the erase drops the last reference.
void Datastore::removeSpectrum(const SpectMath::SpectrumInfo *info)
{
    for (auto it = spectra.begin(); it != spectra.end();) {
        if (it.key().get() == info) {
            it = spectra.erase(it);
            changeIndexRevision();
        } else {
            ++it;
        }
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        // A copy, so that the record stays alive while slots run.
        const RecordPointer record = records[i];
        const int before = record->spectra.size();
        record->spectra.erase(std::remove_if(record->spectra.begin(), record->spectra.end(),
                                             [&](const SpectMath::SpectrumPointer &s) {
                                                 return s && s->info.get() == info;
                                             }),
                              record->spectra.end());
        // Records that had no such spectrum are not reported.
        if (record->spectra.size() != before) {
            emit updated(static_cast<int>(i), record, kSpectraChanged);
        }
    }
}

// Finds a record by the identity of its head, not by equal values. The remembered index is only a
// place to start: each candidate's head is compared, so an outdated one costs a search but can't
// give a wrong record.
int Datastore::indexOfHead(const Spectrometer::RecordHeadPointer &head) const
{
    if (!head) {
        return -1;
    }
    // Spectra of a reinversion arrive in runs of records in the store's order, which pass over
    // the records of opmodes it does not invert: the few records after the previous find are
    // tried before searching.
    constexpr std::size_t kLookAhead = 8;
    // From a previous find at 40, records 40 to 48 are tried.
    for (std::size_t i = m_lastHeadIndex; i < records.size() && i <= m_lastHeadIndex + kLookAhead;
         ++i) {
        if (records[i]->head == head) {
            m_lastHeadIndex = i;
            return static_cast<int>(i);
        }
    }
    const int found = findAtTime(timeOrderKey(recordMidTime(head->beginTime, head->endTime)),
                                 [&](const Record &r) { return r.head == head; });
    if (found >= 0) {
        m_lastHeadIndex = static_cast<std::size_t>(found);
    }
    return found;
}

int Datastore::indexOfTimes(const ptime &begin, const ptime &end) const
{
    const std::int64_t beginKey = timeOrderKey(begin);
    const std::int64_t endKey = timeOrderKey(end);
    // Both times are compared because different spans can share a middle: 10:00 to 10:10 and 10:02
    // to 10:08 are both filed at 10:05.
    return findAtTime(timeOrderKey(recordMidTime(begin, end)), [&](const Record &r) {
        return r.head && timeOrderKey(r.head->beginTime) == beginKey &&
               timeOrderKey(r.head->endTime) == endKey;
    });
}

// Gives the first record that begins at or after the time, or the number of records when there is
// none. The bisection goes by middle time, so records already under way are then stepped over: for
// 10:05, one from 10:00 to 10:20 is filed at 10:10 but began too early.
int Datastore::indexAtOrAfter(const ptime &t) const
{
    const std::int64_t key = timeOrderKey(t);
    std::size_t i = lowerBoundIndex(key);
    while (i < records.size() &&
           (!records[i]->head || timeOrderKey(records[i]->head->beginTime) < key)) {
        ++i;
    }
    return static_cast<int>(i);
}

// The counterpart, going by end: starts below the first record filed at or after the time and
// walks back past those still running then. Gives -1 when none has ended.
int Datastore::indexAtOrBefore(const ptime &t) const
{
    const std::int64_t key = timeOrderKey(t);
    // Testing before decrementing lets the unsigned index stop at zero without wrapping, also for
    // an empty store.
    for (std::size_t i = lowerBoundIndex(key); i-- > 0;) {
        if (records[i]->head && timeOrderKey(effectiveEnd(*records[i]->head)) <= key) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

Datastore::Position Datastore::findRecord(const RecordPointer &record)
{
    if (!record) {
        return records.end();
    }
    // Compares object addresses, so a record that has been evicted gives the end position even if
    // an equal one is present.
    const int i =
        findAtTime(recordKey(record), [&](const Record &r) { return &r == record.get(); });
    return i < 0 ? records.end() : records.begin() + i;
}

// Moves n records along and stops at either end: in ten records, 5 steps from index 7 give index
// 9. Gives null when the record is not in the store, except that zero steps return it unchecked.
RecordPointer Datastore::stepRecord(const RecordPointer &record, int n)
{
    if (n == 0) {
        return record;
    }
    const Position p = findRecord(record);
    if (p == records.end()) {
        return {};
    }
    const std::int64_t last = static_cast<std::int64_t>(records.size()) - 1;
    const std::int64_t target =
        std::clamp<std::int64_t>((p - records.begin()) + std::int64_t{n}, 0, last);
    return records[static_cast<std::size_t>(target)];
}

RecordPointer Datastore::stepRecordInOpmode(const RecordPointer &record, int n, int opmode)
{
    if (n == 0) {
        return record;
    }
    const Position p = findRecord(record);
    if (p == records.end()) {
        return {};
    }
    const std::ptrdiff_t step = n < 0 ? -1 : 1;
    // Widened first, since the magnitude of the smallest int does not fit an int.
    const std::int64_t wanted = std::llabs(std::int64_t{n});
    std::int64_t counted = 0;
    // Stays the starting record when no other matches; with too few matches the farthest one is
    // returned. For opmodes 1, 2, 1, 1 and a start at the first, two steps in opmode 1 give the
    // last record, and so do five.
    RecordPointer result = record;
    for (std::ptrdiff_t i = (p - records.begin()) + step;
         i >= 0 && i < static_cast<std::ptrdiff_t>(records.size()) && counted < wanted; i += step) {
        const RecordPointer &r = records[static_cast<std::size_t>(i)];
        if (r->head && r->head->opmode == opmode) {
            result = r;
            ++counted;
        }
    }
    return result;
}

// Finds the record by head identity or, by value, by equal head contents, and inserts it when
// absent. Only the data is then replaced; spectra of a found record stay.
void Datastore::addOrUpsert(const Spectrometer::FullRecordPointer &fullRecord, bool byValue)
{
    if (!fullRecord || !fullRecord->head) {
        return;
    }
    const Spectrometer::RecordHeadPointer &head = fullRecord->head;
    const ptime t = recordMidTime(head->beginTime, head->endTime);
    const int found = findAtTime(timeOrderKey(t), [&](const Record &r) {
        return byValue ? (r.head && *r.head == *head) : r.head == head;
    });
    int index = found;
    if (found < 0) {
        // The insertion may evict older records, so the index is taken from the position it
        // returns, not from the lower bound passed in.
        const Position p = insertRecord(lowerBound(t), t, head);
        index = static_cast<int>(p - records.begin());
    }
    const RecordPointer record = records[static_cast<std::size_t>(index)];
    record->data = fullRecord->data;
    // Only a by-value call that met an existing record reports changed data; adding the same head
    // again by identity is still reported as added.
    emit updated(index, record, byValue && found >= 0 ? kDataChanged : kAdded);
}

void Datastore::addFullRecord(Spectrometer::FullRecordPointer full_record)
{
    addOrUpsert(full_record, false);
}

void Datastore::upsertFullRecord(Spectrometer::FullRecordPointer full_record)
{
    addOrUpsert(full_record, true);
}

// Unlike an upsert it never inserts: data for a head that is not in the store, or is null, is
// dropped without a signal.
void Datastore::updateFullRecord(Spectrometer::FullRecordPointer full_record)
{
    if (!full_record) {
        return;
    }
    const int i = indexOfHead(full_record->head);
    if (i < 0) {
        return;
    }
    const RecordPointer record = records[static_cast<std::size_t>(i)];
    record->data = full_record->data;
    emit updated(i, record, kDataChanged);
}

void Datastore::attachSpectra(const SpectMath::SpectrumRecordPointer &spectrumRecord, bool replace)
{
    const int i = fileSpectra(spectrumRecord, replace);
    if (i >= 0) {
        emit updated(i, records[static_cast<std::size_t>(i)], kSpectraChanged);
    }
}

// Puts the spectra into the record and the indexes without a signal, leaving that to the caller,
// and returns the record's index, or -1 when it is not in the store.
int Datastore::fileSpectra(const SpectMath::SpectrumRecordPointer &spectrumRecord, bool replace)
{
    if (!spectrumRecord) {
        return -1;
    }
    // The store index the spectra were computed for holds unless records came in before it
    // meanwhile; the head tells.
    const int hint = spectrumRecord->storeIndex;
    // The hint is range-checked before use because evictions may have made the store shorter. A
    // null head fails both ways and ends in -1.
    const int i = hint >= 0 && static_cast<std::size_t>(hint) < records.size() &&
                          spectrumRecord->head &&
                          records[static_cast<std::size_t>(hint)]->head == spectrumRecord->head
                      ? hint
                      : indexOfHead(spectrumRecord->head);
    if (i < 0) {
        return -1;
    }
    const RecordPointer &record = records[static_cast<std::size_t>(i)];
    if (replace) {
        record->spectra = spectrumRecord->spectra;
    } else {
        // Exactly the room needed: the list's growth would double it, and a month of records
        // gets one more spectrum each from a reinversion. An empty list takes the new one as
        // it is.
        if (!record->spectra.isEmpty()) {
            record->spectra.reserve(record->spectra.size() + spectrumRecord->spectra.size());
        }
        record->spectra += spectrumRecord->spectra;
    }
    record->skip = spectrumRecord->skip;
    for (const auto &spectrum : spectrumRecord->spectra) {
        insertSpectrum(record, spectrum);
    }
    return i;
}

void Datastore::replaceSpectra(SpectMath::SpectrumRecordPointer record)
{
    attachSpectra(record, true);
}

void Datastore::addSpectra(SpectMath::SpectrumRecordPointer record)
{
    attachSpectra(record, false);
}

// Files all spectra before emitting one signal, so listeners update once per batch. The collected
// indexes stay valid meanwhile because filing spectra neither inserts nor removes records. A
// record named twice in the batch is listed twice.
void Datastore::addSpectraBatch(QVector<SpectMath::SpectrumRecordPointer> batch)
{
    QVector<int> filed;
    filed.reserve(batch.size());
    for (const SpectMath::SpectrumRecordPointer &record : qAsConst(batch)) {
        const int i = fileSpectra(record, false);
        if (i >= 0) {
            filed.push_back(i);
        }
    }
    if (!filed.isEmpty()) {
        emit recordsUpdated(filed, kSpectraChanged);
    }
}

#include "moc_datastore.cpp"
