#pragma once

// Functions shared by the Lua 5.1 script hosts, one header per concern: protected calls and
// boxed C++ objects (lua_protected.h), budgeted runs and script states (lua_budget.h), the
// library functions a budget guards (lua_budgeted_library.h), text-only loading and the script
// libraries (lua_loading.h), and what the hosts give their scripts: the log function, value
// vectors, require and value conversion (lua_library.h).

#include "scripthost/lua_budget.h"
#include "scripthost/lua_budgeted_library.h"
#include "scripthost/lua_library.h"
#include "scripthost/lua_loading.h"
#include "scripthost/lua_protected.h"
