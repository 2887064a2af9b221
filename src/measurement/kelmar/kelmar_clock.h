#pragma once

// Ties the instrument's nanosecond clock to the computer's UTC clock through a running mean of
// their difference, re-anchored once when either clock steps. Samples that arrive late because
// they waited in a queue (a frozen or busy program reading a backlog) are no step: the records
// they came with keep the instrument's own spacing. A step of the computer's clock is seen at
// once, on the first sample after it, by its calendar time moving against its steady clock
// (Toval::ComputerClock); the relation moves by that much and no more, so the records keep their
// spacing across it.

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
    // Once the mean holds more than ten samples, one sample moves the offset by at most this
    // fraction of the instrument time since the previous sample (here 1/20, 5 %), so records
    // keep their order and nearly their spacing while the mean follows drift: a real clock drifts
    // by parts per million, and NTP slews a computer's clock by at most 500 ppm.
    static constexpr int kSlewDivisor = 20;
    // A sample that sets the two clocks more than an hour apart is a clock jump in any case,
    // even among the first samples after an anchor: no drift or delay comes near it, and one
    // such sample in the mean would misdate every record that follows.
    static constexpr std::int64_t kJumpUs = 3600LL * 1'000'000;
    // A time this far from the anchor (about a century) converts to not-a-date-time.
    static constexpr std::int64_t kAbsurdUs = 100LL * 366 * 24 * 3600 * 1'000'000;

    // Forgets the anchor and the mean; the strikes and the history stay.
    void reset();

    // Takes one sample: instrument clock c (ns) seen at computer time `now`, when the computer's
    // calendar time minus its steady time was `calendarMinusSteady` (not-a-date-time: unknown).
    // Returns the "Synchronizing" text when this sample re-anchored the clock or moved it by a
    // step of the computer's clock, else an empty text: the times it gives from then on may lie
    // before those it gave until then.
    // Where the computer's clock stepped between this sample and the one before
    // (Toval::ComputerClock::stepBetween), the relation moves by the step at once, the mean
    // staying as it was, and deviating samples counted so far are forgotten (they were judged
    // against the clock before the step). A step below the bound is followed by the mean within
    // its slew bound, so the times never run backwards for it.
    // The last kStrikeLimit deviating samples in a row are a clock step only when they agree
    // within kDeviationUs and the computer's clock kept pace with the instrument's across them:
    // late samples that arrive at least twice as fast as the instrument sent them were queued,
    // and never re-anchor. A step re-anchors on the least late of them, so one correction
    // follows it. A jump beyond kJumpUs re-anchors on the tenth sample as it is.
    QString sync(std::int64_t c, const boost::posix_time::ptime &now,
                 const boost::posix_time::time_duration &calendarMinusSteady =
                     boost::posix_time::time_duration(boost::posix_time::not_a_date_time));

    // Not-a-date-time while not anchored, and for a time more than kAbsurdUs from the anchor.
    boost::posix_time::ptime toPcTime(std::int64_t instrumentNs) const;

    bool isAnchored() const { return !m_anchorPc.is_not_a_date_time(); }
    std::int64_t offsetUs() const { return m_offsetUs; }
    int samples() const { return m_samples; }
    int strikes() const { return m_strikes; }

private:
    // Anchoring on an instrument clock value as seen at a computer time; forgets the mean.
    void anchor(std::int64_t c, const boost::posix_time::ptime &now);

    struct Strike
    {
        std::int64_t instrument = 0;            // ns
        boost::posix_time::ptime seen;          // computer time
        __extension__ __int128 deviationUs = 0; // from the mean offset; positive: late
    };
    // True when the strikes held all came late and the computer's clock advanced less than half
    // as far as the instrument's across them: they waited in a queue and were read in a burst.
    [[nodiscard]] bool wereQueued() const;
    // True when the strikes held differ by more than kDeviationUs among themselves: they do not
    // show one step yet (a backlog from before a step still mixed with samples after it).
    [[nodiscard]] bool disagree() const;

    boost::posix_time::ptime m_anchorPc;
    std::int64_t m_anchorInstrument = 0;
    // The computer's calendar time minus its steady time at the previous sample.
    boost::posix_time::time_duration m_calendarMinusSteady{boost::posix_time::not_a_date_time};
    std::int64_t m_offsetUs = 0;
    int m_samples = 0;
    int m_strikes = 0;
    std::deque<std::pair<std::int64_t, boost::posix_time::ptime>> m_history; // oldest first
    std::deque<Strike> m_run; // the deviating samples in a row, at most kStrikeLimit
};

} // namespace Spectrometer
