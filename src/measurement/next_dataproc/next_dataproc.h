#pragma once

// The data processor of Kelmar instruments: per-sample records, block and N-second averages of
// filtered currents with offset currents fitted through the offset blocks, first provisional and
// then final.

#include "measurement/dataproc/block_ends.h"
#include "measurement/dataproc/dataproc.h"
#include "measurement/runtime/kelmar_definition.h"
#include "measurement/next_dataproc/next_data_block.h"
#include "measurement/next_dataproc/next_dataproc_script.h"
#include "measurement/dataproc/record_filter.h"
#include "measurement/dataproc/sample_record_pool.h"
#include "measurement/dataproc/spare_tables.h"
#include "toval/logger.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QString>
#include <QTimer>
#include <QVariant>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace Spectrometer {

class VarStore;

// Lives on the processor's event-loop thread together with its script host; samples arrive
// through queued slots. Every average is emitted twice: provisional at once, final when the next
// offset block has closed (or after kMaxPendingAge, or at destruction, then carrying the note
// flag).
class NextDataproc final : public Dataproc
{
    Q_OBJECT

public:
    using Clock = PendingClock::Clock;
    // Local time minus UTC at a UTC time; may throw when the time cannot be converted.
    using UtcOffsetFunction =
        std::function<boost::posix_time::time_duration(const boost::posix_time::ptime &)>;

    // Longest wait of a closed block for the next offset block.
    static constexpr std::chrono::hours kMaxPendingAge = PendingClock::kMaxPendingAge;

    // ConfigurationError for a filter whose weights cannot be normalised, or for an electrometer
    // group that does not lie within the records' electrometers: every pass below relies on each
    // group's columns [first, first + size) being inside a record.
    NextDataproc(const DataprocSettings &settings, const KelmarDefinition &definition,
                 QObject *parent = nullptr);
    // Ends the stream and finalises every pending average with the note flag.
    ~NextDataproc() override;

    void setVarStore(std::shared_ptr<VarStore> store);
    // The steady clock by default; it measures how long closed blocks have waited.
    void setClock(Clock clock);
    // The steady clock by default; it tells when samples come in, to find those read from a
    // backlog after the program stood still.
    void setArrivalClock(Clock clock);
    // The platform's time zone rules by default.
    void setUtcOffsetFunction(UtcOffsetFunction function);

    // Finalises, with the offsets known now and the note flag, every pending block that has
    // waited kMaxPendingAge or longer. Runs on each sample and once a minute.
    void finaliseOverdueBlocks();

    const DataprocSettings &settings() const { return m_settings; }
    NextDataprocScript &script() { return m_script; }
    int pendingBlockCount() const { return int(m_pendingBlocks.size()); }

    // Ends the open block and finalises every pending average with the offsets known now and
    // the note flag: they reach the day files at the stop, not at the next start's offset block.
    void measurementStopped() override;

public slots:
    void pushPackedRecord(Spectrometer::PackedRawRecordPointer record) override;
    void pushEnd() override;
    void reloadScript() override;
    void storeVar(QString name, QVariant value);

private:
    // Loads the script, with the text given (read before) or reading it; a failure is logged.
    void loadScript(const Toval::PackFileText *script);
    struct OffsetEstimate
    {
        std::vector<double> intercept;
        std::vector<double> slope;
        std::vector<double> variance;
    };

    // Running sums of one average: per electrometer over the filtered rows of its group, and
    // Welford's running mean and spread per diagnostic variable over the samples.
    struct AverageSums
    {
        void reset(std::size_t electrometers, std::size_t parameters);
        // Rows [begin, end) of a group's table, in order, whose electrometers start at `first`.
        void addRows(const FilteredTable &table, int begin, int end, std::size_t first);
        // One sample's value of each diagnostic variable (NaN: none).
        void addParameters(const double *values);

        std::vector<double> cur;
        std::vector<double> weights;
        std::vector<double> rawcur;
        std::vector<double> rawCount;
        std::vector<double> volt;
        std::vector<double> voltCount;
        // A row of ones, added to voltCount as a row of values.
        std::vector<double> ones;
        std::vector<int> counts;
        std::vector<double> means;
        std::vector<double> m2s;
    };

    // Where the group and diagnostic variables of one sample lie in its values (-1: absent).
    struct SampleLayout
    {
        std::vector<int> rawCurrents;
        std::vector<int> voltages;
        std::vector<int> parameters;
    };

    // arrival: the steady clock's reading as the sample came in, null to read the arrival clock.
    void processSample(const PackedRawRecordPointer &record,
                       const PendingClock::TimePoint *arrival);
    // finaliseOverdueBlocks; arrival, when given, stands for now.
    void finaliseOverdueBlocksAt(const PendingClock::TimePoint *arrival);
    void computeLayout(const PackedRawRecord &record);
    void endStream();
    void emitSampleRecord(const PackedRawRecord &record);
    // Local time minus UTC at t; UTC (0) with the reason in *failure when it cannot be converted.
    boost::posix_time::time_duration utcOffsetAt(const boost::posix_time::ptime &t,
                                                 QString *failure) const;
    // offsetFailure: why the sample's time had no local form (logged), empty when it had one.
    void openBlock(const PackedRawRecord &record, const boost::posix_time::time_duration &utcOffset,
                   const QString &offsetFailure);
    void addSample(const PackedRawRecordPointer &record);
    void placeRawSample(int period, const boost::posix_time::ptime &t);
    // rawIndex and voltageIndex locate the group's values in the record (-1: absent); `values`
    // are the group's raw currents in the record (nullptr: none).
    void pushIntoFilter(int group, const PackedRawRecordPointer &record, const double *values,
                        int rawIndex, int voltageIndex);
    void placeFilteredSample(int group, int period, const boost::posix_time::ptime &t);
    int openSubblock(int period, const boost::posix_time::ptime &t);
    bool subblockComplete(const Subblock &subblock) const;
    void average(NextDataBlock &block, int period, int index);
    void flushFilters();
    void closeBlock();

    void dropOutsiders(NextDataBlock &block);
    void estimateOffsets();
    void fitGroup(int group);
    void finalisePending(bool withNote);
    void finaliseBlock(NextDataBlock &block, bool withNote);
    // sums and weights: the subblock's sums of corrected sums and of weights per electrometer.
    void finaliseSubblock(Subblock &subblock, const double *sums, const double *weights,
                          bool withNote);

    // Seconds from the offset reference to a time in microseconds since 1970
    // (FilteredTable::kNoTime: none); 0 without a reference or a time.
    double offsetFitTime(std::int64_t timeUs) const;
    // The corrected sums of one row of the group's table, written to `corrected`.
    void correct(const FilteredTable &table, int row, int group, double *corrected) const;
    void writeVarStore();
    void logScriptError(const QString &context, const NextDataprocScriptError &error);

    DataprocSettings m_settings;
    KelmarDefinition m_definition;
    Log::Logger m_logger;
    int m_electrometerCount = 0;
    int m_parameterCount = 0;
    QVector<OpmodeInfo> m_opmodes;
    std::shared_ptr<VarStore> m_varStore;
    NextDataBlockPointer m_currentBlock;
    BlockEnds m_blockEnds;
    // The instrument's interval before the first sample of the block in progress: the time a
    // block record that spans no time of its own begins before its sample.
    boost::posix_time::time_duration m_blockInterval{boost::posix_time::not_a_date_time};
    // The end of the last block record made: the next one begins no earlier.
    boost::posix_time::ptime m_lastBlockEnd;
    std::deque<NextDataBlockPointer> m_offsetBlocks;
    std::vector<NextDataBlockPointer> m_pendingBlocks;
    boost::posix_time::ptime m_offsetReference;
    // m_offsetReference in microseconds since 1970, or FilteredTable::kNoTime.
    std::int64_t m_offsetReferenceUs = FilteredTable::kNoTime;
    std::vector<OffsetEstimate> m_offsetEstimates;
    bool m_offsetsKnown = false;
    std::vector<RecordFilter<PackedRawRecord>> m_filters;
    NextDataprocScript m_script;
    std::shared_ptr<RecordFlag> m_noteFlag;
    SampleRecordPool m_samplePool;
    bool m_shuttingDown = false;

    // Per group, the first index of its raw-current and voltage variables in a sample, looked up
    // by variable id (-1 when the group has no such variable).
    std::vector<int> m_rawCurrentVariable;
    std::vector<int> m_voltageVariable;
    // As many NaNs and zeros as a record's longest vector, which records are filled from.
    std::vector<double> m_nanValues;
    std::vector<double> m_zeroValues;
    // The open block's average, added to as its rows and samples come, so that closing the
    // block needs no pass over them.
    AverageSums m_wholeSums;
    // Reused for every interval's average and every finalisation, so that neither allocates.
    AverageSums m_intervalSums;
    std::vector<double> m_finalSums;
    std::vector<double> m_finalWeights;
    // A group's corrected rows while a block is finalised.
    std::vector<double> m_finalCorrected;
    // Of the sample being processed, and the variable map it was computed from: a driver sends
    // every sample with the same layout, so it is rarely looked up again.
    SampleLayout m_layout;
    std::vector<PackedRawRecord::VariableRun> m_layoutKey;
    std::size_t m_layoutValueCount = 0;
    bool m_layoutValid = false;
    // Per group, the (raw current, voltage) indexes of the last pushes into its filter, a ring
    // in step with the filter's own, so that the filter's centre sample needs no look-up.
    std::vector<std::vector<std::pair<int, int>>> m_filterLayouts;
    std::vector<std::size_t> m_filterPushes;
    // Per opmode: samples of its last block, the room reserved for its next one.
    std::vector<std::size_t> m_lastBlockSamples;
    SpareTables<NextBlockStorage> m_spareStorage;

    PendingClock m_pendingClock;
    PendingClock m_arrivalClock;
    UtcOffsetFunction m_utcOffset;
    QTimer m_overdueTimer;
};

} // namespace Spectrometer
