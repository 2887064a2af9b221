#pragma once

// Frees large data on a thread of its own, so that dropping a month of records costs the GUI
// thread nothing.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class ReleaseWorker
{
public:
    ReleaseWorker() = default;
    // Waits until everything handed over is freed.
    ~ReleaseWorker();
    ReleaseWorker(const ReleaseWorker &) = delete;
    ReleaseWorker &operator=(const ReleaseWorker &) = delete;

    // Takes a reference and drops it on the worker thread. Whatever it holds must be reached
    // through no other thread's pointer that is used again; other owners may keep it alive, in
    // which case the last of them frees it.
    void release(std::shared_ptr<void> last);
    // Until everything handed over so far is dropped.
    void waitIdle();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::shared_ptr<void>> m_queue;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};
