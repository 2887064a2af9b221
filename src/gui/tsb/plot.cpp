/*
 * Keeps the drawn columns in an image and redraws only those that changed. Store signals add
 * column ranges to m_dirty and schedule a repaint; paintEvent then has updateImage shift the old
 * picture, redraw the dirty and uncovered columns through drawRange, and lays the highlight of the
 * current record over the copy on screen. m_dirty is counted in columns of m_timeScale, while
 * m_drawnScale is the scale the image was last drawn at. Mouse and keys do not change the scale or
 * the current record here: they emit requests, and the new values come back through setTimeScale
 * and setCurrentRecord.
 */
#include "gui/tsb/plot.h"

#include "gui/tsb/core/update_delayer.h"

#include "data/store/record.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

namespace Tsb {

namespace {

// Binary search for the first record whose time is not before t; the range must be sorted by
// timeOrderKey of that time.
RecordIterator lowerBoundOf(RecordIterator first, RecordIterator end, const ptime &t)
{
    const std::int64_t key = timeOrderKey(t);
    return std::lower_bound(first, end, key, [](const RecordPointer &record, std::int64_t k) {
        return timeOrderKey(record->time) < k;
    });
}

// The highlight is clamped to a little beyond the contents: far-off edges at a fine scale would
// otherwise reach the rasteriser as coordinates it cannot represent.
double clampToView(double x, const QRectF &r)
{
    return std::clamp(x, r.left() - 10.0, r.right() + 10.0);
}

} // namespace

// Steps back from the lower bound while the record before still reaches t. With records 0-10,
// 10-20 and 20-30 and t = 15 the search lands on the third and one step back gives the second. The
// walk stops at the first record that ends too early, so it counts on ends growing along the list.
RecordIterator firstRecordEndingAtOrAfter(RecordIterator first, RecordIterator end, const ptime &t)
{
    RecordIterator p = lowerBoundOf(first, end, t);
    while (p != first && effectiveEnd(*(*std::prev(p))->head) >= t) {
        --p;
    }
    return p;
}

// The list is searched by the record's time but the answer is about beginTime, so records that
// still begin before t are stepped over.
RecordIterator firstRecordBeginningAtOrAfter(RecordIterator first, RecordIterator end,
                                             const ptime &t)
{
    RecordIterator p = lowerBoundOf(first, end, t);
    while (p != end && (*p)->head->beginTime < t) {
        ++p;
    }
    return p;
}

// Gives `end` only for an empty range; before the first or after the last record the outermost one
// is taken.
RecordIterator nearestRecord(RecordIterator first, RecordIterator end, const ptime &t)
{
    if (first == end) {
        return end;
    }
    const RecordIterator next = lowerBoundOf(first, end, t);
    if (next == first) {
        return first;
    }
    if (next == end) {
        return std::prev(end);
    }
    const RecordIterator previous = std::prev(next);
    // The gap runs from the previous record's end to the next one's begin, and a tie goes to the
    // next. With an end at 10 and a begin at 20, t = 14 gives the previous (4 < 6) and t = 15 the
    // next. Inside the previous record its gap is negative.
    return (t - effectiveEnd(*(*previous)->head)) < ((*next)->head->beginTime - t) ? previous
                                                                                   : next;
}

Plot::Plot(QWidget *parent) : QFrame(parent)
{
    registerTimeScaleMetaType();
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setFocusPolicy(Qt::StrongFocus);
    // The time and value cursors follow the pointer without a button held.
    setMouseTracking(true);
}

Plot::~Plot() = default;

void Plot::setDatastore(QObject *datastore)
{
    // Drops all connections from the old store to this object, those of a derived class too, so a
    // derived class has to connect after calling this.
    if (m_store) {
        disconnect(m_store, nullptr, this, nullptr);
    }
    // Null for an object that is no Datastore; paintEvent then draws the frame alone.
    m_store = qobject_cast<Datastore *>(datastore);
    if (m_store) {
        connect(m_store, &Datastore::updated, this, &Plot::updateRecord);
        connect(m_store, &Datastore::recordsUpdated, this, &Plot::updateRecords);
        connect(m_store, &Datastore::removed, this, &Plot::removeRecord);
    }
    m_fullRedraw = true;
    scheduleRepaint();
}

void Plot::setUpdateTimer(QTimer *timer)
{
    if (m_delayer) {
        // Updates held back by the old delayer would lose their trigger with it, so they are
        // painted now.
        if (m_delayer->pending() > 0) {
            scheduleRepaint();
        }
        delete m_delayer;
    }
    m_delayer = new UpdateDelayer(timer, this);
    connect(m_delayer, &UpdateDelayer::triggerUpdate, this, qOverload<>(&QWidget::update));
}

void Plot::requestFullRedraw()
{
    m_fullRedraw = true;
    scheduleRepaint();
}

void Plot::setTimeScale(TimeScale timescale)
{
    if (timescale == m_timeScale) {
        return;
    }
    // Dirty columns move along with the scale: 100 to 110 becomes 120 to 130 for a shift of 20.
    // When no shift leads from one scale to the other they mean nothing any more and the whole
    // image is redrawn.
    if (!m_fullRedraw) {
        std::int64_t shift = 0;
        if (pixelShift(m_timeScale, timescale, &shift)) {
            m_dirty = m_dirty.shifted(shift);
        } else {
            m_fullRedraw = true;
        }
    }
    m_timeScale = timescale;
    scheduleRepaint();
}

void Plot::setCurrentRecord(std::shared_ptr<Record> record)
{
    if (record == m_currentRecord) {
        return;
    }
    // The highlight is not part of the image, so no column becomes dirty.
    m_currentRecord = std::move(record);
    scheduleRepaint();
}

void Plot::setTimeCursor(bool on, int v)
{
    // An absent cursor compares equal whatever v is, so switching it off twice emits one signal.
    const std::optional<int> cursor = on ? std::optional<int>(v) : std::nullopt;
    if (cursor == m_timeCursor) {
        return;
    }
    m_timeCursor = cursor;
    scheduleRepaint();
    emit timeCursorChanged(on, v);
}

void Plot::setValueCursor(bool on, int v)
{
    const std::optional<int> cursor = on ? std::optional<int>(v) : std::nullopt;
    if (cursor == m_valueCursor) {
        return;
    }
    m_valueCursor = cursor;
    scheduleRepaint();
    emit valueCursorChanged(on, v);
}

void Plot::updateRecord(int index, std::shared_ptr<Record> record, int flags)
{
    // Before the first paint the image has no width and the range comes out empty; nothing is
    // lost, as that paint draws everything.
    const PixelInterval r = dirtyRange(index, record, flags).intersected(0, m_image.width());
    if (r.isEmpty()) {
        return;
    }
    m_dirty.unite(r);
    // New records show at once, other changes when the delayer allows. If it refuses, the columns
    // wait in m_dirty until its triggerUpdate calls update().
    if ((flags & Datastore::kAdded) || !m_delayer || m_delayer->request()) {
        scheduleRepaint();
    }
}

void Plot::updateRecords(const QVector<int> &indices, int flags)
{
    const PixelInterval r = batchDirtyRange(indices, flags).intersected(0, m_image.width());
    if (r.isEmpty()) {
        return;
    }
    m_dirty.unite(r);
    if ((flags & Datastore::kAdded) || !m_delayer || m_delayer->request()) {
        scheduleRepaint();
    }
}

void Plot::removeRecord(int, std::shared_ptr<Record> record)
{
    // Asks for the record's range directly, not through dirtyRange: a removed record has to vanish
    // whatever kinds of change the derived class reacts to.
    const PixelInterval r = recordPixelRange(record).intersected(0, m_image.width());
    if (!r.isEmpty()) {
        m_dirty.unite(r);
        scheduleRepaint();
    }
}

void Plot::drawRange(QPainter *, int, int) {}

void Plot::drawAll(QPainter *painter)
{
    drawRange(painter, 0, contentsRect().width());
}

void Plot::drawBackground(QPainter *painter, int x0, int x1)
{
    painter->fillRect(QRect(x0, 0, x1 - x0, contentsRect().height()), Qt::white);
}

void Plot::drawOverlay(QPainter *painter)
{
    if (!m_currentRecord || !m_currentRecord->head) {
        return;
    }
    const QColor c = palette().color(QPalette::Highlight);
    QColor fill = c;
    fill.setAlpha(100);
    const QRectF r = contentsRect();
    const Spectrometer::RecordHead &head = *m_currentRecord->head;
    const double x1 = clampToView(r.left() + m_timeScale.pixelAtF(head.beginTime), r);
    const double x2 = clampToView(r.left() + m_timeScale.pixelAtF(effectiveEnd(head)), r);
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(QBrush(fill, Qt::SolidPattern));
    // One pixel wider on each side, so that a record without length still shows: at x = 50 the box
    // runs from 49 to 51.
    painter->drawRect(QRectF(x1 - 1, r.top(), x2 - x1 + 2, r.height()));
    painter->setPen(c);
    painter->drawLine(QPointF(x1 - 1, r.top()), QPointF(x1 - 1, r.bottom()));
    painter->drawLine(QPointF(x2 + 1, r.top()), QPointF(x2 + 1, r.bottom()));
}

// Keeps the old pixels when only the width changes. Growing from 400 to 500 columns marks 400 to
// 500 dirty, and shrinking marks none. A new height changes the whole drawing, so the image is
// left for redrawImage to replace.
void Plot::resizeImage()
{
    const QSize size = contentsRect().size();
    if (m_image.isNull() || m_image.size() == size) {
        return;
    }
    if (m_image.height() != size.height()) {
        m_fullRedraw = true;
        scheduleRepaint();
        return;
    }
    const int oldWidth = m_image.width();
    QImage resized(size, QImage::Format_ARGB32_Premultiplied);
    if (!resized.isNull()) {
        QPainter painter(&resized);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(0, 0, m_image);
    }
    m_image = resized;
    if (size.width() > oldWidth) {
        m_dirty.unite(oldWidth, size.width());
    }
    scheduleRepaint();
}

PixelInterval Plot::dirtyRange(int, const std::shared_ptr<Record> &record, int flags)
{
    if (flags & (Datastore::kAdded | Datastore::kDataChanged)) {
        return recordPixelRange(record);
    }
    return {};
}

PixelInterval Plot::batchDirtyRange(const QVector<int> &indices, int flags)
{
    if (flags & (Datastore::kAdded | Datastore::kDataChanged)) {
        return recordsPixelHull(indices);
    }
    return {};
}

PixelInterval Plot::recordsPixelHull(const QVector<int> &indices)
{
    return recordsPixelHull(indices, [](const Record &) { return true; });
}

// The range is half-open, hence the 1 added at the end: a record on columns 100 to 104 with a
// margin of 1 gives 99 to 106, and 105 is the last one drawn.
PixelInterval Plot::recordPixelRange(const std::shared_ptr<Record> &record)
{
    if (!record || !record->head) {
        return {};
    }
    const std::int64_t b = m_timeScale.pixelAt(record->head->beginTime);
    const std::int64_t e = m_timeScale.pixelAt(effectiveEnd(*record->head));
    return {b - m_recordMargin, e + m_recordMargin + 1};
}

std::shared_ptr<Record> Plot::findRecord(const ptime &time, int direction)
{
    if (!m_store) {
        return {};
    }
    const RecordIterator first = m_store->records.cbegin();
    const RecordIterator end = m_store->records.cend();
    if (direction == 0) {
        const RecordIterator p = nearestRecord(first, end, time);
        return p == end ? nullptr : *p;
    }
    if (direction > 0) {
        const RecordIterator p = firstRecordBeginningAtOrAfter(first, end, time);
        return p == end ? nullptr : *p;
    }
    // The record before the first that reaches `time` is the last one that ends earlier; at the
    // front of the list there is none.
    const RecordIterator p = firstRecordEndingAtOrAfter(first, end, time);
    return p == first ? nullptr : *std::prev(p);
}

bool Plot::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::ShowToParent:
    case QEvent::HideToParent:
    case QEvent::LayoutRequest:
        resizeImage();
        break;
    default:
        break;
    }
    return QFrame::event(event);
}

void Plot::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    if (!m_store) {
        return;
    }
    updateImage();
    if (!m_image.isNull()) {
        const QRect r = contentsRect();
        painter.drawImage(r.topLeft(), m_image);
        painter.setClipRect(r);
        drawOverlay(&painter);
    }
}

void Plot::updateImage()
{
    // This paint covers whatever the delayer was holding back.
    if (m_delayer) {
        m_delayer->clearPending();
    }
    if (m_fullRedraw) {
        redrawImage();
        return;
    }
    std::int64_t shift = 0;
    if (m_image.size() != contentsRect().size() || !pixelShift(m_drawnScale, m_timeScale, &shift)) {
        redrawImage();
        return;
    }
    m_drawnScale = m_timeScale;
    const std::int64_t w = m_image.width();
    if (shift <= -w || shift >= w) {
        // Nothing of the old image stays in view.
        redrawImage();
        return;
    }
    // A shift of 30 moves the picture right and bares columns 0 to 30; in an image 400 wide a
    // shift of -30 bares 370 to 400.
    PixelInterval uncovered;
    if (shift >= 1) {
        uncovered = PixelInterval(0, shift);
    } else if (shift < 0) {
        uncovered = PixelInterval(w + shift, w);
    }
    if (shift == 0 && m_dirty.isEmpty()) {
        return;
    }
    QPainter painter(&m_image);
    if (shift != 0) {
        // The painter writes to the very image it would read from, so the pixels come from a copy.
        const QImage copy = m_image.copy();
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(static_cast<int>(shift), 0, copy);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // Not shifted here: setTimeScale has already moved m_dirty to the new columns.
    const PixelInterval dirty = m_dirty.intersected(0, w);
    // Apart, the two ranges are drawn one by one to spare the gap: 0 to 30 and 200 to 210 cost 40
    // columns, not 210. Overlapping ones are joined so that no column is drawn twice.
    if ((dirty & uncovered).isEmpty()) {
        drawColumns(painter, dirty);
        drawColumns(painter, uncovered);
    } else {
        drawColumns(painter, dirty | uncovered);
    }
    m_dirty.clear();
}

void Plot::drawColumns(QPainter &painter, const PixelInterval &columns)
{
    if (columns.isEmpty() || columns.first() == columns.last()) {
        return;
    }
    const int x0 = static_cast<int>(columns.first());
    const int x1 = static_cast<int>(columns.last());
    // The clip lets drawRange paint past its columns without touching finished neighbours; save
    // and restore keep clip and render hints from reaching the next range.
    painter.save();
    painter.setClipRect(QRect(x0, 0, x1 - x0, m_image.height()));
    drawRange(&painter, x0, x1);
    painter.restore();
}

void Plot::redrawImage()
{
    m_dirty.clear();
    m_fullRedraw = false;
    m_drawnScale = m_timeScale;
    const QSize size = contentsRect().size();
    if (m_image.size() != size) {
        // The new image starts with undefined pixels, so drawAll has to cover all of it.
        m_image = QImage(size, QImage::Format_ARGB32_Premultiplied);
    }
    if (!m_image.isNull() && m_store) {
        QPainter painter(&m_image);
        drawAll(&painter);
    }
}

void Plot::mousePressEvent(QMouseEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (event->buttons() == Qt::LeftButton && !(modifiers & Qt::ControlModifier)) {
        selectAt(event->x() - contentsRect().left(), modifiers & Qt::ShiftModifier);
    } else if ((event->buttons() == Qt::LeftButton && (modifiers & Qt::ControlModifier)) ||
               event->buttons() == Qt::MiddleButton) {
        emit requestDisableAutoscroll(true);
        m_dragging = true;
        m_pressX = event->x();
        const int a = event->x() - contentsRect().left();
        // Pins the time under the pointer to its column. Moves then send the whole distance from
        // the press, not single steps, so rounding does not add up.
        m_pressScale = {m_timeScale.timeAt(a), m_timeScale.ticksPerPixel, a};
    } else {
        QFrame::mousePressEvent(event);
    }
}

void Plot::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging) {
        emit requestPan(m_pressScale, QPoint(event->x() - m_pressX, 0));
    } else if (event->buttons() == Qt::LeftButton) {
        selectAt(event->x() - contentsRect().left(), event->modifiers() != Qt::NoModifier);
    } else {
        QFrame::mouseMoveEvent(event);
    }
    setTimeCursor(true, event->x());
    setValueCursor(true, event->y());
}

void Plot::mouseReleaseEvent(QMouseEvent *event)
{
    if (m_dragging) {
        emit requestDisableAutoscroll(false);
        m_dragging = false;
    } else {
        QFrame::mouseReleaseEvent(event);
    }
}

void Plot::wheelEvent(QWheelEvent *event)
{
    event->accept();
    const double notches = event->angleDelta().y() / 120.0;
    // One notch is 120 units: two notches forward give a factor of 0.81, one back about 1.11. The
    // column under the pointer goes along with the request.
    emit requestZoom(std::pow(0.9, notches),
                     event->position().toPoint().x() - contentsRect().left());
}

void Plot::keyPressEvent(QKeyEvent *event)
{
    const bool inOpmode = event->modifiers() & Qt::ControlModifier;
    switch (event->key()) {
    case Qt::Key_Escape:
        emit recordChosen(nullptr);
        break;
    case Qt::Key_Left:
    case Qt::Key_Up:
        stepRecords(-1, inOpmode);
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        stepRecords(1, inOpmode);
        break;
    case Qt::Key_PageUp:
        // Ten columns' worth of time, so the step grows as the scale gets coarser.
        stepTime(-10 * m_timeScale.ticksPerPixel);
        break;
    case Qt::Key_PageDown:
        stepTime(10 * m_timeScale.ticksPerPixel);
        break;
    default:
        QFrame::keyPressEvent(event);
    }
}

void Plot::leaveEvent(QEvent *event)
{
    setTimeCursor(false, 0);
    setValueCursor(false, 0);
    QFrame::leaveEvent(event);
}

// Takes the record nearest to column x. When restricted, a record of another opmode is replaced by
// the closer of its neighbours in the current record's opmode; if there is none, the selection
// stays.
void Plot::selectAt(int x, bool restricted)
{
    const ptime t = m_timeScale.timeAt(x);
    const std::shared_ptr<Record> found = findRecord(t, 0);
    if (!found) {
        return;
    }
    if (!restricted || !m_store || !m_currentRecord ||
        found->head->opmode == m_currentRecord->head->opmode) {
        emit recordChosen(found);
        return;
    }
    const int opmode = m_currentRecord->head->opmode;
    const RecordPointer previous = m_store->stepRecordInOpmode(found, -1, opmode);
    const RecordPointer next = m_store->stepRecordInOpmode(found, 1, opmode);
    if (previous && next) {
        emit recordChosen(
            (t - effectiveEnd(*previous->head)) < (next->head->beginTime - t) ? previous : next);
    } else if (previous || next) {
        emit recordChosen(previous ? previous : next);
    }
}

void Plot::stepRecords(int n, bool inOpmode)
{
    if (!m_currentRecord || !m_store) {
        return;
    }
    const RecordPointer stepped =
        inOpmode ? m_store->stepRecordInOpmode(m_currentRecord, n, m_currentRecord->head->opmode)
                 : m_store->stepRecord(m_currentRecord, n);
    if (stepped) {
        emit recordChosen(stepped);
    }
}

void Plot::stepTime(std::int64_t us)
{
    if (!m_currentRecord || !m_store) {
        return;
    }
    const Spectrometer::RecordHead &head = *m_currentRecord->head;
    // Measured from the edge facing the step, so a long record is left behind: from a record of
    // 100 s to 130 s, a step of 10 s searches from 140 s forward or from 90 s back.
    const ptime t =
        us < 0 ? head.beginTime + microseconds(us) : effectiveEnd(head) + microseconds(us);
    RecordPointer found = findRecord(t, us < 0 ? -1 : 1);
    // A step past either end of the data lands on the outermost record there.
    if (!found && !m_store->records.empty()) {
        found = us > 0 ? m_store->records.back() : m_store->records.front();
    }
    if (found) {
        emit recordChosen(found);
    }
}

} // namespace Tsb

#include "moc_plot.cpp"
