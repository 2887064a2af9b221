#pragma once

// The base of every drawing surface of the browser. It draws the records of one store over the
// shared TimeScale into a cached image, redraws only the columns that changed, scrolls the image
// when the scale moves by whole columns, batches repaints of record updates on the browser's
// timer, and turns mouse, wheel and keys into selection, pan, zoom and cursor signals.

#include "gui/tsb/core/pixel_interval.h"
#include "gui/tsb/core/time_scale.h"

#include "data/store/datastore.h"

#include <QFrame>
#include <QImage>
#include <QPointer>

#include <memory>
#include <optional>

class QTimer;

namespace Tsb {

class UpdateDelayer;

using RecordIterator = Datastore::RecordList::const_iterator;

// Searches over a store's time-ordered records; a record's end is its effective end.
// The first record that ends at or after t (every record before it ends before t).
RecordIterator firstRecordEndingAtOrAfter(RecordIterator first, RecordIterator end,
                                          const boost::posix_time::ptime &t);
// The first record that begins at or after t, or end.
RecordIterator firstRecordBeginningAtOrAfter(RecordIterator first, RecordIterator end,
                                             const boost::posix_time::ptime &t);
// The record whose edge is nearest t (the later one at equal distance); end when empty.
RecordIterator nearestRecord(RecordIterator first, RecordIterator end,
                             const boost::posix_time::ptime &t);

class Plot : public QFrame
{
    Q_OBJECT

public:
    explicit Plot(QWidget *parent = nullptr);
    ~Plot() override;

    // A Datastore, or null: then only the frame is drawn.
    virtual void setDatastore(QObject *datastore);
    // The browser's shared timer that paces repaints of record updates.
    virtual void setUpdateTimer(QTimer *timer);
    // Derived plots call this whenever what they draw changes.
    void requestFullRedraw();

    [[nodiscard]] Datastore *datastore() const { return m_store.data(); }
    [[nodiscard]] const TimeScale &timeScale() const { return m_timeScale; }
    [[nodiscard]] const std::shared_ptr<Record> &currentRecord() const { return m_currentRecord; }
    [[nodiscard]] std::optional<int> timeCursor() const { return m_timeCursor; }
    [[nodiscard]] std::optional<int> valueCursor() const { return m_valueCursor; }
    [[nodiscard]] const QImage &image() const { return m_image; }

signals:
    void recordChosen(std::shared_ptr<Record> record);
    void requestPan(TimeScale startTimescale, QPoint delta);
    void requestZoom(double multiplier, int midPixel);
    void requestDisableAutoscroll(bool b);
    void timeCursorChanged(bool on, int v);
    void valueCursorChanged(bool on, int v);

public slots:
    virtual void setTimeScale(TimeScale timescale);
    virtual void setCurrentRecord(std::shared_ptr<Record> record);
    void setTimeCursor(bool on, int v);
    void setValueCursor(bool on, int v);
    void updateRecord(int index, std::shared_ptr<Record> record, int flags);
    // The store's recordsUpdated: as updateRecord for each record, with one repaint request.
    void updateRecords(const QVector<int> &indices, int flags);
    void removeRecord(int index, std::shared_ptr<Record> record);

protected:
    // Draws columns [x0, x1) of the image, all of them: the image is not cleared first. The base
    // draws nothing; derived plots start with drawBackground.
    virtual void drawRange(QPainter *painter, int x0, int x1);
    virtual void drawAll(QPainter *painter);
    // White.
    virtual void drawBackground(QPainter *painter, int x0, int x1);
    // Over the image on every paint; the base highlights the current record.
    virtual void drawOverlay(QPainter *painter);
    virtual void resizeImage();
    // The columns to redraw for a store update; the base redraws added and changed records.
    virtual PixelInterval dirtyRange(int index, const std::shared_ptr<Record> &record, int flags);
    // The columns to redraw for recordsUpdated: at least dirtyRange's columns of each record.
    // The base takes the hull of the records' ranges where dirtyRange gives any (added and
    // changed records).
    virtual PixelInterval batchDirtyRange(const QVector<int> &indices, int flags);
    // The columns a record occupies, recordMargin included on both sides.
    virtual PixelInterval recordPixelRange(const std::shared_ptr<Record> &record);
    // The hull of the base's recordPixelRange over the stored records at `indices` that
    // `counts` accepts (a bool(const Record &)); empty when none does. Relies on a time
    // scale's columns growing with time.
    template <typename Counts>
    PixelInterval recordsPixelHull(const QVector<int> &indices, Counts counts);
    // Without a filter: every record with a head.
    PixelInterval recordsPixelHull(const QVector<int> &indices);
    // The record at (0), the last one ending before (< 0) or the first one beginning at or after
    // (> 0) a time; empty when there is none or no store.
    virtual std::shared_ptr<Record> findRecord(const boost::posix_time::ptime &time, int direction);

    void setRecordMargin(int margin) { m_recordMargin = margin; }

    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    void updateImage();
    void redrawImage();
    void drawColumns(QPainter &painter, const PixelInterval &columns);
    void scheduleRepaint() { update(); }
    void selectAt(int x, bool restricted);
    void stepRecords(int n, bool inOpmode);
    void stepTime(std::int64_t us);

    QPointer<Datastore> m_store;
    TimeScale m_timeScale;
    // The scale the cached image was drawn under.
    TimeScale m_drawnScale;
    TimeScale m_pressScale;
    bool m_dragging = false;
    int m_pressX = 0;
    QImage m_image;
    // Image columns to redraw, in the coordinates of m_timeScale.
    PixelInterval m_dirty;
    int m_recordMargin = 1;
    bool m_fullRedraw = true;
    std::shared_ptr<Record> m_currentRecord;
    // Owned through the QObject parent; replaced by setUpdateTimer.
    UpdateDelayer *m_delayer = nullptr;
    std::optional<int> m_timeCursor;
    std::optional<int> m_valueCursor;
};

template <typename Counts>
PixelInterval Plot::recordsPixelHull(const QVector<int> &indices, Counts counts)
{
    if (!m_store) {
        return {};
    }
    // The records that begin first and end last; their own ranges bound all others'.
    const Record *first = nullptr;
    const Record *last = nullptr;
    std::size_t firstAt = 0;
    std::size_t lastAt = 0;
    const std::size_t count = m_store->records.size();
    for (const int index : indices) {
        const auto at = static_cast<std::size_t>(index);
        if (index < 0 || at >= count) {
            continue;
        }
        const Record &record = *m_store->records[at];
        if (!record.head || !counts(record)) {
            continue;
        }
        if (!first || record.beginUs < first->beginUs) {
            first = &record;
            firstAt = at;
        }
        if (!last || record.endUs > last->endUs) {
            last = &record;
            lastAt = at;
        }
    }
    if (!first) {
        return {};
    }
    return Plot::recordPixelRange(m_store->records[firstAt]) |
           Plot::recordPixelRange(m_store->records[lastAt]);
}

} // namespace Tsb
