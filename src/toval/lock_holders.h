#pragma once

// Who holds an flock() on a file, as the kernel tells it in /proc, and whether such a process
// could write a file or folder. flock() needs no write permission, so a lock can be held by an
// account that may only read; callers decide what such a holder may keep from them.

#include <QString>
#include <QtGlobal>

#include <cstdint>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace Toval {

// Tries of a lock whose file is replaced or removed between its open and its lock (another writer
// is busy with it) before the lock gives up.
constexpr int kLockTries = 3;

// A process holding an flock on a file, and the ids it accesses files with.
struct LockHolder
{
    // -1 when the lock list cannot name it (a process of another pid namespace).
    qint64 pid = -1;
    // False when the process the list names has ended: the lock lives on in a descriptor a
    // process it started inherited, and who that is cannot be told from the list.
    bool alive = true;
    // The ids and capabilities below were read from /proc/<pid>/status (the process may have
    // ended meanwhile, or be one the list cannot name).
    bool known = false;
    uid_t uid = 0; // the file-system uid: the one access is checked with
    gid_t gid = 0; // the file-system gid
    std::vector<gid_t> groups;
    std::uint64_t capabilities = 0; // effective capabilities, one bit per capability
};

// Every process holding an flock on the file (device, inode) by /proc/locks, in the list's order;
// waiters are left out. Empty when none is listed.
std::vector<LockHolder> flockHolders(dev_t device, ino_t inode);

// Whether the file or folder carries an access list (which may grant what its bits do not show).
bool hasAccessList(int fd);
bool hasAccessList(const QByteArray &path);

// Whether the holder could write the file or folder described by info: as root, with
// CAP_DAC_OVERRIDE, or by the owner's, group's or others' write bit as it applies to the holder.
// True when that cannot be told (holder not known, an access list present), so that only a holder
// known to be unable to write is ever judged so.
bool mayWrite(const LockHolder &holder, const struct stat &info, bool accessList);

// "named pipe", "directory", "symbolic link", ... for the file type bits of a st_mode: a noun
// that takes "a".
QString fileKindName(mode_t mode);

} // namespace Toval
