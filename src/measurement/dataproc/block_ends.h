#pragma once

// Where the block in progress ends, for both data processors: at a sample of another opmode or
// of another offset of the local time from UTC, and at a break in the stream of samples (a step
// of the clock, a gap without samples, a backlog read after a stand-still). The processors keep
// the averaging; they only tell this object each sample as it comes in and as they place it.

#include "measurement/dataproc/clock_step_detector.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Spectrometer {

// A sample is told twice: `arrive` when it comes in, which notes a break between it and the
// sample before, and `place` when the processor puts it into a block, which says whether it
// begins a new one. A sample that the processor places in no block (unsettled, of no known
// opmode, without a time) only arrives: a break it brought stays noted until a sample is placed,
// so the block in progress still ends there.
class BlockEnds final
{
public:
    using TimePoint = BacklogBound::TimePoint;

    struct Placement
    {
        // The sample begins a new block; the block in progress, if any, ends before it.
        bool beginsBlock = false;
        // The break that ended the block in progress (to be logged), also where the sample is of
        // another opmode or offset as well; none where only those ended it or no block was open.
        SampleBreak ended;
    };

    // `stepSlack`: as for ClockStepDetector.
    explicit BlockEnds(boost::posix_time::time_duration stepSlack);

    // A sample comes in: `arrival` on the processor's steady clock, its time, the interval the
    // instrument measured since the sample before (not-a-date-time when it measured none) and its
    // opmode. Samples without a real time note nothing.
    void arrive(TimePoint arrival, const boost::posix_time::ptime &time,
                const boost::posix_time::time_duration &interval, int opmode);

    // The sample that arrived last goes into a block; utcOffset is the local time's offset from
    // UTC at its time. blockOpen: whether the processor holds a block in progress (none after a
    // failure while it closed one): without one, the sample begins a block in any case.
    Placement place(const boost::posix_time::ptime &time, int opmode,
                    const boost::posix_time::time_duration &utcOffset, bool blockOpen);

    // The stream ended or broke: the block in progress ends with it, and the next sample is
    // judged as the first of a new stream.
    void endStream();

    // The instrument's interval as the samples so far tell it (ClockStepDetector::interval).
    boost::posix_time::time_duration interval() const { return m_steps.interval(); }
    // That interval as it stood before the sample that arrived last: the one that sample was
    // measured over.
    boost::posix_time::time_duration intervalBefore() const { return m_intervalBefore; }

private:
    ClockStepDetector m_steps;
    BacklogBound m_backlog;
    // The last break noted since a sample was last placed.
    SampleBreak m_pendingBreak;
    // The interval before the sample that arrived last.
    boost::posix_time::time_duration m_intervalBefore{boost::posix_time::not_a_date_time};

    // The block in progress.
    bool m_open = false;
    int m_opmode = -1;
    boost::posix_time::time_duration m_utcOffset;
    // The time of its first sample.
    boost::posix_time::ptime m_begin;
};

} // namespace Spectrometer
