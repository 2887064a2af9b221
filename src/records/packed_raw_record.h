#pragma once

// One sample of a Kelmar instrument: the values of all its variables packed into one flat vector.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QMetaType>

#include <map>
#include <memory>
#include <vector>

namespace Spectrometer {

// Each variable occupies a run of consecutive values in `values`; the run's start is found by
// variable id. Runs are only added through addVariable, so the index map and the values agree.
struct PackedRawRecord
{
    PackedRawRecord() = default;

    // Index of the first value of variable `id` in `values`, or -1 when the record has no such
    // variable.
    int variableIndex(int id) const;

    // Appends `size` NaN values for a new variable and returns the index of the first one. A
    // variable already present keeps its run: its index is returned and nothing changes. A
    // negative size adds no values.
    int addVariable(int id, int size);

    // Reserves room for `count` values; never shrinks and changes no value.
    void reserve(int count);

    // Variable id to the index of its first value.
    const std::map<int, int> &variableIndexes() const { return m_variableIndex; }

    // A variable's id and the index of its first value.
    struct VariableRun
    {
        int id;
        int index;
        bool operator==(const VariableRun &other) const
        {
            return id == other.id && index == other.index;
        }
    };
    // The entries of variableIndexes() in the order the variables were added.
    const std::vector<VariableRun> &variableRuns() const { return m_runs; }

    // The sample's time (UTC); the Kelmar driver sets both to the same value.
    boost::posix_time::ptime receivedTime;
    boost::posix_time::ptime time;
    // -1 when the driver cannot map the instrument's opmode number.
    int opmode = -1;
    bool settled = false;
    std::vector<double> values;

private:
    std::map<int, int> m_variableIndex;
    std::vector<VariableRun> m_runs;
};

using PackedRawRecordPointer = std::shared_ptr<PackedRawRecord>;

} // namespace Spectrometer

Q_DECLARE_METATYPE(Spectrometer::PackedRawRecordPointer)
