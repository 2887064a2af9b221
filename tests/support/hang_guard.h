#pragma once

// Lets the calls a FaultDisk holds go, should the code under test wait for them after all: the
// test then fails on hadToRelease() instead of hanging. The limit is no bound on the code's
// speed: a code that never waits for the disk passes however loaded the machine is.
//
//     TestSupport::HangGuard guard(disk);
//     ... the window goes on and closes while the disk holds a call ...
//     EXPECT_FALSE(guard.hadToRelease()) << "the window waited for the disk";

#include "support/fault_disk.h"
#include "support/sanitized_build.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TestSupport {

class HangGuard
{
public:
    explicit HangGuard(FaultDisk &disk, std::chrono::seconds limit = std::chrono::minutes(2))
        : m_thread([this, &disk, limit] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (!m_changed.wait_for(lock, limit * kTimeScale, [this] { return m_done; })) {
                  m_released = true;
                  disk.release();
              }
          })
    {
    }
    ~HangGuard()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    HangGuard(const HangGuard &) = delete;
    HangGuard &operator=(const HangGuard &) = delete;

    [[nodiscard]] bool hadToRelease()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_released;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Guarded by m_mutex.
    bool m_done = false;
    bool m_released = false;
    std::thread m_thread;
};

} // namespace TestSupport
