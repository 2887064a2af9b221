#pragma once

// Opmode cycles that the tests of the cycle and of the runner both step through.

#include "measurement/runtime/opmode_cycle.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QString>

namespace RuntimeTest {

// Ions and particles for two minutes each, then a one-minute offset.
inline Spectrometer::OpmodeCycle ionsParticlesOffset()
{
    using boost::posix_time::seconds;
    return Spectrometer::OpmodeCycle({{QStringLiteral("ions"), seconds(120), false},
                                      {QStringLiteral("particles"), seconds(120), false},
                                      {QStringLiteral("offset"), seconds(60), true}});
}

} // namespace RuntimeTest
