/*
 * Draws the time axis and turns pointer, wheel and follow-now input into a new TimeScale. These
 * paths meet in setTimeScale, which clamps, stores and announces the scale. A drag works from the
 * scale captured at the press and the total movement since, so rounding does not add up from event
 * to event. While follow-now is on, the clock decides the position, and the wheel and a left drag
 * only change the ticks per pixel; scrollIntoView and fitIntoView therefore switch following off
 * before they move the axis.
 */
#include "gui/tsb/time_view.h"

#include "gui/tsb/core/time_axis.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <QCursor>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QWheelEvent>

#include <cmath>
#include <optional>

using boost::posix_time::ptime;

namespace Tsb {

namespace {

// The pointer counts as at a screen edge this close to it.
constexpr int kEdgeDistance = 5;
constexpr int kPanIntervalMs = 20;

} // namespace

// The jump stops 10 px short of the full extent, so the pointer lands outside the zone at the
// opposite edge. On a screen from 0 to 1919, position 1917 gives edge 1 and a jump of -1910, to 7,
// which is no longer within 5 px of the left edge.
EdgeWrap wrapAtScreenEdge(int pos, int lo, int extent, int &state)
{
    const int hi = lo + extent - 1;
    int edge = 0;
    if (pos - lo < kEdgeDistance) {
        edge = -1;
    } else if (hi - pos < kEdgeDistance) {
        edge = 1;
    }
    // The same edge twice running means the pointer has not left it since the last jump; a second
    // jump would count the wrap twice. Any position off the edges sets the state back to 0.
    if (edge != 0 && edge == state) {
        return {true, 0};
    }
    state = edge;
    return {false, -edge * (extent - 10)};
}

TimeView::TimeView(QWidget *parent) : QFrame(parent)
{
    registerTimeScaleMetaType();
    m_fontHeight = QFontMetrics(font()).height();
    // Two rows of labels, and 6 px for the frame and the tick marks.
    m_sizeHintHeight = 2 * m_fontHeight + 6;
    m_timeScale.origin = ptime(boost::gregorian::date(2010, 1, 11), boost::posix_time::hours(9));
    m_timeScale.ticksPerPixel = 1'000'000;
    m_timeScale.originPixel = 0;
    m_panTimer.setInterval(kPanIntervalMs);
    // Children, so that what the axis has running can be found.
    m_followTimer.setParent(this);
    // Both timers are also members: they are destroyed before the QObject base deletes its
    // children and take themselves off that list, so they are not deleted twice.
    m_panTimer.setParent(this);
    connect(&m_followTimer, &QTimer::timeout, this, qOverload<>(&TimeView::updateFollowNow));
    connect(&m_panTimer, &QTimer::timeout, this, &TimeView::panTick);
    QColor labelColor = palette().brush(QPalette::Current, QPalette::Window).color();
    labelColor.setAlphaF(0.9);
    m_labelBrush = QBrush(labelColor);
    m_clock = [] { return boost::posix_time::microsec_clock::universal_time(); };

    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::OpenHandCursor);
}

void TimeView::setTimeOffset(qint64 microseconds)
{
    m_timeOffsetUs = microseconds;
    update();
}

void TimeView::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

QSize TimeView::sizeHint() const
{
    return {0, m_sizeHintHeight};
}

QSize TimeView::minimumSizeHint() const
{
    return {0, m_sizeHintHeight};
}

// Switching on moves the axis to the present at once, even while paused; the pause only withholds
// the timer's further steps.
void TimeView::setFollowNow(bool b)
{
    if (b == m_followNow) {
        return;
    }
    m_followNow = b;
    if (b) {
        // setTimeScale adjusts the interval only while following, so a zoom made before this has
        // not reached the timer yet.
        m_followTimer.setInterval(followIntervalMs(m_timeScale.ticksPerPixel));
        if (!m_followPaused) {
            m_followTimer.start();
        }
        updateFollowNow(-1);
    } else {
        m_followTimer.stop();
    }
    emit followNowChanged(b);
    // During a pause no steps are taken either before or after the switch, so there is no change
    // to announce.
    if (!m_followPaused) {
        emit followStepsChanged(b);
    }
}

void TimeView::setFollowPaused(bool paused)
{
    if (paused == m_followPaused) {
        return;
    }
    // The pause is remembered even when follow-now is off, and setFollowNow consults it later.
    m_followPaused = paused;
    if (!m_followNow) {
        return;
    }
    if (paused) {
        m_followTimer.stop();
    } else {
        m_followTimer.start();
        updateFollowNow(-1);
    }
    emit followStepsChanged(!paused);
}

void TimeView::stopFollowing()
{
    setFollowNow(false);
}

void TimeView::setTimeScale(TimeScale timescale)
{
    // Done before the comparison below, so that even a request for the present scale ends the fit,
    // unless it comes from fitSpan.
    if (!m_fitting) {
        m_fittedSpan.reset();
    }
    // Clamping first makes a zoom beyond the limit compare equal to a scale already at the limit,
    // and nothing is emitted.
    timescale.ticksPerPixel = clampTicksPerPixel(timescale.ticksPerPixel);
    if (timescale == m_timeScale) {
        return;
    }
    const bool zoomed = timescale.ticksPerPixel != m_timeScale.ticksPerPixel;
    m_timeScale = timescale;
    if (m_followNow && zoomed) {
        m_followTimer.setInterval(followIntervalMs(m_timeScale.ticksPerPixel));
    }
    emit timeScaleChanged(m_timeScale);
    update();
}

void TimeView::scrollIntoView(ptime beginTime, ptime endTime)
{
    // A drag computes its scale from the press, so its next move would undo a shift made in
    // between. Special times (not-a-date-time, the infinities) have no place on the axis.
    if (m_dragMode != Idle || beginTime.is_special() || endTime.is_special()) {
        return;
    }
    const std::int64_t shift =
        scrollIntoViewShift(m_timeScale, beginTime, endTime, contentsRect().width());
    // A span that needs no shift leaves follow-now running.
    if (shift == 0) {
        return;
    }
    stopFollowing();
    TimeScale moved = m_timeScale;
    moved.originPixel -= shift;
    setTimeScale(moved);
}

void TimeView::fitIntoView(ptime beginTime, ptime endTime)
{
    if (beginTime.is_special() || endTime.is_special()) {
        return;
    }
    stopFollowing();
    m_fittedSpan = std::make_pair(beginTime, endTime);
    fitSpan();
}

// Needs m_fittedSpan to be set, as both callers ensure. Without a usable scale the span is kept,
// and a later change of width tries again.
void TimeView::fitSpan()
{
    const auto fitted =
        fittedScale(m_fittedSpan->first, m_fittedSpan->second, contentsRect().width());
    if (!fitted) {
        return;
    }
    // Tells setTimeScale that this change belongs to the fit; without it the span would be
    // forgotten after the first fit.
    m_fitting = true;
    setTimeScale(*fitted);
    m_fitting = false;
}

// While following, midPixel has no effect, since the clock and the width place the axis.
void TimeView::changeZoom(double multiplier, int midPixel)
{
    if (m_followNow) {
        updateFollowNow(zoomedTicksPerPixel(m_timeScale.ticksPerPixel, multiplier));
    } else {
        setTimeScale(zoomedScale(m_timeScale, multiplier, midPixel));
    }
}

// delta is the whole movement since startTimescale was taken, not the step since the last call.
// Vertically each pixel is a factor of 0.99: 10 px down leaves about 0.904 of the ticks per pixel,
// a closer view, with the start scale's origin time still tied to its shifted pixel.
void TimeView::pan(TimeScale startTimescale, QPoint delta)
{
    if (m_followNow) {
        const auto tpp =
            followDragTicksPerPixel(m_timeScale.originPixel, startTimescale, delta.x());
        if (tpp) {
            updateFollowNow(*tpp);
        }
    } else {
        TimeScale panned = startTimescale;
        if (delta.y() != 0) {
            panned.ticksPerPixel = clampedInt<std::int64_t>(
                static_cast<double>(startTimescale.ticksPerPixel) * std::pow(0.99, delta.y()));
        }
        panned.originPixel = startTimescale.originPixel + delta.x();
        setTimeScale(panned);
    }
    update();
}

void TimeView::setTimeCursor(bool on, int value)
{
    const std::optional<int> cursor = on ? std::optional<int>(value) : std::nullopt;
    if (cursor != m_timeCursor) {
        m_timeCursor = cursor;
        update();
    }
}

void TimeView::updateFollowNow(qlonglong ticksPerPixel)
{
    setTimeScale(followNowScale(m_timeScale, m_clock(), ticksPerPixel, contentsRect().width()));
}

void TimeView::updateFollowNow()
{
    updateFollowNow(-1);
}

void TimeView::panTick()
{
    if (m_dragMode != Scrolling) {
        return;
    }
    m_scrollOffset -= m_panTimer.interval() * m_scrollSpeed * 0.0001;
    TimeScale scrolled = m_pressScale;
    scrolled.originPixel = m_pressScale.originPixel + clampedInt<std::int64_t>(m_scrollOffset);
    setTimeScale(scrolled);
}

void TimeView::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    // Disabled while there is nothing to browse: the scale's times belong to no data yet.
    if (!isEnabled()) {
        return;
    }
    const QRect r = contentsRect();
    QPainter painter(this);
    painter.setClipRect(r);
    painter.translate(r.topLeft());
    const int w = r.width();
    const int h = r.height();
    const int f = m_fontHeight;
    const QFontMetrics metrics(font());
    const TextWidth textWidth = [&metrics](const QString &text) {
        return metrics.horizontalAdvance(text);
    };

    const AxisPlan plan = planAxis(m_timeScale, w, m_timeOffsetUs, textWidth);
    // The cursor is held in widget coordinates, while the painter and the plan count from the left
    // of the contents.
    const std::optional<CursorPlan> cursor =
        m_timeCursor ? std::optional<CursorPlan>(planCursor(m_timeScale, *m_timeCursor - r.x(), w,
                                                            m_timeOffsetUs, textWidth))
                     : std::nullopt;
    painter.setPen(QPen(Qt::black, 1));
    for (const std::int64_t x : plan.ticks) {
        const int column = clampedInt<int>(static_cast<double>(x));
        painter.drawLine(column, h - 2, column, h);
    }
    // The cursor's read-out replaces the labels it would cover.
    for (const AxisLabel &label : cursor ? labelsBesideCursor(plan.labels, *cursor) : plan.labels) {
        painter.drawText(QRect(clampedInt<int>(static_cast<double>(label.left)), label.row * f,
                               clampedInt<int>(static_cast<double>(label.width)), f),
                         label.alignment, label.text);
    }
    painter.setPen(QPen(QBrush(Qt::black), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    for (const std::int64_t x : plan.boundaries) {
        const int column = clampedInt<int>(static_cast<double>(x));
        painter.drawLine(column, h - 2, column, h);
    }
    painter.setPen(QPen(Qt::black, 1));

    if (cursor) {
        painter.fillRect(
            QRect(static_cast<int>(cursor->bgLeft), 0, static_cast<int>(cursor->bgWidth), 2 * f),
            m_labelBrush);
        const int column = *m_timeCursor - r.x();
        painter.drawLine(column, h - 2, column, h);
        for (const AxisLabel *label : {&cursor->lower, &cursor->upper}) {
            painter.drawText(QRect(static_cast<int>(label->left), label->row * f,
                                   static_cast<int>(label->width), f),
                             Qt::AlignCenter, label->text);
        }
    }
}

void TimeView::resizeEvent(QResizeEvent *event)
{
    QFrame::resizeEvent(event);
    // Following comes first, as its scale depends on the width. A fitted span is refitted only for
    // a new width; height does not enter the fit.
    if (m_followNow) {
        updateFollowNow(-1);
    } else if (m_fittedSpan && event->size().width() != event->oldSize().width()) {
        fitSpan();
    }
}

void TimeView::mousePressEvent(QMouseEvent *event)
{
    // One gesture at a time: a second button pressed during a drag must not replace its reference
    // and scale.
    if (m_dragMode != Idle ||
        (event->button() != Qt::LeftButton && event->button() != Qt::MiddleButton)) {
        return;
    }
    // The vertical reference is the middle of the axis, not the pressed row.
    m_reference = QPoint(event->x(), height() / 2);
    const int p = event->x() - contentsRect().left();
    // The same scale expressed through the time under the pointer, so that a zoom during the drag
    // keeps that time as its anchor.
    m_pressScale = {m_timeScale.timeAt(p), m_timeScale.ticksPerPixel, p};
    if (event->button() == Qt::LeftButton) {
        setCursor(Qt::ClosedHandCursor);
        m_dragMode = Dragging;
    } else {
        m_panTimer.start();
        m_scrollSpeed = 0.0;
        m_scrollOffset = 0.0;
        setCursor(Qt::SizeHorCursor);
        m_dragMode = Scrolling;
    }
}

void TimeView::mouseReleaseEvent(QMouseEvent *event)
{
    // Only the button that began the gesture ends it.
    if (m_dragMode == Dragging && event->button() == Qt::LeftButton) {
        setCursor(Qt::OpenHandCursor);
        m_dragMode = Idle;
    } else if (m_dragMode == Scrolling && event->button() == Qt::MiddleButton) {
        m_panTimer.stop();
        setCursor(Qt::OpenHandCursor);
        m_dragMode = Idle;
    }
}

void TimeView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragMode == Dragging) {
        dragTo(event);
        return;
    }
    // The speed grows with the square of the distance and keeps its sign: 10 px gives 100, 30 px
    // gives 900.
    const double dx = event->x() - m_reference.x();
    m_scrollSpeed = (dx >= 0 ? 1.0 : -1.0) * dx * dx;
}

void TimeView::dragTo(QMouseEvent *event)
{
    const QPoint global = event->globalPos();
    QScreen *screen = QGuiApplication::screenAt(global);
    QPoint jump;
    if (screen) {
        const QRect g = screen->geometry();
        const EdgeWrap horizontal =
            wrapAtScreenEdge(global.x(), g.left(), g.width(), m_horizontalWrap);
        const EdgeWrap vertical = wrapAtScreenEdge(global.y(), g.top(), g.height(), m_verticalWrap);
        if (horizontal.ignore || vertical.ignore) {
            return;
        }
        jump = QPoint(horizontal.jump, vertical.jump);
    }
    // Measured before the reference moves, because the event still carries the position before the
    // jump.
    const int dx = event->x() - m_reference.x();
    const int dy = event->y() - m_reference.y();
    if (!jump.isNull()) {
        QCursor::setPos(global + jump);
        // Moving the reference along keeps the distance continuous. For a press at 100 and a jump
        // from 1917 to 7, the reference becomes -1810, and the next event at 7 again yields 1817.
        m_reference += jump;
    }

    if (m_followNow) {
        const auto tpp = followDragTicksPerPixel(m_timeScale.originPixel, m_pressScale, dx);
        if (tpp) {
            updateFollowNow(*tpp);
        }
    } else {
        setTimeScale(draggedScale(m_pressScale, dx, dy, height() / 2));
    }
}

void TimeView::mouseDoubleClickEvent(QMouseEvent *)
{
    emit doubleClicked();
}

void TimeView::wheelEvent(QWheelEvent *event)
{
    // The next drag or scroll step would overwrite a zoom made now.
    if (m_dragMode != Idle) {
        event->ignore();
        return;
    }
    event->accept();
    // Qt reports 120 units for a usual wheel notch. One notch gives the multiplier 0.9, three give
    // 0.729, one the other way about 1.11; finer devices give fractions.
    const double notches = event->angleDelta().y() / 120.0;
    changeZoom(std::pow(0.9, notches), event->position().toPoint().x() - contentsRect().left());
}

} // namespace Tsb

#include "moc_time_view.cpp"
