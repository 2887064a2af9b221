#pragma once

// The helper process that runs the code of one remote client of an Orvo driver (ClientScripts):
// a Lua state of its own with the script API, whose instrument operations, and the setup's
// globals and functions it lacks, it asks of the driver. Nothing the code does (a C call that
// never returns, memory without end) can hold the driver: the driver waits for it only as long as
// it says, and ends it at once when it overruns. Started with the channel as descriptor 3 and the
// driver's process number as its argument; it ends when the channel closes or the driver ends.

#include <functional>

struct lua_State;

namespace Spectrometer {

// The helper's main. extraFunctions, when set, adds functions to the state's globals in
// protected mode once it is made (for tests: C functions that never return).
int clientScriptHelperMain(int argc, char *argv[],
                           const std::function<void(lua_State *)> &extraFunctions);

} // namespace Spectrometer
