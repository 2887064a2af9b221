/*
 * Every call first asks holder() who owns the store's load, so a loader that holds none passes
 * records to the one that does, or straight into the store when no load is running. The holding
 * loader appends records in arrival order and builds spectrum indexes beside them. When end()
 * runs, from the caller or the destructor, it gives up the load, sorts the gathered records, joins
 * them to the stored ones and lastly files the indexes.
 */
#include "data/store/datastore_loader.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

DatastoreLoader::DatastoreLoader(Datastore &store) : m_store(&store)
{
    // At most one loader holds a store's load. One made while another holds it, or for a limited
    // store, keeps m_holds false, so its own lists stay empty and its end() does nothing.
    if (!store.limited && !store.m_loader) {
        store.m_loader = this;
        m_holds = true;
    }
}

DatastoreLoader::~DatastoreLoader()
{
    // A destructor is noexcept by default, so a bad_alloc leaving it would terminate the program.
    try {
        end();
    } catch (const std::bad_alloc &) {
        // Out of memory while unwinding or freeing: the store keeps what it had, still ordered,
        // and the records not filed go with the loader.
        if (m_store && m_store->m_loader == this) {
            m_store->m_loader = nullptr;
        }
    }
}

const DatastoreLoader *DatastoreLoader::holder() const
{
    if (m_holds) {
        return this;
    }
    return m_store ? m_store->m_loader : nullptr;
}

DatastoreLoader *DatastoreLoader::holder()
{
    if (m_holds) {
        return this;
    }
    return m_store ? m_store->m_loader : nullptr;
}

RecordPointer DatastoreLoader::find(const boost::posix_time::ptime &time) const
{
    const DatastoreLoader *load = holder();
    // The holder's own holder() returns itself, so this forwards once and does not recurse
    // further.
    if (load && load != this) {
        return load->find(time);
    }
    const std::int64_t key = timeOrderKey(time);
    if (m_store && !m_store->records.empty()) {
        // lowerBoundIndex gives the first place whose key is not earlier, so an equal key there is
        // the first stored record of that time. Stored records win over loaded ones, matching
        // their order after filing.
        const std::size_t i = m_store->lowerBoundIndex(key);
        if (i < m_store->records.size() && recordKey(m_store->records[i]) == key) {
            return m_store->records[i];
        }
    }
    if (!load) {
        return {};
    }
    const auto it = m_index.find(key);
    return it == m_index.end() ? RecordPointer() : m_records[it->second];
}

RecordPointer DatastoreLoader::insertRecord(const boost::posix_time::ptime &time,
                                            const Spectrometer::RecordHeadPointer &head)
{
    DatastoreLoader *load = holder();
    if (!load) {
        return *m_store->insertRecord(m_store->lowerBound(time), time, head);
    }
    return load->append(Datastore::newRecord(time, head));
}

RecordPointer DatastoreLoader::adoptRecord(RecordPointer record)
{
    DatastoreLoader *load = holder();
    if (!load) {
        return *m_store->adoptRecord(std::move(record));
    }
    return load->append(std::move(record));
}

RecordPointer DatastoreLoader::append(RecordPointer record)
{
    // The key is read and the index taken before the move empties the pointer; size() is the slot
    // the record is about to fill. emplace leaves an existing key alone, so with times 10, 20, 10
    // key 10 keeps index 0 and find() returns the first one loaded.
    m_index.emplace(recordKey(record), m_records.size());
    m_records.push_back(std::move(record));
    return m_records.back();
}

void DatastoreLoader::insertSpectrum(const RecordPointer &record,
                                     const SpectMath::SpectrumPointer &spectrum)
{
    DatastoreLoader *load = holder();
    if (!load) {
        m_store->insertSpectrum(record, spectrum);
        return;
    }
    if (!record || !spectrum) {
        return;
    }
    LoadedIndex &index = load->m_spectra[spectrum->info];
    if (!index.entries) {
        index.entries = std::make_shared<Datastore::SpectrumIndex>();
    }
    // insertEntry must stay on the left of ||: the other way round, once moved is true the call
    // would be skipped and the entry lost.
    index.moved = Datastore::insertEntry(*index.entries, record, spectrum) || index.moved;
}

void DatastoreLoader::sortLoaded()
{
    // Each record's key is taken once, not at every comparison of the sort.
    std::vector<std::pair<std::int64_t, RecordPointer>> keyed;
    try {
        // Reserving is the only allocation before records start moving out of m_records, so a
        // failure here leaves them all in place.
        keyed.reserve(m_records.size());
    } catch (const std::bad_alloc &) {
        // A load may end while an exception unwinds: without room for the keys the records are
        // sorted in place all the same, each key taken at every comparison.
        std::stable_sort(m_records.begin(), m_records.end(),
                         [](const RecordPointer &a, const RecordPointer &b) {
                             return recordKey(a) < recordKey(b);
                         });
        return;
    }
    bool sorted = true;
    for (RecordPointer &record : m_records) {
        const std::int64_t key = recordKey(record);
        // Records that arrived in order skip the sort. Keys 10, 20, 10 clear the flag at the
        // third, and the stable sort then puts the two 10s first in the order they were loaded.
        sorted = sorted && (keyed.empty() || keyed.back().first <= key);
        keyed.emplace_back(key, std::move(record));
    }
    if (!sorted) {
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    auto to = m_records.begin();
    for (auto &entry : keyed) {
        *to++ = std::move(entry.second);
    }
}

void DatastoreLoader::end()
{
    if (!m_holds) {
        return;
    }
    // Cleared before any work, so a repeated end() returns at once and later inserts no longer
    // gather here.
    m_holds = false;
    m_index.clear();
    if (!m_store) {
        m_records.clear();
        m_spectra.clear();
        return;
    }
    m_store->m_loader = nullptr;
    sortLoaded();
    Datastore::RecordList &records = m_store->records;
    if (records.empty()) {
        records.swap(m_records);
    } else if (!m_records.empty()) {
        // Records stored before come first among equal times, as in a stable sort of all.
        const bool after = recordKey(records.back()) <= recordKey(m_records.front());
        // Kept as an offset because inserting into a deque invalidates its iterators. With stored
        // keys 10, 30 and loaded keys 20, 30 it is 2, and the merge of the two halves gives 10,
        // 20, stored 30, loaded 30.
        const auto stored = static_cast<std::ptrdiff_t>(records.size());
        records.insert(records.end(), std::make_move_iterator(m_records.begin()),
                       std::make_move_iterator(m_records.end()));
        m_records.clear();
        if (!after) {
            std::inplace_merge(records.begin(), records.begin() + stored, records.end(),
                               [](const RecordPointer &a, const RecordPointer &b) {
                                   return recordKey(a) < recordKey(b);
                               });
        }
    }
    fileIndexes();
}

void DatastoreLoader::fileIndexes()
{
    QMap<SpectMath::SpectrumInfoPointer, LoadedIndex> loaded;
    loaded.swap(m_spectra);
    for (auto it = loaded.begin(); it != loaded.end(); ++it) {
        std::shared_ptr<Datastore::SpectrumIndex> &slot = m_store->spectra[it.key()];
        Datastore::SpectrumIndex &entries = *it->entries;
        if (!slot || slot->empty()) {
            // Built as the store's own would have been from empty.
            if (slot) {
                slot->swap(entries);
            } else {
                slot = it->entries;
            }
            if (it->moved) {
                m_store->changeIndexRevision();
            }
            continue;
        }
        // Among entries of equal time the later goes first, so each run is filed backwards to
        // keep its order.
        for (std::size_t i = 0; i < entries.size();) {
            std::size_t j = i;
            while (j < entries.size() && entries[j].timeKey == entries[i].timeKey) {
                ++j;
            }
            // The decrement happens in the test, so a run from i = 2 to j = 5 files 4, 3, 2, and
            // the unsigned counter also stops correctly when i is 0.
            for (std::size_t k = j; k-- > i;) {
                m_store->insertSpectrum(entries[k].record, entries[k].spectrum);
            }
            i = j;
        }
    }
}
