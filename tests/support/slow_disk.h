#pragma once

// A real slow disk for tests: the delayfs pass-through mounted on a folder of its own, every
// write() into it waiting as long as the test says (a network share, a failing stick), or without
// end while frozen; or one that refuses every lock (a share mounted without locks). A FaultDisk,
// so its calls can also be counted and failed. Unmounted, and every waiting write let go, when it
// goes.

#include "support/fault_disk.h"

namespace TestSupport {

class SlowDisk final : public FaultDisk
{
public:
    // Mounted below a temporary folder; isMounted() says whether it worked.
    explicit SlowDisk(int delayMs, Locks locks = Locks::Kept) : FaultDisk(locks)
    {
        setDelayMs(delayMs);
    }
};

} // namespace TestSupport
