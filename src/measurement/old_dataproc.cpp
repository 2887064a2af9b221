/*
 * Turns a stream of raw electrometer records into filtered, offset-corrected currents and
 * averages, grouped into blocks of one opmode. pushRecord runs settled samples through the record
 * filter; the delayed sample that comes out is emitted and stored in the current block, from which
 * provisional averages are made. Finished blocks wait in m_pendingBlocks until the next offset
 * block refits the offset line of the electrometers, or until they are overdue or the object is
 * destroyed. Their averages are then recomputed and sent through updatedFullRecord. The filter
 * must be flushed before a block is closed, because the flushed samples still belong to it.
 */
#include "measurement/old_dataproc.h"

#include "toval/errors.h"
#include "toval/time_text.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QDebug>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace Spectrometer {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

namespace {

// Developer traces, off unless enabled with QT_LOGGING_RULES="tessaro.dataproc.debug=true".
Q_LOGGING_CATEGORY(lcDataproc, "tessaro.dataproc", QtInfoMsg)

constexpr int kOverdueCheckMs = 60'000;

const double kNaN = std::nan("");

void trace(int line, const QString &text)
{
    // qCDebug skips the whole stream expression while the category is disabled, so the formatting
    // here costs nothing then; the text argument has already been built by the caller.
    qCDebug(lcDataproc).noquote()
        << QStringLiteral("old_dataproc.cpp:%1").arg(line).leftJustified(32) + QLatin1Char(':') +
               text;
}

// Local time minus UTC at t; 0 when the time has no local form.
time_duration utcOffsetOrZero(const ptime &t)
{
    // Only std::runtime_error is turned into a zero offset. Another exception leaves initBlock
    // before m_currentBlock is set, so the next record tries to open a block again.
    try {
        return localUtcOffset(t);
    } catch (const std::runtime_error &) {
        return time_duration(0, 0, 0);
    }
}

// Current i of the sample when its validity bit is set and it is a number.
bool validCurrent(const RawRecord &sample, int i, double &x)
{
    // The currents and the validity bits may differ in length, so both are checked before either
    // is indexed. A NaN is still written to x although the result is false; callers may use x only
    // after true.
    if (i >= static_cast<int>(sample.currents.size()) || i >= sample.currentValid.size() ||
        !sample.currentValid.testBit(i)) {
        return false;
    }
    x = sample.currents(i);
    return !std::isnan(x);
}

boost::numeric::ublas::vector<double> nanVector(int size)
{
    return boost::numeric::ublas::scalar_vector<double>(static_cast<std::size_t>(size), kNaN);
}

// `source` resized to `size`; missing entries are NaN.
boost::numeric::ublas::vector<double> sized(const boost::numeric::ublas::vector<double> &source,
                                            int size)
{
    if (static_cast<int>(source.size()) == size) {
        return source;
    }
    boost::numeric::ublas::vector<double> result = nanVector(size);
    // A longer source is cut: five values with size 3 keep the first three, while two values with
    // size 3 get NaN as the third.
    const int known = std::min(size, static_cast<int>(source.size()));
    for (int i = 0; i < known; ++i) {
        result(i) = source(i);
    }
    return result;
}

int electrometerCountOf(const DataprocSettings &settings)
{
    // A missing or negative count becomes 0, so the vectors sized from it are empty. The
    // constructor calls this twice because members are initialised in their declaration order, and
    // m_recordFilter should not depend on m_electrometerCount being set first.
    return settings.recordMetadata ? std::max(0, settings.recordMetadata->totalElectrometers) : 0;
}

} // namespace

OldDataproc::OldDataproc(const DataprocSettings &settings, QObject *parent)
    : Dataproc(parent), m_settings(settings),
      m_logger(Log::rootLogger(), QStringLiteral("dataproc")),
      m_electrometerCount(electrometerCountOf(settings)),
      m_recordFilter(normalizedFilter(settings.filter), electrometerCountOf(settings)),
      m_noteFlag(std::make_shared<RecordFlag>(unfinalizedOffsetsNoteText())),
      m_overdueTimer(this)
{
    if (m_settings.recordMetadata) {
        m_parameterCount = m_settings.recordMetadata->parameters.size();
        m_opmodes = m_settings.recordMetadata->opmodes;
    }
    // Intercept and slope start at 0 but are not applied to samples until updateOffsetEstimates
    // sets m_offsetsKnown; until then the variance is the configured one for an unknown offset.
    m_intercept.assign(m_electrometerCount, 0.0);
    m_slope.assign(m_electrometerCount, 0.0);
    m_variance.assign(m_electrometerCount, m_settings.unknownOffsetVariance);

    // The norm has to be taken here, because the configured filter is overwritten below with the
    // weights that the record filter really uses.
    const double norm = filterNorm(m_settings.filter);
    trace(__LINE__, QStringLiteral("filter norm %1").arg(norm));
    m_settings.filter = m_recordFilter.weights();
    m_nextBoundaries.assign(m_settings.averagingPeriods.size(), ptime());

    m_overdueTimer.setInterval(kOverdueCheckMs);
    connect(&m_overdueTimer, &QTimer::timeout, this, &OldDataproc::finalizeOverdueBlocks);
}

// The order matters: endStream moves the open block to the pending list, then the offsets are
// refitted, then everything pending is finalized. m_shuttingDown is set first so that every block
// finalized from here on carries the note flag. Exceptions are caught because one leaving a
// destructor would terminate the program.
OldDataproc::~OldDataproc()
{
    m_shuttingDown = true;
    try {
        endStream();
        updateOffsetEstimates();
        finalizePending();
    } catch (const std::exception &e) {
        logFailure(e);
    }
    trace(__LINE__, QStringLiteral("destroyed"));
}

void OldDataproc::setClock(Clock clock)
{
    m_pendingClock.setClock(std::move(clock));
}

void OldDataproc::setScriptHooks(std::unique_ptr<DataprocScriptHooks> hooks)
{
    m_script = std::move(hooks);
    m_scriptLoaded = false;
    loadScript();
}

// Checks the record, opens or changes the block as the opmode demands, and hands the sample to
// processSample. The opmode is validated first because initBlock uses it as an index into
// m_opmodes. A std::exception is logged here and does not reach the sender, so the next record is
// processed as usual.
void OldDataproc::pushRecord(Spectrometer::RawRecordPointer record)
{
    try {
        if (!record) {
            return;
        }
        if (record->opmode < 0 || record->opmode >= m_opmodes.size()) {
            m_logger.log(
                7,
                QStringLiteral("Possible software bug: Encountered record with invalid opmode id"));
            return;
        }
        // A NaN duration separates this sample from the ones before it: emptying the filter first
        // keeps any filter window from spanning both. The block itself stays open.
        if (std::isnan(record->duration)) {
            flushFilter();
        }
        if (!m_currentBlock) {
            initBlock(*record);
        } else if (m_currentBlock->opmode != record->opmode) {
            // Flushing first lets the samples still inside the filter reach the old block. After
            // finishBlock there is no open block, and addToBlock would log and drop them.
            flushFilter();
            finishBlock();
            initBlock(*record);
        }
        processSample(record);
        finalizeOverdueBlocks();
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

void OldDataproc::pushEnd()
{
    try {
        endStream();
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

void OldDataproc::reloadScript()
{
    m_logger.log(6, QStringLiteral("Reloading dataproc script"));
    loadScript();
}

// Finalizes blocks that have waited too long for a newer offset measurement, using the offset line
// known now and adding the note flag. It runs after each accepted record and also from the timer,
// which covers periods without records. The timer is stopped once nothing is pending.
void OldDataproc::finalizeOverdueBlocks()
{
    try {
        if (m_pendingBlocks.empty()) {
            m_overdueTimer.stop();
            return;
        }
        const auto isOverdue = [this](const DataBlockPointer &block) {
            return m_pendingClock.isOverdue(block->pendingSince);
        };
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
            finalizeBlock(block, true);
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
    trace(__LINE__, QStringLiteral("stream break"));
    if (m_currentBlock) {
        flushFilter();
        finishBlock();
    }
}

void OldDataproc::initBlock(const RawRecord &sample)
{
    trace(__LINE__, QStringLiteral("init block"));
    auto block = std::make_shared<DataBlock>();
    const OpmodeInfo &info = m_opmodes.at(sample.opmode);
    block->owner = this;
    block->opmode = sample.opmode;
    block->opmodeName = info.name;
    block->isOffset = info.isOffset;
    // The offset is fixed when the block opens and goes into the begin and end of each of its
    // averages, so a daylight saving change within the block does not alter it.
    block->utcOffset = utcOffsetOrZero(sample.time);
    block->periodStarts.assign(m_settings.averagingPeriods.size(), 0);
    block->sum.assign(m_electrometerCount, 0.0);
    block->count.assign(m_electrometerCount, 0.0);
    m_currentBlock = std::move(block);
    // A default ptime is not_a_date_time, which tells addToBlock to start the averaging periods
    // afresh at the first sample of the new block.
    std::fill(m_nextBoundaries.begin(), m_nextBoundaries.end(), ptime());
}

void OldDataproc::processSample(const RawRecordPointer &sample)
{
    if (sample->hasSettled) {
        filterSample(sample);
        return;
    }
    // An unsettled sample is emitted at once with NaN currents and never enters the filter or the
    // block. The flush comes first, so that earlier samples are emitted before it and no window
    // reaches across it.
    flushFilter();
    FilterOutput none;
    none.valid = false;
    emitSampleRecord(*sample, none, m_variance);
}

// Pushes null samples until no real one is left in the filter; each push can release a delayed
// sample through filterSample.
void OldDataproc::flushFilter()
{
    while (m_recordFilter.filled() != 0) {
        filterSample(nullptr);
    }
    // The run number changes only after the flush, because addToBlock stamps the released samples
    // with it and they belong to the old run. discardOutliers relies on this to keep windows from
    // crossing a flush.
    ++m_filterRun;
}

// The sample that gets a result is the one at the filter's current position, not the one just
// pushed, so output lags the input. While that position is empty, nothing is emitted. The record
// of the sample goes out before addToBlock, hence before any average which that sample closes.
void OldDataproc::filterSample(const RawRecordPointer &sample)
{
    m_recordFilter.push(sample);
    const RawRecordPointer &current = m_recordFilter.current();
    if (!current) {
        return;
    }
    FilterOutput output = m_recordFilter.output();
    if (m_offsetsKnown) {
        const double t = offsetTime(*current);
        for (int i = 0; i < m_electrometerCount; ++i) {
            // The offset is subtracted from the sum in proportion to the weight, so that dividing
            // by the weight later gives current minus offset. With weighted sum 6, weight 0.5 and
            // offset 2 the corrected sum is 5, and 5 / 0.5 = 10 equals 12 - 2. One offset, taken
            // at the current sample's time, serves the whole window.
            output.correctedSum(i) =
                output.weightedSum(i) - output.weightSum(i) * (m_intercept[i] + m_slope[i] * t);
        }
    } else {
        output.correctedSum = output.weightedSum;
    }
    emitSampleRecord(*current, output, m_variance);
    addToBlock(current, std::move(output));
}

void OldDataproc::emitSampleRecord(const RawRecord &sample, const FilterOutput &output,
                                   const std::vector<double> &variances)
{
    auto head = sampleRecordHead(sample.time, m_settings.rawVariant, sample.opmode);

    auto data = std::make_shared<RecordData>();
    data->volt = sized(sample.electrometers, m_electrometerCount);
    data->params = sized(sample.diagnostics, m_parameterCount);
    data->rawcur = nanVector(m_electrometerCount);
    data->cur = nanVector(m_electrometerCount);
    data->curvar = nanVector(m_electrometerCount);
    for (int i = 0; i < m_electrometerCount; ++i) {
        double x = 0.0;
        if (validCurrent(sample, i, x)) {
            data->rawcur(i) = x;
        }
    }
    if (output.valid) {
        for (int i = 0; i < m_electrometerCount; ++i) {
            const double w = output.weightSum(i);
            // Too little weight leaves the NaN in place instead of dividing by a value near 0. The
            // variance scales inversely with the weight: variance 4 at weight 0.5 gives 8.
            if (w > m_settings.filterWeightLimit) {
                data->cur(i) = output.correctedSum(i) / w;
                data->curvar(i) = variances[i] / w;
            }
        }
    }
    data->provisional = !sample.hasSettled;

    auto record = std::make_shared<FullRecord>();
    record->head = std::move(head);
    record->data = std::move(data);
    emit newFullRecord(record);
}

// Closes each averaging period that the sample has passed, then stores the sample. That order
// makes the sample the first of the next period. samples, filtered and filterRuns grow together
// and must stay equal in length, since one index addresses all three.
void OldDataproc::addToBlock(const RawRecordPointer &sample, FilterOutput output)
{
    const DataBlockPointer block = m_currentBlock;
    if (!block) {
        m_logger.log(7, QStringLiteral("Possible software bug: sample without an open block."));
        return;
    }
    const ptime t = sample->time;
    for (std::size_t a = 0; a < m_settings.averagingPeriods.size(); ++a) {
        const time_duration period = m_settings.averagingPeriods[a];
        if (period.is_special() || period.total_microseconds() <= 0) {
            continue;
        }
        ptime &boundary = m_nextBoundaries[a];
        if (boundary.is_not_a_date_time()) {
            // The periods are counted from the first sample of the block, not from round clock
            // times. A sample exactly on the boundary still belongs to the running period.
            boundary = t + period;
        } else if (t > boundary) {
            makeAverage(block, static_cast<int>(a));
            // Jump straight past t: a gap in the samples must not cost one step per period.
            const std::int64_t periodUs = period.total_microseconds();
            // The division rounds up. With a 10 s period, a boundary at 10 s and a sample at 34 s,
            // the lag is 24 s, which rounds up to 3 periods, and the boundary moves to 40 s.
            const std::int64_t behindUs = (t - boundary).total_microseconds();
            boundary +=
                boost::posix_time::microseconds(((behindUs + periodUs - 1) / periodUs) * periodUs);
            block->periodStarts[a] = static_cast<int>(block->samples.size());
        }
    }
    block->samples.push_back(sample);
    block->filtered.push_back(std::move(output));
    block->filterRuns.push_back(m_filterRun);
    for (int i = 0; i < m_electrometerCount; ++i) {
        double x = 0.0;
        if (validCurrent(*sample, i, x)) {
            block->sum[i] += x;
            block->count[i] += 1.0;
        }
    }
}

// Builds one provisional average, for averaging period a or, with a = -1, for the whole block. The
// range runs from the start of the period to the last stored sample. The result is kept as a
// subblock, so that finalizeBlock can recompute it over the same range.
void OldDataproc::makeAverage(const DataBlockPointer &block, int a)
{
    if (a < -1 || a >= static_cast<int>(m_settings.periodVariants.size()) ||
        a >= static_cast<int>(m_settings.averagingPeriods.size())) {
        m_logger.log(7, QStringLiteral("Software bug: invalid averaging type requested"));
        return;
    }
    if (!block || block->samples.empty()) {
        m_logger.log(
            7, QStringLiteral("Possible software bug: no raw records for an averaged record."));
        return;
    }
    const int begin = a < 0 ? 0 : block->periodStarts[a];
    const int end = static_cast<int>(block->samples.size());
    if (end <= begin) {
        m_logger.log(7, QStringLiteral("Possible software bug: subblock.end <= subblock.begin."));
        return;
    }

    auto head = std::make_shared<RecordHead>();
    head->variant = a < 0 ? m_settings.blockVariant : m_settings.periodVariants[a];
    head->opmode = block->opmode;
    head->beginUtcOffset = block->utcOffset;
    head->endUtcOffset = block->utcOffset;
    // The time of the preceding sample is used so that successive averages join: with begin 5 this
    // is the time of sample 4, which ended the previous average. At begin 0 there is no earlier
    // sample, so the first one's own time is taken.
    head->beginTime = block->samples[std::max(begin - 1, 0)]->time;
    head->endTime = block->samples[end - 1]->time;

    if (a >= 0 && m_settings.skipSingleSampleAverages) {
        const std::int64_t n = end - begin;
        // This return also keeps the division by n - 1 below from dividing by zero. A range
        // rejected here or by the duration test leaves no subblock, so no final record follows for
        // it either.
        if (n <= 1) {
            return;
        }
        const std::int64_t spanUs = (head->endTime - head->beginTime).total_microseconds();
        const std::int64_t meanIntervalUs = spanUs / (n - 1);
        const std::int64_t periodUs = m_settings.averagingPeriods[a].total_microseconds();
        if (meanIntervalUs * n < periodUs) {
            trace(__LINE__, QStringLiteral("record duration: %1 required: %2 numrecs: %3")
                                .arg(meanIntervalUs / 1000.0)
                                .arg(periodUs / 1000.0)
                                .arg(n));
            return;
        }
    }

    auto data = std::make_shared<RecordData>();
    data->provisional = true;
    data->params = boost::numeric::ublas::zero_vector<double>(m_parameterCount);
    for (int j = 0; j < m_parameterCount; ++j) {
        double sum = 0.0;
        int count = 0;
        for (int m = begin; m < end; ++m) {
            const auto &values = block->samples[m]->diagnostics;
            // Short vectors and NaN values are left out of both sum and count, so one missing
            // reading does not spoil the mean; only a parameter without any reading becomes NaN.
            if (j < static_cast<int>(values.size()) && !std::isnan(values(j))) {
                sum += values(j);
                ++count;
            }
        }
        data->params(j) = count > 0 ? sum / count : kNaN;
    }
    data->volt = boost::numeric::ublas::zero_vector<double>(m_electrometerCount);
    data->rawcur = boost::numeric::ublas::zero_vector<double>(m_electrometerCount);
    data->cur = boost::numeric::ublas::zero_vector<double>(m_electrometerCount);
    data->curvar = boost::numeric::ublas::zero_vector<double>(m_electrometerCount);
    for (int i = 0; i < m_electrometerCount; ++i) {
        double voltSum = 0.0;
        int voltCount = 0;
        double weighted = 0.0;
        double corrected = 0.0;
        double weights = 0.0;
        for (int m = begin; m < end; ++m) {
            const auto &volts = block->samples[m]->electrometers;
            if (i < static_cast<int>(volts.size()) && !std::isnan(volts(i))) {
                voltSum += volts(i);
                ++voltCount;
            }
            const FilterOutput &output = block->filtered[m];
            if (output.valid) {
                weighted += output.weightedSum(i);
                corrected += output.correctedSum(i);
                weights += output.weightSum(i);
            }
        }
        data->volt(i) = voltCount > 0 ? voltSum / voltCount : kNaN;
        // Sums are divided by the total weight, so samples count by their weight. Corrected sums 6
        // and 2 with weights 1 and 0.5 give 8 / 1.5 = 5.33, not the plain mean 5 of the quotients
        // 6 and 4.
        if (weights > 0.0) {
            data->rawcur(i) = weighted / weights;
            data->cur(i) = corrected / weights;
            data->curvar(i) = m_variance[i] / weights;
        } else {
            data->rawcur(i) = kNaN;
            data->cur(i) = kNaN;
            data->curvar(i) = kNaN;
        }
    }

    DataBlock::Subblock subblock;
    subblock.head = head;
    subblock.data = data;
    subblock.begin = begin;
    subblock.end = end;
    block->subblocks.push_back(subblock);
    callRecordHook(block, subblock);

    auto record = std::make_shared<FullRecord>();
    record->head = std::move(head);
    record->data = std::move(data);
    emit newFullRecord(record);
}

// Emits the remaining period averages and the block average, then removes outliers, so these
// provisional averages still contain them and only the final ones do not. An offset block refits
// the offsets and finalizes the blocks queued before it. Data lying between two offset blocks is
// thus corrected with knowledge of both.
void OldDataproc::finishBlock()
{
    trace(__LINE__, QStringLiteral("finish block"));
    const DataBlockPointer block = std::move(m_currentBlock);
    m_currentBlock.reset();
    // A block that saw only unsettled samples has nothing stored and ends here without an average.
    if (!block || block->samples.empty()) {
        return;
    }
    for (std::size_t a = 0; a < m_settings.periodVariants.size(); ++a) {
        makeAverage(block, static_cast<int>(a));
    }
    makeAverage(block, -1);
    discardOutliers(*block);
    if (block->isOffset) {
        m_offsetBlocks.push_back(block);
        updateOffsetEstimates();
        finalizePending();
    }
    // The block is queued only after finalizePending, so an offset block too waits for the next
    // offset measurement. finalizePending has also stopped the timer, hence the restart below.
    block->pendingSince = m_pendingClock.now();
    m_pendingBlocks.push_back(block);
    if (!m_overdueTimer.isActive()) {
        m_overdueTimer.start();
    }
}

// Finds for each electrometer a band of k standard deviations around the block mean, then rebuilds
// the filter sums from the raw currents inside it. Dividing by the reduced weight sum makes up for
// left-out samples. correctedSum is not touched and stays outdated until finalizeBlock recomputes
// it.
void OldDataproc::discardOutliers(DataBlock &block)
{
    const int samples = static_cast<int>(block.samples.size());
    const int width = m_electrometerCount;
    const double k = m_settings.dropThreshold;

    // Band per electrometer; the variance in two passes, so that it cannot come out negative.
    std::vector<double> low(width, kNaN);
    std::vector<double> high(width, kNaN);
    std::vector<char> keepAll(width, 0);
    for (int i = 0; i < width; ++i) {
        const double count = block.count[i];
        if (count <= 0.0) {
            continue;
        }
        // The second pass also corrects the mean, so that equal values give a spread of exactly 0.
        double mean = block.sum[i] / count;
        double deviation = 0.0;
        for (const RawRecordPointer &sample : block.samples) {
            double x = 0.0;
            if (validCurrent(*sample, i, x)) {
                deviation += x - mean;
            }
        }
        mean += deviation / count;
        double squares = 0.0;
        for (const RawRecordPointer &sample : block.samples) {
            double x = 0.0;
            if (validCurrent(*sample, i, x)) {
                squares += (x - mean) * (x - mean);
            }
        }
        const double sd = std::sqrt(std::max(0.0, squares / count));
        // Without a spread there is nothing to measure a distance by.
        if (count < 2.0 || !(sd > 0.0)) {
            // The band test below uses strict comparisons, so with zero spread low equals high and
            // every sample would be dropped without this flag.
            keepAll[i] = 1;
        }
        // Currents 1, 2 and 3 have mean 2 and spread sqrt(2 / 3) = 0.816; with k = 2 the band runs
        // from 0.37 to 3.63 and keeps all three.
        low[i] = mean - k * sd;
        high[i] = mean + k * sd;
    }

    const auto &weights = m_recordFilter.weights();
    const int length = m_recordFilter.length();
    const int centre = m_recordFilter.centre();
    std::int64_t dropped = 0;
    for (int m = 0; m < samples; ++m) {
        FilterOutput &output = block.filtered[m];
        if (!output.valid) {
            continue;
        }
        for (int i = 0; i < width; ++i) {
            output.weightedSum(i) = 0.0;
            output.weightSum(i) = 0.0;
        }
        // The record filter's own window for the output at m: weight q went with the sample
        // pushed q pushes before the newest one, m + centre.
        for (int q = 0; q < length; ++q) {
            // With length 5 and centre 2 the output at m = 10 uses samples 12 down to 8 for q = 0
            // to 4. Indices outside the block or in another filter run are skipped, as those
            // samples were never in the filter together.
            const int j = m + centre - q;
            if (j < 0 || j >= samples || block.filterRuns[j] != block.filterRuns[m]) {
                continue;
            }
            const double w = weights(q);
            const RawRecord &sample = *block.samples[j];
            for (int i = 0; i < width; ++i) {
                if (i >= sample.currentValid.size() || !sample.currentValid.testBit(i) ||
                    i >= static_cast<int>(sample.currents.size())) {
                    continue;
                }
                const double x = sample.currents(i);
                if (!std::isnan(x) && (keepAll[i] || (x > low[i] && x < high[i]))) {
                    output.weightedSum(i) += x * w;
                    output.weightSum(i) += w;
                } else {
                    ++dropped;
                }
            }
        }
    }
    // A dropped sample is counted once in every window that contains it, so the count is divided
    // by the filter length. With length 5 and centre 2, an outlier inside a long run is met 5
    // times and counts as 1; one at the very start is met 3 times, and alone it rounds down to 0.
    block.outlierSamples = static_cast<int>(dropped / length);
    if (block.outlierSamples >= 1) {
        m_logger.log(7, QStringLiteral("Discarded %1 of %2 samples")
                            .arg(block.outlierSamples)
                            .arg(static_cast<qint64>(width) * samples));
    }
}

// Fits a line of offset against time for each electrometer, using the filtered currents of up to
// three most recent offset blocks. It must run after discardOutliers, whose cleaned sums it reads.
void OldDataproc::updateOffsetEstimates()
{
    trace(__LINE__, QStringLiteral("update offset estimates"));
    while (m_offsetBlocks.size() > 3) {
        m_offsetBlocks.pop_front();
    }
    if (m_offsetBlocks.empty()) {
        m_logger.log(7, QStringLiteral("Possible software bug: No offset blocks."));
    }
    m_offsetReferenceTicks = 0;
    if (!m_offsetBlocks.empty() && !m_offsetBlocks.back()->samples.empty()) {
        // Time zero is the last sample of the newest offset block, so the intercept is the fitted
        // offset at that moment and later samples have positive times.
        m_offsetReferenceTicks = m_offsetBlocks.back()->samples.back()->tickCount;
    }

    std::vector<const RawRecord *> samples;
    std::vector<const FilterOutput *> outputs;
    std::size_t fitStart = 0;
    for (const DataBlockPointer &block : m_offsetBlocks) {
        if (m_offsetBlocks.size() == 3 && block == m_offsetBlocks.front()) {
            // With three blocks the oldest is kept out of the fit, but its points are still passed
            // on with inFit false. For blocks of 10, 12 and 11 samples fitStart is 10, and points
            // 10 to 32 are in the fit.
            fitStart = block->samples.size();
        }
        for (std::size_t m = 0; m < block->samples.size(); ++m) {
            samples.push_back(block->samples[m].get());
            outputs.push_back(&block->filtered[m]);
        }
    }
    const std::size_t total = samples.size();
    std::vector<double> t(total);
    for (std::size_t s = 0; s < total; ++s) {
        t[s] = offsetTime(*samples[s]);
    }

    std::vector<OffsetPoint> points(total);
    for (int i = 0; i < m_electrometerCount; ++i) {
        for (std::size_t s = 0; s < total; ++s) {
            const FilterOutput &output = *outputs[s];
            const double weight = output.valid ? output.weightSum(i) : 0.0;
            OffsetPoint &p = points[s];
            p.x = t[s];
            p.inFit = s >= fitStart;
            if (weight > m_settings.filterWeightLimit) {
                p.y = output.weightedSum(i) / weight;
                // Dividing by the weight gives the uncorrected current; correctedSum would already
                // have an earlier offset line taken out. Points with too little weight keep their
                // place with y = NaN and w = 0.
                p.w = weight;
            } else {
                p.y = kNaN;
                p.w = 0.0;
            }
        }
        const OffsetLine line = fitOffsetLine(points);
        // Without a successful fit the previous line stays in use, and the variance is then
        // computed against that line.
        if (line.fitted) {
            m_intercept[i] = line.intercept;
            m_slope[i] = line.slope;
        }
        m_variance[i] = offsetResidualVariance(points, m_intercept[i], m_slope[i],
                                               m_settings.unknownOffsetVariance);
    }
    m_offsetsKnown = true;
}

void OldDataproc::finalizePending()
{
    // The list is emptied before anything is emitted, so a failure part way cannot lead to a block
    // being finalized twice. The clear makes the state definite, as a moved-from vector is not
    // guaranteed to be empty.
    const std::vector<DataBlockPointer> blocks = std::move(m_pendingBlocks);
    m_pendingBlocks.clear();
    for (const DataBlockPointer &block : blocks) {
        finalizeBlock(block, m_shuttingDown);
    }
    m_overdueTimer.stop();
}

// Recomputes the corrected sums of the whole block with the current offset line, then redoes the
// currents and variances of each stored subblock. Voltages, parameters and raw currents are copied
// from the provisional data, so those still include samples that discardOutliers removed.
void OldDataproc::finalizeBlock(const DataBlockPointer &block, bool withNote)
{
    for (std::size_t m = 0; m < block->samples.size(); ++m) {
        FilterOutput &output = block->filtered[m];
        const double t = offsetTime(*block->samples[m]);
        for (int i = 0; i < m_electrometerCount; ++i) {
            output.correctedSum(i) =
                output.weightedSum(i) - output.weightSum(i) * (m_intercept[i] + m_slope[i] * t);
        }
    }
    for (const DataBlock::Subblock &first : block->subblocks) {
        // A copy is changed, not the original, because the provisional data object has already
        // been handed out with newFullRecord.
        auto data = std::make_shared<RecordData>(*first.data);
        data->provisional = false;
        data->cur = nanVector(m_electrometerCount);
        data->curvar = nanVector(m_electrometerCount);
        for (int i = 0; i < m_electrometerCount; ++i) {
            double corrected = 0.0;
            double weights = 0.0;
            for (int m = first.begin; m < first.end; ++m) {
                const FilterOutput &output = block->filtered[m];
                if (!output.valid || std::isnan(output.correctedSum(i))) {
                    continue;
                }
                corrected += output.correctedSum(i);
                weights += output.weightSum(i);
            }
            if (weights > m_settings.filterWeightLimit) {
                data->cur(i) = corrected / weights;
                data->curvar(i) = m_variance[i] / weights;
            }
        }
        DataBlock::Subblock finalSubblock = first;
        finalSubblock.data = data;
        callRecordHook(block, finalSubblock);
        if (withNote) {
            // The flag is added after the hook has run and only to the outgoing data, so the
            // stored subblock stays without it. All noted records share one flag object.
            data->flags.push_back(m_noteFlag);
        }
        auto record = std::make_shared<FullRecord>();
        // The updated record carries the same head object as the provisional one it replaces.
        record->head = first.head;
        record->data = std::move(data);
        emit updatedFullRecord(record);
    }
}

// Script errors are caught here, so a failing hook costs only a log entry and the average is still
// emitted. Nothing is called until a load has succeeded.
void OldDataproc::callRecordHook(const DataBlockPointer &block, const DataBlock::Subblock &subblock)
{
    if (!m_script || !m_scriptLoaded) {
        return;
    }
    try {
        m_script->callRecordHook(block, subblock);
    } catch (const Toval::Exception &e) {
        m_logger.log(4, QStringLiteral("Dataproc script error: %1").arg(e.message()));
    } catch (const std::exception &e) {
        m_logger.log(4,
                     QStringLiteral("Dataproc script error: %1").arg(QString::fromUtf8(e.what())));
    }
}

void OldDataproc::loadScript()
{
    if (!m_script) {
        return;
    }
    // Cleared before loading, so after a failed reload the hook stays off until a later load
    // succeeds.
    m_scriptLoaded = false;
    try {
        m_script->load();
        m_scriptLoaded = true;
    } catch (const Toval::Exception &e) {
        m_logger.log(3, QStringLiteral("Dataproc script error: %1").arg(e.message()));
    } catch (const std::exception &e) {
        m_logger.log(3,
                     QStringLiteral("Dataproc script error: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Time of a sample relative to the offset reference, negative before it: tick 500 with reference
// 1500 and frequency 1000 gives -1. Intercept and slope are only meaningful with times from the
// same reference, so fit and correction both use this method.
double OldDataproc::offsetTime(const RawRecord &sample) const
{
    return static_cast<double>(sample.tickCount - m_offsetReferenceTicks) /
           m_settings.tickFrequency;
}

void OldDataproc::logFailure(const std::exception &e)
{
    // The cast picks the message of the project's own exception type where there is one; other
    // exceptions give their what() text, read as UTF-8.
    const auto *own = dynamic_cast<const Toval::Exception *>(&e);
    const QString text = own ? own->message() : QString::fromUtf8(e.what());
    m_logger.log(3, QStringLiteral("Data processing failed: %1").arg(text));
}

} // namespace Spectrometer
