#pragma once

// What a plot draws of each record of its store, one entry per record in the store's order, in
// one array: a million records in view are drawn from it instead of visiting every record and
// waiting on memory for each. The array follows the store's `updated`, `recordsUpdated` and
// `removed` signals and is read anew from the records whenever a change cannot be followed.

#include "data/store/datastore.h"

#include <cstddef>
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
        const std::size_t count = store ? store->records.size() : 0;
        if (!m_valid || m_key != key || m_entries.size() != count) {
            m_entries.clear();
            m_entries.reserve(count);
            if (store) {
                for (const RecordPointer &record : store->records) {
                    m_entries.push_back(makeEntry(*record));
                }
            }
            m_valid = true;
            m_key = key;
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
        } else if (count == m_entries.size() && at < count) {
            m_entries[at] = makeEntry(*record);
        } else {
            m_valid = false;
        }
    }

    // From the store's `recordsUpdated`: the records at `indices` changed, as `updated` would
    // announce each.
    template <typename MakeEntry>
    void updated(const Datastore *store, const QVector<int> &indices, int flags,
                 MakeEntry makeEntry)
    {
        const std::size_t count = store ? store->records.size() : 0;
        if (!m_valid || !store || (flags & Datastore::kAdded) || count != m_entries.size()) {
            m_valid = false;
            return;
        }
        for (const int index : indices) {
            const auto at = static_cast<std::size_t>(index);
            if (index < 0 || at >= count) {
                m_valid = false;
                return;
            }
            m_entries[at] = makeEntry(*store->records[at]);
        }
    }

    // From the store's `removed`.
    void removed(const Datastore *store, int index)
    {
        if (m_valid && store && index >= 0 && static_cast<std::size_t>(index) < m_entries.size() &&
            store->records.size() + 1 == m_entries.size()) {
            m_entries.erase(m_entries.begin() + index);
        } else {
            m_valid = false;
        }
    }

    // For a new store.
    void clear()
    {
        m_entries.clear();
        m_entries.shrink_to_fit();
        m_valid = false;
    }

private:
    std::vector<Entry> m_entries;
    bool m_valid = false;
    int m_key = 0;
};

} // namespace Tsb
