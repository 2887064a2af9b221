#pragma once

// Waits until every file job posted so far (Toval::FileJobs: the windows' disk work off their
// thread) has ended and its answer has been given. A job the test holds on a FaultDisk holds this
// too: let it go first.

#include "toval/file_jobs.h"

#include <QCoreApplication>
#include <QEventLoop>

namespace TestSupport {

// Until every file job posted so far has ended, without running the event loop (their answers
// come with the next events): a file a window writes off its thread is there once this returns.
inline void waitForFileJobs()
{
    while (Toval::FileJobs::waitForAll(1000) > 0) {
    }
}

inline void settleFileJobs()
{
    // Each piece posts its answer before it counts as ended, and each lane's job posts its end
    // after its last piece: an event always follows, so the wait cannot miss the last one.
    while (Toval::FileJobs::pending() > 0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::processEvents();
}

} // namespace TestSupport
