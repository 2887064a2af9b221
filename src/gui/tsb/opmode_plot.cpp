#include "gui/tsb/opmode_plot.h"

#include "data/store/datastore.h"
#include "data/store/record.h"
#include "data/store/ui_info.h"

#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace Tsb {

namespace {

// Bars narrower than a column that land on the same quarter column with the same look as one of
// the last few bars are drawn once: with a million records in view hundreds share every column,
// and drawing each again changes nothing one can see but costs most of the time.
struct BarKey
{
    int style = 0;
    bool full = false;
    long left = 0;
    long right = 0;
};

class RecentBars
{
public:
    // True when the key was among the recent ones; otherwise remembers it. The fields come
    // apart: a key built in memory field by field and then compared as wider words waits for
    // its own stores at every bar.
    bool seen(int style, bool full, long left, long right)
    {
        for (const BarKey &k : m_keys) {
            if (k.left == left && k.right == right && k.style == style && k.full == full) {
                return true;
            }
        }
        m_keys[m_next] = {style, full, left, right};
        m_next = (m_next + 1) % m_keys.size();
        return false;
    }

    // True when the key is among the recent ones; remembers nothing.
    [[nodiscard]] bool has(int style, bool full, long left, long right) const
    {
        return std::any_of(m_keys.begin(), m_keys.end(), [&](const BarKey &k) {
            return k.left == left && k.right == right && k.style == style && k.full == full;
        });
    }

private:
    std::array<BarKey, 8> m_keys{};
    std::size_t m_next = 0;
};

} // namespace

OpmodePlot::OpmodePlot(QWidget *parent) : Plot(parent)
{
    m_stripHeight = fontMetrics().height() + 4;
}

void OpmodePlot::setUiInfo(std::shared_ptr<UiInfo> uiInfo)
{
    if (m_uiInfo) {
        disconnect(m_uiInfo.get(), nullptr, this, nullptr);
    }
    m_uiInfo = std::move(uiInfo);
    if (m_uiInfo) {
        connect(m_uiInfo.get(), &UiInfo::configUpdated, this, &OpmodePlot::reloadSetup);
    }
    reloadSetup();
}

void OpmodePlot::reloadSetup()
{
    if (!m_uiInfo) {
        return;
    }
    m_opmodePens.clear();
    m_opmodeBrushes.clear();
    for (const QColor &color : m_uiInfo->opmodeColors) {
        m_opmodePens.append(QPen(QBrush(color), 0.5, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
        const QColor light(static_cast<int>(color.red() * 0.5 + 127),
                           static_cast<int>(color.green() * 0.5 + 127),
                           static_cast<int>(color.blue() * 0.5 + 127), 255);
        m_opmodeBrushes.append(QBrush(light));
    }
    requestFullRedraw();
}

QSize OpmodePlot::sizeHint() const
{
    const QMargins m = contentsMargins();
    return {-1, m_stripHeight + m.top() + m.bottom()};
}

QSize OpmodePlot::minimumSizeHint() const
{
    return sizeHint();
}

void OpmodePlot::setDatastore(QObject *datastore)
{
    Plot::setDatastore(datastore);
    m_strip.clear();
    // Connected after the base class, whose connections to the old store it also dropped.
    if (Datastore *store = this->datastore()) {
        connect(store, &Datastore::updated, this,
                [this](int index, std::shared_ptr<Record> record, int flags) {
                    m_strip.updated(this->datastore(), index, record, flags, stripRecordOf);
                });
        connect(store, &Datastore::recordsUpdated, this,
                [this](const QVector<int> &indices, int flags) {
                    m_strip.updated(this->datastore(), indices, flags);
                });
        connect(store, &Datastore::removed, this, [this](int index, std::shared_ptr<Record>) {
            m_strip.removed(this->datastore(), index);
        });
    }
}

PixelInterval OpmodePlot::dirtyRange(int, const std::shared_ptr<Record> &record, int)
{
    return recordPixelRange(record);
}

PixelInterval OpmodePlot::batchDirtyRange(const QVector<int> &indices, int)
{
    return recordsPixelHull(indices);
}

OpmodePlot::StripRecord OpmodePlot::stripRecordOf(const Record &record)
{
    return {record.beginUs, record.endUs, record.opmode, record.data && !record.skip};
}

void OpmodePlot::updateBlocks(const std::vector<StripRecord> &strip)
{
    const std::size_t changedFrom = m_strip.takeChangedFrom();
    const std::size_t blockCount = (strip.size() + kBlockSize - 1) / kBlockSize;
    m_blocks.resize(blockCount);
    for (std::size_t b = changedFrom / kBlockSize; b < blockCount; ++b) {
        const std::size_t first = b * kBlockSize;
        const std::size_t last = std::min(first + kBlockSize, strip.size());
        StripBlock block{strip[first].beginUs, strip[first].beginUs, strip[first].endUs,
                         strip[first].endUs, 0};
        bool known = true;
        for (std::size_t i = first; i < last; ++i) {
            const StripRecord &r = strip[i];
            block.minBeginUs = std::min(block.minBeginUs, r.beginUs);
            block.maxBeginUs = std::max(block.maxBeginUs, r.beginUs);
            block.minEndUs = std::min(block.minEndUs, r.endUs);
            block.maxEndUs = std::max(block.maxEndUs, r.endUs);
            known = known && r.opmode >= 0 && r.opmode < 32;
            if (known) {
                block.looks |= std::uint64_t{1} << (2 * r.opmode + (r.full ? 1 : 0));
            }
        }
        if (!known) {
            block.looks = 0;
        }
        m_blocks[b] = block;
    }
}

void OpmodePlot::drawRange(QPainter *painter, int x0, int x1)
{
    drawBackground(painter, x0, x1);
    const Datastore *store = datastore();
    if (!store) {
        return;
    }
    const RecordIterator first = store->records.cbegin();
    const RecordIterator end = store->records.cend();
    const TimeScale &scale = timeScale();
    const RecordIterator from = firstRecordEndingAtOrAfter(first, end, scale.timeAt(x0 - 1));
    const RecordIterator to = firstRecordBeginningAtOrAfter(first, end, scale.timeAt(x1 + 1));

    const double h = painter->device()->height();
    const double fullHeight = h - 3;
    const double halfHeight = std::max(fullHeight * 0.5 - 2, 1.0);
    // Bars are cut a little outside the drawn columns; the clip hides the rest anyway.
    const double lo = x0 - 2.0;
    const double hi = x1 + 2.0;
    const QPen defaultPen;
    const QBrush defaultBrush;
    const QBrush white(Qt::white);
    painter->setRenderHint(QPainter::Antialiasing, true);

    // The same column formula as TimeScale::pixelAtF, on the records' microsecond fields.
    const std::int64_t originUs = microsSinceEpoch(scale.origin);
    const double ticksPerPixel = static_cast<double>(scale.ticksPerPixel);
    const double originPixel = static_cast<double>(scale.originPixel);
    RecentBars recent;
    const auto leftOf = [&](std::int64_t beginUs) {
        return static_cast<double>(beginUs - originUs) / ticksPerPixel + originPixel + 0.5;
    };
    const auto rightOf = [&](std::int64_t endUs) {
        return static_cast<double>(endUs - originUs) / ticksPerPixel + originPixel - 0.5;
    };
    // One bar; `marked` is "has data and is not skipped" in opmode mode, "carries the flag" in
    // flag mode.
    const auto drawBar = [&](std::int64_t beginUs, std::int64_t endUs, int opmode, bool marked) {
        double left = leftOf(beginUs);
        double right = rightOf(endUs);
        if (left > right) {
            left = right = (left + right) * 0.5;
        }
        left = std::clamp(left, lo, hi);
        right = std::clamp(right, lo, hi);

        const bool known = opmode >= 0 && opmode < m_opmodePens.size();
        const QPen *pen = known ? &m_opmodePens[opmode] : &defaultPen;
        const QBrush *brush = nullptr;
        double height = fullHeight;
        int style = opmode;
        bool full = true;
        if (m_mode == OpmodeMode) {
            if (marked) {
                brush = known ? &m_opmodeBrushes[opmode] : &defaultBrush;
            } else {
                brush = &white;
                height = halfHeight;
                full = false;
            }
        } else if (marked) {
            brush = known ? &m_opmodeBrushes[opmode] : &defaultBrush;
        } else {
            pen = &m_unflaggedPen;
            brush = &m_unflaggedBrush;
            style = -1;
        }

        if (right - left <= 1.0 &&
            // Both ends are clamped near the drawn columns, so the conversion cannot overflow.
            recent.seen(style, full, static_cast<long>(left * 4), static_cast<long>(right * 4))) {
            return;
        }
        const QRectF bar(left, h * 0.5 - height * 0.5, right - left, height);
        const double penWidth = pen->style() == Qt::SolidLine ? pen->widthF() : 0.0;
        if (penWidth > 0.0 && bar.width() <= penWidth) {
            // The outline of a bar no wider than the pen covers it whole: one filled rectangle
            // gives the same pixels as stroking and filling, at a fraction of the cost.
            painter->fillRect(
                bar.adjusted(-penWidth / 2, -penWidth / 2, penWidth / 2, penWidth / 2),
                pen->brush());
            return;
        }
        painter->setPen(*pen);
        painter->setBrush(*brush);
        painter->drawRect(bar);
    };

    if (m_mode == OpmodeMode) {
        const std::vector<StripRecord> &strip = m_strip.entries(store, 0, stripRecordOf);
        const auto fromIndex = static_cast<std::size_t>(from - first);
        // As the record loop below: up to `to`, or to the end when `to` lies before `from`.
        const auto toIndex = static_cast<std::size_t>((to >= from ? to : end) - first);
        updateBlocks(strip);
        // A block is passed by when drawing its bars one by one would draw none: the block
        // spans less than a column, so that every bar shrinks to its middle; the middles of all,
        // which grow with both ends, fall on one quarter column; and every look of the block is
        // already among the recent bars there, which drawing none leaves as they are.
        const auto passBy = [&](const StripBlock &block) {
            if (block.looks == 0 || !(leftOf(block.minBeginUs) > rightOf(block.maxEndUs))) {
                return false;
            }
            const double lowest = (leftOf(block.minBeginUs) + rightOf(block.minEndUs)) * 0.5;
            const double highest = (leftOf(block.maxBeginUs) + rightOf(block.maxEndUs)) * 0.5;
            const auto quarter = static_cast<long>(std::clamp(lowest, lo, hi) * 4);
            if (quarter != static_cast<long>(std::clamp(highest, lo, hi) * 4)) {
                return false;
            }
            for (std::uint64_t looks = block.looks; looks != 0; looks &= looks - 1) {
                const int bit = __builtin_ctzll(looks);
                if (!recent.has(bit / 2, (bit & 1) != 0, quarter, quarter)) {
                    return false;
                }
            }
            return true;
        };
        std::size_t i = fromIndex;
        while (i < toIndex) {
            if (i % kBlockSize == 0 && i + kBlockSize <= toIndex &&
                passBy(m_blocks[i / kBlockSize])) {
                i += kBlockSize;
                continue;
            }
            const std::size_t stop = std::min(toIndex, (i / kBlockSize + 1) * kBlockSize);
            for (; i < stop; ++i) {
                const StripRecord &r = strip[i];
                drawBar(r.beginUs, r.endUs, r.opmode, r.full);
            }
        }
        return;
    }
    for (RecordIterator it = from; it != to && it != end; ++it) {
        const Record &record = **it;
        bool flagged = false;
        if (record.data) {
            flagged =
                std::any_of(record.data->flags.begin(), record.data->flags.end(),
                            [this](const auto &f) { return f && f->hash() == m_flag.hash(); });
        }
        drawBar(record.beginUs, record.endUs, record.opmode, flagged);
    }
}

} // namespace Tsb

#include "moc_opmode_plot.cpp"
