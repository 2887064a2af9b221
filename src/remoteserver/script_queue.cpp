#include "remoteserver/script_queue.h"

#include <algorithm>
#include <utility>

namespace Spectrometer {

ScriptQueue::ScriptQueue(std::function<qint64()> nowMs) : m_nowMs(std::move(nowMs)) {}

bool ScriptQueue::submit(QObject *session, const QByteArray &script, const QVariant &requestId)
{
    int ofSession = m_running.instrumentId >= 0 && m_running.session == session;
    for (const Job &job : m_waiting) {
        ofSession += job.session == session ? 1 : 0;
    }
    const bool idle = m_running.instrumentId < 0 && m_waiting.isEmpty();
    if (!idle && (ofSession >= kMaxPerSession || m_waiting.size() >= kMaxWaiting)) {
        return false;
    }
    m_waiting.append({session, script, requestId, -1});
    return true;
}

std::optional<ScriptQueue::Job> ScriptQueue::takeNext()
{
    while (m_running.instrumentId < 0 && !m_waiting.isEmpty()) {
        Job job = m_waiting.takeFirst();
        if (job.session) {
            return job;
        }
    }
    return std::nullopt;
}

void ScriptQueue::run(Job job)
{
    m_running = std::move(job);
    m_runningSinceMs = m_nowMs();
}

std::optional<ScriptQueue::Job> ScriptQueue::finish(int instrumentId)
{
    if (m_running.instrumentId < 0 || instrumentId != m_running.instrumentId) {
        return std::nullopt;
    }
    return std::exchange(m_running, Job());
}

void ScriptQueue::forgetClosed()
{
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const Job &job) { return !job.session; }),
                    m_waiting.end());
}

qint64 ScriptQueue::msUntilGiveUp() const
{
    if (m_running.instrumentId < 0) {
        return -1;
    }
    return std::max<qint64>(0, m_runningSinceMs + kAnswerTimeoutMs - m_nowMs());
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
    return [pending = m_reloadPending] { pending->store(false); };
}

} // namespace Spectrometer
