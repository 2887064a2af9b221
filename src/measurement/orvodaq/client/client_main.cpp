// tessaro-script-client: runs the code of one remote client of an Orvo driver in a Lua state of
// its own, in a process of its own (ClientScripts starts it).

#include "measurement/orvodaq/client_script_runner.h"

int main(int argc, char *argv[])
{
    return Spectrometer::clientScriptHelperMain(argc, argv, {});
}
