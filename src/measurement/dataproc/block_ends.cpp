#include "measurement/dataproc/block_ends.h"

namespace Spectrometer {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

BlockEnds::BlockEnds(time_duration stepSlack) : m_steps(stepSlack) {}

void BlockEnds::arrive(TimePoint arrival, const ptime &time, const time_duration &interval,
                       int opmode)
{
    m_intervalBefore = m_steps.interval();
    if (const SampleBreak gap = m_steps.next(time, interval); gap.isBreak()) {
        // A step or a gap ends the block on its own and changes how late samples come in.
        m_pendingBreak = gap;
        m_backlog.repace(arrival, time);
        return;
    }
    // Judged against the block the sample would join: none when a break already ends it or the
    // sample is of another opmode, which begins a block of its own.
    const ptime blockBegin = m_open && !m_pendingBreak.isBreak() && m_opmode == opmode
                                 ? m_begin
                                 : ptime(boost::posix_time::not_a_date_time);
    if (const SampleBreak late = m_backlog.next(arrival, time, m_steps.gapBound(), blockBegin);
        late.isBreak() && !m_pendingBreak.isBreak()) {
        m_pendingBreak = late;
    }
}

BlockEnds::Placement BlockEnds::place(const ptime &time, int opmode, const time_duration &utcOffset,
                                      bool blockOpen)
{
    Placement placement;
    if (!m_open || !blockOpen) {
        placement.beginsBlock = true;
    } else if (m_opmode != opmode || m_utcOffset != utcOffset || m_pendingBreak.isBreak()) {
        // A block that spans a step of the clock, a long gap or a stand-still of the program
        // ends at its last sample before it: its times would otherwise end before they begin,
        // or it would average across a time without samples or one nobody switched opmodes in.
        // A change of the local time's offset (summer time) ends it as an opmode change does:
        // every average then lies on one side of the jump and lands in the day file of its own
        // local date.
        placement.beginsBlock = true;
        placement.ended = m_pendingBreak;
    }
    m_pendingBreak = SampleBreak();
    if (placement.beginsBlock) {
        m_open = true;
        m_opmode = opmode;
        m_utcOffset = utcOffset;
        m_begin = time;
    }
    return placement;
}

void BlockEnds::endStream()
{
    m_steps.reset();
    m_backlog.reset();
    m_pendingBreak = SampleBreak();
    m_open = false;
}

} // namespace Spectrometer
