#pragma once

// Scripts from remote clients on their way to the instrument: one of each session runs at a time
// (each client's code runs in an interpreter of its own, so one client's long script holds no
// other's), the rest wait in order within a bound per session and one for all; reloads of the
// measurement script are rationed. Calls no instrument and answers no client: the server starts the
// jobs it takes and reports the answers. The time comes from the clock it is given.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace Spectrometer {

class ScriptQueue final
{
public:
    // A session may have one script waiting behind its running one (kMaxPerSession running and
    // waiting); all sessions together kMaxWaiting waiting.
    static constexpr int kMaxPerSession = 2;
    static constexpr int kMaxWaiting = 4;
    // A script the instrument has not answered by then is given up, so the queue moves on.
    static constexpr qint64 kAnswerTimeoutMs = 60000;
    // Reloads of the measurement script: one waiting for the instrument at a time, and at most
    // one per this period, for all sessions together.
    static constexpr qint64 kMinReloadIntervalMs = 1000;

    struct Job
    {
        // The client's session; a waiting job whose session has closed never runs.
        QPointer<QObject> session;
        QByteArray script;
        QVariant requestId; // null: no answer
        int instrumentId = -1;
        qint64 startedMs = 0; // when it began to run
    };

    // `nowMs`: milliseconds on a monotonic clock.
    explicit ScriptQueue(std::function<qint64()> nowMs);

    // False (nothing queued) when the session or the queue has no room; a session with nothing
    // running or waiting is always taken.
    bool submit(QObject *session, const QByteArray &script, const QVariant &requestId);
    // The first waiting job of an open session that has none running, taken off the queue.
    std::optional<Job> takeNext();
    // The job runs on the instrument under its instrumentId from now on.
    void run(Job job);
    // The running job whose id `instrumentId` is; it runs no longer. Nothing otherwise.
    std::optional<Job> finish(int instrumentId);
    // Drops the waiting jobs of closed sessions; one that runs cannot be called back.
    void forgetClosed();

    // The id of the running job that started first; -1 while none runs.
    int runningId() const;
    int running() const { return m_running.size(); }
    // Until the first running job is given up: 0 once one is due, -1 while none runs.
    qint64 msUntilGiveUp() const;
    // The id of a running job that is due to be given up; -1 for none.
    int overdueId() const;
    // Not counting the one that runs.
    int waiting() const { return m_waiting.size(); }

    // True when a reload may be asked for now; it then waits until the call that reloadDone
    // gives has run. False while one waits or within kMinReloadIntervalMs of the last one.
    bool takeReload();
    // Ends the wait of the reload taken last; may run in any thread (the instrument's, queued
    // behind the reload itself).
    std::function<void()> reloadDone() const;

private:
    std::function<qint64()> m_nowMs;
    QList<Job> m_waiting;
    QList<Job> m_running; // in the order they started
    std::shared_ptr<std::atomic<bool>> m_reloadPending = std::make_shared<std::atomic<bool>>(false);
    qint64 m_lastReloadMs = -1; // -1: none yet
};

} // namespace Spectrometer
