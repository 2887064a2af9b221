/*
 * Turns lost lines and work still running into an exit status and a choice between returning to
 * main and ending on the spot. decide() joins the reasons into one log line, and finish() acts on
 * its result.
 */
#include "toval/program_end.h"

#include "toval/left_running.h"
#include "toval/time_text.h"

#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Toval {

ProgramEnd::Decision ProgramEnd::decide(qint64 linesLost, Log::Logger &logger, int fileJobWaitMs)
{
    // Waiting comes first, so that file jobs that end in time are not counted as left running.
    FileJobs::waitForAll(fileJobWaitMs);
    const QList<LeftRunning::Entry> running = LeftRunning::running();
    QStringList why;
    bool lost = linesLost > 0;
    if (linesLost > 0) {
        why << QStringLiteral("%1 %2 not written")
                   .arg(countText(linesLost, QStringLiteral("line or record"),
                                  QStringLiteral("lines and records")))
                   .arg(linesLost == 1 ? QStringLiteral("was") : QStringLiteral("were"));
    }
    for (const LeftRunning::Entry &entry : running) {
        why << entry.what;
        lost = lost || entry.loss == LeftRunning::Loss::Writes;
    }
    if (why.isEmpty()) {
        logger.log(Log::Level::Notice, QStringLiteral("Program finished"));
        return {};
    }
    logger.log(lost ? Log::Level::Error : Log::Level::Notice,
               QStringLiteral("Program finished; %1").arg(why.join(QStringLiteral("; "))));
    // Loss and running work are separate: an entry whose loss is not Writes gives status 0, yet
    // still forbids the teardown.
    return {lost ? kLost : 0, running.isEmpty()};
}

int ProgramEnd::finish(const Decision &decision, int status)
{
    const int result = std::max(status, decision.status);
    if (!decision.tearDown) {
        // _Exit does not flush the stdio buffers.
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(result);
    }
    return result;
}

} // namespace Toval
