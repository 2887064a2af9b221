// A pass-through file system for tests: every path below the mount point is the same path below a
// backing folder. It stands in for a slow network share, a failing stick or a hung server: the
// control block (fault_control.h, a file the test maps too) makes every write() wait as long as
// the test says, and fails or holds chosen calls (the N-th read of "*.records", every write from
// the third on, ...) with EIO or ENOSPC, or until the test lets them go; it counts every call by
// kind. Files are opened with direct_io, so every read and write of the program reaches this
// process (and its faults) instead of being served from the kernel's page cache. With
// DELAYFS_REFUSE_LOCKS set in its environment, every flock() and fcntl() lock fails with ENOLCK,
// as on a network share mounted without locks; else the kernel locks as on a local disk.
//
//   delayfs <backing folder> <control file> <mount point> [FUSE options]

#define FUSE_USE_VERSION 31

#include "fault_control.h"

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static char g_backing[PATH_MAX];
static struct DelayFsControl *g_control;
static int g_refuseLocks;

static void pause10ms(void)
{
    const struct timespec step = {0, 10 * 1000000};
    nanosleep(&step, NULL);
}

static uint32_t load32(const uint32_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

static uint64_t load64(const uint64_t *field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}

static int ruleMatches(const struct DelayFsRule *rule, const char *path, const char *otherPath,
                       off_t offset, size_t size)
{
    if (rule->fromOffset >= 0 && (int64_t)(offset + (off_t)size) <= rule->fromOffset) {
        return 0;
    }
    if (rule->pattern[0] == '\0') {
        return 1;
    }
    return (path && fnmatch(rule->pattern, path, 0) == 0) ||
           (otherPath && fnmatch(rule->pattern, otherPath, 0) == 0);
}

// Counts the call and applies the first armed rule whose fault it is due for: 0 to go on as
// usual (also after a hang was let go), else the negative error to return. Offset and size
// matter for reads and writes only (0 elsewhere).
static int injected(enum DelayFsCall call, const char *path, const char *otherPath, off_t offset,
                    size_t size)
{
    __atomic_add_fetch(&g_control->calls[call], 1, __ATOMIC_ACQ_REL);
    for (int i = 0; i < DELAYFS_MAX_RULES; ++i) {
        struct DelayFsRule *rule = &g_control->rules[i];
        if (!load32(&rule->armed) || rule->call != (uint32_t)call ||
            !ruleMatches(rule, path, otherPath, offset, size)) {
            continue;
        }
        const uint64_t nth = __atomic_add_fetch(&rule->seen, 1, __ATOMIC_ACQ_REL);
        if (rule->fault == DELAYFS_COUNT || nth < rule->first ||
            (rule->last != 0 && nth > rule->last)) {
            continue;
        }
        switch (rule->fault) {
        case DELAYFS_EIO:
            return -EIO;
        case DELAYFS_ENOSPC:
            return -ENOSPC;
        case DELAYFS_EROFS:
            return -EROFS;
        case DELAYFS_HANG: {
            const uint64_t released = load64(&g_control->released);
            while (load32(&rule->armed) && load64(&g_control->released) == released) {
                pause10ms();
            }
            return 0;
        }
        default:
            break;
        }
    }
    return 0;
}

static void backingPath(char out[PATH_MAX], const char *path)
{
    snprintf(out, PATH_MAX, "%s%s", g_backing, path);
}

// Waits in steps of 10 ms, reading the delay again at each, so that a frozen write goes on as
// soon as the test lowers it.
static void waitBeforeWrite(void)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const long ms = (long)load32(&g_control->delayMs);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= ms) {
            return;
        }
        const long step = ms - elapsed < 10 ? ms - elapsed : 10;
        const struct timespec pause = {0, step * 1000000};
        nanosleep(&pause, NULL);
    }
}

static void *initFs(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    if (!g_refuseLocks) {
        // The kernel keeps the locks itself, as without the lock operations.
        conn->want &= ~(unsigned)(FUSE_CAP_FLOCK_LOCKS | FUSE_CAP_POSIX_LOCKS);
    }
    // The backing inode numbers, and no caching of names or attributes: a writer that checks
    // whether its file is still at its name sees the truth at once.
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    // Every read and write comes here: none is served from the page cache, so an injected read
    // error reaches the program that reads.
    cfg->direct_io = 1;
    return NULL;
}

static int doGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    const int fault = injected(DELAYFS_GETATTR, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    if (fi) {
        return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    return lstat(real, st) == 0 ? 0 : -errno;
}

static int doAccess(const char *path, int mask)
{
    char real[PATH_MAX];
    backingPath(real, path);
    return access(real, mask) == 0 ? 0 : -errno;
}

static int doReadlink(const char *path, char *buffer, size_t size)
{
    char real[PATH_MAX];
    backingPath(real, path);
    const ssize_t length = readlink(real, buffer, size - 1);
    if (length < 0) {
        return -errno;
    }
    buffer[length] = '\0';
    return 0;
}

static int doReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info *fi, enum fuse_readdir_flags flags)
{
    (void)offset;
    (void)fi;
    (void)flags;
    const int fault = injected(DELAYFS_READDIR, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    DIR *dir = opendir(real);
    if (!dir) {
        return -errno;
    }
    for (struct dirent *entry = readdir(dir); entry; entry = readdir(dir)) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)(entry->d_type << 12);
        if (fill(buffer, entry->d_name, &st, 0, 0)) {
            break;
        }
    }
    closedir(dir);
    return 0;
}

static int doMkdir(const char *path, mode_t mode)
{
    const int fault = injected(DELAYFS_MKDIR, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    return mkdir(real, mode) == 0 ? 0 : -errno;
}

static int doUnlink(const char *path)
{
    const int fault = injected(DELAYFS_UNLINK, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    return unlink(real) == 0 ? 0 : -errno;
}

static int doRmdir(const char *path)
{
    char real[PATH_MAX];
    backingPath(real, path);
    return rmdir(real) == 0 ? 0 : -errno;
}

static int doSymlink(const char *target, const char *path)
{
    char real[PATH_MAX];
    backingPath(real, path);
    return symlink(target, real) == 0 ? 0 : -errno;
}

static int doRename(const char *from, const char *to, unsigned int flags)
{
    if (flags) {
        return -EINVAL;
    }
    const int fault = injected(DELAYFS_RENAME, from, to, 0, 0);
    if (fault) {
        return fault;
    }
    char realFrom[PATH_MAX];
    char realTo[PATH_MAX];
    backingPath(realFrom, from);
    backingPath(realTo, to);
    return rename(realFrom, realTo) == 0 ? 0 : -errno;
}

static int doChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (fi) {
        return fchmod((int)fi->fh, mode) == 0 ? 0 : -errno;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    return chmod(real, mode) == 0 ? 0 : -errno;
}

static int doTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    const int fault = injected(DELAYFS_TRUNCATE, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    if (fi) {
        return ftruncate((int)fi->fh, size) == 0 ? 0 : -errno;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    return truncate(real, size) == 0 ? 0 : -errno;
}

static int doUtimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi)
{
    if (fi) {
        return futimens((int)fi->fh, times) == 0 ? 0 : -errno;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    return utimensat(AT_FDCWD, real, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int doCreate(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    const int fault = injected(DELAYFS_OPEN, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    const int fd = open(real, fi->flags, mode);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = (uint64_t)fd;
    return 0;
}

static int doOpen(const char *path, struct fuse_file_info *fi)
{
    const int fault = injected(DELAYFS_OPEN, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    char real[PATH_MAX];
    backingPath(real, path);
    const int fd = open(real, fi->flags);
    if (fd < 0) {
        return -errno;
    }
    fi->fh = (uint64_t)fd;
    return 0;
}

static int doRead(const char *path, char *buffer, size_t size, off_t offset,
                  struct fuse_file_info *fi)
{
    const int fault = injected(DELAYFS_READ, path, NULL, offset, size);
    if (fault) {
        return fault;
    }
    const ssize_t count = pread((int)fi->fh, buffer, size, offset);
    return count < 0 ? -errno : (int)count;
}

static int doWrite(const char *path, const char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *fi)
{
    const int fault = injected(DELAYFS_WRITE, path, NULL, offset, size);
    if (fault) {
        return fault;
    }
    waitBeforeWrite();
    // Appending descriptors write at the end whatever the kernel's offset says.
    const ssize_t count = (fi->flags & O_APPEND) ? write((int)fi->fh, buffer, size)
                                                 : pwrite((int)fi->fh, buffer, size, offset);
    return count < 0 ? -errno : (int)count;
}

static int doStatfs(const char *path, struct statvfs *st)
{
    char real[PATH_MAX];
    backingPath(real, path);
    return statvfs(real, st) == 0 ? 0 : -errno;
}

static int doFlush(const char *path, struct fuse_file_info *fi)
{
    (void)fi;
    return injected(DELAYFS_FLUSH, path, NULL, 0, 0);
}

static int doRelease(const char *path, struct fuse_file_info *fi)
{
    // The kernel drops the file whatever this says: the descriptor goes in any case.
    const int fault = injected(DELAYFS_RELEASE, path, NULL, 0, 0);
    close((int)fi->fh);
    return fault;
}

static int doFsync(const char *path, int dataOnly, struct fuse_file_info *fi)
{
    const int fault = injected(DELAYFS_FSYNC, path, NULL, 0, 0);
    if (fault) {
        return fault;
    }
    const int result = dataOnly ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return result == 0 ? 0 : -errno;
}

static int doFlock(const char *path, struct fuse_file_info *fi, int op)
{
    (void)path;
    (void)fi;
    (void)op;
    return -ENOLCK;
}

static int doLock(const char *path, struct fuse_file_info *fi, int cmd, struct flock *lock)
{
    (void)path;
    (void)fi;
    (void)cmd;
    (void)lock;
    return -ENOLCK;
}

static const struct fuse_operations kOperations = {
    .getattr = doGetattr,
    .readlink = doReadlink,
    .mkdir = doMkdir,
    .unlink = doUnlink,
    .rmdir = doRmdir,
    .symlink = doSymlink,
    .rename = doRename,
    .chmod = doChmod,
    .truncate = doTruncate,
    .open = doOpen,
    .read = doRead,
    .write = doWrite,
    .statfs = doStatfs,
    .flush = doFlush,
    .release = doRelease,
    .fsync = doFsync,
    .readdir = doReaddir,
    .init = initFs,
    .access = doAccess,
    .create = doCreate,
    .utimens = doUtimens,
    .lock = doLock,
    .flock = doFlock,
};

// Maps the control file, which the test made at least as large as the block and stamped.
static struct DelayFsControl *mapControl(const char *file)
{
    const int fd = open(file, O_RDWR);
    if (fd < 0) {
        return NULL;
    }
    void *block =
        mmap(NULL, sizeof(struct DelayFsControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (block == MAP_FAILED) {
        return NULL;
    }
    struct DelayFsControl *control = block;
    if (load32(&control->magic) != DELAYFS_MAGIC) {
        munmap(block, sizeof(struct DelayFsControl));
        return NULL;
    }
    return control;
}

int main(int argc, char *argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s <backing folder> <control file> <mount point> [options]\n",
                argv[0]);
        return 2;
    }
    if (!realpath(argv[1], g_backing)) {
        perror("delayfs");
        return 2;
    }
    g_control = mapControl(argv[2]);
    if (!g_control) {
        fprintf(stderr, "delayfs: %s is no control file\n", argv[2]);
        return 2;
    }
    const char *refuse = getenv("DELAYFS_REFUSE_LOCKS");
    g_refuseLocks = refuse && *refuse;
    // FUSE sees the program name, the mount point and the options.
    argv[2] = argv[0];
    return fuse_main(argc - 2, argv + 2, &kOperations, NULL);
}
