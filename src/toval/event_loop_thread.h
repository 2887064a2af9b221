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
    // How much longer the destructor waits for a thread that did not stop in time.
    static constexpr int kDestroyGraceMs = 60'000;

    using QThread::QThread;

    // Waits as quitAndWait does, then up to the grace time more, saying so in the log. A thread
    // that still runs after that ends the program with a last log line: destroying a running
    // QThread would abort it anyway, and waiting without a limit would hang it. Owners that must
    // not block stop the thread through stopThread instead of deleting it.
    ~EventLoopThread() override;

    // The destructor's two waits; for owners that know their thread's work, and for tests.
    void setDestroyTimeouts(int stopTimeoutMs, int graceMs);

    // Asks the loop to quit and waits at most timeoutMs. False, and logged at level 3, when the
    // thread is still running; the thread must then not be destroyed.
    bool quitAndWait(int timeoutMs = kStopTimeoutMs);

protected:
    void run() override;

private:
    int m_destroyStopMs = kStopTimeoutMs;
    int m_destroyGraceMs = kDestroyGraceMs;
};

// Stops the thread and deletes it. A thread that did not end within timeoutMs is left running
// and deliberately leaked (never deleted); the result is then false.
bool stopThread(std::unique_ptr<EventLoopThread> thread,
                int timeoutMs = EventLoopThread::kStopTimeoutMs);

} // namespace Toval
