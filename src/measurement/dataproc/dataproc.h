#pragma once

// The common base of the data processors, their settings value and the reading of the package's
// data-processing configuration. Samples come in through the slots, records leave through the
// two signals.

#include "records/records.h"
#include "toval/computer_clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

class NodeMap;

namespace Toval {
class PackLoader;
}

namespace Spectrometer {

// Everything a data processor is configured with. Built once before the processor exists; each
// processor keeps its own copy (the shared pointers then share their objects).
struct DataprocSettings
{
    DataprocSettings();

    void setMetadata(std::shared_ptr<RecordMetadata> metadata)
    {
        recordMetadata = std::move(metadata);
    }
    // Ticks per second of the instrument clock.
    void setTickFrequency(double frequency) { tickFrequency = frequency; }
    void setRawVariant(int variant) { rawVariant = variant; }
    void setBlockVariant(int variant) { blockVariant = variant; }

    std::shared_ptr<const RecordMetadata> recordMetadata;
    // Variance of an offset current that cannot be estimated (current units squared).
    double unknownOffsetVariance = 1e10;
    // Weights of the record filter, newest sample first, as configured (not normalised).
    boost::numeric::ublas::vector<double> filter;
    // Parallel to periodVariants.
    std::vector<boost::posix_time::time_duration> averagingPeriods;
    // Summed filter weight a filtered current must exceed to count as valid.
    double filterWeightLimit = 0.5;
    // Half-width of the outlier band in standard deviations.
    double dropThreshold = 5.0;
    // No default: every builder sets it. NaN until then.
    double tickFrequency = std::numeric_limits<double>::quiet_NaN();
    int rawVariant = -1;
    int blockVariant = -1;
    std::vector<int> periodVariants;
    std::shared_ptr<Toval::PackLoader> pack;
    // An N-second average of a single sample is not emitted.
    bool skipSingleSampleAverages = true;
};

// Base of the Orvo and Kelmar processors. Lives on the processor's event-loop thread; the slots
// are invoked through queued connections from the driver's thread.
class Dataproc : public QObject
{
    Q_OBJECT

public:
    explicit Dataproc(QObject *parent = nullptr);
    ~Dataproc() override;

signals:
    // A record that did not exist before: a per-sample record or the first emission of an average.
    void newFullRecord(Spectrometer::FullRecordPointer record);
    // The final form of an average emitted before by newFullRecord, with the same head.
    void updatedFullRecord(Spectrometer::FullRecordPointer record);

public slots:
    // One Orvo sample; the base ignores it.
    virtual void pushRecord(Spectrometer::RawRecordPointer record);
    // One Kelmar sample; the base ignores it.
    virtual void pushPackedRecord(Spectrometer::PackedRawRecordPointer record);
    // The sample stream has ended or broken.
    virtual void pushEnd();
    virtual void reloadScript();

public:
    // The measurement was stopped: no sample of it follows, so no offset block after it will
    // finalise its averages. The base does nothing. Not a slot: the setup calls it from a
    // connection of its own, and the slots stay those of the interface.
    virtual void measurementStopped();
};

// The line a processor logs when the stop finalises blocks still waiting for their offsets.
QString blocksFinalisedAtStopText(std::size_t blocks);

// A reload reads the processor's script as a file job: one not read within this time is said.
constexpr int kScriptReadSilentMs = 5'000;
// The line that says the package at `lane` has not been read for `seconds` s (answered: that it
// was read after them).
QString scriptReadWaitText(const QString &lane, qint64 seconds, bool answered);

// The head of a record made from one raw sample: begin = end = the sample's time.
RecordHeadPointer sampleRecordHead(const boost::posix_time::ptime &time, int variant, int opmode);

// Text of the note flag on averages finalised without the offset estimates that should follow.
QString unfinalizedOffsetsNoteText();

// v becomes `size` copies of value (none for a negative size), filled in place: ublas vectors
// are copied on assignment, so assigning a fresh vector would allocate twice.
void fillVector(boost::numeric::ublas::vector<double> &v, int size, double value);

// Sum of the absolute weights.
double filterNorm(const boost::numeric::ublas::vector<double> &weights);

// The weights divided by their norm, signs and order kept. ConfigurationError when the norm is
// not a positive finite number (no weights, all weights 0, or a weight that is not finite).
boost::numeric::ublas::vector<double>
normalizedFilter(const boost::numeric::ublas::vector<double> &weights);

// Fills filter, filterWeightLimit and dropThreshold from a map with the keys of
// dataproc_conf.yaml. NodeError for a missing key or a value of the wrong type,
// ConfigurationError for a filter that normalizedFilter refuses.
void readDataprocConfiguration(const NodeMap &map, DataprocSettings &settings);

// One filtered offset sample for the offset-current line: time x in seconds, the current y (NaN
// when unusable) and its weight w (0 when unusable). inFit is false for samples that only widen
// the residual variance.
struct OffsetPoint
{
    double x = 0.0;
    double y = 0.0;
    double w = 0.0;
    bool inFit = true;
};

struct OffsetLine
{
    bool fitted = false;
    double intercept = std::numeric_limits<double>::quiet_NaN();
    double slope = std::numeric_limits<double>::quiet_NaN();
};

// Weighted least-squares line through the usable points with inFit set. Not fitted unless two
// usable points lie at different times.
OffsetLine fitOffsetLine(const std::vector<OffsetPoint> &points);

// Mean square of the residuals of every usable point (inFit or not) about the line, or
// unknownVariance when fewer than 3 points are usable.
double offsetResidualVariance(const std::vector<OffsetPoint> &points, double intercept,
                              double slope, double unknownVariance);

// How long an average may wait for the next offset block before it is finalised with the offsets
// known then: one hour on the steady clock (Toval::SteadyClock), so that a step of the wall clock
// (a time synchronisation, a change of the computer's clock) finalises nothing early or late.
// Both data processors time their pending averages with it, and the arrival of their samples.
class PendingClock final
{
public:
    using TimePoint = Toval::SteadyClock::time_point;
    using Clock = std::function<TimePoint()>;

    static constexpr std::chrono::hours kMaxPendingAge{1};

    // The steady clock unless replaced, so that tests need not wait an hour.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    TimePoint now() const { return m_clock ? m_clock() : Toval::SteadyClock::now(); }
    // False while it reads the steady clock: two such clocks read the same clock.
    bool isReplaced() const { return bool(m_clock); }
    // A wait that began at since has lasted kMaxPendingAge or longer.
    bool isOverdue(TimePoint since) const { return isOverdue(since, now()); }
    // The same at a time read before, so that a list of waits reads the clock once.
    static bool isOverdue(TimePoint since, TimePoint now) { return now - since >= kMaxPendingAge; }

private:
    Clock m_clock;
};

} // namespace Spectrometer
