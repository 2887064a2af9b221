#pragma once

// The working state of the Kelmar data processor: one opmode block with its filtered samples and
// its averaging intervals, kept until its averages are final.

#include "measurement/records/records.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QString>

#include <chrono>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace Spectrometer {

// One filter output of one electrometer group; each of its four value runs has one entry per
// electrometer of the group. The runs share one allocation: a block holds one of these per sample
// and group.
struct FilteredSample
{
    explicit FilteredSample(int width = 0)
        : m_width(std::size_t(width < 0 ? 0 : width)), m_values(4 * m_width, 0.0)
    {
    }

    std::size_t width() const { return m_width; }
    double *weightedSum() { return m_values.data(); }
    const double *weightedSum() const { return m_values.data(); }
    double *weightSum() { return m_values.data() + m_width; }
    const double *weightSum() const { return m_values.data() + m_width; }
    // weightedSum minus the offset current times weightSum.
    double *correctedSum() { return m_values.data() + 2 * m_width; }
    const double *correctedSum() const { return m_values.data() + 2 * m_width; }
    // The centre sample's raw currents, NaN where the sample lacks them.
    double *rawCurrents() { return m_values.data() + 3 * m_width; }
    const double *rawCurrents() const { return m_values.data() + 3 * m_width; }

    bool valid = true;
    // The centre sample, and where its voltages of the group start in its values (-1: none).
    PackedRawRecordPointer record;
    int voltageIndex = -1;

private:
    std::size_t m_width = 0;
    std::vector<double> m_values;
};

// One averaging interval of a block. Indexes are -1 while unset.
struct Subblock
{
    RecordHeadPointer head;
    RecordDataPointer data;
    boost::posix_time::ptime beginTime;
    boost::posix_time::ptime endTime;
    // The main range [begin, end) in the block's samples.
    int begin = -1;
    int end = -1;
    // Per electrometer group, [first, second) in that group's filtered samples.
    std::vector<std::pair<int, int>> elmRange;
    bool done = false;
};

// One run of settled samples in one opmode. Shared between the open block, the pending blocks and
// the offset blocks of the processor.
struct NextDataBlock
{
    int opmode = -1;
    QString opmodeName;
    bool isOffset = false;
    // Local time minus UTC at the first sample.
    boost::posix_time::time_duration utcOffset{0, 0, 0};
    std::vector<PackedRawRecordPointer> samples;
    // Per sample, for each diagnostic source variable, where its value lies in the sample's
    // values (-1: none); looked up once per sample.
    std::vector<int> parameterIndexes;
    // Per electrometer group; a deque, so that a long block grows without moving its samples.
    std::vector<std::deque<FilteredSample>> filtered;
    // Per averaging period, in time order.
    std::vector<std::vector<Subblock>> subblocks;
    Subblock whole;
    // Per electrometer: sum and number of the non-NaN raw currents of the filtered samples.
    std::vector<double> sum;
    std::vector<int> count;
    // When the block closed, on the processor's clock.
    std::chrono::steady_clock::time_point closedAt;
};

using NextDataBlockPointer = std::shared_ptr<NextDataBlock>;

} // namespace Spectrometer
