#include "gui/tsb/core/spectrogram_render.h"

#include "gui/tsb/core/vector_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tsb {

namespace {

// The share of a gap of d pixels that a strip takes: half of a gap below 10 px, less and less
// up to 20 px, none beyond.
double gapShare(double d)
{
    if (d < 10) {
        return d * 0.5;
    }
    if (d < 20) {
        return 10 - d * 0.5;
    }
    return 0;
}

// clampedInt(std::round(x)) without a libm call in the common range, where truncation and the
// fraction left over are exact; it was an eighth of a million-record redraw.
std::int64_t roundedColumn(double x)
{
    if (x > -0x1p52 && x < 0x1p52) {
        auto t = static_cast<std::int64_t>(x);
        const double fraction = x - static_cast<double>(t);
        if (fraction >= 0.5) {
            ++t;
        } else if (fraction <= -0.5) {
            --t;
        }
        return t;
    }
    return clampedInt<std::int64_t>(std::round(x));
}

SpectrumEntryIterator lowerBound(const Datastore::SpectrumIndex &index, std::int64_t key)
{
    return std::lower_bound(index.cbegin(), index.cend(), key,
                            [](const SpectrumRecord &entry, std::int64_t k) {
                                return timeOrderKey(entry.record->time) < k;
                            });
}

// Pixel positions of microsecond times under one scale, in floating point.
struct Columns
{
    explicit Columns(const TimeScale &scale)
        : originUs(microsSinceEpoch(scale.origin)),
          ticksPerPixel(static_cast<double>(scale.ticksPerPixel)),
          originPixel(static_cast<double>(scale.originPixel))
    {
    }
    [[nodiscard]] double at(std::int64_t us) const
    {
        return static_cast<double>(us - originUs) / ticksPerPixel + originPixel;
    }

    std::int64_t originUs;
    double ticksPerPixel;
    double originPixel;
};

// Where a strip can reach: its right edge takes from the gap to the next entry at most half of
// it (gapShare(d) <= max(0, d / 2)), so it ends at or before the later of the entry's end and
// the next entry's begin (`reach`, which is the end alone without gap filling or a next
// entry). Rounded, that edge lies before column k when the reach lies before k - 0.5, and a
// strip rounding to no width gets one column more. The latest time whose reach therefore keeps
// a strip at or before image column `lastRight` (image column = scale column + xOffset); the
// least time when none is found. The tiny margin covers the rounding of the sums on the way,
// which stay near the view for any strip that could reach it.
std::int64_t coveredUntilUs(const Columns &columns, std::int64_t lastRight, int xOffset)
{
    constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();
    if (!(columns.ticksPerPixel > 0)) {
        return none;
    }
    const double limit = static_cast<double>(lastRight - xOffset) - 0.5 - 0x1p-10;
    // A microsecond short of the exact answer, checked below rather than trusted: a time too
    // early passes over fewer strips, and those left are then skipped by their columns, which
    // gives the same picture.
    const double offset = std::floor((limit - columns.originPixel) * columns.ticksPerPixel) - 1;
    if (!(offset > -0x1p62 && offset < 0x1p62)) {
        return none;
    }
    std::int64_t us = 0;
    if (__builtin_add_overflow(columns.originUs, static_cast<std::int64_t>(offset), &us)) {
        return none;
    }
    return columns.at(us) <= limit ? us : none;
}

bool drawable(const SpectMath::Spectrum *s, int points)
{
    return s && s->status == SpectMath::Spectrum::kStatusComputed &&
           s->values.size() == static_cast<std::size_t>(points);
}

// The values as drawn: smoothed (v M) when a matrix is given.
void smoothedValues(const SpectMath::Spectrum &s, const SpectrogramStyle &style,
                    std::vector<double> &out)
{
    const std::size_t n = s.values.size();
    out.assign(s.values.begin(), s.values.end());
    const auto &m = style.smoothing;
    if (m.size1() != n || m.size2() != n) {
        return;
    }
    std::vector<double> smoothed(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = s.values[i];
        for (std::size_t j = 0; j < n; ++j) {
            smoothed[j] += v * m(i, j);
        }
    }
    out.swap(smoothed);
}

// Whether the strip of the entry at `at` has a column in [0, width): its columns worked out as
// drawing does (the entry's times widened by its shares of the gaps to its neighbours).
bool stripInView(const Datastore::SpectrumIndex &index, std::size_t at, const Columns &columns,
                 bool fillGaps, int width)
{
    const SpectrumRecord &entry = index[at];
    const double xb = columns.at(entry.beginUs);
    const double xe = columns.at(entry.endUs);
    double left = 0;
    double right = 0;
    if (fillGaps && at > 0) {
        left = gapShare(xb - columns.at(index[at - 1].endUs));
    }
    if (fillGaps && at + 1 < index.size()) {
        right = gapShare(columns.at(index[at + 1].beginUs) - xe);
    }
    left = std::min(left, right + 1);
    right = std::min(right, left + 1);
    std::int64_t r = roundedColumn(xe + right);
    const std::int64_t l = roundedColumn(xb - left);
    if (r == l) {
        ++r;
    }
    return r > 0 && l < width;
}

} // namespace

std::pair<SpectrumEntryIterator, SpectrumEntryIterator>
visibleEntries(const Datastore::SpectrumIndex &index, const TimeScale &scale, std::int64_t x0,
               std::int64_t x1)
{
    const boost::posix_time::ptime t0 = scale.timeAt(x0 - 2);
    const boost::posix_time::ptime t1 = scale.timeAt(x1 + 2);
    const std::int64_t t0Us = microsSinceEpoch(t0);
    const std::int64_t t1Us = microsSinceEpoch(t1);
    SpectrumEntryIterator first = lowerBound(index, timeOrderKey(t0));
    while (first != index.cbegin() && std::prev(first)->endUs >= t0Us) {
        --first;
    }
    SpectrumEntryIterator last = lowerBound(index, timeOrderKey(t1));
    while (last != index.cend() && last->beginUs < t1Us) {
        ++last;
    }
    if (first != index.cbegin()) {
        --first;
    }
    if (last != index.cend()) {
        ++last;
    }
    return {first, last};
}

const std::vector<EntryTimes::Times> &EntryTimes::update(const Datastore &store,
                                                         const Datastore::SpectrumIndex &index)
{
    if (m_index != &index || m_revision != store.indexRevision() || m_times.size() > index.size()) {
        m_times.clear();
    }
    m_index = &index;
    m_revision = store.indexRevision();
    const std::size_t kept = m_times.size();
    m_times.reserve(index.size());
    for (auto it = index.cbegin() + static_cast<std::ptrdiff_t>(kept); it != index.cend(); ++it) {
        m_times.push_back({it->beginUs, it->endUs});
    }
    // From the block of the last entry kept, whose reach now takes its new neighbour.
    const std::size_t n = m_times.size();
    m_blockReach.resize((n + kBlock - 1) / kBlock);
    for (std::size_t b = kept == 0 ? 0 : (kept - 1) / kBlock; b < m_blockReach.size(); ++b) {
        std::int64_t reach = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
            const std::int64_t next = i + 1 < n ? m_times[i + 1].beginUs : m_times[i].endUs;
            reach = std::max({reach, m_times[i].endUs, next});
        }
        m_blockReach[b] = reach;
    }
    return m_times;
}

void EntryTimes::clear()
{
    m_index = nullptr;
    m_revision = 0;
    m_times.clear();
    m_times.shrink_to_fit();
    m_blockReach.clear();
    m_blockReach.shrink_to_fit();
}

void renderSpectrogram(const Datastore::SpectrumIndex &index, const TimeScale &scale,
                       const SpectrogramStyle &style, QImage &image, int xOffset, int x0, int x1,
                       const EntryTimes *kept)
{
    const int n = style.points;
    const int width = image.width();
    const int height = image.height();
    if (!style.colormap || n < 2 || width <= 0 || height <= 0 || !scale.isValid()) {
        return;
    }
    settleVectorState();
    // Writes stay inside the columns asked for, as a painter's clip would keep them.
    const int clipLeft = std::max(0, x0 + xOffset);
    const int clipRight = std::min(width, x1 + xOffset);
    const Columns columns(scale);
    const auto [first, last] = visibleEntries(index, scale, x0, x1);
    const int intervals = n - 1;
    const double span = style.upper - style.lower;
    uchar *bits = image.bits();
    const qsizetype bytesPerLine = image.bytesPerLine();
    std::vector<double> v;
    std::int64_t lastRight = 0;
    // Each entry's begin is the next one's right neighbour and its end the next one's left
    // neighbour: both are carried over, so every position is divided out once. The times come
    // from the entries themselves; a record is only reached through a strip that gets drawn.
    const std::size_t count = index.size();
    const std::vector<EntryTimes::Times> *times = kept ? &kept->times() : nullptr;
    const bool inStep =
        times && times->size() == count &&
        kept->blockReach().size() == (count + EntryTimes::kBlock - 1) / EntryTimes::kBlock;
    const auto lastAt = static_cast<std::size_t>(last - index.cbegin());
    const auto firstAt = static_cast<std::size_t>(first - index.cbegin());
    const auto beginAt = [&](std::size_t i, SpectrumEntryIterator it) {
        return inStep ? (*times)[i].beginUs : it->beginUs;
    };
    const auto endAt = [&](std::size_t i, SpectrumEntryIterator it) {
        return inStep ? (*times)[i].endUs : it->endUs;
    };
    double xb = first != last ? columns.at(beginAt(firstAt, first)) : 0;
    double prevEnd = first != last && first != index.cbegin()
                         ? columns.at(endAt(firstAt - 1, std::prev(first)))
                         : 0;
    double xe = 0;
    double nextBegin = 0;
    // The index's blocks are separate allocations that the hardware does not stream: without
    // the times array, entries are asked for 32 ahead of their use.
    SpectrumEntryIterator ahead = first;
    for (int i = 0; !inStep && i < 32 && ahead != last; ++i, ++ahead) {
        __builtin_prefetch(&*ahead);
    }
    // Entries whose reach is not later than this time cannot get past lastRight: a dense run of
    // records, hundreds to a column, is passed over by comparing times alone. The neighbours'
    // positions that the next strip drawn needs are then computed afresh instead of carried over
    // (`carried`).
    std::int64_t coveredUntil = coveredUntilUs(columns, lastRight, xOffset);
    bool carried = true;
    std::size_t at = firstAt;
    for (SpectrumEntryIterator it = first; it != last; ++it, ++at, prevEnd = xe, xb = nextBegin) {
        if (!inStep && ahead != last) {
            __builtin_prefetch(&*ahead);
            ++ahead;
        }
        // A whole block of hidden entries, when it lies before the last entry to visit.
        if (inStep && at % EntryTimes::kBlock == 0 && at + EntryTimes::kBlock <= lastAt &&
            kept->blockReach()[at / EntryTimes::kBlock] <= coveredUntil) {
            it += EntryTimes::kBlock - 1;
            at += EntryTimes::kBlock - 1;
            carried = false;
            continue;
        }
        const std::int64_t endUs = endAt(at, it);
        const std::int64_t reachUs = style.fillGaps && at + 1 < count
                                         ? std::max(endUs, beginAt(at + 1, std::next(it)))
                                         : endUs;
        if (reachUs <= coveredUntil) {
            carried = false;
            continue;
        }
        if (!carried) {
            xb = columns.at(beginAt(at, it));
            prevEnd = at > 0 ? columns.at(endAt(at - 1, std::prev(it))) : 0;
            carried = true;
        }
        xe = columns.at(endUs);
        const bool hasNext = at + 1 < count;
        nextBegin = hasNext ? columns.at(beginAt(at + 1, std::next(it))) : 0;
        double left = 0;
        double right = 0;
        if (style.fillGaps && it != index.cbegin()) {
            left = gapShare(xb - prevEnd);
        }
        if (style.fillGaps && hasNext) {
            right = gapShare(nextBegin - xe);
        }
        left = std::min(left, right + 1);
        right = std::min(right, left + 1);
        std::int64_t r = roundedColumn(xe + right + xOffset);
        std::int64_t l = roundedColumn(xb - left + xOffset);
        if (r == l) {
            ++r;
        }
        l = std::max<std::int64_t>(l, 0);
        if (l >= width) {
            continue;
        }
        r = std::min<std::int64_t>(r, width);
        if (r <= lastRight || l >= r) {
            continue;
        }
        // Tested after the position: neither test moves lastRight, and most of a dense run of
        // records ends here without touching its spectrum.
        const SpectMath::Spectrum *s = it->spectrum.get();
        if (!drawable(s, n)) {
            continue;
        }
        lastRight = r;
        coveredUntil = coveredUntilUs(columns, lastRight, xOffset);
        const int from = static_cast<int>(std::max<std::int64_t>(l, clipLeft));
        const int to = static_cast<int>(std::min<std::int64_t>(r, clipRight));
        if (from >= to) {
            continue;
        }
        smoothedValues(*s, style, v);
        if (style.reversed) {
            std::reverse(v.begin(), v.end());
        }
        for (double &value : v) {
            value = std::log10(value);
        }
        for (int k = 0; k < intervals; ++k) {
            const int top = height - ((k + 1) * height) / intervals;
            const int bottom = height - (k * height) / intervals;
            const int rows = bottom - top;
            const double t0 = (v[k] - style.lower) / span;
            const double t1 = (v[k + 1] - style.lower) / span;
            const bool missing = std::isnan(t0) || std::isnan(t1);
            for (int row = 0; row < rows; ++row) {
                const QRgb colour =
                    missing ? style.colormap(0)
                            : style.colormap(t1 + (static_cast<double>(row) / rows) * (t0 - t1));
                auto *line = reinterpret_cast<QRgb *>(bits + (top + row) * bytesPerLine);
                std::fill(line + from, line + to, colour);
            }
        }
    }
}

namespace {

// Adds log10 of the spectrum's values (as drawn) to h, by the rules of spectrogramHistogram.
void countValues(const SpectMath::Spectrum &s, const SpectrogramStyle &style, double lo, double hi,
                 int bins, bool uncertainToo, std::vector<double> &v, std::vector<std::int64_t> &h)
{
    smoothedValues(s, style, v);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const bool hasVariance = i < s.covariance.size1() && i < s.covariance.size2();
        const double deviation = hasVariance ? std::sqrt(s.covariance(i, i)) : 0.0;
        if (std::isnan(v[i]) || v[i] <= 0 || (!uncertainToo && 0.5 * deviation > v[i])) {
            continue;
        }
        const double b = std::ceil((std::log10(v[i]) - lo) / (hi - lo) * bins);
        const double clamped = std::isnan(b) ? 0.0 : std::clamp(b, 0.0, bins + 1.0);
        ++h[static_cast<std::size_t>(clamped)];
    }
}

} // namespace

std::vector<std::int64_t> spectrogramHistogram(const Datastore::SpectrumIndex &index,
                                               const TimeScale &scale,
                                               const SpectrogramStyle &style, int width, double lo,
                                               double hi, int bins, bool finalOnly,
                                               bool uncertainToo)
{
    std::vector<std::int64_t> h(static_cast<std::size_t>(std::max(bins, 0)) + 2, 0);
    if (!scale.isValid()) {
        return h;
    }
    // Drawing takes a neighbour more on each side; the counts take only strips on screen.
    const auto [first, last] = visibleEntries(index, scale, 0, width);
    const Columns columns(scale);
    std::vector<double> v;
    for (SpectrumEntryIterator it = first; it != last; ++it) {
        const SpectMath::Spectrum *s = it->spectrum.get();
        if (!drawable(s, style.points) || (finalOnly && it->record && it->record->skip) ||
            !stripInView(index, static_cast<std::size_t>(it - index.cbegin()), columns,
                         style.fillGaps, width)) {
            continue;
        }
        countValues(*s, style, lo, hi, bins, uncertainToo, v, h);
    }
    return h;
}

std::vector<std::int64_t> spectrogramHistogramOfAll(const Datastore::SpectrumIndex &index,
                                                    const SpectrogramStyle &style, double lo,
                                                    double hi, int bins, bool finalOnly,
                                                    bool uncertainToo)
{
    std::vector<std::int64_t> h(static_cast<std::size_t>(std::max(bins, 0)) + 2, 0);
    std::vector<double> v;
    const std::size_t stride =
        std::max<std::size_t>(1, (index.size() + kMostSpectraCounted - 1) / kMostSpectraCounted);
    for (std::size_t i = 0; i < index.size(); i += stride) {
        const SpectrumRecord &entry = index[i];
        const SpectMath::Spectrum *s = entry.spectrum.get();
        if (!drawable(s, style.points) || (finalOnly && entry.record && entry.record->skip)) {
            continue;
        }
        countValues(*s, style, lo, hi, bins, uncertainToo, v, h);
    }
    return h;
}

QRgb spectrogramBackground(const Colormap::ColorFunction &colormap, bool whiteBackground)
{
    if (!colormap || whiteBackground) {
        return qRgb(255, 255, 255);
    }
    const QRgb c = colormap(-std::numeric_limits<double>::infinity());
    const int h = static_cast<int>(qGray(c) * 0.5);
    const auto mix = [h](int channel) { return static_cast<int>(0.5 * h + 0.5 * channel); };
    return qRgb(mix(qRed(c)), mix(qGreen(c)), mix(qBlue(c)));
}

} // namespace Tsb
