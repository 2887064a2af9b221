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

// Until every file job has ended and been answered, also those an answer posts in turn.
inline void settleFileJobs()
{
    // Each piece posts its answer before it counts as ended, so once none is left every answer
    // is among the posted events; a piece without a receiver posts nothing, so the wait is for
    // the count. An answer given may post a piece of its own, which may end before the count is
    // looked at again: the wait is over only when giving the answers posted nothing new.
    quint64 before = 0;
    do {
        before = Toval::FileJobs::posted();
        while (Toval::FileJobs::waitForAll(10) > 0) {
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    } while (Toval::FileJobs::posted() != before || Toval::FileJobs::pending() > 0);
}

} // namespace TestSupport
