// A pass-through file system for tests: every path below the mount point is the same path below a
// backing folder, and every write() waits first for as many milliseconds as the control file
// holds (read at each write, so a test can slow the disk down, freeze it and let it go again).
// It stands in for a slow network share or a failing stick, where each write takes its time.
// With DELAYFS_REFUSE_LOCKS set in its environment, every flock() and fcntl() lock fails with
// ENOLCK, as on a network share mounted without locks; else the kernel locks as on a local disk.
//
//   delayfs <backing folder> <control file> <mount point> [FUSE options]

#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static char g_backing[PATH_MAX];
static char g_control[PATH_MAX];
static int g_refuseLocks;

static void backingPath(char out[PATH_MAX], const char *path)
{
    snprintf(out, PATH_MAX, "%s%s", g_backing, path);
}

// The control file's number, 0 when it cannot be read.
static long delayMs(void)
{
    FILE *control = fopen(g_control, "r");
    if (!control) {
        return 0;
    }
    long ms = 0;
    if (fscanf(control, "%ld", &ms) != 1 || ms < 0) {
        ms = 0;
    }
    fclose(control);
    return ms;
}

// Waits in steps of 10 ms, reading the control file again at each, so that a frozen write goes
// on as soon as the test lowers the number.
static void waitBeforeWrite(void)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const long ms = delayMs();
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
    return NULL;
}

static int doGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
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
    char real[PATH_MAX];
    backingPath(real, path);
    return mkdir(real, mode) == 0 ? 0 : -errno;
}

static int doUnlink(const char *path)
{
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
    (void)path;
    const ssize_t count = pread((int)fi->fh, buffer, size, offset);
    return count < 0 ? -errno : (int)count;
}

static int doWrite(const char *path, const char *buffer, size_t size, off_t offset,
                   struct fuse_file_info *fi)
{
    (void)path;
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
    (void)path;
    (void)fi;
    return 0;
}

static int doRelease(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int doFsync(const char *path, int dataOnly, struct fuse_file_info *fi)
{
    (void)path;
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

int main(int argc, char *argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s <backing folder> <control file> <mount point> [options]\n",
                argv[0]);
        return 2;
    }
    if (!realpath(argv[1], g_backing) || !realpath(argv[2], g_control)) {
        perror("delayfs");
        return 2;
    }
    const char *refuse = getenv("DELAYFS_REFUSE_LOCKS");
    g_refuseLocks = refuse && *refuse;
    // FUSE sees the program name, the mount point and the options.
    argv[2] = argv[0];
    return fuse_main(argc - 2, argv + 2, &kOperations, NULL);
}
