#include "measurement/dataproc/clock_step_detector.h"

#include <algorithm>

namespace Spectrometer {

using boost::posix_time::not_a_date_time;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const time_duration ClockStepDetector::kMinimumGap = boost::posix_time::seconds(10);

namespace {

double secondsOf(const time_duration &d)
{
    return double(d.total_microseconds()) / 1e6;
}

} // namespace

QString SampleBreak::message() const
{
    switch (kind) {
    case Kind::ClockStep:
        return QStringLiteral("Clock stepped by %1 seconds: the block in progress ends at the step")
            .arg(secondsOf(amount));
    case Kind::Gap:
        return QStringLiteral("No samples for %1 seconds: the block in progress ends before the "
                              "gap")
            .arg(secondsOf(amount));
    case Kind::Backlog:
        return QStringLiteral("Samples read %1 seconds late: the block in progress ends before "
                              "them")
            .arg(secondsOf(amount));
    case Kind::BacklogSplit:
    case Kind::None:
        break;
    }
    return QString();
}

ClockStepDetector::ClockStepDetector(time_duration stepSlack) : m_slack(stepSlack) {}

SampleBreak ClockStepDetector::next(const ptime &time, const time_duration &interval)
{
    if (time.is_special()) {
        return {};
    }
    const ptime previous = m_previous;
    m_previous = time;
    if (previous.is_special()) {
        return {};
    }
    const time_duration moved = time - previous;
    const bool measured = !interval.is_special() && !interval.is_negative();
    const time_duration expected = measured ? interval : m_lastInterval;
    // Going back is a step whatever the interval: no sample is taken before the one before it.
    if (moved.is_negative()) {
        return {SampleBreak::Kind::ClockStep, expected.is_special() ? moved : moved - expected};
    }
    // The bound follows the instrument's rhythm before this sample: a gap the instrument measured
    // itself must not widen its own bound.
    time_duration bound = kMinimumGap;
    if (!m_lastInterval.is_special()) {
        bound = std::max(bound, m_lastInterval * kGapIntervals);
    }
    // With only the last interval standing in, a pause of the samples is far likelier than a
    // step of the clock: only a jump beyond an hour is called one.
    const time_duration slack =
        measured ? m_slack : std::max(m_slack, time_duration(boost::posix_time::hours(1)));
    if (moved > bound && !expected.is_special() && moved - expected > slack) {
        return {SampleBreak::Kind::ClockStep, moved - expected};
    }
    // A gap still tells the instrument's interval, so that one that samples more slowly than
    // the bound breaks only once.
    m_lastInterval = measured ? interval : moved;
    if (moved > bound) {
        return {SampleBreak::Kind::Gap, moved};
    }
    return {};
}

time_duration ClockStepDetector::gapBound() const
{
    return m_lastInterval.is_special() ? kMinimumGap
                                       : std::max(kMinimumGap, m_lastInterval * kGapIntervals);
}

void ClockStepDetector::reset()
{
    m_previous = ptime();
}

ptime spannedBegin(const ptime &end, const time_duration &interval, const ptime &notBefore)
{
    if (end.is_special() || interval.is_special() || interval <= time_duration(0, 0, 0)) {
        return ptime(not_a_date_time);
    }
    const ptime begin = end - interval;
    // A bound at or after `end` is one the clock was set back past: records then overlap by the
    // step of the clock, and the interval stands.
    if (!notBefore.is_special() && begin < notBefore && notBefore < end) {
        return notBefore;
    }
    return begin;
}

SampleBreak BacklogBound::next(TimePoint arrival, const ptime &time, const time_duration &bound,
                               const ptime &blockBegin)
{
    if (time.is_special()) {
        return {};
    }
    const std::int64_t lag = lagUs(arrival, time);
    if (!m_hasPace) {
        repace(arrival, time);
        return {};
    }
    const time_duration late = boost::posix_time::microseconds(lag - m_paceLagUs);
    if (late > bound) {
        // Every sample measured before this one was read, had the program kept pace, lies in
        // the backlog: the tail of a burst comes in less late than the bound, but from the
        // same stand-still.
        const ptime readAt = time + late;
        if (m_catchUpUntil.is_special() || m_catchUpUntil < readAt) {
            m_catchUpUntil = readAt;
        }
        if (!m_behind) {
            m_behind = true;
            m_backlogBlockBegin = time;
            return {SampleBreak::Kind::Backlog, late};
        }
        return boundBacklogBlock(time, bound, blockBegin, late);
    }
    if (m_behind && time < m_catchUpUntil) {
        // Still the backlog; the pace stays the one from before the stand-still.
        return boundBacklogBlock(time, bound, blockBegin, late);
    }
    // Read in pace: the lag follows the slow drift of the two clocks against each other.
    m_paceLagUs = lag;
    m_behind = false;
    m_catchUpUntil = ptime();
    // The last block read from a backlog goes on with the samples read in pace after it, and
    // ends once it spans the gap bound as the blocks before it did.
    if (!blockBegin.is_special() && blockBegin == m_backlogBlockBegin &&
        time - blockBegin > bound) {
        m_backlogBlockBegin = ptime();
        return {SampleBreak::Kind::BacklogSplit, late};
    }
    return {};
}

SampleBreak BacklogBound::boundBacklogBlock(const ptime &time, const time_duration &bound,
                                            const ptime &blockBegin, const time_duration &late)
{
    if (!blockBegin.is_special() && time - blockBegin > bound) {
        m_backlogBlockBegin = time;
        return {SampleBreak::Kind::BacklogSplit, late};
    }
    // Every block begun in the backlog is one of it, also one begun at a switch of the opmode;
    // without a block to join, the next one begins here.
    m_backlogBlockBegin = blockBegin.is_special() ? time : blockBegin;
    return {};
}

void BacklogBound::repace(TimePoint arrival, const ptime &time)
{
    if (time.is_special()) {
        return;
    }
    m_hasPace = true;
    m_paceLagUs = lagUs(arrival, time);
    m_behind = false;
    m_catchUpUntil = ptime();
    m_backlogBlockBegin = ptime();
}

std::int64_t BacklogBound::lagUs(TimePoint arrival, const ptime &time)
{
    static const ptime epoch(boost::gregorian::date(1970, 1, 1));
    return std::chrono::duration_cast<std::chrono::microseconds>(arrival.time_since_epoch())
               .count() -
           (time - epoch).total_microseconds();
}

void BacklogBound::reset()
{
    m_hasPace = false;
    m_behind = false;
    m_catchUpUntil = ptime();
    m_backlogBlockBegin = ptime();
}

} // namespace Spectrometer
