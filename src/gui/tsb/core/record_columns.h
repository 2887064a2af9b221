#pragma once

// What a plot draws of each record of its store, one entry per record in the store's order, in
// one array: a million records in view are drawn from it instead of visiting every record and
// waiting on memory for each. The array follows the store's `updated`, `recordsUpdated` and
// `removed` signals and is read anew from the records whenever a change cannot be followed. The
// entries of a run's records are made again only when read, so a reinversion of a month while a
// day is in view makes the day's.

#include "data/store/datastore.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace Tsb {

// `Entry` is made by the function given to entries(), from a Record.
template <typename Entry> class RecordColumns
{
public:
    // The array in step with the store; read anew when it was not or `key` (what the entries
    // depend on besides the record, such as a variable's index) changed.
    template <typename MakeEntry>
    const std::vector<Entry> &entries(const Datastore *store, int key, MakeEntry makeEntry)
    {
        return entries(store, key, makeEntry, 0, std::numeric_limits<std::size_t>::max());
    }

    // The same, but only the entries in [from, to) are sure to be in step: entries of records
    // that changed in a run (see the run's `updated`) are made again when read, and a drawing
    // reads those in view.
    template <typename MakeEntry>
    const std::vector<Entry> &entries(const Datastore *store, int key, MakeEntry makeEntry,
                                      std::size_t from, std::size_t to)
    {
        const std::size_t count = store ? store->records.size() : 0;
        if (!m_valid || m_key != key || m_entries.size() != count) {
            m_entries.clear();
            m_entries.reserve(count);
            if (store) {
                for (const RecordPointer &record : store->records) {
                    m_entries.push_back(makeEntry(*record));
                }
            }
            m_stale.clear();
            m_staleCount = 0;
            m_valid = true;
            m_key = key;
            m_changedFrom = 0;
        }
        if (m_staleCount != 0) {
            to = std::min(to, count);
            for (std::size_t i = from; i < to && m_staleCount != 0; ++i) {
                if (m_stale[i]) {
                    m_entries[i] = makeEntry(*store->records[i]);
                    m_stale[i] = 0;
                    --m_staleCount;
                    m_changedFrom = std::min(m_changedFrom, i);
                }
            }
        }
        return m_entries;
    }

    // From the store's `updated`: a grown store got the record at `index` (kAdded also
    // re-announces a stored record), otherwise the record at `index` changed.
    template <typename MakeEntry>
    void updated(const Datastore *store, int index, const std::shared_ptr<Record> &record,
                 int flags, MakeEntry makeEntry)
    {
        if (!m_valid || !store || !record || index < 0) {
            m_valid = false;
            return;
        }
        const auto at = static_cast<std::size_t>(index);
        const std::size_t count = store->records.size();
        if ((flags & Datastore::kAdded) && count == m_entries.size() + 1 && at < count) {
            m_entries.insert(m_entries.begin() + index, makeEntry(*record));
            m_changedFrom = std::min(m_changedFrom, at);
            if (!m_stale.empty()) {
                m_stale.insert(m_stale.begin() + index, 0);
            }
        } else if (count == m_entries.size() && at < count) {
            m_entries[at] = makeEntry(*record);
            m_changedFrom = std::min(m_changedFrom, at);
            if (!m_stale.empty() && m_stale[at]) {
                m_stale[at] = 0;
                --m_staleCount;
            }
        } else {
            m_valid = false;
        }
    }

    // From the store's `recordsUpdated`: the records at `indices` changed, as `updated` would
    // announce each. Their entries are made when next read.
    void updated(const Datastore *store, const QVector<int> &indices, int flags)
    {
        const std::size_t count = store ? store->records.size() : 0;
        if (!m_valid || !store || (flags & Datastore::kAdded) || count != m_entries.size()) {
            m_valid = false;
            return;
        }
        if (m_stale.empty()) {
            m_stale.assign(count, 0);
        }
        for (const int index : indices) {
            const auto at = static_cast<std::size_t>(index);
            if (index < 0 || at >= count) {
                m_valid = false;
                return;
            }
            if (!m_stale[at]) {
                m_stale[at] = 1;
                ++m_staleCount;
            }
        }
    }

    // From the store's `removed`.
    void removed(const Datastore *store, int index)
    {
        if (m_valid && store && index >= 0 && static_cast<std::size_t>(index) < m_entries.size() &&
            store->records.size() + 1 == m_entries.size()) {
            m_entries.erase(m_entries.begin() + index);
            m_changedFrom = std::min(m_changedFrom, static_cast<std::size_t>(index));
            if (!m_stale.empty()) {
                m_staleCount -= m_stale[static_cast<std::size_t>(index)];
                m_stale.erase(m_stale.begin() + index);
            }
        } else {
            m_valid = false;
        }
    }

    // For a new store.
    void clear()
    {
        m_entries.clear();
        m_entries.shrink_to_fit();
        m_stale.clear();
        m_stale.shrink_to_fit();
        m_staleCount = 0;
        m_valid = false;
        m_changedFrom = 0;
    }

    // For what a plot keeps about runs of entries (such as blocks of them): the first index
    // whose entry was made, moved or removed since the last call, or the size when none was.
    // Called after entries(), which brings every entry in step.
    std::size_t takeChangedFrom()
    {
        const std::size_t from = std::min(m_changedFrom, m_entries.size());
        m_changedFrom = std::numeric_limits<std::size_t>::max();
        return from;
    }

private:
    std::vector<Entry> m_entries;
    // Beside m_entries once a run has changed records: 1 where the entry is to be made again.
    std::vector<unsigned char> m_stale;
    std::size_t m_staleCount = 0;
    std::size_t m_changedFrom = 0;
    bool m_valid = false;
    int m_key = 0;
};

} // namespace Tsb
