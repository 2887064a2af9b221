#pragma once

// The bounds a helper process runs under, set before it runs any code of a client, so that a
// helper whose code has been subverted reaches no more of the station than its channel.
//
// The launcher sets what every helper inherits from it and cannot undo: no new privileges, no
// core files, a bound of open files, of address space, of tasks and of processor time, a scheduling
// priority ten steps below its host's and the first place in the kernel's choice of what to end
// when memory runs out. Each helper then installs a system-call filter after its exec (an exec
// needs what the filter forbids): a helper starts no program and no process, opens no socket and no
// file for writing, traces and signals no other process and changes none of its bounds.

#include <QString>

#include <sys/resource.h>
#include <sys/types.h>

namespace HelperProcess::Confinement {

inline constexpr rlim_t kOpenFiles = 64;
// A hard bound of a helper's memory beside its Lua state's own ceiling: a C call that allocates
// outside Lua's allocator meets it too. Not in the sanitizers' builds.
inline constexpr rlim_t kAddressSpace = rlim_t(1) << 30;
// A backstop against a helper busy without end outside its budgets: a day of processor time.
inline constexpr rlim_t kProcessorSeconds = 24 * 3600;
// Tasks (processes and threads) of the user beyond those the system runs when the launcher
// starts; fork is the filter's to refuse, this bounds threads.
inline constexpr rlim_t kTaskMargin = 1024;
inline constexpr int kNiceBelowHost = 10;
inline constexpr int kOomScoreAdjustment = 1000;

// In the launcher, before it starts any helper; host is the process that started it.
void confineLauncher(pid_t host);

// In a helper, before any client code: no new privileges and the system-call filter. False with
// *error set when the filter could not be installed (a helper then must not run).
bool installHelperFilter(QString *error);

} // namespace HelperProcess::Confinement
