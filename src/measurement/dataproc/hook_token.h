#pragma once

// The guard of records handed to data-processing hooks, shared by both script hosts.

#include <memory>

namespace Spectrometer {

// Every handle made for one hook call shares one token; the host closes it when the hook
// returns. A handle that a script keeps past its hook still reads its record but can never change
// it, because the record may have been emitted by then.
struct HookToken
{
    bool open = true;
};

using HookTokenPointer = std::shared_ptr<HookToken>;

inline bool isWritable(const HookTokenPointer &token)
{
    return token && token->open;
}

// The Lua error of a change through a closed handle.
inline constexpr char kRecordClosedMessage[] =
    "record can not be changed after its hook has returned";

} // namespace Spectrometer
