#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace Spectrometer {

// Empties a kept table but keeps its room.
template <typename Table> void emptyKeepingRoom(Table &table)
{
    table.clear();
}

// The tables of blocks no one needs any longer, emptied and kept for later blocks: an hour's
// tables run to megabytes, which the allocator would hand back to the system and the next block
// would fault in again page by page. `Storage` holds a `samples` table whose capacity tells how
// many samples its tables were sized for, and names its block's tables once, in
// `static void visit(Block &, Storage &, F f)`, which calls f(block's table, its own) for each.
template <typename Storage> class SpareTables
{
public:
    // One for a measuring block, one for an offset block, and one to turn.
    static constexpr std::size_t kMaxKept = 3;

    bool full() const { return m_spares.size() >= kMaxKept; }

    // Takes the block's tables, emptied, unless as many are kept as are worth keeping.
    template <typename Block> void keepFrom(Block &block)
    {
        if (full()) {
            return;
        }
        Storage storage;
        Storage::visit(block, storage, [](auto &blockTable, auto &kept) {
            kept.swap(blockTable);
            emptyKeepingRoom(kept);
        });
        m_spares.push_back(std::move(storage));
    }

    // Takes the tables of a block whose last holder lets it go; a block still held elsewhere (the
    // open block, the pending and offset blocks, a script's records) keeps them.
    template <typename Block> void keepFromLast(std::shared_ptr<Block> block)
    {
        if (block && block.use_count() == 1) {
            keepFrom(*block);
        }
    }

    // Gives a new block the kept tables that best fit `expected` samples, if any.
    template <typename Block> void giveTo(Block &block, std::size_t expected)
    {
        Storage spare;
        if (take(expected, spare)) {
            Storage::visit(block, spare,
                           [](auto &blockTable, auto &kept) { blockTable.swap(kept); });
        }
    }

private:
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

    std::vector<Storage> m_spares;
};

} // namespace Spectrometer
