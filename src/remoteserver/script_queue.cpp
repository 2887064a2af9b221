/*
 * Keeps scripts in two lists, waiting and running, and decides which may start, without starting
 * any itself. A job enters through submit, leaves the waiting list through takeNext, gets its
 * instrument id from the caller, is passed to run, and is removed by finish when it is answered or
 * given up. Reloads are rationed apart from the scripts, by a flag and the time of the last one.
 */
#include "remoteserver/script_queue.h"

#include <algorithm>
#include <utility>

namespace Spectrometer {

ScriptQueue::ScriptQueue(std::function<qint64()> nowMs) : m_nowMs(std::move(nowMs)) {}

bool ScriptQueue::submit(QObject *session, const QByteArray &script, const QVariant &requestId)
{
    int ofSession = 0;
    for (const Job &job : m_running) {
        ofSession += job.session == session ? 1 : 0;
    }
    for (const Job &job : m_waiting) {
        ofSession += job.session == session ? 1 : 0;
    }
    // The total bound applies only to a session that already has a job: with four waiting, such a
    // session is refused, while a newcomer is still taken as the fifth.
    if (ofSession > 0 && (ofSession >= kMaxPerSession || m_waiting.size() >= kMaxWaiting)) {
        return false;
    }
    m_waiting.append({session, script, requestId, -1, 0});
    return true;
}

std::optional<ScriptQueue::Job> ScriptQueue::takeNext()
{
    for (int i = 0; i < m_waiting.size();) {
        if (!m_waiting[i].session) {
            // The index stays, because the next job moves into this place.
            m_waiting.removeAt(i);
            continue;
        }
        const QObject *session = m_waiting[i].session.data();
        const bool runs = std::any_of(m_running.begin(), m_running.end(),
                                      [session](const Job &job) { return job.session == session; });
        // A job whose session is busy is passed over but keeps its place for a later call.
        if (!runs) {
            return m_waiting.takeAt(i);
        }
        ++i;
    }
    return std::nullopt;
}

void ScriptQueue::run(Job job)
{
    job.startedMs = m_nowMs();
    m_running.append(std::move(job));
}

std::optional<ScriptQueue::Job> ScriptQueue::finish(int instrumentId)
{
    for (int i = 0; i < m_running.size(); ++i) {
        // Negative ids never match, as -1 marks a job without an id.
        if (instrumentId >= 0 && m_running[i].instrumentId == instrumentId) {
            return m_running.takeAt(i);
        }
    }
    return std::nullopt;
}

void ScriptQueue::forgetClosed()
{
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const Job &job) { return !job.session; }),
                    m_waiting.end());
}

int ScriptQueue::runningId() const
{
    return m_running.isEmpty() ? -1 : m_running.first().instrumentId;
}

qint64 ScriptQueue::msUntilGiveUp() const
{
    if (m_running.isEmpty()) {
        return -1;
    }
    qint64 first = m_running.first().startedMs;
    for (const Job &job : m_running) {
        first = std::min(first, job.startedMs);
    }
    // A job started at 1000 and asked about at 20000 leaves 41000 ms; an overdue one gives 0,
    // keeping -1 for an empty list.
    return std::max<qint64>(0, first + kAnswerTimeoutMs - m_nowMs());
}

int ScriptQueue::overdueId() const
{
    const qint64 now = m_nowMs();
    for (const Job &job : m_running) {
        if (job.startedMs + kAnswerTimeoutMs <= now) {
            // The job stays in the list, so the caller must finish it before asking again or it
            // gets the same id.
            return job.instrumentId;
        }
    }
    return -1;
}

bool ScriptQueue::takeReload()
{
    const qint64 now = m_nowMs();
    if (m_reloadPending->load() ||
        (m_lastReloadMs >= 0 && now - m_lastReloadMs < kMinReloadIntervalMs)) {
        return false;
    }
    m_reloadPending->store(true);
    m_lastReloadMs = now;
    return true;
}

std::function<void()> ScriptQueue::reloadDone() const
{
    // The closure shares ownership of the flag rather than holding the queue, so it can still run
    // after the queue is gone.
    return [pending = m_reloadPending] { pending->store(false); };
}

} // namespace Spectrometer
