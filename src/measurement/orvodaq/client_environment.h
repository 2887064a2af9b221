#pragma once

// What a remote client's scripts see of the measurement script's Lua state. Each client has an
// environment of its own: names it sets are its own, and everything shared (the globals, tessaro,
// the library tables, the package's modules, the tables reachable from them) it reads through
// views of its own, where what it writes stays too. Only the hooks the host calls are written
// through. Its code keeps that environment wherever it runs: in the thread of its chunk, whose
// globals are its environment, and in the host's own threads, where its hooks run.

#include <QByteArray>

#include <vector>

struct lua_State;

namespace Spectrometer {

// In protected mode, once the libraries and the script API are installed and before any script
// runs: remembers the shared globals, tessaro (when there is one), the library functions that
// reach environments and metatables, and the hook names a client writes through: fields of
// tessaro, or globals of the older interface.
void installClientEnvironments(lua_State *L, const std::vector<const char *> &hookFields,
                               const std::vector<const char *> &hookGlobals);

// In protected mode: pushes the environment of the client with this key, made on first use.
void pushClientEnvironment(lua_State *L, const QByteArray &client);

// In protected mode: the client's environment, its views and the tables it owns are forgotten;
// what only they held is garbage from now on.
void forgetClientEnvironment(lua_State *L, const QByteArray &client);

} // namespace Spectrometer
