#pragma once

// Copies of Lua values between states, as QVariants that a message carries: nil, booleans,
// numbers, strings (bytes as they are), tables (shared and cyclic ones kept so), functions as
// numbers their host hands out. A copy reads the tables raw (no metamethod of the script runs)
// and has bounds: values, depth and string bytes.

#include <QString>
#include <QVariant>

#include <functional>

struct lua_State;

namespace LuaUtils {

struct CopyLimits
{
    int maxValues = 100000;
    int maxDepth = 64;
    qint64 maxStringBytes = qint64(16) << 20;
};

// In protected mode: the value at index as a copy; a function becomes what functionRef returns
// for it (called with the function on the stack top; a negative number copies it as nil), a
// userdata or a thread its type's name.
// Raises a Lua error "value too large to copy (...)" past the limits.
QVariant copyValue(lua_State *L, int index, const std::function<qint64(lua_State *)> &functionRef,
                   const CopyLimits &limits = {});

// In protected mode: pushes the value a copy stands for; a function reference is pushed by
// pushFunction(L, ref). Raises a Lua error for a copy of no known form, or deeper than the limit.
void pushCopy(lua_State *L, const QVariant &copy,
              const std::function<void(lua_State *, qint64)> &pushFunction,
              const CopyLimits &limits = {});

} // namespace LuaUtils
