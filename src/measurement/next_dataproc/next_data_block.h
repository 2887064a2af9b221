#pragma once

// The working state of the Kelmar data processor: one opmode block with its filtered samples and
// its averaging intervals, kept until its averages are final.

#include "measurement/dataproc/dataproc.h"
#include "records/records.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QString>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace Spectrometer {

// The filter outputs of one electrometer group over a block, sample-major: row k holds the
// group's `width` values of the k-th sample that left the group's filter, so that the passes
// over a block read each sample's values in one run. Every row came out of the filter, so each
// is a valid output.
struct FilteredTable
{
    // A row time for a centre sample without a time.
    static constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

    int width = 0;
    std::vector<double> weightedSums;
    std::vector<double> weightSums;
    // weightedSums minus the offset current times weightSums.
    std::vector<double> correctedSums;
    // The centre sample's raw currents, NaN where the sample lacks them. Once the block has
    // closed and dropped outliers, only the currents inside the outlier band are left.
    std::vector<double> rawCurrents;
    // The centre sample's voltages of the group, 0 in rows whose sample has none.
    std::vector<double> voltages;
    // Per row: whether the centre sample has the group's voltages.
    std::vector<char> hasVoltages;
    // Per row: the centre sample's time in microseconds since 1970, or kNoTime.
    std::vector<std::int64_t> timesUs;

    int rows() const { return int(timesUs.size()); }
    // Start of row k of one of the tables above.
    static double *row(std::vector<double> &table, int width, int k)
    {
        return table.data() + std::size_t(k) * std::size_t(width);
    }
    static const double *row(const std::vector<double> &table, int width, int k)
    {
        return table.data() + std::size_t(k) * std::size_t(width);
    }
    // No rows; the room taken stays.
    void clear()
    {
        for (std::vector<double> *table :
             {&weightedSums, &weightSums, &correctedSums, &rawCurrents, &voltages}) {
            table->clear();
        }
        hasVoltages.clear();
        timesUs.clear();
    }
    void reserve(std::size_t rows)
    {
        for (std::vector<double> *table :
             {&weightedSums, &weightSums, &correctedSums, &rawCurrents, &voltages}) {
            table->reserve(rows * std::size_t(width));
        }
        hasVoltages.reserve(rows);
        timesUs.reserve(rows);
    }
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
    // Per electrometer group, [first, second) in that group's filtered rows.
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
    // Local time minus UTC at the first sample; a block ends where it changes.
    boost::posix_time::time_duration utcOffset{0, 0, 0};
    std::vector<PackedRawRecordPointer> samples;
    // Per sample, sample-major, the value of each diagnostic source variable (NaN where the
    // sample lacks it).
    std::vector<double> parameters;
    // Per electrometer group.
    std::vector<FilteredTable> filtered;
    // Per averaging period, in time order.
    std::vector<std::vector<Subblock>> subblocks;
    Subblock whole;
    // Per electrometer: sum and number of the non-NaN raw currents of the filtered samples.
    std::vector<double> sum;
    std::vector<int> count;
    // When the block closed, on the processor's clock.
    PendingClock::TimePoint closedAt;
};

using NextDataBlockPointer = std::shared_ptr<NextDataBlock>;

// A group's kept tables stay one per group, each emptied.
inline void emptyKeepingRoom(std::vector<FilteredTable> &tables)
{
    for (FilteredTable &table : tables) {
        table.clear();
    }
}

// The tables of a block no one needs any longer, empty, kept for a later block.
struct NextBlockStorage
{
    std::vector<PackedRawRecordPointer> samples;
    std::vector<double> parameters;
    std::vector<FilteredTable> filtered;

    template <typename F> static void visit(NextDataBlock &block, NextBlockStorage &kept, F f)
    {
        f(block.samples, kept.samples);
        f(block.parameters, kept.parameters);
        f(block.filtered, kept.filtered);
    }
};

} // namespace Spectrometer
