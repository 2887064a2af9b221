/*
 * Draws the spectra of one kind as coloured strips over the time axis, and works out which pixels
 * a change touches and which record lies near a time. Drawing and both histograms fetch the kind's
 * entries through index() and then bring the smoothing matrix up to date with prepareSmoothing().
 * Setters that make that matrix outdated empty it, and the next use rebuilds it if smoothing is
 * on. The overlay is painted apart from the strips, so a mouse move asks for a plain repaint and
 * not a full redraw.
 */
#include "gui/tsb/spectrogram/spectrogram_plot.h"

#include "spectra/inversion.h"

#include <QPainter>

#include <cmath>

using boost::posix_time::ptime;

namespace Tsb {

SpectrogramPlot::SpectrogramPlot(QWidget *parent) : Plot(parent) {}

void SpectrogramPlot::setSpectrum(SpectMath::SpectrumInfoPointer kind, bool reversed)
{
    if (kind == m_kind && reversed == m_style.reversed) {
        return;
    }
    m_kind = std::move(kind);
    m_style.reversed = reversed;
    // Reads m_kind, since kind has been moved from. Without a kind the count is 0, and
    // prepareSmoothing builds no matrix.
    m_style.points = m_kind ? static_cast<int>(m_kind->xPoints().size()) : 0;
    m_style.smoothing.resize(0, 0);
    requestFullRedraw();
}

void SpectrogramPlot::setColormap(Colormap::ColorFunction colormap)
{
    m_style.colormap = std::move(colormap);
    requestFullRedraw();
}

void SpectrogramPlot::setColorLimits(double lower, double upper)
{
    if (!std::isfinite(lower) || !std::isfinite(upper)) {
        return;
    }
    if (lower == m_style.lower && upper == m_style.upper) {
        return;
    }
    m_style.lower = lower;
    m_style.upper = upper;
    requestFullRedraw();
}

void SpectrogramPlot::setFillGaps(bool b)
{
    if (b != m_style.fillGaps) {
        m_style.fillGaps = b;
        requestFullRedraw();
    }
}

void SpectrogramPlot::setWhiteBackground(bool b)
{
    if (b != m_whiteBackground) {
        m_whiteBackground = b;
        requestFullRedraw();
    }
}

void SpectrogramPlot::setSmoothingCoef(double v)
{
    if (v != m_smoothingCoef) {
        m_smoothingCoef = v;
        // Needed because prepareSmoothing compares sizes and not the coefficient: with the same
        // number of points the old matrix would stay in use.
        m_style.smoothing.resize(0, 0);
        requestFullRedraw();
    }
}

void SpectrogramPlot::prepareSmoothing()
{
    const auto n = static_cast<std::size_t>(m_style.points);
    if (m_smoothingCoef == 0) {
        m_style.smoothing.resize(0, 0);
    } else if (m_style.smoothing.size1() != n || m_style.smoothing.size2() != n) {
        m_style.smoothing = Inversion::smoothingMatrix(m_style.points, m_smoothingCoef);
    }
}

// Null stands for no store, no kind, or a kind without an index in the store, and callers treat
// these alike. The result points into data held by the store, so it is fetched anew for each use
// instead of being kept.
const Datastore::SpectrumIndex *SpectrogramPlot::index() const
{
    Datastore *store = datastore();
    if (!store || !m_kind) {
        return nullptr;
    }
    const auto it = store->spectra.constFind(m_kind);
    return it == store->spectra.constEnd() || !it.value() ? nullptr : it.value().get();
}

std::vector<std::int64_t> SpectrogramPlot::histogram(double lo, double hi, int bins, bool finalOnly,
                                                     bool uncertainToo)
{
    const Datastore::SpectrumIndex *entries = index();
    if (!entries) {
        // Has the bins + 2 length promised for a filled result: 100 bins give 102 zeros, and a
        // negative count is taken as 0 and gives 2.
        return std::vector<std::int64_t>(static_cast<std::size_t>(std::max(bins, 0)) + 2, 0);
    }
    prepareSmoothing();
    return spectrogramHistogram(*entries, timeScale(), m_style, contentsRect().width(), lo, hi,
                                bins, finalOnly, uncertainToo);
}

std::vector<std::int64_t> SpectrogramPlot::histogramOfAll(double lo, double hi, int bins,
                                                          bool finalOnly, bool uncertainToo)
{
    const Datastore::SpectrumIndex *entries = index();
    if (!entries) {
        return std::vector<std::int64_t>(static_cast<std::size_t>(std::max(bins, 0)) + 2, 0);
    }
    prepareSmoothing();
    return spectrogramHistogramOfAll(*entries, m_style, lo, hi, bins, finalOnly, uncertainToo);
}

void SpectrogramPlot::drawBackground(QPainter *painter, int x0, int x1)
{
    painter->fillRect(QRect(x0, 0, x1 - x0, contentsRect().height()),
                      QColor(spectrogramBackground(m_style.colormap, m_whiteBackground)));
}

void SpectrogramPlot::drawRange(QPainter *painter, int x0, int x1)
{
    drawBackground(painter, x0, x1);
    const Datastore::SpectrumIndex *entries = index();
    if (!entries || !m_style.colormap) {
        return;
    }
    prepareSmoothing();
    // A non-null index implies a store, so the dereference holds. The times have to be brought up
    // to date before either render call below, as both are handed them.
    m_entryTimes.update(*datastore(), *entries);
    QPaintDevice *device = painter->device();
    if (device && device->devType() == QInternal::Image) {
        auto *image = static_cast<QImage *>(device);
        const QImage::Format format = image->format();
        if (format == QImage::Format_RGB32 || format == QImage::Format_ARGB32 ||
            format == QImage::Format_ARGB32_Premultiplied) {
            // Pixels are written straight into the painter's own image, with image columns taken
            // as plot columns. The native painting bracket tells the painter that its device is
            // being changed by other means.
            painter->beginNativePainting();
            renderSpectrogram(*entries, timeScale(), m_style, *image, 0, x0, x1, &m_entryTimes);
            painter->endNativePainting();
            return;
        }
    }
    QImage strip(x1 - x0, contentsRect().height(), QImage::Format_RGB32);
    if (strip.isNull()) {
        return;
    }
    // The strip is opaque and covers the background already painted, so it needs the same fill.
    // The offset -x0 in the next call maps plot columns to strip columns: with x0 at 480, column
    // 500 goes to 20.
    strip.fill(spectrogramBackground(m_style.colormap, m_whiteBackground));
    renderSpectrogram(*entries, timeScale(), m_style, strip, -x0, x0, x1, &m_entryTimes);
    painter->drawImage(x0, 0, strip);
}

void SpectrogramPlot::drawOverlay(QPainter *painter)
{
    const std::shared_ptr<Record> &current = currentRecord();
    if (current && current->head && m_kind && current->spectrum(m_kind)) {
        const QRect r = contentsRect();
        const double e = r.left();
        const int xb =
            clampedInt<int>(std::floor(e + timeScale().pixelAtF(current->head->beginTime)));
        const int xe =
            clampedInt<int>(std::floor(e + timeScale().pixelAtF(effectiveEnd(*current->head))));
        // Clamped to a little beyond the contents so that far-off records stay drawable.
        const int left = std::clamp(xb, r.left() - 10, r.right() + 10);
        const int right = std::clamp(xe, r.left() - 10, r.right() + 10);
        // A record wholly to one side has both ends clamped to the same column ten pixels beyond
        // the contents. The added 1 gives a record that falls within one pixel a column of its
        // own.
        painter->fillRect(QRect(left, r.top(), right - left + 1, r.height()),
                          QColor(255, 255, 255, 176));
    }
    painter->setPen(QColor(0, 0, 0, 80));
    if (valueCursor()) {
        painter->drawLine(0, *valueCursor(), width(), *valueCursor());
    }
    if (timeCursor()) {
        painter->drawLine(*timeCursor(), 0, *timeCursor(), height());
    }
}

PixelInterval SpectrogramPlot::recordPixelRange(const std::shared_ptr<Record> &record)
{
    if (!record || !record->head || !m_kind || !record->spectrum(m_kind)) {
        return {};
    }
    const std::int64_t b = timeScale().pixelAt(record->head->beginTime);
    const std::int64_t e = timeScale().pixelAt(effectiveEnd(*record->head));
    // Leaves a margin around the rounded pixels: a record from 100 to 110 gives 99 and 112.
    return {b - 1, e + 2};
}

PixelInterval SpectrogramPlot::dirtyRange(int, const std::shared_ptr<Record> &record, int flags)
{
    if (m_kind && (flags & (Datastore::kAdded | Datastore::kSpectraChanged))) {
        return recordPixelRange(record);
    }
    return {};
}

PixelInterval SpectrogramPlot::batchDirtyRange(const QVector<int> &indices, int flags)
{
    if (!m_kind || !(flags & (Datastore::kAdded | Datastore::kSpectraChanged))) {
        return {};
    }
    const Datastore *store = datastore();
    if (!store) {
        return {};
    }
    // The hull from the first to the last record of the kind in the run: the records between,
    // of the kind or not, only widen it, and each record's spectra are searched at most once
    // from either end instead of for every record.
    const SpectMath::SpectrumInfo *kind = m_kind.get();
    const auto hasKind = [&](int index) {
        const auto at = static_cast<std::size_t>(index);
        return index >= 0 && at < store->records.size() && store->records[at]->spectrum(kind);
    };
    int first = 0;
    while (first < indices.size() && !hasKind(indices[first])) {
        ++first;
    }
    if (first == indices.size()) {
        return {};
    }
    int last = indices.size() - 1;
    while (last > first && !hasKind(indices[last])) {
        --last;
    }
    // With ten indices of which the third and seventh have the kind, first is 2, last is 6 and
    // five indices are passed on.
    return recordsPixelHull(indices.mid(first, last - first + 1));
}

std::shared_ptr<Record> SpectrogramPlot::findRecord(const ptime &time, int direction)
{
    const Datastore::SpectrumIndex *entries = index();
    if (!entries || entries->empty()) {
        return {};
    }
    const std::int64_t us = microsSinceEpoch(time);
    const auto key = timeOrderKey(time);
    // Needs the entries sorted by timeOrderKey of the record's time. That time is a separate field
    // from beginUs and endUs, so the branches below step on from here by the begin or end they
    // need.
    const auto lower = std::lower_bound(entries->cbegin(), entries->cend(), key,
                                        [](const SpectrumRecord &entry, std::int64_t k) {
                                            return timeOrderKey(entry.record->time) < k;
                                        });
    // Steps back over entries that end at or after the time, so a record covering it is not
    // returned. Null means that none is left before them.
    if (direction < 0) {
        auto first = lower;
        while (first != entries->cbegin() && std::prev(first)->record->endUs >= us) {
            --first;
        }
        return first == entries->cbegin() ? nullptr : std::prev(first)->record;
    }
    // Skips entries that begin before the time, even if they still cover it, and gives null when
    // the entries run out.
    if (direction > 0) {
        auto p = lower;
        while (p != entries->cend() && p->record->beginUs < us) {
            ++p;
        }
        return p == entries->cend() ? nullptr : p->record;
    }
    if (lower == entries->cbegin()) {
        return lower->record;
    }
    if (lower == entries->cend()) {
        return entries->back().record;
    }
    const auto previous = std::prev(lower);
    // Distances to the next begin and from the previous end. With a previous end of 100 and a next
    // begin of 130, time 110 gives 20 and 10 and picks the previous record; 115 gives 15 twice,
    // and the tie goes to the next. Inside the previous record b is negative, which favours that
    // one.
    const std::int64_t a = lower->record->beginUs - us;
    const std::int64_t b = us - previous->record->endUs;
    return b < a ? previous->record : lower->record;
}

void SpectrogramPlot::mouseMoveEvent(QMouseEvent *event)
{
    // The base class handles the event first, so the repaint lets drawOverlay show the cursors as
    // it left them.
    Plot::mouseMoveEvent(event);
    update();
}

void SpectrogramPlot::leaveEvent(QEvent *event)
{
    Plot::leaveEvent(event);
    update();
}

} // namespace Tsb

#include "moc_spectrogram_plot.cpp"
