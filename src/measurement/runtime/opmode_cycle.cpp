/*
 * Works out which step of a repeating cycle should run at a given time. restart() finds the place
 * from the time of day alone, while advanceTo() walks forward from the current step through
 * nextStep() and falls back on restart() when the clock has gone back. An index of -1 means there
 * is no current step, and then moving on does nothing until restart() finds one.
 */
#include "measurement/runtime/opmode_cycle.h"

#include "toval/errors.h"

#include <utility>

namespace Spectrometer {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using boost::posix_time::time_duration;

bool OpmodeCycleStep::operator==(const OpmodeCycleStep &other) const
{
    return opmode == other.opmode && duration == other.duration && isOffset == other.isOffset;
}

OpmodeCycle::OpmodeCycle(std::vector<OpmodeCycleStep> cycleSteps) : steps(std::move(cycleSteps))
{
    for (const OpmodeCycleStep &step : steps) {
        // A negative step would make the schedule run backwards; an infinite one never ends.
        if (step.duration.is_negative() || step.duration.is_pos_infinity()) {
            throw ConfigurationError(
                QStringLiteral("Invalid duration of measurement cycle step %1.").arg(step.opmode));
        }
        // A step with an unset duration is accepted and adds nothing to the total.
        if (!step.duration.is_not_a_date_time()) {
            total += step.duration;
        }
    }
    if (!steps.empty() && total.ticks() <= 0) {
        throw ConfigurationError(QStringLiteral("Total duration of measurement cycle is zero."));
    }
    valid = total.ticks() != 0;
}

void OpmodeCycle::clearCurrent()
{
    index = -1;
    begin = ptime();
    end = ptime();
    opmode.clear();
    duration = time_duration(0, 0, 0);
    isOffset = false;
}

void OpmodeCycle::loadStep(int stepIndex)
{
    index = stepIndex;
    const OpmodeCycleStep &step = steps[static_cast<std::size_t>(stepIndex)];
    opmode = step.opmode;
    // A step without a duration takes no time.
    duration = step.duration.is_special() ? time_duration(0, 0, 0) : step.duration;
    isOffset = step.isOffset;
}

bool OpmodeCycle::skipsOffsets() const
{
    if (!skipOffsets) {
        return false;
    }
    // With offsets skipped, an offset of 30 s and a measurement of 60 s leave 60 s, so skipping
    // applies; a cycle of offset steps alone leaves 0 and runs them after all.
    time_duration left(0, 0, 0);
    for (const OpmodeCycleStep &step : steps) {
        if (!step.isOffset && !step.duration.is_special()) {
            left += step.duration;
        }
    }
    return left >= seconds(1);
}

void OpmodeCycle::restart(ptime t)
{
    if (total.is_special() || total.total_seconds() == 0 || steps.empty() || t.is_special()) {
        clearCurrent();
        return;
    }
    // For steps of 60 s and 30 s at 250 s after midnight, 250 / 90 gives 2 full periods, so the
    // search begins at 180 s. The first step ends at 240 s, which has passed, and the second, from
    // 240 s to 270 s, becomes current.
    const std::int64_t periodSeconds = total.total_seconds();
    const ptime midnight(t.date());
    const std::int64_t secondOfDay = (t - midnight).total_seconds();
    const std::int64_t periods = secondOfDay / periodSeconds;

    begin = midnight + seconds(static_cast<long>(periods * periodSeconds));
    loadStep(0);
    end = begin + duration;
    while (end < t) {
        begin = end;
        loadStep((index + 1) % static_cast<int>(steps.size()));
        end = begin + duration;
    }
}

bool OpmodeCycle::advanceTo(ptime now, time_duration margin)
{
    if (index == -1 || now.is_special()) {
        return false;
    }
    bool changed = false;
    // The clock went back before the current step, so the place is found anew; only a different
    // opmode name counts as a change here.
    if (now < begin) {
        const QString previous = opmode;
        restart(now);
        changed = opmode != previous;
        if (index == -1) {
            return changed;
        }
    }
    const bool skipping = skipsOffsets();
    while (true) {
        const bool stillRunning = !(end < now);
        // With a margin of 10 s, a 60 s step with 5 s left is passed over. A step no longer than
        // the margin is exempt, as it could never have enough left.
        const bool enoughLeft = margin >= duration || !(end < now + margin);
        const bool skipped = skipping && isOffset;
        if (stillRunning && enoughLeft && !skipped) {
            break;
        }
        nextStep();
        changed = true;
    }
    return changed;
}

void OpmodeCycle::nextStep()
{
    if (index == -1 || steps.empty()) {
        return;
    }
    begin = end;
    const bool skipping = skipsOffsets();
    const int count = static_cast<int>(steps.size());
    // Ends because skipsOffsets() is true only when some step is not an offset.
    do {
        loadStep((index + 1) % count);
    } while (skipping && isOffset);
    end = begin + duration;
}

} // namespace Spectrometer
