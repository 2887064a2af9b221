#include "toval/lua_utils.h"
