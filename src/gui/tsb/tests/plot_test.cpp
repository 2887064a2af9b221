/*
 * Drives a plot with scale changes, store updates and synthetic input, and checks which columns it
 * redraws, how often it paints and which signals it emits. A recording subclass logs the drawn
 * column ranges and the paints. The fixture clears both logs once the plot is shown, so a test
 * starts from zero. A redraw test changes something, calls settle() so that the pending paint
 * runs, and then compares the log. At one column per second from the base time, seconds can be
 * read as columns until a test changes the scale.
 */
#include "gui/tsb/plot.h"

#include "data/store/tests/store_fixtures.h"

#include "input_events.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTimer>
#include <QWheelEvent>

#include <utility>
#include <vector>

namespace {

using namespace TsbTest;

using namespace StoreFixtures;
using Range = std::pair<int, int>;

// Records every drawRange and counts paints.
class RecordingPlot final : public Tsb::Plot
{
public:
    // Half-open column ranges in the order they were drawn: {195, 200} stands for the five columns
    // 195 to 199.
    std::vector<Range> drawn;
    int paints = 0;

    using Tsb::Plot::findRecord;

protected:
    void drawRange(QPainter *painter, int x0, int x1) override
    {
        drawBackground(painter, x0, x1);
        drawn.emplace_back(x0, x1);
    }
    void paintEvent(QPaintEvent *event) override
    {
        // Counted before the base class runs, so a paint that draws no range still counts.
        ++paints;
        Tsb::Plot::paintEvent(event);
    }
};

// One column per second from the fixtures' base time, 200 columns wide.
class PlotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Ticks only by hand: a request starts the timer, which must not fire on its own.
        m_timer.setInterval(3'600'000);
        m_plot.setUpdateTimer(&m_timer);
        m_plot.setTimeScale(m_scale);
        // The margins are added to the size so that the contents, not the widget, are 200 columns
        // by 40 rows. Mouse tests add m_left to turn a column into a widget position.
        const QMargins m = m_plot.contentsMargins();
        m_left = m.left();
        m_plot.resize(200 + m.left() + m.right(), 40 + m.top() + m.bottom());
        m_plot.setDatastore(&m_store);
        m_plot.show();
        // Showing the plot causes its first paint; it must happen here, before the logs are
        // cleared, or it would be counted in the test.
        settle();
        m_plot.drawn.clear();
        m_plot.paints = 0;
    }

    // Widget updates are posted and merged by Qt, so changes made before one call share a paint,
    // while a call after each change gives each its own chance to paint.
    void settle() { QApplication::processEvents(); }

    // Records [0,10) opmode 0, [20,30) opmode 1, [40,50) opmode 0, [60,70) opmode 1.
    std::vector<Spectrometer::RecordHeadPointer> fillGappedRecords()
    {
        std::vector<Spectrometer::RecordHeadPointer> heads;
        for (int i = 0; i < 4; ++i) {
            heads.push_back(head(20.0 * i, 20.0 * i + 10, i % 2));
            m_store.addFullRecord(full(heads.back()));
        }
        settle();
        m_plot.drawn.clear();
        m_plot.paints = 0;
        return heads;
    }

    RecordPointer recordAt(int index) { return m_store.records.at(index); }

    // Gives the record of the last signal the action caused. The result is null both when no
    // signal came and when the signal carried a null record, so a test that must tell these apart
    // needs its own spy.
    RecordPointer chosenBy(const std::function<void()> &action)
    {
        QSignalSpy chosen(&m_plot, &Tsb::Plot::recordChosen);
        action();
        return chosen.isEmpty() ? RecordPointer() : chosen.last().at(0).value<RecordPointer>();
    }

    // The store and the timer are declared before the plot that is given pointers to them, so they
    // are destroyed after it.
    Datastore m_store;
    QTimer m_timer;
    TimeScale m_scale{at(0), 1'000'000, 0};
    RecordingPlot m_plot;
    int m_left = 0;
};

TEST_F(PlotTest, PanningByWholeColumnsRedrawsOnlyTheUncoveredColumns)
{
    // The origin moves five seconds on, so the picture shifts five columns left and uncovers 195
    // to 199 at the right edge.
    m_plot.setTimeScale({at(5), 1'000'000, 0});
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{195, 200}}));

    m_plot.drawn.clear();
    // The third value is the column at which the origin lies: going from 0 to 7 shifts the picture
    // right and uncovers the first seven columns.
    m_plot.setTimeScale({at(5), 1'000'000, 7});
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{0, 7}}));
}

TEST_F(PlotTest, HalfAColumnOrAZoomRedrawsEverything)
{
    // Half a second is half a column, so the old picture cannot be reused by shifting it whole
    // pixels.
    m_plot.setTimeScale({at(0.5), 1'000'000, 0});
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{0, 200}}));
    m_plot.drawn.clear();
    m_plot.setTimeScale({at(0.5), 900'000, 0});
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{0, 200}}));
}

TEST_F(PlotTest, WideningRedrawsOnlyNewColumnsAndAHeightChangeRedrawsAll)
{
    m_plot.resize(m_plot.width() + 50, m_plot.height());
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{200, 250}}));
    m_plot.drawn.clear();
    m_plot.resize(m_plot.width(), m_plot.height() + 10);
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{0, 250}}));
}

TEST_F(PlotTest, AStoreUpdateRedrawsTheRecordsColumnsWithMargin)
{
    m_store.addFullRecord(full(head(10, 20)));
    settle();
    // The record spans columns 10 to 20; the redraw begins one column earlier and ends two later,
    // giving [9, 22).
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{9, 22}}));
    EXPECT_EQ(m_plot.paints, 1);
}

TEST_F(PlotTest, DirtyColumnsAndAPanDrawSeparatelyUnlessTheyOverlap)
{
    const auto far = head(10, 20);
    const auto near = head(-4, -2);
    m_store.addFullRecord(full(far));
    m_store.addFullRecord(full(near));
    settle();
    // A pan of 3 columns to the right and a data change in one paint: [10,20) now covers
    // columns [12, 25), apart from the uncovered [0, 3).
    m_plot.drawn.clear();
    // No settle() between the pan and the update: both must reach the same paint for the order and
    // the merging of ranges to be tested.
    m_plot.setTimeScale({at(-3), 1'000'000, 0});
    m_store.updateFullRecord(full(far));
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{12, 25}, {0, 3}}));

    // [-4,-2) now covers [1, 6), which overlaps the uncovered [0, 3): one call for the hull.
    m_plot.drawn.clear();
    // The origin goes from -3 to -6, again a pan of three columns. The near record then begins at
    // column -4 + 6 = 2 and ends at 4, which the margins widen to [1, 6).
    m_plot.setTimeScale({at(-6), 1'000'000, 0});
    m_store.updateFullRecord(full(near));
    settle();
    EXPECT_EQ(m_plot.drawn, (std::vector<Range>{{0, 6}}));
}

TEST_F(PlotTest, ARecordFarOutsideTheColumnsSchedulesNoRepaint)
{
    m_store.addFullRecord(full(head(10'000, 10'010)));
    settle();
    EXPECT_EQ(m_plot.paints, 0);
    EXPECT_TRUE(m_plot.drawn.empty());
}

TEST_F(PlotTest, UpdatesWithinOneTimerPeriodRepaintOnceAtOnceAndOnceOnTheTick)
{
    const auto heads = fillGappedRecords();
    // The updates cycle through the four records, with events processed after each one. The first
    // paints at once and the other nine wait for the tick.
    for (int i = 0; i < 10; ++i) {
        m_plot.updateRecord(i % 4, recordAt(i % 4), Datastore::kDataChanged);
        settle();
    }
    EXPECT_EQ(m_plot.paints, 1);
    // Emits the timer's signal by name in place of a real tick, which the hour-long interval keeps
    // away.
    QMetaObject::invokeMethod(&m_timer, "timeout");
    settle();
    EXPECT_EQ(m_plot.paints, 2);

    // Every added record repaints at once, throttled or not.
    m_plot.updateRecord(0, recordAt(0), Datastore::kDataChanged);
    settle();
    m_plot.paints = 0;
    m_plot.updateRecord(1, recordAt(1), Datastore::kAdded);
    settle();
    m_plot.updateRecord(2, recordAt(2), Datastore::kAdded);
    settle();
    EXPECT_EQ(m_plot.paints, 2);
}

TEST_F(PlotTest, AClickSelectsTheRecordWhoseEdgeIsNearer)
{
    fillGappedRecords();
    struct Case
    {
        const char *name;
        // Counted from the left edge of the contents; may be negative or lie beyond the last
        // record.
        int column;
        int index;
    };
    // Column 14 is 4 past the end of [0,10) and 6 before the start of [20,30), so the earlier
    // record wins; column 15 is 5 from both.
    const Case cases[] = {
        {"inside", 25, 1},
        {"nearer_the_earlier_end", 14, 0},
        {"equal_distance_takes_the_later", 15, 1},
        {"before_all", -5, 0},
        {"after_all", 150, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = chosenBy([&] {
            sendMouse(m_plot, QEvent::MouseButtonPress, {m_left + c.column, 5}, Qt::LeftButton,
                      Qt::LeftButton);
        });
        EXPECT_EQ(chosen, recordAt(c.index));
    }
}

TEST_F(PlotTest, ShiftClickKeepsToTheCurrentRecordsOpmode)
{
    fillGappedRecords();
    const auto shiftClick = [this](int column) {
        return chosenBy([&] {
            sendMouse(m_plot, QEvent::MouseButtonPress, {m_left + column, 5}, Qt::LeftButton,
                      Qt::LeftButton, Qt::ShiftModifier);
        });
    };
    EXPECT_EQ(shiftClick(25), recordAt(1)) << "no current record";
    m_plot.setCurrentRecord(recordAt(0));
    // Column 22 lies in an opmode-1 record, which is passed over: the opmode-0 record before ends
    // 12 columns away and the one after begins 18 away. From column 25 both are 15 away.
    EXPECT_EQ(shiftClick(22), recordAt(0)) << "the opmode-0 record before is nearer";
    EXPECT_EQ(shiftClick(25), recordAt(2)) << "equal distance: the later one";
    EXPECT_EQ(shiftClick(42), recordAt(2)) << "same opmode";
    // Past the last opmode-0 record the clicked record itself competes for the later side.
    EXPECT_EQ(shiftClick(65), recordAt(3));
}

TEST_F(PlotTest, KeysStepThroughRecordsAndClampAtTheEnds)
{
    fillGappedRecords();
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_Right); }), nullptr) << "no current record";
    // The keys announce a choice but leave the current record as it is, so the steps below all
    // start from record 1: Up gives 0 although Right has just chosen 2.
    m_plot.setCurrentRecord(recordAt(1));
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_Right); }), recordAt(2));
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_Up); }), recordAt(0));
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_Right, Qt::ControlModifier); }), recordAt(3))
        << "the next record of the same opmode";
    // 10 columns are 10 s: from [20,30) a page down looks from 40 s on.
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_PageDown); }), recordAt(2));
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_PageUp); }), recordAt(0));

    m_plot.setCurrentRecord(recordAt(3));
    // At either end the current record is announced again; a missing signal would give null and
    // fail here.
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_Right); }), recordAt(3));
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_PageDown); }), recordAt(3));
    m_plot.setCurrentRecord(recordAt(0));
    EXPECT_EQ(chosenBy([&] { sendKey(m_plot, Qt::Key_PageUp); }), recordAt(0));

    // A spy of its own, because chosenBy() would return null even if Escape emitted nothing.
    QSignalSpy chosen(&m_plot, &Tsb::Plot::recordChosen);
    sendKey(m_plot, Qt::Key_Escape);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).value<RecordPointer>(), nullptr) << "deselects";
}

TEST_F(PlotTest, FindRecordLooksBeforeAndAfterATime)
{
    fillGappedRecords();
    EXPECT_EQ(m_plot.findRecord(at(35), -1), recordAt(1));
    EXPECT_EQ(m_plot.findRecord(at(30), -1), recordAt(0)) << "[20,30) ends at 30, not before";
    EXPECT_EQ(m_plot.findRecord(at(5), -1), nullptr);
    EXPECT_EQ(m_plot.findRecord(at(35), 1), recordAt(2));
    // Record 3 covers 61 s but began at 60, so a search forward does not find it.
    EXPECT_EQ(m_plot.findRecord(at(61), 1), nullptr);
}

TEST_F(PlotTest, ControlDragPansAndTheWheelZooms)
{
    QSignalSpy pans(&m_plot, &Tsb::Plot::requestPan);
    QSignalSpy autoscroll(&m_plot, &Tsb::Plot::requestDisableAutoscroll);
    sendMouse(m_plot, QEvent::MouseButtonPress, {m_left + 50, 5}, Qt::LeftButton, Qt::LeftButton,
              Qt::ControlModifier);
    sendMouse(m_plot, QEvent::MouseMove, {m_left + 80, 9}, Qt::NoButton, Qt::LeftButton,
              Qt::ControlModifier);
    sendMouse(m_plot, QEvent::MouseButtonRelease, {m_left + 80, 9}, Qt::LeftButton, Qt::NoButton);
    ASSERT_EQ(pans.count(), 1);
    // The scale is anchored at the pressed point, 50 s at column 50, which maps times to columns
    // just as the fixture's scale does. The offset beside it is the pointer's way from there, 80 -
    // 50 = 30 columns, with the 4 pixels of vertical movement left out.
    EXPECT_EQ(pans.at(0).at(0).value<TimeScale>(), (TimeScale{at(50), 1'000'000, 50}));
    EXPECT_EQ(pans.at(0).at(1).toPoint(), QPoint(30, 0));
    ASSERT_EQ(autoscroll.count(), 2);
    EXPECT_TRUE(autoscroll.at(0).at(0).toBool());
    EXPECT_FALSE(autoscroll.at(1).at(0).toBool());

    QSignalSpy zooms(&m_plot, &Tsb::Plot::requestZoom);
    QWheelEvent wheel(QPointF(m_left + 70, 5), m_plot.mapToGlobal(QPoint(m_left + 70, 5)), QPoint(),
                      QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(&m_plot, &wheel);
    ASSERT_EQ(zooms.count(), 1);
    EXPECT_DOUBLE_EQ(zooms.at(0).at(0).toDouble(), 0.9);
    // The zoom's fixed column is counted from the contents' edge, so the left margin in the
    // wheel's position is gone again.
    EXPECT_EQ(zooms.at(0).at(1).toInt(), 70);
}

TEST_F(PlotTest, CursorsFollowThePointerAndLeaveWithIt)
{
    QSignalSpy times(&m_plot, &Tsb::Plot::timeCursorChanged);
    QSignalSpy values(&m_plot, &Tsb::Plot::valueCursorChanged);
    sendMouse(m_plot, QEvent::MouseMove, {30, 12}, Qt::NoButton, Qt::NoButton);
    sendMouse(m_plot, QEvent::MouseMove, {30, 12}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(times.count(), 1) << "only changes are signalled";
    EXPECT_EQ(m_plot.timeCursor(), 30);
    EXPECT_EQ(m_plot.valueCursor(), 12);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&m_plot, &leave);
    EXPECT_FALSE(m_plot.timeCursor());
    EXPECT_FALSE(m_plot.valueCursor());
    // One signal for the first move and one for leaving; the repeated move at the same place adds
    // none.
    EXPECT_EQ(values.count(), 2);
}

} // namespace
