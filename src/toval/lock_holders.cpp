/*
 * Lists the processes that hold an flock() on a file and judges whether one of them could write
 * it. flockHolders() matches the kernel's lock list by device and inode, then fills in each living
 * holder's ids from its status file. A caller passes such a holder to mayWrite() with the file's
 * stat data and the answer of hasAccessList(). Whatever could not be read leaves the holder
 * unknown, which mayWrite() counts as able to write.
 */
#include "toval/lock_holders.h"

#include "toval/regular_file.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace Toval {

namespace {

// CAP_DAC_OVERRIDE: writes whatever the permission bits say.
constexpr std::uint64_t kDacOverride = std::uint64_t(1) << 1;

// Everything of a small text file under /proc (whose size reads as 0).
QByteArray procText(const QByteArray &path)
{
    QByteArray text;
    RegularFile file = openRegularFile(QFile::decodeName(path));
    // A failed open or read gives the same empty text as an empty file, so callers see missing
    // fields or no lock lines, not an error.
    if (!file.isOpen() || !file.readAll(&text)) {
        text.clear();
    }
    return text;
}

// The value fields of a "Name:\t..." line of /proc/<pid>/status.
QList<QByteArray> statusFields(const QByteArray &status, const QByteArray &name)
{
    for (const QByteArray &line : status.split('\n')) {
        // The colon makes the name match whole, so a longer name with the same beginning is not
        // taken.
        if (line.startsWith(name + ':')) {
            return line.mid(name.size() + 1).simplified().split(' ');
        }
    }
    return {};
}

// Fills in the holder's ids from /proc/<pid>/status; leaves it unknown when they cannot be read.
void readStatus(LockHolder &holder)
{
    const QByteArray status =
        procText(QByteArray("/proc/") + QByteArray::number(holder.pid) + "/status");
    const QList<QByteArray> uids = statusFields(status, "Uid");
    const QList<QByteArray> gids = statusFields(status, "Gid");
    const QList<QByteArray> caps = statusFields(status, "CapEff");
    // Real, effective, saved and file-system ids: access checks use the last.
    if (uids.size() < 4 || gids.size() < 4 || caps.isEmpty()) {
        return;
    }
    bool uidOk = false;
    bool gidOk = false;
    bool capsOk = false;
    holder.uid = uid_t(uids.at(3).toUInt(&uidOk));
    holder.gid = gid_t(gids.at(3).toUInt(&gidOk));
    // The mask is hexadecimal without a prefix: "0000000000000002" parses to 2, which is the
    // kDacOverride bit.
    holder.capabilities = caps.first().toULongLong(&capsOk, 16);
    for (const QByteArray &field : statusFields(status, "Groups")) {
        bool ok = false;
        const uint group = field.toUInt(&ok);
        // A process without supplementary groups yields one empty field, which fails to parse and
        // must not become group 0.
        if (ok) {
            holder.groups.push_back(gid_t(group));
        }
    }
    holder.known = uidOk && gidOk && capsOk;
}

} // namespace

std::vector<LockHolder> flockHolders(dev_t device, ino_t inode)
{
    std::vector<LockHolder> holders;
    for (const QByteArray &line : procText("/proc/locks").split('\n')) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952708 0 EOF"; "->" after the number marks a
        // waiter.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // A waiter's arrow takes field 1 and pushes FLOCK to field 2, so this test drops waiters
        // too.
        if (fields.size() < 6 || fields.at(1) != "FLOCK") {
            continue;
        }
        const QList<QByteArray> id = fields.at(5).split(':');
        bool majorOk = false;
        bool minorOk = false;
        bool inodeOk = false;
        // Device numbers are hexadecimal but the inode is decimal: "fe:00:10952708" is major 254,
        // minor 0, inode 10952708.
        if (id.size() != 3 || id.at(0).toUInt(&majorOk, 16) != major(device) ||
            id.at(1).toUInt(&minorOk, 16) != minor(device) ||
            id.at(2).toULongLong(&inodeOk) != inode || !majorOk || !minorOk || !inodeOk) {
            continue;
        }
        LockHolder holder;
        bool pidOk = false;
        const qint64 pid = fields.at(4).toLongLong(&pidOk);
        // Pid 0 or -1: a holder of another pid namespace.
        if (pidOk && pid > 0) {
            holder.pid = pid;
            // Signal 0 only probes for the process. EPERM means it exists under another account,
            // so ESRCH alone marks it ended.
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                holder.alive = false;
            } else {
                readStatus(holder);
            }
        }
        // A holder without a usable pid is still listed, so the caller does not mistake the lock
        // for one nobody holds.
        holders.push_back(holder);
    }
    return holders;
}

bool hasAccessList(int fd)
{
    return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0;
}

bool hasAccessList(const QByteArray &path)
{
    return ::getxattr(path.constData(), "system.posix_acl_access", nullptr, 0) >= 0;
}

bool mayWrite(const LockHolder &holder, const struct stat &info, bool accessList)
{
    if (!holder.known || holder.uid == 0 || (holder.capabilities & kDacOverride) != 0 ||
        accessList) {
        return true;
    }
    // The first class that fits decides alone: with mode 0464 the owner is refused although its
    // group may write.
    if (info.st_uid == holder.uid) {
        return (info.st_mode & S_IWUSR) != 0;
    }
    const bool member =
        holder.gid == info.st_gid ||
        std::find(holder.groups.begin(), holder.groups.end(), info.st_gid) != holder.groups.end();
    // With mode 0646 a group member is refused while others may write.
    return (info.st_mode & (member ? S_IWGRP : S_IWOTH)) != 0;
}

QString fileKindName(mode_t mode)
{
    // The file type is one value under the S_IFMT mask, not separate flags, so it is compared
    // whole.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return QStringLiteral("regular file");
    case S_IFDIR:
        return QStringLiteral("directory");
    case S_IFLNK:
        return QStringLiteral("symbolic link");
    case S_IFIFO:
        return QStringLiteral("named pipe");
    case S_IFSOCK:
        return QStringLiteral("socket");
    case S_IFCHR:
        return QStringLiteral("character device");
    case S_IFBLK:
        return QStringLiteral("block device");
    default:
        return QStringLiteral("special file");
    }
}

} // namespace Toval
