#pragma once

// Tells from the sample times themselves where a block of samples must end: where the time runs
// backwards (the computer's clock was set back, or the driver re-anchored its times after such a
// step), and where no sample came for longer than a gap bound (the clock was set ahead, the link
// was down, or the program stood still). Averages must not span such a place, or their end lies
// before their begin, or they average across minutes without samples.
//
// A sample that moves on by more than its interval but less than the gap bound ends nothing: a
// sample read late because the machine or a hook was busy, the driver's own clock syncs (it takes
// the computer's time when a sample is more than half a second off the instrument's interval),
// and the burst of buffered samples after a frozen moment all look like that.

#include "toval/computer_clock.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QString>

#include <chrono>
#include <cstdint>

namespace Spectrometer {

// A place between two samples where the block in progress ends.
struct SampleBreak
{
    enum class Kind
    {
        None,
        // The time ran backwards, or moved on past the gap bound by more than the interval and
        // the slack: `amount` is how far it moved beyond the interval (negative: back).
        ClockStep,
        // No sample for longer than the gap bound while the instrument's interval covers it:
        // `amount` is the time between the two samples.
        Gap,
        // Samples read later than the ones before them by more than the gap bound: the program
        // or its link stood still while the instrument went on measuring. `amount` is how much
        // later.
        Backlog,
        // A block read from such a backlog has reached the gap bound (not logged).
        BacklogSplit,
    };

    Kind kind = Kind::None;
    boost::posix_time::time_duration amount{boost::posix_time::not_a_date_time};

    bool isBreak() const { return kind != Kind::None; }
    // The processors' log line for this break (info level); empty for a break not logged.
    QString message() const;
};

class ClockStepDetector final
{
public:
    // The shortest gap without samples that ends a block. Longer than any delay of a busy
    // machine, a frozen program of a few seconds, or a sync of the driver's clock (half a
    // second), which must not cut a block into fragments; the shortest averaging period offered
    // is 10 s, so no average spans more than one of its own lengths without samples.
    static const boost::posix_time::time_duration kMinimumGap;
    // An instrument that samples slowly has a longer bound: this many of its intervals, so that
    // a gap means at least two samples missing in a row.
    static constexpr int kGapIntervals = 3;

    // `stepSlack`: how far a sample's time may move beyond its measured interval before a break
    // past the gap bound is called a step of the clock rather than a gap (an hour at least when
    // the interval is not measured).
    explicit ClockStepDetector(boost::posix_time::time_duration stepSlack);

    // Takes the next sample's time and the interval the instrument measured since the previous
    // sample (not-a-date-time when unknown: the last interval seen then stands in). Returns the
    // break between the previous sample and this one, if any. Samples without a real time are
    // left out.
    SampleBreak next(const boost::posix_time::ptime &time,
                     const boost::posix_time::time_duration &interval);

    // The gap bound that the next sample is judged by.
    boost::posix_time::time_duration gapBound() const;

    // The instrument's interval as the samples so far tell it (the last one measured, or the
    // time between the last two samples); not-a-date-time before two samples.
    boost::posix_time::time_duration interval() const { return m_lastInterval; }

    // Forgets the previous sample, as at the start of a new stream.
    void reset();

private:
    boost::posix_time::time_duration m_slack;
    boost::posix_time::ptime m_previous;
    boost::posix_time::time_duration m_lastInterval{boost::posix_time::not_a_date_time};
};

// The begin of a record whose samples span no time of their own (one sample, or samples of one
// time stamp), which ends at `end`: a record of zero length says nothing of when it was measured
// and draws as nothing. Its first sample was measured over the interval before it, so the record
// begins `interval` before `end`, but never before `notBefore` (the end of the block record before
// it, which it must not overlap) when that lies before `end`. Not-a-date-time when the interval is
// not known or not positive: such samples make no record (they still have their per-sample
// records).
boost::posix_time::ptime spannedBegin(const boost::posix_time::ptime &end,
                                      const boost::posix_time::time_duration &interval,
                                      const boost::posix_time::ptime &notBefore);

// Tells where samples read from a backlog end a block. A sample's lag is the processor's
// steady time when it came in minus the sample's own time; it stays nearly the same while the
// program keeps pace with the instrument. When the program, its thread or its link stood still
// longer than the gap bound, the instrument went on measuring in the opmode it had, nobody
// switching it, and the samples it buffered meanwhile come in a burst afterwards, each with a lag
// up to the length of the stand-still. Their times run on without a gap, so the gap bound alone
// would let one record average across the whole stand-still.
//
// The block in progress ends before the first sample read later than the gap bound, and a block
// begun in the backlog ends once it spans the gap bound of its samples' times, also the last of
// them, which goes on with the samples read in pace after it: a stand-still of any length gives
// records of about the shortest averaging period, one per gap bound, never one across it nor a
// burst of short ones. The backlog is every sample measured before the program caught up, also
// the last ones of the burst, which come in less late than the bound. A machine busy for a few
// seconds delays samples by less than the bound and ends nothing.
class BacklogBound final
{
public:
    using TimePoint = Toval::SteadyClock::time_point;

    // arrival: when the sample came in, on the processor's steady clock; time: the sample's
    // time; bound: the gap bound; blockBegin: the time of the first sample of the block that the
    // sample would join (not-a-date-time: none, or the sample begins one of another opmode).
    // Samples without a real time are left out.
    SampleBreak next(TimePoint arrival, const boost::posix_time::ptime &time,
                     const boost::posix_time::time_duration &bound,
                     const boost::posix_time::ptime &blockBegin);

    // Takes a sample's lag as the pace from here on: after a step of the clock or a gap, which
    // end the block on their own and change the relation between the two clocks.
    void repace(TimePoint arrival, const boost::posix_time::ptime &time);

    // Forgets the lag, as at the start of a new stream.
    void reset();

private:
    static std::int64_t lagUs(TimePoint arrival, const boost::posix_time::ptime &time);
    // A sample of the backlog: ends a block that would span more than the bound with it.
    SampleBreak boundBacklogBlock(const boost::posix_time::ptime &time,
                                  const boost::posix_time::time_duration &bound,
                                  const boost::posix_time::ptime &blockBegin,
                                  const boost::posix_time::time_duration &late);

    bool m_hasPace = false;
    // The lag of the last sample read in pace, microseconds.
    std::int64_t m_paceLagUs = 0;
    // Reading a backlog, from its first sample read later than the bound until the program has
    // caught up.
    bool m_behind = false;
    // The time of the samples that the program, reading in pace, would read as the latest sample
    // read behind came in: samples before it belong to the backlog.
    boost::posix_time::ptime m_catchUpUntil;
    // The time of the first sample of the block that the backlog began last, while it may still
    // be in progress; not-a-date-time when none.
    boost::posix_time::ptime m_backlogBlockBegin;
};

} // namespace Spectrometer
