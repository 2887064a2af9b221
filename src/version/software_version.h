#pragma once

// What a build of the programs calls itself: data-file headers and the about boxes name it.

#include <QString>

namespace Spectrometer {

// The date of the source revision as yyyymmdd, taken from git at configure time.
QString softwareVersion();
// 40 hex digits; all zeros outside a git checkout.
QString softwareRevision();
// When this library was compiled, "yyyy-MM-dd hh:mm:ss".
QString softwareBuildTime();

} // namespace Spectrometer
