#include "measurement/kelmar/kelmar_clock.h"

#include <cstdlib>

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
}

QString KelmarClock::sync(std::int64_t c, const ptime &now)
{
    if (!isAnchored()) {
        m_anchorPc = now;
        m_anchorInstrument = c;
        m_offsetUs = 0;
        m_samples = 0;
        m_strikes = 0;
        return QString();
    }
    const Wide sample =
        Wide((now - m_anchorPc).total_microseconds()) - elapsedUs(c, m_anchorInstrument);
    m_history.emplace_back(c, now);
    while (m_history.size() > std::size_t(kHistorySize)) {
        m_history.pop_front();
    }
    // A clock that puts the sample beyond any real drift (an instrument restart, a corrupt
    // value) never enters the mean, however few samples it holds: it counts as a jump.
    const bool absurd = absWide(sample) > kJumpUs;
    if (absurd || (m_samples > 10 && absWide(sample - m_offsetUs) > kDeviationUs)) {
        if (++m_strikes < kStrikeLimit) {
            return QString();
        }
        // Both quotients fit in 64 bits: the differences are below 2^65 before dividing.
        QString text =
            QStringLiteral("Synchronizing %1 ms\n").arg(qlonglong((sample - m_offsetUs) / 1000));
        for (std::size_t i = 1; i < m_history.size(); ++i) {
            text += QStringLiteral(" %1:%2")
                        .arg((m_history[i].second - m_history[i - 1].second).total_microseconds())
                        .arg(qlonglong(elapsedUs(m_history[i].first, m_history[i - 1].first)));
        }
        m_anchorPc = now;
        m_anchorInstrument = c;
        m_offsetUs = 0;
        m_samples = 0;
        m_strikes = 0;
        return text;
    }
    m_strikes = 0;
    // |sample| is at most kJumpUs here, so the mean stays within it too.
    m_offsetUs = std::int64_t((Wide(m_offsetUs) * m_samples + sample) / (m_samples + 1));
    if (m_samples < kMaxSamples) {
        ++m_samples;
    }
    return QString();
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
