#pragma once

// The data processor of Orvo instruments: filters the samples' currents, cuts the stream into
// opmode blocks, emits per-sample records, block and N-second averages, drops outliers when a
// block closes, and re-emits every average final once the offset measurement after it is known.

#include "measurement/dataproc/block_ends.h"
#include "measurement/dataproc/dataproc.h"
#include "measurement/dataproc/record_filter.h"
#include "measurement/dataproc/sample_record_pool.h"
#include "measurement/dataproc/spare_tables.h"
#include "toval/logger.h"
#include "toval/pack_file_job.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace Spectrometer {

class OldDataproc;

// One opmode block: its samples with their filter outputs and the averages made from them.
// Shared between the processor's lists and the script's record objects.
struct DataBlock
{
    // One average made from the block; begin and end index `samples`, end exclusive.
    struct Subblock
    {
        RecordHeadPointer head;
        // The data of the average's first emission.
        RecordDataPointer data;
        int begin = 0;
        int end = 0;
    };

    const OldDataproc *owner = nullptr; // not owned; the processor that made the block
    int opmode = -1;
    QString opmodeName;
    bool isOffset = false;
    // Local time minus UTC at the sample that opened the block; a block ends where it changes.
    boost::posix_time::time_duration utcOffset;
    // The samples that left the filter while the block was open, in order.
    std::vector<RawRecordPointer> samples;
    // The tables below are parallel to samples and sample-major: row m holds `width` values of
    // sample m, so that the passes at the end of the block read each sample's values in one run
    // instead of following a pointer per value.
    int width = 0;
    // The sample's currents; NaN where the validity bit is clear, the current is missing or NaN.
    // Once the block has closed, only the currents inside the outlier band are left.
    std::vector<double> currents;
    // Per sample: currents whose validity bit is set but whose value is NaN, each of which
    // counts as a discarded value. Once the block has closed, the outliers are counted too.
    std::vector<int> nanCurrents;
    // The filter's sums for each sample: every one came out of the record filter, so each is a
    // valid output.
    std::vector<double> weightedSums;
    std::vector<double> weightSums;
    // Parallel to samples: the uninterrupted filter run each sample left in. Samples of one run
    // shared the filter window; a flush (stream restart, unsettled sample) starts a new run.
    std::vector<int> filterRuns;
    // Per averaging period: index of the first sample of its current interval.
    std::vector<int> periodStarts;
    std::vector<Subblock> subblocks;
    // Per electrometer: sum and number of the samples' valid currents.
    std::vector<double> sum;
    std::vector<double> count;
    // Discarded samples, counted when the block closes.
    int outlierSamples = 0;
    // When the block started to wait for its final averages (PendingClock time).
    PendingClock::TimePoint pendingSince;
};

using DataBlockPointer = std::shared_ptr<DataBlock>;

// What the processor asks of the package's data-processing script. Both calls may throw an
// exception derived from std::exception; the processor logs it and goes on.
class DataprocScriptHooks
{
public:
    virtual ~DataprocScriptHooks() = default;

    // (Re)loads the script.
    virtual void load() = 0;
    // What load() reads from a disk, to read it as a file job: no function when it reads none.
    virtual Toval::PackFileRead scriptRead() const { return {}; }
    // As load(), with the text scriptRead() read.
    virtual void loadFrom(const Toval::PackFileText &script)
    {
        (void)script;
        load();
    }
    // Called just before each emission of an average; the subblock's data is the record about to
    // be emitted (its provisional flag tells a first from a final emission) and may be changed.
    virtual void callRecordHook(const DataBlockPointer &block,
                                const DataBlock::Subblock &subblock) = 0;
};

class OldDataproc final : public Dataproc
{
    Q_OBJECT

public:
    // Times the wait of finished blocks for the next offset block (PendingClock).
    using Clock = PendingClock::Clock;

    // ConfigurationError when the settings' filter has no usable weights.
    explicit OldDataproc(const DataprocSettings &settings, QObject *parent = nullptr);
    // Closes the open block and emits every pending average final, with the note flag.
    ~OldDataproc() override;

    void setClock(Clock clock);
    // The steady clock by default; it tells when samples come in, to find those read from a
    // backlog after the program stood still.
    void setArrivalClock(Clock clock);
    // Takes the script and loads it; a failed load is logged and leaves the hooks unused.
    void setScriptHooks(std::unique_ptr<DataprocScriptHooks> hooks);

    // Finalises, with the note flag and the offsets known now, every pending block that has
    // waited an hour or more. Runs on each sample and from a timer while blocks are pending.
    void finalizeOverdueBlocks();

    // The copy of the settings in use; the filter weights are normalised.
    const DataprocSettings &settings() const { return m_settings; }
    const RecordFilter<RawRecord> &recordFilter() const { return m_recordFilter; }
    // Offset current of electrometer i at t seconds from offsetReferenceTicks():
    // intercept[i] + slope[i]·t; variance[i] is that of one sample around the line.
    const std::vector<double> &offsetIntercept() const { return m_intercept; }
    const std::vector<double> &offsetSlope() const { return m_slope; }
    const std::vector<double> &offsetVariance() const { return m_variance; }
    std::int64_t offsetReferenceTicks() const { return m_offsetReferenceTicks; }
    bool offsetsKnown() const { return m_offsetsKnown; }
    int pendingBlockCount() const { return static_cast<int>(m_pendingBlocks.size()); }
    int offsetBlockCount() const { return static_cast<int>(m_offsetBlocks.size()); }

    // Ends the open block and finalises every pending average with the offsets known now and
    // the note flag: they reach the day files at the stop, not at the next start's offset block.
    void measurementStopped() override;

public slots:
    void pushRecord(Spectrometer::RawRecordPointer record) override;
    void pushEnd() override;
    void reloadScript() override;

private:
    // The same; `arrival`, when given, is the steady clock's reading taken as the sample came
    // in, which stands for now where neither clock is replaced.
    void finalizeOverdueBlocksAt(const PendingClock::TimePoint *arrival);

    // Running sums of the averages of the open block, added to sample by sample, so that an
    // average needs no pass over its samples and adds them in the same order as one would. Row 0
    // is the block's average, row 1 + a the current interval of averaging period a; every table
    // holds its rows one after another, so that a sample goes to all of them in one call.
    struct AverageSums
    {
        void resize(int rows, int width, int parameters);
        void reset(int row);

        int width = 0;
        int parameters = 0;
        int rows = 0;
        std::vector<double> paramSums;
        std::vector<double> paramCounts;
        std::vector<double> voltSums;
        std::vector<double> voltCounts;
        std::vector<double> weighted;
        std::vector<double> corrected;
        std::vector<double> weights;
    };

    // The tables of a block no one needs any longer, empty, kept for a later block.
    struct BlockStorage
    {
        std::vector<RawRecordPointer> samples;
        std::vector<double> currents;
        std::vector<int> nanCurrents;
        std::vector<double> weightedSums;
        std::vector<double> weightSums;
        std::vector<int> filterRuns;

        template <typename F> static void visit(DataBlock &block, BlockStorage &kept, F f)
        {
            f(block.samples, kept.samples);
            f(block.currents, kept.currents);
            f(block.nanCurrents, kept.nanCurrents);
            f(block.weightedSums, kept.weightedSums);
            f(block.weightSums, kept.weightSums);
            f(block.filterRuns, kept.filterRuns);
        }
    };

    void endStream();
    // utcOffset: local time minus UTC at the sample's time.
    void initBlock(const RawRecord &sample, const boost::posix_time::time_duration &utcOffset);
    void processSample(const RawRecordPointer &sample);
    void flushFilter();
    void filterSample(const RawRecordPointer &sample);
    // currents are the sample's filter values; without filter sums (nullptr) the record has
    // raw currents only.
    void emitSampleRecord(const RawRecord &sample, const double *currents,
                          const double *correctedSums, const double *weightSums);
    // The sample leaves the filter with m_filterValues and the sums in m_weightedSums,
    // m_correctedSums and m_weightSums.
    void addToBlock(const RawRecordPointer &sample);
    // a = -1 for the block average, else the averaging period's index.
    void makeAverage(const DataBlockPointer &block, int a);
    void finishBlock();
    void discardOutliers(DataBlock &block);
    void updateOffsetEstimates();
    void finalizePending(bool withNote);
    // Recomputes the block's corrected sums and emits each of its averages final.
    void finalizeBlock(const DataBlockPointer &block, bool withNote);
    void callRecordHook(const DataBlockPointer &block, const DataBlock::Subblock &subblock);
    // Loads the script, with the text given (read before) or reading it.
    void loadScript(const Toval::PackFileText *script = nullptr);
    // Offset time of a sample in seconds.
    double offsetTime(const RawRecord &sample) const;
    void logFailure(const std::exception &e);

    DataprocSettings m_settings;
    Log::Logger m_logger;
    int m_electrometerCount = 0;
    int m_parameterCount = 0;
    QVector<OpmodeInfo> m_opmodes;
    DataBlockPointer m_currentBlock;
    std::deque<DataBlockPointer> m_offsetBlocks;
    std::vector<DataBlockPointer> m_pendingBlocks;
    std::int64_t m_offsetReferenceTicks = 0;
    std::vector<double> m_intercept;
    std::vector<double> m_slope;
    std::vector<double> m_variance;
    bool m_offsetsKnown = false;
    RecordFilter<RawRecord> m_recordFilter;
    int m_filterRun = 0;
    // The filter's output for the sample that left it last; reused for every sample.
    std::vector<double> m_weightedSums;
    std::vector<double> m_correctedSums;
    std::vector<double> m_weightSums;
    // The filter values of an unsettled sample, which never enters the filter.
    std::vector<double> m_unsettledCurrents;
    AverageSums m_averageSums;
    // The voltages and diagnostics of the sample being added; NaN where it lacks them.
    std::vector<double> m_volts;
    std::vector<double> m_diagnostics;
    std::vector<boost::posix_time::ptime> m_nextBoundaries;
    BlockEnds m_blockEnds;
    // The end of the last block record made: the next one begins no earlier.
    boost::posix_time::ptime m_lastBlockEnd;
    // Per opmode: samples of its last block, the room reserved for its next one.
    std::vector<std::size_t> m_lastBlockSamples;
    SpareTables<BlockStorage> m_spareStorage;
    // The corrected sums of a block's samples while it is finalised.
    std::vector<double> m_finalRows;
    std::unique_ptr<DataprocScriptHooks> m_script;
    bool m_scriptLoaded = false;
    std::shared_ptr<RecordFlag> m_noteFlag;
    SampleRecordPool m_samplePool;
    bool m_shuttingDown = false;
    PendingClock m_pendingClock;
    PendingClock m_arrivalClock;
    QTimer m_overdueTimer;
};

} // namespace Spectrometer
