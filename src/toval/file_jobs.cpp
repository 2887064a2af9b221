#include "toval/file_jobs.h"

#include "toval/background_job.h"

#include <QPointer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace Toval {

namespace {

struct Piece
{
    std::function<void()> work;
    std::function<void()> answer;
    QPointer<QObject> receiver;
};
using PiecePointer = std::shared_ptr<Piece>;

struct Lane
{
    std::deque<PiecePointer> queued;
    bool running = false;
};

// What the lanes share. Never destroyed: a piece that hangs may outlive every static object.
struct Lanes
{
    std::mutex mutex;
    std::condition_variable ended;
    // Guarded by mutex.
    std::map<QString, Lane> lanes;
    int pending = 0;
    quint64 ownLanes = 0;
};

Lanes &lanes()
{
    static auto *shared = new Lanes;
    return *shared;
}

// The pieces a lane's job has run and not yet answered; guarded by mutex.
struct Answers
{
    std::mutex mutex;
    std::deque<PiecePointer> ready;
};

// Runs the lane's pieces until it has none left, handing each to the job's thread to answer.
void drain(const QString &name, Answers &answers, BackgroundJob::Control &control)
{
    Lanes &shared = lanes();
    for (;;) {
        PiecePointer piece;
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            Lane &lane = shared.lanes[name];
            if (lane.queued.empty()) {
                shared.lanes.erase(name);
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
        // The answer is on its way before the piece counts as ended, so that whoever saw every
        // piece end finds every answer among the posted events.
        if (ran) {
            {
                const std::lock_guard<std::mutex> lock(answers.mutex);
                answers.ready.push_back(piece);
            }
            control.progress(0);
        }
        {
            const std::lock_guard<std::mutex> lock(shared.mutex);
            --shared.pending;
        }
        shared.ended.notify_all();
    }
}

void answerReady(Answers &answers)
{
    std::deque<PiecePointer> ready;
    {
        const std::lock_guard<std::mutex> lock(answers.mutex);
        ready.swap(answers.ready);
    }
    for (const PiecePointer &piece : ready) {
        if (piece->receiver && piece->answer) {
            piece->answer();
        }
    }
}

} // namespace

void FileJobs::postPiece(QObject *receiver, const QString &lane, std::function<void()> work,
                         std::function<void()> answer)
{
    auto piece = std::make_shared<Piece>();
    piece->work = std::move(work);
    piece->answer = receiver ? std::move(answer) : std::function<void()>();
    piece->receiver = receiver;
    Lanes &shared = lanes();
    QString name = lane;
    bool start = false;
    {
        const std::lock_guard<std::mutex> lock(shared.mutex);
        if (name.isEmpty()) {
            // No file path begins with a NUL character.
            name = QStringLiteral("%1own %2").arg(QChar(0)).arg(++shared.ownLanes);
        }
        Lane &queue = shared.lanes[name];
        queue.queued.push_back(piece);
        ++shared.pending;
        start = !queue.running;
        queue.running = true;
    }
    if (!start) {
        // The lane's running job takes it after the pieces before it.
        return;
    }
    auto answers = std::make_shared<Answers>();
    // No parent and never waited for: it goes when its lane is empty, and a job whose disk
    // never answers stays until the program ends.
    auto *job = new BackgroundJob(
        [name, answers](BackgroundJob::Control &control) { drain(name, *answers, control); });
    QObject::connect(job, &BackgroundJob::progress, job, [answers] { answerReady(*answers); });
    QObject::connect(job, &BackgroundJob::finished, job, [job, answers] {
        answerReady(*answers);
        job->deleteLater();
    });
    job->start();
}

int FileJobs::pending()
{
    Lanes &shared = lanes();
    const std::lock_guard<std::mutex> lock(shared.mutex);
    return shared.pending;
}

int FileJobs::waitForAll(int timeoutMs)
{
    Lanes &shared = lanes();
    std::unique_lock<std::mutex> lock(shared.mutex);
    shared.ended.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                          [&] { return shared.pending == 0; });
    return shared.pending;
}

} // namespace Toval
