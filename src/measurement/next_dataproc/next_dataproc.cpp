/*
 * Turns packed samples into one record per sample and into averages per block and averaging
 * period, corrected for offset currents. A settled sample joins the open block and passes through
 * one filter per electrometer group; the filtered rows feed running sums and intervals, whose
 * averages are emitted as provisional. A closed block waits among the pending ones until a later
 * offset block has renewed the offset fit, or until it is overdue or the measurement stops, and
 * its averages are then emitted again as final. Filters, layout and whole-block sums are shared
 * members, so the filters must be flushed before a block closes.
 */
#include "measurement/next_dataproc/next_dataproc.h"

#include "measurement/dataproc/block_sums.h"
#include "measurement/runtime/varstore.h"
#include "toval/errors.h"
#include "toval/nan.h"
#include "toval/time_text.h"

#include <boost/numeric/ublas/vector.hpp>

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace Spectrometer {
namespace {

namespace pt = boost::posix_time;

// Offset blocks kept for the fit; the oldest of them enters only the variance.
constexpr std::size_t kMaxOffsetBlocks = 3;
// One minute. The timer lets a block that has waited too long be finalised even when no further
// samples come in to trigger the check.
constexpr int kOverdueCheckIntervalMs = 60 * 1000;

// The instrument's records carry no interval of their own: a jump ahead past the gap bound is
// named a step of the clock only beyond an hour, else a gap; either ends the block, as any step
// back does.
const pt::time_duration kClockStepSlack = pt::hours(1);

#define NEXT_DATAPROC_TRACE() LOG_TRACE()

// Index of the first of `size` values of variable `id` in the sample, or -1 when the sample
// lacks the variable or its values do not fit in the sample.
int valueIndex(const PackedRawRecord &record, int id, int size)
{
    // A negative id stands for a variable the definition does not have; the constructor stores -1
    // for it.
    if (id < 0) {
        return -1;
    }
    const int index = record.variableIndex(id);
    // The whole run has to fit: with 6 values, a run of 3 starting at index 4 would end at 7 and
    // counts as missing. Callers copy from a returned index without checking again.
    if (index < 0 || std::size_t(index) + std::size_t(size) > record.values.size()) {
        return -1;
    }
    return index;
}

// Microseconds since 1970, or FilteredTable::kNoTime for a time that is not one.
std::int64_t microsecondsSince1970(const pt::ptime &t)
{
    // Built once and kept. Special times such as not_a_date_time have no count of microseconds and
    // are caught before the subtraction.
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return t.is_special() ? FilteredTable::kNoTime : (t - epoch).total_microseconds();
}

// Sized to `size` (none when negative) and copied from `values`, which hold at least that many:
// one block copy, several times cheaper per value than filling the vector value by value.
void fill(boost::numeric::ublas::vector<double> &v, int size, const std::vector<double> &values)
{
    // The false tells ublas not to carry over the old contents, which the copy overwrites anyway.
    v.resize(std::size_t(std::max(size, 0)), false);
    std::copy_n(values.data(), v.size(), v.data().begin());
}

// Appends `count` values from `first` to a table in one copy.
void append(std::vector<double> &table, const double *first, std::size_t count)
{
    table.insert(table.end(), first, first + count);
}

// A sample made on the driver's thread is seldom in this core's cache when it arrives: asking for
// all of its values and its variable runs at once lets those misses overlap instead of being
// taken one after another as the processing reaches them.
void prefetchPackedSample(const PackedRawRecord &record)
{
    // Step between two requests in bytes. A run of 20 doubles takes 160 bytes, so the offsets 0,
    // 64 and 128 are asked for.
    constexpr std::size_t kLine = 64;
    const auto prefetch = [](const void *first, std::size_t bytes) {
        const char *at = static_cast<const char *>(first);
        for (std::size_t offset = 0; offset < bytes; offset += kLine) {
            // A hint to the processor that changes no program state. A table without values has
            // zero bytes and never gets here.
            __builtin_prefetch(at + offset);
        }
    };
    prefetch(record.values.data(), record.values.size() * sizeof(double));
    prefetch(record.variableRuns().data(),
             record.variableRuns().size() * sizeof(PackedRawRecord::VariableRun));
}

} // namespace

// Normalizes the filter, takes metadata and pack from the definition where the settings lack them,
// and builds for each electrometer group a filter, a ring of layouts, an offset estimate and the
// variable indexes. These vectors run parallel to m_definition.groups, so index g means the same
// group in all of them. Throws ConfigurationError when a group does not fit the records, whereas a
// script error during loading is logged and construction goes on.
NextDataproc::NextDataproc(const DataprocSettings &settings, const KelmarDefinition &definition,
                           QObject *parent)
    : Dataproc(parent), m_settings(settings), m_definition(definition),
      m_logger(Log::rootLogger(), QStringLiteral("dataproc")), m_blockEnds(kClockStepSlack),
      m_script(this), m_noteFlag(std::make_shared<RecordFlag>(unfinalizedOffsetsNoteText())),
      m_utcOffset(&localUtcOffset), m_overdueTimer(this)
{
    NEXT_DATAPROC_TRACE() << "filter norm" << filterNorm(settings.filter);
    m_settings.filter = normalizedFilter(settings.filter);
    if (!m_settings.recordMetadata) {
        m_settings.recordMetadata = m_definition.metadata;
    }
    if (!m_settings.pack) {
        m_settings.pack = m_definition.pack;
    }
    // Stands in where there is no metadata; declared outside the expression so that the reference
    // below stays valid to the end of the constructor.
    const RecordMetadata empty;
    const RecordMetadata &metadata = m_settings.recordMetadata ? *m_settings.recordMetadata : empty;
    m_electrometerCount = metadata.totalElectrometers;
    m_parameterCount = metadata.parameters.size();
    m_opmodes = metadata.opmodes;
    // Per opmode, the number of samples in its last block, by which openBlock reserves room. It is
    // 0 until the opmode has had a block.
    m_lastBlockSamples.assign(std::size_t(m_opmodes.size()), 0);
    // fill() copies from the two constant rows below without checking their length, so they must
    // be as long as the longest vector it is asked for, per electrometer or per parameter. The 0
    // covers negative counts.
    const std::size_t longest = std::size_t(std::max({m_electrometerCount, m_parameterCount, 0}));
    m_nanValues.assign(longest, Toval::kNaN);
    m_zeroValues.assign(longest, 0.0);

    for (const ElectrometerGroupDef &group : m_definition.groups) {
        // Later code writes group.size values from group.first on into vectors of
        // m_electrometerCount elements, so a group outside them is refused here. With 10
        // electrometers, first 8 and size 4 end at 12 and throw, and the message names
        // electrometers 8 to 11.
        if (group.first < 0 || group.size < 1 || group.first + group.size > m_electrometerCount) {
            throw ConfigurationError(
                QStringLiteral("Electrometer group %1 (electrometers %2 to %3) lies outside the "
                               "records' %4 electrometers")
                    .arg(group.id)
                    .arg(group.first)
                    .arg(group.first + group.size - 1)
                    .arg(m_electrometerCount));
        }
        m_filters.emplace_back(m_settings.filter, group.size);
        // A ring with one slot per filter weight. It holds where the raw currents and voltages of
        // the latest pushed samples lie in their values, for pushIntoFilter to look up once a
        // sample has reached the centre.
        m_filterLayouts.emplace_back(m_settings.filter.size(), std::make_pair(-1, -1));
        m_filterPushes.push_back(0);
        OffsetEstimate estimate;
        // Until a fit has been made the offset current is 0, with the variance set for an unknown
        // offset.
        estimate.intercept.assign(std::size_t(group.size), 0.0);
        estimate.slope.assign(std::size_t(group.size), 0.0);
        estimate.variance.assign(std::size_t(group.size), m_settings.unknownOffsetVariance);
        m_offsetEstimates.push_back(std::move(estimate));
        // With -1, valueIndex reports the group's values as missing in a sample, so a definition
        // may leave out either variable.
        m_rawCurrentVariable.push_back(group.rawCurrentsVar ? group.rawCurrentsVar->index : -1);
        m_voltageVariable.push_back(group.voltagesVar ? group.voltagesVar->index : -1);
    }

    m_script.setMetadata(m_settings.recordMetadata);
    m_script.setPack(m_settings.pack);
    try {
        m_script.load();
    } catch (const NextDataprocScriptError &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Dataproc script error (initialization): %1").arg(e.message()));
    }

    // Started by the first pending block, on the processor's own thread: the processor is
    // moved there after construction.
    m_overdueTimer.setInterval(kOverdueCheckIntervalMs);
    // Exceptions are caught here because Qt does not support them passing through its event loop.
    // The timer stops itself once no block is pending, and closeBlock starts it again.
    connect(&m_overdueTimer, &QTimer::timeout, this, [this] {
        try {
            finaliseOverdueBlocks();
        } catch (const std::exception &e) {
            m_logger.log(Log::Level::Error,
                         QStringLiteral("Data processing failed: %1").arg(Toval::errorText(e)));
        }
        if (m_pendingBlocks.empty()) {
            m_overdueTimer.stop();
        }
    });
}

// Brings out what is still held: the open block is flushed and closed, the offsets are fitted once
// more and the pending blocks are finalised with the note. m_shuttingDown is set first, so that
// closeBlock does not start the timer again. An exception leaving a destructor would end the
// program, hence the catch.
NextDataproc::~NextDataproc()
{
    m_overdueTimer.stop();
    m_shuttingDown = true;
    try {
        endStream();
        estimateOffsets();
        finalisePending(true);
    } catch (const std::exception &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Data processing failed: %1").arg(Toval::errorText(e)));
    }
    NEXT_DATAPROC_TRACE() << "destroyed";
}

// Both the processor and its script get the store. The member is assigned first, because the move
// below leaves the argument empty.
void NextDataproc::setVarStore(std::shared_ptr<VarStore> store)
{
    m_varStore = store;
    m_script.setVarStore(std::move(store));
}

// Replaces the clock that stamps closed blocks and judges whether they are overdue. Once it is
// replaced, pushPackedRecord no longer lets one reading serve both clocks.
void NextDataproc::setClock(Clock clock)
{
    m_pendingClock.setClock(std::move(clock));
}

// Replaces the clock that dates the arrival of samples for m_blockEnds, with the same effect on
// the shared reading.
void NextDataproc::setArrivalClock(Clock clock)
{
    m_arrivalClock.setClock(std::move(clock));
}

// Replaces localUtcOffset. If the function throws a standard exception, utcOffsetAt falls back to
// an offset of zero.
void NextDataproc::setUtcOffsetFunction(UtcOffsetFunction function)
{
    m_utcOffset = std::move(function);
}

// Takes in one sample. Overdue blocks are finalised before the sample is processed, and a null
// record still makes that check. Standard exceptions are logged here, so that a failure with one
// sample does not reach the sender.
void NextDataproc::pushPackedRecord(Spectrometer::PackedRawRecordPointer record)
{
    try {
        if (record) {
            prefetchPackedSample(*record);
        }
        // Where neither clock is replaced, the overdue check and the sample's arrival take one
        // reading of the steady clock, made as the sample came in.
        const bool shared = record && !m_pendingClock.isReplaced() && !m_arrivalClock.isReplaced();
        const PendingClock::TimePoint arrival =
            shared ? m_arrivalClock.now() : PendingClock::TimePoint();
        finaliseOverdueBlocksAt(shared ? &arrival : nullptr);
        if (record) {
            processSample(record, shared ? &arrival : nullptr);
        }
    } catch (const std::exception &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Data processing failed: %1").arg(Toval::errorText(e)));
    }
}

// A break in the stream closes the open block, since no later sample may continue it. Its averages
// stay provisional until an offset block, the overdue check or a stop makes them final.
void NextDataproc::pushEnd()
{
    try {
        endStream();
        finaliseOverdueBlocks();
    } catch (const std::exception &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Data processing failed: %1").arg(Toval::errorText(e)));
    }
}

// After a stop the pending blocks do not wait for another offset block: they are finalised with
// the offsets known now and carry the note. endStream comes first because it adds the open block
// to the pending ones, which the check for an empty list would otherwise miss.
void NextDataproc::measurementStopped()
{
    try {
        endStream();
        if (m_pendingBlocks.empty()) {
            return;
        }
        // Logged before finalisePending, which empties the list.
        m_logger.log(Log::Level::Info, blocksFinalisedAtStopText(m_pendingBlocks.size()));
        finalisePending(true);
    } catch (const std::exception &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Data processing failed: %1").arg(Toval::errorText(e)));
    }
}

void NextDataproc::reloadScript()
{
    m_logger.log(Log::Level::Info, QStringLiteral("Reloading dataproc script"));
    Toval::PackFileRead read = m_script.scriptRead();
    // Without a read function there is no job to post, and the script object loads within this
    // call.
    if (!read.read) {
        loadScript(nullptr);
        return;
    }
    // Read as a file job: a package whose disk does not answer holds the read, never the
    // averages, which the script loaded before goes on with until the new one has been read.
    const QString lane = read.lane;
    // The first callback takes the finished text. The second reports on a read that stays silent:
    // an error while there is no answer, a notice once it has come.
    Toval::postWatchedFileJob<Toval::PackFileText>(
        this, lane, std::move(read.read),
        [this](const Toval::PackFileText &script) { loadScript(&script); }, kScriptReadSilentMs,
        [this, lane](qint64 seconds, bool answered) {
            m_logger.log(answered ? Log::Level::Notice : Log::Level::Error,
                         scriptReadWaitText(lane, seconds, answered));
        });
}

// With a null pointer the script object does its own loading, otherwise it takes the text that the
// file job has read. Script errors are logged with the reload as context and other standard
// exceptions as processing failures, so neither reaches the caller.
void NextDataproc::loadScript(const Toval::PackFileText *script)
{
    try {
        if (script) {
            m_script.load(*script);
        } else {
            m_script.load();
        }
    } catch (const NextDataprocScriptError &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Dataproc script error (reload script): %1").arg(e.message()));
    } catch (const std::exception &e) {
        m_logger.log(Log::Level::Error,
                     QStringLiteral("Data processing failed: %1").arg(Toval::errorText(e)));
    }
}

// Without a store the value is dropped silently.
void NextDataproc::storeVar(QString name, QVariant value)
{
    if (m_varStore) {
        m_varStore->set(name, value);
    }
}

// Tells m_blockEnds of the break and closes the open block. The filters still hold samples whose
// rows have not come out, so they are flushed first, while the block that receives those rows is
// still current.
void NextDataproc::endStream()
{
    NEXT_DATAPROC_TRACE() << "stream break";
    m_blockEnds.endStream();
    if (m_currentBlock) {
        flushFilters();
        closeBlock();
    }
}

// The path of one sample: check its opmode, note its arrival, locate its variables, emit its own
// record and, if it is settled and timed, add it to the open block or to a new one. The order
// matters: computeLayout fills m_layout, which emitSampleRecord and addSample read, and
// m_blockEnds is told of the arrival before it is asked for a placement.
void NextDataproc::processSample(const PackedRawRecordPointer &record,
                                 const PendingClock::TimePoint *arrival)
{
    // m_opmodes and m_lastBlockSamples are indexed by the opmode further on, so an id outside them
    // stops here, before even the sample's own record.
    if (record->opmode < 0 || record->opmode >= m_opmodes.size()) {
        m_logger.log(
            Log::Level::Debug,
            QStringLiteral("Possible software bug: Encountered record with invalid opmode id"));
        return;
    }
    // Interval arithmetic needs real times; such a sample still has its per-sample record.
    const bool timed = !record->receivedTime.is_special() && !record->time.is_special();
    // A change of the local time's offset from UTC (summer time) ends the block as an opmode
    // change does: every average then lies on one side of the jump and carries its offset, and
    // lands in the day file of its own local date. Looked up first, while the sample's values
    // that were fetched ahead arrive.
    QString offsetFailure;
    pt::time_duration offset(0, 0, 0);
    // Looked up just for samples that can enter a block; the others have no use for the offset.
    if (record->settled && timed) {
        offset = utcOffsetAt(record->receivedTime, &offsetFailure);
    }
    if (timed) {
        // The instrument's records carry no interval: the one between the samples before
        // stands in.
        m_blockEnds.arrive(arrival ? *arrival : m_arrivalClock.now(), record->receivedTime,
                           pt::time_duration(pt::not_a_date_time), record->opmode);
    }
    computeLayout(*record);
    emitSampleRecord(*record);
    // Unsettled samples get a record of their own, marked provisional, but enter no block, filter
    // or average.
    if (!record->settled) {
        return;
    }
    if (!timed) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Sample without a valid time left out of the averages"));
        return;
    }
    const BlockEnds::Placement placement =
        m_blockEnds.place(record->receivedTime, record->opmode, offset, bool(m_currentBlock));
    if (placement.ended.isBreak()) {
        if (const QString message = placement.ended.message(); !message.isEmpty()) {
            m_logger.log(Log::Level::Info, message);
        }
    }
    // The old block is flushed and closed before the new one is opened, because the flush appends
    // rows to m_currentBlock. It also leaves the filters empty, so the new block starts without
    // samples of the old one.
    if (placement.beginsBlock) {
        if (m_currentBlock) {
            flushFilters();
            closeBlock();
        }
        openBlock(*record, offset, offsetFailure);
    }
    addSample(record);
}

// Finds where each group's currents and voltages and each derived source lie in the sample's
// values. The result is kept for as long as the samples are arranged alike.
void NextDataproc::computeLayout(const PackedRawRecord &record)
{
    // The runs in the order they were added: equal runs mean an equal index map. They lie in
    // one piece of memory, so the comparison is much cheaper than a walk over the map.
    const std::vector<PackedRawRecord::VariableRun> &runs = record.variableRuns();
    // The number of values is part of the key because valueIndex also checks that a run fits:
    // equal runs over fewer values could give another result.
    if (m_layoutValid && record.values.size() == m_layoutValueCount && runs == m_layoutKey) {
        return;
    }
    m_layoutKey = runs;
    m_layoutValueCount = record.values.size();
    m_layoutValid = true;
    m_layout.rawCurrents.resize(m_filters.size());
    m_layout.voltages.resize(m_filters.size());
    for (std::size_t g = 0; g < m_filters.size(); ++g) {
        const int size = m_filters[g].width();
        m_layout.rawCurrents[g] = valueIndex(record, m_rawCurrentVariable[g], size);
        m_layout.voltages[g] = valueIndex(record, m_voltageVariable[g], size);
    }
    // One entry per derived source, in the order of derivedSources. addSample and average rely on
    // this order for the columns of the parameter table.
    m_layout.parameters.resize(std::size_t(m_definition.derivedSources.size()));
    for (int d = 0; d < m_definition.derivedSources.size(); ++d) {
        m_layout.parameters[std::size_t(d)] =
            valueIndex(record, m_definition.derivedSources.at(d).source->index, 1);
    }
}

// Emits the sample as a record of its own, whether or not it enters a block. The vectors are
// filled with NaN and overwritten where the layout has an index, so NaN marks what the sample
// lacks. cur and curvar are not set for a single sample and stay NaN.
void NextDataproc::emitSampleRecord(const PackedRawRecord &record)
{
    FullRecordPointer sampleRecord =
        m_samplePool.make(record.receivedTime, m_settings.rawVariant, record.opmode);
    RecordData *data = sampleRecord->data.get();
    data->provisional = !record.settled;
    // The second condition is needed because estimateOffsets sets m_offsetsKnown even when it
    // holds no offset block.
    data->offsetsUnknown = !m_offsetsKnown || m_offsetBlocks.empty();
    fill(data->volt, m_electrometerCount, m_nanValues);
    fill(data->cur, m_electrometerCount, m_nanValues);
    fill(data->curvar, m_electrometerCount, m_nanValues);
    fill(data->rawcur, m_electrometerCount, m_nanValues);
    fill(data->params, m_parameterCount, m_nanValues);

    for (std::size_t g = 0; g < m_filters.size(); ++g) {
        const ElectrometerGroupDef &group = m_definition.groups.at(int(g));
        const int voltages = m_layout.voltages[g];
        const int currents = m_layout.rawCurrents[g];
        // A group's values go to its own range of electrometers: first 8 and size 4 fill the
        // elements 8 to 11.
        if (voltages >= 0) {
            std::copy_n(record.values.data() + voltages, group.size,
                        data->volt.data().begin() + group.first);
        }
        if (currents >= 0) {
            std::copy_n(record.values.data() + currents, group.size,
                        data->rawcur.data().begin() + group.first);
        }
    }
    for (int d = 0; d < m_definition.derivedSources.size(); ++d) {
        const DerivedVariable &derived = m_definition.derivedSources.at(d);
        const int index = m_layout.parameters[std::size_t(d)];
        // The single value takes the place of the mean. A derived variable whose index lies
        // outside the records' parameters is passed over.
        if (index >= 0 && derived.mean->index >= 0 && derived.mean->index < m_parameterCount) {
            data->params(std::size_t(derived.mean->index)) = record.values[std::size_t(index)];
        }
    }
    emit newFullRecord(sampleRecord);
}

// Turns a standard exception into a text in *failure and an offset of zero, that is UTC. The
// pointer must not be null; openBlock logs the text if the sample begins a block.
pt::time_duration NextDataproc::utcOffsetAt(const pt::ptime &t, QString *failure) const
{
    try {
        return m_utcOffset(t);
    } catch (const std::exception &e) {
        *failure = Toval::errorText(e);
        return pt::time_duration(0, 0, 0);
    }
}

// Prepares an empty block with the opmode and offset of its first sample, which addSample then
// adds. It also resets the sums that run along with the open block, so the block before must have
// been closed, and its average made from them, by now.
void NextDataproc::openBlock(const PackedRawRecord &record, const pt::time_duration &utcOffset,
                             const QString &offsetFailure)
{
    auto block = std::make_shared<NextDataBlock>();
    // Remembered for average(), which needs it when the first samples of the block span no time.
    m_blockInterval = m_blockEnds.intervalBefore();
    const OpmodeInfo &opmode = m_opmodes.at(record.opmode);
    block->opmode = record.opmode;
    block->opmodeName = opmode.name;
    block->isOffset = opmode.isOffset;
    block->utcOffset = utcOffset;
    if (!offsetFailure.isEmpty()) {
        // The block is still measured; its records then give their times in UTC.
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Could not convert sample time %1 to local time, using UTC: %2")
                         .arg(timeToText(record.receivedTime), offsetFailure));
    }
    // Room for as many samples as the last block of this opmode had, so that the tables are
    // not copied while they grow.
    const std::size_t expected = m_lastBlockSamples[std::size_t(record.opmode)];
    m_spareStorage.giveTo(*block, expected);
    // For the first block of an opmode `expected` is 0, and the tables grow as the samples come.
    block->samples.reserve(expected);
    block->parameters.reserve(expected * std::size_t(m_definition.derivedSources.size()));
    block->filtered.resize(m_filters.size());
    for (std::size_t g = 0; g < m_filters.size(); ++g) {
        block->filtered[g].clear();
        // clear() leaves the width as it was and a new table has width 0, so it is set here,
        // before reserve() multiplies by it.
        block->filtered[g].width = m_filters[g].width();
        block->filtered[g].reserve(expected);
    }
    block->subblocks.resize(m_settings.averagingPeriods.size());
    // One set of whole-block sums is enough, as a single block is open at a time.
    m_wholeSums.reset(std::size_t(std::max(m_electrometerCount, 0)),
                      std::size_t(m_definition.derivedSources.size()));
    block->sum.assign(std::size_t(std::max(m_electrometerCount, 0)), 0.0);
    block->count.assign(std::size_t(std::max(m_electrometerCount, 0)), 0);
    m_currentBlock = std::move(block);
}

// Adds a settled sample to the open block: to the averaging intervals, the sample list, the
// parameter table and the filters. placeRawSample takes block.samples.size() as the index of the
// new sample, so it has to run before push_back.
void NextDataproc::addSample(const PackedRawRecordPointer &record)
{
    NextDataBlock &block = *m_currentBlock;
    for (int p = 0; p < int(block.subblocks.size()); ++p) {
        placeRawSample(p, record->receivedTime);
    }
    block.samples.push_back(record);
    for (const int index : m_layout.parameters) {
        block.parameters.push_back(index >= 0 ? record->values[std::size_t(index)] : Toval::kNaN);
    }
    // Points at the row just appended, the last m_layout.parameters.size() values of the table.
    m_wholeSums.addParameters(block.parameters.data() + block.parameters.size() -
                              m_layout.parameters.size());
    for (std::size_t g = 0; g < m_filters.size(); ++g) {
        // A run in the layout fits in the record's values.
        const int index = m_layout.rawCurrents[g];
        // A sample without the group's currents is not pushed at all, so for this filter the next
        // sample follows directly on the one before.
        if (index < 0) {
            continue;
        }
        pushIntoFilter(int(g), record, record->values.data() + index, index, m_layout.voltages[g]);
    }
}

// Assigns a raw sample to an interval of one averaging period. The end of an interval is exclusive
// here: with ends at 10, 20 and 30 s, a sample at 20 s goes to the interval ending at 30 s. The
// first sample of an interval sets its begin and closes the ones before it that are still open;
// those whose filtered ranges are closed as well are averaged.
void NextDataproc::placeRawSample(int period, const pt::ptime &t)
{
    NextDataBlock &block = *m_currentBlock;
    std::vector<Subblock> &subs = block.subblocks[std::size_t(period)];
    // A period of zero or less gets no intervals. openSubblock relies on this, as it divides by
    // the length.
    if (m_settings.averagingPeriods[std::size_t(period)].total_microseconds() <= 0) {
        return;
    }
    int target = 0;
    if (subs.empty() || subs.back().endTime <= t) {
        target = openSubblock(period, t);
    } else {
        // Searched from the back: the first interval found to have ended by t is followed by the
        // one that holds t. If none has ended, target stays 0, the first interval.
        for (int j = int(subs.size()) - 1; j >= 0; --j) {
            if (subs[std::size_t(j)].endTime <= t) {
                target = j + 1;
                break;
            }
        }
    }
    Subblock &subblock = subs[std::size_t(target)];
    // A later sample of the same interval: its begin is set and the intervals before it are closed
    // already.
    if (subblock.begin >= 0) {
        return;
    }
    const int index = int(block.samples.size());
    subblock.begin = index;
    std::vector<int> ready;
    // Ends are exclusive, so the index of the new sample closes the earlier intervals. The walk
    // stops at the first one that has an end.
    for (int k = target - 1; k >= 0 && subs[std::size_t(k)].end < 0; --k) {
        Subblock &earlier = subs[std::size_t(k)];
        earlier.end = index;
        if (!earlier.done && subblockComplete(earlier)) {
            ready.push_back(k);
        }
    }
    // They were collected from the newest to the oldest, so they are averaged in reverse to come
    // out in time order.
    for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
        average(block, period, *it);
    }
}

// Pushes one sample, or a null record when flushing, through a group's filter. The output belongs
// to the centre sample and not to the one just pushed, so a row is added only while the centre
// holds a sample, and it carries that sample's time, raw currents and voltages.
void NextDataproc::pushIntoFilter(int group, const PackedRawRecordPointer &record,
                                  const double *values, int rawIndex, int voltageIndex)
{
    RecordFilter<PackedRawRecord> &filter = m_filters[std::size_t(group)];
    std::vector<std::pair<int, int>> &layouts = m_filterLayouts[std::size_t(group)];
    std::size_t &pushes = m_filterPushes[std::size_t(group)];
    // Null records are noted too, so that the slot number keeps step with the pushes into the
    // filter.
    layouts[pushes % layouts.size()] = {rawIndex, voltageIndex};
    ++pushes;
    filter.push(record, values, filter.width());
    const PackedRawRecordPointer &centre = filter.current();
    if (!centre) {
        return;
    }
    // The newest push has number pushes - 1, and the centre sample was pushed filter.centre()
    // pushes before it. With 5 slots, centre 2 and 7 pushes this is push 4 in slot 4, which pushes
    // 5 and 6 have not overwritten.
    const std::pair<int, int> centreLayout =
        layouts[(pushes - 1 - std::size_t(filter.centre())) % layouts.size()];
    NextDataBlock &block = *m_currentBlock;
    // Placed before its row exists: the averages it completes end before it.
    for (int p = 0; p < int(block.subblocks.size()); ++p) {
        placeFilteredSample(group, p, centre->receivedTime);
    }

    const FilterOutput &output = filter.output();
    const int size = filter.width();
    FilteredTable &table = block.filtered[std::size_t(group)];
    // The index of the row about to be added: rows() counts timesUs, which grows further down.
    const int row = table.rows();
    append(table.weightedSums, output.weightedSum.data().begin(), output.weightedSum.size());
    append(table.weightSums, output.weightSum.data().begin(), output.weightSum.size());
    table.correctedSums.resize(table.correctedSums.size() + std::size_t(size));
    // Read with the layout noted at the centre's own push, because m_layout may by now describe a
    // sample arranged differently.
    if (centreLayout.first >= 0) {
        append(table.rawCurrents, centre->values.data() + centreLayout.first, std::size_t(size));
    } else {
        table.rawCurrents.insert(table.rawCurrents.end(), std::size_t(size), Toval::kNaN);
    }
    if (centreLayout.second >= 0) {
        append(table.voltages, centre->values.data() + centreLayout.second, std::size_t(size));
    } else {
        table.voltages.insert(table.voltages.end(), std::size_t(size), 0.0);
    }
    // Missing voltages are stored as 0, so this flag decides whether the row counts in the voltage
    // averages.
    table.hasVoltages.push_back(centreLayout.second >= 0 ? 1 : 0);
    table.timesUs.push_back(microsecondsSince1970(centre->time));
    // Reads the row's weighted sums, weights and time, so it has to come after they have been
    // appended.
    correct(table, row, group, FilteredTable::row(table.correctedSums, size, row));

    // The block's running average and its outlier sums in one pass over the row, each value
    // added as the row kernels (AverageSums::addRows) add it, so both give the same bits.
    const std::size_t first = std::size_t(m_definition.groups.at(group).first);
    // Fetched after the appends, since a growing vector may move its values.
    const double *raw = FilteredTable::row(table.rawCurrents, size, row);
    const double *corrected = FilteredTable::row(table.correctedSums, size, row);
    const double *weightSums = FilteredTable::row(table.weightSums, size, row);
    double *cur = m_wholeSums.cur.data() + first;
    double *weights = m_wholeSums.weights.data() + first;
    double *rawcur = m_wholeSums.rawcur.data() + first;
    double *rawCount = m_wholeSums.rawCount.data() + first;
    double *blockSum = block.sum.data() + first;
    int *blockCount = block.count.data() + first;
    for (int e = 0; e < size; ++e) {
        const double c = corrected[e];
        const bool knownCorrected = !std::isnan(c);
        cur[e] += knownCorrected ? c : 0.0;
        weights[e] += knownCorrected ? weightSums[e] : 0.0;
        const double r = raw[e];
        const bool knownRaw = !std::isnan(r);
        rawcur[e] += knownRaw ? r : 0.0;
        rawCount[e] += knownRaw ? 1.0 : 0.0;
        // Gathered for dropOutsiders, which takes the mean of the raw currents from them.
        if (knownRaw) {
            blockSum[e] += r;
            ++blockCount[e];
        }
    }
    if (table.hasVoltages[std::size_t(row)]) {
        const double *volts = FilteredTable::row(table.voltages, size, row);
        double *volt = m_wholeSums.volt.data() + first;
        double *voltCount = m_wholeSums.voltCount.data() + first;
        for (int e = 0; e < size; ++e) {
            volt[e] += volts[e];
            voltCount[e] += 1.0;
        }
    }
}

// The counterpart of placeRawSample for the rows of one group, as each group has its own range in
// an interval. Here the end is inclusive: with ends at 10, 20 and 30 s, a filtered sample at 20 s
// goes to the interval ending at 20 s. Rows lag behind the raw samples by the filter's centre, so
// an interval usually becomes complete here.
void NextDataproc::placeFilteredSample(int group, int period, const pt::ptime &t)
{
    NextDataBlock &block = *m_currentBlock;
    std::vector<Subblock> &subs = block.subblocks[std::size_t(period)];
    if (m_settings.averagingPeriods[std::size_t(period)].total_microseconds() <= 0) {
        return;
    }
    // A filtered sample exactly on a boundary belongs to the earlier subblock.
    int target = 0;
    if (subs.empty() || subs.back().endTime < t) {
        target = openSubblock(period, t);
    } else {
        for (int j = int(subs.size()) - 1; j >= 0; --j) {
            if (subs[std::size_t(j)].endTime < t) {
                target = j + 1;
                break;
            }
        }
    }
    std::pair<int, int> &range = subs[std::size_t(target)].elmRange[std::size_t(group)];
    // Just the first row of this group in the interval sets the range and closes earlier ones.
    if (range.first >= 0) {
        return;
    }
    const int index = block.filtered[std::size_t(group)].rows();
    range.first = index;
    std::vector<int> ready;
    // The index of the coming row is the exclusive end of the earlier ranges. An interval is
    // averaged once its raw range and the ranges of all groups are closed, so the last one to
    // close sets it off.
    for (int k = target - 1; k >= 0 && subs[std::size_t(k)].elmRange[std::size_t(group)].second < 0;
         --k) {
        Subblock &earlier = subs[std::size_t(k)];
        earlier.elmRange[std::size_t(group)].second = index;
        if (!earlier.done && earlier.end >= 0 && subblockComplete(earlier)) {
            ready.push_back(k);
        }
    }
    for (auto it = ready.rbegin(); it != ready.rend(); ++it) {
        average(block, period, *it);
    }
}

// Appends the interval that holds t and returns its index. The first interval of a block begins at
// t itself and later ones keep to that grid, so the bounds depend on the block's first sample and
// not on the time of day.
int NextDataproc::openSubblock(int period, const pt::ptime &t)
{
    std::vector<Subblock> &subs = m_currentBlock->subblocks[std::size_t(period)];
    const pt::time_duration length = m_settings.averagingPeriods[std::size_t(period)];
    Subblock subblock;
    subblock.elmRange.assign(m_filters.size(), {-1, -1});
    if (subs.empty()) {
        subblock.beginTime = t;
        subblock.endTime = t + length;
    } else {
        pt::ptime end = subs.back().endTime + length;
        // Skips the intervals without samples in one step, so that a jump in the sample times
        // costs no loop; the interval that holds t ends after t.
        if (end <= t) {
            // With a length of 10 s, the last end at 100 s and t at 125 s, end starts at 110, the
            // gap is 15, and 15 / 10 + 1 = 2 steps give the interval from 120 to 130. For t
            // exactly at 110 the gap is 0, and one step gives 110 to 120.
            const std::int64_t gap = (t - end).total_microseconds();
            const std::int64_t step = length.total_microseconds();
            end += pt::microseconds((gap / step + 1) * step);
        }
        subblock.endTime = end;
        subblock.beginTime = end - length;
    }
    // This may move the elements, so callers take a reference to an interval only after the call,
    // by the returned index.
    subs.push_back(std::move(subblock));
    return int(subs.size()) - 1;
}

// True once every group's range has an end. A group that gets no rows keeps it false, and the
// interval is then left for closeBlock.
bool NextDataproc::subblockComplete(const Subblock &subblock) const
{
    return std::all_of(subblock.elmRange.begin(), subblock.elmRange.end(),
                       [](const std::pair<int, int> &range) { return range.second >= 0; });
}

// Computes and emits the provisional average of one interval, or of the whole block for period -1,
// where index is ignored. The raw samples give times and parameters, the filtered rows currents
// and voltages. On an early return no record is made; head and data stay null, and finaliseBlock
// passes such an interval over.
void NextDataproc::average(NextDataBlock &block, int period, int index)
{
    if (period < -1 || period >= int(block.subblocks.size())) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Software bug: invalid averaging type requested"));
        return;
    }
    if (block.samples.empty()) {
        m_logger.log(
            Log::Level::Debug,
            QStringLiteral("Possible software bug: no raw records for an averaged record."));
        return;
    }
    Subblock &subblock =
        period == -1 ? block.whole : block.subblocks[std::size_t(period)][std::size_t(index)];
    // The whole block takes in all samples and rows. A group without rows gets the range 0 to 0,
    // which leads to NaN currents and not to a missing average.
    if (period == -1) {
        subblock.begin = 0;
        subblock.end = int(block.samples.size());
        subblock.elmRange.clear();
        for (const FilteredTable &filtered : block.filtered) {
            subblock.elmRange.emplace_back(0, filtered.rows());
        }
        subblock.beginTime = block.samples.front()->receivedTime;
        subblock.endTime = block.samples.back()->receivedTime;
    }
    // An end still open means that the block is closing, so the interval reaches to its last
    // sample. The groups' ranges are treated alike below.
    if (subblock.end < 0) {
        subblock.end = int(block.samples.size());
    }
    if (subblock.begin < 0) {
        NEXT_DATAPROC_TRACE() << "Subblock main range has not been started!";
        return;
    }
    for (std::size_t g = 0; g < subblock.elmRange.size(); ++g) {
        std::pair<int, int> &range = subblock.elmRange[g];
        if (range.second < 0) {
            range.second = block.filtered[g].rows();
        }
        // Raw samples reached this interval but no row of this group did, so it gets no average.
        if (range.first < 0) {
            NEXT_DATAPROC_TRACE() << "Subblock elmRange" << g << "has not been started!";
            return;
        }
    }
    if (subblock.begin >= subblock.end) {
        m_logger.log(Log::Level::Debug,
                     QStringLiteral("Possible software bug: subblock.end <= subblock.begin."));
        return;
    }
    // Set before the returns below, so that an interval they skip still counts as dealt with in
    // closeBlock.
    subblock.done = true;

    auto head = std::make_shared<RecordHead>();
    // A period without a configured variant gets -1.
    head->variant = period == -1 ? m_settings.blockVariant
                                 : (std::size_t(period) < m_settings.periodVariants.size()
                                        ? m_settings.periodVariants[std::size_t(period)]
                                        : -1);
    head->opmode = block.opmode;
    head->beginUtcOffset = block.utcOffset;
    head->endUtcOffset = block.utcOffset;
    head->beginTime = block.samples[std::size_t(subblock.begin)]->receivedTime;
    // end is exclusive: begin 4 and end 7 cover the samples 4, 5 and 6.
    head->endTime = block.samples[std::size_t(subblock.end - 1)]->receivedTime;
    // Applies to the intervals of a period; the whole-block average is made even of one sample.
    if (period != -1 && m_settings.skipSingleSampleAverages && subblock.end - subblock.begin <= 1) {
        return;
    }
    if (head->beginTime >= head->endTime) {
        // Samples that span no time (one sample, or one time stamp) span the interval their
        // first sample was measured over: from the block's start the instrument's interval
        // before it (the one seen since, where the block began a stream), later in the block
        // the time since the sample before.
        pt::time_duration interval =
            subblock.begin == 0
                ? m_blockInterval
                : head->endTime - block.samples[std::size_t(subblock.begin - 1)]->receivedTime;
        if (interval.is_special()) {
            interval = m_blockEnds.interval();
        }
        // A lone sample received at 12 s, with the one before it at 11 s, comes here with an
        // interval of 1 s. A special result means that no begin could be derived, and no record is
        // made.
        head->beginTime = spannedBegin(head->endTime, interval, m_lastBlockEnd);
        if (head->beginTime.is_special()) {
            m_logger.log(Log::Level::Debug,
                         QStringLiteral("Samples without an interval span no time: no average "
                                        "of them"));
            return;
        }
    }

    const std::size_t n = std::size_t(std::max(m_electrometerCount, 0));
    auto data = std::make_shared<RecordData>();
    data->provisional = true;
    data->offsetsUnknown = !m_offsetsKnown || m_offsetBlocks.empty();
    fill(data->volt, int(n), m_zeroValues);
    fill(data->cur, int(n), m_zeroValues);
    fill(data->curvar, int(n), m_zeroValues);
    fill(data->rawcur, int(n), m_zeroValues);
    fill(data->params, m_parameterCount, m_zeroValues);
    // The whole block's sums were added up as its rows came; an interval's are added here, row
    // by row, in the same order.
    AverageSums &intervalSums = m_intervalSums;
    const AverageSums *sums = &m_wholeSums;
    const std::size_t parameterSlots = std::size_t(m_definition.derivedSources.size());
    if (period != -1) {
        // A member reused from one average to the next to save allocations, so what the last one
        // left must be cleared.
        intervalSums.reset(n, parameterSlots);
        for (std::size_t g = 0; g < subblock.elmRange.size(); ++g) {
            const ElectrometerGroupDef &group = m_definition.groups.at(int(g));
            const std::pair<int, int> range = subblock.elmRange[g];
            intervalSums.addRows(block.filtered[g], range.first, range.second,
                                 std::size_t(group.first));
        }
        for (int s = subblock.begin; s < subblock.end; ++s) {
            // The table is sample-major: with 3 sources, the values of sample 4 start at 4 * 3 =
            // 12.
            intervalSums.addParameters(block.parameters.data() + std::size_t(s) * parameterSlots);
        }
        sums = &intervalSums;
    }

    for (std::size_t g = 0; g < subblock.elmRange.size(); ++g) {
        const ElectrometerGroupDef &group = m_definition.groups.at(int(g));
        const OffsetEstimate &estimate = m_offsetEstimates[g];
        for (int e = 0; e < group.size; ++e) {
            // For now the variance at unit weight; the division by the summed weights below makes
            // it that of the average. A variance of 0.04 with a total weight of 10 gives 0.004.
            data->curvar(std::size_t(group.first + e)) = estimate.variance[std::size_t(e)];
        }
    }
    for (std::size_t e = 0; e < n; ++e) {
        data->volt(e) = sums->voltCount[e] > 0.0 ? sums->volt[e] / sums->voltCount[e] : Toval::kNaN;
        // Corrected sums of 9 and 11 with weights of 0.9 and 1.1 give 20 / 2 = 10. Without weight
        // there is nothing to divide by, and both current and variance are NaN.
        if (sums->weights[e] > 0.0) {
            data->cur(e) = sums->cur[e] / sums->weights[e];
            data->curvar(e) /= sums->weights[e];
        } else {
            data->cur(e) = Toval::kNaN;
            data->curvar(e) = Toval::kNaN;
        }
        data->rawcur(e) =
            sums->rawCount[e] > 0.0 ? sums->rawcur[e] / sums->rawCount[e] : Toval::kNaN;
    }
    for (std::size_t g = 0; g < subblock.elmRange.size(); ++g) {
        const ElectrometerGroupDef &group = m_definition.groups.at(int(g));
        forgetUnknownOffsetVariances(data->curvar.data().begin() + group.first,
                                     m_offsetEstimates[g].variance.data(),
                                     m_settings.unknownOffsetVariance, group.size);
    }
    for (std::size_t d = 0; d < parameterSlots; ++d) {
        const DerivedVariable &derived = m_definition.derivedSources.at(int(d));
        // A mean needs one known value and a standard deviation two, as it divides by count - 1;
        // with fewer the result is NaN.
        const int count = sums->counts[d];
        if (derived.mean->index >= 0 && derived.mean->index < m_parameterCount) {
            data->params(std::size_t(derived.mean->index)) =
                count >= 1 ? sums->means[d] : Toval::kNaN;
        }
        if (derived.stddev->index >= 0 && derived.stddev->index < m_parameterCount) {
            data->params(std::size_t(derived.stddev->index)) =
                count >= 2 ? std::sqrt(sums->m2s[d] / (count - 1)) : Toval::kNaN;
        }
    }

    // Moved on by the whole-block average alone, which closeBlock makes last, so the interval
    // averages of a block still see the end of the block before.
    if (period == -1) {
        m_lastBlockEnd = head->endTime;
    }
    // Kept for finaliseBlock, which takes up the averages that have both.
    subblock.head = head;
    subblock.data = data;
    auto record = std::make_shared<FullRecord>(FullRecord{head, data});
    // A script error is logged and does not hold the record back.
    try {
        m_script.callRecordHook(record);
    } catch (const NextDataprocScriptError &e) {
        logScriptError(QStringLiteral("new avg rec"), e);
    }
    writeVarStore();
    emit newFullRecord(record);
}

// Zeroes the sums for the given numbers of electrometers and parameters; the vectors keep their
// memory where it suffices.
void NextDataproc::AverageSums::reset(std::size_t electrometers, std::size_t parameters)
{
    for (std::vector<double> *sums : {&cur, &weights, &rawcur, &rawCount, &volt, &voltCount}) {
        sums->assign(electrometers, 0.0);
    }
    if (ones.size() != electrometers) {
        ones.assign(electrometers, 1.0);
    }
    counts.assign(parameters, 0);
    means.assign(parameters, 0.0);
    m2s.assign(parameters, 0.0);
}

// Adds the rows [begin, end) of one group, whose electrometers start at `first` in the sums.
// pushIntoFilter adds single rows by its own loop, so a change to either must be made in both, or
// whole-block and interval averages no longer agree.
void NextDataproc::AverageSums::addRows(const FilteredTable &table, int begin, int end,
                                        std::size_t first)
{
    const int rows = end - begin;
    if (rows <= 0) {
        return;
    }
    const int size = table.width;
    addKnownWeightedRows(cur.data() + first, weights.data() + first,
                         FilteredTable::row(table.correctedSums, size, begin),
                         FilteredTable::row(table.weightSums, size, begin), rows, size);
    addKnownRows(rawcur.data() + first, rawCount.data() + first,
                 FilteredTable::row(table.rawCurrents, size, begin), rows, size);
    addFlaggedRows(volt.data() + first, voltCount.data() + first,
                   FilteredTable::row(table.voltages, size, begin),
                   table.hasVoltages.data() + begin, rows, size);
}

// Updates count, mean and sum of squared deviations by Welford's method, without subtracting large
// sums of squares. For the values 1 and 3: after the first the mean is 1 and m2 is 0; the second
// has delta 2, moves the mean to 2 and adds (3 - 2) * 2 = 2, so the standard deviation is sqrt(2 /
// 1). NaN is left out per parameter, so the counts may differ.
void NextDataproc::AverageSums::addParameters(const double *values)
{
    for (std::size_t d = 0; d < counts.size(); ++d) {
        const double v = values[d];
        if (std::isnan(v)) {
            continue;
        }
        ++counts[d];
        const double delta = v - means[d];
        means[d] += delta / counts[d];
        m2s[d] += (v - means[d]) * delta;
    }
}

// Pushes null records until the filters hold no sample, so that the samples not yet at the centre
// still get their rows. The rows go into m_currentBlock, which must therefore be set.
void NextDataproc::flushFilters()
{
    for (std::size_t g = 0; g < m_filters.size(); ++g) {
        while (m_filters[g].filled() > 0) {
            pushIntoFilter(int(g), nullptr, nullptr, -1, -1);
        }
    }
}

// Makes the remaining averages of the open block, drops its outliers and adds it to the pending
// blocks. The filters must have been flushed before, or the last rows would be missing. The local
// pointer keeps the block alive once m_currentBlock is reset.
void NextDataproc::closeBlock()
{
    const NextDataBlockPointer block = m_currentBlock;
    if (!block) {
        return;
    }
    if (block->samples.empty()) {
        m_currentBlock.reset();
        return;
    }
    m_lastBlockSamples[std::size_t(block->opmode)] = block->samples.size();
    for (int p = 0; p < int(block->subblocks.size()); ++p) {
        const std::vector<Subblock> &subs = block->subblocks[std::size_t(p)];
        int lastDone = -1;
        for (int j = 0; j < int(subs.size()); ++j) {
            if (subs[std::size_t(j)].done) {
                lastDone = j;
            }
        }
        // Intervals up to the last one done have had their turn. Those after it were still waiting
        // for samples or rows and are now averaged with what they have.
        for (int j = lastDone + 1; j < int(subs.size()); ++j) {
            average(*block, p, j);
        }
    }
    average(*block, -1, 0);
    // Placed after the averages and before the offset fit: the provisional averages still include
    // the outliers, while the fit and the final averages use the rebuilt sums.
    dropOutsiders(*block);
    block->closedAt = m_pendingClock.now();
    // An offset block makes the blocks waiting before it final, with a fit that includes it. It
    // joins the pending blocks only afterwards, so its own averages wait for the next offset
    // block. The note is added here just while shutting down.
    if (block->isOffset) {
        m_offsetBlocks.push_back(block);
        estimateOffsets();
        finalisePending(m_shuttingDown);
    }
    m_pendingBlocks.push_back(block);
    m_currentBlock.reset();
    if (!m_overdueTimer.isActive() && !m_shuttingDown) {
        m_overdueTimer.start();
    }
}

// Sets raw currents far from their electrometer's block mean to NaN and rebuilds the group's
// filter sums without them. The mean comes from block.sum and block.count, gathered over the same
// rows. The corrected sums are left alone, since finaliseBlock works them out anew.
void NextDataproc::dropOutsiders(NextDataBlock &block)
{
    const auto &weights = m_settings.filter;
    const int n = int(weights.size());
    for (std::size_t g = 0; g < block.filtered.size(); ++g) {
        const ElectrometerGroupDef &group = m_definition.groups.at(int(g));
        const int size = group.size;
        FilteredTable &table = block.filtered[g];
        const int count = table.rows();
        if (size <= 0 || count == 0) {
            continue;
        }

        // Mean first, then the spread about it: one pass with sums of squares cancels badly
        // when the currents are large next to their spread. Row by row, one sum per
        // electrometer, in the order of the rows.
        std::vector<double> mean(std::size_t(size), 0.0);
        for (int e = 0; e < size; ++e) {
            const std::size_t i = std::size_t(group.first) + std::size_t(e);
            if (i < block.count.size() && block.count[i] >= 2) {
                mean[std::size_t(e)] = block.sum[i] / block.count[i];
            }
        }
        std::vector<double> squares(std::size_t(size), 0.0);
        for (int t = 0; t < count; ++t) {
            addSquaredDeviations(squares.data(), FilteredTable::row(table.rawCurrents, size, t),
                                 mean.data(), size);
        }
        std::vector<double> low(std::size_t(size), 0.0);
        std::vector<double> high(std::size_t(size), 0.0);
        std::vector<char> keepAll(std::size_t(size), 1);
        for (int e = 0; e < size; ++e) {
            const std::size_t i = std::size_t(group.first) + std::size_t(e);
            // Fewer than two currents have no spread, so the electrometer stays marked keepAll.
            if (i >= block.count.size() || block.count[i] < 2) {
                continue;
            }
            const double deviation =
                std::sqrt(std::max(squares[std::size_t(e)] / block.count[i], 0.0));
            // A zero or unknown spread gives no band to judge by.
            if (!(deviation > 0.0)) {
                continue;
            }
            keepAll[std::size_t(e)] = 0;
            // Mean 10, spread 2 and a threshold of 3 give the band from 4 to 16. The comparison
            // below is strict, so a current exactly on a limit is dropped too.
            low[std::size_t(e)] = mean[std::size_t(e)] - m_settings.dropThreshold * deviation;
            high[std::size_t(e)] = mean[std::size_t(e)] + m_settings.dropThreshold * deviation;
        }

        // From here on the raw currents are those inside the band (NaN for the others); per
        // row, how many were left out.
        std::vector<int> outside(std::size_t(count), 0);
        bool anyOutside = false;
        for (int t = 0; t < count; ++t) {
            double *x = FilteredTable::row(table.rawCurrents, size, t);
            int left = 0;
            for (int e = 0; e < size; ++e) {
                // A current that was NaN before is missing, not dropped, and is not counted.
                const bool out = !keepAll[std::size_t(e)] && !std::isnan(x[e]) &&
                                 !(low[std::size_t(e)] < x[e] && x[e] < high[std::size_t(e)]);
                x[e] = out ? Toval::kNaN : x[e];
                left += out ? 1 : 0;
            }
            outside[std::size_t(t)] = left;
            anyOutside = anyOutside || left > 0;
        }
        // Rebuilt from the same values in the same order, the sums would come out as the filter
        // made them.
        if (!anyOutside) {
            continue;
        }

        // The same window as the filter's: weight k on the sample pushed k pushes before the
        // newest one, which lies `centre` samples after the output sample.
        const int centre = m_filters[g].centre();
        long long discarded = 0;
        for (int t = 0; t < count; ++t) {
            double *weighted = FilteredTable::row(table.weightedSums, size, t);
            double *weightSums = FilteredTable::row(table.weightSums, size, t);
            std::fill(weighted, weighted + size, 0.0);
            std::fill(weightSums, weightSums + size, 0.0);
            for (int k = 0; k < n; ++k) {
                // With 5 weights and centre 2, row 10 is built from row 12 (k = 0) down to row 8
                // (k = 4). Places beyond the ends of the block add neither value nor weight.
                const int i = t + centre - k;
                if (i < 0 || i >= count) {
                    continue;
                }
                addWeighted(weighted, weightSums, FilteredTable::row(table.rawCurrents, size, i),
                            weights(std::size_t(k)), size);
                // An outlier is counted in each window it falls into, up to n of them, hence the
                // division by n in the message.
                discarded += outside[std::size_t(i)];
            }
        }
        if (discarded > 0) {
            m_logger.log(Log::Level::Debug, QStringLiteral("Discarded %1 of %2 samples")
                                                .arg(discarded / n)
                                                .arg(qint64(m_electrometerCount) * count));
        }
    }
}

// Trims the history to kMaxOffsetBlocks, puts the time origin at the last sample of the newest
// offset block and fits each group. The origin has to be set before the fits, because fitGroup
// takes its times relative to it, and correct() later evaluates the line from the same origin.
void NextDataproc::estimateOffsets()
{
    while (m_offsetBlocks.size() > kMaxOffsetBlocks) {
        NextDataBlockPointer oldest = std::move(m_offsetBlocks.front());
        m_offsetBlocks.pop_front();
        m_spareStorage.keepFromLast(std::move(oldest));
    }
    if (m_offsetBlocks.empty()) {
        m_logger.log(Log::Level::Debug, QStringLiteral("Possible software bug: No offset blocks."));
        // A special reference makes offsetFitTime return 0, so the line is then evaluated at its
        // intercept.
        m_offsetReference = pt::ptime(pt::not_a_date_time);
    } else {
        m_offsetReference = m_offsetBlocks.back()->samples.back()->time;
    }
    m_offsetReferenceUs = microsecondsSince1970(m_offsetReference);
    for (std::size_t g = 0; g < m_offsetEstimates.size(); ++g) {
        fitGroup(int(g));
    }
    // From here on correct() subtracts the line. Whether it rests on any offset block is told by
    // offsetsUnknown in the records.
    m_offsetsKnown = true;
}

// Fits one line per electrometer of the group through the filtered rows of the offset blocks held
// and estimates the scatter about it. x is the time in seconds relative to the reference, y the
// filtered current.
void NextDataproc::fitGroup(int group)
{
    struct Point
    {
        double x;
        const FilteredTable *table;
        int row;
        bool inFit;
    };
    std::vector<Point> points;
    // With three blocks held, the line goes through blocks 1 and 2 while block 0 is used for the
    // variance; with one or two, all of them take part in the line.
    for (std::size_t b = 0; b < m_offsetBlocks.size(); ++b) {
        // With a full history the oldest block only widens the variance.
        const bool inFit = !(m_offsetBlocks.size() == kMaxOffsetBlocks && b == 0);
        const FilteredTable &table = m_offsetBlocks[b]->filtered[std::size_t(group)];
        for (int k = 0; k < table.rows(); ++k) {
            points.push_back({offsetFitTime(table.timesUs[std::size_t(k)]), &table, k, inFit});
        }
    }

    OffsetEstimate &estimate = m_offsetEstimates[std::size_t(group)];
    const double limit = m_settings.filterWeightLimit;
    std::vector<OffsetPoint> fitPoints(points.size());
    for (std::size_t e = 0; e < estimate.intercept.size(); ++e) {
        for (std::size_t k = 0; k < points.size(); ++k) {
            const Point &p = points[k];
            // Rows lie one after another: electrometer 3 of row 4 in a group of width 8 is at 4 *
            // 8 + 3 = 35.
            const std::size_t at = std::size_t(p.row) * std::size_t(p.table->width) + e;
            const double weightSum = p.table->weightSums[at];
            // A row whose weight sum does not exceed the limit is not divided by it but enters as
            // weight 0 with a NaN current.
            const bool usable = weightSum > limit;
            OffsetPoint &fp = fitPoints[k];
            fp.x = p.x;
            fp.inFit = p.inFit;
            fp.w = usable ? weightSum : 0.0;
            fp.y = usable ? p.table->weightedSums[at] / weightSum : Toval::kNaN;
        }
        const OffsetLine line = fitOffsetLine(fitPoints);
        // Without a fit the previous slope and intercept stay, and the variance is estimated
        // against them.
        if (line.fitted) {
            estimate.slope[e] = line.slope;
            estimate.intercept[e] = line.intercept;
        }
        estimate.variance[e] = offsetResidualVariance(
            fitPoints, estimate.intercept[e], estimate.slope[e], m_settings.unknownOffsetVariance);
    }
}

void NextDataproc::finalisePending(bool withNote)
{
    for (const NextDataBlockPointer &block : m_pendingBlocks) {
        finaliseBlock(*block, withNote);
    }
    std::vector<NextDataBlockPointer> finalised;
    finalised.swap(m_pendingBlocks);
    for (NextDataBlockPointer &block : finalised) {
        m_spareStorage.keepFromLast(std::move(block));
    }
}

void NextDataproc::finaliseOverdueBlocks()
{
    finaliseOverdueBlocksAt(nullptr);
}

// Finalises the blocks that have waited too long for an offset block. The time compared with is
// `arrival` where given, else a reading of m_pendingClock.
void NextDataproc::finaliseOverdueBlocksAt(const PendingClock::TimePoint *arrival)
{
    if (m_pendingBlocks.empty()) {
        return;
    }
    const auto isOverdue = [this, arrival](const PendingClock::TimePoint &closedAt) {
        return arrival ? PendingClock::isOverdue(closedAt, *arrival)
                       : m_pendingClock.isOverdue(closedAt);
    };
    std::size_t overdue = 0;
    // Blocks are queued in the order they closed, so the overdue ones stand at the front and the
    // count can end at the first that is not.
    while (overdue < m_pendingBlocks.size() && isOverdue(m_pendingBlocks[overdue]->closedAt)) {
        ++overdue;
    }
    if (overdue == 0) {
        return;
    }
    m_logger.log(
        Log::Level::Notice,
        QStringLiteral("No offset block within one hour: %1 finalised with the offset "
                       "currents known now")
            .arg(countText(qint64(overdue), QStringLiteral("block"), QStringLiteral("blocks"))));
    // Taken out first, so that a failure below cannot finalise a block twice.
    std::vector<NextDataBlockPointer> blocks(m_pendingBlocks.begin(),
                                             m_pendingBlocks.begin() + std::ptrdiff_t(overdue));
    m_pendingBlocks.erase(m_pendingBlocks.begin(),
                          m_pendingBlocks.begin() + std::ptrdiff_t(overdue));
    for (const NextDataBlockPointer &block : blocks) {
        finaliseBlock(*block, true);
    }
    for (NextDataBlockPointer &block : blocks) {
        m_spareStorage.keepFromLast(std::move(block));
    }
}

// Recomputes the currents and variances of the block's emitted averages with the offsets known now
// and emits them as updates. It starts from the weighted sums as dropOutsiders left them, so the
// final values differ from the provisional ones by the dropped outliers as well as by the offsets.
void NextDataproc::finaliseBlock(NextDataBlock &block, bool withNote)
{
    // The emitted averages in the order they were emitted.
    std::vector<Subblock *> emitted;
    for (std::vector<Subblock> &subs : block.subblocks) {
        for (Subblock &subblock : subs) {
            if (subblock.head && subblock.data) {
                emitted.push_back(&subblock);
            }
        }
    }
    if (block.whole.head && block.whole.data) {
        emitted.push_back(&block.whole);
    }

    // One sweep over each group's rows: a row's corrected sums go to every average that holds
    // it, so that each average adds its rows in order, as a pass over it would.
    const std::size_t n = std::size_t(std::max(m_electrometerCount, 0));
    // Taken from the members for the time being, so that nothing the emissions below set off
    // can write into them while they are read.
    std::vector<double> sums;
    std::vector<double> weights;
    sums.swap(m_finalSums);
    weights.swap(m_finalWeights);
    // One run of n electrometers per average: with n = 10, the third average (a = 2) and a group
    // starting at electrometer 5 use the elements from 2 * 10 + 5 = 25 on.
    sums.assign(emitted.size() * n, 0.0);
    weights.assign(emitted.size() * n, 0.0);
    std::vector<double> corrected;
    corrected.swap(m_finalCorrected);
    for (std::size_t g = 0; g < block.filtered.size(); ++g) {
        const ElectrometerGroupDef &group = m_definition.groups.at(int(g));
        const FilteredTable &table = block.filtered[g];
        const int size = group.size;
        struct Range
        {
            int begin;
            int end;
            std::size_t average;
        };
        std::vector<Range> ranges;
        for (std::size_t a = 0; a < emitted.size(); ++a) {
            const Subblock &subblock = *emitted[a];
            if (g >= subblock.elmRange.size() || subblock.elmRange[g].first < 0) {
                continue;
            }
            const std::pair<int, int> range = subblock.elmRange[g];
            // An open end reaches to the last row, and no range goes beyond the rows there are.
            const int end = std::min(range.second < 0 ? table.rows() : range.second, table.rows());
            ranges.push_back({range.first, end, a});
        }
        // Every row corrected once, then each average's rows added in one call, in the order of
        // the rows.
        const int rows = table.rows();
        corrected.resize(std::size_t(rows) * std::size_t(size));
        for (int k = 0; k < rows; ++k) {
            correct(table, k, int(g), FilteredTable::row(corrected, size, k));
        }
        for (const Range &r : ranges) {
            if (r.end <= r.begin) {
                continue;
            }
            const std::size_t at = r.average * n + std::size_t(group.first);
            addKnownWeightedRows(
                sums.data() + at, weights.data() + at, FilteredTable::row(corrected, size, r.begin),
                FilteredTable::row(table.weightSums, size, r.begin), r.end - r.begin, size);
        }
    }
    // Given back before the emissions, as it is no longer read. sums and weights are still needed
    // by finaliseSubblock and follow after the loop.
    corrected.swap(m_finalCorrected);
    for (std::size_t a = 0; a < emitted.size(); ++a) {
        finaliseSubblock(*emitted[a], sums.data() + a * n, weights.data() + a * n, withNote);
    }
    sums.swap(m_finalSums);
    weights.swap(m_finalWeights);
}

// Makes the final version of one average from its sums. The provisional data is copied, not
// changed, because the record already emitted shares it. Currents and variances are replaced;
// voltages, raw currents and parameters stay as they were.
void NextDataproc::finaliseSubblock(Subblock &subblock, const double *sums, const double *weights,
                                    bool withNote)
{
    auto data = std::make_shared<RecordData>(*subblock.data);
    data->provisional = false;
    data->offsetsUnknown = !m_offsetsKnown || m_offsetBlocks.empty();
    const std::size_t n = std::size_t(std::max(m_electrometerCount, 0));
    data->cur.resize(n, false);
    data->curvar.resize(n, false);
    // The variance of one sample around the offset line, per electrometer of every group the
    // average holds.
    std::vector<double> unitVariances(n, 0.0);
    for (std::size_t g = 0; g < subblock.elmRange.size() && g < m_offsetEstimates.size(); ++g) {
        const ElectrometerGroupDef &group = m_definition.groups.at(int(g));
        if (subblock.elmRange[g].first < 0) {
            continue;
        }
        const OffsetEstimate &estimate = m_offsetEstimates[g];
        std::copy(estimate.variance.begin(), estimate.variance.end(),
                  unitVariances.begin() + group.first);
    }
    // Sums, unit variances and weights are all indexed by electrometer, so one call covers the
    // groups together.
    weightedMeans(data->cur.data().begin(), data->curvar.data().begin(), sums, unitVariances.data(),
                  weights, m_settings.filterWeightLimit, int(n));
    forgetUnknownOffsetVariances(data->curvar.data().begin(), unitVariances.data(),
                                 m_settings.unknownOffsetVariance, int(n));

    subblock.data = data;
    auto record = std::make_shared<FullRecord>(FullRecord{subblock.head, data});
    try {
        m_script.callRecordHook(record);
    } catch (const NextDataprocScriptError &e) {
        logScriptError(QStringLiteral("finalize rec"), e);
    }
    writeVarStore();
    // Added after the script hook has run and before the record goes out: receivers see the flag,
    // the hook does not.
    if (withNote) {
        data->flags.push_back(m_noteFlag);
    }
    emit updatedFullRecord(record);
}

// Seconds from the last sample of the newest offset block, so a time 90 s before it gives -90. The
// difference is taken in whole microseconds before the conversion to double, which keeps its
// precision. If either time is missing the result is 0.
double NextDataproc::offsetFitTime(std::int64_t timeUs) const
{
    if (m_offsetReferenceUs == FilteredTable::kNoTime || timeUs == FilteredTable::kNoTime) {
        return 0.0;
    }
    return double(timeUs - m_offsetReferenceUs) / 1e6;
}

void NextDataproc::correct(const FilteredTable &table, int row, int group, double *corrected) const
{
    const int size = table.width;
    const double *weighted = FilteredTable::row(table.weightedSums, size, row);
    if (!m_offsetsKnown) {
        std::copy(weighted, weighted + size, corrected);
        return;
    }
    // The offset current at x is intercept + slope·x, taken off the weighted sum once per unit
    // of weight.
    const OffsetEstimate &estimate = m_offsetEstimates[std::size_t(group)];
    subtractOffsets(corrected, weighted, FilteredTable::row(table.weightSums, size, row),
                    estimate.intercept.data(), estimate.slope.data(),
                    offsetFitTime(table.timesUs[std::size_t(row)]), size);
}

// Called for each average after the script hook, even a failed one, and before the record is
// emitted. Without a store it does nothing.
void NextDataproc::writeVarStore()
{
    if (m_varStore) {
        m_varStore->write();
    }
}

void NextDataproc::logScriptError(const QString &context, const NextDataprocScriptError &error)
{
    m_logger.log(Log::Level::Warning,
                 QStringLiteral("Dataproc script error (%1): %2").arg(context, error.message()));
}

} // namespace Spectrometer

#undef NEXT_DATAPROC_TRACE

#include "moc_next_dataproc.cpp"
