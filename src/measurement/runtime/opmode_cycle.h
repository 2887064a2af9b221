#pragma once

// The configured opmode cycle: a list of steps anchored to UTC midnight, and the opmode status
// that the runner and the instruments publish.

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QMetaType>
#include <QString>

#include <vector>

namespace Spectrometer {

// The opmode being measured, as published to the windows and the remote server.
struct OpmodeStatus
{
    QString opmode; // empty when none runs
    boost::posix_time::ptime begin;
    boost::posix_time::ptime end; // not_a_date_time for an indefinite single opmode
    bool forced = false;          // single opmode or forced offset, not the configured cycle
    bool offsetDisabled = false;
};

// One step of a configured cycle.
struct OpmodeCycleStep
{
    QString opmode;
    boost::posix_time::time_duration duration;
    bool isOffset = false;

    bool operator==(const OpmodeCycleStep &other) const;
    bool operator!=(const OpmodeCycleStep &other) const { return !(*this == other); }
};

// The schedule of a cycle: periods start at UTC midnight and follow each other without gaps, so a
// setup switches at the same times of day whenever it is started.
class OpmodeCycle
{
public:
    OpmodeCycle() = default;
    // Spectrometer::ConfigurationError for a step whose duration is negative or infinite, and for
    // a non-empty list whose total is zero. An empty list gives a cycle that is not valid.
    explicit OpmodeCycle(std::vector<OpmodeCycleStep> steps);

    // Places the schedule at t without regard to skipped offsets or margin.
    void restart(boost::posix_time::ptime t);
    // Moves forward to the step that should run at now; true when the current opmode changed.
    bool advanceTo(boost::posix_time::ptime now, boost::posix_time::time_duration margin);
    // Makes the following step current; skipped offset steps take no time.
    void nextStep();

    bool valid = false;
    bool skipOffsets = false;
    std::vector<OpmodeCycleStep> steps;

    // The current step; index -1 when there is none.
    int index = -1;
    boost::posix_time::ptime begin;
    boost::posix_time::ptime end;
    QString opmode;
    boost::posix_time::time_duration duration{0, 0, 0};
    bool isOffset = false;

    boost::posix_time::time_duration total{0, 0, 0};

private:
    void clearCurrent();
    void loadStep(int stepIndex);
    // Offset steps are skipped only when the steps left over still take time; otherwise moving on
    // could never reach a step to stop at.
    bool skipsOffsets() const;
};

} // namespace Spectrometer

Q_DECLARE_METATYPE(Spectrometer::OpmodeStatus)
