#pragma once

// The time axis above the browser's plots. It owns the current TimeScale and changes it on drags,
// the wheel, middle-button scrolling, follow-now and the plots' pan and zoom requests; every
// change goes out through timeScaleChanged.

#include "gui/tsb/core/time_scale.h"

#include <QBrush>
#include <QFrame>
#include <QPoint>
#include <QTimer>

#include <functional>
#include <optional>

namespace Tsb {

// Wrapping the pointer at a screen edge during a drag, along one axis. `pos` is the global
// position, [lo, lo + extent) the screen; `state` is -1, 0 or +1 and is updated.
struct EdgeWrap
{
    bool ignore = false; // the pointer is still at the edge it was just wrapped from
    int jump = 0;
};
[[nodiscard]] EdgeWrap wrapAtScreenEdge(int pos, int lo, int extent, int &state);

class TimeView final : public QFrame
{
    Q_OBJECT

public:
    using Clock = std::function<boost::posix_time::ptime()>;

    explicit TimeView(QWidget *parent = nullptr);

    [[nodiscard]] TimeScale timeScale() const { return m_timeScale; }
    [[nodiscard]] bool followNow() const { return m_followNow; }
    // Whether following the present takes its steps: it is on and not paused.
    [[nodiscard]] bool followSteps() const { return m_followNow && !m_followPaused; }
    [[nodiscard]] int followInterval() const { return m_followTimer.interval(); }
    [[nodiscard]] std::optional<int> timeCursor() const { return m_timeCursor; }
    // Added to every time before it is shown (the UTC offset of the shown record).
    void setTimeOffset(qint64 microseconds);
    [[nodiscard]] qint64 timeOffset() const { return m_timeOffsetUs; }
    // The UTC clock that follow-now keeps in view; tests substitute their own.
    void setClock(Clock clock);

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

signals:
    void timeScaleChanged(TimeScale timescale);
    void followNowChanged(bool b);
    void followStepsChanged(bool steps);
    void doubleClicked();

public slots:
    void setFollowNow(bool b);
    // While nothing new can arrive (a stopped measurement) following the present takes no steps
    // and the program does not wake for it; it stays on, and catches up with the present when
    // resumed.
    void setFollowPaused(bool paused);
    // Clamps ticksPerPixel to [1, 10^11]; an identical scale changes nothing.
    void setTimeScale(TimeScale timescale);
    void scrollIntoView(boost::posix_time::ptime beginTime, boost::posix_time::ptime endTime);
    // The span stays fitted while the axis changes width (docks arranged after a layout is
    // restored, a wider left margin, the window resized), until the scale is changed otherwise;
    // an axis without width yet fits it once it has one.
    void fitIntoView(boost::posix_time::ptime beginTime, boost::posix_time::ptime endTime);
    void changeZoom(double multiplier, int midPixel);
    void pan(TimeScale startTimescale, QPoint delta);
    void setTimeCursor(bool on, int value);
    // A positive ticksPerPixel also zooms.
    void updateFollowNow(qlonglong ticksPerPixel);
    void updateFollowNow();
    void panTick();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    enum DragMode
    {
        Idle = 0,
        Dragging = 1,
        Scrolling = 2
    };

    void stopFollowing();
    void dragTo(QMouseEvent *event);
    // Fits m_fittedSpan to the present width.
    void fitSpan();

    int m_fontHeight = 0;
    int m_sizeHintHeight = 0;
    TimeScale m_timeScale;
    int m_dragMode = Idle;
    // Pointer x at the press and half the height; both move along when the pointer wraps.
    QPoint m_reference;
    // The scale re-anchored at the press column.
    TimeScale m_pressScale;
    qint64 m_timeOffsetUs = 0;
    bool m_followNow = false;
    bool m_followPaused = false;
    QTimer m_followTimer;
    QTimer m_panTimer;
    int m_verticalWrap = 0;
    int m_horizontalWrap = 0;
    double m_scrollSpeed = 0.0;
    double m_scrollOffset = 0.0;
    std::optional<int> m_timeCursor;
    // The span fitIntoView keeps fitted; cleared by every other change of the scale.
    std::optional<std::pair<boost::posix_time::ptime, boost::posix_time::ptime>> m_fittedSpan;
    bool m_fitting = false;
    QBrush m_labelBrush;
    Clock m_clock;
};

} // namespace Tsb
