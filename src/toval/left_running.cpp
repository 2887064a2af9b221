#include "toval/left_running.h"

#include "toval/file_jobs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace Toval {

namespace {

struct Left
{
    QPointer<QThread> thread;
    LeftRunning::Loss loss = LeftRunning::Loss::Nothing;
    QString what;
};

// Used by the thread that leaves and reads (the GUI's) only.
QList<Left> &threadsLeft()
{
    static QList<Left> left;
    return left;
}

void dropEnded()
{
    QList<Left> &left = threadsLeft();
    left.erase(std::remove_if(left.begin(), left.end(),
                              [](const Left &entry) {
                                  return entry.thread.isNull() || entry.thread->wait(0);
                              }),
               left.end());
}

struct Held
{
    LeftRunning::Loss loss = LeftRunning::Loss::Nothing;
    QString what;
};

// The work held, from any thread. Never destroyed: a token may outlive every static object.
struct HeldWork
{
    std::mutex mutex;
    // Guarded by mutex.
    std::map<quint64, Held> held;
    quint64 count = 0;
};

HeldWork &heldWork()
{
    static auto *work = new HeldWork;
    return *work;
}

// The threads left and the work held, as one list.
QList<Left> allLeft()
{
    dropEnded();
    QList<Left> all = threadsLeft();
    HeldWork &work = heldWork();
    const std::lock_guard<std::mutex> lock(work.mutex);
    for (const auto &entry : work.held) {
        all.append({nullptr, entry.second.loss, entry.second.what});
    }
    return all;
}

} // namespace

void LeftRunning::leave(QThread *thread, Loss loss, const QString &what)
{
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    if (thread->wait(0)) {
        delete thread;
        return;
    }
    threadsLeft().append({thread, loss, what});
}

std::shared_ptr<void> LeftRunning::hold(Loss loss, const QString &what)
{
    HeldWork &work = heldWork();
    quint64 number = 0;
    {
        const std::lock_guard<std::mutex> lock(work.mutex);
        number = ++work.count;
        work.held.emplace(number, Held{loss, what});
    }
    return std::shared_ptr<void>(nullptr, [number](void *) {
        HeldWork &shared = heldWork();
        const std::lock_guard<std::mutex> lock(shared.mutex);
        shared.held.erase(number);
    });
}

QList<LeftRunning::Entry> LeftRunning::running()
{
    QList<Entry> entries;
    for (const Left &left : allLeft()) {
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const Entry &entry) {
            return entry.what == left.what && entry.loss == left.loss;
        });
        if (same != entries.end()) {
            ++same->count;
        } else {
            entries.append({left.what, left.loss, 1});
        }
    }
    // A file job may hold the write of a layout or a comment: what it would have written may be
    // lost. One that only reads (a package, a look into a folder) loses nothing.
    const int reads = FileJobs::pendingReads();
    const int writes = FileJobs::pending() - reads;
    if (writes > 0) {
        entries.append({QStringLiteral("%1 file operation(s) had not ended, their disk did not "
                                       "answer: layouts or comments written then may be lost")
                            .arg(writes),
                        Loss::Writes, writes});
    }
    if (reads > 0) {
        entries.append(
            {QStringLiteral("%1 file read(s) had not ended, their disk did not answer").arg(reads),
             Loss::Nothing, reads});
    }
    return entries;
}

int LeftRunning::threadsRunning(Loss loss)
{
    const QList<Left> all = allLeft();
    return int(std::count_if(all.begin(), all.end(),
                             [loss](const Left &entry) { return entry.loss == loss; }));
}

} // namespace Toval
