#pragma once

// The HTML account of one inversion, written afterwards from the vectors its steps left in a
// trace; the numerics only record them.

#include "spectra/inversion.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Inversion {

// The vectors an inversion's report shows, recorded while the steps run.
struct Trace
{
    // One step of the negative concentration removal: the point taken out and the solution
    // after it.
    struct Removal
    {
        std::size_t removed = 0;
        Vector x;
    };
    Vector vpar;
    Vector first; // the first regularised solution
    std::vector<Removal> removals;
    // The reverse calculation of the final solution; empty when a removal step failed.
    Vector calculated;
    bool reversed = false;
};

// The report of a trace whose first solution succeeded, for the currents as passed in.
std::string reportOf(const Parameters &parameters, const Vector &currents, const Trace &trace);

} // namespace Inversion
