#pragma once

// Drawing of spectrogram strips into 32-bit pixel memory and the histogram of the visible
// values, without widgets: the spectrogram plot hands over its store's per-kind index, its time
// scale and its colour state.

#include "gui/tsb/core/colormap.h"
#include "gui/tsb/core/time_scale.h"

#include "data/store/datastore.h"

#include <boost/numeric/ublas/matrix.hpp>

#include <QImage>

#include <cstdint>
#include <vector>

namespace Tsb {

using SpectrumEntryIterator = Datastore::SpectrumIndex::const_iterator;

// What one spectrogram row draws.
struct SpectrogramStyle
{
    // The kind's point count.
    int points = 0;
    // The kind's points run from the top of the axis to its bottom.
    bool reversed = false;
    // Colour limits as base-10 logarithms.
    double lower = 0;
    double upper = 1;
    Colormap::ColorFunction colormap;
    bool fillGaps = true;
    // points x points, or empty for no smoothing.
    boost::numeric::ublas::matrix<double> smoothing;
};

// The entries of the index that touch columns [x0, x1) (with two columns to spare), plus one
// more on each side where there is one.
[[nodiscard]] std::pair<SpectrumEntryIterator, SpectrumEntryIterator>
visibleEntries(const Datastore::SpectrumIndex &index, const TimeScale &scale, std::int64_t x0,
               std::int64_t x1);

// The begin and end times of every entry of one kind's index, in one array: a million entries
// in view are walked here instead of through the index's blocks, each entry's spectrum reached
// only for a strip that gets drawn. Beside them, per block of kBlock entries, the latest reach
// of its entries (the later of an entry's end and the next entry's begin; the end alone for
// the index's last entry): a block reaching no later than the last strip drawn is passed over
// whole.
class EntryTimes
{
public:
    struct Times
    {
        std::int64_t beginUs = 0;
        std::int64_t endUs = 0;
    };
    static constexpr std::size_t kBlock = 64;

    // In step with the index: takes the entries appended since the last call, or reads the
    // whole index again after any other change (see Datastore::indexRevision).
    const std::vector<Times> &update(const Datastore &store, const Datastore::SpectrumIndex &index);
    void clear();
    [[nodiscard]] const std::vector<Times> &times() const { return m_times; }
    [[nodiscard]] const std::vector<std::int64_t> &blockReach() const { return m_blockReach; }

private:
    const Datastore::SpectrumIndex *m_index = nullptr;
    std::uint64_t m_revision = 0;
    std::vector<Times> m_times;
    std::vector<std::int64_t> m_blockReach;
};

// Draws the strips of the entries touching columns [x0, x1) of the scale into a 32-bit RGB or
// ARGB image, at image column = scale column + xOffset. Columns between strips keep what they
// hold. Draws nothing without a colormap or with fewer than two points. `kept`, when given and
// in step with the index (EntryTimes::update), is read in place of the entries.
void renderSpectrogram(const Datastore::SpectrumIndex &index, const TimeScale &scale,
                       const SpectrogramStyle &style, QImage &image, int xOffset, int x0, int x1,
                       const EntryTimes *kept = nullptr);

// Counts of log10 of the visible values (columns [0, width)) in bins over [lo, hi]: index 0 for
// values at or below lo, bins + 1 above hi. Values that are NaN, not above zero, or below half
// their standard deviation are left out, as are spectra that drawing skips (a status other than
// 0 or another point count). With `finalOnly`, so are the spectra of records whose spectra came
// from provisional data (a block waiting for its offsets); with `uncertainToo`, values below
// half their standard deviation count as well.
[[nodiscard]] std::vector<std::int64_t>
spectrogramHistogram(const Datastore::SpectrumIndex &index, const TimeScale &scale,
                     const SpectrogramStyle &style, int width, double lo, double hi, int bins,
                     bool finalOnly = false, bool uncertainToo = false);

// Entries spectrogramHistogramOfAll counts at most: colour limits fitted to a month of 1-s spectra
// on the window's thread took a second; a sample this large gives the same limits.
constexpr std::size_t kMostSpectraCounted = 16384;

// The same counts over the entries of the index, in view or not: every entry, or of a longer
// index entries spread evenly over it, kMostSpectraCounted at most.
[[nodiscard]] std::vector<std::int64_t>
spectrogramHistogramOfAll(const Datastore::SpectrumIndex &index, const SpectrogramStyle &style,
                          double lo, double hi, int bins, bool finalOnly = false,
                          bool uncertainToo = false);

// The fill of columns no record covers: white, or a darkened grey of the colormap's low end.
[[nodiscard]] QRgb spectrogramBackground(const Colormap::ColorFunction &colormap,
                                         bool whiteBackground);

} // namespace Tsb
