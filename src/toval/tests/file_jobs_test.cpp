#include "toval/file_jobs.h"
#include "toval/latest_request.h"

#include "support/settle_file_jobs.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QThread>

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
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
    // The held piece is the only one still out. A piece's answer is posted just before the piece
    // counts as ended, so the last answer may be here a moment before its piece has ended.
    while (FileJobs::pending() > 1) {
        std::this_thread::yield();
    }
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

// Threads posting to one lane each get their answers on their own thread, also when the thread
// whose post started the lane has ended: each waits on its own event loop for every answer.
TEST(FileJobs, EachPosterIsAnsweredOnItsOwnThread)
{
    const QString lane = QStringLiteral("/local/shared.comments");
    auto gate = std::make_shared<Gate>();
    std::unique_ptr<QThread> starter(QThread::create([&] {
        QObject receiver;
        FileJobs::post(&receiver, lane, [gate] { gate->wait(); });
    }));
    starter->start();
    ASSERT_TRUE(starter->wait(60'000));
    gate->waitEntered();

    struct Poster
    {
        int answered = 0;
        bool onOwnThread = true;
    };
    auto post = [&lane](Poster *poster) {
        QObject receiver;
        for (int i = 0; i < 30; ++i) {
            FileJobs::post(
                &receiver, lane, [] {},
                [&] {
                    ++poster->answered;
                    poster->onOwnThread =
                        poster->onOwnThread && QThread::currentThread() == receiver.thread();
                });
            while (poster->answered == i) {
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
            }
        }
    };
    Poster one;
    Poster two;
    std::unique_ptr<QThread> first(QThread::create(post, &one));
    std::unique_ptr<QThread> second(QThread::create(post, &two));
    first->start();
    second->start();
    gate->open();
    ASSERT_TRUE(first->wait(120'000));
    ASSERT_TRUE(second->wait(120'000));
    EXPECT_EQ(one.answered, 30);
    EXPECT_EQ(two.answered, 30);
    EXPECT_TRUE(one.onOwnThread);
    EXPECT_TRUE(two.onOwnThread);
    EXPECT_EQ(FileJobs::waitForAll(60'000), 0);
}

// A lane's thread is named for its job in ps, top and a debugger, not after the thread that
// posted its first piece.
TEST(FileJobs, ALanesThreadIsNamedForItsJob)
{
    QObject receiver;
    char name[16] = {};
    bool answered = false;
    FileJobs::post(
        &receiver, QStringLiteral("/local/named"),
        [&name] { ::pthread_getname_np(::pthread_self(), name, sizeof name); },
        [&answered] { answered = true; });
    processUntil([&] { return answered; });
    EXPECT_STREQ(name, "file-job");
    EXPECT_EQ(FileJobs::waitForAll(60'000), 0);
}

// Once every piece has ended, the wait returns with no thread of a lane left: the program's end
// that follows it races none of them.
TEST(FileJobs, TheWaitLeavesNoThreadOfALaneBehind)
{
    const auto threads = [] {
        return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    };
    ASSERT_EQ(FileJobs::waitForAll(60'000), 0);
    // A runtime may start a helper thread of its own with the process's first thread
    // (ThreadSanitizer does): one started and joined here puts it among those counted before.
    std::thread([] {}).join();
    const QStringList before = threads();
    QObject receiver;
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        FileJobs::post(
            &receiver, QStringLiteral("/local/%1").arg(i % 8), [] {}, [&] { ++answered; });
    }
    EXPECT_EQ(FileJobs::waitForAll(60'000), 0);
    EXPECT_EQ(threads(), before);
    processUntil([&] { return answered == 40; });
}

// The tests' settling gives the answers of pieces that answers post, also of one that has ended
// before the settling looks at the count again.
TEST(FileJobs, SettlingGivesTheAnswerOfAPieceAnAnswerPosted)
{
    QObject receiver;
    bool second = false;
    FileJobs::post(
        &receiver, QString(), [] {},
        [&] {
            FileJobs::post(
                &receiver, QString(), [] {}, [&] { second = true; });
            // Ended, its answer among the posted events, before the answer returns.
            ASSERT_EQ(FileJobs::waitForAll(60'000), 0);
        });
    TestSupport::settleFileJobs();
    EXPECT_TRUE(second);
}

} // namespace

// Only the answer to the latest open request is used: one the disk held past a later request,
// and one dropped before its answer, are not; a flow of several steps keeps its request open
// through each answer until it ends it.
TEST(LatestRequest, OnlyTheLatestOpenRequestIsAnswered)
{
    QObject receiver;
    Toval::LatestRequest latest;
    EXPECT_FALSE(latest.isOpen());
    auto gate = std::make_shared<Gate>();
    std::vector<int> used;
    const auto use = [&used](quint64, int value) { used.push_back(value); };
    const quint64 held = latest.post<int>(
        &receiver, QString(),
        [gate] {
            gate->wait();
            return 1;
        },
        use, QStringLiteral("Still looking"));
    gate->waitEntered();
    EXPECT_TRUE(latest.isLatest(held));
    EXPECT_EQ(latest.waitingText(), QStringLiteral("Still looking"));

    bool secondAnswered = false;
    const quint64 second = latest.post<int>(
        &receiver, QString(), [] { return 2; },
        [&](quint64 request, int value) {
            use(request, value);
            // The next step of the flow still sees its request open, then ends it.
            EXPECT_TRUE(latest.isLatest(request));
            EXPECT_TRUE(latest.end(request));
            secondAnswered = true;
        });
    EXPECT_FALSE(latest.isLatest(held));
    EXPECT_TRUE(latest.waitingText().isEmpty());
    processUntil([&] { return secondAnswered; });
    gate->open();
    ASSERT_EQ(FileJobs::waitForAll(60'000), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(used, std::vector<int>{2});
    EXPECT_FALSE(latest.isOpen());
    EXPECT_FALSE(latest.end(second));

    // Dropped before its answer came (the data it was about were closed).
    bool dropped = true;
    latest.post<int>(
        &receiver, QString(), [] { return 3; }, [&](quint64, int) { dropped = false; },
        QStringLiteral("Reading"));
    latest.drop();
    EXPECT_TRUE(latest.waitingText().isEmpty());
    ASSERT_EQ(FileJobs::waitForAll(60'000), 0);
    bool later = false;
    FileJobs::post(
        &receiver, QString(), [] {}, [&] { later = true; });
    processUntil([&] { return later; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(dropped);
}
