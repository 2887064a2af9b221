#include "toval/event_loop_thread.h"

#include "toval/logger.h"

#include <QEventLoop>

#include <algorithm>

namespace Toval {

EventLoopThread::~EventLoopThread()
{
    if (!quitAndWait()) {
        wait();
    }
}

bool EventLoopThread::quitAndWait(int timeoutMs)
{
    quit();
    if (wait(static_cast<unsigned long>(std::max(0, timeoutMs)))) {
        return true;
    }
    Log::rootLogger()->log(3, QStringLiteral("Failed to kill a thread"));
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
    return true;
}

} // namespace Toval
