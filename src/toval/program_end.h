#pragma once

// How every program of the system ends, the measurement program, the viewer and each test
// program alike: after the program's own bounded waits (the stop of a measurement) it waits, for
// a bounded time, for the file jobs, then reads what was left running (LeftRunning). While
// anything still runs, the process ends at once, without tearing down: that work may yet log or
// write into objects a teardown destroys.

#include "toval/file_jobs.h"
#include "toval/logger.h"

namespace Toval {

class ProgramEnd final
{
public:
    // The status when lines were given up on, or work that writes was left running.
    static constexpr int kLost = 1;

    struct Decision
    {
        int status = 0;
        // False while anything left running still runs.
        bool tearDown = true;
    };

    ProgramEnd() = delete;

    // Waits for the file jobs (fileJobWaitMs at most), then decides how the program ends after
    // `linesLost` were given up on, and logs it: "Program finished", with what was lost and
    // what still runs after a semicolon (level 3 when something may be lost, else 5).
    [[nodiscard]] static Decision decide(qint64 linesLost, Log::Logger &logger,
                                         int fileJobWaitMs = FileJobs::kProgramEndWaitMs);

    // Ends the program as decided, with the larger of `status` (a test program's result) and the
    // decided one: returns it when the process may tear down; else flushes the standard output
    // and error and ends the process at once.
    static int finish(const Decision &decision, int status = 0);

    // decide, then finish: the last statement of a main.
    static int run(int status, qint64 linesLost, Log::Logger &logger,
                   int fileJobWaitMs = FileJobs::kProgramEndWaitMs)
    {
        return finish(decide(linesLost, logger, fileJobWaitMs), status);
    }
};

} // namespace Toval
