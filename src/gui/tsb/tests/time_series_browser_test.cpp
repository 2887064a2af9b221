/*
 * Drives a whole browser with a filled store and synthetic mouse and key events, and checks what a
 * user would see: the order and saved settings of the views, the shared left margin, scrolling,
 * zooming, repaint timing and the heights of the views. The fixture fixes the clock at the end of
 * the data, so following the present gives the same axis on each run. Tests that read geometry or
 * pixels show the browser and let pending events run first. Timer periods are not waited for: the
 * tests emit the update timer's timeout themselves. The last test checks the resizing handle on
 * its own, without a browser.
 */
#include "gui/tsb/time_series_browser.h"

#include "gui/tsb/header.h"
#include "gui/tsb/opmode_view.h"
#include "gui/tsb/resizer.h"
#include "gui/tsb/scatter/scatter_plot_view.h"
#include "gui/tsb/spectrogram/spectrogram_view.h"
#include "gui/tsb/time_view.h"
#include "gui/tsb/vertical_scale_widget.h"
#include "gui/tsb/view_holder.h"
#include "gui/tsb/view_layout.h"

#include "data/store/tests/store_fixtures.h"
#include "data/store/ui_info.h"
#include "gui/tsb/tests/scale_labels.h"

#include "input_events.h"
#include "support/picture.h"
#include "support/qt_print.h"
#include "tsb_fixtures.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTest>
#include <QTimer>

namespace {

using namespace StoreFixtures;
using namespace TsbTest;

// The outer type selects the kind of view, the inner one what it draws. The comparisons are exact,
// so these maps must hold the same keys that saveViews() writes.
QVariantMap opmodeEntry()
{
    return {{"type", "opmode"}, {"settings", QVariantMap{{"type", "opmode"}}}};
}

// A flag plot is an opmode view too and differs in its settings alone, so both entries share the
// outer type.
QVariantMap flagEntry(const QString &flag)
{
    return {{"type", "opmode"}, {"settings", QVariantMap{{"type", "flag"}, {"flag", flag}}}};
}

// processEvents() does not carry out deleteLater() requests made at the same event loop level, so
// closed views would linger without this. Tests call it before they check which views are left.
void deleteLaterNow()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class BrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Ten-second records over ten minutes, cycling the opmodes; every fifth carries a flag.
        const auto flag = std::make_shared<Spectrometer::RecordFlag>(QStringLiteral("drift"));
        // Record i covers 10 * i to 10 * i + 10 seconds. The integer division makes runs of three:
        // records 0 to 2 have opmode 0, 3 to 5 opmode 1, 6 to 8 opmode 2, and 9 starts again at 0.
        // The flag is on records 0, 5, 10 and so on up to 55.
        for (int i = 0; i < 60; ++i) {
            auto record = full(head(10.0 * i, 10.0 * i + 10, i / 3 % 3));
            if (i % 5 == 0) {
                record->data->flags.push_back(flag);
            }
            m_store.addFullRecord(record);
        }
        m_browser.resize(800, 400);
        m_browser.setDatastore(&m_store);
        // 600 is where the last record ends, so "now" touches the data and does not move while a
        // test runs.
        m_browser.timeView()->setClock([] { return at(600); });
    }

    void showBrowser()
    {
        m_browser.show();
        QApplication::processEvents();
    }

    // The views as saved, by their settings.
    QVariantList saved() const { return m_browser.saveViews().toList(); }

    // The order matters: m_browser is built from m_uiInfo and is given a pointer to m_store.
    // Members are destroyed in reverse, so the browser goes first, while the store it points to
    // still exists.
    std::shared_ptr<UiInfo> m_uiInfo = uiInfoWithOpmodes({"offset", "ions", "particles"});
    Datastore m_store;
    Tsb::TimeSeriesBrowser m_browser{m_uiInfo};
};

TEST_F(BrowserTest, SavingAndRestoringRoundTrips)
{
    EXPECT_TRUE(saved().isEmpty()) << "no views";
    const QVariantList setup = {opmodeEntry(), flagEntry("drift"), flagEntry("calibration")};
    m_browser.restoreViews(setup);
    EXPECT_EQ(saved(), setup);
    // Restored a second time without running any events in between, so views still waiting for
    // deletion must not show up in views() or in the saved list.
    m_browser.restoreViews(setup);
    EXPECT_EQ(saved(), setup) << "the old views are gone before the new ones are made";
    EXPECT_EQ(m_browser.views().size(), 3);

    m_browser.restoreViews(QVariantList());
    EXPECT_TRUE(m_browser.views().isEmpty());
    EXPECT_TRUE(saved().isEmpty());
}

TEST_F(BrowserTest, RestoringSkipsUnknownTypes)
{
    // The first entry has an unknown type and the last has none at all; the valid one between them
    // must survive both.
    m_browser.restoreViews(QVariantList{QVariantMap{{"type", "bogus"}}, opmodeEntry(),
                                        QVariantMap{{"settings", QVariantMap()}}});
    EXPECT_EQ(saved(), QVariantList{opmodeEntry()});
    // A view restored without settings keeps its defaults.
    m_browser.restoreViews(QVariantList{QVariantMap{{"type", "opmode"}}});
    EXPECT_EQ(saved(), QVariantList{opmodeEntry()});
}

TEST_F(BrowserTest, ViewClosedBeforeItsQueuedScrollIsSkipped)
{
    m_browser.addOpmodePlot();
    Tsb::View *view = m_browser.views().value(0);
    ASSERT_NE(view, nullptr);
    // The scroll is only queued here. The deferred deletion below is sent first, so the view is
    // already gone when processEvents() reaches the scroll, which must then do nothing with it.
    m_browser.ensureViewVisible(view);
    m_browser.closeView(view);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_browser.views().isEmpty());
}

TEST_F(BrowserTest, NewViewsGoAboveTheAddPlotRow)
{
    m_browser.addOpmodePlot();
    m_browser.addFlagPlot(QStringLiteral("drift"));
    m_browser.addNewOpmodeView();
    auto *holder = m_browser.findChild<Tsb::ViewHolder *>();
    ASSERT_NE(holder, nullptr);
    QLayout *column = holder->boxLayout();
    // Three views, the add-plot row at index 3 and the stretch at index 4.
    ASSERT_EQ(column->count(), 5);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(qobject_cast<Tsb::View *>(column->itemAt(i)->widget()), nullptr);
    }
    EXPECT_EQ(column->itemAt(4)->spacerItem() != nullptr, true) << "the stretch stays last";
    EXPECT_EQ(saved(), (QVariantList{opmodeEntry(), flagEntry("drift"), opmodeEntry()}));
}

TEST_F(BrowserTest, DraggingAViewByItsTitleReordersTheColumn)
{
    // Three different flags make the order readable from the saved settings.
    m_browser.restoreViews(QVariantList{flagEntry("a"), flagEntry("b"), flagEntry("c")});
    showBrowser();
    auto *holder = m_browser.findChild<Tsb::ViewHolder *>();
    const QList<Tsb::View *> views = m_browser.views();
    Tsb::View *first = views.at(0);
    Tsb::View *second = views.at(1);

    // A press on a plot selects a record instead.
    auto *plot = static_cast<Tsb::OpmodeView *>(first)->plot();
    sendMouse(*plot, QEvent::MouseButtonPress, {30, 5}, Qt::LeftButton, Qt::LeftButton);
    // 200 pixels down would be far enough to look like a drag, yet the order must stay, because
    // the press was on the plot and not on the title.
    sendMouse(*holder, QEvent::MouseMove, first->pos() + QPoint(4, 200), Qt::NoButton,
              Qt::LeftButton);
    sendMouse(*plot, QEvent::MouseButtonRelease, {30, 5}, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(saved(), (QVariantList{flagEntry("a"), flagEntry("b"), flagEntry("c")}));

    // Pressing on the title column (below the close button) starts a drag that the column sees.
    QWidget *titleColumn = first->viewLayout()->itemAt(0)->widget();
    // Three pixels above the lower edge keeps the press clear of the close button at the top of
    // the column.
    const QPoint inTitle(4, titleColumn->height() - 3);
    // Converted to the holder's coordinates before anything moves, because the move and release
    // events are sent to the holder and not to the title.
    const QPoint press = titleColumn->mapTo(holder, inTitle);
    sendMouse(*titleColumn, QEvent::MouseButtonPress, inTitle, Qt::LeftButton, Qt::LeftButton);
    // The first view's top passes the middle of the second, measured as if the first were gone
    // (the second would then start where the first starts).
    const int past = second->height() / 2 + 2;
    sendMouse(*holder, QEvent::MouseMove, press + QPoint(0, past), Qt::NoButton, Qt::LeftButton);
    sendMouse(*holder, QEvent::MouseButtonRelease, press + QPoint(0, past), Qt::LeftButton,
              Qt::NoButton);
    EXPECT_EQ(saved(), (QVariantList{flagEntry("b"), flagEntry("a"), flagEntry("c")}));
}

TEST_F(BrowserTest, CloseThisAndBelowClosesFromTheViewDown)
{
    const QVariantList setup = {flagEntry("a"), flagEntry("b"), flagEntry("c")};
    m_browser.restoreViews(setup);
    // Closes b and c, the view itself included.
    m_browser.views().at(1)->closeBelow();
    deleteLaterNow();
    EXPECT_EQ(saved(), QVariantList{flagEntry("a")});

    m_browser.restoreViews(setup);
    m_browser.views().at(2)->closeBelow();
    deleteLaterNow();
    EXPECT_EQ(saved(), (QVariantList{flagEntry("a"), flagEntry("b")})) << "the bottom one only";

    m_browser.views().at(0)->closeBelow();
    deleteLaterNow();
    EXPECT_TRUE(m_browser.views().isEmpty());
}

TEST_F(BrowserTest, TheHeaderSplitterMovesEveryViewsLeftMargin)
{
    m_browser.addOpmodePlot();
    showBrowser();
    auto *splitter = m_browser.header()->findChild<QSplitter *>();
    ASSERT_NE(splitter, nullptr);
    const int total = splitter->sizes().at(0) + splitter->sizes().at(1);
    splitter->setSizes({150, total - 150});
    // QSplitter reports only moves of its handle and not setSizes(), so the header has to be told
    // by hand.
    m_browser.header()->splitterMoved(150, 1);
    const int margin = m_browser.header()->leftMargin();
    // The plots start to the right of the handle, so its width is part of the margin.
    EXPECT_EQ(margin, 150 + splitter->handleWidth());
    EXPECT_EQ(m_browser.views().at(0)->viewLayout()->leftMargin(), margin);

    m_browser.addOpmodePlot();
    EXPECT_EQ(m_browser.views().at(1)->viewLayout()->leftMargin(), margin) << "new views too";
    // The new view gets its geometry from the layout, which runs with the events; plot->x() would
    // be stale before that.
    QApplication::processEvents();
    auto *plot = static_cast<Tsb::OpmodeView *>(m_browser.views().at(1))->plot();
    EXPECT_EQ(plot->x(), margin);
}

TEST_F(BrowserTest, TheMarginWidensUntilEveryViewNameShowsWhole)
{
    m_browser.addOpmodePlot();
    showBrowser();
    // Taken with only the opmode strip present, as the margin to widen from and, at the end, to
    // return to.
    const int defaultMargin = m_browser.header()->leftMargin();

    // Named "Total concentration" at creation, then renamed while shown.
    m_browser.addNewScatterPlotView(2);
    auto *renamed = new Tsb::ScatterPlotView(nullptr);
    m_browser.addView(renamed);
    renamed->verticalScale()->setLabel(QStringLiteral("Temperatures\n(°C)"));
    // The margin follows a new name through the event loop, so this polls until no label is cut
    // and lists those still cut if the wait runs out.
    EXPECT_TRUE(QTest::qWaitFor([&] { return cutScaleLabels(m_browser).isEmpty(); }))
        << "cut: " << cutScaleLabels(m_browser).join(QStringLiteral(" | ")).toStdString();
    const int wide = m_browser.header()->leftMargin();
    EXPECT_GT(wide, defaultMargin);
    for (const Tsb::View *view : m_browser.views()) {
        EXPECT_EQ(view->viewLayout()->leftMargin(), wide) << "plots stay under the time axis";
    }

    // A long word is not given the whole browser: the plots keep most of it.
    renamed->verticalScale()->setLabel(QString(200, QLatin1Char('x')));
    QApplication::processEvents();
    EXPECT_LT(m_browser.header()->leftMargin(), m_browser.width() / 2);

    // Without the wide names the user may move the margin back.
    const QList<Tsb::View *> scatterViews = m_browser.views().mid(1);
    for (Tsb::View *view : scatterViews) {
        view->closeClicked();
    }
    deleteLaterNow();
    QApplication::processEvents();
    auto *splitter = m_browser.header()->findChild<QSplitter *>();
    const int total = splitter->sizes().at(0) + splitter->sizes().at(1);
    // leftMargin() includes the handle, so it is taken off to get the size of the left pane.
    const int narrow = defaultMargin - splitter->handleWidth();
    splitter->setSizes({narrow, total - narrow});
    m_browser.header()->splitterMoved(narrow, 1);
    EXPECT_EQ(m_browser.header()->leftMargin(), defaultMargin);
}

TEST_F(BrowserTest, TheHeaderLetsTheBrowserShrink)
{
    showBrowser();
    m_browser.resize(300, 200);
    QApplication::processEvents();
    // The fixture's width is 800. A header with a larger minimum would stop the window at that
    // width instead of the 300 asked for.
    EXPECT_LE(m_browser.header()->minimumWidth(), 300);
    EXPECT_EQ(m_browser.width(), 300);
    EXPECT_EQ(m_browser.header()->width(), 300);
}

TEST_F(BrowserTest, SpectrogramMenuGroupsKindsByOpmode)
{
    // Builds one spectrum kind; the hash is made from the name so that each kind can be told apart
    // in the menu's data.
    const auto kindOf = [](const char *name, const char *opmode) {
        auto info = std::make_shared<SpectMath::SpectrumInfo>();
        info->name = QString::fromLatin1(name);
        info->opmode = QString::fromLatin1(opmode);
        info->hash = QStringLiteral("P") + info->name;
        return SpectMath::SpectrumInfoPointer(info);
    };
    const auto ionsPos = kindOf("ions pos", "ions");
    const auto ionsNeg = kindOf("ions neg", "ions");
    const auto particles = kindOf("particles", "particles");
    const auto alterch = kindOf("alterch", "alterch");
    UiInfo::DataDescription description = m_uiInfo->description;
    // Deliberately mixed: the two ion kinds are apart and the groups are out of alphabetical
    // order. The menu has to sort the groups, while the hashes inside a group keep this order, pos
    // before neg.
    description.spectra = {particles, ionsPos, alterch, ionsNeg};
    m_uiInfo->setDataDescription(description);

    const QList<QAction *> entries = m_browser.spectrogramMenu()->actions();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries.at(0)->text(), QStringLiteral("Alterch"));
    EXPECT_EQ(entries.at(1)->text(), QStringLiteral("Ions"));
    // An entry carries the hashes of its whole group, which is how one click can open a view with
    // several kinds.
    EXPECT_EQ(entries.at(1)->data().toStringList(), (QStringList{ionsPos->hash, ionsNeg->hash}));
    EXPECT_EQ(entries.at(2)->text(), QStringLiteral("Particles"));
}

TEST_F(BrowserTest, AddPlotMenuListsItsEntriesInOrder)
{
    QStringList texts;
    for (const QAction *action : m_browser.addPlotActions()) {
        texts.append(action->text());
    }
    EXPECT_EQ(texts, (QStringList{"Spectrogram", "Fraction concentration", "Electrometer current",
                                  "Variable", "Inversion parameter", "Operating mode"}));
    EXPECT_EQ(m_browser.addPlotActions().at(0)->menu(), m_browser.spectrogramMenu());
    // Actions are not child widgets, so disabling the browser reaches them only if the browser
    // passes it on.
    m_browser.setEnabled(false);
    EXPECT_FALSE(m_browser.plotActions().at(1)->isEnabled());
    m_browser.setEnabled(true);
    EXPECT_TRUE(m_browser.plotActions().at(1)->isEnabled());
}

TEST_F(BrowserTest, SelectingScrollsUnlessTheSameRecordOrWhileDragging)
{
    m_browser.addOpmodePlot();
    showBrowser();
    auto *view = static_cast<Tsb::OpmodeView *>(m_browser.views().at(0));
    // Shows 0 to 100 s, so the records chosen below lie well to the right of the visible part and
    // a scroll would change the scale.
    m_browser.timeView()->fitIntoView(at(0), at(100));
    QSignalSpy chosen(&m_browser, &Tsb::TimeSeriesBrowser::recordChosen);

    const RecordPointer late = m_store.records.at(50); // [500, 510)
    m_browser.setDisableAutoscroll(true);
    const TimeScale before = m_browser.timeView()->timeScale();
    // Only the scrolling is held back during a drag: the plot still marks the record and listeners
    // still get the signal.
    m_browser.selectRecord(late);
    EXPECT_EQ(m_browser.timeView()->timeScale(), before) << "a drag is running";
    EXPECT_EQ(view->plot()->currentRecord(), late);
    ASSERT_EQ(chosen.count(), 1);

    m_browser.setDisableAutoscroll(false);
    // Allowing scrolling again does not catch up on the skipped one, since choosing the current
    // record returns without a signal or a scroll.
    m_browser.selectRecord(late);
    EXPECT_EQ(chosen.count(), 1) << "already current";
    EXPECT_EQ(m_browser.timeView()->timeScale(), before);

    m_browser.selectRecord(m_store.records.at(51));
    EXPECT_EQ(chosen.count(), 2);
    const TimeScale after = m_browser.timeView()->timeScale();
    const int width = m_browser.timeView()->contentsRect().width();
    // Record 51 ends at 520 s; its end must stay at least 10 columns inside the right edge.
    EXPECT_LE(after.pixelAt(at(520)), width - 10) << "scrolled into view";

    // A plot's selection reaches the browser's listeners.
    sendKey(*view->plot(), Qt::Key_Right);
    EXPECT_EQ(chosen.last().at(0).value<RecordPointer>(), m_store.records.at(52));
}

TEST_F(BrowserTest, PlusAndMinusZoomAroundTheCurrentRecord)
{
    showBrowser();
    m_browser.timeView()->fitIntoView(at(0), at(600));
    const RecordPointer record = m_store.records.at(20);
    m_browser.selectRecord(record);
    const TimeScale before = m_browser.timeView()->timeScale();
    // The column of the record's middle, 205 s, is the fixed point of the zoom.
    const auto column = before.pixelAt(record->middleTime);
    sendKey(m_browser, Qt::Key_Plus);
    const TimeScale zoomed = m_browser.timeView()->timeScale();
    EXPECT_EQ(zoomed.ticksPerPixel, Tsb::zoomedTicksPerPixel(before.ticksPerPixel, 0.9));
    // Whole columns and whole microseconds per column round the position, hence the tolerance of
    // one.
    EXPECT_NEAR(zoomed.pixelAt(record->middleTime), column, 1) << "within a column";
    sendKey(m_browser, Qt::Key_Minus);
    EXPECT_GT(m_browser.timeView()->timeScale().ticksPerPixel, zoomed.ticksPerPixel);
}

TEST_F(BrowserTest, FollowingNowDrawsADataChangeWithinOneTimerPeriod)
{
    m_browser.addOpmodePlot();
    showBrowser();
    auto *plot = static_cast<Tsb::OpmodeView *>(m_browser.views().at(0))->plot();
    m_browser.timeView()->setFollowNow(true);
    EXPECT_TRUE(m_browser.updateTimer()->isActive());
    QApplication::processEvents();

    // The last record [590, 600) loses its data: its bar becomes a half-height white one.
    const RecordPointer last = m_store.records.back();
    // 595 s is the middle of the last bar. The column stays valid for the whole test because the
    // clock stands still.
    const int column = static_cast<int>(plot->timeScale().pixelAt(at(595)));
    // A row close to the top of a full-height bar: with an image 23 pixels high it is 11 - 10 + 1
    // = 2, using integer division.
    const int top = plot->image().height() / 2 - (plot->image().height() - 3) / 2 + 1;
    const QColor drawn = plot->image().pixelColor(column, top);
    // The later checks wait for white here, so they would prove nothing if the pixel were white
    // already.
    ASSERT_NE(drawn, QColor(Qt::white));

    // Unchanged data under the same head: it uses up the immediate repaint without altering the
    // picture, so the next change is the one that has to wait.
    auto same = full(last->head);
    m_store.updateFullRecord(same); // lets one repaint through at once
    QApplication::processEvents();
    auto empty = full(last->head);
    empty->data.reset();
    m_store.updateFullRecord(empty); // held for the timer
    QApplication::processEvents();
    // The store already has the record without data, but the picture still shows the old bar.
    EXPECT_EQ(plot->image().pixelColor(column, top), drawn);
    // Emits the signal directly, so the held repaint happens now and the test does not depend on
    // real time.
    QMetaObject::invokeMethod(m_browser.updateTimer(), "timeout");
    QApplication::processEvents();
    EXPECT_EQ(plot->image().pixelColor(column, top), QColor(Qt::white));
}

// With nothing to draw the program does not wake: the update timer rests after a quiet period
// and a data change starts it again; while following now it keeps running.
TEST_F(BrowserTest, UpdateTimerRestsWhileNothingChanges)
{
    m_browser.addOpmodePlot();
    showBrowser();
    m_browser.timeView()->fitIntoView(at(0), at(600));
    QApplication::processEvents();
    QTimer *timer = m_browser.updateTimer();
    const auto tick = [&] {
        QMetaObject::invokeMethod(timer, "timeout");
        QApplication::processEvents();
    };
    // Showing the browser and fitting the axis may count as activity in the first period; the
    // second one is quiet, and the timer stops.
    tick();
    tick();
    EXPECT_FALSE(timer->isActive());

    const RecordPointer last = m_store.records.back();
    m_store.updateFullRecord(full(last->head)); // let through, and the timer starts
    QApplication::processEvents();
    EXPECT_TRUE(timer->isActive());
    // The timer is running now, so this repaint is held. The tick that draws it must not stop the
    // timer, and only the quiet ticks after it may.
    m_store.updateFullRecord(full(last->head)); // held for the next tick
    tick();
    EXPECT_TRUE(timer->isActive()) << "a repaint was held in the period that ended";
    tick();
    tick();
    EXPECT_FALSE(timer->isActive());

    // Following restarts the timer without any data change, and two quiet ticks no longer stop it.
    m_browser.timeView()->setFollowNow(true);
    EXPECT_TRUE(timer->isActive());
    tick();
    tick();
    EXPECT_TRUE(timer->isActive());
    m_browser.timeView()->setFollowNow(false);
}

// Paused (a stopped measurement), following the present wakes nothing: the follow steps and the
// update timer rest with the axis where it is; resumed, the axis catches up with the present.
TEST_F(BrowserTest, PausedFollowingWakesNothingAndCatchesUpWhenResumed)
{
    m_browser.addOpmodePlot();
    showBrowser();
    Tsb::TimeView *axis = m_browser.timeView();
    QTimer *timer = m_browser.updateTimer();
    const auto tick = [&] {
        QMetaObject::invokeMethod(timer, "timeout");
        QApplication::processEvents();
    };
    axis->setFollowNow(true);
    const auto followed = axis->timeScale();
    // Pausing leaves followNow() true and turns off only followSteps(), so the user's choice is
    // still there after the pause.
    axis->setFollowPaused(true);
    EXPECT_TRUE(axis->followNow()) << "the choice stays";
    EXPECT_FALSE(axis->followSteps());
    tick();
    tick();
    EXPECT_FALSE(timer->isActive());
    // Looks at the timers inside the axis too, since a running one would wake the program even
    // with the update timer at rest.
    for (const QTimer *t : axis->findChildren<QTimer *>()) {
        EXPECT_FALSE(t->isActive()) << "the axis wakes for nothing";
    }
    EXPECT_EQ(axis->timeScale(), followed);

    // Turned on again while paused: still no steps.
    axis->setFollowNow(false);
    axis->setFollowNow(true);
    tick();
    tick();
    EXPECT_FALSE(timer->isActive());

    // The present moves on by 300 s during the pause. Resuming must jump there at once, without a
    // tick, so the time at the right edge is later than before.
    m_browser.timeView()->setClock([] { return at(900); });
    axis->setFollowPaused(false);
    EXPECT_TRUE(axis->followSteps());
    EXPECT_TRUE(timer->isActive());
    EXPECT_GT(axis->timeScale().timeAt(axis->contentsRect().width()),
              followed.timeAt(axis->contentsRect().width()))
        << "the axis caught up";
    axis->setFollowNow(false);
}

TEST_F(BrowserTest, TimeCursorReachesTheAxisAndEveryPlot)
{
    m_browser.restoreViews(QVariantList{opmodeEntry(), opmodeEntry()});
    showBrowser();
    auto *first = static_cast<Tsb::OpmodeView *>(m_browser.views().at(0))->plot();
    auto *second = static_cast<Tsb::OpmodeView *>(m_browser.views().at(1))->plot();
    QSignalSpy cursor(&m_browser, &Tsb::TimeSeriesBrowser::timeCursorChanged);
    sendMouse(*first, QEvent::MouseMove, {40, 5}, Qt::NoButton, Qt::NoButton);
    // One mouse move gives one signal: handing the cursor on to the other plot and the axis must
    // not make them report it again.
    EXPECT_EQ(cursor.count(), 1);
    EXPECT_EQ(second->timeCursor(), 40);
    EXPECT_EQ(m_browser.timeView()->timeCursor(), 40);
}

// An operating-mode strip, a spectrogram per opmode of two kinds each and a total concentration,
// as the viewer starts data without a window setup.
TEST_F(BrowserTest, ViewsFitToTheHeightOfTheColumnOrScrollAboveTheirFloors)
{
    UiInfo::DataDescription description = m_uiInfo->description;
    // Makes four kinds in two opmodes, and therefore two menu entries and two spectrogram views
    // with two rows each.
    for (const char *opmode : {"ions", "particles"}) {
        for (const char *polarity : {"pos", "neg"}) {
            auto kind = std::make_shared<SpectMath::SpectrumInfo>();
            kind->name =
                QStringLiteral("%1 %2").arg(QLatin1String(opmode), QLatin1String(polarity));
            kind->opmode = QString::fromLatin1(opmode);
            kind->hash = QStringLiteral("H") + kind->name;
            description.spectra.append(kind);
        }
    }
    m_uiInfo->setDataDescription(description);
    m_browser.resize(900, 800);
    showBrowser();
    m_browser.addOpmodePlot();
    const QList<QAction *> entries = m_browser.spectrogramMenu()->actions();
    ASSERT_EQ(entries.size(), 2);
    for (QAction *entry : entries) {
        m_browser.addNewSpectrogramView(entry);
    }
    m_browser.addNewScatterPlotView(2);
    QApplication::processEvents();
    const QList<Tsb::View *> views = m_browser.views();
    ASSERT_EQ(views.size(), 4);
    // The heights the views start with; for the strip this is the height to keep, and for the
    // scatter plot a lower limit.
    std::vector<int> before;
    for (const Tsb::View *view : views) {
        before.push_back(view->height());
    }
    auto *area = m_browser.findChild<QScrollArea *>();
    ASSERT_NE(area, nullptr);

    // The views now are the strip, two spectrograms and the total concentration, in this order;
    // the indices below rely on it.
    m_browser.fitViewsToHeight();
    QApplication::processEvents();
    int used = 0;
    for (const Tsb::View *view : views) {
        used += view->height();
    }
    EXPECT_EQ(views.at(0)->height(), before.at(0)) << "the operating-mode strip keeps its line";
    EXPECT_GT(views.at(1)->height(), views.at(3)->height()) << "a spectrogram weighs twice";
    // The last pixels the estimate missed come off one of them.
    EXPECT_NEAR(views.at(1)->height(), views.at(2)->height(), 1);
    // The total concentration shows its axis title whole, at its share or its floor.
    EXPECT_GE(views.at(3)->height(), std::max(before.at(3), views.at(3)->readableHeight()));
    // The views must really fill the column and not merely fit into it; a quarter is left for the
    // add-plot row and spacing.
    EXPECT_GT(used, area->viewport()->height() * 3 / 4);
    EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "the add-plot row is in sight";

    // Too low for the spectrograms' floors: nothing is squeezed, the column scrolls.
    m_browser.resize(900, 260);
    QApplication::processEvents();
    m_browser.fitViewsToHeight();
    QApplication::processEvents();
    for (int i = 1; i <= 2; ++i) {
        auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(views.at(i));
        ASSERT_NE(spectrogram, nullptr);
        EXPECT_GE(spectrogram->height(), spectrogram->readableHeight());
    }
    EXPECT_GE(views.at(3)->height(), before.at(3));
    EXPECT_GT(area->verticalScrollBar()->maximum(), 0);

    // Arranged for a larger screen, then shown on a small one: the views come down to their
    // floors, and the first spectrogram shows both its rows.
    m_browser.resize(900, 800);
    for (int i = 1; i <= 3; ++i) {
        // Three views of 400 pixels need 1200, far more than the 420 the window gets next.
        views.at(i)->setFixedHeight(400);
    }
    m_browser.resize(900, 420);
    QApplication::processEvents();
    m_browser.shrinkViewsToHeight();
    QApplication::processEvents();
    EXPECT_EQ(views.at(0)->height(), before.at(0)) << "the operating-mode strip keeps its line";
    for (int i = 1; i <= 2; ++i) {
        auto *spectrogram = qobject_cast<Tsb::SpectrogramView *>(views.at(i));
        EXPECT_GE(spectrogram->height(), spectrogram->readableHeight());
        EXPECT_LT(spectrogram->height(), 400);
    }
    // Mapped to the viewport, so the check covers scrolling and clipping as well as the height of
    // the view.
    const QRect first(views.at(1)->mapTo(area->viewport(), QPoint(0, 0)), views.at(1)->size());
    EXPECT_TRUE(area->viewport()->rect().contains(first))
        << "the first spectrogram's rows in sight: " << first.top() << ".." << first.bottom();
    // Shrinking again changes nothing.
    std::vector<int> shrunk;
    for (const Tsb::View *view : views) {
        shrunk.push_back(view->height());
    }
    m_browser.shrinkViewsToHeight();
    // No view may lose more height in the second pass: 130 followed by 129 would fail.
    for (int i = 0; i < views.size(); ++i) {
        EXPECT_LE(shrunk.at(i) - views.at(i)->height(), 0) << i;
    }
}

TEST_F(BrowserTest, Picture)
{
    m_browser.restoreViews(QVariantList{opmodeEntry(), flagEntry("drift"),
                                        flagEntry("{message: no data, type: failure}")});
    m_browser.resize(900, 300);
    showBrowser();
    m_browser.timeView()->fitIntoView(at(0), at(600));
    // Record 25 carries the flag and lies inside the fitted range, so the picture shows a
    // selection among flagged records.
    m_browser.selectRecord(m_store.records.at(25));
    EXPECT_FALSE(TestSupport::savePicture(m_browser, QStringLiteral("tsb_browser")).isEmpty());
}

// Its minimum can be changed during a drag, which shows whether the resizer asks for the hint at
// each move or only at the press.
class HintedTarget final : public QWidget
{
public:
    int minimumHint = 50;
    QSize minimumSizeHint() const override { return {10, minimumHint}; }
};

TEST(Resizer, NeverMakesItsTargetLowerThanItsMinimum)
{
    HintedTarget target;
    target.resize(100, 120);
    Tsb::Resizer resizer;
    resizer.setTarget(&target);
    sendMouse(resizer, QEvent::MouseButtonPress, {5, 2}, Qt::LeftButton, Qt::LeftButton);
    // The pointer goes from 2 to 42, so the height grows by 40, from 120 to 160.
    sendMouse(resizer, QEvent::MouseMove, {5, 42}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(target.height(), 160);
    sendMouse(resizer, QEvent::MouseMove, {5, -500}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(target.height(), 50) << "the target's minimum size hint";
    target.minimumHint = 5;
    // With a hint of 5 the resizer's own lower limit of 32 takes over, so the effective minimum is
    // the larger of the two.
    sendMouse(resizer, QEvent::MouseMove, {5, -500}, Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(target.height(), 32);
    sendMouse(resizer, QEvent::MouseButtonRelease, {5, -500}, Qt::LeftButton, Qt::NoButton);
    // After the release a move must leave the target alone, even one that would make it far
    // higher.
    sendMouse(resizer, QEvent::MouseMove, {5, 300}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(target.height(), 32) << "released";
}

} // namespace
