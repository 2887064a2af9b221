#pragma once

// Ties the instrument's nanosecond clock to the computer's UTC clock through a running mean of
// their difference, re-anchored when the instrument clock jumps.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QString>

#include <cstdint>
#include <deque>
#include <utility>

namespace Spectrometer {

class KelmarClock final
{
public:
    static constexpr int kMaxSamples = 10'000;
    static constexpr int kHistorySize = 20;
    static constexpr int kStrikeLimit = 10;
    static constexpr std::int64_t kDeviationUs = 1'000'000;
    // A sample that sets the two clocks more than an hour apart is a clock jump in any case,
    // even among the first samples after an anchor: no drift or delay comes near it, and one
    // such sample in the mean would misdate every record that follows.
    static constexpr std::int64_t kJumpUs = 3600LL * 1'000'000;
    // A time this far from the anchor (about a century) converts to not-a-date-time.
    static constexpr std::int64_t kAbsurdUs = 100LL * 366 * 24 * 3600 * 1'000'000;

    // Forgets the anchor and the mean; the strikes and the history stay.
    void reset();

    // Takes one sample: instrument clock c (ns) seen at computer time `now`. Returns the
    // "Synchronizing" text when this sample re-anchored the clock, else an empty text.
    QString sync(std::int64_t c, const boost::posix_time::ptime &now);

    // Not-a-date-time while not anchored, and for a time more than kAbsurdUs from the anchor.
    boost::posix_time::ptime toPcTime(std::int64_t instrumentNs) const;

    bool isAnchored() const { return !m_anchorPc.is_not_a_date_time(); }
    std::int64_t offsetUs() const { return m_offsetUs; }
    int samples() const { return m_samples; }
    int strikes() const { return m_strikes; }

private:
    boost::posix_time::ptime m_anchorPc;
    std::int64_t m_anchorInstrument = 0;
    std::int64_t m_offsetUs = 0;
    int m_samples = 0;
    int m_strikes = 0;
    std::deque<std::pair<std::int64_t, boost::posix_time::ptime>> m_history; // oldest first
};

} // namespace Spectrometer
