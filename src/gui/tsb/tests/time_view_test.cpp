#include "gui/tsb/time_view.h"

#include "support/picture.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "input_events.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWheelEvent>

namespace {

using namespace TsbTest;

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_from_string;

const ptime kT = time_from_string("2024-03-05 10:00:00");

class TimeViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_view.resize(400, m_view.sizeHint().height());
        m_view.setClock([this] { return m_now; });
        m_view.setTimeScale({kT, 1'000'000, 0});
        m_left = m_view.contentsRect().left();
        m_width = m_view.contentsRect().width();
    }

    Tsb::TimeView m_view;
    ptime m_now = time_from_string("2024-03-05 12:00:00.250");
    int m_left = 0;
    int m_width = 0;
};

TEST_F(TimeViewTest, ClampsTheScaleAndSignalsOnlyEffectiveChanges)
{
    QSignalSpy changed(&m_view, &Tsb::TimeView::timeScaleChanged);
    m_view.setTimeScale({kT, 0, 5});
    m_view.setTimeScale({kT, -7, 5});
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<TimeScale>(), (TimeScale{kT, 1, 5}));
    m_view.setTimeScale({kT, 1'000'000'000'000, 5});
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 100'000'000'000);
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(TimeViewTest, FollowNowKeepsThePresentTenColumnsFromTheRightEdge)
{
    QSignalSpy following(&m_view, &Tsb::TimeView::followNowChanged);
    m_view.setFollowNow(true);
    ASSERT_EQ(following.count(), 1);
    EXPECT_TRUE(following.at(0).at(0).toBool());
    EXPECT_EQ(m_view.timeScale().pixelAt(m_now), m_width - 10);
    EXPECT_EQ(m_view.followInterval(), 1000);

    // Time goes on: the origin moves by whole columns, so the plots scroll their images.
    const TimeScale before = m_view.timeScale();
    m_now += seconds(3);
    m_view.updateFollowNow();
    std::int64_t shift = 0;
    ASSERT_TRUE(pixelShift(before, m_view.timeScale(), &shift));
    EXPECT_EQ(shift, -3);

    // Zooming while following keeps the present moment in place.
    m_view.changeZoom(0.5, 0);
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 500'000);
    EXPECT_EQ(m_view.followInterval(), 500);
    EXPECT_NEAR(m_view.timeScale().pixelAt(m_now), m_width - 10, 2) << "within the old grid";

    m_view.fitIntoView(kT, kT + seconds(100));
    EXPECT_FALSE(m_view.followNow());
    EXPECT_EQ(following.count(), 2);
}

// A span fitted before the docks of a restored layout settle, or before the window is shown,
// stays fitted to the width the axis ends up with; any other change of the scale ends that.
TEST_F(TimeViewTest, AFittedSpanStaysFittedWhileTheWidthChanges)
{
    const ptime end = kT + seconds(3600);
    // Where the span's ends land: 10 columns in from the left, within a column of 10 from the
    // right (the scale's microseconds per column are whole).
    const auto expectFitted = [&](const char *when) {
        SCOPED_TRACE(when);
        const int w = m_view.contentsRect().width();
        EXPECT_EQ(m_view.timeScale().pixelAt(kT), 10);
        EXPECT_NEAR(m_view.timeScale().pixelAt(end), w - 10, 1);
    };
    m_view.show();
    m_view.fitIntoView(kT, end);
    expectFitted("fitted");
    for (const int width : {700, 250, 1366}) {
        m_view.resize(width, m_view.height());
        expectFitted("resized");
    }
    // Not yet laid out: fitted once the axis has its width.
    Tsb::TimeView hidden;
    hidden.fitIntoView(kT, end);
    hidden.resize(900, hidden.sizeHint().height());
    hidden.show();
    EXPECT_EQ(hidden.timeScale().pixelAt(kT), 10);
    EXPECT_NEAR(hidden.timeScale().pixelAt(end), hidden.contentsRect().width() - 10, 1);

    // Zoomed by the user: a later resize keeps the user's scale.
    m_view.changeZoom(0.5, 100);
    const TimeScale zoomed = m_view.timeScale();
    m_view.resize(500, m_view.height());
    EXPECT_EQ(m_view.timeScale(), zoomed);
}

TEST_F(TimeViewTest, ScrollIntoViewMovesOnlyWhenTheRangeIsOutside)
{
    m_view.setFollowNow(true);
    const TimeScale s = m_view.timeScale();
    m_view.scrollIntoView(s.timeAt(100), s.timeAt(120));
    EXPECT_TRUE(m_view.followNow()) << "already inside: nothing changes";
    EXPECT_EQ(m_view.timeScale(), s);

    m_view.scrollIntoView(s.timeAt(-60), s.timeAt(-50));
    EXPECT_FALSE(m_view.followNow());
    EXPECT_EQ(m_view.timeScale().pixelAt(s.timeAt(-60)), 10);
}

TEST_F(TimeViewTest, WheelNotchZoomsAroundThePointer)
{
    const ptime under = m_view.timeScale().timeAt(100);
    sendWheel(m_view, QPoint(m_left + 100, 5), 120);
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 900'000);
    EXPECT_EQ(m_view.timeScale().timeAt(100), under);
    sendWheel(m_view, QPoint(m_left + 100, 5), -120);
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 1'000'000);
}

TEST_F(TimeViewTest, LeftDragPansAndZoomsBeyondTheDeadZone)
{
    const int h = m_view.height();
    const ptime pressed = m_view.timeScale().timeAt(100);
    sendMouse(m_view, QEvent::MouseButtonPress, {m_left + 100, h / 2}, Qt::LeftButton,
              Qt::LeftButton);
    sendMouse(m_view, QEvent::MouseMove, {m_left + 150, h / 2 + 3}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_view.timeScale().timeAt(150), pressed) << "the time follows the pointer";
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 1'000'000) << "inside the dead zone";

    // 10 pixels above the axis: zoom out by 1 % per pixel.
    sendMouse(m_view, QEvent::MouseMove, {m_left + 150, -10}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 1'105'727);
    sendMouse(m_view, QEvent::MouseButtonRelease, {m_left + 150, -10}, Qt::LeftButton,
              Qt::NoButton);

    // Wheel works again after the release; during a drag it would be ignored.
    sendWheel(m_view, QPoint(m_left + 100, 5), 120);
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 995'154);
}

TEST_F(TimeViewTest, LeftDragWhileFollowingRescalesAroundThePresent)
{
    m_view.setFollowNow(true);
    const int h = m_view.height();
    // The present moment is at column w - 10; press 100 columns left of it.
    const int press = m_left + m_width - 110;
    sendMouse(m_view, QEvent::MouseButtonPress, {press, h / 2}, Qt::LeftButton, Qt::LeftButton);
    sendMouse(m_view, QEvent::MouseMove, {press - 100, h / 2}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 500'000) << "dragged twice as far from now";
    EXPECT_EQ(m_view.timeScale().pixelAt(m_now), m_width - 10);
    EXPECT_TRUE(m_view.followNow());

    sendMouse(m_view, QEvent::MouseMove, {press + 150, h / 2}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(m_view.timeScale().ticksPerPixel, 500'000) << "past the present: nothing";
}

TEST_F(TimeViewTest, MiddleButtonScrollsBySpeedPerTick)
{
    const int h = m_view.height();
    sendMouse(m_view, QEvent::MouseButtonPress, {m_left + 100, h / 2}, Qt::MiddleButton,
              Qt::MiddleButton);
    const TimeScale press = m_view.timeScale();
    // 100 pixels right: 1000 columns per second, 20 columns per 20 ms tick.
    sendMouse(m_view, QEvent::MouseMove, {m_left + 200, h / 2}, Qt::NoButton, Qt::MiddleButton);
    m_view.panTick();
    m_view.panTick();
    std::int64_t shift = 0;
    ASSERT_TRUE(pixelShift(press, m_view.timeScale(), &shift));
    EXPECT_EQ(shift, -40);
    sendMouse(m_view, QEvent::MouseButtonRelease, {m_left + 200, h / 2}, Qt::MiddleButton,
              Qt::NoButton);
    m_view.panTick();
    ASSERT_TRUE(pixelShift(press, m_view.timeScale(), &shift));
    EXPECT_EQ(shift, -40) << "stopped with the release";
}

TEST_F(TimeViewTest, PanRequestsFromPlotsMoveTheStartScale)
{
    const TimeScale start{kT, 1'000'000, 50};
    m_view.pan(start, QPoint(-30, 0));
    EXPECT_EQ(m_view.timeScale(), (TimeScale{kT, 1'000'000, 20}));
}

TEST(EdgeWrap, JumpsAcrossTheScreenOnceAndIgnoresTheStaleEvent)
{
    int state = 0;
    auto wrap = Tsb::wrapAtScreenEdge(2, 0, 800, state);
    EXPECT_FALSE(wrap.ignore);
    EXPECT_EQ(wrap.jump, 790);
    EXPECT_EQ(state, -1);
    EXPECT_TRUE(Tsb::wrapAtScreenEdge(3, 0, 800, state).ignore);
    wrap = Tsb::wrapAtScreenEdge(792, 0, 800, state);
    EXPECT_EQ(wrap.jump, 0) << "792 is 7 pixels from the last column";
    EXPECT_EQ(state, 0);
    wrap = Tsb::wrapAtScreenEdge(797, 0, 800, state);
    EXPECT_EQ(wrap.jump, -790);
    EXPECT_EQ(state, 1);
}

// Before there is anything to browse (the browser disabled) the axis shows no times; enabled,
// the same scale is labelled.
TEST_F(TimeViewTest, DisabledAxisShowsNoTimes)
{
    const auto inkedPixels = [this] {
        const QImage image = m_view.grab().toImage();
        const QRect inside = m_view.contentsRect().adjusted(1, 1, -1, -1);
        int inked = 0;
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                inked += qGray(image.pixel(x, y)) < 128 ? 1 : 0;
            }
        }
        return inked;
    };
    m_view.setEnabled(false);
    EXPECT_EQ(inkedPixels(), 0);
    m_view.setTimeCursor(true, 100);
    EXPECT_EQ(inkedPixels(), 0);
    m_view.setEnabled(true);
    EXPECT_GT(inkedPixels(), 50);
}

TEST_F(TimeViewTest, Picture)
{
    m_view.resize(900, m_view.sizeHint().height());
    m_view.setTimeScale({time_from_string("2024-03-05 23:40:00"), 2'000'000, 0});
    m_view.setTimeCursor(true, 300);
    EXPECT_FALSE(TestSupport::savePicture(m_view, QStringLiteral("tsb_time_view")).isEmpty());
    // Midnight a few columns from the left edge and the cursor at the right edge.
    m_view.setTimeScale({time_from_string("2024-03-05 23:59:10"), 2'000'000, 0});
    m_view.setTimeCursor(true, 895);
    EXPECT_FALSE(TestSupport::savePicture(m_view, QStringLiteral("tsb_time_view_edges")).isEmpty());
}

} // namespace
