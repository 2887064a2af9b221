// The helper of clients' code with two C functions of the kind no budget inside the state can
// end: one that never returns, and one that allocates outside Lua's allocator without end.

#include "measurement/orvodaq/client_script_runner.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

extern "C" {
#include <lua.h>
}

namespace {

int neverReturns(lua_State *)
{
    for (;;) {
        const timespec pause{1, 0};
        ::nanosleep(&pause, nullptr);
    }
}

int allocatesForever(lua_State *)
{
    for (;;) {
        // A megabyte every 10 ms, touched, never freed; past the process's bound the
        // allocation fails and the loop goes on.
        if (void *block = std::malloc(1 << 20)) {
            std::memset(block, 1, 1 << 20);
        }
        const timespec pause{0, 10000000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    return Spectrometer::clientScriptHelperMain(argc, argv, [](lua_State *L) {
        lua_pushcfunction(L, &neverReturns);
        lua_setglobal(L, "never_returns");
        lua_pushcfunction(L, &allocatesForever);
        lua_setglobal(L, "allocates_forever");
    });
}
