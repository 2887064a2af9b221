/*
 * Appends variables to the flat value vector, keeping the id map and the run list in step with it.
 */
#include "records/packed_raw_record.h"

#include <limits>

namespace Spectrometer {

int PackedRawRecord::variableIndex(int id) const
{
    const auto it = m_variableIndex.find(id);
    return it == m_variableIndex.end() ? -1 : it->second;
}

int PackedRawRecord::addVariable(int id, int size)
{
    const auto it = m_variableIndex.find(id);
    if (it != m_variableIndex.end()) {
        return it->second;
    }
    // A run starts where the values end: after a first variable of size 3, the next gets index 3.
    // A variable without values shares its index with the one added after it.
    const int index = static_cast<int>(values.size());
    if (size > 0) {
        values.insert(values.end(), static_cast<std::size_t>(size),
                      std::numeric_limits<double>::quiet_NaN());
    }
    m_variableIndex.emplace(id, index);
    m_runs.push_back(VariableRun{id, index});
    return index;
}

void PackedRawRecord::reserve(int count)
{
    if (count > 0) {
        values.reserve(static_cast<std::size_t>(count));
    }
}

} // namespace Spectrometer
