#pragma once

// Scripts from remote clients on their way to the instrument: one runs at a time, the rest wait
// in order within a bound per session and one for all. Calls no instrument and answers no
// client: the server starts the jobs it takes and reports the answers. The time comes from the
// clock it is given.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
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

    struct Job
    {
        // The client's session; a waiting job whose session has closed never runs.
        QPointer<QObject> session;
        QByteArray script;
        QVariant requestId; // null: no answer
        int instrumentId = -1;
    };

    // `nowMs`: milliseconds on a monotonic clock.
    explicit ScriptQueue(std::function<qint64()> nowMs);

    // False (nothing queued) when the session or the queue has no room; an idle queue takes any.
    bool submit(QObject *session, const QByteArray &script, const QVariant &requestId);
    // The first waiting job of an open session, taken off the queue; nothing while one runs.
    std::optional<Job> takeNext();
    // The job runs on the instrument under its instrumentId from now on.
    void run(Job job);
    // The running job when `instrumentId` is its id; it runs no longer. Nothing otherwise.
    std::optional<Job> finish(int instrumentId);
    // Drops the waiting jobs of closed sessions; one that runs cannot be called back.
    void forgetClosed();

    // -1 while none runs.
    int runningId() const { return m_running.instrumentId; }
    // Until the running job is given up: 0 once it is due, -1 while none runs.
    qint64 msUntilGiveUp() const;
    // Not counting the one that runs.
    int waiting() const { return m_waiting.size(); }

private:
    std::function<qint64()> m_nowMs;
    QList<Job> m_waiting;
    Job m_running; // instrumentId -1: none
    qint64 m_runningSinceMs = 0;
};

} // namespace Spectrometer
