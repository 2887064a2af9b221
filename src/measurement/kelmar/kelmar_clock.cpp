#include "measurement/kelmar/kelmar_clock.h"

#include <cstdlib>

namespace Spectrometer {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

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
    const std::int64_t sample =
        (now - m_anchorPc).total_microseconds() - (c - m_anchorInstrument) / 1000;
    m_history.emplace_back(c, now);
    while (m_history.size() > std::size_t(kHistorySize)) {
        m_history.pop_front();
    }
    if (m_samples > 10 && std::llabs(sample - m_offsetUs) > kDeviationUs) {
        if (++m_strikes < kStrikeLimit) {
            return QString();
        }
        QString text = QStringLiteral("Synchronizing %1 ms\n").arg((sample - m_offsetUs) / 1000);
        for (std::size_t i = 1; i < m_history.size(); ++i) {
            text += QStringLiteral(" %1:%2")
                        .arg((m_history[i].second - m_history[i - 1].second).total_microseconds())
                        .arg((m_history[i].first - m_history[i - 1].first) / 1000);
        }
        m_anchorPc = now;
        m_anchorInstrument = c;
        m_offsetUs = 0;
        m_samples = 0;
        m_strikes = 0;
        return text;
    }
    m_strikes = 0;
    m_offsetUs = (m_offsetUs * m_samples + sample) / (m_samples + 1);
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
    return m_anchorPc + microseconds((instrumentNs - m_anchorInstrument) / 1000 + m_offsetUs);
}

} // namespace Spectrometer
