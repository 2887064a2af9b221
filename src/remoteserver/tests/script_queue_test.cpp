#include "remoteserver/script_queue.h"

#include "support/qt_print.h"

#include <gtest/gtest.h>

#include <QObject>

#include <memory>

namespace {

using namespace Spectrometer;

class ScriptQueueTest : public ::testing::Test
{
protected:
    // Takes the next job and runs it under the id.
    QByteArray runNext(int instrumentId)
    {
        std::optional<ScriptQueue::Job> job = m_queue.takeNext();
        if (!job) {
            return {};
        }
        job->instrumentId = instrumentId;
        const QByteArray script = job->script;
        m_queue.run(std::move(*job));
        return script;
    }

    qint64 m_nowMs = 0;
    ScriptQueue m_queue{[this] { return m_nowMs; }};
    std::unique_ptr<QObject> m_a = std::make_unique<QObject>();
    std::unique_ptr<QObject> m_b = std::make_unique<QObject>();
    std::unique_ptr<QObject> m_c = std::make_unique<QObject>();
};

TEST_F(ScriptQueueTest, BoundsEachSessionAndAllWhileForgettingClosedOnes)
{
    EXPECT_TRUE(m_queue.submit(m_a.get(), "a1", QVariant()));
    EXPECT_EQ(runNext(1), QByteArray("a1"));
    // Running and waiting, one session holds two.
    EXPECT_TRUE(m_queue.submit(m_a.get(), "a2", 2));
    EXPECT_FALSE(m_queue.submit(m_a.get(), "a3", 3));
    EXPECT_TRUE(m_queue.submit(m_b.get(), "b1", 1));
    EXPECT_TRUE(m_queue.submit(m_b.get(), "b2", 2));
    EXPECT_FALSE(m_queue.submit(m_b.get(), "b3", 3));
    EXPECT_TRUE(m_queue.submit(m_c.get(), "c1", 1));
    // Four wait in all.
    EXPECT_FALSE(m_queue.submit(m_c.get(), "c2", 2));
    EXPECT_EQ(m_queue.waiting(), ScriptQueue::kMaxWaiting);

    m_b.reset();
    m_queue.forgetClosed();
    EXPECT_EQ(m_queue.waiting(), 2);
    EXPECT_TRUE(m_queue.submit(m_c.get(), "c2", 2));
    // A session's next waits for its running one; another session's starts beside it. An answer
    // to another id changes nothing.
    EXPECT_EQ(runNext(5), QByteArray("c1"));
    EXPECT_EQ(m_queue.takeNext(), std::nullopt);
    EXPECT_EQ(m_queue.running(), 2);
    EXPECT_EQ(m_queue.finish(7), std::nullopt);
    EXPECT_EQ(m_queue.finish(1)->script, QByteArray("a1"));
    EXPECT_EQ(m_queue.finish(1), std::nullopt);
    EXPECT_EQ(runNext(2), QByteArray("a2"));
    EXPECT_TRUE(m_queue.submit(m_a.get(), "a3", 3));
    EXPECT_EQ(m_queue.finish(5)->script, QByteArray("c1"));
    EXPECT_EQ(runNext(6), QByteArray("c2"));
}

TEST_F(ScriptQueueTest, RunsInOrderSkippingClosedSessionsAndAnswersOnlyTheRunningId)
{
    m_queue.submit(m_a.get(), "a1", 1);
    m_queue.submit(m_b.get(), "b1", 1);
    m_queue.submit(m_c.get(), "c1", 1);
    m_queue.submit(m_a.get(), "a2", 2);
    EXPECT_EQ(runNext(10), QByteArray("a1"));
    // A session that closed while its script ran still lets the queue move on.
    m_a.reset();
    const std::optional<ScriptQueue::Job> done = m_queue.finish(10);
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->session.isNull());
    EXPECT_EQ(done->requestId, QVariant(1));
    m_b.reset(); // without forgetClosed: skipped when its turn comes
    EXPECT_EQ(runNext(11), QByteArray("c1"));
    EXPECT_EQ(m_queue.runningId(), 11);
    m_queue.finish(11);
    EXPECT_EQ(m_queue.takeNext(), std::nullopt);
    EXPECT_EQ(m_queue.waiting(), 0);
    EXPECT_EQ(m_queue.runningId(), -1);
}

TEST_F(ScriptQueueTest, GivesUpARunningScriptAMinuteAfterItStarted)
{
    EXPECT_EQ(m_queue.msUntilGiveUp(), -1);
    m_nowMs = 5000;
    m_queue.submit(m_a.get(), "a1", 1);
    runNext(1);
    m_queue.submit(m_b.get(), "b1", 1); // waiting adds no time
    EXPECT_EQ(m_queue.msUntilGiveUp(), 60000);
    m_nowMs = 64999;
    EXPECT_EQ(m_queue.msUntilGiveUp(), 1);
    m_nowMs = 65000;
    EXPECT_EQ(m_queue.msUntilGiveUp(), 0);
    m_nowMs = 90000;
    EXPECT_EQ(m_queue.msUntilGiveUp(), 0);
    // The next one has a minute of its own from its start.
    m_queue.finish(1);
    EXPECT_EQ(m_queue.msUntilGiveUp(), -1);
    runNext(2);
    EXPECT_EQ(m_queue.msUntilGiveUp(), 60000);
    // Scripts of two sessions run side by side, each given up a minute after its own start.
    m_nowMs = 100000;
    m_queue.submit(m_c.get(), "c1", 1);
    runNext(3);
    EXPECT_EQ(m_queue.overdueId(), -1);
    m_nowMs = 150000;
    EXPECT_EQ(m_queue.overdueId(), 2);
    m_queue.finish(2);
    EXPECT_EQ(m_queue.overdueId(), -1);
    EXPECT_EQ(m_queue.msUntilGiveUp(), 10000);
}

TEST_F(ScriptQueueTest, TakesOneReloadAtATimeAndAtMostOneASecond)
{
    m_nowMs = 200;
    EXPECT_TRUE(m_queue.takeReload());
    const std::function<void()> done = m_queue.reloadDone();
    EXPECT_FALSE(m_queue.takeReload()); // waits for the instrument
    done();
    m_nowMs = 1199;
    EXPECT_FALSE(m_queue.takeReload());
    m_nowMs = 1200;
    EXPECT_TRUE(m_queue.takeReload());
    // However long the instrument takes, the next waits for it.
    m_nowMs = 60000;
    EXPECT_FALSE(m_queue.takeReload());
    m_queue.reloadDone()();
    EXPECT_TRUE(m_queue.takeReload());
}

} // namespace
