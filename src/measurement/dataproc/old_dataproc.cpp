/*
 * Turns the stream of raw samples into filtered single-sample records, N-second averages and block
 * averages. pushRecord places each sample in a block, and filterSample passes it through the
 * record filter, emits its record and adds it to the open block, whose averages makeAverage first
 * emits as provisional. finishBlock discards outliers and queues the block. A finished offset
 * block renews the offset line, with which finalizeBlock recomputes and emits the queued averages
 * again. Blocks that wait too long, or are still queued when the measurement stops, are finalised
 * with a note flag. The filter must be flushed before a block is finished, because its output lags
 * behind its input.
 */
#include "measurement/dataproc/old_dataproc.h"

#include "measurement/dataproc/block_sums.h"
#include "toval/errors.h"
#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <utility>

namespace Spectrometer {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

// Period of the timer that looks for overdue blocks when no samples come; pushRecord makes the
// same check after each sample it processes.
constexpr int kOverdueCheckMs = 60'000;

const double kNaN = std::nan("");

// The driver keeps sample times on the board's interval and takes the computer's time only when
// the two differ by more than half a second: a break beyond the gap bound that also moved more
// than that beyond the board's interval is a step of the clock.
const time_duration kClockStepSlack = boost::posix_time::milliseconds(500);

// The board's own interval since the previous sample; not-a-date-time when it has none.
time_duration intervalOf(const RawRecord &sample)
{
    // NaN and infinite durations fail isfinite, so together with negative ones they count as
    // having no interval.
    if (!std::isfinite(sample.duration) || sample.duration < 0.0) {
        return time_duration(boost::posix_time::not_a_date_time);
    }
    // Rounded, not cut, because most decimal fractions of a second are not exact in binary; 0.1 s
    // gives 100000 microseconds.
    return boost::posix_time::microseconds(std::llround(sample.duration * 1e6));
}

// Local time minus UTC at t; 0 when the time has no local form.
time_duration utcOffsetOrZero(const ptime &t)
{
    try {
        return localUtcOffset(t);
    } catch (const std::runtime_error &) {
        return time_duration(0, 0, 0);
    }
}

using Vector = boost::numeric::ublas::vector<double>;

// `source` resized to `size`; missing entries are NaN.
void copySized(Vector &v, const Vector &source, int size)
{
    const int known = std::min(size, static_cast<int>(source.size()));
    // With false the old values are not carried over, which is enough because the two lines below
    // write every entry.
    v.resize(static_cast<std::size_t>(size), false);
    std::copy(source.begin(), source.begin() + known, v.begin());
    std::fill(v.begin() + known, v.end(), kNaN);
}

// Appends `source` resized to `size` to a row; missing entries are NaN.
void appendSized(std::vector<double> &table, const Vector &source, int size)
{
    const int known = std::min(size, static_cast<int>(source.size()));
    table.insert(table.end(), source.begin(), source.begin() + known);
    table.insert(table.end(), static_cast<std::size_t>(size - known), kNaN);
}

// Currents among the first `width` whose validity bit is set (NaN or not).
int countValidBits(const RawRecord &sample, int width)
{
    const int known = std::min({width, static_cast<int>(sample.currents.size()),
                                static_cast<int>(sample.currentValid.size())});
    // If every validity bit lies within the known part, the whole array can be counted at once.
    // With a width of 4 and 6 bits, known is at most 4 and the bits are tested singly, so that the
    // surplus ones stay out.
    if (known == sample.currentValid.size()) {
        return sample.currentValid.count(true);
    }
    int count = 0;
    for (int i = 0; i < known; ++i) {
        count += sample.currentValid.testBit(i) ? 1 : 0;
    }
    return count;
}

// A sample made on the driver's thread is seldom in this core's cache when it arrives: asking for
// its value arrays first lets their misses overlap with one another and with the time-zone
// look-up that comes before any value is read.
void prefetchRawSample(const RawRecord &sample)
{
    // Step of the prefetch in bytes, eight doubles. A prefetch is only a hint, so a differing
    // cache line size changes the speed and not the result.
    constexpr std::size_t kLine = 64;
    for (const Vector *values : {&sample.currents, &sample.electrometers, &sample.diagnostics}) {
        const char *at = reinterpret_cast<const char *>(values->data().begin());
        const std::size_t bytes = values->size() * sizeof(double);
        for (std::size_t offset = 0; offset < bytes; offset += kLine) {
            __builtin_prefetch(at + offset);
        }
    }
}

// A function of its own because the constructor's initialiser list needs the number twice, before
// its body runs. Missing metadata or a negative count gives 0, and the tables then have no
// columns.
int electrometerCountOf(const DataprocSettings &settings)
{
    return settings.recordMetadata ? std::max(0, settings.recordMetadata->totalElectrometers) : 0;
}

} // namespace

// Without metadata no opmodes are taken over, and pushRecord then drops samples as having an
// invalid opmode.
OldDataproc::OldDataproc(const DataprocSettings &settings, QObject *parent)
    : Dataproc(parent), m_settings(settings),
      m_logger(Log::rootLogger(), QStringLiteral("dataproc")),
      m_electrometerCount(electrometerCountOf(settings)),
      m_recordFilter(normalizedFilter(settings.filter), electrometerCountOf(settings)),
      m_blockEnds(kClockStepSlack),
      m_noteFlag(std::make_shared<RecordFlag>(unfinalizedOffsetsNoteText())), m_overdueTimer(this)
{
    if (m_settings.recordMetadata) {
        m_parameterCount = m_settings.recordMetadata->parameters.size();
        m_opmodes = m_settings.recordMetadata->opmodes;
    }
    m_intercept.assign(m_electrometerCount, 0.0);
    m_slope.assign(m_electrometerCount, 0.0);
    // Until updateOffsetEstimates has run, each variance is this setting, the same number that
    // makeAverage and finalizeBlock pass to forgetUnknownOffsetVariances beside m_variance.
    m_variance.assign(m_electrometerCount, m_settings.unknownOffsetVariance);
    m_weightedSums.assign(m_electrometerCount, 0.0);
    m_correctedSums.assign(m_electrometerCount, 0.0);
    m_weightSums.assign(m_electrometerCount, 0.0);

    LOG_TRACE() << "filter norm" << filterNorm(m_settings.filter);
    // From here on the settings hold the weights the filter works with; the trace above has to
    // come first to log the norm of those passed in.
    m_settings.filter = m_recordFilter.weights();
    // A default ptime is not-a-date-time, which addToBlock reads as a period that has not begun.
    m_nextBoundaries.assign(m_settings.averagingPeriods.size(), ptime());
    m_lastBlockSamples.assign(std::size_t(m_opmodes.size()), 0);

    // The timer is only prepared here. finishBlock starts it once a block is waiting, and it is
    // stopped again when none is.
    m_overdueTimer.setInterval(kOverdueCheckMs);
    connect(&m_overdueTimer, &QTimer::timeout, this, &OldDataproc::finalizeOverdueBlocks);
}

OldDataproc::~OldDataproc()
{
    // Set before endStream, because finishing an open offset block finalises the waiting blocks,
    // and they then get the note. The offsets are estimated before the last finalizePending, which
    // uses them. Failures are caught, since an exception that left a destructor would end the
    // program.
    m_shuttingDown = true;
    try {
        endStream();
        updateOffsetEstimates();
        finalizePending(true);
    } catch (const std::exception &e) {
        logFailure(e);
    }
    LOG_TRACE() << "destroyed";
}

void OldDataproc::setClock(Clock clock)
{
    // This clock stamps a block's pendingSince and tells how long it has waited. Once it is
    // replaced, finalizeOverdueBlocksAt no longer uses a sample's arrival in its place.
    m_pendingClock.setClock(std::move(clock));
}

void OldDataproc::setArrivalClock(Clock clock)
{
    m_arrivalClock.setClock(std::move(clock));
}

void OldDataproc::setScriptHooks(std::unique_ptr<DataprocScriptHooks> hooks)
{
    m_script = std::move(hooks);
    // loadScript returns at once when the new hooks are null, so the flag of the former script has
    // to be cleared here.
    m_scriptLoaded = false;
    loadScript();
}

void OldDataproc::pushRecord(Spectrometer::RawRecordPointer record)
{
    // A failure is logged and does not reach the caller; the steps taken before it stay done.
    try {
        if (!record) {
            return;
        }
        prefetchRawSample(*record);
        // Read once per sample: the overdue check after it takes the same reading, a sample's
        // processing (microseconds) from its own against an hour's wait.
        const PendingClock::TimePoint arrival = m_arrivalClock.now();
        // Every sample counts here, also one dropped below: its duration is measured from the
        // sample before it.
        m_blockEnds.arrive(arrival, record->time, intervalOf(*record), record->opmode);
        // The opmode indexes m_opmodes and m_lastBlockSamples in initBlock, so a value outside
        // their range must not get further than this.
        if (record->opmode < 0 || record->opmode >= m_opmodes.size()) {
            m_logger.log(
                Log::Level::Debug,
                QStringLiteral("Possible software bug: Encountered record with invalid opmode id"));
            return;
        }
        // A NaN duration leaves the distance to the sample before unknown, so the filter must not
        // mix the two. The flush brings out what the filter still holds and begins a new filter
        // run, while the block itself may go on.
        if (std::isnan(record->duration)) {
            flushFilter();
        }
        const time_duration offset = utcOffsetOrZero(record->time);
        const BlockEnds::Placement placement =
            m_blockEnds.place(record->time, record->opmode, offset, bool(m_currentBlock));
        if (placement.ended.isBreak()) {
            if (const QString message = placement.ended.message(); !message.isEmpty()) {
                m_logger.log(Log::Level::Info, message);
            }
        }
        if (placement.beginsBlock) {
            if (m_currentBlock) {
                // The flush still adds its outputs to m_currentBlock, so it must come before
                // finishBlock, and both before initBlock replaces the block and clears the sums.
                flushFilter();
                finishBlock();
            }
            initBlock(*record, offset);
        }
        processSample(record);
        finalizeOverdueBlocksAt(&arrival);
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

// Closes the open block but leaves finished blocks waiting for a later offset block, which
// measurementStopped does not.
void OldDataproc::pushEnd()
{
    try {
        endStream();
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

void OldDataproc::measurementStopped()
{
    try {
        // Finishing the open block comes first, since it puts that block on the pending list. Even
        // when it is an offset block and has just finalised the others, it is itself still waiting
        // here.
        endStream();
        if (m_pendingBlocks.empty()) {
            return;
        }
        m_logger.log(Log::Level::Info, blocksFinalisedAtStopText(m_pendingBlocks.size()));
        finalizePending(true);
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

void OldDataproc::reloadScript()
{
    m_logger.log(Log::Level::Info, QStringLiteral("Reloading dataproc script"));
    if (!m_script) {
        return;
    }
    Toval::PackFileRead read = m_script->scriptRead();
    // Without a read function there is nothing to hand to a file job, so load() fetches and runs
    // the script within this call.
    if (!read.read) {
        loadScript();
        return;
    }
    // Read as a file job: a package whose disk does not answer holds the read, never the
    // averages, which the script loaded before goes on with until the new one has been read.
    const QString lane = read.lane;
    Toval::postWatchedFileJob<Toval::PackFileText>(
        this, lane, std::move(read.read),
        [this](const Toval::PackFileText &script) { loadScript(&script); }, kScriptReadSilentMs,
        [this, lane](qint64 seconds, bool answered) {
            m_logger.log(answered ? Log::Level::Notice : Log::Level::Error,
                         scriptReadWaitText(lane, seconds, answered));
        });
}

void OldDataproc::finalizeOverdueBlocks()
{
    // A timer tick has no sample and so no arrival reading; null makes the check read the pending
    // clock.
    finalizeOverdueBlocksAt(nullptr);
}

void OldDataproc::finalizeOverdueBlocksAt(const PendingClock::TimePoint *arrival)
{
    try {
        if (m_pendingBlocks.empty()) {
            m_overdueTimer.stop();
            return;
        }
        // The arrival reading can stand for the pending clock only while both are the default
        // clock; a replaced one may count from another origin.
        const PendingClock::TimePoint now =
            arrival && !m_pendingClock.isReplaced() && !m_arrivalClock.isReplaced()
                ? *arrival
                : m_pendingClock.now();
        const auto isOverdue = [now](const DataBlockPointer &block) {
            return PendingClock::isOverdue(block->pendingSince, now);
        };
        // The usual outcome after a sample: leaving here saves building the two lists.
        if (std::none_of(m_pendingBlocks.begin(), m_pendingBlocks.end(), isOverdue)) {
            return;
        }
        std::vector<DataBlockPointer> waiting;
        std::vector<DataBlockPointer> overdue;
        for (const DataBlockPointer &block : m_pendingBlocks) {
            (isOverdue(block) ? overdue : waiting).push_back(block);
        }
        // Taken off the list first, so that a failure while emitting cannot emit them twice.
        m_pendingBlocks = std::move(waiting);
        for (const DataBlockPointer &block : overdue) {
            // Finalised with the offset line as it stands, so the records carry the note.
            finalizeBlock(block, true);
        }
        // The storage is handed over only after the whole list has been emitted. An offset block
        // may still be held by m_offsetBlocks, so this pointer need not be the last one to it.
        for (DataBlockPointer &block : overdue) {
            m_spareStorage.keepFromLast(std::move(block));
        }
        if (m_pendingBlocks.empty()) {
            m_overdueTimer.stop();
        }
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

void OldDataproc::endStream()
{
    LOG_TRACE() << "stream break";
    // BlockEnds is told of the break even when no block is open; calling this again after that has
    // no further effect on blocks.
    m_blockEnds.endStream();
    if (m_currentBlock) {
        flushFilter();
        finishBlock();
    }
}

// Expects a valid opmode and the block before already finished, because it replaces m_currentBlock
// and clears the running sums of all averages.
void OldDataproc::initBlock(const RawRecord &sample, const time_duration &utcOffset)
{
    LOG_TRACE() << "init block";
    auto block = std::make_shared<DataBlock>();
    const OpmodeInfo &info = m_opmodes.at(sample.opmode);
    block->owner = this;
    block->opmode = sample.opmode;
    block->opmodeName = info.name;
    block->isOffset = info.isOffset;
    // The offset of the first sample stands for the whole block: makeAverage writes it for the
    // begin and the end of each average.
    block->utcOffset = utcOffset;
    block->width = m_electrometerCount;
    block->periodStarts.assign(m_settings.averagingPeriods.size(), 0);
    // Room for as many samples as the last block of this opmode had, so that the tables are
    // not copied while they grow.
    const std::size_t expected = m_lastBlockSamples[std::size_t(sample.opmode)];
    m_spareStorage.giveTo(*block, expected);
    block->samples.reserve(expected);
    for (std::vector<double> *table :
         {&block->currents, &block->weightedSums, &block->weightSums}) {
        // The tables are flat, one row of m_electrometerCount values per sample, so the row of
        // sample m begins at m times that width.
        table->reserve(expected * std::size_t(m_electrometerCount));
    }
    block->nanCurrents.reserve(expected);
    block->filterRuns.reserve(expected);
    block->sum.assign(m_electrometerCount, 0.0);
    block->count.assign(m_electrometerCount, 0.0);
    m_currentBlock = std::move(block);
    // The N-second periods start anew with each block, counted from the first sample that
    // addToBlock gets.
    std::fill(m_nextBoundaries.begin(), m_nextBoundaries.end(), ptime());
    // Row 0 sums the whole block and row 1 + a the running interval of averaging period a;
    // addToBlock and makeAverage rely on this layout.
    m_averageSums.resize(1 + static_cast<int>(m_settings.averagingPeriods.size()),
                         m_electrometerCount, m_parameterCount);
}

void OldDataproc::processSample(const RawRecordPointer &sample)
{
    if (sample->hasSettled) {
        filterSample(sample);
        return;
    }
    // An unsettled sample is emitted without offset-corrected currents and does not enter the
    // block. Flushing first keeps the records in the order of the samples and keeps the filter
    // from reaching across it.
    flushFilter();
    filterValues(*sample, m_electrometerCount, m_unsettledCurrents);
    emitSampleRecord(*sample, m_unsettledCurrents.data(), nullptr, nullptr);
}

void OldDataproc::flushFilter()
{
    // Each null push moves the window on by one place, so the outputs still waiting for later
    // samples come out through filterSample.
    while (m_recordFilter.filled() != 0) {
        filterSample(nullptr);
    }
    // The number goes up even when the filter was empty. discardOutliers only compares it for
    // equality, to keep windows from reaching over a flush.
    ++m_filterRun;
}

void OldDataproc::filterSample(const RawRecordPointer &sample)
{
    // The output belongs to the sample at the window's centre and not to the one just pushed: with
    // a centre of 2, pushing sample 12 gives the output for sample 10.
    m_recordFilter.push(sample);
    const RawRecordPointer &current = m_recordFilter.current();
    // No sample stands at the centre yet, as at the start of a run.
    if (!current) {
        return;
    }
    const FilterOutput &output = m_recordFilter.output();
    std::copy(output.weightedSum.begin(), output.weightedSum.end(), m_weightedSums.begin());
    std::copy(output.weightSum.begin(), output.weightSum.end(), m_weightSums.begin());
    if (m_offsetsKnown) {
        subtractOffsets(m_correctedSums.data(), m_weightedSums.data(), m_weightSums.data(),
                        m_intercept.data(), m_slope.data(), offsetTime(*current),
                        m_electrometerCount);
    } else {
        // Before the first offset estimate the corrected sums equal the uncorrected ones, and
        // emitSampleRecord marks the record as offsetsUnknown.
        m_correctedSums = m_weightedSums;
    }
    emitSampleRecord(*current, m_recordFilter.currentValues().data(), m_correctedSums.data(),
                     m_weightSums.data());
    // Comes after the emission, so an average that this sample closes is emitted after the
    // sample's own record.
    addToBlock(current);
}

// currents must hold m_electrometerCount values. Null weightSums mark a sample that did not pass
// the filter; its cur and curvar become NaN and correctedSums is not used.
void OldDataproc::emitSampleRecord(const RawRecord &sample, const double *currents,
                                   const double *correctedSums, const double *weightSums)
{
    FullRecordPointer record = m_samplePool.make(sample.time, m_settings.rawVariant, sample.opmode);
    RecordData *data = record->data.get();
    copySized(data->volt, sample.electrometers, m_electrometerCount);
    copySized(data->params, sample.diagnostics, m_parameterCount);
    data->rawcur.resize(static_cast<std::size_t>(m_electrometerCount), false);
    std::copy(currents, currents + m_electrometerCount, data->rawcur.begin());
    if (weightSums) {
        data->cur.resize(static_cast<std::size_t>(m_electrometerCount), false);
        data->curvar.resize(static_cast<std::size_t>(m_electrometerCount), false);
        weightedMeans(data->cur.data().begin(), data->curvar.data().begin(), correctedSums,
                      m_variance.data(), weightSums, m_settings.filterWeightLimit,
                      m_electrometerCount);
    } else {
        fillVector(data->cur, m_electrometerCount, kNaN);
        fillVector(data->curvar, m_electrometerCount, kNaN);
    }
    // Here the flag tells of an unsettled sample and not of a second emission to come:
    // finalizeBlock goes over the averages only.
    data->provisional = !sample.hasSettled;
    data->offsetsUnknown = !m_offsetsKnown || m_offsetBlocks.empty();
    emit newFullRecord(record);
}

void OldDataproc::addToBlock(const RawRecordPointer &sample)
{
    const DataBlockPointer &block = m_currentBlock;
    if (!block) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Possible software bug: sample without an open block."));
        return;
    }
    const ptime t = sample->time;
    for (std::size_t a = 0; a < m_settings.averagingPeriods.size(); ++a) {
        const time_duration period = m_settings.averagingPeriods[a];
        // A special or non-positive period has no boundary to move to, and zero would be a divisor
        // below.
        if (period.is_special() || period.total_microseconds() <= 0) {
            continue;
        }
        ptime &boundary = m_nextBoundaries[a];
        // The comparison below is strict, so a sample on the boundary still belongs to the old
        // interval: with 10 s begun at 0 s, the sample at 10.0 s is taken in and the one at 10.1 s
        // closes the interval.
        if (boundary.is_not_a_date_time()) {
            boundary = t + period;
        } else if (t > boundary) {
            // Runs before the sample is stored and before the period's start and sums are reset,
            // so the average covers exactly the samples before t.
            makeAverage(block, static_cast<int>(a));
            // Jump straight past t: a gap in the samples must not cost one step per period.
            const std::int64_t periodUs = period.total_microseconds();
            // Rounded up to whole periods: with a period of 10 s, a boundary at 10 s and t at 34
            // s, it is 24 s behind, which makes 3 periods and a new boundary at 40 s. It is then
            // never before t.
            const std::int64_t behindUs = (t - boundary).total_microseconds();
            boundary +=
                boost::posix_time::microseconds(((behindUs + periodUs - 1) / periodUs) * periodUs);
            block->periodStarts[a] = static_cast<int>(block->samples.size());
            m_averageSums.reset(1 + static_cast<int>(a));
        }
    }
    const int width = m_electrometerCount;
    const double *currents = m_recordFilter.currentValues().data();
    block->samples.push_back(sample);
    block->currents.insert(block->currents.end(), currents, currents + width);
    block->weightedSums.insert(block->weightedSums.end(), m_weightedSums.begin(),
                               m_weightedSums.end());
    block->weightSums.insert(block->weightSums.end(), m_weightSums.begin(), m_weightSums.end());
    m_volts.clear();
    appendSized(m_volts, sample->electrometers, width);
    m_diagnostics.clear();
    appendSized(m_diagnostics, sample->diagnostics, m_parameterCount);
    AverageSums &sums = m_averageSums;
    // Parameters and voltages keep a count per entry beside the sum, since one that a sample lacks
    // is NaN there and makeAverage divides by the count.
    addKnownToRows(sums.paramSums.data(), sums.paramCounts.data(), sums.rows, m_diagnostics.data(),
                   m_parameterCount);
    addKnownToRows(sums.voltSums.data(), sums.voltCounts.data(), sums.rows, m_volts.data(), width);
    addToRows(sums.weighted.data(), sums.rows, m_weightedSums.data(), width);
    addToRows(sums.corrected.data(), sums.rows, m_correctedSums.data(), width);
    addToRows(sums.weights.data(), sums.rows, m_weightSums.data(), width);
    block->filterRuns.push_back(m_filterRun);
    int numbers = 0;
    for (int i = 0; i < width; ++i) {
        // These sums take the unfiltered currents; discardOutliers gets its first mean from them.
        const double x = currents[i];
        if (!std::isnan(x)) {
            block->sum[i] += x;
            block->count[i] += 1.0;
            ++numbers;
        }
    }
    // Currents marked valid that are no number: 8 valid bits and 6 numbers give 2. discardOutliers
    // adds the currents it discards.
    block->nanCurrents.push_back(countValidBits(*sample, width) - numbers);
}

// Emits the provisional average for period a, or for the whole block when a is -1, and stores it
// as a subblock from which finalizeBlock makes the final one. It reads the running sums, so it
// must run before they are reset for the next interval or block.
void OldDataproc::makeAverage(const DataBlockPointer &block, int a)
{
    // finishBlock counts over periodVariants and addToBlock over averagingPeriods, so the index is
    // checked against both.
    if (a < -1 || a >= static_cast<int>(m_settings.periodVariants.size()) ||
        a >= static_cast<int>(m_settings.averagingPeriods.size())) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Software bug: invalid averaging type requested"));
        return;
    }
    if (!block || block->samples.empty()) {
        m_logger.log(
            Log::Level::Debug,
            QStringLiteral("Possible software bug: no raw records for an averaged record."));
        return;
    }
    const int begin = a < 0 ? 0 : block->periodStarts[a];
    const int end = static_cast<int>(block->samples.size());
    if (end <= begin) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Possible software bug: subblock.end <= subblock.begin."));
        return;
    }

    auto head = std::make_shared<RecordHead>();
    head->variant = a < 0 ? m_settings.blockVariant : m_settings.periodVariants[a];
    head->opmode = block->opmode;
    head->beginUtcOffset = block->utcOffset;
    head->endUtcOffset = block->utcOffset;
    // An average begins at the time of the sample before its first one: samples 10 to 19 span from
    // the time of sample 9 to that of sample 19. The first sample of a block has none before it
    // and gives its own time.
    head->beginTime = block->samples[std::max(begin - 1, 0)]->time;
    head->endTime = block->samples[end - 1]->time;
    if (head->beginTime >= head->endTime) {
        // Samples that span no time (one sample, or one time stamp): from the block's start they
        // span the board's interval of its first sample, or the board's interval as last
        // measured where that sample has none; later in the block the sample before already
        // stood at the end, so there is no time left for them.
        time_duration interval = intervalOf(*block->samples.front());
        if (interval.is_special()) {
            interval = m_blockEnds.interval();
        }
        head->beginTime =
            begin == 0 ? spannedBegin(head->endTime, interval, m_lastBlockEnd) : ptime();
        if (head->beginTime.is_special()) {
            m_logger.log(Log::Level::Debug,
                         QStringLiteral("Samples without an interval span no time: no average "
                                        "of them"));
            return;
        }
    }

    if (a >= 0 && m_settings.skipSingleSampleAverages) {
        const std::int64_t n = end - begin;
        // This also keeps n - 1 below from being zero. Block averages skip the whole test and are
        // made even from one sample.
        if (n <= 1) {
            return;
        }
        const std::int64_t spanUs = (head->endTime - head->beginTime).total_microseconds();
        const std::int64_t meanIntervalUs = spanUs / (n - 1);
        const std::int64_t periodUs = m_settings.averagingPeriods[a].total_microseconds();
        // A tenth of one sample interval of slack: timing jitter of the first and last sample
        // and the truncated mean shorten a complete interval by far less, while one missing
        // sample shortens it by a whole interval. Kept small because gaps inside the interval
        // also inflate the mean interval.
        const std::int64_t toleranceUs = meanIntervalUs / 10;
        // For a block that ends early: 6 samples 1 s apart from its start span 5 s, the mean
        // interval is 1 s, and 6 s plus 0.1 s falls short of a 10 s period, so no average is made.
        if (meanIntervalUs * n + toleranceUs < periodUs) {
            LOG_TRACE() << "record duration:" << meanIntervalUs / 1000.0
                        << "required:" << periodUs / 1000.0 << "numrecs:" << n;
            return;
        }
    }

    // The sums over [begin, end) were added up as the samples came.
    const AverageSums &sums = m_averageSums;
    const int width = m_electrometerCount;
    const int parameters = m_parameterCount;
    // Same layout as in initBlock: the block is row 0 and period 2, for example, is row 3.
    const std::size_t row = std::size_t(a < 0 ? 0 : 1 + a);
    const double *paramSums = sums.paramSums.data() + row * std::size_t(parameters);
    const double *paramCounts = sums.paramCounts.data() + row * std::size_t(parameters);
    const double *voltSums = sums.voltSums.data() + row * std::size_t(width);
    const double *voltCounts = sums.voltCounts.data() + row * std::size_t(width);
    const double *weighted = sums.weighted.data() + row * std::size_t(width);
    const double *corrected = sums.corrected.data() + row * std::size_t(width);
    const double *weights = sums.weights.data() + row * std::size_t(width);

    auto data = std::make_shared<RecordData>();
    data->provisional = true;
    data->offsetsUnknown = !m_offsetsKnown || m_offsetBlocks.empty();
    data->params.resize(static_cast<std::size_t>(parameters), false);
    for (int j = 0; j < parameters; ++j) {
        data->params(j) = paramCounts[j] > 0.0 ? paramSums[j] / paramCounts[j] : kNaN;
    }
    data->volt.resize(static_cast<std::size_t>(width), false);
    data->rawcur.resize(static_cast<std::size_t>(width), false);
    data->cur.resize(static_cast<std::size_t>(width), false);
    data->curvar.resize(static_cast<std::size_t>(width), false);
    for (int i = 0; i < width; ++i) {
        data->volt(i) = voltCounts[i] > 0.0 ? voltSums[i] / voltCounts[i] : kNaN;
        // The variance of one unit of weight is divided by the summed weight, so longer averages
        // get smaller variances. Without any weight the values are NaN, which also avoids a
        // division by zero.
        if (weights[i] > 0.0) {
            data->rawcur(i) = weighted[i] / weights[i];
            data->cur(i) = corrected[i] / weights[i];
            data->curvar(i) = m_variance[i] / weights[i];
        } else {
            data->rawcur(i) = kNaN;
            data->cur(i) = kNaN;
            data->curvar(i) = kNaN;
        }
    }
    forgetUnknownOffsetVariances(data->curvar.data().begin(), m_variance.data(),
                                 m_settings.unknownOffsetVariance, width);

    DataBlock::Subblock subblock;
    subblock.head = head;
    // The subblock shares this data with the record emitted below, so what the hook changes shows
    // in that record and in the copy that finalizeBlock starts from.
    subblock.data = data;
    subblock.begin = begin;
    subblock.end = end;
    block->subblocks.push_back(subblock);
    callRecordHook(block, subblock);

    // Only the whole block moves this time. finishBlock asks for it last, so the block's period
    // averages are still held against the end of the block before.
    if (a < 0) {
        m_lastBlockEnd = head->endTime;
    }
    auto record = std::make_shared<FullRecord>();
    record->head = std::move(head);
    record->data = std::move(data);
    emit newFullRecord(record);
}

void OldDataproc::AverageSums::resize(int rowCount, int rowWidth, int parameterCount)
{
    // Sets the layout and zeroes every row; reset afterwards clears a single row and leaves the
    // others running.
    rows = rowCount;
    width = rowWidth;
    parameters = parameterCount;
    for (std::vector<double> *sums : {&voltSums, &voltCounts, &weighted, &corrected, &weights}) {
        sums->assign(std::size_t(rows) * std::size_t(width), 0.0);
    }
    paramSums.assign(std::size_t(rows) * std::size_t(parameters), 0.0);
    paramCounts.assign(std::size_t(rows) * std::size_t(parameters), 0.0);
}

void OldDataproc::AverageSums::reset(int row)
{
    for (std::vector<double> *sums : {&voltSums, &voltCounts, &weighted, &corrected, &weights}) {
        std::fill_n(sums->begin() + std::ptrdiff_t(row) * width, width, 0.0);
    }
    std::fill_n(paramSums.begin() + std::ptrdiff_t(row) * parameters, parameters, 0.0);
    std::fill_n(paramCounts.begin() + std::ptrdiff_t(row) * parameters, parameters, 0.0);
}

void OldDataproc::finishBlock()
{
    LOG_TRACE() << "finish block";
    // Taken off the member before anything is emitted, so that whatever the emissions set off
    // finds no open block.
    const DataBlockPointer block = std::move(m_currentBlock);
    m_currentBlock.reset();
    if (!block || block->samples.empty()) {
        return;
    }
    m_lastBlockSamples[std::size_t(block->opmode)] = block->samples.size();
    // Closes the interval each period still has open; with skipSingleSampleAverages set,
    // makeAverage drops those that are too short.
    for (std::size_t a = 0; a < m_settings.periodVariants.size(); ++a) {
        makeAverage(block, static_cast<int>(a));
    }
    makeAverage(block, -1);
    // Comes after the averages above, so the provisional records still include outliers, and
    // before the offset estimate and the final averages, which both read the table of sums it
    // corrects.
    discardOutliers(*block);
    if (block->isOffset) {
        // The estimate must take in this block before the waiting ones are finalised with it. The
        // note is left out unless the processor is shutting down.
        m_offsetBlocks.push_back(block);
        updateOffsetEstimates();
        finalizePending(m_shuttingDown);
    }
    // An offset block joins the list only after the others were finalised, so it waits for the
    // next one itself: of offset, sample and offset block, finishing the last finalises the first
    // two.
    block->pendingSince = m_pendingClock.now();
    m_pendingBlocks.push_back(block);
    // Starting a running timer would begin its interval anew and put off the check.
    if (!m_overdueTimer.isActive()) {
        m_overdueTimer.start();
    }
}

// Drops currents further than dropThreshold standard deviations from the block's mean for their
// electrometer, then sums anew the filter windows that held one. It changes the block's currents,
// NaN counts and filter sums in place, so it is to run once per block.
void OldDataproc::discardOutliers(DataBlock &block)
{
    const int samples = static_cast<int>(block.samples.size());
    const int width = block.width;
    const double k = m_settings.dropThreshold;
    const auto rowOf = [width](std::vector<double> &table, int m) {
        return table.data() + std::size_t(m) * width;
    };

    // Band per electrometer; the variance in two passes, so that it cannot come out negative.
    // The passes run sample by sample with a sum per electrometer, in the order of the samples.
    std::vector<double> mean(width, 0.0);
    for (int i = 0; i < width; ++i) {
        if (block.count[i] > 0.0) {
            mean[i] = block.sum[i] / block.count[i];
        }
    }
    // The second pass also corrects the mean, so that equal values give a spread of exactly 0.
    std::vector<double> deviation(width, 0.0);
    for (int m = 0; m < samples; ++m) {
        addDeviations(deviation.data(), rowOf(block.currents, m), mean.data(), width);
    }
    for (int i = 0; i < width; ++i) {
        if (block.count[i] > 0.0) {
            mean[i] += deviation[i] / block.count[i];
        }
    }
    std::vector<double> squares(width, 0.0);
    for (int m = 0; m < samples; ++m) {
        addSquaredDeviations(squares.data(), rowOf(block.currents, m), mean.data(), width);
    }
    std::vector<double> low(width, kNaN);
    std::vector<double> high(width, kNaN);
    std::vector<char> keepAll(width, 0);
    for (int i = 0; i < width; ++i) {
        const double count = block.count[i];
        if (count <= 0.0) {
            continue;
        }
        const double sd = std::sqrt(std::max(0.0, squares[i] / count));
        // Without a spread there is nothing to measure a distance by.
        if (count < 2.0 || !(sd > 0.0)) {
            // With a spread of 0 the strict comparisons below would drop every value, even one
            // equal to the mean.
            keepAll[i] = 1;
        }
        // Nine values of 1 and one of 11 have the mean 2, the squares 90 and an sd of 3; with k =
        // 2.5 the band is -5.5 to 9.5 and the 11 goes. The band is not worked out again without
        // it.
        low[i] = mean[i] - k * sd;
        high[i] = mean[i] + k * sd;
    }

    // From here on the block's currents are those that stay (NaN for the others), and its NaN
    // counts count every current that was discarded.
    std::vector<int> outsideBand(samples, 0);
    for (int m = 0; m < samples; ++m) {
        double *x = rowOf(block.currents, m);
        int outside = 0;
        for (int i = 0; i < width; ++i) {
            const bool out =
                !std::isnan(x[i]) && !(keepAll[i] || (x[i] > low[i] && x[i] < high[i]));
            x[i] = out ? kNaN : x[i];
            outside += out ? 1 : 0;
        }
        block.nanCurrents[m] += outside;
        outsideBand[m] = outside;
    }

    const auto &weights = m_recordFilter.weights();
    const int length = m_recordFilter.length();
    const int centre = m_recordFilter.centre();
    std::int64_t dropped = 0;
    // A loop of its own, since a window also reaches rows after m, which must all have been sorted
    // out by then.
    for (int m = 0; m < samples; ++m) {
        // The record filter's own window for the output at m: weight q went with the sample
        // pushed q pushes before the newest one, m + centre.
        const auto inWindow = [&](int j) {
            return j >= 0 && j < samples && block.filterRuns[j] == block.filterRuns[m];
        };
        bool changed = false;
        for (int q = 0; q < length; ++q) {
            // With a length of 5 and a centre of 2, the window of m = 10 runs from sample 12 at q
            // = 0 down to sample 8 at q = 4.
            const int j = m + centre - q;
            if (inWindow(j)) {
                dropped += block.nanCurrents[j];
                changed = changed || outsideBand[j] > 0;
            }
        }
        // Without a current outside the band the window holds the values the filter summed,
        // in the filter's order, so the filter's sums stand to the bit.
        if (!changed) {
            continue;
        }
        double *weightedSums = rowOf(block.weightedSums, m);
        double *weightSums = rowOf(block.weightSums, m);
        // addWeighted adds to what is there, so both rows start from zero; subtracting the
        // discarded share instead would leave rounding errors.
        std::fill(weightedSums, weightedSums + width, 0.0);
        std::fill(weightSums, weightSums + width, 0.0);
        for (int q = 0; q < length; ++q) {
            const int j = m + centre - q;
            if (inWindow(j)) {
                addWeighted(weightedSums, weightSums, rowOf(block.currents, j), weights(q), width);
            }
        }
    }
    // A discarded current is counted in each window that holds it, so the total is divided by the
    // window length: 5 of 5 makes 1. At the end of a run fewer windows hold it, and the division
    // rounds down.
    block.outlierSamples = static_cast<int>(dropped / length);
    if (block.outlierSamples >= 1) {
        m_logger.log(Log::Level::Debug, QStringLiteral("Discarded %1 of %2 samples")
                                            .arg(block.outlierSamples)
                                            .arg(static_cast<qint64>(width) * samples));
    }
}

void OldDataproc::updateOffsetEstimates()
{
    LOG_TRACE() << "update offset estimates";
    // Keeps the three newest offset blocks; the spare storage gets the older ones.
    while (m_offsetBlocks.size() > 3) {
        DataBlockPointer oldest = std::move(m_offsetBlocks.front());
        m_offsetBlocks.pop_front();
        m_spareStorage.keepFromLast(std::move(oldest));
    }
    if (m_offsetBlocks.empty()) {
        m_logger.log(Log::Level::Debug, QStringLiteral("Possible software bug: No offset blocks."));
    }
    // Offset times count from the last sample of the newest offset block, so the intercept is the
    // offset at that moment. It must be set before the offsetTime calls below.
    m_offsetReferenceTicks = 0;
    if (!m_offsetBlocks.empty() && !m_offsetBlocks.back()->samples.empty()) {
        m_offsetReferenceTicks = m_offsetBlocks.back()->samples.back()->tickCount;
    }

    // Each point: its block and its sample there.
    std::vector<std::pair<const DataBlock *, int>> samples;
    std::size_t fitStart = 0;
    for (const DataBlockPointer &block : m_offsetBlocks) {
        if (m_offsetBlocks.size() == 3 && block == m_offsetBlocks.front()) {
            // Of three blocks the oldest stays out of the fit but its points are still passed on
            // to the residual variance. With 100, 120 and 110 samples, the fit uses points 100 to
            // 329.
            fitStart = block->samples.size();
        }
        for (int m = 0; m < static_cast<int>(block->samples.size()); ++m) {
            samples.emplace_back(block.get(), m);
        }
    }
    const std::size_t total = samples.size();
    std::vector<double> t(total);
    for (std::size_t s = 0; s < total; ++s) {
        // The times are the same for all electrometers and are therefore worked out once.
        t[s] = offsetTime(*samples[s].first->samples[samples[s].second]);
    }

    // One array serves all electrometers in turn, so the loop below must set every field of each
    // point.
    std::vector<OffsetPoint> points(total);
    for (int i = 0; i < m_electrometerCount; ++i) {
        for (std::size_t s = 0; s < total; ++s) {
            const DataBlock &block = *samples[s].first;
            // Place in the flat table: sample 5 of a block 8 wide and electrometer 3 give 43.
            const std::size_t at = std::size_t(samples[s].second) * block.width + i;
            const double weight = block.weightSums[at];
            OffsetPoint &p = points[s];
            p.x = t[s];
            p.inFit = s >= fitStart;
            if (weight > m_settings.filterWeightLimit) {
                // The uncorrected mean is fitted, since it is the offset that is sought. Points
                // with too little weight become NaN with weight 0.
                p.y = block.weightedSums[at] / weight;
                p.w = weight;
            } else {
                p.y = kNaN;
                p.w = 0.0;
            }
        }
        const OffsetLine line = fitOffsetLine(points);
        if (line.fitted) {
            m_intercept[i] = line.intercept;
            m_slope[i] = line.slope;
        }
        m_variance[i] = offsetResidualVariance(points, m_intercept[i], m_slope[i],
                                               m_settings.unknownOffsetVariance);
    }
    m_offsetsKnown = true;
}

void OldDataproc::finalizePending(bool withNote)
{
    std::vector<DataBlockPointer> blocks = std::move(m_pendingBlocks);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before the
    // emissions, which then find no block waiting.
    m_pendingBlocks.clear();
    for (const DataBlockPointer &block : blocks) {
        finalizeBlock(block, withNote);
    }
    for (DataBlockPointer &block : blocks) {
        m_spareStorage.keepFromLast(std::move(block));
    }
    // finishBlock starts the timer again with the next block that waits.
    m_overdueTimer.stop();
}

// Recomputes the averages of the block from its stored filter sums, by now without outliers, using
// the present offset line and variances, and emits each as final. The provisional running sums are
// not used.
void OldDataproc::finalizeBlock(const DataBlockPointer &block, bool withNote)
{
    // Every sample's corrected sums once, then each average's samples added a run at a time, in
    // order, as a pass over the average would add them.
    const int width = block->width;
    const std::vector<DataBlock::Subblock> &subblocks = block->subblocks;
    std::vector<double> corrected(subblocks.size() * std::size_t(width), 0.0);
    std::vector<double> weights(subblocks.size() * std::size_t(width), 0.0);
    const int samples = static_cast<int>(block->samples.size());
    if (width > 0) {
        // A run of samples at a time, so that their corrected sums are still in the cache when
        // the averages that hold them add them.
        constexpr int kRunSamples = 64;
        // Taken from the member for the time being, so that nothing the emissions set off can
        // write into it while it is read.
        std::vector<double> rows;
        rows.swap(m_finalRows);
        rows.resize(std::size_t(kRunSamples) * std::size_t(width));
        for (int first = 0; first < samples; first += kRunSamples) {
            const int last = std::min(first + kRunSamples, samples);
            for (int m = first; m < last; ++m) {
                const std::size_t at = std::size_t(m) * width;
                subtractOffsets(rows.data() + std::size_t(m - first) * width,
                                block->weightedSums.data() + at, block->weightSums.data() + at,
                                m_intercept.data(), m_slope.data(), offsetTime(*block->samples[m]),
                                width);
            }
            for (std::size_t s = 0; s < subblocks.size(); ++s) {
                // The part of the average within this run: samples 50 to 149 give 14 in the first
                // run of 64, 64 in the second and 22 in the third.
                const int begin = std::max(subblocks[s].begin, first);
                const int end = std::min(subblocks[s].end, last);
                if (end <= begin) {
                    continue;
                }
                // rows holds only the present run and is indexed from its first sample, whereas
                // weightSums is indexed from the block's.
                addKnownWeightedRows(corrected.data() + s * width, weights.data() + s * width,
                                     rows.data() + std::size_t(begin - first) * width,
                                     block->weightSums.data() + std::size_t(begin) * width,
                                     end - begin, width);
            }
        }
        // Gives the buffer back with its capacity, so the next block need not allocate it; this
        // happens before the first emission below.
        rows.swap(m_finalRows);
    }
    for (std::size_t s = 0; s < subblocks.size(); ++s) {
        const DataBlock::Subblock &first = subblocks[s];
        // Parameters, voltages and rawcur stay as first emitted, with the changes the script made
        // then; cur and curvar are computed anew.
        auto data = std::make_shared<RecordData>(*first.data);
        data->provisional = false;
        // The destructor estimates the offsets even when there is no offset block, which sets
        // m_offsetsKnown; the test for an empty list keeps such records marked.
        data->offsetsUnknown = !m_offsetsKnown || m_offsetBlocks.empty();
        data->cur.resize(static_cast<std::size_t>(width), false);
        data->curvar.resize(static_cast<std::size_t>(width), false);
        weightedMeans(data->cur.data().begin(), data->curvar.data().begin(),
                      corrected.data() + s * width, m_variance.data(), weights.data() + s * width,
                      m_settings.filterWeightLimit, width);
        forgetUnknownOffsetVariances(data->curvar.data().begin(), m_variance.data(),
                                     m_settings.unknownOffsetVariance, width);
        DataBlock::Subblock finalSubblock = first;
        finalSubblock.data = data;
        callRecordHook(block, finalSubblock);
        // Added after the hook, so the script does not see the note for this emission.
        if (withNote) {
            data->flags.push_back(m_noteFlag);
        }
        auto record = std::make_shared<FullRecord>();
        // Both emissions share one head object, so times, opmode and variant are the same in the
        // final record.
        record->head = first.head;
        record->data = std::move(data);
        emit updatedFullRecord(record);
    }
}

void OldDataproc::callRecordHook(const DataBlockPointer &block, const DataBlock::Subblock &subblock)
{
    if (!m_script || !m_scriptLoaded) {
        return;
    }
    // A failing hook costs only a warning: the caller goes on and still emits the record.
    try {
        m_script->callRecordHook(block, subblock);
    } catch (const std::exception &e) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Dataproc script error: %1").arg(Toval::errorText(e)));
    }
}

void OldDataproc::loadScript(const Toval::PackFileText *script)
{
    if (!m_script) {
        return;
    }
    // Cleared first, so that after a failed load callRecordHook leaves the script alone until a
    // later load succeeds.
    m_scriptLoaded = false;
    try {
        // With a text that has already been read only loadFrom is needed; null lets the script
        // fetch its own file.
        if (script) {
            m_script->loadFrom(*script);
        } else {
            m_script->load();
        }
        m_scriptLoaded = true;
    } catch (const std::exception &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Dataproc script error: %1").arg(Toval::errorText(e)));
    }
}

double OldDataproc::offsetTime(const RawRecord &sample) const
{
    // The ticks are subtracted before the conversion to double, so large counts lose no digits. At
    // a tickFrequency of 1000000, a sample 2500000 ticks after the reference gives 2.5.
    return static_cast<double>(sample.tickCount - m_offsetReferenceTicks) /
           m_settings.tickFrequency;
}

void OldDataproc::logFailure(const std::exception &e)
{
    // Reports an exception caught at an entry point; the processor stays in use for the next call.
    m_logger.log(Log::Level::Error,
                 QStringLiteral("Data processing failed: %1").arg(Toval::errorText(e)));
}

} // namespace Spectrometer

#include "moc_old_dataproc.cpp"
