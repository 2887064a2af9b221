/*
 * Starts a helper program joined to the host by a socket pair and carries length-prefixed messages
 * over it, with optional deadlines. ScriptProcess::start gives one end to the helper as kChannelFd
 * and wraps the other in a MessageChannel, which owns it and waits in poll rather than in the read
 * or write itself. packMessage and unpackMessage turn value lists into message bytes and back.
 * Killing closes the channel, then ends and reaps the process, while prepareScriptHelper ties the
 * helper's life to its host.
 */
#include "scripthost/script_process.h"

#include <QDataStream>
#include <QIODevice>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace LuaUtils {

namespace {

constexpr int kHeaderBytes = 4;

int millisecondsUntil(std::optional<MessageChannel::Clock::time_point> deadline)
{
    if (!deadline) {
        return -1;
    }
    // Rounded up: with 0.3 ms left, a cut to 0 would make poll return at once and report the
    // timeout early. A deadline already past gives 0, a look without waiting.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - MessageChannel::Clock::now());
    return int(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Reaps a helper that was sent SIGKILL, waiting on a thread of its own when it has not ended yet.
void reap(pid_t pid)
{
    int status = 0;
    // Zero means the process still runs. It must be waited for, or it stays a zombie, but a wait
    // here would hold the caller.
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return;
    }
    std::thread([pid] {
        int ended = 0;
        while (::waitpid(pid, &ended, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

MessageChannel::MessageChannel(int fd) : m_fd(fd)
{
    // Without non-blocking mode a read or write could outlast its deadline; with it, receive and
    // send get EAGAIN and go to waitFor.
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
    // An interrupted poll starts again with the time left counted afresh, so signals do not
    // lengthen the wait.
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

// Cuts one whole message off the front of m_in, or leaves the buffer as it is until more bytes
// come. The header is the body's length, high byte first: 00 00 01 02 is 258, so 262 bytes must be
// there. A length over kMaxMessageBytes sets broken at once, before any wait for such a body.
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
        // Tried before each read, since one read may bring several messages: the rest stay in m_in
        // for later calls. A timeout keeps a partial message there too.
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
        // The socket may take only part of the frame, so sent marks where to go on. MSG_NOSIGNAL
        // makes a closed peer an EPIPE error instead of a SIGPIPE, which by default ends the
        // process.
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

QByteArray packMessage(const QVariantList &values)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    // Fixed, and the same in unpackMessage, so that both ends agree on the format whatever Qt each
    // runs with.
    stream.setVersion(QDataStream::Qt_5_15);
    stream << values;
    return bytes;
}

QVariantList unpackMessage(const QByteArray &message)
{
    QDataStream stream(message);
    stream.setVersion(QDataStream::Qt_5_15);
    QVariantList values;
    stream >> values;
    // Damaged bytes give an empty list, which looks the same as a message without values.
    if (stream.status() != QDataStream::Ok) {
        return {};
    }
    return values;
}

ScriptProcess::ScriptProcess(pid_t pid, int fd) : m_pid(pid), m_channel(fd) {}

ScriptProcess::~ScriptProcess()
{
    kill();
}

std::unique_ptr<ScriptProcess> ScriptProcess::start(const QString &program,
                                                    const QStringList &arguments, QString *error)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    if (ends[1] == kChannelFd) {
        // dup2 onto the same number would keep close-on-exec.
        const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kChannelFd + 1);
        ::close(ends[1]);
        ends[1] = moved;
    }
    const QByteArray path = program.toLocal8Bit();
    std::vector<QByteArray> texts;
    texts.push_back(path);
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
    posix_spawn_file_actions_adddup2(&actions, ends[1], kChannelFd);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, path.constData(), &actions, nullptr, argv.data(), environ);
    // The host's copy of the helper's end is closed next: while it stayed open, receive would not
    // see the stream end when the helper exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        *error =
            QStringLiteral("%1: %2").arg(program, QString::fromLocal8Bit(std::strerror(spawned)));
        return nullptr;
    }
    return std::unique_ptr<ScriptProcess>(new ScriptProcess(pid, ends[0]));
}

void ScriptProcess::kill()
{
    m_channel.close();
    // The destructor calls this again after an explicit kill; m_pid at -1 then keeps it from
    // signalling a number that may belong to another process.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        reap(m_pid);
        m_pid = -1;
    }
}

// Runs in the helper, with the pid of the host that started it. The death signal only covers an
// end that comes after prctl, hence the check of the parent. It follows the thread that started
// the helper, not the host process as a whole.
void prepareScriptHelper(pid_t hostPid)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != hostPid) {
        ::_exit(1); // the host ended before the line above
    }
    ::closefrom(ScriptProcess::kChannelFd + 1);
}

} // namespace LuaUtils
