#include "toval/file_jobs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using Toval::FileJobs;

// A piece of work held until the test lets it go, as a call into a disk that does not answer.
class Gate
{
public:
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_entered; });
    }
    void open()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

void processUntil(const std::function<bool()> &done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

// The pieces of one lane run in the order posted and answer in that order on the receiver's
// thread; a lane held by a disk that does not answer holds no other lane.
TEST(FileJobs, OneLaneKeepsItsOrderAndAHeldLaneHoldsNoOther)
{
    QObject receiver;
    const QThread *gui = QThread::currentThread();
    auto gate = std::make_shared<Gate>();
    FileJobs::post(&receiver, QStringLiteral("/share/held"), [gate] { gate->wait(); });
    gate->waitEntered();

    std::vector<int> answers;
    std::vector<const QThread *> workThreads;
    std::vector<const QThread *> answerThreads;
    std::mutex workMutex;
    const QString lane = QStringLiteral("/local/a.windowsetup");
    for (int i = 0; i < 20; ++i) {
        FileJobs::post<int>(
            &receiver, lane,
            [i, &workMutex, &workThreads] {
                const std::lock_guard<std::mutex> lock(workMutex);
                workThreads.push_back(QThread::currentThread());
                return i;
            },
            [&](int value) {
                answers.push_back(value);
                answerThreads.push_back(QThread::currentThread());
            });
    }
    processUntil([&] { return answers.size() == 20; });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(answers[std::size_t(i)], i);
        EXPECT_EQ(answerThreads[std::size_t(i)], gui);
        EXPECT_NE(workThreads[std::size_t(i)], gui);
    }
    // The held piece is the only one still out.
    EXPECT_EQ(FileJobs::pending(), 1);
    EXPECT_EQ(FileJobs::waitForAll(0), 1);
    gate->open();
    EXPECT_EQ(FileJobs::waitForAll(60'000), 0);
}

// An answer whose receiver has gone is dropped; the work still runs to its end.
TEST(FileJobs, TheAnswerToAReceiverThatWentIsDropped)
{
    auto gate = std::make_shared<Gate>();
    bool answered = false;
    bool ran = false;
    {
        QObject receiver;
        FileJobs::post<bool>(
            &receiver, QString(),
            [gate, &ran] {
                gate->wait();
                ran = true;
                return true;
            },
            [&answered](bool) { answered = true; });
        gate->waitEntered();
    }
    gate->open();
    ASSERT_EQ(FileJobs::waitForAll(60'000), 0);
    // A later piece's answer comes after the dropped one would have.
    QObject later;
    bool laterAnswered = false;
    FileJobs::post(
        &later, QString(), [] {}, [&] { laterAnswered = true; });
    processUntil([&] { return laterAnswered; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(answered);
}

// A piece that throws ends without an answer and holds neither its lane nor the count.
TEST(FileJobs, AThrowingPieceEndsWithoutAnAnswer)
{
    QObject receiver;
    const QString lane = QStringLiteral("/local/throws");
    bool thrownAnswered = false;
    bool nextAnswered = false;
    FileJobs::post<int>(
        &receiver, lane, []() -> int { throw std::runtime_error("disk gone"); },
        [&](int) { thrownAnswered = true; });
    FileJobs::post(
        &receiver, lane, [] {}, [&] { nextAnswered = true; });
    processUntil([&] { return nextAnswered; });
    EXPECT_FALSE(thrownAnswered);
    EXPECT_EQ(FileJobs::waitForAll(60'000), 0);
}

} // namespace
