#pragma once

// The thread a measurement component lives on: runs an event loop until told to quit, then
// processes the events still pending once, so that work queued just before the stop is done.

#include <QThread>

#include <memory>

namespace Toval {

class EventLoopThread : public QThread
{
    Q_OBJECT

public:
    // How long a stop waits for the loop to end before giving up on the thread.
    static constexpr int kStopTimeoutMs = 10'000;

    using QThread::QThread;

    // Waits as quitAndWait does; a thread that still runs after that is waited for without a
    // limit, because destroying a running QThread aborts the program. Owners that must not block
    // stop the thread through stopThread instead of deleting it.
    ~EventLoopThread() override;

    // Asks the loop to quit and waits at most timeoutMs. False, and logged at level 3, when the
    // thread is still running; the thread must then not be destroyed.
    bool quitAndWait(int timeoutMs = kStopTimeoutMs);

protected:
    void run() override;
};

// Stops the thread and deletes it. A thread that did not end within timeoutMs is left running
// and deliberately leaked (never deleted); the result is then false.
bool stopThread(std::unique_ptr<EventLoopThread> thread,
                int timeoutMs = EventLoopThread::kStopTimeoutMs);

} // namespace Toval
