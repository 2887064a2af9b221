#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace Spectrometer {

// The tables of blocks no one needs any longer, emptied and kept for later blocks: an hour's
// tables run to megabytes, which the allocator would hand back to the system and the next block
// would fault in again page by page. `Storage` holds a `samples` table whose capacity tells how
// many samples its tables were sized for.
template <typename Storage> class SpareTables
{
public:
    // One for a measuring block, one for an offset block, and one to turn.
    static constexpr std::size_t kMaxKept = 3;

    bool full() const { return m_spares.size() >= kMaxKept; }
    void keep(Storage &&storage) { m_spares.push_back(std::move(storage)); }

    // Moves the smallest kept storage that holds `expected` samples into `taken`, so that an
    // hour's tables are not spent on a minute's block; false when none does.
    bool take(std::size_t expected, Storage &taken)
    {
        auto best = m_spares.end();
        for (auto it = m_spares.begin(); it != m_spares.end(); ++it) {
            if (it->samples.capacity() >= expected &&
                (best == m_spares.end() || it->samples.capacity() < best->samples.capacity())) {
                best = it;
            }
        }
        if (best == m_spares.end()) {
            return false;
        }
        taken = std::move(*best);
        m_spares.erase(best);
        return true;
    }

private:
    std::vector<Storage> m_spares;
};

// Takes `from`'s buffer into `to`, emptied but keeping its capacity.
template <typename Table> void takeEmptied(Table &to, Table &from)
{
    to.swap(from);
    to.clear();
}

} // namespace Spectrometer
