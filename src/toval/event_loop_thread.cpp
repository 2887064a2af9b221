/*
 * Ends a thread in stages around quitAndWait, which asks the loop to quit and waits for a limited
 * time. The destructor adds a second wait and then aborts, while stopThread gives up after the
 * first and leaks the object.
 */
#include "toval/event_loop_thread.h"

#include "toval/logger.h"

#include <QEventLoop>

#include <algorithm>
#include <cstdlib>

namespace Toval {

EventLoopThread::~EventLoopThread()
{
    // A thread that has finished or was never started passes at once, since wait() returns true
    // for it.
    if (quitAndWait(m_destroyStopMs)) {
        return;
    }
    Log::rootLogger()->log(Log::Level::Error,
                           QStringLiteral("Waiting up to %1 s more for the thread to stop")
                               .arg(m_destroyGraceMs / 1000.0));
    if (wait(static_cast<unsigned long>(std::max(0, m_destroyGraceMs)))) {
        Log::rootLogger()->log(Log::Level::Notice, QStringLiteral("The thread has stopped"));
        return;
    }
    Log::rootLogger()->log(Log::Level::Critical,
                           QStringLiteral("A thread did not stop: the program ends"));
    std::abort();
}

void EventLoopThread::setDestroyTimeouts(int stopTimeoutMs, int graceMs)
{
    m_destroyStopMs = stopTimeoutMs;
    m_destroyGraceMs = graceMs;
}

bool EventLoopThread::quitAndWait(int timeoutMs)
{
    quit();
    // Clamped because a negative timeout would turn into a huge unsigned wait; at 0 the thread's
    // state is merely checked.
    if (wait(static_cast<unsigned long>(std::max(0, timeoutMs)))) {
        return true;
    }
    Log::rootLogger()->log(Log::Level::Error, QStringLiteral("Failed to kill a thread"));
    return false;
}

void EventLoopThread::run()
{
    QEventLoop loop;
    loop.exec();
    loop.processEvents(QEventLoop::AllEvents);
}

bool stopThread(std::unique_ptr<EventLoopThread> thread, int timeoutMs)
{
    if (!thread) {
        return true;
    }
    if (!thread->quitAndWait(timeoutMs)) {
        // Deleting it would abort the program; a leaked thread only costs its memory.
        static_cast<void>(thread.release());
        return false;
    }
    // The thread has ended, so its deletion on return does not block.
    return true;
}

} // namespace Toval

#include "moc_event_loop_thread.cpp"
