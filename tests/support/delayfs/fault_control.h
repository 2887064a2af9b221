#pragma once

// The control block of delayfs, shared through a small file that the test and the file system
// both map (MAP_SHARED): the test sets the delay of every write and the faults to inject, the
// file system counts its calls by kind and reads the delay and the rules at each call. Plain C
// for both sides; every field is read and written with the __atomic builtins.

#include <stdint.h>

#define DELAYFS_MAGIC 0x64667331u
#define DELAYFS_MAX_RULES 16
#define DELAYFS_PATTERN_SIZE 256

// The kinds of calls the file system counts and can fail. Open counts create too; Getattr the
// kernel's lookups of names as well as stat() of open files; Flush comes at every close() of a
// descriptor (a close() waits for it), Release once the last descriptor of an open file went
// (the kernel does not wait for it).
enum DelayFsCall
{
    DELAYFS_READ,
    DELAYFS_WRITE,
    DELAYFS_FLUSH,
    DELAYFS_FSYNC,
    DELAYFS_RELEASE,
    DELAYFS_RENAME,
    DELAYFS_GETATTR,
    DELAYFS_OPEN,
    DELAYFS_TRUNCATE,
    DELAYFS_MKDIR,
    DELAYFS_UNLINK,
    DELAYFS_READDIR,
    DELAYFS_CALL_KINDS
};

enum DelayFsFault
{
    // Counts the matching calls only.
    DELAYFS_COUNT,
    DELAYFS_EIO,
    DELAYFS_ENOSPC,
    // Waits until the test raises `released` or disarms the rule, then goes on as usual.
    DELAYFS_HANG,
    // EROFS, as a disk mounted read-only answers a call that would change it.
    DELAYFS_EROFS
};

struct DelayFsRule
{
    // Written last by the test, read first by the file system; 0 makes the rule do nothing.
    uint32_t armed;
    uint32_t call;
    uint32_t fault;
    uint32_t unused;
    // The matching calls that fail, counted from 1 since the rule was armed: first to last;
    // last 0 means every one from first on.
    uint64_t first;
    uint64_t last;
    // Reads and writes only: a call matches when it reaches bytes at or past this offset;
    // -1 matches any.
    int64_t fromOffset;
    // The matching calls so far, counted by the file system (also those before `first`).
    uint64_t seen;
    // fnmatch() pattern on the path below the mount point ("/data/*.records"; "*" crosses
    // folders); empty matches every path. A rename matches by either name.
    char pattern[DELAYFS_PATTERN_SIZE];
};

struct DelayFsControl
{
    uint32_t magic;
    // Every write waits this long first, read again every 10 ms while it waits.
    uint32_t delayMs;
    // Raised by the test to let every hanging call go on.
    uint64_t released;
    // Calls of each kind since the mount, or since the test last set them to 0.
    uint64_t calls[DELAYFS_CALL_KINDS];
    struct DelayFsRule rules[DELAYFS_MAX_RULES];
};
