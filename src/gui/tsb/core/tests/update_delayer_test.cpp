/*
 * Checks how bursts of update requests are thinned out to one per timer tick. The first request
 * passes, later ones are counted as held, and a tick with held requests emits triggerUpdate once.
 * The tests emit the timer's timeout by hand, so they need not wait for real time.
 */
#include "gui/tsb/core/update_delayer.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

namespace {

TEST(UpdateDelayer, LetsTheFirstRequestThroughAndHoldsTheRestForOneTick)
{
    QTimer timer;
    Tsb::UpdateDelayer delayer(&timer, nullptr);
    QSignalSpy triggered(&delayer, &Tsb::UpdateDelayer::triggerUpdate);

    EXPECT_TRUE(delayer.request());
    for (int i = 0; i < 9; ++i) {
        EXPECT_FALSE(delayer.request());
    }
    EXPECT_EQ(delayer.pending(), 9);
    QMetaObject::invokeMethod(&timer, "timeout");
    EXPECT_EQ(triggered.count(), 1);

    // Quiet tick: nothing held, nothing triggered, and the next request goes through again.
    delayer.clearPending();
    QMetaObject::invokeMethod(&timer, "timeout");
    EXPECT_EQ(triggered.count(), 1);
    EXPECT_TRUE(delayer.request());
}

TEST(UpdateDelayer, ARepaintInBetweenSettlesTheHeldRequests)
{
    QTimer timer;
    Tsb::UpdateDelayer delayer(&timer, nullptr);
    QSignalSpy triggered(&delayer, &Tsb::UpdateDelayer::triggerUpdate);
    EXPECT_TRUE(delayer.request());
    EXPECT_FALSE(delayer.request());
    // Clearing the count before the tick leaves nothing held, so the tick has no update to
    // trigger.
    delayer.clearPending();
    QMetaObject::invokeMethod(&timer, "timeout");
    EXPECT_EQ(triggered.count(), 0);
}

} // namespace

namespace {

// A request wakes a resting shared timer; a running one keeps its phase.
TEST(UpdateDelayer, ARequestStartsAStoppedTimer)
{
    QTimer timer;
    // A minute is long enough that the timer does not fire by itself during the test.
    timer.setInterval(60'000);
    Tsb::UpdateDelayer delayer(&timer, nullptr);
    EXPECT_TRUE(delayer.isIdle());
    EXPECT_TRUE(delayer.request());
    EXPECT_TRUE(timer.isActive());
    EXPECT_FALSE(delayer.isIdle());
    QMetaObject::invokeMethod(&timer, "timeout");
    EXPECT_TRUE(delayer.isIdle());

    timer.setInterval(120'000);
    timer.start();
    // The delayer is idle again, so the request passes although the timer is already running.
    EXPECT_TRUE(delayer.request());
    EXPECT_GT(timer.remainingTime(), 60'000) << "restarted by the request";
    EXPECT_FALSE(delayer.request());
    EXPECT_FALSE(delayer.isIdle());
}

} // namespace
