#include "measurement/kelmar/kelmar_clock.h"

#include "toval/computer_clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace Spectrometer {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

namespace {

// Clock values are 64-bit and the instrument may send any of them: differences and the mean are
// worked out in 128 bits, where no pair of them can overflow.
__extension__ typedef __int128 Wide;

Wide absWide(Wide value)
{
    return value < 0 ? -value : value;
}

// Instrument nanoseconds to microseconds, truncating toward zero as 64-bit division would.
Wide elapsedUs(std::int64_t to, std::int64_t from)
{
    return (Wide(to) - Wide(from)) / 1000;
}

} // namespace

void KelmarClock::reset()
{
    m_anchorPc = ptime();
    m_anchorInstrument = 0;
    m_offsetUs = 0;
    m_samples = 0;
    m_run.clear();
    m_calendarMinusSteady = boost::posix_time::time_duration(boost::posix_time::not_a_date_time);
}

void KelmarClock::anchor(std::int64_t c, const ptime &now)
{
    m_anchorPc = now;
    m_anchorInstrument = c;
    m_offsetUs = 0;
    m_samples = 0;
    m_strikes = 0;
    m_run.clear();
}

bool KelmarClock::wereQueued() const
{
    if (m_run.empty()) {
        return false;
    }
    for (const Strike &strike : m_run) {
        if (strike.deviationUs <= 0) {
            return false; // no queue makes a sample early
        }
    }
    const Wide instrumentUs = elapsedUs(m_run.back().instrument, m_run.front().instrument);
    const Wide computerUs = (m_run.back().seen - m_run.front().seen).total_microseconds();
    return instrumentUs > 0 && 2 * computerUs < instrumentUs;
}

bool KelmarClock::disagree() const
{
    const auto [low, high] =
        std::minmax_element(m_run.begin(), m_run.end(), [](const Strike &a, const Strike &b) {
            return a.deviationUs < b.deviationUs;
        });
    return low != m_run.end() && high->deviationUs - low->deviationUs > kDeviationUs;
}

QString KelmarClock::sync(std::int64_t c, const ptime &now,
                          const boost::posix_time::time_duration &calendarMinusSteady)
{
    const boost::posix_time::time_duration lastCalendarMinusSteady = m_calendarMinusSteady;
    // A pair that could not be read keeps the last known difference: the next pair read still
    // tells a step made in between.
    if (!calendarMinusSteady.is_special()) {
        m_calendarMinusSteady = calendarMinusSteady;
    }
    if (!isAnchored()) {
        anchor(c, now);
        return QString();
    }
    QString stepText;
    {
        const boost::posix_time::time_duration step =
            Toval::ComputerClock::stepBetween(lastCalendarMinusSteady, calendarMinusSteady);
        if (step.total_microseconds() != 0) {
            // The instrument's clock ran on as before; only the computer's calendar moved.
            m_anchorPc += step;
            m_strikes = 0;
            m_run.clear();
            // Rounded: the two readings of the difference are good to a millisecond or so.
            stepText = QStringLiteral("Synchronizing %1 ms: the computer's clock was set")
                           .arg(std::llround(double(step.total_microseconds()) / 1000.0));
        }
    }
    const Wide sample =
        Wide((now - m_anchorPc).total_microseconds()) - elapsedUs(c, m_anchorInstrument);
    // The previous sample of this anchor, for the slew bound.
    const bool hasPrevious = !m_history.empty() && m_samples > 10;
    const std::int64_t previous = hasPrevious ? m_history.back().first : 0;
    m_history.emplace_back(c, now);
    while (m_history.size() > std::size_t(kHistorySize)) {
        m_history.pop_front();
    }
    // A clock that puts the sample beyond any real drift (an instrument restart, a corrupt
    // value) never enters the mean, however few samples it holds: it counts as a jump.
    const bool absurd = absWide(sample) > kJumpUs;
    if (absurd || (m_samples > 10 && absWide(sample - m_offsetUs) > kDeviationUs)) {
        m_run.push_back(Strike{c, now, sample - m_offsetUs});
        while (m_run.size() > std::size_t(kStrikeLimit)) {
            m_run.pop_front();
        }
        m_strikes = std::min(m_strikes + 1, kStrikeLimit);
        if (m_strikes < kStrikeLimit || (!absurd && (wereQueued() || disagree()))) {
            return stepText;
        }
        // The least late of the strikes waited least on its way: the best anchor for the new
        // relation. A jump beyond any drift anchors on the sample at hand.
        Strike chosen = m_run.back();
        if (!absurd) {
            for (const Strike &strike : m_run) {
                if (strike.deviationUs < chosen.deviationUs) {
                    chosen = strike;
                }
            }
        }
        // Both quotients fit in 64 bits: the differences are below 2^65 before dividing.
        QString text =
            QStringLiteral("Synchronizing %1 ms\n").arg(qlonglong(chosen.deviationUs / 1000));
        for (std::size_t i = 1; i < m_history.size(); ++i) {
            text += QStringLiteral(" %1:%2")
                        .arg((m_history[i].second - m_history[i - 1].second).total_microseconds())
                        .arg(qlonglong(elapsedUs(m_history[i].first, m_history[i - 1].first)));
        }
        anchor(chosen.instrument, chosen.seen);
        return text;
    }
    m_strikes = 0;
    m_run.clear();
    // |sample| is at most kJumpUs here, so the mean stays within it too.
    Wide offset = (Wide(m_offsetUs) * m_samples + sample) / (m_samples + 1);
    if (hasPrevious) {
        const Wide bound = std::max<Wide>(0, elapsedUs(c, previous)) / kSlewDivisor;
        offset = std::clamp<Wide>(offset, Wide(m_offsetUs) - bound, Wide(m_offsetUs) + bound);
    }
    m_offsetUs = std::int64_t(offset);
    if (m_samples < kMaxSamples) {
        ++m_samples;
    }
    return stepText;
}

ptime KelmarClock::toPcTime(std::int64_t instrumentNs) const
{
    if (!isAnchored()) {
        return ptime();
    }
    const Wide us = elapsedUs(instrumentNs, m_anchorInstrument) + m_offsetUs;
    // A time more than a century from the anchor is no time this clock can give.
    if (absWide(us) > kAbsurdUs) {
        return ptime();
    }
    return m_anchorPc + microseconds(std::int64_t(us));
}

} // namespace Spectrometer
