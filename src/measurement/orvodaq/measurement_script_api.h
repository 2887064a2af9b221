#pragma once

// The functions a measurement script calls: the tessaro table of API version 2 or the older
// plain globals, installed by MeasurementScript into a fresh Lua state.

struct lua_State;

namespace Spectrometer {

// Registry key of debug.traceback, kept for the host's own protected calls; scripts get no
// debug library.
extern const char kScriptTracebackKey[];

// A lua_CFunction for lua_cpcall with the host (MeasurementScript *) as its light userdata:
// opens the base, math, string and table libraries, sets require, drops dofile and loadfile,
// keeps the traceback handler, installs the API and creates the registry views and threads.
// Remote clients run text in this state, so its finalisers are locked (LuaUtils::lockFinalisers):
// no newproxy, and the views' metatables hidden.
int setupMeasurementScriptState(lua_State *L);

// Pushes the message handler of the host's own calls when the state has one (Lua's message is
// kept, the traceback set aside for LuaUtils::takeTraceback); returns its stack index or 0.
int pushScriptTraceback(lua_State *L);

} // namespace Spectrometer
