#include "helperprocess/confinement.h"

#include <QByteArray>
#include <QFile>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <endian.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// gcc says a sanitizer by a macro, clang by __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TESSARO_SANITIZED_LAUNCHER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define TESSARO_SANITIZED_LAUNCHER 1
#endif
#endif
#ifndef TESSARO_SANITIZED_LAUNCHER
#define TESSARO_SANITIZED_LAUNCHER 0
#endif

namespace HelperProcess::Confinement {

namespace {

// Lowers a limit to at most soft and hard; a limit already lower stays (it cannot be raised).
void lowerLimit(int resource, rlim_t soft, rlim_t hard)
{
    rlimit now{};
    if (::getrlimit(resource, &now) != 0) {
        return;
    }
    rlimit lowered{std::min(now.rlim_cur, soft), std::min(now.rlim_max, hard)};
    lowered.rlim_cur = std::min(lowered.rlim_cur, lowered.rlim_max);
    ::setrlimit(resource, &lowered);
}

// The tasks the system runs now (the fourth field of /proc/loadavg: running/total); 0 unknown.
rlim_t tasksRunning()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = file.readLine(256).split(' ');
    const QList<QByteArray> tasks = fields.value(3).split('/');
    bool ok = false;
    const qulonglong total = tasks.value(1).toULongLong(&ok);
    return ok ? rlim_t(total) : 0;
}

void lowerPriority(pid_t host)
{
    // The launcher's thread may have inherited the measurement's real-time policy.
    const sched_param plain{};
    ::sched_setscheduler(0, SCHED_OTHER, &plain);
    errno = 0;
    const int hostNice = ::getpriority(PRIO_PROCESS, id_t(host));
    if (hostNice == -1 && errno != 0) {
        return;
    }
    // Refused when this process runs lower already: it stays there.
    ::setpriority(PRIO_PROCESS, 0, std::min(hostNice + kNiceBelowHost, 19));
}

// Written to the kernel's file, not through a library that might buffer or retry.
void writeProcFile(const char *path, const QByteArray &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const ssize_t wrote = ::write(fd, text.constData(), size_t(text.size()));
    (void)wrote;
    ::close(fd);
}

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && __BYTE_ORDER == __LITTLE_ENDIAN
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kArchitecture = 0;
#endif

constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;
constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
// Calls whose arguments lie in memory the filter cannot read: the C library falls back to the
// older call, which it can.
constexpr std::uint32_t kUnknown = SECCOMP_RET_ERRNO | ENOSYS;

// Offsets in struct seccomp_data of an argument's low and high 32 bits (little-endian).
constexpr std::uint32_t argumentLow(int index)
{
    return std::uint32_t(offsetof(seccomp_data, args) + 8 * std::size_t(index));
}
constexpr std::uint32_t argumentHigh(int index)
{
    return argumentLow(index) + 4;
}

class Filter
{
public:
    // Each rule matches one call by its number, which stays in the accumulator until a rule
    // matches; a rule that reads an argument returns on every path.
    void setReturn(int call, std::uint32_t action)
    {
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, 1);
        ret(action);
    }

    // Allowed when the flags argument has none of the bits, refused otherwise.
    void refuseFlags(int call, int argument, std::uint32_t bits)
    {
        flagRule(call, argument, bits, kRefuse, kAllow);
    }

    // Allowed when the flags argument has all of the bits, refused otherwise.
    void requireFlags(int call, int argument, std::uint32_t bits)
    {
        flagRule(call, argument, bits, kAllow, kRefuse);
    }

    // Allowed when the argument is the 64-bit value, refused otherwise.
    void requireValue(int call, int argument, std::uint64_t value)
    {
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, 6);
        load(argumentLow(argument));
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(value), 0, 3);
        load(argumentHigh(argument));
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(value >> 32), 0, 1);
        ret(kAllow);
        ret(kRefuse);
    }

    // Refused when the argument's low 32 bits are one of the values, allowed otherwise.
    void refuseValues(int call, int argument, std::initializer_list<std::uint32_t> values)
    {
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, std::uint8_t(values.size() + 3));
        load(argumentLow(argument));
        std::uint8_t left = std::uint8_t(values.size());
        for (const std::uint32_t value : values) {
            // To the refusal past the remaining comparisons and the allowance.
            jump(BPF_JMP | BPF_JEQ | BPF_K, value, std::uint8_t(left), 0);
            --left;
        }
        ret(kAllow);
        ret(kRefuse);
    }

    void load(std::uint32_t offset)
    {
        m_code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    }
    void ret(std::uint32_t action) { m_code.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
    void jump(std::uint16_t code, std::uint32_t k, std::uint8_t yes, std::uint8_t no)
    {
        m_code.push_back(BPF_JUMP(code, k, yes, no));
    }

    std::vector<sock_filter> &code() { return m_code; }

private:
    // One action when the flags argument has any of the bits, the other when it has none.
    void flagRule(int call, int argument, std::uint32_t bits, std::uint32_t anySet,
                  std::uint32_t noneSet)
    {
        jump(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, 4);
        load(argumentLow(argument));
        jump(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1);
        ret(anySet);
        ret(noneSet);
    }

    std::vector<sock_filter> m_code;
};

// What no helper does, its C library, its Lua and the sanitizers' runtimes included: ends the
// helper at once.
const int kEndingCalls[] = {
    SYS_execve,
    SYS_execveat,
    SYS_socket,
    SYS_socketpair,
    SYS_connect,
    SYS_bind,
    SYS_listen,
    SYS_accept,
    SYS_accept4,
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_setns,
    SYS_unshare,
    SYS_kexec_load,
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_bpf,
    SYS_perf_event_open,
    SYS_userfaultfd,
    SYS_keyctl,
    SYS_add_key,
    SYS_request_key,
    SYS_reboot,
    SYS_swapon,
    SYS_swapoff,
    SYS_pidfd_getfd,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
#ifdef SYS_open_tree
    SYS_open_tree,
    SYS_move_mount,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
#endif
#ifdef SYS_mount_setattr
    SYS_mount_setattr,
#endif
};

// Refused with EPERM: what the C library or a sanitizer's runtime may try and do without (a
// symbolizer or a leak check starts a process, and reports when it cannot), and changes of the
// helper's own priority and limits. fork, vfork and creat exist on x86-64 only.
const int kRefusedCalls[] = {
    SYS_tkill,
    SYS_pidfd_send_signal,
    SYS_pidfd_open,
    SYS_setpriority,
    SYS_sched_setscheduler,
    SYS_sched_setparam,
    SYS_sched_setattr,
    SYS_setrlimit,
#ifdef SYS_fork
    SYS_fork,
    SYS_vfork,
    SYS_creat,
#endif
};

constexpr std::uint32_t kWritingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// A list of what is denied, not of what is allowed: the C library, Qt and the sanitizers' runtimes
// make calls of their own that change with their versions, while what would take a helper past its
// channel (another program, a process, a socket, a file written, another process touched) is named
// here whole.
std::vector<sock_filter> helperFilter(pid_t self)
{
    Filter filter;
    filter.load(offsetof(seccomp_data, arch));
    filter.jump(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0);
    filter.ret(kKill);
    filter.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    // The x32 numbering of the same calls, which the rules below do not name.
    filter.jump(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1);
    filter.ret(kKill);
#endif
    for (const int call : kEndingCalls) {
        filter.setReturn(call, kKill);
    }
    for (const int call : kRefusedCalls) {
        filter.setReturn(call, kRefuse);
    }
    filter.setReturn(SYS_clone3, kUnknown);
    filter.setReturn(SYS_openat2, kUnknown);
    // Threads, but no process.
    filter.requireFlags(SYS_clone, 0, CLONE_THREAD);
    filter.refuseFlags(SYS_openat, 2, kWritingFlags);
#ifdef SYS_open
    filter.refuseFlags(SYS_open, 1, kWritingFlags);
#endif
    // Signals to itself only (raise and abort send them so).
    for (const int call : {SYS_kill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo}) {
        filter.requireValue(call, 0, std::uint64_t(self));
    }
    // No input pushed into the terminal it shares with the program.
    filter.refuseValues(SYS_ioctl, 1, {TIOCSTI, TIOCLINUX});
    // Its limits read, not changed.
    filter.requireValue(SYS_prlimit64, 2, 0);
    filter.ret(kAllow);
    return std::move(filter.code());
}

} // namespace

void confineLauncher(pid_t host)
{
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    lowerLimit(RLIMIT_CORE, 0, 0);
    lowerLimit(RLIMIT_NOFILE, kOpenFiles, kOpenFiles);
    // SIGXCPU at the soft limit, SIGKILL a minute later.
    lowerLimit(RLIMIT_CPU, kProcessorSeconds, kProcessorSeconds + 60);
    if (const rlim_t tasks = tasksRunning()) {
        lowerLimit(RLIMIT_NPROC, tasks + kTaskMargin, tasks + kTaskMargin);
    }
    if (!TESSARO_SANITIZED_LAUNCHER) {
        // The sanitizers reserve terabytes of address space for their shadow memory.
        lowerLimit(RLIMIT_AS, kAddressSpace, kAddressSpace);
    } else {
        // The leak check at a helper's end starts a tracing process, which the filter refuses:
        // the helpers' code is checked for leaks where the tests run it in their own process.
        const QByteArray options = qgetenv("ASAN_OPTIONS");
        qputenv("ASAN_OPTIONS", options + (options.isEmpty() ? "" : ":") + "detect_leaks=0");
    }
    lowerPriority(host);
    writeProcFile("/proc/self/oom_score_adj", QByteArray::number(kOomScoreAdjustment));
}

bool installHelperFilter(QString *error)
{
    if (kArchitecture == 0) {
        *error = QStringLiteral("no system-call filter is known for this processor");
        return false;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *error = QStringLiteral("no new privileges: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    std::vector<sock_filter> code = helperFilter(::getpid());
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        *error = QStringLiteral("system-call filter: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace HelperProcess::Confinement
