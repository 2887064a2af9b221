#pragma once

// The safety net of slots and event handlers: no exception may leave a slot or the event loop,
// so whatever a step throws is logged and dropped, and the caller learns that the step failed.

#include "toval/logger.h"

#include <QString>

namespace Toval {

// The text of the exception being handled: the message of a Toval::TextError, what() of any
// other std::exception, "unknown exception" for anything else. Call only inside a catch handler.
QString caughtExceptionText();

// Runs step; an exception it throws is logged at level 3 as "Unexpected error in <what>: <text>"
// and dropped. False when one was caught.
template <typename Step> bool runSafely(Log::Logger &logger, const char *what, Step &&step)
{
    try {
        step();
        return true;
    } catch (...) {
        logger.log(Log::Level::Error, QStringLiteral("Unexpected error in %1: %2")
                                          .arg(QLatin1String(what), caughtExceptionText()));
    }
    return false;
}

} // namespace Toval
