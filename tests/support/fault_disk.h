#pragma once

// A real failing disk for tests: the delayfs pass-through (delayfs/delayfs.c) mounted on a folder
// of its own. Every call the program makes under path() reaches delayfs (reads too: files are
// opened with direct_io, never served from the page cache), which counts the calls of each kind
// and fails or holds those the test names. Unmounted, every held call let go, when it goes.
//
// A test target gets delayfs through the compile definition TESSARO_DELAYFS (see
// src/setup/tests/CMakeLists.txt); without it, or where FUSE cannot mount, isMounted() is false
// and the test skips:
//
//     TestSupport::FaultDisk disk;
//     FAULT_DISK_OR_SKIP(disk);
//     // Count the calls of a short scenario once ...
//     disk.resetCalls();
//     runScenario(disk.path());
//     const quint64 writes = disk.calls(FaultDisk::Call::Write);
//     // ... then fail each of them in turn, on a fresh folder each time.
//     for (quint64 n = 1; n <= writes; ++n) {
//         disk.clearRules();
//         disk.inject(FaultDisk::Call::Write, FaultDisk::Fault::Enospc, n);
//         runScenario(disk.path() + ...);
//     }
//
// Other uses: injectFrom (every matching call from the n-th on: a disk that stays broken), a
// pattern ("*.records", matched with fnmatch against the path below the mount, "/data/x.records"),
// Rule::fromOffset (only reads or writes reaching that far: a file unreadable at its tail),
// Fault::Hang with seen() and release() (a hung server: wait until the program is stuck in the
// call, then let it go), backingPath() (the same files behind the faults, to look at or change
// them unseen), setDelayMs() and freeze() (every write waits).

#include "support/delayfs/fault_control.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

namespace TestSupport {

class FaultDisk
{
public:
    enum class Locks
    {
        Kept,
        // flock() and fcntl() locks fail with ENOLCK, as on a share mounted without locks.
        Refused,
    };

    enum class Serving
    {
        // Calls are served side by side, as a local disk serves them.
        Parallel,
        // One call at a time, as a dead network share serves them: a call held (or slow) holds
        // every other call on the disk, from every thread.
        OneAtATime,
    };

    // See fault_control.h for what each kind counts.
    enum class Call
    {
        Read = DELAYFS_READ,
        Write = DELAYFS_WRITE,
        Flush = DELAYFS_FLUSH,
        Fsync = DELAYFS_FSYNC,
        Release = DELAYFS_RELEASE,
        Rename = DELAYFS_RENAME,
        Getattr = DELAYFS_GETATTR,
        Open = DELAYFS_OPEN,
        Truncate = DELAYFS_TRUNCATE,
        Mkdir = DELAYFS_MKDIR,
        Unlink = DELAYFS_UNLINK,
        Readdir = DELAYFS_READDIR,
    };

    enum class Fault
    {
        // Counts the matching calls (seen()) and lets them go.
        Count = DELAYFS_COUNT,
        Eio = DELAYFS_EIO,
        Enospc = DELAYFS_ENOSPC,
        // Holds the call until release() or clearRules(); it then goes on as usual.
        Hang = DELAYFS_HANG,
        // EROFS: a disk mounted read-only.
        ReadOnly = DELAYFS_EROFS,
    };

    struct Rule
    {
        Call call = Call::Write;
        Fault fault = Fault::Eio;
        // The matching calls that fail, counted from 1 since the rule was armed; last 0: every
        // one from first on.
        quint64 first = 1;
        quint64 last = 0;
        // fnmatch() pattern on the path below the mount point ("/data/*.records"), or on the
        // whole path when it begins with path(); empty: every path.
        QString pattern;
        // Reads and writes reaching bytes at or past this offset only; -1: any.
        qint64 fromOffset = -1;
    };

    // Mounted below a temporary folder; isMounted() says whether it worked.
    explicit FaultDisk(Locks locks = Locks::Kept, Serving serving = Serving::Parallel)
    {
#ifdef TESSARO_DELAYFS
        if (!m_dir.isValid() || !QDir().mkpath(backingPath()) || !QDir().mkpath(path()) ||
            !mapControl()) {
            return;
        }
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (locks == Locks::Refused) {
            environment.insert(QStringLiteral("DELAYFS_REFUSE_LOCKS"), QStringLiteral("1"));
        }
        // The program returns once the file system is mounted, serving it from the background.
        QProcess mount;
        mount.setProcessChannelMode(QProcess::ForwardedChannels);
        mount.setProcessEnvironment(environment);
        QStringList arguments{backingPath(), controlPath(), path(), QStringLiteral("-o"),
                              QStringLiteral("auto_unmount")};
        if (serving == Serving::OneAtATime) {
            arguments << QStringLiteral("-s");
        }
        mount.start(QStringLiteral(TESSARO_DELAYFS), arguments);
        m_mounted = mount.waitForFinished(-1) && mount.exitStatus() == QProcess::NormalExit &&
                    mount.exitCode() == 0 && isFuse(path());
#else
        (void)locks;
        (void)serving;
#endif
    }
    ~FaultDisk()
    {
        if (m_mounted) {
            clearRules();
            setDelayMs(0);
            const QString fusermount =
                QStandardPaths::findExecutable(QStringLiteral("fusermount3"));
            if (fusermount.isEmpty() ||
                QProcess::execute(fusermount,
                                  {QStringLiteral("-u"), QStringLiteral("-z"), path()}) != 0) {
                ::umount2(QFile::encodeName(path()).constData(), MNT_DETACH);
            }
        }
        if (m_control) {
            ::munmap(m_control, sizeof(DelayFsControl));
        }
    }
    FaultDisk(const FaultDisk &) = delete;
    FaultDisk &operator=(const FaultDisk &) = delete;

    [[nodiscard]] bool isMounted() const
    {
        return m_mounted;
    }
    // The mounted folder, where the faults are.
    [[nodiscard]] QString path() const
    {
        return m_dir.filePath(QStringLiteral("disk"));
    }
    // The same files behind the faults: what a test reads or changes here is neither counted nor
    // failed.
    [[nodiscard]] QString backingPath() const
    {
        return m_dir.filePath(QStringLiteral("backing"));
    }

    // Every write from now on waits this long first; a write already waiting takes the new value.
    void setDelayMs(int ms)
    {
        if (m_control) {
            __atomic_store_n(&m_control->delayMs, quint32(ms < 0 ? 0 : ms), __ATOMIC_RELEASE);
        }
    }
    // No write ends until the delay is set lower again.
    void freeze()
    {
        setDelayMs(1'000'000'000);
    }

    // Arms a rule; -1 when all are taken. Returns the rule's number for seen().
    int inject(const Rule &rule)
    {
        if (!m_control) {
            return -1;
        }
        for (int i = 0; i < DELAYFS_MAX_RULES; ++i) {
            DelayFsRule &slot = m_control->rules[i];
            if (__atomic_load_n(&slot.armed, __ATOMIC_ACQUIRE) != 0) {
                continue;
            }
            slot.call = quint32(rule.call);
            slot.fault = quint32(rule.fault);
            slot.first = rule.first;
            slot.last = rule.last;
            slot.fromOffset = rule.fromOffset;
            __atomic_store_n(&slot.seen, std::uint64_t(0), __ATOMIC_RELEASE);
            QString below = rule.pattern;
            if (below.startsWith(path() + QLatin1Char('/'))) {
                below.remove(0, path().size());
            }
            const QByteArray pattern = QFile::encodeName(below);
            std::memset(slot.pattern, 0, sizeof slot.pattern);
            std::strncpy(slot.pattern, pattern.constData(), sizeof slot.pattern - 1);
            __atomic_store_n(&slot.armed, quint32(1), __ATOMIC_RELEASE);
            return i;
        }
        return -1;
    }
    // The n-th matching call (from 1) fails or hangs; the others go.
    int inject(Call call, Fault fault, quint64 n, const QString &pattern = QString())
    {
        return inject(Rule{call, fault, n, n, pattern, -1});
    }
    // Every matching call from the n-th on fails or hangs.
    int injectFrom(Call call, Fault fault, quint64 n, const QString &pattern = QString())
    {
        return inject(Rule{call, fault, n, 0, pattern, -1});
    }
    // The matching calls a rule has seen so far, those it let go included.
    [[nodiscard]] quint64 seen(int rule) const
    {
        return m_control && rule >= 0 && rule < DELAYFS_MAX_RULES
                   ? __atomic_load_n(&m_control->rules[rule].seen, __ATOMIC_ACQUIRE)
                   : 0;
    }
    // Disarms every rule; held calls go on.
    void clearRules()
    {
        if (!m_control) {
            return;
        }
        for (DelayFsRule &slot : m_control->rules) {
            __atomic_store_n(&slot.armed, quint32(0), __ATOMIC_RELEASE);
        }
    }
    // Lets every held call go on; the rules stay armed for later calls.
    void release()
    {
        if (m_control) {
            __atomic_add_fetch(&m_control->released, std::uint64_t(1), __ATOMIC_ACQ_REL);
        }
    }

    // Calls of the kind since the mount or the last resetCalls(), on any path.
    [[nodiscard]] quint64 calls(Call call) const
    {
        return m_control ? __atomic_load_n(&m_control->calls[int(call)], __ATOMIC_ACQUIRE) : 0;
    }
    void resetCalls()
    {
        if (!m_control) {
            return;
        }
        for (std::uint64_t &count : m_control->calls) {
            __atomic_store_n(&count, std::uint64_t(0), __ATOMIC_RELEASE);
        }
    }

    static QList<Call> allCalls()
    {
        return {Call::Read,     Call::Write,  Call::Flush,   Call::Fsync,
                Call::Release,  Call::Rename, Call::Getattr, Call::Open,
                Call::Truncate, Call::Mkdir,  Call::Unlink,  Call::Readdir};
    }
    static const char *callName(Call call)
    {
        static const char *const kNames[DELAYFS_CALL_KINDS] = {
            "read",    "write", "flush",    "fsync", "release", "rename",
            "getattr", "open",  "truncate", "mkdir", "unlink",  "readdir"};
        return kNames[int(call)];
    }
    static const char *faultName(Fault fault)
    {
        static const char *const kNames[] = {"count", "EIO", "ENOSPC", "hang", "EROFS"};
        return kNames[int(fault)];
    }

private:
    [[nodiscard]] QString controlPath() const
    {
        return m_dir.filePath(QStringLiteral("control"));
    }

    bool mapControl()
    {
        QFile file(controlPath());
        if (!file.open(QIODevice::ReadWrite | QIODevice::Truncate) ||
            !file.resize(sizeof(DelayFsControl))) {
            return false;
        }
        void *block = ::mmap(nullptr, sizeof(DelayFsControl), PROT_READ | PROT_WRITE, MAP_SHARED,
                             file.handle(), 0);
        if (block == MAP_FAILED) {
            return false;
        }
        m_control = static_cast<DelayFsControl *>(block);
        __atomic_store_n(&m_control->magic, quint32(DELAYFS_MAGIC), __ATOMIC_RELEASE);
        return true;
    }
    static bool isFuse(const QString &folder)
    {
        struct statfs info = {};
        constexpr long kFuseSuperMagic = 0x65735546;
        return ::statfs(QFile::encodeName(folder).constData(), &info) == 0 &&
               long(info.f_type) == kFuseSuperMagic;
    }

    QTemporaryDir m_dir;
    // Shared with delayfs; zero-filled by resize.
    DelayFsControl *m_control = nullptr;
    bool m_mounted = false;
};

} // namespace TestSupport

// Skips the test where the disk could not be mounted (no FUSE here, or no delayfs in this target).
#define FAULT_DISK_OR_SKIP(disk)                                                                   \
    if (!(disk).isMounted()) {                                                                     \
        GTEST_SKIP() << "delayfs cannot mount here (scripts/setup installs FUSE 3)";               \
    }
