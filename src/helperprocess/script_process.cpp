#include "helperprocess/script_process.h"

#include "helperprocess/confinement.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace HelperProcess {

namespace {

constexpr int kHeaderBytes = 4;

int millisecondsUntil(std::optional<MessageChannel::Clock::time_point> deadline)
{
    if (!deadline) {
        return -1;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - MessageChannel::Clock::now());
    return int(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

} // namespace

MessageChannel::MessageChannel(int fd) : m_fd(fd)
{
    if (m_fd >= 0) {
        const int flags = ::fcntl(m_fd, F_GETFL);
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    }
}

MessageChannel::~MessageChannel()
{
    close();
}

void MessageChannel::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_in.clear();
}

bool MessageChannel::waitFor(short events, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        pollfd entry{m_fd, events, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return true; // the read or write that follows tells what went wrong
        }
    }
}

bool MessageChannel::takeMessage(QByteArray *message, bool *broken)
{
    if (m_in.size() < kHeaderBytes) {
        return false;
    }
    const auto *head = reinterpret_cast<const unsigned char *>(m_in.constData());
    const quint32 length =
        (quint32(head[0]) << 24) | (quint32(head[1]) << 16) | (quint32(head[2]) << 8) | head[3];
    if (length > quint32(kMaxMessageBytes)) {
        *broken = true;
        return false;
    }
    if (m_in.size() - kHeaderBytes < int(length)) {
        return false;
    }
    *message = m_in.mid(kHeaderBytes, int(length));
    m_in.remove(0, kHeaderBytes + int(length));
    return true;
}

MessageChannel::Status MessageChannel::receive(QByteArray *message,
                                               std::optional<Clock::time_point> deadline)
{
    char buffer[64 * 1024];
    for (;;) {
        bool broken = false;
        if (takeMessage(message, &broken)) {
            return Status::Message;
        }
        if (broken || m_fd < 0) {
            close();
            return Status::Closed;
        }
        const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
        if (got > 0) {
            m_in.append(buffer, int(got));
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close();
            return Status::Closed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!waitFor(POLLIN, deadline)) {
            return Status::Timeout;
        }
    }
}

bool MessageChannel::send(const QByteArray &message, std::optional<Clock::time_point> deadline)
{
    if (m_fd < 0 || message.size() > kMaxMessageBytes) {
        return false;
    }
    const quint32 length = quint32(message.size());
    const unsigned char head[kHeaderBytes] = {
        static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
        static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    QByteArray frame(reinterpret_cast<const char *>(head), kHeaderBytes);
    frame.append(message);
    qint64 sent = 0;
    while (sent < frame.size()) {
        const ssize_t wrote =
            ::send(m_fd, frame.constData() + sent, size_t(frame.size() - sent), MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += wrote;
            continue;
        }
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT, deadline)) {
                return false;
            }
            continue;
        }
        close();
        return false;
    }
    return true;
}

namespace {

// A request is the helper's arguments; an answer the helper's number with its channel and a
// process descriptor of it, or a number of 0 or less and what went wrong.
constexpr int kMaxRequestBytes = 64 * 1024;

// Helpers started and not yet ended by their host, of every program together.
std::atomic<int> g_running{0};

struct Launchers
{
    std::mutex mutex;
    // The host's end of each program's launcher's channel.
    std::map<QString, int> channels;
};

Launchers &launchers()
{
    static Launchers *const all = new Launchers; // used until the end, by any thread
    return *all;
}

// Starts program as a launcher, waiting for its exec on a thread of its own, which then reaps it;
// the host's end of its channel, -1 with *error set.
int startLauncher(const QString &program, QString *error)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    if (ends[1] == ScriptProcess::kChannelFd) {
        // dup2 onto the same number would keep close-on-exec.
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, ScriptProcess::kChannelFd + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    std::thread([path = program.toLocal8Bit(), end = ends[1]]() mutable {
        // Not under the name of the thread that asked (a component's, which ends before this one).
        ::pthread_setname_np(::pthread_self(), "scriptlauncher");
        QByteArray mode(ScriptProcess::kLauncherArgument);
        char *argv[] = {path.data(), mode.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, end, ScriptProcess::kChannelFd);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without a launcher the host finds its channel closed.
        ::close(end);
        if (spawned == 0) {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }).detach();
    return ends[0];
}

void dropLauncher(Launchers &all, const QString &program)
{
    const auto found = all.channels.find(program);
    if (found != all.channels.end()) {
        // The launcher ends when it finds its channel closed.
        ::close(found->second);
        all.channels.erase(found);
    }
}

enum class Asked
{
    Started,
    Failed,
    // The launcher has gone, or did not answer by the deadline.
    LauncherLost,
};

Asked ask(int channel, const QStringList &arguments, ScriptProcess::Clock::time_point deadline,
          pid_t *pid, int *pidFd, int *fd, QString *error)
{
    const QByteArray request = packMessage({arguments});
    if (request.size() > kMaxRequestBytes) {
        *error = QStringLiteral("its arguments are too long");
        return Asked::Failed;
    }
    if (::send(channel, request.constData(), size_t(request.size()), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        ssize_t(request.size())) {
        *error = QStringLiteral("its launcher has ended");
        return Asked::LauncherLost;
    }
    for (;;) {
        pollfd entry{channel, POLLIN, 0};
        const int ready = ::poll(&entry, 1, millisecondsUntil(deadline));
        if (ready > 0) {
            break;
        }
        if (ready == 0) {
            *error = QStringLiteral("its launcher did not answer in time");
            return Asked::LauncherLost;
        }
        if (errno != EINTR) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            return Asked::LauncherLost;
        }
    }
    qint64 number = 0;
    char text[512];
    iovec parts[2] = {{&number, sizeof number}, {text, sizeof text}};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    int fds[2] = {-1, -1};
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            std::memcpy(fds, CMSG_DATA(header), std::min<size_t>(count, 2) * sizeof(int));
        }
    }
    if (got < ssize_t(sizeof number)) {
        for (const int descriptor : fds) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
        *error = QStringLiteral("its launcher has ended");
        return Asked::LauncherLost;
    }
    if (number <= 0 || fds[0] < 0 || fds[1] < 0) {
        for (const int descriptor : fds) {
            if (descriptor >= 0) {
                ::close(descriptor);
            }
        }
        *error = QString::fromLocal8Bit(text, int(got - ssize_t(sizeof number)));
        return Asked::Failed;
    }
    *pid = pid_t(number);
    *fd = fds[0];
    *pidFd = fds[1];
    return Asked::Started;
}

} // namespace

ScriptProcess::ScriptProcess(pid_t pid, int pidFd, int fd)
    : m_pid(pid), m_pidFd(pidFd), m_channel(fd)
{
    ++g_running;
}

int ScriptProcess::running()
{
    return g_running.load();
}

ScriptProcess::~ScriptProcess()
{
    kill();
}

void ScriptProcess::prepare(const QString &program)
{
    Launchers &all = launchers();
    const std::lock_guard<std::mutex> lock(all.mutex);
    if (all.channels.count(program)) {
        return;
    }
    QString error;
    const int channel = startLauncher(program, &error);
    if (channel >= 0) {
        all.channels[program] = channel;
    }
}

std::unique_ptr<ScriptProcess> ScriptProcess::start(const QString &program,
                                                    const QStringList &arguments,
                                                    Clock::time_point deadline, QString *error)
{
    Launchers &all = launchers();
    const std::lock_guard<std::mutex> lock(all.mutex);
    // Only this function adds to the count, under the lock: the check holds until the start.
    if (g_running.load() >= kMaxRunning) {
        *error = QStringLiteral("%1 script helpers run already, as many as may run at once")
                     .arg(kMaxRunning);
        return nullptr;
    }
    // A launcher that had run may have been ended meanwhile: a new one is asked once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool running = all.channels.count(program) != 0;
        if (!running) {
            const int channel = startLauncher(program, error);
            if (channel < 0) {
                return nullptr;
            }
            all.channels[program] = channel;
        }
        pid_t pid = -1;
        int pidFd = -1;
        int fd = -1;
        const Asked asked =
            ask(all.channels[program], arguments, deadline, &pid, &pidFd, &fd, error);
        if (asked == Asked::Started) {
            return std::unique_ptr<ScriptProcess>(new ScriptProcess(pid, pidFd, fd));
        }
        if (asked == Asked::Failed) {
            return nullptr;
        }
        dropLauncher(all, program);
        if (!running || Clock::now() >= deadline) {
            break;
        }
    }
    *error = QStringLiteral("%1: %2").arg(program, *error);
    return nullptr;
}

void ScriptProcess::kill()
{
    m_channel.close();
    if (m_pidFd >= 0) {
        ::syscall(SYS_pidfd_send_signal, m_pidFd, SIGKILL, nullptr, 0);
        ::close(m_pidFd);
        m_pidFd = -1;
    }
    if (m_pid > 0) {
        --g_running;
    }
    m_pid = -1;
}

void prepareScriptHelper(pid_t hostPid)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != hostPid) {
        ::_exit(1); // the host ended before the line above
    }
    ::closefrom(ScriptProcess::kChannelFd + 1);
    QString error;
    if (!Confinement::installHelperFilter(&error)) {
        // No client's code runs unconfined: the host finds the channel closed.
        std::fprintf(stderr, "script helper: %s\n", error.toLocal8Bit().constData());
        ::_exit(1);
    }
}

namespace {

// Starts one helper; its number, or 0 with *error set.
pid_t spawnHelper(const char *program, const QStringList &arguments, int channel,
                  std::string *error)
{
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    std::vector<QByteArray> texts{QByteArray(program), parent};
    for (const QString &argument : arguments) {
        texts.push_back(argument.toLocal8Bit());
    }
    std::vector<char *> argv;
    for (QByteArray &text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel, ScriptProcess::kChannelFd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        *error = std::string(program) + ": " + std::strerror(spawned);
        return 0;
    }
    return pid;
}

void answer(qint64 number, const std::string &text, const int *fds, int fdCount)
{
    iovec parts[2] = {{&number, sizeof number},
                      {const_cast<char *>(text.data()), std::min<size_t>(text.size(), 512)}};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    if (fdCount > 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(size_t(fdCount) * sizeof(int));
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(size_t(fdCount) * sizeof(int));
        std::memcpy(CMSG_DATA(header), fds, size_t(fdCount) * sizeof(int));
    }
    while (::sendmsg(ScriptProcess::kChannelFd, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The host has gone or has given this launcher up: the helpers it started may still serve the
// host's sessions, so it ends once they have all ended (were the host gone, the signal below
// would have ended it and them).
int endAfterHelpers()
{
    // Named for whoever looks at the processes: it takes no more requests.
    ::prctl(PR_SET_NAME, ScriptProcess::kLauncherLeftName);
    for (;;) {
        int status = 0;
        if (::waitpid(-1, &status, 0) < 0 && errno != EINTR) {
            return 0; // ECHILD: none is left
        }
    }
}

} // namespace

int runScriptLauncher(const char *program)
{
    // Ends with its host, and its helpers with it (they end when their parent does).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Confinement::confineLauncher(::getppid());
    // What the host had open stays with the host; the launcher sits in no folder of it.
    ::closefrom(ScriptProcess::kChannelFd + 1);
    ::fcntl(ScriptProcess::kChannelFd, F_SETFD, FD_CLOEXEC);
    if (::chdir("/") != 0) {
        return 1;
    }
    // Ended helpers are reaped as their signal comes.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, nullptr);
    const int children = ::signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    std::vector<char> buffer(kMaxRequestBytes);
    for (;;) {
        pollfd entries[2] = {{ScriptProcess::kChannelFd, POLLIN, 0}, {children, POLLIN, 0}};
        if (::poll(entries, children >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
            return endAfterHelpers();
        }
        if (children >= 0 && (entries[1].revents & POLLIN)) {
            signalfd_siginfo info;
            while (::read(children, &info, sizeof info) > 0) {
            }
        }
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (!(entries[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        const ssize_t got = ::recv(ScriptProcess::kChannelFd, buffer.data(), buffer.size(), 0);
        if (got == 0) {
            return endAfterHelpers(); // the host has closed the channel
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return endAfterHelpers();
        }
        const QStringList arguments =
            unpackMessage(QByteArray(buffer.data(), int(got))).value(0).toStringList();
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            answer(0, std::strerror(errno), nullptr, 0);
            continue;
        }
        std::string error;
        const pid_t pid = spawnHelper(program, arguments, ends[1], &error);
        ::close(ends[1]);
        if (pid <= 0) {
            ::close(ends[0]);
            answer(0, error, nullptr, 0);
            continue;
        }
        // Taken before the helper can be reaped, so it names the helper and no other process.
        const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (pidFd < 0) {
            ::kill(pid, SIGKILL);
            ::close(ends[0]);
            answer(0, std::string("pidfd_open: ") + std::strerror(errno), nullptr, 0);
            continue;
        }
        const int fds[2] = {ends[0], pidFd};
        answer(qint64(pid), std::string(), fds, 2);
        ::close(ends[0]);
        ::close(pidFd);
    }
}

} // namespace HelperProcess
