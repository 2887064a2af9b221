/*
 * Queued references are dropped one at a time by a thread that starts with the first release().
 * One mutex guards the queue and both flags.
 */
#include "data/store/release_worker.h"

#include <utility>

ReleaseWorker::~ReleaseWorker()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void ReleaseWorker::release(std::shared_ptr<void> last)
{
    if (!last) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(last));
        if (!m_thread.joinable()) {
            m_thread = std::thread([this] { run(); });
        }
    }
    m_wake.notify_one();
}

void ReleaseWorker::waitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

void ReleaseWorker::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Stopping alone does not end the loop; the queue is emptied first.
        m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) {
            // Stopping, and nothing is left to free.
            return;
        }
        std::shared_ptr<void> next = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        // Freed without the lock, so release() need not wait for a long destruction; m_busy keeps
        // waitIdle() waiting meanwhile.
        next.reset();
        lock.lock();
        m_busy = false;
        if (m_queue.empty()) {
            m_idle.notify_all();
        }
    }
}
