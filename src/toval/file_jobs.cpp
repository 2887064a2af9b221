#include "toval/file_jobs.h"

#include <QMetaObject>
#include <QPointer>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace Toval {

namespace {

struct Piece
{
    std::function<void()> work;
    // Called, and let go, on the receiver's thread only.
    std::function<void()> answer;
    QPointer<QObject> receiver;
    // Lives on the receiver's thread until the piece's end has reached it there; null without a
    // receiver.
    QObject *relay = nullptr;
    // Posted with postRead.
    bool readsOnly = false;
};
using PiecePointer = std::shared_ptr<Piece>;

struct Lane
{
    std::deque<PiecePointer> queued;
};

// What the lanes share. Never destroyed: a piece that hangs may outlive every static object, and
// so may the thread of its lane.
struct Lanes
{
    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex.
    std::map<QString, Lane> lanes;
    int pending = 0;
    // Of the pending pieces, those that only read.
    int pendingReads = 0;
    quint64 posted = 0;
    quint64 ownLanes = 0;
    // Each lane's thread, by number, until it is joined; a thread whose lane has run dry is
    // listed in `dry`: it makes no further call into Qt or into a piece, and is joined by the
    // next post or wait.
    std::map<quint64, std::thread> threads;
    std::vector<quint64> dry;
    quint64 threadCount = 0;
};

Lanes &lanes()
{
    static auto *shared = new Lanes;
    return *shared;
}

// Joins the threads whose lanes ran dry. Called without the mutex held.
void joinDryThreads()
{
    Lanes &shared = lanes();
    std::vector<std::thread> done;
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        for (const quint64 number : shared.dry) {
            const auto it = shared.threads.find(number);
            done.push_back(std::move(it->second));
            shared.threads.erase(it);
        }
        shared.dry.clear();
    }
    for (std::thread &thread : done) {
        thread.join();
    }
}

// Hands the piece's end to its receiver's thread: the answer, when the work ran and the receiver
// is still there. The answer's captures go there too.
void sendEnd(const PiecePointer &piece, bool ran)
{
    QObject *relay = piece->relay;
    if (!relay) {
        return;
    }
    QMetaObject::invokeMethod(
        relay,
        [piece, relay, ran] {
            std::function<void()> answer = std::move(piece->answer);
            piece->answer = nullptr;
            if (ran && answer && piece->receiver) {
                answer();
            }
            relay->deleteLater();
        },
        Qt::QueuedConnection);
}

// Runs the lane's pieces until it has none left.
void drain(const QString &name, quint64 number)
{
    // Named for what it does, not after the thread that posted its first piece.
    ::pthread_setname_np(::pthread_self(), "file-job");
    Lanes &shared = lanes();
    for (;;) {
        PiecePointer piece;
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            Lane &lane = shared.lanes[name];
            if (lane.queued.empty()) {
                shared.lanes.erase(name);
                shared.dry.push_back(number);
                shared.ended.notify_all();
                return;
            }
            piece = lane.queued.front();
            lane.queued.pop_front();
        }
        bool ran = true;
        try {
            piece->work();
        } catch (...) {
            // Said by the work where it matters; a piece that threw has no answer to give.
            ran = false;
        }
        // The work's captures go here, on its own thread.
        piece->work = nullptr;
        // The end is on its way before the piece counts as ended, so that whoever saw every
        // piece end finds every answer among the posted events.
        sendEnd(piece, ran);
        const bool readsOnly = piece->readsOnly;
        piece.reset();
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            --shared.pending;
            if (readsOnly) {
                --shared.pendingReads;
            }
        }
        shared.ended.notify_all();
    }
}

} // namespace

void FileJobs::postPiece(QObject *receiver, const QString &lane, std::function<void()> work,
                         std::function<void()> answer, Access access)
{
    joinDryThreads();
    auto piece = std::make_shared<Piece>();
    piece->work = std::move(work);
    piece->readsOnly = access == Access::Reads;
    if (receiver) {
        piece->answer = std::move(answer);
        piece->receiver = receiver;
        piece->relay = new QObject;
        if (piece->relay->thread() != receiver->thread()) {
            piece->relay->moveToThread(receiver->thread());
        }
    }
    Lanes &shared = lanes();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    QString name = lane;
    if (name.isEmpty()) {
        // No file path begins with a NUL character.
        name = QStringLiteral("%1own %2").arg(QChar(0)).arg(++shared.ownLanes);
    }
    ++shared.pending;
    if (access == Access::Reads) {
        ++shared.pendingReads;
    }
    ++shared.posted;
    const bool start = shared.lanes.find(name) == shared.lanes.end();
    shared.lanes[name].queued.push_back(std::move(piece));
    if (start) {
        // The thread takes the lock as its first step, after this post has let it go.
        const quint64 number = ++shared.threadCount;
        shared.threads.emplace(number, std::thread([name, number] { drain(name, number); }));
    }
}

int FileJobs::pending()
{
    Lanes &shared = lanes();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.pending;
}

int FileJobs::pendingReads()
{
    Lanes &shared = lanes();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.pendingReads;
}

quint64 FileJobs::posted()
{
    Lanes &shared = lanes();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.posted;
}

int FileJobs::waitForAll(int timeoutMs)
{
    Lanes &shared = lanes();
    int left = 0;
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.ended.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)), [&] {
            return shared.pending == 0 && shared.dry.size() == shared.threads.size();
        });
        left = shared.pending;
    }
    // A thread that ran dry is gone when this returns, so the program's end after it races no
    // thread of a file job.
    joinDryThreads();
    return left;
}

} // namespace Toval
