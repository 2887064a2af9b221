#include "toval/event_loop_thread.h"

#include "toval/logger.h"
#include "toval/performance_counter.h"

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QPointer>
#include <QSemaphore>
#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A thread whose loop is held inside one event until the test opens the gate, so that further
// events stay pending while the quit request arrives.
class BusyThread : public ::testing::Test
{
protected:
    ~BusyThread() override
    {
        // A failed expectation must not leave the thread blocked for the destructor to wait on.
        gate.release();
        if (thread) {
            thread->quitAndWait();
        }
    }

    void SetUp() override
    {
        thread = std::make_unique<Toval::EventLoopThread>();
        context.moveToThread(thread.get());
        thread->start();
        QMetaObject::invokeMethod(
            &context,
            [this] {
                started.release();
                gate.acquire();
            },
            Qt::QueuedConnection);
        started.acquire();
        QMetaObject::invokeMethod(
            &context, [this] { pendingRan = true; }, Qt::QueuedConnection);
    }

    std::unique_ptr<Toval::EventLoopThread> thread;
    QObject context;
    QSemaphore started;
    QSemaphore gate;
    std::atomic<bool> pendingRan{false};
};

TEST_F(BusyThread, DeletingProcessesEventsPendingAtQuit)
{
    thread->quit();
    gate.release();
    thread.reset();
    EXPECT_TRUE(pendingRan);
}

TEST_F(BusyThread, QuitAndWaitProcessesEventsPendingAtQuit)
{
    thread->quit();
    gate.release();
    EXPECT_TRUE(thread->quitAndWait());
    EXPECT_TRUE(thread->isFinished());
    EXPECT_TRUE(pendingRan);
}

struct LogCapture
{
    LogCapture()
        : connection(Log::rootLogger()->addListener([this](Log::Entry entry) {
              std::lock_guard<std::mutex> lock(mutex);
              entries.push_back(entry);
          }))
    {
    }

    std::mutex mutex;
    std::vector<Log::Entry> entries; // guarded by mutex
    boost::signals2::scoped_connection connection;
};

TEST_F(BusyThread, StuckThreadIsReportedAndLeftRunning)
{
    LogCapture log;
    // 50 ms: long enough to be a real wait, short for a test; the thread cannot end before the
    // gate opens.
    EXPECT_FALSE(thread->quitAndWait(50));
    EXPECT_TRUE(thread->isRunning());
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        ASSERT_EQ(log.entries.size(), 1u);
        EXPECT_EQ(log.entries[0].level, 3);
        EXPECT_EQ(log.entries[0].message, QStringLiteral("Failed to kill a thread"));
    }
    gate.release();
    EXPECT_TRUE(thread->quitAndWait());
}

TEST_F(BusyThread, DestructorWaitsABoundedGraceAndSaysSo)
{
    LogCapture log;
    thread->setDestroyTimeouts(50, 10'000);
    // The gate opens as the destructor announces its grace wait.
    const boost::signals2::scoped_connection opener =
        Log::rootLogger()->addListener([this](const Log::Entry &entry) {
            if (entry.message.startsWith(QStringLiteral("Waiting up to"))) {
                gate.release();
            }
        });
    thread.reset();
    EXPECT_TRUE(pendingRan);
    std::lock_guard<std::mutex> lock(log.mutex);
    QStringList messages;
    for (const Log::Entry &entry : log.entries) {
        messages << QStringLiteral("%1 %2").arg(entry.level).arg(entry.message);
    }
    EXPECT_EQ(messages, (QStringList{QStringLiteral("3 Failed to kill a thread"),
                                     QStringLiteral("3 Waiting up to 10 s more for the thread to "
                                                    "stop"),
                                     QStringLiteral("5 The thread has stopped")}));
}

TEST_F(BusyThread, StopThreadLeaksAThreadThatDidNotEnd)
{
    Toval::EventLoopThread *raw = thread.get();
    EXPECT_FALSE(Toval::stopThread(std::move(thread), 50));
    // Still alive: deleting a running QThread would have aborted the test program.
    EXPECT_TRUE(raw->isRunning());
    gate.release();
    EXPECT_TRUE(raw->wait());
    delete raw;
}

TEST(EventLoopThread, StopThreadDeletesAFinishedThread)
{
    auto thread = std::make_unique<Toval::EventLoopThread>();
    thread->start();
    QPointer<Toval::EventLoopThread> watch(thread.get());
    EXPECT_TRUE(Toval::stopThread(std::move(thread)));
    EXPECT_TRUE(watch.isNull());
}

TEST(EventLoopThread, MetaObjectNamesTheClass)
{
    EXPECT_STREQ(Toval::EventLoopThread::staticMetaObject.className(), "Toval::EventLoopThread");
}

TEST(PerformanceCounter, CountsNanosecondsMonotonically)
{
    ASSERT_TRUE(Toval::PerformanceCounter::isAvailable());
    EXPECT_EQ(Toval::PerformanceCounter::frequency(), 1'000'000'000);
    const qint64 first = Toval::PerformanceCounter::now();
    const qint64 second = Toval::PerformanceCounter::now();
    EXPECT_GE(second, first);
}

TEST(PerformanceCounter, SecondsDivideByTheFrequency)
{
    EXPECT_EQ(Toval::PerformanceCounter::seconds(12345, 12345), 0.0);
    // By hand: 1.5e9 ns and -2.5e8 ns at 1e9 ticks per second.
    EXPECT_DOUBLE_EQ(Toval::PerformanceCounter::seconds(1'500'000'000, 0), 1.5);
    EXPECT_DOUBLE_EQ(Toval::PerformanceCounter::seconds(0, 250'000'000), -0.25);
}

} // namespace
